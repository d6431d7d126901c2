#pragma once

// The records that the GUI thread and the emulation thread share: the run-control variables and
// the status record the emulation thread publishes after every slice. Every value one thread
// writes and the other reads without a lock is an atomic; the breakpoint set and the shared
// display snapshot have locks of their own. Lock order: the machine lock is taken before the
// breakpoint lock and the snapshot lock, never while one of them is held.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <set>
#include <thread>

#include "frontend/render/text_mode_snapshot.h"

namespace quarnix::frontend::gui {

// The machine lock: every call into the machine holds it (the port-trace switch excepted).
// The emulation thread takes it for one slice after the other; a thread that has to wait for
// it is counted, and the emulation thread lets it in between two slices instead of taking the
// lock straight back. Plain, not recursive.
class MachineMutex {
 public:
  void lock() {
    if (mutex_.try_lock()) return;
    waiting_.fetch_add(1);
    mutex_.lock();
    waiting_.fetch_sub(1);
  }
  bool try_lock() { return mutex_.try_lock(); }
  // For a check that is skipped when the machine is busy: waits, counted, for at most `limit`,
  // which lets it in at the end of the emulation thread's slice however fast that runs one
  // after the other (a bare try_lock almost never finds the lock free then).
  template <class Rep, class Period>
  bool try_lock_for(std::chrono::duration<Rep, Period> limit) {
    if (mutex_.try_lock()) return true;
    const auto end = std::chrono::steady_clock::now() + limit;
    waiting_.fetch_add(1);
    bool locked = false;
    do {
      std::this_thread::yield();
      locked = mutex_.try_lock();
    } while (!locked && std::chrono::steady_clock::now() < end);
    waiting_.fetch_sub(1);
    return locked;
  }
  void unlock() { mutex_.unlock(); }
  // A thread waits in lock() or try_lock_for().
  bool contended() const { return waiting_.load(std::memory_order_relaxed) != 0; }
  // The lock itself, for code that takes it through a std::mutex; such a wait is not counted.
  std::mutex& native() { return mutex_; }

 private:
  std::mutex mutex_;
  std::atomic<int> waiting_{0};
};

// What the GUI thread needs of the machine without taking the machine lock: written by
// PublishEmuStatus under that lock, read anywhere. The fields are independent of each other.
struct RuntimeEmuStatus {
  std::atomic<uint64_t> ticks{0};         // ticks run since the last machine reset
  std::atomic<uint32_t> measured_khz{0};  // written only by the speed measurement
  std::atomic<uint16_t> text_rows{25};
  std::atomic<uint8_t> char_height{16};
  std::atomic<uint16_t> scan_lines{400};
  std::atomic<uint64_t> int13_calls{0};
  std::atomic<uint16_t> mouse_min_x{0};
  std::atomic<uint16_t> mouse_max_x{639};
  std::atomic<uint16_t> mouse_min_y{0};
  std::atomic<uint16_t> mouse_max_y{199};
  std::atomic<bool> serial_mouse_active{false};
  std::atomic<bool> guest_pointer_shown{false};  // the mouse driver's show count is 0 or above
  std::atomic<uint32_t> linear_cs_ip{0};  // 24 bits
  std::atomic<uint64_t> vga_write_count{0};
  std::atomic<uint16_t> text_start_address{0};
  std::atomic<bool> cursor_visible{false};
  std::atomic<uint16_t> cursor_offset{0};
  std::atomic<uint8_t> cursor_start_line{0};
  std::atomic<uint8_t> cursor_end_line{0};

  // Back to the initial values.
  void Reset();
};

// The machine's clock rate, in clocks a second, while the thread runs uncapped: the timers'
// "no limit".
inline constexpr double kUncappedPeripheralRate = 30000000.0;

// The run-control variables of the emulation thread. RunGui creates them before it starts the
// thread; they outlive it.
struct EmuRunControl {
  std::atomic<bool> stop{false};           // set once at shutdown
  std::atomic<bool> machine_ready{false};  // powered on: the thread may touch the machine
  std::atomic<bool> paused{false};  // the GUI thread's copy; the thread sets it at a stop
  std::atomic<bool> uncapped{false};
  // The host's time (HostMicroseconds) up to which the GUI thread has put the window's keys in
  // the key ring: the machine's keyboard repeats on this time at every speed, each press counted
  // from the time it carries, so a key whose release a busy host has not handed over yet does
  // not repeat meanwhile.
  std::atomic<uint64_t> keys_handed_over_us{0};
  std::atomic<double> tick_rate{0.0};        // processor clocks per second when paced
  std::atomic<uint64_t> pending_steps{0};    // remote single steps still to run
  std::atomic<bool> input_ready{false};      // input was queued: refresh and wake up
  std::mutex wait_mutex;                     // the thread's idle wait
  std::condition_variable wait_cv;
  std::atomic<bool> steps_done{false};  // remote single steps ran since the GUI thread looked

  std::atomic<bool> has_breakpoints{false};
  std::mutex breakpoint_mutex;
  std::set<uint32_t> breakpoints;  // linear CS:IP addresses, under breakpoint_mutex

  // A stop the GUI thread has not taken yet: the thread sets the address, then the flag.
  std::atomic<bool> breakpoint_hit{false};
  std::atomic<bool> watchpoint_hit{false};
  std::atomic<uint32_t> hit_address{0};  // linear CS:IP where the run stopped

  std::mutex snapshot_mutex;
  TextModeSnapshot shared_snapshot;  // under snapshot_mutex
  uint64_t snapshot_seq = 0;         // snapshots published; under snapshot_mutex

  RuntimeEmuStatus status;
};

// Wakes the emulation thread after input was queued; `context` is the EmuRunControl. The
// input-ready flag is an atomic, so the notification needs no lock.
void NotifyEmuInputReady(void* context);

// Hands a captured snapshot to the GUI thread: its video memory is exchanged (not copied) with
// the shared snapshot's, and the sequence number counts it, together under the snapshot lock.
void PublishSnapshot(EmuRunControl& control, TextModeSnapshot& own);

// Takes the shared snapshot into `current` when one was published after the one numbered
// `consumed`, and moves `consumed` on; the number and the picture are read together under the
// snapshot lock, so an older picture is never taken after a newer one. True when one was taken.
bool TakePublishedSnapshot(EmuRunControl& control, uint64_t& consumed, TextModeSnapshot& current);

}  // namespace quarnix::frontend::gui
