#pragma once

#include <SDL2/SDL.h>

#include <bitset>
#include <cstdint>
#include <map>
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
class HostHeldKeys;

// Keys (by SDL scan code) and mouse buttons (bit 0 left, bit 1 right, bit 2 middle) held down.
struct HeldInput {
  std::bitset<SDL_NUM_SCANCODES> keys;
  uint8_t buttons = 0;
  // Shift, Ctrl and Alt keys let go of only because the window lost the keyboard while the host
  // held them on, each with that hold of the host's (HostHeldKeys::HoldLetGoOfBySdl).
  std::map<SDL_Scancode, uint64_t> modifiers_away;
};

// What event processing reads and writes of the main loop's state. The loop fills it before
// every call; each pointer points at the loop's variable of the same name. The first five are
// required, every other pointer may be null.
struct RuntimeEventState {
  bool* loop_running = nullptr;  // a quit event clears it
  bool* force_redraw = nullptr;
  bool* frame_dirty = nullptr;
  bool* alt_latched = nullptr;   // Alt held across calls, until its release or a focus loss
  bool* paused = nullptr;        // key presses are dropped, and releases wait, while paused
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
  // The keys the host holds down across the program's windows, and its repeats told apart
  // from presses; without it the guest keeps what it holds until SDL's key-up, and SDL's word
  // on repeats is taken.
  HostHeldKeys* host_held_keys = nullptr;
  // The keys and buttons whose press reached the guest and whose release has not (also while the
  // release waits for the paused machine): a release reaches the guest only for these (the press of
  // any other went to the menu bar, a menu, a dialog or the front end, or was made elsewhere), a
  // button's wherever it lands, and a key the guest holds is not pressed again. A Shift, Ctrl or
  // Alt let go of in the guest as the window lost the keyboard, and held on by the host until
  // the window gets it back, is pressed again when SDL presses it then. Without it every
  // release goes on.
  HeldInput* guest_held = nullptr;
  // The buttons whose press the menu bar, a menu or a dialog took: their releases, and a held
  // button's part of the motion events, are kept from the guest.
  uint8_t* ui_buttons = nullptr;
  std::mutex* machine_mutex = nullptr;
  // The host's time (HostMicroseconds) each key put in the ring carries, read as it is queued;
  // without it the keys carry none.
  uint64_t (*host_time)() = nullptr;
  void* wake_context = nullptr;
  void (*wake)(void*) = nullptr;  // wakes the emulation thread after input was queued
};

// Drains the SDL event queue on the GUI thread: the menu bar sees every event first (but the
// release of a button the guest holds), then quit, window, keyboard and mouse events act on the
// state; keys and mouse input go into the rings (or straight to the machine under its lock
// without a ring, or when the mouse ring is full). F11 toggles mouse capture, and neither half
// of it reaches the guest. Key and mouse events that name another window than `state.window`
// (a dialog's, queued before it closed) reach neither the menu nor the guest. When a window of
// the program gains the focus, the guest lets go of what the host no longer holds.
// `logger` may hold null.
void ProcessSdlEvents(const std::shared_ptr<spdlog::logger>& logger, SdlMenu& menu,
                      machine::Machine& machine, RuntimeEventState& state);

// The mouse buttons SDL holds down now, as the events polled so far left them.
uint8_t SdlHeldButtons();

// After runtime actions in which a dialog may have had the input (the main loop polls no
// events while one runs): the buttons held down now that were not in `buttons_before` were
// pressed in the dialog, and are kept from the guest until let go of; and the keys and buttons
// the guest holds that the host let go of meanwhile are let go of in the guest.
void TakeBackInputFromDialog(const std::shared_ptr<spdlog::logger>& logger, SdlMenu& menu,
                             machine::Machine& machine, RuntimeEventState& state,
                             uint8_t buttons_before);

// The keys and buttons the guest holds that the host has let go of are let go of in the guest:
// called in every frame of a dialog, whose loop takes the host's events, and when the machine
// runs again after a pause (`machine_runs`: resumed, or single steps that run while it stays
// paused). While the machine is paused otherwise, the guest holds a key until it runs.
void ReleaseWhatTheHostLetGo(const std::shared_ptr<spdlog::logger>& logger, SdlMenu& menu,
                             machine::Machine& machine, RuntimeEventState& state,
                             bool machine_runs);

// Gives the guest the Num Lock state of the host's keyboard (as SDL last learnt it), so that
// the keypad types digits exactly when the host's Num Lock is lit. Called at start-up, at
// power-on and whenever the window gains the focus (the state may have changed in another
// window); the caller holds the machine lock once the emulation thread runs.
void FollowHostNumLock(machine::Machine& machine);

// Grabs the window, switches relative mouse mode and hides the pointer when `captured`, and
// undoes all three otherwise. Does nothing without a window.
void ApplyMouseCaptureMode(SDL_Window* window, bool captured);

}  // namespace quarnix::frontend::gui
