#include "frontend/runtime/runtime_timing.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <iterator>
#include <memory>
#include <vector>

#include "machine/machine.h"

namespace quarnix::frontend::gui {
namespace {

namespace fs = std::filesystem;

constexpr uint64_t kFrequency = 1000000;  // counter ticks per second

// A real machine on a ROM that only jumps to itself, so every tick is one instruction; the
// pacing state starts at counter 0.
class RuntimeTimingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("quarnix_timing_" + std::to_string(getpid()));
    fs::create_directories(dir_);
    previous_ = fs::current_path();
    fs::current_path(dir_);  // the machine keeps its CMOS file in the working folder
    machine_ = std::make_unique<machine::Machine>(1024 * 1024, 256 * 1024);
    std::vector<uint8_t> rom(64 * 1024, 0x90);
    rom[0xFFF0] = 0xEB;  // JMP $ at the reset vector F000:FFF0
    rom[0xFFF1] = 0xFE;
    ASSERT_TRUE(machine_->LoadBIOS(rom));
    machine_->Reset();

    state_.paused = &paused_;
    state_.uncapped = &uncapped_;
    state_.ticks_per_second = &ticks_per_second_;
    state_.tick_budget = &budget_;
    state_.last_counter = &last_counter_;
    state_.last_measure_counter = &last_measure_counter_;
    state_.last_measure_ticks = &last_measure_ticks_;
    state_.measured_mhz = &measured_mhz_;
    state_.mhz_samples = &samples_;
    state_.record_samples = true;
  }
  void TearDown() override {
    machine_.reset();
    fs::current_path(previous_);
    fs::remove_all(dir_);
  }
  // One call at counter value `now`; returns the ticks it ran.
  uint64_t Step(uint64_t now, double speed = 12, bool* ran = nullptr) {
    const uint64_t before = machine_->tick_count;
    const bool result = HandleRuntimeTiming(*machine_, state_, kFrequency, now, speed);
    if (ran != nullptr) *ran = result;
    return machine_->tick_count - before;
  }

  fs::path dir_, previous_;
  std::unique_ptr<machine::Machine> machine_;
  RuntimeTimingState state_;
  bool paused_ = false, uncapped_ = false;
  double ticks_per_second_ = 1e6, budget_ = 0, measured_mhz_ = -1;
  uint64_t last_counter_ = 0, last_measure_counter_ = 0, last_measure_ticks_ = 0;
  std::vector<double> samples_;
};

TEST_F(RuntimeTimingTest, RunsTheTicksOwedForTheElapsedTime) {
  bool ran = false;
  EXPECT_EQ(Step(10000, 12, &ran), 10000u);  // 10 ms at 1 MHz
  EXPECT_TRUE(ran);
  EXPECT_EQ(last_counter_, 10000u);
  EXPECT_EQ(budget_, 0);
}

TEST_F(RuntimeTimingTest, BudgetCaps) {
  EXPECT_EQ(Step(5 * kFrequency), 100000u);  // at most a tenth of a second after a stall
  ticks_per_second_ = 2e6;
  EXPECT_EQ(Step(5 * kFrequency + 10000, 0.5), 10000u);  // a speed below 1: a tick per us
}

TEST_F(RuntimeTimingTest, FractionsOfATickCarryOver) {
  ticks_per_second_ = 1000;
  bool ran = true;
  EXPECT_EQ(Step(500, 12, &ran), 0u);  // half a tick owed
  EXPECT_FALSE(ran);
  EXPECT_DOUBLE_EQ(budget_, 0.5);
  EXPECT_EQ(Step(1000, 12, &ran), 1u);
  EXPECT_TRUE(ran);
  EXPECT_NEAR(budget_, 0, 1e-12);
}

TEST_F(RuntimeTimingTest, UncappedRunsAFixedBatch) {
  uncapped_ = true;
  bool ran = false;
  EXPECT_EQ(Step(1, 12, &ran), 50000u);
  EXPECT_TRUE(ran);
  EXPECT_EQ(last_counter_, 0u);  // the capped clock does not move
}

TEST_F(RuntimeTimingTest, MeasuresEveryHalfSecondEvenWhilePaused) {
  EXPECT_EQ(Step(100000), 100000u);
  EXPECT_EQ(measured_mhz_, -1);      // not yet half a second
  EXPECT_EQ(Step(500000), 100000u);  // capped at a tenth of a second
  EXPECT_DOUBLE_EQ(measured_mhz_, 200000 / 0.5 / 1e6);
  EXPECT_EQ(samples_, (std::vector<double>{0.4}));
  EXPECT_EQ(last_measure_ticks_, machine_->tick_count);

  paused_ = true;
  bool ran = true;
  EXPECT_EQ(Step(1000000, 12, &ran), 0u);
  EXPECT_FALSE(ran);
  EXPECT_EQ(measured_mhz_, 0);
  EXPECT_EQ(samples_.size(), 1u);  // a speed of 0 is not a sample
  EXPECT_EQ(last_measure_counter_, 1000000u);
}

