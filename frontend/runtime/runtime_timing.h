#pragma once

#include <chrono>
#include <cstdint>
#include <vector>

namespace quarnix::machine {
class Machine;
}

namespace quarnix::frontend::gui {

// Microseconds of the host's steady clock, which a keyboard's repeat counts on however fast the
// machine runs.
uint64_t HostMicroseconds();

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

// The emulation thread's pacing, in the emulated processor's own clocks: "N MHz" is N million
// 286 clocks a second, as a 286 at N MHz runs them, and the machine advances its interval timer
// by the same clocks, so the guest's time keeps host time whatever an instruction costs. The
// clocks owed grow with host time; a pass runs once a millisecond of guest time is owed, in
// slices sized by the clocks per tick seen so far, and what a slice runs beyond the clocks owed
// is owed back by the next pass. Time comes from the caller, so the arithmetic can be driven by
// a clock of the caller's own.
class ClockPacer {
 public:
  using Clock = std::chrono::steady_clock;

  static constexpr double kRunAheadSeconds = 0.001;  // the work worth a pass
  static constexpr double kMaxOwedSeconds = 0.1;     // after a stall, catch up this much
  static constexpr double kFirstClocksPerTick = 4.0;

  explicit ClockPacer(Clock::time_point now) : last_(now) {}

  // Adds what `clocks_per_second` owes for the time since the last call, keeping at most
  // kMaxOwedSeconds of it.
  void Accrue(Clock::time_point now, double clocks_per_second);
  // Nothing owed and nothing carried over (paused, uncapped).
  void Restart(Clock::time_point now);
  // A slice ran `ticks` ticks in `clocks` clocks.
  void Ran(uint64_t ticks, uint64_t clocks);

  // The clocks owed; below 0 while a slice that ran beyond them is paid back.
  double owed() const { return owed_; }
  // A pass is worth running: kRunAheadSeconds of guest time (and at least one clock) is owed.
  bool Due() const;
  // When Due() becomes true if no more runs; the last Accrue time when it is already.
  Clock::time_point DueAt() const;
  // Ticks of the next slice: the clocks owed at the clocks per tick seen so far, at least 1 and
  // at most `most`.
  uint64_t SliceTicks(uint64_t most) const;

 private:
  double RunAheadClocks() const;

  double rate_ = 0;  // clocks per second of the last Accrue
  double owed_ = 0;
  double clocks_per_tick_ = kFirstClocksPerTick;
  Clock::time_point last_;
};

}  // namespace quarnix::frontend::gui
