#include "frontend/runtime/hdd_startup_coordinator.h"

#include <spdlog/spdlog.h>

#include "frontend/runtime/runtime_logging.h"
#include "machine/machine.h"

namespace quarnix::frontend::gui {

void HddStartupCoordinator::Begin(bool active, bool /*sounds_enabled*/,
                                  hdd_sounds::Engine* /*engine*/) {
  Stop();
  active_ = active;
}

bool HddStartupCoordinator::Update(machine::Machine& machine) {
  if (!active_) return false;
  const bool ready = machine.PollHardDiskReady();
  seek_test_pending_ = machine.IsHardDiskSeekTestPending();
  seek_test_remaining_s_ = machine.GetHardDiskSeekTestRemainingSeconds();
  if (!ready) return false;
  LogInfo(spdlog::get("quarnix_gui"), "hdd_startup.update: PollHardDiskReady returned true");
  active_ = false;
  seek_test_pending_ = false;
  seek_test_remaining_s_ = 0.0;
  Stop();
  return true;
}

void HddStartupCoordinator::Stop() {
  stop_requested_ = true;
  if (audio_thread_.joinable()) audio_thread_.join();
}

}  // namespace quarnix::frontend::gui
