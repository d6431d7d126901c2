// The tick loop hands the CPU runs of steps between the moments something per-tick is due.
// Each program here runs once one tick per RunTicks call (where the loop can run no run of
// steps) and once in calls of random lengths; the CPU's state, the scheduling and the devices
// (timer, both interrupt controllers, the guard's record) must be the same at the end of every
// call as at the same tick of the first run, every port access must see the same tick and
// CS:IP, and memory must agree at the end. Programs: the timer interrupt over a repeated string
// and port reads of the timer and the refresh bit, INT 13h reads, HLT woken by the timer, the
// single-step trap, the guard's two CS:IP values, and random programs over many seeds, on the
// tick-counted and on the cycle-counted peripheral clock.

#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <functional>
#include <iterator>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "bios_fixture.h"
#include "tests/core/step/random_program.h"
#include "tests/core/step/step_trace.h"

namespace quarnix::machine {
namespace {

using core::testing::CaptureStep;
using core::testing::HashMemory;
using core::testing::kStepFieldNames;
using core::testing::MemorySpan;
using core::testing::RandomProgram;
using core::testing::StepState;
using testing::BiosTest;

constexpr uint64_t kFloppyBytes = 1474560;
constexpr uint32_t kBodyAt = 0x1011;  // after the prologue
constexpr uint32_t kTimerHandler = 0x1100;
constexpr uint32_t kTrapHandler = 0x1200;
constexpr uint32_t kRestartHandler = 0x1300;
constexpr uint32_t kDosHandler = 0x1400;
constexpr uint32_t kDiskHandler = 0x1500;

constexpr const char* kBoardFieldNames[] = {"tick counter",      "tick being run",
                                            "effective cycles",  "next event tick",
                                            "next event cycles", "timer tick",
                                            "timer cycles",      "hard-disk cycles",
                                            "timer remainder",   "nanosecond remainder",
                                            "channel 0 count",   "channel 0 phase",
                                            "channel 0 output",  "master IRR",
                                            "master ISR",        "master IMR",
                                            "slave IRR",         "slave ISR",
                                            "slave queue",       "guard saved at",
                                            "guard restored at", "pre-step work",
                                            "PSP query",         "current PSP",
                                            "I/O trace tick",    "memory"};
using BoardState = std::array<uint64_t, std::size(kBoardFieldNames)>;

struct TickState {
  uint64_t tick = 0;
  StepState cpu{};
  BoardState board{};
};

// A port access as the I/O trace sees it.
struct PortAccess {
  bool write;
  uint16_t port;
  uint8_t value;
  uint16_t cs, ip;
  uint64_t tick;
  bool operator==(const PortAccess&) const = default;
};

void RecordPortAccess(bool is_write, bool, uint16_t port, uint8_t value, uint8_t, uint16_t cs,
                      uint16_t ip, uint8_t, uint64_t tick, void* context) noexcept {
  static_cast<std::vector<PortAccess>*>(context)->push_back({is_write, port, value, cs, ip, tick});
}

// What one run of a program leaves: the state at the end of every RunTicks call, the port
// accesses, and the first megabyte at the end.
struct Outcome {
  std::vector<TickState> states;
  std::vector<PortAccess> ports;
  uint64_t memory = 0;
};

// The first field in which `batched` differs from the one-tick run at the same tick.
template <size_t N>
bool FieldDiffers(uint64_t tick, const char* const (&names)[N],
                  const std::array<uint64_t, N>& batched, const std::array<uint64_t, N>& single,
                  std::string& out) {
  for (size_t f = 0; f < N; ++f) {
    if (batched[f] != single[f]) {
      char text[200];
      std::snprintf(text, sizeof text, "after tick %llu, %s: %llX in calls, %llX tick by tick",
                    static_cast<unsigned long long>(tick), names[f],
                    static_cast<unsigned long long>(batched[f]),
                    static_cast<unsigned long long>(single[f]));
      out = text;
      return true;
    }
  }
  return false;
}

std::string FirstDifference(const Outcome& single, const Outcome& batched) {
  std::string text;
  for (const TickState& b : batched.states) {
    if (b.tick == 0 || b.tick > single.states.size()) return "a call ended at a tick out of range";
    const TickState& s = single.states[b.tick - 1];
    if (FieldDiffers(b.tick, kStepFieldNames, b.cpu, s.cpu, text) ||
        FieldDiffers(b.tick, kBoardFieldNames, b.board, s.board, text))
      return text;
  }
  for (size_t i = 0; i < single.ports.size() || i < batched.ports.size(); ++i) {
    if (i >= single.ports.size() || i >= batched.ports.size() ||
        !(single.ports[i] == batched.ports[i])) {
      const PortAccess& p = i < batched.ports.size() ? batched.ports[i] : single.ports[i];
      char line[200];
      std::snprintf(line, sizeof line,
                    "port access %zu (port %04X at %04X:%04X, tick %llu in %s) differs", i, p.port,
                    p.cs, p.ip, static_cast<unsigned long long>(p.tick),
                    i < batched.ports.size() ? "calls" : "single ticks");
      return line;
    }
  }
  if (single.memory != batched.memory) return "memory differs at the end";
  return "";
}

// Appends a short JMP to `target`, the code starting at `origin`.
void JumpTo(std::vector<uint8_t>& code, uint32_t origin, uint32_t target) {
  const auto next = static_cast<int>(origin + code.size() + 2);
  code.push_back(0xEB);
  code.push_back(static_cast<uint8_t>(static_cast<int>(target) - next));
}

// Programs the timer's channel 0 to raise IRQ 0 every `reload` timer ticks, unmasks it and
// sets IF: 17 bytes, from 0000:1000 to kBodyAt.
std::vector<uint8_t> Prologue(uint16_t reload) {
  return {0xB0, 0x34,
          0xE6, 0x43,  // mov al,34h; out 43h,al
          0xB0, static_cast<uint8_t>(reload),
          0xE6, 0x40,  // low byte
          0xB0, static_cast<uint8_t>(reload >> 8),
          0xE6, 0x40,  // high byte
          0xB0, 0xFE,
          0xE6, 0x21,  // unmask IRQ 0
          0xFB};       // sti
}

class TickRunsTest : public BiosTest {
 protected:
  struct Program {
    std::vector<std::pair<uint32_t, std::vector<uint8_t>>> code;  // what goes where
    std::vector<std::pair<uint8_t, uint32_t>> vectors;            // vector, 0000:offset
    std::function<void()> prepare = [] {};  // on the fresh machine, before the code
    std::function<void(core::CPU286&)> registers = [](core::CPU286&) {};
    double cycle_rate = 0;  // the peripheral clock counts cycles at this rate; 0: ticks
    uint64_t ticks = 3000;
  };

