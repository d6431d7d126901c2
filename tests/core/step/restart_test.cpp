// What a restart leaves of the run before it: nothing that the steps after it can see. The old
// run ends part-way through a repeated string, with an interrupt just taken and more queued, in
// each way a run can end (the machine's Restart, which resets the CPU, and a shutdown that
// resets it, takes the warm-restart state or is resumed by the machine's hook); then the
// hardware captures that showed state kept from one case to the next run on the plain path,
// and must step exactly as on a CPU that ran nothing before.

#include <array>
#include <cstdint>
#include <vector>

#include "tests/core/step/step_fixture.h"
#include "tests/core/step/step_trace.h"

namespace quarnix::core::testing {
namespace {

// A capture's instruction and the registers it names; the rest is the step tests' layout.
struct Capture {
  const char* name;
  std::vector<uint8_t> code;
  uint16_t cs, ip, ds, ss, sp, bx, si, di;
  uint32_t pointer;  // linear address of the far pointer the instruction reads
};

// How the old run ends.
enum class Ending { kReset, kRestartPointer, kWarmRestart, kResumeHook };

struct Row {
  const char* name;
  Ending ending;
};

bool Resume(CPU286* cpu, void*) {
  cpu->RestoreShutdownFrameRealMode(0x2000, 0x0800, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xF000, 0xFFF0,
                                    0);
  return true;
}

constexpr uint16_t kTargetSegment = 0x4000;  // the far pointers lead to a HLT at 4000:0000
constexpr uint32_t kBdaRestartPointer = 0x467;
constexpr uint32_t kBdaResetFlag = 0x472;

class RestartTest : public StepTest {
 protected:
  RestartTest() { bus.a20_mask_ = Bus::kA20OnMask; }  // as the captures ran

  void LayCapture(const Capture& c) {
    uint32_t at = (uint32_t{c.cs} << 4) + c.ip;
    for (uint8_t b : c.code) Poke8(at++, b);
    Poke8(at, 0xF4);
    Poke16(c.pointer, 0x0000);
    Poke16(c.pointer + 2, kTargetSegment);
    Poke8(uint32_t{kTargetSegment} << 4, 0xF4);
  }

  // The capture's registers, over whatever the CPU holds (the others 0); IF set, so that an
  // interrupt still queued would be taken.
  static void Enter(CPU286& cpu, const Capture& c) {
    for (uint16_t& r : cpu.word_regs) r = 0;
    cpu.es = 0;
    cpu.es_cache = Cache{0, 0xFFFF, 0x93, true};
    cpu.LoadRealModeCodeSegment(c.cs);
    cpu.ip = c.ip;
    cpu.ds = c.ds;
    cpu.ds_cache = Cache{uint32_t{c.ds} << 4, 0xFFFF, 0x93, true};
    cpu.ss = c.ss;
    cpu.ss_cache = Cache{uint32_t{c.ss} << 4, 0xFFFF, 0x93, true};
    cpu.sp = c.sp;
    cpu.bx = c.bx;
    cpu.si = c.si;
    cpu.di = c.di;
    cpu.ApplyFlagsImage(0x0202);
  }

  // The steps until the HLT has run (at most 8), each as CaptureStep sees it, counters from
  // the start and without the record of the last fault, which the old run's shutdown wrote.
  std::vector<StepState> Trace(CPU286& cpu, const Capture& c) {
    const std::vector<MemorySpan> spans = {{(uint32_t{c.ss} << 4) + c.sp - 8, 8},
                                           {uint32_t{kTargetSegment} << 4, 1}};
    const StepState start = CaptureStep(cpu, 0);
    std::vector<StepState> trace;
    for (int step = 0; step < 8 && !cpu.halted; ++step) {
      cpu.Step();
      StepState s = CaptureStep(cpu, HashMemory(spans));
      for (size_t f : {kInstructions, kClocks, kSoftwareInterrupts, kFaults}) s[f] -= start[f];
      s[kLastFault] = 0;
      trace.push_back(s);
    }
    return trace;
  }

