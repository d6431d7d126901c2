#include "sdl_ui/sdl_modal_runtime.h"

#include <mutex>
#include <utility>

namespace quarnix::frontend::gui {

namespace {

std::mutex g_modal_heartbeat_mutex;
std::function<void()> g_modal_heartbeat;

}  // namespace

void SetModalDialogHeartbeat(std::function<void()> heartbeat) {
  std::lock_guard<std::mutex> lock(g_modal_heartbeat_mutex);
  std::function<void()> previous = std::exchange(g_modal_heartbeat, std::move(heartbeat));
  // `previous` dies here, still under the lock.
}

void PumpModalDialogHeartbeat() {
  std::function<void()> heartbeat;
  {
    std::lock_guard<std::mutex> lock(g_modal_heartbeat_mutex);
    if (g_modal_heartbeat) heartbeat = g_modal_heartbeat;
  }
  // The copy keeps the callable alive even when it, or another thread, replaces the slot.
  if (heartbeat) heartbeat();
}

}  // namespace quarnix::frontend::gui
