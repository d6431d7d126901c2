/*
 * Appends mouse events to a bounded history guarded by a mutex, stamping each event with a
 * sequence number and a steady-clock time in milliseconds.
 */
#include "frontend/remote/mouse_trace.h"

#include <chrono>
#include <utility>

namespace quarnix::frontend::gui {

void MouseTraceBuffer::Push(MouseTraceEntry entry) {
  std::lock_guard lock(mutex);
  entry.seq = next_seq++;
  entry.steady_ms = static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                              std::chrono::steady_clock::now().time_since_epoch())
                                              .count());
  // When the history is full, the oldest event is dropped, so it never holds more than kMaxEntries
  // events.
  if (entries.size() >= kMaxEntries) entries.pop_front();
  entries.push_back(std::move(entry));
}

}  // namespace quarnix::frontend::gui
