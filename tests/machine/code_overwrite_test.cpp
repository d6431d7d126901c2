// Guest code that the host overwrites while it runs: an INT 13h read and an INT 15h block move
// whose destination is the code right after the INT, and a debugger write into the next
// instruction between two ticks. Each program runs on the CPU's plain path and again with
// every step through its general frame; the state after every tick must be the same, and the
// new code must be what runs.

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "bios_fixture.h"
#include "tests/core/step/step_trace.h"

namespace quarnix::machine {
namespace {

using core::testing::CaptureStep;
using core::testing::FirstDifference;
using core::testing::HashMemory;
using core::testing::kBx;
using core::testing::kHalted;
using core::testing::MemorySpan;
using core::testing::StepState;
using testing::BiosTest;

constexpr uint64_t kFloppyBytes = 1474560;
constexpr int kTickLimit = 100;

class CodeOverwriteTest : public BiosTest {
 protected:
  // A program at 0000:1000, what the machine holds besides it, and a debugger write before
  // tick `write_tick` (none when negative).
  struct Program {
    std::vector<uint8_t> code;
    std::function<void()> prepare = [] {};
    int write_tick = -1;
    uint32_t write_at = 0;
    std::vector<uint8_t> write;
  };

  // Runs the program on a fresh machine until it halts, with the state after every tick.
  std::vector<StepState> Run(const Program& program, bool general) {
    Rebuild(0x100000);
    program.prepare();
    Poke(kCodeAt, program.code);
    ParkCpu();
    cpu().general_steps_only = general;
    const std::vector<MemorySpan> code_page = {{kCodeAt & ~0xFFFu, 0x1000}};
    std::vector<StepState> trace;
    for (int tick = 0; tick < kTickLimit && !cpu().halted; ++tick) {
      if (tick == program.write_tick) machine_->WriteMemory(program.write_at, program.write);
      machine_->RunTicks(1);
      trace.push_back(CaptureStep(cpu(), HashMemory(code_page)));
    }
    return trace;
  }

  // Both paths agree tick by tick; the plain path's trace.
  std::vector<StepState> ExpectSamePaths(const Program& program) {
    const std::vector<StepState> general = Run(program, true);
    std::vector<StepState> plain = Run(program, false);
    EXPECT_EQ(FirstDifference(plain, general), "");
    return plain;
  }
};

TEST_F(CodeOverwriteTest, HostWritesOverRunningCode) {
  // What each program's overwritten code becomes: mov bx,1234h; hlt.
  const std::vector<uint8_t> new_code = {0xBB, 0x34, 0x12, 0xF4};
  const std::string floppy = (dir_ / "a.img").string();
  {
    std::vector<uint8_t> image(kFloppyBytes, 0);
    std::copy(new_code.begin(), new_code.end(), image.begin());
    WriteFile("a.img", image);
  }
  struct Case {
    const char* name;
    Program program;
  };
  const Case cases[] = {
      {"an INT 13h read of a sector over the code after the INT",
       {{
            0xB8, 0x01, 0x02,  // 1000 mov ax,0201h: read one sector
            0xB9, 0x01, 0x00,  // 1003 mov cx,0001h: cylinder 0, sector 1
            0xBA, 0x00, 0x00,  // 1006 mov dx,0000h: head 0, drive 0
            0xBB, 0x0E, 0x10,  // 1009 mov bx,100Eh: ES:BX right after the INT
            0xCD, 0x13,        // 100C int 13h
            0x43, 0x43, 0xF4,  // 100E inc bx; inc bx; hlt, read over
        },
        [&] {
          ASSERT_TRUE(machine_->AttachFloppyImage(floppy, true));
          machine_->Reset();
          SetVector(0x13, 0xF000, 0xE3FE);
        },
        -1,
        0,
        {}}},
      {"an INT 15h block move over the code after the INT",
       {{
            0xB4, 0x87,        // 1000 mov ah,87h
            0xB9, 0x02, 0x00,  // 1002 mov cx,2: two words
            0xBE, 0x00, 0x20,  // 1005 mov si,2000h: the descriptor table at ES:SI
            0xCD, 0x15,        // 1008 int 15h
            0x43, 0x43, 0xF4,  // 100A inc bx; inc bx; hlt, moved over
        },
        [&] {
          Poke(0x3000, new_code);
          // The source and destination descriptors of the table (entries 2 and 3).
          Poke(0x2010, {0xFF, 0xFF, 0x00, 0x30, 0x00, 0x93, 0x00, 0x00});
          Poke(0x2018, {0xFF, 0xFF, 0x0A, 0x10, 0x00, 0x93, 0x00, 0x00});
        },
        -1,
        0,
        {}}},
      {"a debugger write over the next instruction between two ticks",
       {{
            0x90,              // 1000 nop
            0x90,              // 1001 nop
            0x43, 0x43, 0xF4,  // 1002 inc bx; inc bx; hlt, written over
        },
        [] {},
        2,
        kCodeAt + 2,
        new_code}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<StepState> trace = ExpectSamePaths(c.program);
    ASSERT_FALSE(trace.empty());
    EXPECT_EQ(trace.back()[kHalted], 1u);
    EXPECT_EQ(trace.back()[kBx], 0x1234u);
  }
}

}  // namespace
}  // namespace quarnix::machine
