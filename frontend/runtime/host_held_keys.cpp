#include "frontend/runtime/host_held_keys.h"

// The X11 headers that this brings in define macros such as None and FocusIn: kept to this file.
#include <SDL2/SDL_syswm.h>

#include <utility>

#include "frontend/runtime/host_key_releases.h"

namespace quarnix::frontend::gui {

namespace {

// The window system's events about the keyboard's state as a whole (X11 only).
enum class KeyboardStateEvent { kNone, kOther, kFocusIn, kKeymap };

KeyboardStateEvent KeyboardStateEventOf(const SDL_Event& event, std::bitset<256>& keymap) {
#if defined(SDL_VIDEO_DRIVER_X11)
  if (event.type != SDL_SYSWMEVENT || event.syswm.msg == nullptr) return KeyboardStateEvent::kNone;
  const SDL_SysWMmsg& msg = *event.syswm.msg;
  if (msg.subsystem != SDL_SYSWM_X11) return KeyboardStateEvent::kNone;
  const XEvent& x = msg.msg.x11.event;
  if (x.type == FocusIn) return KeyboardStateEvent::kFocusIn;
  if (x.type != KeymapNotify) return KeyboardStateEvent::kOther;
  // Key numbers 0 to 7 do not exist; Xlib leaves their byte as it was.
  for (size_t k = 8; k < keymap.size(); ++k) {
    keymap[k] = ((x.xkeymap.key_vector[k / 8] >> (k % 8)) & 1) != 0;
  }
  return KeyboardStateEvent::kKeymap;
#else
  (void)event;
  (void)keymap;
  return KeyboardStateEvent::kNone;
#endif
}

}  // namespace

HostHeldKeys::~HostHeldKeys() {
  if (following_) SDL_DelEventWatch(&HostHeldKeys::Watch, this);
}

void HostHeldKeys::Follow() {
  if (following_) return;
  HostKeyReleases::Enable();  // the window system's own events
  SDL_AddEventWatch(&HostHeldKeys::Watch, this);
  following_ = true;
}

int HostHeldKeys::Watch(void* self, SDL_Event* event) {
  static_cast<HostHeldKeys*>(self)->See(*event);
  return 1;
}

void HostHeldKeys::See(SDL_Event& event) {
  // Other events may come from SDL's own threads; these come from the thread that pumps them.
  if (event.type != SDL_SYSWMEVENT && event.type != SDL_KEYDOWN && event.type != SDL_KEYUP) return;
  const std::optional<uint32_t> keycode = std::exchange(event_keycode_, std::nullopt);
  const bool repeats = std::exchange(event_repeats_, false);
  if (event.type == SDL_SYSWMEVENT) {
    if (const std::optional<WindowSystemKey> key = WindowSystemKeyOf(event)) {
      sdl_catching_up_ = false;
      if (key->keycode >= kKeycodes) return;
      window_system_ = true;
      event_keycode_ = key->keycode;
      event_repeats_ = key->press && down_[key->keycode];
      if (key->press && !event_repeats_) holds_[key->keycode] = ++last_hold_;
      down_[key->keycode] = key->press;
      return;
    }
    std::bitset<kKeycodes> keymap;
    switch (KeyboardStateEventOf(event, keymap)) {
      case KeyboardStateEvent::kNone:
        return;
      case KeyboardStateEvent::kOther:
        sdl_catching_up_ = false;
        return;
      case KeyboardStateEvent::kFocusIn:
        window_system_ = true;
        sdl_catching_up_ = true;
        return;
      case KeyboardStateEvent::kKeymap:
        // The server sends the keys held down right after each FocusIn (and EnterNotify), in
        // their place among the key events: a key held now whose press this window never saw
        // was pressed elsewhere, and its presses are the host's repeats until it is let go of;
        // a key pressed after the focus came has its press after this, a new one.
        window_system_ = true;
        sdl_catching_up_ = true;
        for (size_t k = 0; k < kKeycodes; ++k) {
          if (keymap[k] && !down_[k]) holds_[k] = ++last_hold_;
        }
        down_ = keymap;
        return;
    }
    return;
  }
  const SDL_Scancode code = event.key.keysym.scancode;
  if (code < 0 || code >= SDL_NUM_SCANCODES) return;
  sdl_down_[code] = event.type == SDL_KEYDOWN;
  if (keycode) {
    scancodes_[*keycode] = code;
    if (repeats) event.key.repeat = 1;
    return;
  }
  // SDL's own: it lets go of every key as a window loses the keyboard, and when the focus comes
  // it presses by itself the modifiers the window system holds (Shift, Ctrl, Alt held through a
  // dialog or pressed in another program), no new press either. The holds are taken here, in
  // the queue's order: by the time these events are handled, the ones after them (the key let
  // go of at last) may have been seen too.
  (event.type == SDL_KEYUP ? sdl_let_go_ : sdl_pressed_)[code] = HoldOf(code);
  if (event.type == SDL_KEYDOWN && sdl_catching_up_) event.key.repeat = 1;
}

void HostHeldKeys::QueueTaken() { sdl_catching_up_ = false; }

uint64_t HostHeldKeys::HoldOf(SDL_Scancode code) const {
  for (size_t k = 0; k < kKeycodes; ++k) {
    if (down_[k] && scancodes_[k] == code) return holds_[k];
  }
  return 0;
}

uint64_t HostHeldKeys::HoldLetGoOfBySdl(SDL_Scancode code) const {
  return code >= 0 && code < SDL_NUM_SCANCODES ? sdl_let_go_[code] : 0;
}

uint64_t HostHeldKeys::HoldPressedBySdl(SDL_Scancode code) const {
  return code >= 0 && code < SDL_NUM_SCANCODES ? sdl_pressed_[code] : 0;
}

std::bitset<SDL_NUM_SCANCODES> HostHeldKeys::Held() const {
  if (!window_system_) return sdl_down_;
  std::bitset<SDL_NUM_SCANCODES> learnt, held;
  for (size_t k = 0; k < kKeycodes; ++k) {
    if (!scancodes_[k]) continue;
    learnt.set(*scancodes_[k]);
    if (down_[k]) held.set(*scancodes_[k]);
  }
  // A key that only SDL told of (one it pressed for a modifier held when the focus came in).
  return held | (sdl_down_ & ~learnt);
}

}  // namespace quarnix::frontend::gui
