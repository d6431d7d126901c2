#pragma once

#include <cstdint>
#include <deque>
#include <mutex>
#include <string>

namespace quarnix::frontend::gui {

// One mouse injection made through the HTTP API.
struct MouseTraceEntry {
  uint64_t seq = 0;        // assigned by the buffer
  uint64_t steady_ms = 0;  // monotonic clock, assigned by the buffer
  std::string source;      // "http"
  std::string event;       // "absolute" or "delta"
  int x = 0, y = 0;
  int dx = 0, dy = 0;
  int buttons = 0;  // bit 0 left, bit 1 right, bit 2 middle
  bool buttons_provided = false;
  bool capture_enabled = false;
  bool serial_mouse_active = false;
  bool success = false;
};

// The newest 256 injections, oldest first. Readers lock `mutex` themselves; clearing
// empties `entries` and leaves `next_seq`, so numbering continues.
struct MouseTraceBuffer {
  static constexpr size_t kMaxEntries = 256;

  std::mutex mutex;
  std::deque<MouseTraceEntry> entries;
  uint64_t next_seq = 1;

  void Push(MouseTraceEntry entry);
};

}  // namespace quarnix::frontend::gui
