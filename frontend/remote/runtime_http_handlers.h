#pragma once

// The binding of the HTTP control server's operations to the running machine and the GUI
// runtime.

#include <SDL2/SDL.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <set>

#include "frontend/remote/debug_eval.h"
#include "frontend/render/font_renderer.h"
#include "frontend/runtime/gui_utils.h"
#include "frontend/runtime/input_rings.h"

namespace quarnix::core {
class HttpControlServer;
}
namespace quarnix::machine {
class Machine;
}

namespace quarnix::frontend::gui {

// What every handler holds a copy of. The pointed-to objects belong to RunGui and outlive
// every handler call (RunGui stops the server before it destroys them); the flags that HTTP
// workers read outside the GUI thread are atomics.
struct RuntimeHttpContext {
  machine::Machine* machine = nullptr;
  const std::atomic<bool>* machine_ready = nullptr;  // powered on
  const std::atomic<bool>* paused = nullptr;
  std::set<uint32_t>* breakpoints = nullptr;  // read on the GUI thread only
  RemoteControlBridge* bridge = nullptr;
  // Remote steps handed on to the emulation thread and not run yet; a pause drops them. May be
  // null.
  std::atomic<uint64_t>* queued_steps = nullptr;
  SDL_Window* window = nullptr;
  SDL_Renderer* renderer = nullptr;
  int render_width = 0;
  int render_height = 0;
  int* dos_viewport_x = nullptr;
  int* dos_viewport_y = nullptr;
  int* dos_viewport_w = nullptr;
  int* dos_viewport_h = nullptr;
  int* input_min_x = nullptr;
  int* input_max_x = nullptr;
  int* input_min_y = nullptr;
  int* input_max_y = nullptr;
  bool ttf_font_mode = false;  // started in the font mode "ttf" or "ttf-hires"
  // The font in use is a TrueType one. A running program switches fonts only within their kind,
  // as the settings dialog does; the other kind takes effect after a restart.
  bool ttf_font_kind = false;
  KeyboardInputRing* keyboard_ring = nullptr;
  bool* mouse_capture_enabled = nullptr;
  int* guest_mouse_x = nullptr;
  int* guest_mouse_y = nullptr;
  bool* guest_mouse_visible = nullptr;
  uint8_t* guest_mouse_buttons = nullptr;
  DebugWatchpointState* watchpoints = nullptr;
  DebugIntTraceBuffer* int_trace = nullptr;
  DebugIrqTraceBuffer* irq_trace = nullptr;
  DebugFaultTraceBuffer* fault_trace = nullptr;
  DebugIoTraceBuffer* io_trace = nullptr;
  std::function<void(bool)> set_io_trace_enabled;
  std::function<bool()> io_trace_enabled;
  std::function<double()> measured_cpu_mhz;
  std::function<FontRenderer*()> font_renderer;
  // The runtime's current floppy path (the status bar shows its name); read and written on the
  // GUI thread only, inside a task. May be null.
  std::string* floppy_path = nullptr;
  // Runs a work function on the GUI thread under the machine lock and returns its result.
  std::function<bool(const std::function<bool()>&)> run_on_main_thread;
  // True once the front end has begun to shut down (a signal arrived or the main loop ended):
  // requests for the GUI thread are refused and machine runs end. May be empty.
  std::function<bool()> shutting_down;
};

// Bounds that keep requests from holding the GUI thread or the server's workers.
struct RuntimeHttpLimits {
  // Longest a step-retired or run-until request runs the machine. The GUI thread draws nothing
  // and takes no input meanwhile; the reply says when this ended the run.
  std::chrono::milliseconds run_time_limit{5000};
  // Requests that may wait for the GUI thread at once; a request beyond them is refused at once
  // rather than holding one more worker (the GUI thread may be held up by a dialog or a run).
  int max_waiting_requests = 16;
  // The bounds of one evaluation (its stop flag is the front end's shutdown).
  DebugEvalLimits eval;
};

// Installs the operation handlers into the server, each holding its own copy of `context`.
// Call it after constructing the server and before starting it.
void ConfigureRuntimeHttpHandlers(core::HttpControlServer& server,
                                  const RuntimeHttpContext& context,
                                  const RuntimeHttpLimits& limits = {});

}  // namespace quarnix::frontend::gui
