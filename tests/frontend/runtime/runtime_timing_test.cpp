#include "frontend/runtime/runtime_timing.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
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

}  // namespace
}  // namespace quarnix::frontend::gui
