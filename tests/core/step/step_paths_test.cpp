// The plain real-mode path against the general frame: one program, run once with the plain
// path (instruction bytes and operands straight from the RAM array) and once with every step
// through the general frame (general_steps_only), must leave the same state after every step.
// The programs change their own code in every way a program or the host can: stores into the
// next instruction and into later ones, into another page, string instructions over code and
// over their own bytes, host writes between steps, and an A20 switch that changes what the
// code's addresses reach; and random programs over many seeds.

#include <algorithm>
#include <cstring>
#include <functional>
#include <random>
#include <vector>

#include "tests/core/step/random_program.h"
#include "tests/core/step/step_fixture.h"
#include "tests/core/step/step_trace.h"

namespace quarnix::core::testing {
namespace {

// What a program's runs can reach in real mode, whatever it loads into its segment registers:
// the first megabyte and the 64 KiB above it that A20 folds onto its start.
constexpr MemorySpan kGuestMemory{0x00000, 0x110000};
constexpr uint32_t kCodeLinear = (uint32_t{kCodeSegment} << 4) + kCodeOffset;
constexpr int kStepBudget = 2000;

// A program and what the host does while it runs.
struct Program {
  std::vector<MemorySpan> watched;  // hashed after every step
  // Registers beyond the step tests' layout (CS:IP 1000:0100, SS:SP 2000:1000, DS = ES = 3000).
  std::function<void(CPU286&)> registers = [](CPU286&) {};
  // Called before step `step` (0 first), as the host would act between two steps.
  std::function<void(CPU286&, Bus&, int step)> between = [](CPU286&, Bus&, int) {};
  int steps = kStepBudget;  // at most; a run also ends at a HLT
};

class StepPathsTest : public StepTest {
 protected:
  StepPathsTest() { KeepMemoryAsClean(); }

  // Memory as the fixture laid it out (vector table and handlers), before a case writes its
  // program, whatever the case before it left; a test may add to it.
  void CleanMemory() { RestoreMemory(clean_); }
  void KeepMemoryAsClean() { SaveMemory(clean_); }

  // Runs `program` from the memory as it is now on both paths and compares every step and the
  // memory at the end; returns the plain path's trace.
  std::vector<StepState> ExpectSamePaths(const Program& program) {
    SaveMemory(image_);
    const std::vector<StepState> general = Run(program, true);
    SaveMemory(general_memory_);
    RestoreMemory(image_);
    std::vector<StepState> plain = Run(program, false);
    EXPECT_EQ(FirstDifference(plain, general), "");
    EXPECT_TRUE(SameMemory(general_memory_)) << "memory differs at the end";
    return plain;
  }

  // Real mode at CS:IP 1000:0100 with SS:SP 2000:1000 and DS = ES = 3000, as the step tests.
  void LayOut(CPU286& c) {
    c.Reset();
    c.LoadRealModeCodeSegment(kCodeSegment);
    c.ip = kCodeOffset;
    c.ss = kStackSegment;
    c.ss_cache = cpu.ss_cache;
    c.sp = kStackTop;
    c.ds = c.es = kDataSegment;
    c.ds_cache = c.es_cache = cpu.ds_cache;
  }

  // ES, or DS and ES, on the code segment, so that plain stores and string destinations reach
  // the code.
  static void ExtraOnCode(CPU286& c) {
    c.es = kCodeSegment;
    c.es_cache = Cache{uint32_t{kCodeSegment} << 4, 0xFFFF, 0x93, true};
  }
  static void DataOnCode(CPU286& c) {
    ExtraOnCode(c);
    c.ds = c.es;
    c.ds_cache = c.es_cache;
  }

  static void PokeBytes(uint32_t linear, const std::vector<uint8_t>& bytes) {
    std::copy(bytes.begin(), bytes.end(), PhysicalMemory::data_ + linear);
  }

  void SetA20(bool on) {
    bus.a20_enabled_ = on;
    bus.a20_mask_ = on ? Bus::kA20OnMask : Bus::kA20OffMask;
  }

 private:
  std::vector<StepState> Run(const Program& program, bool general) {
    SetA20(false);
    CPU286 c(&bus);
    LayOut(c);
    program.registers(c);
    c.general_steps_only = general;
    std::vector<StepState> trace;
    for (int step = 0; step < program.steps && !c.halted; ++step) {
      program.between(c, bus, step);
      c.Step();
      trace.push_back(CaptureStep(c, HashMemory(program.watched)));
    }
    return trace;
  }

  static void SaveMemory(std::vector<uint8_t>& out) {
    out.assign(PhysicalMemory::data_ + kGuestMemory.first,
               PhysicalMemory::data_ + kGuestMemory.first + kGuestMemory.size);
  }
  static void RestoreMemory(const std::vector<uint8_t>& bytes) {
    std::memcpy(PhysicalMemory::data_ + kGuestMemory.first, bytes.data(), bytes.size());
  }
  static bool SameMemory(const std::vector<uint8_t>& bytes) {
    return std::memcmp(PhysicalMemory::data_ + kGuestMemory.first, bytes.data(), bytes.size()) == 0;
  }

