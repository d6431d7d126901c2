/*
 * Plays the start-up seek test's head clicks and follows the hard disk's readiness. The GUI thread
 * calls Begin at power-on, then Update on each poll; Update copies the machine's seek-test state
 * into atomics that the "hdd-audio" thread reads through the coordinator's getters and feeds to
 * SeekTestScript::Next. Each Pass that Next returns names one click and a sleep. Stop sets
 * stop_requested and joins the thread, so Begin and a ready Update both end any running thread
 * before they change state.
 */
#include "frontend/runtime/hdd_startup_coordinator.h"

#include <spdlog/spdlog.h>

#include <array>

#include "frontend/runtime/runtime_logging.h"
#include "hdd_sounds/engine.h"
#include "machine/machine.h"
#include "utils/thread_name.h"

namespace quarnix::frontend::gui {
namespace {

struct TimelineEntry {
  double time_s;
  uint16_t distance;
};

// The seek test of an early-1990s IDE drive as it sounds at power-on: bursts of long seeks.
constexpr std::array<TimelineEntry, SeekTestScript::kEntries> kQuantumMaverickTimeline = {{
    {0.085, 900},  {0.103, 1120}, {0.126, 1380}, {0.332, 1280}, {0.694, 2860}, {0.713, 2280},
    {0.842, 1920}, {0.962, 1700}, {1.010, 3650}, {1.024, 780},  {1.041, 2500}, {1.108, 1860},
    {1.245, 1660}, {1.380, 2120}, {1.515, 1610}, {1.662, 2020}, {1.792, 1520}, {1.828, 1220},
    {1.862, 1710}, {1.897, 1310}, {1.931, 1820}, {1.967, 1410}, {2.001, 1730}, {2.037, 1260},
    {2.071, 1660}, {2.106, 1360}, {2.141, 1760}, {2.176, 1290}, {2.211, 1690}, {2.246, 1330},
    {2.281, 1740}, {2.316, 1390}, {2.351, 1680}, {2.386, 1270}, {2.421, 1910}, {2.445, 1480},
}};
// The script's own length; its last entry is at 2.445 s.
constexpr double kScriptSeconds = 2.45;
constexpr uint16_t kRepeatDistance = 1320;
constexpr auto kRepeatInterval = std::chrono::milliseconds(46);
constexpr double kRepeatUntilLeftS = 0.04;
constexpr int kIdleSleepMs = 2;
constexpr int kScriptSleepMs = 1;

// The script fills the time left, but never runs faster than 7 times or slower than about
// twice its own pace.
double ScaleFor(double remaining_s) {
  // With 1.0 s left the scale is 1.0/2.45 ≈ 0.41, so the last entry is due after about 1.0 s.
  // Below 0.35 s left the scale stays at 1/7, and above 5 s it stays at 5/2.45 ≈ 2.04.
  if (remaining_s < 0.35) return 1.0 / 7.0;
  if (remaining_s > 5.0) return 5.0 / kScriptSeconds;
  return remaining_s / kScriptSeconds;
}

const RuntimeLogger& GetLogger() {
  static RuntimeLogger s_logger;
  // A failed lookup is retried on the next call, so a logger registered later is still found.
  if (!s_logger) s_logger = spdlog::get("quarnix_gui");
  return s_logger;
}

}  // namespace

SeekTestScript::Pass SeekTestScript::Next(Clock::time_point now, bool pending, double remaining_s) {
  if (!pending) {
    running_ = false;  // the next test starts the script from its beginning
    return {0, kIdleSleepMs};
  }
  // The scale is fixed from the time left on the first pending pass, so later changes to
  // remaining_s do not stretch the script again.
  if (!running_) {
    running_ = true;
    start_ = now;
    scale_ = ScaleFor(remaining_s);
    next_repeat_ = now;
    index_ = 0;
  } else if (index_ == kEntries) {
    // next_repeat_ was set at the start, so the first repeat click plays as soon as the script
    // ends.
    if (now >= next_repeat_ && remaining_s > kRepeatUntilLeftS) {
      next_repeat_ = now + kRepeatInterval;
      return {kRepeatDistance, kIdleSleepMs};
    }
    return {0, kScriptSleepMs};
  }
  const double elapsed_s = std::chrono::duration<double>(now - start_).count();
  // With a scale of 0.5, entry 0 (0.085 s) plays once 0.0425 s have passed.
  if (elapsed_s >= kQuantumMaverickTimeline[index_].time_s * scale_) {
    // Entries that are due together play back to back, one per pass.
    return {kQuantumMaverickTimeline[index_++].distance, 0};
  }
  return {0, kScriptSleepMs};
}

void HddSeekTestAudioLoop(const HddStartupCoordinator& coordinator, hdd_sounds::Engine* engine) {
  core::SetCurrentThreadName("hdd-audio");
  SeekTestScript script;
  // Sleeps of at most 2 ms: Update joins this thread on the GUI thread with the machine lock
  // held.
  while (!coordinator.stop_requested()) {
    const SeekTestScript::Pass pass =
        script.Next(SeekTestScript::Clock::now(), coordinator.seek_test_pending(),
                    coordinator.seek_test_remaining_s());
    if (pass.distance != 0) engine->TriggerSeek(pass.distance, -1.0);
    if (pass.sleep_ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(pass.sleep_ms));
  }
}

void HddStartupCoordinator::Begin(bool active, bool sounds_enabled, hdd_sounds::Engine* engine) {
  Stop();
  active_ = active;
  // Without sounds or an engine, active_ is still set, so Update keeps polling readiness, but no
  // thread starts.
  if (!active || !sounds_enabled || engine == nullptr) return;
  seek_test_pending_ = false;
  seek_test_remaining_s_ = 0.0;
  StartAudioThread(engine);
}

void HddStartupCoordinator::StartAudioThread(hdd_sounds::Engine* engine) {
  if (engine == nullptr) return;
  // A flag left set by an earlier Stop would end the new loop at once.
  stop_requested_ = false;
  audio_thread_ = std::thread([this, engine] { HddSeekTestAudioLoop(*this, engine); });
}

bool HddStartupCoordinator::Update(machine::Machine& machine) {
  if (!active_) return false;
  const bool ready = machine.PollHardDiskReady();
  // These are stored before the ready check, so readers see current values while the disk is not
  // yet ready.
  seek_test_pending_ = machine.IsHardDiskSeekTestPending();
  seek_test_remaining_s_ = machine.GetHardDiskSeekTestRemainingSeconds();
  if (!ready) return false;
  LogInfo(GetLogger(), "hdd_startup.update: PollHardDiskReady returned true");
  active_ = false;
  seek_test_pending_ = false;
  seek_test_remaining_s_ = 0.0;
  Stop();
  return true;
}

void HddStartupCoordinator::Stop() {
  // The join is skipped when no thread runs, so a second Stop (the destructor after a ready
  // Update) does nothing more.
  stop_requested_ = true;
  if (audio_thread_.joinable()) audio_thread_.join();
}

}  // namespace quarnix::frontend::gui