  // Runs `program` on a fresh machine, one tick per call when `chunks` is null, else in calls
  // of the lengths it draws.
  Outcome Run(const Program& program, std::mt19937* chunks) {
    Rebuild(0x100000);
    program.prepare();
    for (const auto& [at, bytes] : program.code) Poke(at, bytes);
    for (const auto& [vector, offset] : program.vectors)
      SetVector(vector, 0, static_cast<uint16_t>(offset));
    ParkCpu();
    program.registers(cpu());
    if (program.cycle_rate != 0)
      machine_->ConfigureRealtimePeripheralClock(true, program.cycle_rate);
    Outcome out;
    machine_->ConfigureIoTrace(&RecordPortAccess, &out.ports);
    machine_->SetIoTraceEnabled(true);
    for (uint64_t done = 0; done < program.ticks;) {
      uint64_t n = 1;
      if (chunks != nullptr) {
        const uint32_t kind = (*chunks)() % 4;
        n = kind == 0 ? 1 : kind == 1 ? 2 + (*chunks)() % 40 : 41 + (*chunks)() % 3000;
      }
      n = std::min(n, program.ticks - done);
      machine_->RunTicks(n);
      done += n;
      out.states.push_back(Capture());
    }
    machine_->SetIoTraceEnabled(false);
    out.memory = HashMemory({{0, 0x100000}});
    return out;
  }

