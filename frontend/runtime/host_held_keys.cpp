#include "frontend/runtime/host_held_keys.h"

// The X11 headers that this brings in define macros such as None and FocusIn: kept to this file.
#include <SDL2/SDL_syswm.h>

#include <utility>

#include "frontend/runtime/host_key_releases.h"

namespace quarnix::frontend::gui {

namespace {

// The keys the window system holds down, by key number, when `event` gives one of the
// program's windows the focus; nothing for every other event.
std::optional<std::bitset<256>> KeysDownAtFocusIn(const SDL_Event& event) {
#if defined(SDL_VIDEO_DRIVER_X11)
  if (event.type != SDL_SYSWMEVENT || event.syswm.msg == nullptr) return std::nullopt;
  const SDL_SysWMmsg& msg = *event.syswm.msg;
  if (msg.subsystem != SDL_SYSWM_X11) return std::nullopt;
  const XEvent& x = msg.msg.x11.event;
  if (x.type != FocusIn || x.xany.display == nullptr) return std::nullopt;
  char keys[32] = {};
  XQueryKeymap(x.xany.display, keys);
  std::bitset<256> down;
  for (size_t k = 0; k < down.size(); ++k) down[k] = ((keys[k / 8] >> (k % 8)) & 1) != 0;
  return down;
#else
  (void)event;
  return std::nullopt;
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
  if (const std::optional<WindowSystemKey> key = WindowSystemKeyOf(event)) {
    if (key->keycode >= kKeycodes) return;
    window_system_ = true;
    event_keycode_ = key->keycode;
    event_repeats_ = key->press && down_[key->keycode];
    down_[key->keycode] = key->press;
    return;
  }
  if (const std::optional<std::bitset<256>> down = KeysDownAtFocusIn(event)) {
    // Only releases are taken from it: a press already made may still be on its way as an
    // event, which would then pass for a repeat.
    down_ &= *down;
    return;
  }
  if (event.type != SDL_KEYDOWN && event.type != SDL_KEYUP) return;
  const SDL_Scancode code = event.key.keysym.scancode;
  if (code < 0 || code >= SDL_NUM_SCANCODES) return;
  sdl_down_[code] = event.type == SDL_KEYDOWN;
  if (!keycode) return;
  scancodes_[*keycode] = code;
  if (repeats) event.key.repeat = 1;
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
