#pragma once

// The CMOS state file kept in step with the guest while the window runs, so that a run ended
// without its shutdown (killed, aborted) keeps what the guest set in the CMOS.

#include <cstdint>
#include <optional>

#include "frontend/runtime/runtime_logging.h"
#include "frontend/runtime/runtime_state.h"
#include "machine/machine.h"

namespace quarnix::frontend::gui {

inline constexpr uint64_t kCmosSavePollMs = 500;

// At most every 500 ms the GUI thread takes a copy of the CMOS state under the machine lock and,
// with the lock let go, writes it into the state file when a later start would differ from
// what the file was last given: a register the guest changed, or the time it set. The clock
// going on is no change, and the guest's port accesses never write the file themselves, so
// the emulation thread never waits for the disk. A failed write is logged once, and tried
// again at every check until it succeeds.
class CmosStateSaver {
 public:
  // The state the machine was built with (the file's, or the host clock's when there was none),
  // before the emulation thread starts; the first check is 500 ms after `now_ms`.
  void Start(machine::Machine& machine, uint64_t now_ms);
  // Once per main-loop iteration and dialog frame; true when it wrote the file.
  bool Poll(uint64_t now_ms, machine::Machine& machine, MachineMutex& machine_mutex,
            const RuntimeLogger& logger);

 private:
  std::optional<machine::CmosState> saved_;  // what the file holds as far as this run knows
  uint64_t next_poll_ms_ = 0;
  bool failing_ = false;
};

}  // namespace quarnix::frontend::gui