  std::vector<uint8_t> clean_;
  std::vector<uint8_t> image_;
  std::vector<uint8_t> general_memory_;
};

TEST_F(StepPathsTest, ProgramsThatStoreIntoTheirOwnCode) {
  struct Case {
    const char* name;
    std::vector<uint8_t> code;  // at 1000:0100
    uint32_t other_at = 0;      // a second piece of code or data, if any
    std::vector<uint8_t> other;
    std::function<void(CPU286&)> registers = DataOnCode;
    uint16_t ax, bx;  // at the end
  };
  const Case cases[] = {
      {"into the next instruction: its opcode, then its immediate",
       {
           0xC6, 0x06, 0x05, 0x01, 0x40,        // 0100 mov byte [0105h],40h
           0x48,                                // 0105 dec ax, made inc ax
           0xC7, 0x06, 0x0D, 0x01, 0x34, 0x12,  // 0106 mov word [010Dh],1234h
           0xBB, 0x00, 0x00,                    // 010C mov bx,0, made mov bx,1234h
           0xF4,                                // 010F hlt
       },
       0,
       {},
       DataOnCode,
       0x0001,
       0x1234},
      {"into an instruction further on in the same run, once per pass of a loop",
       {
           0xB9, 0x05, 0x00,        // 0100 mov cx,5
           0x88, 0x0E, 0x0C, 0x01,  // 0103 mov [010Ch],cl
           0x90, 0x90, 0x90, 0x90,  // 0107 nop x4
           0x04, 0x00,              // 010B add al,0 (the byte is the pass's CX)
           0xE2, 0xF4,              // 010D loop 0103
           0xF4,                    // 010F hlt
       },
       0,
       {},
       DataOnCode,
       15,
       0},
      {"into code in another page, between two calls of it",
       {
           0xE8, 0xFD, 0x0E,              // 0100 call 1000h
           0xC6, 0x06, 0x01, 0x10, 0x07,  // 0103 mov byte [1001h],7
           0xE8, 0xF5, 0x0E,              // 0108 call 1000h
           0xF4,                          // 010B hlt
       },
       (uint32_t{kCodeSegment} << 4) + 0x1000,
       {
           0xB0, 0x03,  // 1000 mov al,3 (7 the second time)
           0x00, 0xC7,  // 1002 add bh,al
           0xC3,        // 1004 ret
       },
       DataOnCode,
       0x0007,
       0x0A00},
      {"REP MOVSB over the code after it",
       {
           0xBE, 0x00, 0x00,        // 0100 mov si,0
           0xBF, 0x0F, 0x01,        // 0103 mov di,010Fh
           0xB9, 0x03, 0x00,        // 0106 mov cx,3
           0xF3, 0xA4,              // 0109 rep movsb (DS:SI = 3000:0000)
           0x90, 0x90, 0x90, 0x90,  // 010B nop x4
           0xB0, 0x01, 0xF4,        // 010F mov al,1; hlt, made mov al,2Ah; hlt
       },
       uint32_t{kDataSegment} << 4,
       {0xB0, 0x2A, 0xF4},
       ExtraOnCode,
       0x002A,
       0},
      {"REP STOSB over its own prefix, which leaves a NOP and a single STOSB",
       {
           0xBF, 0x09, 0x01,  // 0100 mov di,0109h
           0xB9, 0x04, 0x00,  // 0103 mov cx,4
           0xB0, 0x90,        // 0106 mov al,90h
           0x90,              // 0108 nop
           0xF3, 0xAA,        // 0109 rep stosb: its first element writes over the F3h
           0x43,              // 010B inc bx
           0x43,              // 010C inc bx
           0xF4,              // 010D hlt
       },
       0,
       {},
       DataOnCode,
       0x0090,
       0x0002},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CleanMemory();
    PokeBytes(kCodeLinear, c.code);
    PokeBytes(c.other_at, c.other);
    Program program;
    program.watched = {{kCodeLinear & ~0xFFFu, 0x2000}};
    program.registers = c.registers;
    const std::vector<StepState> trace = ExpectSamePaths(program);
    ASSERT_FALSE(trace.empty());
    EXPECT_EQ(trace.back()[kAx], c.ax);
    EXPECT_EQ(trace.back()[kBx], c.bx);
    EXPECT_EQ(trace.back()[kHalted], 1u);
  }
}

TEST_F(StepPathsTest, HostWritesIntoCodeBetweenSteps) {
  struct Case {
    const char* name;
    std::vector<uint8_t> code;  // at 1000:0100
    int step;                   // before which the host writes
    uint16_t offset;            // where in the code segment
    std::vector<uint8_t> bytes;
    uint16_t ax, bx;  // at the end
  };
  const Case cases[] = {
      {"into a loop's body",
       {
           0xB9, 0x10, 0x00,  // 0100 mov cx,16
           0x40,              // 0103 inc ax, made dec bx
           0xE2, 0xFD,        // 0104 loop 0103
           0xF4,              // 0106 hlt
       },
       7,
       0x0103,
       {0x4B},
       3,
       0xFFF3},
      {"into the instruction at CS:IP",
       {
           0x40, 0x40, 0x40, 0x40,  // 0100 inc ax x4, the third made dec bx
           0xF4,                    // 0104 hlt
       },
       2,
       0x0102,
       {0x4B},
       3,
       0xFFFF},
      {"over a repeated string instruction part-way through",
       {
           0xB9, 0x08, 0x00,  // 0100 mov cx,8
           0xBF, 0x00, 0x00,  // 0103 mov di,0
           0xF3, 0xAA,        // 0106 rep stosb, made two NOPs after three elements
           0xF4,              // 0108 hlt
       },
       5,
       0x0106,
       {0x90, 0x90},
       0,
       0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CleanMemory();
    PokeBytes(kCodeLinear, c.code);
    Program program;
    program.watched = {{kCodeLinear, 0x100}};
    program.between = [&c](CPU286&, Bus&, int step) {
      if (step == c.step) PokeBytes((uint32_t{kCodeSegment} << 4) + c.offset, c.bytes);
    };
    const std::vector<StepState> trace = ExpectSamePaths(program);
    ASSERT_FALSE(trace.empty());
    EXPECT_EQ(trace.back()[kAx], c.ax);
    EXPECT_EQ(trace.back()[kBx], c.bx);
  }
}

// With A20 off, FFFF:1100 is linear 001100h; with it on, 101100h. The code there counts in AX
// below 1 MiB and in BX above it, and the host switches A20 while it loops; a store through
// FFFF:xxxx with A20 off changes the code below 1 MiB.
TEST_F(StepPathsTest, A20SwitchesChangeWhatTheCodeAddressesReach) {
  const uint32_t low = 0x001100;
  const uint32_t high = 0x101100;
  CodeAt(low, {0x40, 0xEB, 0xFD});   // inc ax; jmp back
  CodeAt(high, {0x43, 0xEB, 0xFD});  // inc bx; jmp back
  Program program;
  program.watched = {{low, 0x10}, {high, 0x10}};
  program.steps = 40;
  program.registers = [](CPU286& c) {
    c.LoadRealModeCodeSegment(0xFFFF);
    c.ip = 0x1110;
  };
  program.between = [this](CPU286&, Bus&, int step) {
    if (step == 5) SetA20(true);
    if (step == 13) SetA20(false);
    // As a store through FFFF:1110 with A20 off would: INC AX becomes DEC AX.
    if (step == 21) bus.Write8(0xFFFF0 + 0x1110, 0x48);
  };
  const std::vector<StepState> trace = ExpectSamePaths(program);
  ASSERT_EQ(trace.size(), 40u);
  EXPECT_EQ(trace.back()[kBx], 4u);       // four passes with A20 on
  EXPECT_EQ(trace.back()[kAx], 0xFFFEu);  // 7 up, then 9 down
}

TEST_F(StepPathsTest, RandomProgramsOverManySeeds) {
  constexpr uint32_t kSeeds = 1000;
  constexpr uint8_t kQueuedVector = 0x40;
  // The queued vector's handler returns at once; the exceptions' handlers halt.
  CodeAt((uint32_t{kVectorSegment} << 4) + kQueuedVector * 4u, {0xCF});
  KeepMemoryAsClean();
  for (uint32_t seed = 1; seed <= kSeeds; ++seed) {
    CleanMemory();
    SCOPED_TRACE(::testing::Message() << "seed " << seed);
    RandomProgram random(seed, kCodeOffset);
    // Code, stack and data segments full of random bytes, so that an operand read from the
    // wrong place shows; the program over them.
    for (uint32_t a = uint32_t{kCodeSegment} << 4; a < (uint32_t{kDataSegment} + 0x1000) << 4;
         a += 4) {
      const uint32_t r = random.Next();
      std::memcpy(PhysicalMemory::data_ + a, &r, sizeof r);
    }
    PokeBytes(kCodeLinear, random.Code(150));
    uint16_t registers[8];
    for (uint16_t& r : registers) r = random.Word();
    for (int i : {3, 5, 6, 7}) {  // BX, BP, SI, DI
      registers[i] = static_cast<uint16_t>(kCodeOffset + random.Below(0x200));
    }
    const bool data_on_code = random.Below(2) != 0;
    const uint16_t flags = static_cast<uint16_t>(random.Word() & (kStatusFlags | kIf | kDf));
    std::vector<int> interrupts;
    for (uint32_t n = random.Below(4); n > 0; --n)
      interrupts.push_back(static_cast<int>(random.Below(300)));

    Program program;
    program.watched = {{kCodeLinear, 0x400}};
    program.steps = 400;
    program.registers = [&](CPU286& c) {
      for (int i = 0; i < 8; ++i) c.word_regs[i] = registers[i];
      c.sp = kStackTop;
      c.ApplyFlagsImage(flags);
      if (data_on_code) DataOnCode(c);
    };
    program.between = [&](CPU286& c, Bus&, int step) {
      for (int at : interrupts) {
        if (at == step) c.InjectInterrupt(kQueuedVector);
      }
    };
    ExpectSamePaths(program);
    if (HasFailure()) break;
  }
}

}  // namespace
}  // namespace quarnix::core::testing
