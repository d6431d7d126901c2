#pragma once

#include <SDL2/SDL.h>

#include <array>
#include <bitset>
#include <cstdint>
#include <optional>

namespace quarnix::frontend::gui {

// The keys the host holds down, followed across every window of the program, and the host's
// repeats of them told apart from presses. SDL lets go of every key it holds when the keyboard
// moves from one of its windows to another (a dialog opening or closing), without a key-up for
// the window that had it, and then takes the host's next repeat of a key still held for a new
// press: the Escape that closed a dialog, held a little longer, reached the main window as a
// keystroke. And when one of its windows gets the focus, SDL itself presses the modifiers that
// the window system holds down (a Shift held through a dialog or pressed in another program).
//
// Under X11 it reads the window system's own key events (SDL_SYSWMEVENT, each just before the
// SDL key event it becomes) as SDL queues them, through an event watch, so that it sees what
// a dialog's own event loop takes from the queue too. A press of a key that the window system
// holds down already is a repeat, and the SDL key-down it becomes is marked as one before it
// is queued (SDL hands a watch the event it is about to queue). When the focus comes, the
// window system tells which keys are held down: keys let go of elsewhere are let go of, and
// keys pressed elsewhere (in another program's window) count as held, so that their presses
// are repeats until they are let go of; SDL's own presses at that moment are marked as repeats
// too. A key pressed in the window reaches the guest only from a press there. Each time SDL lets
// go of a key or presses it by itself, the host's hold of it is kept, which tells whether the
// host held a key on from one to the other (a modifier through a focus change). Without the
// window system's events (other video drivers) it follows SDL's own key events as they are
// queued and marks nothing. GUI thread only: SDL queues the events it watches on the thread
// that pumps them.
class HostHeldKeys {
 public:
  HostHeldKeys() = default;
  ~HostHeldKeys();
  HostHeldKeys(const HostHeldKeys&) = delete;
  HostHeldKeys& operator=(const HostHeldKeys&) = delete;

  // Starts watching SDL's queue; nothing once it watches. Call with SDL's events initialised.
  void Follow();

  // The keys held down now, by SDL scan code, as the events queued so far tell.
  std::bitset<SDL_NUM_SCANCODES> Held() const;

  // The host's hold of a key that SDL let go of by itself the last time (as the window it was
  // in lost the keyboard), and of the one it pressed by itself the last time (as a window got
  // the keyboard), each as the queue stood then; 0 when the window system did not hold the key
  // at that point, and without the window system's events. A hold is a number that no other
  // hold of any key has, the same from the press the window system told of (in one of the
  // program's windows, or as held when the focus came) until the key's release: the same number
  // both times means the host held the key on in between. A key let go of and pressed again
  // while another program has the focus stays in its hold: the window system tells nothing then.
  uint64_t HoldLetGoOfBySdl(SDL_Scancode code) const;
  uint64_t HoldPressedBySdl(SDL_Scancode code) const;

  // Every event queued so far has been taken from the queue: SDL's own presses of a focus
  // change are behind, and a key-down queued from now on without a key event of the window
  // system (the program's scripted input) is a press again.
  void QueueTaken();

 private:
  static int Watch(void* self, SDL_Event* event);
  void See(SDL_Event& event);
  uint64_t HoldOf(SDL_Scancode code) const;  // as the events seen so far tell

  static constexpr size_t kKeycodes = 256;  // X11 key numbers are 8..255
  bool following_ = false;
  bool window_system_ = false;               // the window system's key events have been seen
  std::bitset<kKeycodes> down_;              // by the window system's key number
  std::array<uint64_t, kKeycodes> holds_{};  // each key's hold while it is held down
  uint64_t last_hold_ = 0;
  // The SDL scan code each key number became, learnt from the SDL key event after it.
  std::array<std::optional<SDL_Scancode>, kKeycodes> scancodes_{};
  std::optional<uint32_t> event_keycode_;  // of the window-system event just seen
  // The focus came (or the window system told the keys held down): a key-down that no key
  // event of the window system comes before is SDL pressing a key held down before.
  bool sdl_catching_up_ = false;
  bool event_repeats_ = false;               // that event is a press of a key held down
  std::bitset<SDL_NUM_SCANCODES> sdl_down_;  // as SDL's own key events tell
  // By SDL scan code, the hold of SDL's last key-up and key-down without a key event of the
  // window system.
  std::array<uint64_t, SDL_NUM_SCANCODES> sdl_let_go_{}, sdl_pressed_{};
};

}  // namespace quarnix::frontend::gui