  // The old run: the first element of a REP MOVSB, then an interrupt taken between its
  // elements (the record stays, and the handler's first instruction is to pay its bytes) with
  // two more queued; then its end.
  void RunAndEnd(Ending ending) {
    cpu.Reset();
    Restart();
    cpu.ds = cpu.es = kDataSegment;
    cpu.ds_cache = cpu.es_cache = Cache{uint32_t{kDataSegment} << 4, 0xFFFF, 0x93, true};
    Code({0xF3, 0xA4});  // REP MOVSB
    cpu.cx = 5;
    cpu.if_flag = 1;
    cpu.Step();
    for (uint8_t vector : {0x08, 0x09, 0x0A}) cpu.InjectInterrupt(vector);
    cpu.Step();
    ASSERT_TRUE(cpu.rep_active && cpu.step_control_transfer && AtRealVector(0x08));
    Poke16(kBdaResetFlag, 0);
    Poke16(kBdaRestartPointer, 0);
    Poke16(kBdaRestartPointer + 2, 0);
    cpu.SetShutdownHook(nullptr, nullptr);
    if (ending == Ending::kReset) {
      cpu.Reset();
      return;
    }
    if (ending == Ending::kRestartPointer) Poke16(kBdaRestartPointer, 0xFFF0);
    if (ending == Ending::kWarmRestart) Poke16(kBdaResetFlag, 0x1234);
    if (ending == Ending::kResumeHook) cpu.SetShutdownHook(Resume, nullptr);
    // The next interrupt taken with an IDT too short for it, for its double fault and for the
    // shutdown that follows: a triple fault.
    cpu.idtr.limit = 0;
    cpu.if_flag = 1;
    cpu.Step();
    ASSERT_TRUE(cpu.cs == 0xF000 && cpu.ip == 0xFFF0);  // each ending starts at the reset address
  }
};

TEST_F(RestartTest, NothingOfTheOldRunReachesTheStepsAfterARestart) {
  const Capture captures[] = {
      {"CALL FAR [BX+SI-411Dh], code above 1 MiB",
       {0xFF, 0x98, 0xE3, 0xBE},
       0xFF68,
       0x6250,
       0x1D2B,
       0x0251,
       0x8C12,
       0x5803,
       0x390E,
       0x0000,
       (uint32_t{0x1D2B} << 4) + 0x4FF4},
      {"LOCK JMP FAR [BX+DI+2], stack at FFFF:00D8",
       {0xF0, 0xFF, 0x69, 0x02},
       0x13AD,
       0x1DF0,
       0x0000,
       0xFFFF,
       0x00D8,
       0x9E54,
       0x0000,
       0xE065,
       0x7EBB},
  };
  const Row rows[] = {
      {"Restart: the CPU reset", Ending::kReset},
      {"shutdown with the BIOS restart pointer set: reset", Ending::kRestartPointer},
      {"shutdown with the reset flag 1234h: warm restart", Ending::kWarmRestart},
      {"shutdown resumed by the machine's hook", Ending::kResumeHook},
  };
  for (const Capture& c : captures) {
    LayCapture(c);
    CPU286 fresh(&bus);
    fresh.Reset();
    Enter(fresh, c);
    const std::vector<StepState> expected = Trace(fresh, c);
    for (const Row& row : rows) {
      SCOPED_TRACE(::testing::Message() << c.name << ", after " << row.name);
      LayCapture(c);
      RunAndEnd(row.ending);
      EXPECT_FALSE(cpu.rep_active);
      EXPECT_FALSE(cpu.step_control_transfer);
      EXPECT_FALSE(cpu.has_pending_irq);
      EXPECT_FALSE(cpu.ea_cache.valid);
      Enter(cpu, c);
      const std::vector<StepState> trace = Trace(cpu, c);
      ASSERT_EQ(trace.size(), expected.size());
      for (size_t step = 0; step < trace.size(); ++step) {
        for (size_t f = 0; f < std::size(kStepFieldNames); ++f) {
          EXPECT_EQ(trace[step][f], expected[step][f])
              << "step " << step + 1 << ", " << kStepFieldNames[f];
        }
      }
    }
  }
}

}  // namespace
}  // namespace quarnix::core::testing
