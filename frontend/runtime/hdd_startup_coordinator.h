#pragma once

// Follows the emulated hard disk's readiness sequence (spin-up, seek test, settle) from the
// GUI thread after every power-on, until the machine reports the disk ready.

#include <atomic>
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

  // Starts following the sequence when `active` (a hard disk that is not ready yet or runs its
  // seek test). The seek-test clicks are not played yet, whatever `sounds_enabled` says.
  void Begin(bool active, bool sounds_enabled, hdd_sounds::Engine* engine);
  // One poll, under the machine lock: true exactly once, when the disk has become ready.
  bool Update(machine::Machine& machine);
  // Ends the audio thread; the sequence is still followed.
  void Stop();

  // Read by the frame redraw without the machine lock.
  bool active() const { return active_.load(); }
  bool seek_test_pending() const { return seek_test_pending_.load(); }
  double seek_test_remaining_s() const { return seek_test_remaining_s_.load(); }

 private:
  std::atomic<bool> active_{false};
  std::atomic<bool> stop_requested_{false};
  std::atomic<bool> seek_test_pending_{false};
  std::atomic<double> seek_test_remaining_s_{0.0};
  std::thread audio_thread_;
};

}  // namespace quarnix::frontend::gui
