#include "frontend/runtime/host_key_releases.h"

// The X11 headers that this brings in define macros such as None and KeyPress: kept to this
// file.
#include <SDL2/SDL_syswm.h>

#include <utility>

namespace quarnix::frontend::gui {

namespace {

uint16_t ModifierOf(SDL_Scancode code) {
  switch (code) {
    case SDL_SCANCODE_LSHIFT:
      return KMOD_LSHIFT;
    case SDL_SCANCODE_RSHIFT:
      return KMOD_RSHIFT;
    case SDL_SCANCODE_LCTRL:
      return KMOD_LCTRL;
    case SDL_SCANCODE_RCTRL:
      return KMOD_RCTRL;
    case SDL_SCANCODE_LALT:
      return KMOD_LALT;
    case SDL_SCANCODE_RALT:
      return KMOD_RALT;
    case SDL_SCANCODE_LGUI:
      return KMOD_LGUI;
    case SDL_SCANCODE_RGUI:
      return KMOD_RGUI;
    default:
      return 0;
  }
}

bool InRange(SDL_Scancode code) { return code >= 0 && code < SDL_NUM_SCANCODES; }

}  // namespace

std::optional<WindowSystemKey> WindowSystemKeyOf(const SDL_Event& event) {
#if defined(SDL_VIDEO_DRIVER_X11)
  if (event.type != SDL_SYSWMEVENT || event.syswm.msg == nullptr) return std::nullopt;
  const SDL_SysWMmsg& msg = *event.syswm.msg;
  if (msg.subsystem != SDL_SYSWM_X11) return std::nullopt;
  const XEvent& x = msg.msg.x11.event;
  if (x.type != KeyPress && x.type != KeyRelease) return std::nullopt;
  return WindowSystemKey{x.type == KeyPress, x.xkey.keycode};
#else
  (void)event;
  return std::nullopt;
#endif
}

void HostKeyReleases::Enable() { SDL_EventState(SDL_SYSWMEVENT, SDL_ENABLE); }

std::optional<SDL_Event> HostKeyReleases::Take(SDL_Event& event) {
  std::optional<SDL_Event> lost;
  if (const std::optional<uint32_t> release = std::exchange(release_, std::nullopt)) {
    const std::optional<SDL_KeyboardEvent>& down = downs_[*release];
    const bool key_up_followed =
        event.type == SDL_KEYUP && (!down || down->keysym.scancode == event.key.keysym.scancode);
    if (!key_up_followed) lost = PutBack(*release);
  }
  const std::optional<uint32_t> press = std::exchange(press_, std::nullopt);
  if (const std::optional<WindowSystemKey> key = WindowSystemKeyOf(event)) {
    if (key->keycode < kKeycodes) (key->press ? press_ : release_) = key->keycode;
    return lost;
  }
  if (event.type != SDL_KEYDOWN && event.type != SDL_KEYUP) return lost;
  const SDL_Scancode code = event.key.keysym.scancode;
  if (InRange(code)) {
    held_[code] = event.type == SDL_KEYDOWN;
    if (released_[code]) {
      released_[code] = false;
      released_mods_ &= static_cast<uint16_t>(~ModifierOf(code));
      if (event.type == SDL_KEYDOWN) event.key.repeat = 0;
    }
  }
  event.key.keysym.mod &= static_cast<uint16_t>(~released_mods_);
  if (event.type == SDL_KEYDOWN && press) downs_[*press] = event.key;
  return lost;
}

std::optional<SDL_Event> HostKeyReleases::Flush() {
  const std::optional<uint32_t> release = std::exchange(release_, std::nullopt);
  press_.reset();
  return release ? PutBack(*release) : std::nullopt;
}

std::optional<SDL_Event> HostKeyReleases::PutBack(uint32_t keycode) {
  const std::optional<SDL_KeyboardEvent>& down = downs_[keycode];
  if (!down) return std::nullopt;
  const SDL_Scancode code = down->keysym.scancode;
  if (!InRange(code)) return std::nullopt;
  // SDL, still holding the key, takes its next press for the host's repeat and keeps its
  // modifier set. A key that SDL let go of by itself (the keyboard moved to a dialog, which took
  // that key-up) gets no key-up for its real release either, while the guest may still hold it.
  if (held_[code]) {
    held_[code] = false;
    released_[code] = true;
    released_mods_ |= ModifierOf(code);
  }
  SDL_Event up{};
  up.key = *down;
  up.key.type = SDL_KEYUP;
  up.key.timestamp = SDL_GetTicks();
  up.key.state = SDL_RELEASED;
  up.key.repeat = 0;
  up.key.keysym.mod &= static_cast<uint16_t>(~released_mods_);
  return up;
}

}  // namespace quarnix::frontend::gui
