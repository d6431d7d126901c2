#pragma once

#include <SDL2/SDL.h>

#include <bitset>
#include <cstdint>
#include <memory>
#include <mutex>

#include "frontend/runtime/input_rings.h"

namespace spdlog {
class logger;
}
namespace quarnix::machine {
class Machine;
}

namespace quarnix::frontend::gui {

class SdlMenu;
class HostKeyReleases;

// Keys (by SDL scan code) and mouse buttons (bit 0 left, bit 1 right, bit 2 middle) held down.
struct HeldInput {
  std::bitset<SDL_NUM_SCANCODES> keys;
  uint8_t buttons = 0;
};

// What event processing reads and writes of the main loop's state. The loop fills it before
// every call; each pointer points at the loop's variable of the same name. The first five are
// required, every other pointer may be null.
struct RuntimeEventState {
  bool* loop_running = nullptr;  // a quit event clears it
  bool* force_redraw = nullptr;
  bool* frame_dirty = nullptr;
  bool* alt_latched = nullptr;   // Alt held across calls, until its release or a focus loss
  bool* paused = nullptr;        // keyboard input is dropped while paused
  bool machine_powered = false;  // no input at all reaches a machine that is off
  bool verbose_log = false;
  float ui_scale = 1.0f;
  SDL_Window* window = nullptr;
  // The rectangle of the guest picture, in SDL mouse coordinates.
  int dos_viewport_x = 0;
  int dos_viewport_y = 0;
  int dos_viewport_w = 0;
  int dos_viewport_h = 0;
  // The guest mouse driver's coordinate range (each maximum at least its minimum).
  int input_min_x = 0;
  int input_max_x = 0;
  int input_min_y = 0;
  int input_max_y = 0;
  bool serial_mouse_active = false;  // only printed in the input-debug lines
  bool capture_allowed = false;      // capture may be active now
  bool* mouse_capture_active = nullptr;
  bool* mouse_capture_requested = nullptr;
  int* guest_mouse_x = nullptr;
  int* guest_mouse_y = nullptr;
  bool* guest_cursor_visible = nullptr;
  uint8_t* guest_mouse_buttons = nullptr;  // bit 0 left, bit 1 right, bit 2 middle
  double* mouse_capture_gain = nullptr;
  double* mouse_remainder_x = nullptr;  // fractional guest motion carried between events
  double* mouse_remainder_y = nullptr;
  MouseInputRing* mouse_ring = nullptr;
  KeyboardInputRing* key_ring = nullptr;
  // Puts back the key releases that the host swallowed; without it SDL's key events are taken
  // as they come.
  HostKeyReleases* host_key_releases = nullptr;
  // The keys and buttons whose press the menu bar, a menu or a dialog took: their releases, and
  // a held button's part of the motion events, are kept from the guest. Without it every
  // release goes on.
  HeldInput* ui_held = nullptr;
  std::mutex* machine_mutex = nullptr;
  void* wake_context = nullptr;
  void (*wake)(void*) = nullptr;  // wakes the emulation thread after input was queued
};

// Drains the SDL event queue on the GUI thread: the menu bar sees every event first, then
// quit, window, keyboard and mouse events act on the state; keys and mouse input go into the
// rings (or straight to the machine under its lock without a ring, or when the mouse ring is
// full). F11 toggles mouse capture. Key and mouse events that name another window than
// `state.window` (a dialog's, queued before it closed) reach neither the menu nor the guest.
// `logger` may hold null.
void ProcessSdlEvents(const std::shared_ptr<spdlog::logger>& logger, SdlMenu& menu,
                      machine::Machine& machine, RuntimeEventState& state);

// What SDL holds down now, as the events polled so far left it.
HeldInput SdlHeldInput();

// Adds to `ui_held` the keys and buttons held down now that were not in `before`: pressed while
// a dialog had the input, as the main loop polls no events while one runs. Their releases come
// after the dialog closed.
void TakeInputPressedSince(const HeldInput& before, HeldInput& ui_held);

// Gives the guest the Num Lock state of the host's keyboard (as SDL last learnt it), so that
// the keypad types digits exactly when the host's Num Lock is lit. Called at start-up, at
// power-on and whenever the window gains the focus (the state may have changed in another
// window); the caller holds the machine lock once the emulation thread runs.
void FollowHostNumLock(machine::Machine& machine);

// Grabs the window, switches relative mouse mode and hides the pointer when `captured`, and
// undoes all three otherwise. Does nothing without a window.
void ApplyMouseCaptureMode(SDL_Window* window, bool captured);

}  // namespace quarnix::frontend::gui