// ---- ClockPacer, on a clock the test moves ----

using namespace std::chrono_literals;
using PacerClock = ClockPacer::Clock;

constexpr PacerClock::time_point kStart{};

TEST(ClockPacerTest, OwesTheClocksOfTheHostTimeElapsed) {
  struct Case {
    const char* name;
    double mhz;
    std::chrono::microseconds after;
    double owed;
    bool due;
  };
  const Case cases[] = {
      {"half a millisecond at 12 MHz", 12, 500us, 6000, false},
      {"a millisecond at 12 MHz", 12, 1000us, 12000, true},
      {"a millisecond at 4.77 MHz", 4.77, 1000us, 4770, true},
      {"a stall catches up a tenth of a second", 12, 5s, 1.2e6, true},
      {"a stall at 10,000 MHz", 10000, 5s, 1e9, true},
      {"0.001 MHz owes a clock a millisecond", 0.001, 1000us, 1, true},
      {"no rate owes nothing", 0, 5s, 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ClockPacer pacer(kStart);
    pacer.Accrue(kStart + c.after, c.mhz * 1e6);
    EXPECT_NEAR(pacer.owed(), c.owed, 1e-6 * c.owed);
    EXPECT_EQ(pacer.Due(), c.due);
  }
}

TEST(ClockPacerTest, ASliceBeyondWhatIsOwedDelaysTheNextPass) {
  ClockPacer pacer(kStart);
  pacer.Accrue(kStart + 500us, 12e6);
  EXPECT_EQ(pacer.DueAt(), kStart + 1ms);  // half a millisecond more
  pacer.Accrue(kStart + 1ms, 12e6);
  EXPECT_EQ(pacer.DueAt(), kStart + 1ms);  // due now
  pacer.Ran(3000, 18000);                  // 6,000 clocks beyond
  EXPECT_DOUBLE_EQ(pacer.owed(), -6000);
  EXPECT_FALSE(pacer.Due());
  EXPECT_EQ(pacer.DueAt(), kStart + 2500us);  // the debt, then a millisecond's worth
  pacer.Restart(kStart + 2ms);  // paused or uncapped: nothing carries over
  EXPECT_EQ(pacer.owed(), 0);
}

TEST(ClockPacerTest, SlicesFollowTheClocksPerTickSeen) {
  ClockPacer pacer(kStart);
  pacer.Accrue(kStart + 1ms, 12e6);  // 12,000 clocks owed
  EXPECT_EQ(pacer.SliceTicks(2000), 2000u);
  EXPECT_EQ(pacer.SliceTicks(5000), 3000u);  // at four clocks a tick until a slice ran
  pacer.Ran(1000, 5000);                     // five clocks a tick
  EXPECT_EQ(pacer.SliceTicks(5000), 1400u);  // 7,000 owed
  pacer.Ran(1400, 7000);
  EXPECT_EQ(pacer.SliceTicks(5000), 1u);  // nothing owed: a slice is at least one tick
}

// The emulation thread's loop on a machine whose instructions take from 1 to 23 clocks, passes
// that cost host time of their own: over ten seconds the clocks run are the target's to within
// a slice, and a pass runs about once a millisecond rather than whenever one tick is owed.
TEST(ClockPacerTest, ClocksRunKeepToHostTime) {
  constexpr uint64_t kSlice = 2000;
  constexpr uint64_t kInstructionClocks[] = {2, 3, 7, 23, 17, 1, 1, 1, 5, 9};
  for (const double mhz : {0.25, 4.0, 8.0, 12.0, 33.0}) {
    SCOPED_TRACE(mhz);
    const double rate = mhz * 1e6;
    ClockPacer pacer(kStart);
    PacerClock::time_point now = kStart;
    uint64_t clocks = 0, instructions = 0, passes = 0;
    while (now < kStart + 10s) {
      pacer.Accrue(now, rate);
      if (pacer.Due()) {
        ++passes;
        while (pacer.owed() >= 1) {
          const uint64_t k = pacer.SliceTicks(kSlice);
          uint64_t slice_clocks = 0;
          for (uint64_t i = 0; i < k; ++i) {
            slice_clocks += kInstructionClocks[instructions++ % std::size(kInstructionClocks)];
          }
          pacer.Ran(k, slice_clocks);
          clocks += slice_clocks;
          now += std::chrono::nanoseconds(k * 20);  // the host's own time for the slice
        }
      }
      now = std::max(now + 30us, pacer.DueAt());  // the thread's wait
    }
    const double seconds = std::chrono::duration<double>(now - kStart).count();
    EXPECT_NEAR(static_cast<double>(clocks), rate * seconds, rate * 0.002 + 2000 * 23);
    EXPECT_LE(passes, 10100u);
    EXPECT_GE(passes, 5000u);  // at least one every two milliseconds
  }
}

}  // namespace
}  // namespace quarnix::frontend::gui
