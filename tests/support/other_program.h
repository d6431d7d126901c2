#pragma once

// For tests whose other program (a copy, a writer) changes a file beside the machine or device
// under test, on a thread of its own: a busy host may hold that thread back for seconds, and the
// machine then rightly finds a file that stopped changing. Such a run shows nothing of the case.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <vector>

#include "devices/hard_disk_device.h"

namespace quarnix::testing_support {

// When the other program changed its file, as it actually ran.
class ChangeTimes {
 public:
  using Clock = std::chrono::steady_clock;

  // A change made between `begun` and `ended` (the file's own time falls in between).
  void Note(Clock::time_point begun, Clock::time_point ended) {
    const std::lock_guard<std::mutex> lock(mutex_);
    changes_.push_back({begun, ended});
  }
  // The longest time the file stood still that reaches into [from, to]: from the start of one
  // change to the end of the next, or to `to` after the last, the whole of it even where it began
  // before `from`.
  Clock::duration LongestPause(Clock::time_point from, Clock::time_point to) const {
    const std::lock_guard<std::mutex> lock(mutex_);
    Clock::duration longest{};
    for (size_t i = 0; i < changes_.size() && changes_[i].begun < to; ++i) {
      const Clock::time_point next = i + 1 < changes_.size() ? changes_[i + 1].ended : to;
      if (next > from) longest = std::max(longest, std::min(next, to) - changes_[i].begun);
    }
    return longest;
  }
  // Whether a flush that looked at the file last around its `deadline` (a round may begin a
  // moment before it) and judged it at `judged` may rightly have found it no longer changing
  // (HardDiskDevice::kStoppedChangingAfter, less what the file's clock and the host's may differ
  // by).
  bool MayHaveStoppedBy(Clock::time_point deadline, Clock::time_point judged) const {
    constexpr auto kMargin = std::chrono::milliseconds(500);
    return LongestPause(deadline - kMargin, judged) >=
           devices::HardDiskDevice::kStoppedChangingAfter - kMargin;
  }

 private:
  struct Change {
    Clock::time_point begun, ended;
  };
  mutable std::mutex mutex_;
  std::vector<Change> changes_;
};

// Runs a case until a run of it was not held back: `attempt` sets its flag when the host held
// the other program back so long that the machine rightly judged another situation than the one
// the case is about, and then expects nothing of what that changed. A few runs at most.
template <typename Attempt>
void RunUntilTheHostLetsItRun(Attempt attempt) {
  for (int run = 0; run < 5; ++run) {
    bool held_back = false;
    attempt(held_back);
    if (!held_back) return;
  }
  ADD_FAILURE() << "the host held the other program back in every run of the case";
}

}  // namespace quarnix::testing_support
