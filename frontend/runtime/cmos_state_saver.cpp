/*
 * Start records the machine's CMOS state as what the file holds. Poll checks at most every 500 ms
 * and writes a fresh copy to the file when it differs in stored content.
 */
#include "frontend/runtime/cmos_state_saver.h"

#include <mutex>
#include <string>

namespace quarnix::frontend::gui {

void CmosStateSaver::Start(machine::Machine& machine, uint64_t now_ms) {
  saved_ = machine.GetCmosState();
  next_poll_ms_ = now_ms + kCmosSavePollMs;
  failing_ = false;
}

bool CmosStateSaver::Poll(uint64_t now_ms, machine::Machine& machine, MachineMutex& machine_mutex,
                          const RuntimeLogger& logger) {
  // Before Start nothing is recorded, so Poll does nothing.
  if (!saved_ || now_ms < next_poll_ms_) return false;
  next_poll_ms_ = now_ms + kCmosSavePollMs;
  machine::CmosState state;
  {
    std::lock_guard lock(machine_mutex);
    state = machine.GetCmosState();
  }
  // Only a difference the file would keep triggers a write.
  if (machine::SameStoredCmos(state, *saved_)) return false;
  std::string error;
  if (!machine.SaveCmosState(state, error)) {
    if (!failing_) LogError(logger, "{}; trying again while the guest's changes wait", error);
    failing_ = true;
    return false;
  }
  if (failing_) LogInfo(logger, "CMOS state file written again");
  failing_ = false;
  // saved_ moves only on success, so a failed write is retried at the next check.
  saved_ = state;
  return true;
}

}  // namespace quarnix::frontend::gui
