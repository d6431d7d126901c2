#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <mutex>

namespace quarnix::frontend::gui {

// One key for the emulation thread.
struct KeyboardInputEvent {
  uint8_t ascii = 0;    // character code, 0 when none
  uint8_t scan = 0;     // set-1 make code, 0 when none
  uint8_t release = 0;  // 0 pressed, 1 released
  uint8_t raw = 0;      // 1: through the keyboard controller as a make or break code; 0: BIOS path
  // The host's time (HostMicroseconds) at which the window read the key or the control port
  // received it, from which a press's repeat counts; 0: from the time handed over with it.
  uint64_t host_us = 0;

  bool operator==(const KeyboardInputEvent&) const = default;
};

enum MouseInputKind : uint8_t {
  kMouseAbsolute = 0,          // x, y
  kMouseRelative = 1,          // dx, dy
  kMouseButtons = 2,           // buttons
  kMouseHardwareRelative = 3,  // dx, dy straight to the mouse hardware
};

// One mouse input for the emulation thread; the fields its kind does not use are 0.
struct MouseInputEvent {
  uint8_t kind = kMouseAbsolute;
  uint16_t x = 0;
  uint16_t y = 0;
  int16_t dx = 0;
  int16_t dy = 0;
  uint8_t buttons = 0;  // bit 0 left, bit 1 right, bit 2 middle

  bool operator==(const MouseInputEvent&) const = default;
};

// A bounded first-in-first-out ring that carries host input from the GUI thread (and remote
// handlers) to the emulation thread. One slot stays free, so 1,023 entries can wait. Every
// operation takes the ring's own mutex, which is never held together with another lock.
template <typename Event>
class InputRing {
 public:
  static constexpr uint32_t kSlots = 1024;
  static constexpr size_t kCapacity = kSlots - 1;

  // Appends at the newest end; false (and nothing kept) when the ring is full.
  bool Push(const Event& event) {
    std::lock_guard lock(mutex_);
    return AppendLocked(event);
  }

  // Moves up to `max` of the oldest entries into `out`, oldest first; returns how many.
  size_t Pop(Event* out, size_t max) {
    std::lock_guard lock(mutex_);
    const size_t n = CopyOldestLocked(out, max);
    read_ = static_cast<uint32_t>((read_ + n) % kSlots);
    return n;
  }

  // What Peek saw: the entries copied, and which Clear they came after.
  struct Peeked {
    size_t count = 0;
    uint64_t clears = 0;
  };
  // Copies up to `max` of the oldest entries into `out`, oldest first, and leaves them waiting.
  Peeked Peek(Event* out, size_t max) const {
    std::lock_guard lock(mutex_);
    return {CopyOldestLocked(out, max), clears_};
  }
  // Takes the `n` oldest entries of what `peeked` saw (n at most its count), unless the ring
  // was cleared since: those are gone, and what waits now came later. For the one reader.
  void Take(const Peeked& peeked, size_t n) {
    std::lock_guard lock(mutex_);
    if (peeked.clears != clears_) return;
    read_ = static_cast<uint32_t>((read_ + std::min(n, peeked.count)) % kSlots);
  }

  // Drops every waiting entry.
  void Clear() {
    std::lock_guard lock(mutex_);
    read_ = write_ = 0;
    ++clears_;
  }

  size_t Size() const {
    std::lock_guard lock(mutex_);
    return (write_ + kSlots - read_) % kSlots;
  }

 protected:
  size_t CopyOldestLocked(Event* out, size_t max) const {
    size_t n = 0;
    for (uint32_t at = read_; n < max && at != write_; at = (at + 1) % kSlots) {
      out[n++] = entries_[at];
    }
    return n;
  }
  bool AppendLocked(const Event& event) {
    const uint32_t next = (write_ + 1) % kSlots;
    if (next == read_) return false;
    entries_[write_] = event;
    write_ = next;
    return true;
  }
  // The newest waiting entry, or null when the ring is empty.
  Event* NewestLocked() {
    if (read_ == write_) return nullptr;
    return &entries_[(write_ + kSlots - 1) % kSlots];
  }

  mutable std::mutex mutex_;
  std::array<Event, kSlots> entries_{};
  uint32_t read_ = 0;
  uint32_t write_ = 0;
  uint64_t clears_ = 0;
};

class KeyboardInputRing : public InputRing<KeyboardInputEvent> {};

// The mouse ring folds a burst into its newest entry: consecutive positions keep the last,
// consecutive motions add up (each sum held to 16 bits), and a repeated button state adds
// nothing. Each push returns false only when the ring is full; the caller then delivers the
// input straight to the machine instead.
class MouseInputRing : public InputRing<MouseInputEvent> {
 public:
  bool PushAbsolute(uint16_t x, uint16_t y);
  bool PushRelative(int16_t dx, int16_t dy);
  bool PushButtons(uint8_t buttons);
};

}  // namespace quarnix::frontend::gui