  TickState Capture() {
    const Machine::Impl& m = impl();
    const devices::PIT8253::Channel& ch0 = m.pit.channel(0);
    TickState s;
    s.tick = machine_->tick_count;
    s.cpu = CaptureStep(m.cpu, 0);
    s.board = {machine_->tick_count,
               m.now_tick,
               m.eff_cycles,
               m.next_event_tick,
               m.next_event_cycles,
               m.timer_tick,
               m.timer_cycles,
               m.hdd_cycles,
               m.clock.timer_remainder,
               m.clock.ns_remainder,
               ch0.count,
               ch0.phase,
               ch0.output,
               m.master.irr(),
               m.master.isr(),
               m.master.imr(),
               m.slave.irr(),
               m.slave.isr(),
               m.slave_queue.size(),
               m.msbio.saved_tick,
               m.msbio.restored_tick,
               m.pre_step_work,
               m.bios.psp_query_pending,
               m.bios.current_psp,
               m.bus.io_trace_tick_,
               HashMemory({{0, 0x600}, {0x1000, 0x400}, {0x4000, 0x100}})};
    return s;
  }

  // The program tick by tick, then in calls of random lengths drawn from several seeds.
  void ExpectSameInCalls(const Program& program, uint32_t chunk_seeds = 3) {
    const Outcome single = Run(program, nullptr);
    for (uint32_t seed = 1; seed <= chunk_seeds; ++seed) {
      SCOPED_TRACE(::testing::Message() << "call lengths from seed " << seed);
      std::mt19937 chunks(seed);
      const Outcome batched = Run(program, &chunks);
      ASSERT_EQ(FirstDifference(single, batched), "");
    }
  }
};

// IRQ 0: counts at 4010h, EOI.
const std::vector<uint8_t> kTimerHandlerCode = {
    0xFF, 0x06, 0x10, 0x40,  // inc word [4010h]
    0x50,                    // push ax
    0xB0, 0x20, 0xE6, 0x20,  // mov al,20h; out 20h,al
    0x58,                    // pop ax
    0xCF,                    // iret
};

TEST_F(TickRunsTest, ProgramsThatSeeTheTick) {
  const std::string floppy = (dir_ / "a.img").string();
  {
    std::vector<uint8_t> image(kFloppyBytes);
    for (size_t i = 0; i < image.size(); ++i) image[i] = static_cast<uint8_t>(i * 13 + (i >> 9));
    WriteFile("a.img", image);
  }

  // The timer over a repeated string, with the timer's count and the refresh bit read into
  // memory on every pass.
  std::vector<uint8_t> strings = {
      0xB9, 0x00, 0x01,        // mov cx,100h
      0xBE, 0x00, 0x20,        // mov si,2000h
      0xBF, 0x00, 0x30,        // mov di,3000h
      0xFC,                    // cld
      0xF3, 0xA5,              // rep movsw
      0x40,                    // inc ax
      0x01, 0x06, 0x00, 0x40,  // add [4000h],ax
      0xE4, 0x40,              // in al,40h
      0xA2, 0x02, 0x40,        // mov [4002h],al
      0xE4, 0x61,              // in al,61h
      0xA2, 0x03, 0x40,        // mov [4003h],al
      0xE6, 0x80,              // out 80h,al
  };
  JumpTo(strings, kBodyAt, kBodyAt);

  // INT 13h reads of the floppy's first sector, then HLT until the timer.
  std::vector<uint8_t> disk = {
      0xB8, 0x01, 0x02,              // mov ax,0201h
      0xB9, 0x01, 0x00,              // mov cx,0001h
      0xBA, 0x00, 0x00,              // mov dx,0000h
      0xBB, 0x00, 0x50,              // mov bx,5000h
      0xCD, 0x13,                    // int 13h
      0x2E, 0x01, 0x06, 0x00, 0x40,  // add cs:[4000h],ax (a prefixed form)
      0xF4,                          // hlt
  };
  JumpTo(disk, kBodyAt, kBodyAt);

  // HLT, then a loop until the next IRQ 0.
  std::vector<uint8_t> halt = {
      0xF4,                    // hlt
      0xFF, 0x06, 0x06, 0x40,  // inc word [4006h]
      0xB9, 0x64, 0x00,        // mov cx,100
      0x01, 0xC8,              // add ax,cx
      0xE2, 0xFC,              // loop (the add)
  };
  JumpTo(halt, kBodyAt, kBodyAt);

  // TF set on every pass; the trap handler clears it every 16 traps, so traced and untraced
  // stretches alternate, a repeated string among them.
  std::vector<uint8_t> trap = {
      0x9C, 0x58,              // pushf; pop ax
      0x80, 0xCC, 0x01,        // or ah,1
      0x50, 0x9D,              // push ax; popf
      0xB9, 0x05, 0x00,        // mov cx,5
      0xBE, 0x00, 0x20,        // mov si,2000h
      0xBF, 0x00, 0x30,        // mov di,3000h
      0xF3, 0xA4,              // rep movsb
      0x43, 0x43,              // inc bx; inc bx
      0xB9, 0x28, 0x00,        // mov cx,40
      0x42,                    // inc dx
      0xE2, 0xFD,              // loop (the inc)
      0xE4, 0x61,              // in al,61h
      0x00, 0x06, 0x05, 0x40,  // add [4005h],al
  };
  JumpTo(trap, kBodyAt, kBodyAt);
  const std::vector<uint8_t> trap_handler = {
      0xFF, 0x06, 0x20, 0x40,        // inc word [4020h]
      0xF6, 0x06, 0x20, 0x40, 0x0F,  // test byte [4020h],0Fh
      0x75, 0x08,                    // jnz (the iret)
      0x55, 0x89, 0xE5,              // push bp; mov bp,sp
      0x80, 0x66, 0x07, 0xFE,        // and byte [bp+7],0FEh: TF off in the flags on the stack
      0x5D,                          // pop bp
      0xCF,                          // iret
  };

  // The guard: saves 2700h-36FFh at 9F0C:0133, puts it back at 0070:20B9 (a zero byte there).
  std::vector<uint8_t> guard = {
      0xC6, 0x06, 0x00, 0x28, 0x11,  // mov byte [2800h],11h
      0xEA, 0x33, 0x01, 0x0C, 0x9F,  // jmp 9F0C:0133
  };
  const std::vector<uint8_t> guard_save = {
      0xC6, 0x06, 0x00, 0x28, 0x22,        // mov byte [2800h],22h: undone by the restore
      0xB9, 0x32, 0x00, 0x42, 0xE2, 0xFD,  // mov cx,50; inc dx; loop
      0xEA, 0xB9, 0x20, 0x70, 0x00,        // jmp 0070:20B9
  };
  const std::vector<uint8_t> guard_restore = {
      0x00, 0x00,              // 27B9 add [bx+si],al
      0xFF, 0x06, 0x08, 0x40,  // 27BB inc word [4008h]
      0xA0, 0x00, 0x28,        // mov al,[2800h]
      0xEB, 0xF7,              // jmp 27BB
  };

  // A DOS PSP query: the loop watches every tick from the INT 21h until DOS returns (a
  // stand-in that counts a while first) and takes the answer in BX. The caller's CS must not
  // be 0.
  std::vector<uint8_t> psp = {
      0xEA, 0x16, 0x00, 0x00, 0x01,        // jmp 0100:0016, the next byte
      0xB4, 0x62,                          // mov ah,62h
      0xCD, 0x21,                          // int 21h
      0x89, 0x1E, 0x30, 0x40,              // mov [4030h],bx
      0xFF, 0x06, 0x32, 0x40,              // inc word [4032h]
      0xB9, 0x50, 0x00, 0x42, 0xE2, 0xFD,  // mov cx,80; inc dx; loop
  };
  JumpTo(psp, kBodyAt, kBodyAt + 5);
  const std::vector<uint8_t> dos = {
      0xB9, 0x1E, 0x00, 0x42, 0xE2, 0xFD,  // mov cx,30; inc dx; loop
      0xBB, 0xCD, 0xAB,                    // mov bx,0ABCDh
      0xCF,                                // iret
  };

  // Shutdowns: INT 3 with an empty vector table fails twice; the processor restarts (its
  // clock count from 0) at a ROM that jumps back here.
  std::vector<uint8_t> shutdown = {
      0xFB,                                // sti
      0xB9, 0x3C, 0x00, 0x42, 0xE2, 0xFD,  // mov cx,60; inc dx; loop
      0xFF, 0x06, 0x34, 0x40,              // inc word [4034h]
      0x0F, 0x01, 0x1E, 0x40, 0x40,        // lidt [4040h]: limit 0
      0xCC,                                // int3
  };
  const auto restart_here = [&] {
    std::vector<uint8_t> rom(0x10000, 0x90);
    const uint8_t jump[] = {0xEA, static_cast<uint8_t>(kBodyAt), kBodyAt >> 8, 0x00, 0x00};
    std::copy(std::begin(jump), std::end(jump), rom.begin() + 0xFFF0);
    ASSERT_TRUE(machine_->LoadBIOS(rom));
    machine_->Reset();
    PokeWord(0x467, 0x1234);  // a restart address is set: the processor resets
  };

  // Shutdowns resumed from a register frame (CMOS shutdown code 09h), which charge no clock.
  std::vector<uint8_t> resume = {
      0xFB,                                // sti
      0xBC, 0x00, 0x0F,                    // mov sp,0F00h: off the frame
      0xB9, 0x3C, 0x00, 0x42, 0xE2, 0xFD,  // mov cx,60; inc dx; loop
      0xFF, 0x06, 0x36, 0x40,              // inc word [4036h]
      0xB0, 0x0F, 0xE6, 0x70,              // mov al,0Fh; out 70h,al
      0xB0, 0x09, 0xE6, 0x71,              // mov al,09h; out 71h,al
      0x0F, 0x01, 0x1E, 0x40, 0x40,        // lidt [4040h]: limit 0
      0xCC,                                // int3
  };
  // DS ES DI SI BP SP BX DX CX AX, then IP CS FLAGS: back to the body with IF set.
  std::vector<uint8_t> frame(20, 0);
  frame.insert(frame.end(), {static_cast<uint8_t>(kBodyAt), kBodyAt >> 8, 0, 0, 0x02, 0x02});

  // Hard-disk reads through the ROM's port (which waits for IRQ 14): each one's countdown runs
  // in guest time, by the clocks of the steps, while the program counts.
  const std::vector<uint8_t> disk_wait = {
      0xB0, 0xFA, 0xE6, 0x21,  // IRQ 0 and the cascade unmasked
      0xB0, 0xBF, 0xE6, 0xA1,  // IRQ 14 unmasked
      0xB8, 0x01, 0x02,        // mov ax,0201h
      0xB9, 0x01, 0x00,        // mov cx,0001h
      0xBA, 0x80, 0x00,        // mov dx,0080h
      0xBB, 0x00, 0x50,        // mov bx,5000h
      0xCD, 0x60,              // int 60h: the ROM's OUT 0B2h
      0xFF, 0x06, 0x62, 0x40,  // inc word [4062h]
      0xB9, 0xB8, 0x0B,        // mov cx,3000
      0x46, 0xE2, 0xFD,        // inc si; loop
      0xEB, 0xDE,              // jmp 1011h
  };
  const std::vector<uint8_t> disk_irq = {
      0xFF, 0x06, 0x60, 0x40,  // inc word [4060h]
      0x50, 0xB0, 0x20,        // push ax; mov al,20h
      0xE6, 0xA0, 0xE6, 0x20,  // EOI to both controllers
      0x58, 0xCF,              // pop ax; iret
  };
  const std::string hard_disk = MakeImage("c.img", 4 * 1008 * 512);
  const auto disk_rom = [&] {
    std::vector<uint8_t> rom(0x10000, 0x90);
    const uint8_t out_b2[] = {0xE6, 0xB2, 0xCF};  // out 0B2h,al; iret
    std::copy(std::begin(out_b2), std::end(out_b2), rom.begin() + 0xE000);
    ASSERT_TRUE(machine_->LoadBIOS(rom));
    ASSERT_TRUE(machine_->AttachHardDiskImage(hard_disk, true));
    machine_->ConfigureHardDiskSpinupDelay(false, 0);
    machine_->ConfigureHardDiskPerformance(0.5, 1000, 1, 0);
    machine_->Reset();
    SetVector(0x60, 0xF000, 0xE000);
    SetVector(0x76, 0, kDiskHandler);
  };

  enum Setup { kNothing, kFloppy, kRestartRom, kHardDisk };
  struct Case {
    const char* name;
    std::vector<uint8_t> body;
    std::vector<std::pair<uint32_t, std::vector<uint8_t>>> more;
    Setup setup;
    uint32_t counter;  // a word the program counts up in
    uint64_t ticks = 3000;
  };
  const Case cases[] = {
      {"timer interrupt over a repeated string, port reads", strings, {}, kNothing, 0x4000},
      {"INT 13h reads and HLT", disk, {}, kFloppy, 0x4000},
      {"HLT woken by the timer", halt, {}, kNothing, 0x4006},
      {"single-step trap", trap, {{kTrapHandler, trap_handler}}, kNothing, 0x4020},
      {"the guard's CS:IP values",
       guard,
       {{0x9F1F3, guard_save}, {0x27B9, guard_restore}},
       kNothing,
       0x4008},
      {"a DOS PSP query", psp, {{kDosHandler, dos}}, kNothing, 0x4032},
      {"shutdowns that reset the processor", shutdown, {}, kRestartRom, 0x4034},
      {"shutdowns resumed from a frame",
       resume,
       {{0x4100, frame}, {0x467, {0x00, 0x41, 0, 0}}},
       kNothing,
       0x4036},
      {"hard-disk reads that wait for IRQ 14",
       disk_wait,
       {{kDiskHandler, disk_irq}},
       kHardDisk,
       0x4060,
       40000},
  };
  for (const Case& c : cases) {
    for (const double rate : {0.0, 6e6}) {
      SCOPED_TRACE(::testing::Message() << c.name << (rate != 0 ? ", cycle-counted clock" : ""));
      Program program;
      program.code = {
          {kCodeAt, Prologue(150)}, {kBodyAt, c.body}, {kTimerHandler, kTimerHandlerCode}};
      program.code.insert(program.code.end(), c.more.begin(), c.more.end());
      program.vectors = {{0x08, kTimerHandler}, {0x01, kTrapHandler}, {0x21, kDosHandler}};
      program.cycle_rate = rate;
      if (c.setup == kFloppy) {
        program.prepare = [&] {
          ASSERT_TRUE(machine_->AttachFloppyImage(floppy, true));
          machine_->Reset();
          SetVector(0x13, 0xF000, 0xE3FE);
        };
      } else if (c.setup == kRestartRom) {
        program.prepare = restart_here;
      } else if (c.setup == kHardDisk) {
        program.prepare = disk_rom;
      }
      program.ticks = c.ticks;
      ExpectSameInCalls(program);
      // What the program was written to do, it did.
      if (c.setup != kRestartRom) {  // there IRQ 0 shuts down as well
        EXPECT_GT(Word(0x4010), 3u) << "timer interrupts";
      }
      EXPECT_GT(Word(c.counter), 3u);
      if (c.setup == kFloppy) {
        EXPECT_EQ(Byte(0x5001), 13u) << "the sector read";
      }
      if (c.body == guard) {
        EXPECT_NE(machine_->GetMsbioRestoredTick(), 0u);
        EXPECT_EQ(Byte(0x2800), 0x11u) << "the guard's restore";
      }
      if (c.body == psp) {
        EXPECT_EQ(impl().bios.current_psp, 0xABCDu);
      }
    }
  }
}

// A run takes the elements of REP MOVS and REP STOS after the first at once; these programs
// end such a batch every way it can end: at the tick or clock of an event, at a write into the
// instruction's own bytes (from below and from above), at the end of plain RAM, and they run
// it across the end of a segment and over an overlapping source.
TEST_F(TickRunsTest, RepeatedStringsInOneCall) {
  const std::vector<uint8_t> over_itself = {
      0xC7, 0x06, 0x28, 0x10, 0xF3, 0xAA,  // 1011 mov word [1028h],0AAF3h: rebuilt each pass
      0xFC,                                // cld
      0xBF, 0x20, 0x10,                    // mov di,1020h
      0xB9, 0x28, 0x00,                    // mov cx,40
      0xB0, 0x90,                          // mov al,90h
      0xEB, 0x06,                          // jmp 1028h
      0x90, 0x90, 0x90, 0x90, 0x90, 0x90,  // 1022
      0xF3, 0xAA,                          // 1028 rep stosb: NOPs up to and over itself
      0xFD,                                // std
      0xC7, 0x06, 0x3A, 0x10, 0xF3, 0xA5,  // mov word [103Ah],0A5F3h
      0xBE, 0x0A, 0x21,                    // mov si,210Ah
      0xBF, 0x44, 0x10,                    // mov di,1044h
      0xB9, 0x1E, 0x00,                    // mov cx,30
      0xF3, 0xA5,                          // 103A rep movsw: downwards, over itself from above
      0xFC,                                // cld
      0xFF, 0x06, 0x50, 0x40,              // inc word [4050h]
      0xEB, 0xCE,                          // jmp 1011h
  };
  // What REP MOVSW copies over itself: its own bytes and those after it, itself made NOPs.
  std::vector<uint8_t> copy(over_itself.end() - 9, over_itself.end());
  copy.resize(12);
  copy[0] = copy[1] = 0x90;
  const std::vector<uint8_t> edges = {
      0xB8, 0xF0, 0x9F, 0x8E, 0xC0,  // mov ax,9FF0h; mov es,ax
      0x31, 0xFF,                    // xor di,di
      0xB9, 0x00, 0x01,              // mov cx,100h
      0xB8, 0x34, 0x12,              // mov ax,1234h
      0xF3, 0xAB,                    // rep stosw: from plain RAM into the video window
      0xB8, 0x00, 0x30, 0x8E, 0xC0,  // mov ax,3000h; mov es,ax
      0xBF, 0xF0, 0xFF,              // mov di,0FFF0h
      0xB9, 0x40, 0x00,              // mov cx,40h
      0xB0, 0x5A,                    // mov al,5Ah
      0xF3, 0xAA,                    // rep stosb: across the end of the segment
      0x31, 0xC0, 0x8E, 0xC0,        // xor ax,ax; mov es,ax
      0xBE, 0x00, 0x20,              // mov si,2000h
      0xBF, 0x01, 0x20,              // mov di,2001h
      0xFE, 0x06, 0x00, 0x20,        // inc byte [2000h]
      0xB9, 0x64, 0x00,              // mov cx,100
      0xF3, 0xA4,                    // rep movsb: overlapping, the first byte spreads
      0xFF, 0x06, 0x50, 0x40,        // inc word [4050h]
      0xEB, 0xC9,                    // jmp 1011h
  };
  // Long, with the timer's interrupts returning into it every few dozen elements.
  std::vector<uint8_t> long_copy = {
      0xB9, 0x00, 0x10,        // mov cx,1000h
      0xBE, 0x00, 0x20,        // mov si,2000h
      0xBF, 0x00, 0x60,        // mov di,6000h
      0xF3, 0xA5,              // rep movsw
      0xFF, 0x06, 0x50, 0x40,  // inc word [4050h]
  };
  JumpTo(long_copy, kBodyAt, kBodyAt);
  struct Case {
    const char* name;
    std::vector<std::pair<uint32_t, std::vector<uint8_t>>> code;
    uint16_t reload;
    uint64_t ticks;
  };
  const Case cases[] = {
      {"over its own bytes", {{kBodyAt, over_itself}, {0x2100, copy}}, 150, 3000},
      {"at the end of plain RAM, across a segment's end, overlapping",
       {{kBodyAt, edges}},
       150,
       3000},
      {"interrupted every few dozen elements", {{kBodyAt, long_copy}}, 25, 20000},
  };
  for (const Case& c : cases) {
    for (const double rate : {0.0, 6e6}) {
      SCOPED_TRACE(::testing::Message() << c.name << (rate != 0 ? ", cycle-counted clock" : ""));
      Program program;
      program.code = {{kCodeAt, Prologue(c.reload)}, {kTimerHandler, kTimerHandlerCode}};
      program.code.insert(program.code.end(), c.code.begin(), c.code.end());
      program.vectors = {{0x08, kTimerHandler}};
      program.cycle_rate = rate;
      program.ticks = c.ticks;
      ExpectSameInCalls(program);
      EXPECT_GE(Word(0x4050), 2u) << "passes";
      EXPECT_GT(Word(0x4010), 3u) << "timer interrupts";
      if (c.code.front().second == edges) {
        EXPECT_EQ(Byte(0x2000 + 100), Byte(0x2000)) << "the overlapping copy";
        EXPECT_EQ(Byte(0x3002F), 0x5Au) << "past the segment's end";
        EXPECT_EQ(Byte(0x9FFFF), 0x12u) << "the last word in plain RAM";
      }
    }
  }
}

TEST_F(TickRunsTest, RandomProgramsOverManySeeds) {
  constexpr uint32_t kSeeds = 300;
  // The instructions that see the tick, put between random ones.
  const std::vector<std::vector<uint8_t>> seen = {
      {0xE4, 0x40},
      {0xE4, 0x61},
      {0xE6, 0x80},
      {0xEC},                    // in al,40h; in al,61h; out 80h,al; in al,dx
      {0xB4, 0x00, 0xCD, 0x1A},  // mov ah,0; int 1Ah
      {0xCD, 0x12},              // int 12h
      {0xF3, 0x6C},              // rep insb
      {0x26, 0xE5, 0x40},        // es: in ax,40h
      {0xF4},                    // hlt
  };
  // Exceptions restart the program with a fresh stack and IF set.
  std::vector<uint8_t> restart = {0xBC, 0x00, 0x0F, 0xFB, 0xE9};  // mov sp,0F00h; sti; jmp near
  const auto back = static_cast<uint16_t>(kBodyAt - (kRestartHandler + restart.size() + 2));
  restart.push_back(static_cast<uint8_t>(back));
  restart.push_back(static_cast<uint8_t>(back >> 8));

  for (uint32_t seed = 1; seed <= kSeeds; ++seed) {
    SCOPED_TRACE(::testing::Message() << "seed " << seed);
    RandomProgram random(seed, static_cast<uint16_t>(kBodyAt));
    std::vector<uint8_t> body;
    for (int piece = 0; piece < 12; ++piece) {
      const std::vector<uint8_t> code = random.Code(1 + random.Below(12));
      body.insert(body.end(), code.begin(), code.end());
      const std::vector<uint8_t>& s = seen[random.Below(static_cast<uint32_t>(seen.size()))];
      body.insert(body.end(), s.begin(), s.end());
    }
    const auto jump = static_cast<uint16_t>(kBodyAt - (kBodyAt + body.size() + 3));
    body.insert(body.end(), {0xE9, static_cast<uint8_t>(jump), static_cast<uint8_t>(jump >> 8)});
    uint16_t registers[8];
    for (uint16_t& r : registers) r = random.Word();
    for (int i : {3, 5, 6, 7}) registers[i] = static_cast<uint16_t>(kBodyAt + random.Below(0x200));
    const bool data_on_code = random.Below(2) != 0;  // else DS and ES at 2000h

    Program program;
    program.code = {{kCodeAt, Prologue(static_cast<uint16_t>(20 + random.Below(300)))},
                    {kBodyAt, body},
                    {kTimerHandler, kTimerHandlerCode},
                    {kRestartHandler, restart}};
    for (uint8_t v : {0, 1, 3, 4, 5, 6, 7}) program.vectors.push_back({v, kRestartHandler});
    program.vectors.push_back({0x08, kTimerHandler});
    program.registers = [&](core::CPU286& c) {
      for (int i = 0; i < 8; ++i) {
        if (i != 4) c.word_regs[i] = registers[i];  // SP stays the fixture's
      }
      if (!data_on_code) {
        Seg(core::CPU286::kSegDS, 0x2000);
        Seg(core::CPU286::kSegES, 0x2000);
      }
    };
    program.cycle_rate = seed % 2 == 0 ? 2e6 + random.Below(14'000'000) : 0;
    program.ticks = 1500;
    ExpectSameInCalls(program, 1);
    if (HasFailure()) break;
  }
}

}  // namespace
}  // namespace quarnix::machine
