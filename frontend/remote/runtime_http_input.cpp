// Keyboard and mouse input from a remote client, and what the mouse sees. Keys go into the
// keyboard ring that the emulation thread drains, so typing never waits for the GUI thread.
// Mouse moves are applied on the GUI thread under the machine lock and each leaves a record in
// the shared mouse trace. The runtime's own mouse, viewport and capture fields are written by the
// GUI thread, so they are read only in tasks that run there.

#include <SDL2/SDL.h>

#include <algorithm>
#include <memory>
#include <string>
#include <utility>

#include "frontend/remote/runtime_http_env.h"
#include "frontend/remote/runtime_http_json.h"
#include "frontend/runtime/runtime_timing.h"

namespace quarnix::frontend::gui {

namespace {

using machine::Machine;

constexpr uint8_t kButtonMask = 0x07;

bool MachineReady(const RuntimeHttpEnv& env) { return env.context.machine_ready->load(); }

// The injection rule the emulation thread applies to a queued key, applied at once. A key-up
// without a scan code, and a raw key without one, cannot be sent.
bool InjectKey(Machine& m, const KeyboardInputEvent& k) {
  if (k.release == 0 && k.raw == 0) return m.InjectKeyboardKey(k.ascii, k.scan);
  if (k.scan == 0) return false;
  if (k.release != 0) {
    return k.raw != 0 ? m.InjectKeyboardScancodeBreak(k.scan) : m.InjectKeyboardBreak(k.scan);
  }
  return m.InjectKeyboardScancodeMake(k.scan);
}

template <class T>
T ValueOr(const T* value, T fallback) {
  return value != nullptr ? *value : fallback;
}

void AppendSize(JsonText& json, const char* name, int w, int h) {
  json.Object(name).Int("w", w).Int("h", h).End();
}

void AppendUint16Array(JsonText& json, const char* name, const uint16_t (&values)[3]) {
  json.Array(name);
  for (uint16_t v : values) json.Num(nullptr, v);
  json.End();
}

// The `frontend` and `driver` members of the mouse replies. On the GUI thread.
void AppendMouseStateJson(const RuntimeHttpContext& c, const Machine::MouseDriverInfo& d,
                          JsonText& json) {
  json.Object("frontend")
      .Bool("capture_enabled", ValueOr(c.mouse_capture_enabled, false))
      .Int("guest_x", ValueOr(c.guest_mouse_x, int{d.x}))
      .Int("guest_y", ValueOr(c.guest_mouse_y, int{d.y}))
      .Bool("guest_visible", ValueOr(c.guest_mouse_visible, d.cursor_visible != 0))
      .Num("buttons",
           c.guest_mouse_buttons != nullptr ? *c.guest_mouse_buttons & kButtonMask : d.buttons);
  AppendSize(json, "render_size", c.render_width, c.render_height);
  int w = 0, h = 0;
  if (c.window != nullptr) SDL_GetWindowSize(c.window, &w, &h);
  AppendSize(json, "window_size", w, h);
  w = h = 0;
  if (c.renderer != nullptr) SDL_GetRendererOutputSize(c.renderer, &w, &h);
  AppendSize(json, "renderer_output_size", w, h);
  json.Object("dos_viewport")
      .Int("x", ValueOr(c.dos_viewport_x, 0))
      .Int("y", ValueOr(c.dos_viewport_y, 0))
      .Int("w", ValueOr(c.dos_viewport_w, 0))
      .Int("h", ValueOr(c.dos_viewport_h, 0))
      .End();
  json.Object("input_range")
      .Int("min_x", ValueOr(c.input_min_x, 0))
      .Int("max_x", ValueOr(c.input_max_x, 0))
      .Int("min_y", ValueOr(c.input_min_y, 0))
      .Int("max_y", ValueOr(c.input_max_y, 0))
      .End();
  const int display = c.window != nullptr ? SDL_GetWindowDisplayIndex(c.window) : -1;
  float ddpi = 0, hdpi = 0, vdpi = 0;
  const bool dpi = display >= 0 && SDL_GetDisplayDPI(display, &ddpi, &hdpi, &vdpi) == 0;
  if (!dpi) ddpi = hdpi = vdpi = 0;
  json.Object("display")
      .Int("index", display)
      .Bool("dpi_available", dpi)
      .Real("ddpi", ddpi)
      .Real("hdpi", hdpi)
      .Real("vdpi", vdpi)
      .End()
      .End();

  json.Object("driver")
      .Bool("cursor_visible", d.cursor_visible != 0)
      .Bool("driver_enabled", d.driver_enabled != 0)
      .Num("x", d.x)
      .Num("y", d.y)
      .Num("min_x", d.min_x)
      .Num("max_x", d.max_x)
      .Num("min_y", d.min_y)
      .Num("max_y", d.max_y)
      .Num("buttons", d.buttons)
      .Int("motion_x", d.motion_x)
      .Int("motion_y", d.motion_y)
      .Int("show_count", d.show_count)
      .Num("pending_event_mask", d.pending_event_mask)
      .Num("user_callback_mask", d.user_callback_mask)
      .Num("user_callback_seg", d.user_callback_seg)
      .Num("user_callback_off", d.user_callback_off)
      .Num("user_callback_ds", d.user_callback_ds)
      .Bool("callback_restore_pending", d.callback_restore_pending != 0)
      .Num("callback_queue_size", d.callback_queue_size)
      .Num("sensitivity_x", d.sensitivity_x)
      .Num("sensitivity_y", d.sensitivity_y)
      .Num("sensitivity_dbl", d.sensitivity_dbl)
      .Bool("serial_mouse_active", d.serial_mouse_active);
  AppendUint16Array(json, "press_count", d.press_count);
  AppendUint16Array(json, "release_count", d.release_count);
  AppendUint16Array(json, "last_press_x", d.last_press_x);
  AppendUint16Array(json, "last_press_y", d.last_press_y);
  AppendUint16Array(json, "last_release_x", d.last_release_x);
  AppendUint16Array(json, "last_release_y", d.last_release_y);
  json.End();
}

// One remote mouse move: `apply` runs on the GUI thread under the machine lock; the move is
// recorded in the trace afterwards, also when it was refused. A move whose task threw leaves no
// record.
template <class Apply>
bool MoveMouse(const RuntimeHttpEnv& env, MouseTraceBuffer& trace, MouseTraceEntry entry,
               std::string& error_out, Apply apply) {
  if (!MachineReady(env)) return Fail(error_out, kMachineNotReady);
  entry.source = "http";
  const bool ok = RunOnReadyMachine(env, error_out, [&](Machine& m) {
    entry.capture_enabled = ValueOr(env.context.mouse_capture_enabled, false);
    entry.serial_mouse_active = m.GetMouseDriverInfo().serial_mouse_active;
    apply(m);
    return true;
  });
  entry.success = ok;
  trace.Push(std::move(entry));
  return ok;
}

}  // namespace

Server::FrontendSendInputHandler MakeFrontendSendInputHandler(const RuntimeHttpEnv& env) {
  return [env](uint8_t ascii, uint8_t scancode, bool keyup, bool raw, std::string& error_out) {
    if (!MachineReady(env)) return Fail(error_out, kMachineNotReady);
    // Timed from its coming, not from the window's last hand-over, which a window standing
    // still leaves behind.
    const KeyboardInputEvent key{ascii, scancode, static_cast<uint8_t>(keyup ? 1 : 0),
                                 static_cast<uint8_t>(raw ? 1 : 0), HostMicroseconds()};
    if (env.context.keyboard_ring != nullptr) {
      // The emulation thread takes it on its next pass, also while the machine is paused.
      if (!env.context.keyboard_ring->Push(key)) return Fail(error_out, "input queue full");
      return true;
    }
    return RunOnReadyMachine(env, error_out, [&](Machine& m) {
      return InjectKey(m, key) || Fail(error_out, "keyboard buffer full");
    });
  };
}

Server::FrontendSendMouseHandler MakeFrontendSendMouseHandler(
    const RuntimeHttpEnv& env, std::shared_ptr<MouseTraceBuffer> trace) {
  return [env, trace](uint16_t x, uint16_t y, uint8_t buttons, std::string& error_out) {
    MouseTraceEntry entry;
    entry.event = "absolute";
    entry.x = x;
    entry.y = y;
    entry.buttons = buttons & kButtonMask;
    entry.buttons_provided = true;
    // An absolute move always sets the buttons, so a move without them releases held ones.
    return MoveMouse(env, *trace, std::move(entry), error_out, [&](Machine& m) {
      m.InjectMouseAbsolute(x, y);
      m.InjectMouseButtons(buttons & kButtonMask);
    });
  };
}

Server::FrontendSendMouseRelativeHandler MakeFrontendSendMouseRelativeHandler(
    const RuntimeHttpEnv& env, std::shared_ptr<MouseTraceBuffer> trace) {
  return [env, trace](int16_t dx, int16_t dy, bool has_buttons, uint8_t buttons,
                      std::string& error_out) {
    MouseTraceEntry entry;
    entry.event = "delta";
    entry.dx = dx;
    entry.dy = dy;
    entry.buttons = buttons & kButtonMask;
    entry.buttons_provided = has_buttons;
    return MoveMouse(env, *trace, std::move(entry), error_out, [&](Machine& m) {
      m.InjectMouseDelta(dx, dy);
      if (has_buttons) m.InjectMouseButtons(buttons & kButtonMask);
    });
  };
}

Server::FrontendMouseStateHandler MakeFrontendMouseStateHandler(const RuntimeHttpEnv& env) {
  return [env](std::string& json_out, std::string& error_out) {
    return RunQuery(env, json_out, error_out, [&](const Machine& m) {
      JsonText json;
      json.Object().Bool("ok", true).Bool("machine_ready", true);
      AppendMouseStateJson(env.context, m.GetMouseDriverInfo(), json);
      json_out = json.End().Take();
      return true;
    });
  };
}

Server::FrontendMouseTraceHandler MakeFrontendMouseTraceHandler(
    const RuntimeHttpEnv& env, std::shared_ptr<MouseTraceBuffer> trace) {
  return [env, trace](uint32_t limit, std::string& json_out, std::string& error_out) {
    return RunQuery(env, json_out, error_out, [&](const Machine& m) {
      JsonText json;
      json.Object().Bool("ok", true).Bool("machine_ready", true).Num("limit", limit);
      AppendMouseStateJson(env.context, m.GetMouseDriverInfo(), json);
      json.Array("entries");
      {
        // The machine lock is held too; the trace's lock is always taken after it.
        std::lock_guard lock(trace->mutex);
        const size_t n = trace->entries.size();
        for (size_t i = n - std::min<size_t>(n, limit); i < n; ++i) {
          const MouseTraceEntry& e = trace->entries[i];
          json.Object()
              .Num("seq", e.seq)
              .Num("steady_ms", e.steady_ms)
              .Str("source", e.source)
              .Str("event", e.event)
              .Int("x", e.x)
              .Int("y", e.y)
              .Int("dx", e.dx)
              .Int("dy", e.dy)
              .Int("buttons", e.buttons)
              .Bool("buttons_provided", e.buttons_provided)
              .Bool("capture_enabled", e.capture_enabled)
              .Bool("serial_mouse_active", e.serial_mouse_active)
              .Bool("success", e.success)
              .End();
        }
      }
      json_out = json.End().End().Take();
      return true;
    });
  };
}

Server::FrontendMouseTraceClearHandler MakeFrontendMouseTraceClearHandler(
    const RuntimeHttpEnv& env, std::shared_ptr<MouseTraceBuffer> trace) {
  return [env, trace](std::string& json_out, std::string& error_out) {
    if (!MachineReady(env)) return Fail(error_out, kMachineNotReady);
    size_t cleared = 0;
    {
      std::lock_guard lock(trace->mutex);
      cleared = trace->entries.size();
      trace->entries.clear();
    }
    json_out = ClearedReply(cleared);
    return true;
  };
}

}  // namespace quarnix::frontend::gui
