#pragma once

#include <SDL2/SDL.h>

#include <array>
#include <bitset>
#include <cstdint>
#include <optional>

namespace quarnix::frontend::gui {

// A key event as the window system reported it, before SDL's own handling.
struct WindowSystemKey {
  bool press = false;
  uint32_t keycode = 0;  // the window system's key number
};

// The key event of the window system that an SDL_SYSWMEVENT carries (X11 only); nothing for
// every other event.
std::optional<WindowSystemKey> WindowSystemKeyOf(const SDL_Event& event);

// Puts back the key releases that SDL's X11 back end swallows. It takes a release that is
// followed by a press of the same key within 2 ms (anywhere in its queue) for the server's
// auto-repeat: it drops the release, marks the press as a repeat, and keeps the key, and its
// modifier, held until a later release. Keys typed by a program come so: the second of two
// equal letters was lost, and a Shift released between two capitals stayed held, turning the
// letters between them into capitals. A held key never sends releases (SDL asks the server for
// detectable auto-repeat), so a release that went by without its SDL key-up is a real one: also
// one of a key that SDL let go of by itself while a dialog had the keyboard (its key-up went to
// the dialog), which SDL then drops; whoever holds the key takes it, the others pass it by.
//
// Each SDL event passes through Take before anything else handles it; the window system's own
// events (SDL_SYSWMEVENT, enabled by Enable) come just before the SDL key events they become.
// Without them (other window systems, which never swallow releases) nothing changes.
class HostKeyReleases {
 public:
  // Asks SDL for the window system's own events.
  static void Enable();

  // Takes the next event of the queue. Returns the key-up that SDL swallowed just before
  // `event`, to be handled first; a key-down marked as a repeat of a key whose release was put
  // back is a new press (its mark is cleared), and modifiers whose release was put back are
  // cleared from the key events after it until they are pressed again.
  std::optional<SDL_Event> Take(SDL_Event& event);
  // At the end of a batch: a release whose key-up did not follow it was swallowed (SDL queues
  // the key-up together with the window system's event).
  std::optional<SDL_Event> Flush();

 private:
  std::optional<SDL_Event> PutBack(uint32_t keycode);

  static constexpr size_t kKeycodes = 256;  // X11 key numbers are 8..255
  std::optional<uint32_t> press_;           // a window-system press whose key-down may follow
  std::optional<uint32_t> release_;         // a window-system release whose key-up may follow
  std::array<std::optional<SDL_KeyboardEvent>, kKeycodes> downs_{};  // each key's last key-down
  std::bitset<SDL_NUM_SCANCODES> held_;      // down as SDL's key events tell
  std::bitset<SDL_NUM_SCANCODES> released_;  // put back, SDL's repeat press still to come
  uint16_t released_mods_ = 0;               // modifier bits of keys in released_
};

}  // namespace quarnix::frontend::gui
