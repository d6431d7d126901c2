// The hard disk's start-up after power-on: the seek-test click script on a simulated clock, and
// the coordinator following a real machine's readiness sequence with its "hdd-audio" thread.

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "frontend/runtime/hdd_startup_coordinator.h"
#include "hdd_sounds/engine.h"
#include "machine/machine.h"

namespace quarnix::frontend::gui {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = SeekTestScript::Clock;

// ---- the click script ----

struct Click {
  double at_ms;
  uint16_t distance;
};

struct SeekTest {
  double from_ms;
  double seconds;
};

// Runs the script's passes as the audio thread does, on a simulated clock: a pass's sleep
// advances it, and a pass that does not sleep takes 10 us. The machine reports each seek test
// as pending with the seconds it has left.
std::vector<Click> Play(const std::vector<SeekTest>& tests, double until_ms) {
  SeekTestScript script;
  std::vector<Click> clicks;
  const Clock::time_point origin{};
  for (double t = 0; t < until_ms;) {
    bool pending = false;
    double remaining = 0;
    for (const SeekTest& test : tests) {
      const double end = test.from_ms + test.seconds * 1000;
      if (t >= test.from_ms && t < end) {
        pending = true;
        remaining = (end - t) / 1000;
      }
    }
    const auto now = origin + std::chrono::duration_cast<Clock::duration>(
                                  std::chrono::duration<double, std::milli>(t));
    const SeekTestScript::Pass pass = script.Next(now, pending, remaining);
    if (pass.distance != 0) clicks.push_back({t, pass.distance});
    t += pass.sleep_ms > 0 ? pass.sleep_ms : 0.01;
  }
  return clicks;
}

TEST(SeekTestScript, PlaysItsSeeksAtTheirTimesStretchedToTheTestsLength) {
  // 2.45 s left: the script's own pace, its last seek at 2.445 s; too little is left after it
  // for the repeated click.
  const std::vector<Click> own_pace = Play({{0, 2.45}}, 3000);
  ASSERT_EQ(own_pace.size(), SeekTestScript::kEntries);
  EXPECT_EQ(own_pace.front().distance, 900);
  EXPECT_NEAR(own_pace.front().at_ms, 85, 1.1);
  EXPECT_EQ(own_pace[8].distance, 3650);
  EXPECT_NEAR(own_pace[8].at_ms, 1010, 1.1);
  EXPECT_EQ(own_pace.back().distance, 1480);
  EXPECT_NEAR(own_pace.back().at_ms, 2445, 1.1);

  // 10 s left: stretched by 5/2.45 at most, so the script ends near 4.99 s; then one click of
  // 1320 every 46 ms while more than 0.04 s are left.
  const std::vector<Click> slow = Play({{0, 10}}, 11000);
  ASSERT_GT(slow.size(), SeekTestScript::kEntries);
  EXPECT_NEAR(slow[SeekTestScript::kEntries - 1].at_ms, 2445 * 5 / 2.45, 1.1);
  for (size_t i = SeekTestScript::kEntries; i < slow.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(slow[i].distance, 1320);
    const double gap = slow[i].at_ms - slow[i - 1].at_ms;
    if (i > SeekTestScript::kEntries) {
      EXPECT_TRUE(gap > 45.99 && gap < 48) << gap;
    }
  }
  EXPECT_GT(slow.back().at_ms, 10000 - 40 - 48);
  EXPECT_LT(slow.back().at_ms, 10000 - 40);

  // 0.2 s left: squeezed to a seventh (the script would take 0.35 s). The test ends after the
  // seek of 1.38 s / 7; the next test starts the script from its first seek again.
  const std::vector<Click> fast = Play({{0, 0.2}, {500, 2.45}}, 700);
  ASSERT_EQ(fast.size(), 17u);
  EXPECT_NEAR(fast[13].at_ms, 1380 / 7.0, 1.1);
  EXPECT_EQ(fast[13].distance, 2120);
  EXPECT_EQ(fast[14].distance, 900);
  EXPECT_NEAR(fast[14].at_ms, 585, 1.1);
}

TEST(SeekTestScript, WaitsInShortSleeps) {
  SeekTestScript script;
  const Clock::time_point t0{};
  EXPECT_EQ(script.Next(t0, false, 0).sleep_ms, 2);
  // Started: the first seek is not due yet, so the script polls every millisecond.
  const SeekTestScript::Pass first = script.Next(t0, true, 2.45);
  EXPECT_EQ(first.distance, 0);
  EXPECT_EQ(first.sleep_ms, 1);
  const SeekTestScript::Pass due = script.Next(t0 + 85ms, true, 2.365);
  EXPECT_EQ(due.distance, 900);
  EXPECT_EQ(due.sleep_ms, 0);  // the next seek may be due at once
}

// ---- the coordinator on a machine ----

// The names of this process's threads.
std::vector<std::string> ThreadNames() {
  std::vector<std::string> names;
  for (const auto& task : fs::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string name;
    std::getline(comm, name);
    names.push_back(name);
  }
  return names;
}

size_t AudioThreads() {
  size_t n = 0;
  for (const std::string& name : ThreadNames()) n += name == "hdd-audio";
  return n;
}

// A new thread names itself once it runs: give it a moment.
size_t AudioThreadsSoon(size_t expected) {
  const auto give_up = Clock::now() + 1s;
  while (AudioThreads() != expected && Clock::now() < give_up) std::this_thread::sleep_for(1ms);
  return AudioThreads();
}

double Energy(hdd_sounds::Engine& engine, size_t frames) {
  std::vector<float> samples(frames);
  engine.Render(samples.data(), frames);
  double sum = 0;
  for (float s : samples) sum += double{s} * s;
  return sum;
}

class HddStartupCoordinatorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("quarnix_hdd_startup_" + std::to_string(getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    previous_ = fs::current_path();
    fs::current_path(dir_);  // the machine keeps its CMOS state in the working folder
    machine_ = std::make_unique<machine::Machine>(1024 * 1024, 256 * 1024);
    engine_ = std::make_unique<hdd_sounds::Engine>(hdd_sounds::AppConfig{});
  }
  void TearDown() override {
    machine_.reset();
    fs::current_path(previous_);
    fs::remove_all(dir_);
  }

  // A hard disk that spins up for `spinup_s` and runs its seek test for `seek_test_s`.
  void AttachDisk(double spinup_s, double seek_test_s) {
    std::ofstream(dir_ / "c.img", std::ios::binary) << std::string(16 * 63 * 512 * 4, '\0');
    machine_->ConfigureHardDiskSpinupDelay(true, spinup_s);
    machine_->ConfigureHardDiskSeekTestDelay(true, seek_test_s);
    ASSERT_TRUE(machine_->AttachHardDiskImage((dir_ / "c.img").string(), false));
  }

  bool SpinupDue() const {
    return machine_->HasHardDisk() &&
           (!machine_->IsHardDiskReady() || machine_->IsHardDiskSeekTestPending());
  }

  fs::path dir_;
  fs::path previous_;
  std::unique_ptr<machine::Machine> machine_;
  std::unique_ptr<hdd_sounds::Engine> engine_;
};

TEST_F(HddStartupCoordinatorTest, FollowsSpinUpAndSeekTestWithTheClicksOnTheirOwnThread) {
  AttachDisk(0.1, 0.4);
  ASSERT_TRUE(SpinupDue());
  EXPECT_EQ(Energy(*engine_, 4800), 0.0);  // a disk at rest is silent
  HddStartupCoordinator coordinator;
  coordinator.Begin(true, true, engine_.get());
  EXPECT_TRUE(coordinator.active());
  bool saw_seek_test = false;
  bool saw_thread = false;
  double max_remaining = 0;
  int ready_count = 0;
  const auto give_up = Clock::now() + 5s;
  while (ready_count == 0 && Clock::now() < give_up) {
    ready_count += coordinator.Update(*machine_);
    if (coordinator.seek_test_pending()) {
      saw_seek_test = true;
      max_remaining = std::max(max_remaining, coordinator.seek_test_remaining_s());
      saw_thread |= AudioThreads() == 1;
    }
    std::this_thread::sleep_for(1ms);
  }
  ASSERT_EQ(ready_count, 1);
  EXPECT_TRUE(machine_->IsHardDiskReady());
  EXPECT_TRUE(saw_seek_test);
  EXPECT_GT(max_remaining, 0.3);
  EXPECT_LE(max_remaining, 0.4);
  EXPECT_TRUE(saw_thread);
  // Ready: the coordinator is idle, its thread is gone, and the seek test has clicked.
  EXPECT_FALSE(coordinator.active());
  EXPECT_FALSE(coordinator.seek_test_pending());
  EXPECT_EQ(coordinator.seek_test_remaining_s(), 0.0);
  EXPECT_EQ(AudioThreads(), 0u);
  EXPECT_FALSE(coordinator.Update(*machine_));
  EXPECT_GT(Energy(*engine_, 4800), 0.0);
}

TEST_F(HddStartupCoordinatorTest, StartsTheAudioThreadOnlyWithSoundsAnEngineAndADiskToWaitFor) {
  // No hard disk: the machine would report ready at once, so an inactive coordinator that
  // asked it would return true.
  struct Case {
    const char* name;
    bool active;
    bool sounds;
    bool engine;
    size_t threads;
  };
  const Case cases[] = {
      {"waiting, sounds on", true, true, true, 1},
      {"waiting, sounds off", true, false, true, 0},
      {"waiting, no engine", true, true, false, 0},
      {"nothing to wait for", false, true, true, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HddStartupCoordinator coordinator;
    coordinator.Begin(c.active, c.sounds, c.engine ? engine_.get() : nullptr);
    EXPECT_EQ(coordinator.active(), c.active);
    EXPECT_EQ(AudioThreadsSoon(c.threads), c.threads);
    if (!c.active) {
      EXPECT_FALSE(coordinator.Update(*machine_));
    }
    // Stop ends the thread but keeps following the sequence.
    coordinator.Stop();
    EXPECT_EQ(AudioThreads(), 0u);
    EXPECT_EQ(coordinator.active(), c.active);
  }
}

TEST_F(HddStartupCoordinatorTest, ABeginAfterABeginReplacesTheAudioThread) {
  HddStartupCoordinator coordinator;
  coordinator.Begin(true, true, engine_.get());
  ASSERT_EQ(AudioThreadsSoon(1), 1u);
  const auto before = Clock::now();
  coordinator.Begin(true, true, engine_.get());
  EXPECT_LT(Clock::now() - before, 100ms);  // the first thread noticed its stop at once
  EXPECT_EQ(AudioThreadsSoon(1), 1u);
}

}  // namespace
}  // namespace quarnix::frontend::gui
