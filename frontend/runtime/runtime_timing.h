#pragma once

#include <cstdint>
#include <vector>

namespace quarnix::machine {
class Machine;
}

namespace quarnix::frontend::gui {

// The caller's pacing state, by pointer.
struct RuntimeTimingState {
  bool* paused = nullptr;
  bool* uncapped = nullptr;
  double* ticks_per_second = nullptr;
  double* tick_budget = nullptr;  // ticks owed, carried between calls
  uint64_t* last_counter = nullptr;
  uint64_t* last_measure_counter = nullptr;
  uint64_t* last_measure_ticks = nullptr;
  double* measured_mhz = nullptr;
  std::vector<double>* mhz_samples = nullptr;  // may be null
  bool record_samples = false;
};

// One pacing step: runs the ticks owed since the last call (at most a tenth of a second's
// worth; a fixed batch when uncapped, none when paused) and measures the speed every half
// second. `counter_frequency` and `now` are performance-counter values; a `speed` below 1
// also caps the budget at one tick per elapsed microsecond. True when ticks ran.
bool HandleRuntimeTiming(machine::Machine& machine, RuntimeTimingState& state,
                         uint64_t counter_frequency, uint64_t now, double speed);

}  // namespace quarnix::frontend::gui
