#pragma once

// Follows the emulated hard disk's readiness sequence (spin-up, seek test, settle) from the
// GUI thread after every power-on, until the machine reports the disk ready; while the seek
// test runs and hard-disk sounds are on, the "hdd-audio" thread plays its head clicks.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <thread>

namespace hdd_sounds {
class Engine;
}
namespace quarnix::machine {
class Machine;
}

namespace quarnix::frontend::gui {

class HddStartupCoordinator {
 public:
  HddStartupCoordinator() = default;
  ~HddStartupCoordinator() { Stop(); }
  HddStartupCoordinator(const HddStartupCoordinator&) = delete;
  HddStartupCoordinator& operator=(const HddStartupCoordinator&) = delete;

  // Ends a running audio thread, then follows the sequence when `active` (a hard disk that is
  // not ready yet or runs its seek test); with sounds enabled and an engine it starts a new
  // audio thread for the seek-test clicks.
  void Begin(bool active, bool sounds_enabled, hdd_sounds::Engine* engine);
  // One poll, under the machine lock: true exactly once, when the disk has become ready.
  bool Update(machine::Machine& machine);
  // Ends the audio thread; the sequence is still followed.
  void Stop();
  // Starts the audio thread for `engine` (nothing for none); an earlier one must have ended.
  void StartAudioThread(hdd_sounds::Engine* engine);

  // Written by the GUI thread; read by the audio thread and the frame redraw without a lock.
  bool active() const { return active_.load(); }
  bool stop_requested() const { return stop_requested_.load(); }
  bool seek_test_pending() const { return seek_test_pending_.load(); }
  double seek_test_remaining_s() const { return seek_test_remaining_s_.load(); }

 private:
  std::atomic<bool> active_{false};
  std::atomic<bool> stop_requested_{false};
  std::atomic<bool> seek_test_pending_{false};
  std::atomic<double> seek_test_remaining_s_{0.0};
  std::thread audio_thread_;
};

// The click script of the start-up seek test: 36 seeks over 2.45 s, stretched or squeezed to
// the time the test has left when it is first seen, then one click every 46 ms while more than
// 0.04 s are left. Kept apart from the thread so that its timing can be driven by any clock.
class SeekTestScript {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr size_t kEntries = 36;

  // What one pass of the audio thread does: play a click of `distance` cylinders (none when
  // 0), then sleep `sleep_ms` before the next pass.
  struct Pass {
    uint16_t distance = 0;
    int sleep_ms = 0;
  };
  Pass Next(Clock::time_point now, bool pending, double remaining_s);

 private:
  bool running_ = false;
  Clock::time_point start_{};
  double scale_ = 1.0;
  size_t index_ = 0;
  Clock::time_point next_repeat_{};
};

// The "hdd-audio" thread's body: the script's clicks through `engine` until the coordinator
// asks it to stop. It touches neither the machine nor the machine lock.
void HddSeekTestAudioLoop(const HddStartupCoordinator& coordinator, hdd_sounds::Engine* engine);

}  // namespace quarnix::frontend::gui
