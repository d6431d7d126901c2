/*
 * Paces the machine against host time in two separate ways. HandleRuntimeTiming spends a tick
 * budget carried between calls from performance-counter readings, and measures the speed reached
 * every half second. ClockPacer keeps the processor clocks owed against steady-clock time. Its
 * pass is Accrue, then Due or DueAt to decide whether to run, SliceTicks to size the run, and Ran
 * to charge what it took; Restart drops the debt.
 */
#include "frontend/runtime/runtime_timing.h"

#include <algorithm>
#include <cmath>

#include "machine/machine.h"

namespace quarnix::frontend::gui {

namespace {

constexpr uint64_t kUncappedBatchTicks = 50000;
constexpr double kMaxBudgetSeconds = 0.1;

}  // namespace

uint64_t HostMicroseconds() {
  const auto since_start = std::chrono::steady_clock::now().time_since_epoch();
  return static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::microseconds>(since_start).count());
}

bool HandleRuntimeTiming(machine::Machine& machine, RuntimeTimingState& state,
                         uint64_t counter_frequency, uint64_t now, double speed) {
  bool ran = false;
  if (*state.paused) {
    // Nothing runs; the measurement below still moves on.
  } else if (*state.uncapped) {
    // Neither this branch nor the paused one moves last_counter, so the first paced call
    // afterwards sees the whole gap, which the cap below limits to a tenth of a second.
    machine.RunTicks(kUncappedBatchTicks);
    ran = true;
  } else {
    const double elapsed =
        static_cast<double>(now - *state.last_counter) / static_cast<double>(counter_frequency);
    *state.last_counter = now;
    // For example, at 4.77e6 ticks a second and 0.01 s elapsed, 47700 ticks are added.
    double budget = *state.tick_budget + *state.ticks_per_second * elapsed;
    budget = std::min(budget, kMaxBudgetSeconds * *state.ticks_per_second);
    // For example, 0.01 s elapsed allows at most 10000 ticks.
    if (speed < 1) budget = std::min(budget, elapsed * 1000000.0);
    *state.tick_budget = budget;
    if (budget >= 1) {
      const uint64_t n = static_cast<uint64_t>(budget);
      machine.RunTicks(n);
      *state.tick_budget -= static_cast<double>(n);
      ran = true;
    }
  }

  if (now - *state.last_measure_counter >= counter_frequency / 2) {
    const double seconds = static_cast<double>(now - *state.last_measure_counter) /
                           static_cast<double>(counter_frequency);
    if (seconds > 0) {
      // This counts ticks, not clocks, per microsecond.
      const double mhz =
          static_cast<double>(machine.tick_count - *state.last_measure_ticks) / seconds / 1e6;
      *state.measured_mhz = mhz;
      if (state.record_samples && mhz > 0 && state.mhz_samples != nullptr) {
        state.mhz_samples->push_back(mhz);
      }
    }
    *state.last_measure_counter = now;
    *state.last_measure_ticks = machine.tick_count;
  }
  return ran;
}

void ClockPacer::Accrue(Clock::time_point now, double clocks_per_second) {
  // A negative rate counts as 0, which turns Due off.
  rate_ = std::max(clocks_per_second, 0.0);
  const double elapsed = std::chrono::duration<double>(now - last_).count();
  if (elapsed > 0) owed_ = std::min(owed_ + elapsed * rate_, kMaxOwedSeconds * rate_);
  // A `now` earlier than the last one never moves the reference back.
  last_ = std::max(last_, now);
}

void ClockPacer::Restart(Clock::time_point now) {
  owed_ = 0;
  last_ = now;
}

void ClockPacer::Ran(uint64_t ticks, uint64_t clocks) {
  // This may go below zero; that overrun is paid back before Due holds again.
  owed_ -= static_cast<double>(clocks);
  if (ticks != 0 && clocks != 0) {
    clocks_per_tick_ = static_cast<double>(clocks) / static_cast<double>(ticks);
  }
}

// For example, 8e6 clocks a second need 8000 owed clocks.
double ClockPacer::RunAheadClocks() const { return std::max(1.0, rate_ * kRunAheadSeconds); }

bool ClockPacer::Due() const { return rate_ > 0 && owed_ >= RunAheadClocks(); }

ClockPacer::Clock::time_point ClockPacer::DueAt() const {
  if (rate_ <= 0) return Clock::time_point::max();
  if (Due()) return last_;
  // For example, owing 2000 of 8000 clocks at 8e6 a second means waiting 0.75 ms, rounded up to
  // the clock's tick.
  const std::chrono::duration<double> wait((RunAheadClocks() - owed_) / rate_);
  return last_ + std::chrono::ceil<Clock::duration>(wait);
}

uint64_t ClockPacer::SliceTicks(uint64_t most) const {
  const double ticks = std::floor(owed_ / clocks_per_tick_);
  // A negative or NaN quotient also gives one tick, or none when `most` is 0.
  if (!(ticks >= 1)) return std::min<uint64_t>(1, most);
  return ticks >= static_cast<double>(most) ? most : static_cast<uint64_t>(ticks);
}

}  // namespace quarnix::frontend::gui
