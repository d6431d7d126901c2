#include "frontend/runtime/runtime_events.h"

#include <algorithm>
#include <cstdlib>
#include <optional>

#include "frontend/runtime/host_held_keys.h"
#include "frontend/runtime/host_key_releases.h"
#include "frontend/runtime/input.h"
#include "frontend/runtime/runtime_logging.h"
#include "frontend/runtime/sdl_menu.h"
#include "machine/machine.h"

namespace quarnix::frontend::gui {

namespace {

constexpr uint8_t kGuestLeft = 0x01;
constexpr uint8_t kGuestRight = 0x02;
constexpr uint8_t kGuestMiddle = 0x04;
constexpr uint8_t kAltScan = 0x38;
constexpr double kMinCaptureGain = 0.1;
constexpr double kMaxCaptureGain = 4.0;

// Click count of the last button-down per button (left, right, middle), for repairing
// multiple clicks that the host reports in one event. Per process, never reset.
uint8_t mouse_down_click_chain_counts[3] = {};

bool InputDebugEnabled() {
  static const bool enabled = [] {
    const char* v = std::getenv("QUARNIX_INPUT_DEBUG");
    return v != nullptr && v[0] != '\0' && v[0] != '0';
  }();
  return enabled;
}

// What one call works with.
struct Context {
  const RuntimeLogger& logger;
  SdlMenu& menu;
  machine::Machine& machine;
  RuntimeEventState& s;

  template <typename... Args>
  void Debug(const char* text, Args&&... args) const {
    if (InputDebugEnabled()) LogInfo(logger, text, std::forward<Args>(args)...);
  }
  void RequestRedraw() const {
    *s.force_redraw = true;
    *s.frame_dirty = true;
  }
  void Wake() const {
    if (s.wake != nullptr) s.wake(s.wake_context);
  }
  // A key for the ring, with the host's time it is read at.
  KeyboardInputEvent QueuedKey(const KeyTranslation& t, bool release, bool raw) const {
    return {t.ascii, t.scan, static_cast<uint8_t>(release ? 1 : 0),
            static_cast<uint8_t>(raw ? 1 : 0), s.host_time != nullptr ? s.host_time() : 0};
  }
  template <typename F>
  auto WithMachine(F&& f) const {
    if (s.machine_mutex == nullptr) return f(machine);
    std::lock_guard lock(*s.machine_mutex);
    return f(machine);
  }
  bool Captured() const { return s.mouse_capture_active != nullptr && *s.mouse_capture_active; }
  bool KeysAccepted() const { return !*s.paused && s.machine_powered; }
  // A key's release waits while the machine is paused, unless it runs again now.
  bool ReleasesWait() const { return s.machine_powered && *s.paused && !machine_runs; }

  // The machine runs again now (resumed, or single steps that run while it stays paused).
  bool machine_runs = false;
};

int AsInt(bool v) { return v ? 1 : 0; }

uint8_t GuestMaskFromSdlState(uint32_t state) {
  uint8_t mask = 0;
  if (state & SDL_BUTTON_LMASK) mask |= kGuestLeft;
  if (state & SDL_BUTTON_RMASK) mask |= kGuestRight;
  if (state & SDL_BUTTON_MMASK) mask |= kGuestMiddle;
  return mask;
}

uint8_t GuestBitOfSdlButton(uint8_t button) {
  switch (button) {
    case SDL_BUTTON_LEFT:
      return kGuestLeft;
    case SDL_BUTTON_RIGHT:
      return kGuestRight;
    case SDL_BUTTON_MIDDLE:
      return kGuestMiddle;
    default:
      return 0;
  }
}

// Slot of the click chain counts, -1 for other buttons.
int ClickSlotOfSdlButton(uint8_t button) {
  switch (button) {
    case SDL_BUTTON_LEFT:
      return 0;
    case SDL_BUTTON_RIGHT:
      return 1;
    case SDL_BUTTON_MIDDLE:
      return 2;
    default:
      return -1;
  }
}

int16_t Clamp16(long long v) { return static_cast<int16_t>(std::clamp(v, -32768LL, 32767LL)); }

bool InScancodeRange(SDL_Scancode code) { return code >= 0 && code < SDL_NUM_SCANCODES; }

// The window a key or mouse event names (0: none); nothing for other events.
std::optional<Uint32> InputEventWindow(const SDL_Event& event) {
  switch (event.type) {
    case SDL_KEYDOWN:
    case SDL_KEYUP:
      return event.key.windowID;
    case SDL_MOUSEMOTION:
      return event.motion.windowID;
    case SDL_MOUSEBUTTONDOWN:
    case SDL_MOUSEBUTTONUP:
      return event.button.windowID;
    case SDL_MOUSEWHEEL:
      return event.wheel.windowID;
    default:
      return std::nullopt;
  }
}

// ---- keyboard delivery ----

bool QueueKeyUpOrInject(const Context& c, const KeyTranslation& t) {
  if (c.s.key_ring != nullptr) {
    if (c.s.key_ring->Push(c.QueuedKey(t, true, t.valid && t.scan != 0))) {
      c.Wake();
      return true;
    }
    if (c.s.verbose_log) {
      LogInfo(c.logger, "keyboard input queue full, dropped keyup scan=0x{:02X}", t.scan);
    }
    return false;
  }
  const bool accepted = c.WithMachine([&](machine::Machine& m) {
    return t.valid && t.scan != 0 ? m.InjectKeyboardScancodeBreak(t.scan)
                                  : m.InjectKeyboardBreak(t.scan);
  });
  if (accepted) {
    c.Wake();
  } else if (c.s.verbose_log) {
    LogInfo(c.logger, "keyboard buffer full, dropped keyup scan=0x{:02X}", t.scan);
  }
  return accepted;
}

void DeliverKeyDown(const Context& c, const KeyTranslation& t) {
  const bool space = t.ascii == ' ';
  bool accepted = false;
  if (c.s.key_ring != nullptr) {
    accepted = c.s.key_ring->Push(c.QueuedKey(t, false, t.scan != 0));
    if (space) LogInfo(c.logger, "space keydown queued={}", AsInt(accepted));
    if (accepted) {
      c.Wake();
    } else if (c.s.verbose_log) {
      LogInfo(c.logger, "keyboard input queue full, dropped key ascii=0x{:02X} scan=0x{:02X}",
              t.ascii, t.scan);
    }
  } else {
    accepted = c.WithMachine([&](machine::Machine& m) {
      return t.scan != 0 ? m.InjectKeyboardScancodeMake(t.scan) : m.InjectKeyboardKey(t.ascii, 0);
    });
    if (space) LogInfo(c.logger, "space keydown injected={}", AsInt(accepted));
    if (accepted) {
      c.Wake();
    } else if (c.s.verbose_log) {
      LogInfo(c.logger, "keyboard buffer full, dropped key ascii=0x{:02X} scan=0x{:02X}", t.ascii,
              t.scan);
    }
  }
  c.Debug("input debug: injected keydown accepted={}", AsInt(accepted));
}

// ---- mouse delivery: through the ring, or straight to the machine without one or when the
// ring is full, so that mouse input is never dropped ----

void DeliverAbsolute(const Context& c, int x, int y) {
  const auto gx = static_cast<uint16_t>(x);
  const auto gy = static_cast<uint16_t>(y);
  if (c.s.mouse_ring == nullptr || !c.s.mouse_ring->PushAbsolute(gx, gy)) {
    c.WithMachine([&](machine::Machine& m) { m.InjectMouseAbsolute(gx, gy); });
  }
  c.Wake();
}

void DeliverRelative(const Context& c, int16_t dx, int16_t dy) {
  if (c.s.mouse_ring == nullptr || !c.s.mouse_ring->PushRelative(dx, dy)) {
    c.WithMachine([&](machine::Machine& m) { m.InjectMouseDelta(dx, dy); });
  }
  c.Wake();
}

void InjectMouseButtons(const Context& c, uint8_t mask) {
  const uint8_t buttons = mask & 7;
  if (c.s.mouse_ring == nullptr || !c.s.mouse_ring->PushButtons(buttons)) {
    c.WithMachine([&](machine::Machine& m) { m.InjectMouseButtons(buttons); });
  }
  if (c.s.guest_held != nullptr) c.s.guest_held->buttons = buttons;
  c.Wake();
}

// ---- the GUI's own view of the guest mouse ----

void UpdateMouseOverlayState(RuntimeEventState& s, int x, int y, bool visible, uint8_t mask) {
  if (s.guest_mouse_x != nullptr) *s.guest_mouse_x = std::clamp(x, s.input_min_x, s.input_max_x);
  if (s.guest_mouse_y != nullptr) *s.guest_mouse_y = std::clamp(y, s.input_min_y, s.input_max_y);
  if (s.guest_cursor_visible != nullptr) *s.guest_cursor_visible = visible;
  if (s.guest_mouse_buttons != nullptr) *s.guest_mouse_buttons = mask & 7;
}

// The window column (or row) at which the overlay shows guest coordinate v; false when the
// axis is too small to take part.
bool OverlayCell(int v, int extent, int min, int max, long long& cell) {
  if (extent < 2 || max - min < 1) return false;
  cell = static_cast<long long>(extent - 1) * (std::clamp(v, min, max) - min) / (max - min);
  return true;
}

bool MouseOverlayPositionChanged(const RuntimeEventState& s, int old_x, int old_y, int new_x,
                                 int new_y) {
  long long a = 0, b = 0;
  if (OverlayCell(old_x, s.dos_viewport_w, s.input_min_x, s.input_max_x, a) &&
      OverlayCell(new_x, s.dos_viewport_w, s.input_min_x, s.input_max_x, b) && a != b) {
    return true;
  }
  return OverlayCell(old_y, s.dos_viewport_h, s.input_min_y, s.input_max_y, a) &&
         OverlayCell(new_y, s.dos_viewport_h, s.input_min_y, s.input_max_y, b) && a != b;
}

int NormalizeMouseAbsoluteLocalValue(int value, int extent) {
  if (extent <= 1 || value < 0) return 0;
  return std::min(value, extent - 1);
}

int MapAxisToGuest(int local, int extent, int min, int max) {
  if (extent < 2 || max - min <= 0) return std::max(min, 0);
  if (local < 0) return min;
  const long long mapped =
      min + static_cast<long long>(max - min) * std::min(local, extent - 1) / (extent - 1);
  return static_cast<int>(std::clamp<long long>(mapped, min, max));
}

int StoredX(const RuntimeEventState& s) { return s.guest_mouse_x ? *s.guest_mouse_x : 0; }
int StoredY(const RuntimeEventState& s) { return s.guest_mouse_y ? *s.guest_mouse_y : 0; }
bool WasVisible(const RuntimeEventState& s) {
  return s.guest_cursor_visible == nullptr || *s.guest_cursor_visible;
}

bool InsideViewport(const RuntimeEventState& s, int x, int y) {
  return s.dos_viewport_w >= 1 && s.dos_viewport_h >= 1 && x >= s.dos_viewport_x &&
         y >= s.dos_viewport_y && x < s.dos_viewport_x + s.dos_viewport_w &&
         y < s.dos_viewport_y + s.dos_viewport_h;
}

struct GuestPoint {
  int local_x, local_y;
  int clamped_x, clamped_y;
  int x, y;
};

GuestPoint MapToGuest(const RuntimeEventState& s, int x, int y) {
  GuestPoint p;
  p.local_x = x - s.dos_viewport_x;
  p.local_y = y - s.dos_viewport_y;
  p.clamped_x = NormalizeMouseAbsoluteLocalValue(p.local_x, s.dos_viewport_w);
  p.clamped_y = NormalizeMouseAbsoluteLocalValue(p.local_y, s.dos_viewport_h);
  p.x = MapAxisToGuest(p.clamped_x, s.dos_viewport_w, s.input_min_x, s.input_max_x);
  p.y = MapAxisToGuest(p.clamped_y, s.dos_viewport_h, s.input_min_y, s.input_max_y);
  return p;
}

bool AlreadyAt(const RuntimeEventState& s, int x, int y) {
  return s.guest_mouse_x != nullptr && s.guest_mouse_y != nullptr && *s.guest_mouse_x == x &&
         *s.guest_mouse_y == y;
}

// Guest motion for `rel` window pixels while captured: a full viewport sweeps the driver's
// whole range, times the gain; fractions carry over in `remainder` when there is one.
int16_t CapturedMotion(int rel, int extent, int min, int max, double gain, double* remainder) {
  if (rel == 0 || extent < 1 || max - min < 1) return 0;
  double v = static_cast<double>(max - min + 1) * rel / extent * gain;
  if (remainder == nullptr) return Clamp16(static_cast<long long>(v));
  v += *remainder;
  const auto i = static_cast<long long>(v);
  if (i > 32767 || i < -32768) {
    *remainder = 0;
    return Clamp16(i);
  }
  *remainder = v - static_cast<double>(i);
  return static_cast<int16_t>(i);
}

void ResetRemainders(RuntimeEventState& s) {
  if (s.mouse_remainder_x != nullptr) *s.mouse_remainder_x = 0;
  if (s.mouse_remainder_y != nullptr) *s.mouse_remainder_y = 0;
}

// ---- what the guest holds, and what the menu bar, a menu or a dialog took ----

// Input sent to a dialog's window that the dialog had not taken when it closed: a release of
// the key or button that closed it on its press, SDL's own key releases as the window goes.
bool NamesAnotherWindow(const Context& c, const SDL_Event& event) {
  if (c.s.window == nullptr) return false;
  const std::optional<Uint32> id = InputEventWindow(event);
  return id && *id != 0 && *id != SDL_GetWindowID(c.s.window);
}

// Whether the guest got the press of a key and not yet its release.
bool GuestHoldsKey(const Context& c, SDL_Scancode code) {
  return c.s.guest_held != nullptr && InScancodeRange(code) && c.s.guest_held->keys.test(code);
}

void NoteGuestKey(const Context& c, SDL_Scancode code, bool held) {
  if (c.s.guest_held != nullptr && InScancodeRange(code)) c.s.guest_held->keys[code] = held;
}

bool IsShiftCtrlOrAlt(SDL_Scancode code) {
  switch (code) {
    case SDL_SCANCODE_LSHIFT:
    case SDL_SCANCODE_RSHIFT:
    case SDL_SCANCODE_LCTRL:
    case SDL_SCANCODE_RCTRL:
    case SDL_SCANCODE_LALT:
    case SDL_SCANCODE_RALT:
      return true;
    default:
      return false;
  }
}

// After the guest let go of a Shift, Ctrl or Alt: when SDL let go of it by itself as the window
// lost the keyboard while the host held it on, it is noted with that hold of the host's. (A note
// made for the host's own release names a hold that is over, and never comes back.)
void NoteModifierAway(const Context& c, SDL_Scancode code) {
  if (c.s.guest_held == nullptr || c.s.host_held_keys == nullptr || !IsShiftCtrlOrAlt(code)) return;
  const uint64_t hold = c.s.host_held_keys->HoldLetGoOfBySdl(code);
  if (hold == 0) return;
  c.s.guest_held->modifiers_away[code] = hold;
  c.Debug("input debug: modifier let go of as the window lost the keyboard sc=0x{:03X}",
          static_cast<int>(code));
}

// For a key-down: whether it is SDL's own press of a modifier noted away, in the same hold of
// the host's. SDL presses it by itself when the window gets the keyboard back, which the window
// system's events tell for a repeat; the guest gets it again, so that what is typed next is
// shifted as on the host. The note goes with the first key-down of the key, whatever it is.
bool ModifierBack(const Context& c, SDL_Scancode code) {
  if (c.s.guest_held == nullptr || c.s.host_held_keys == nullptr) return false;
  std::map<SDL_Scancode, uint64_t>& away = c.s.guest_held->modifiers_away;
  const auto it = away.find(code);
  if (it == away.end()) return false;
  const bool same_hold = it->second == c.s.host_held_keys->HoldPressedBySdl(code);
  away.erase(it);
  return same_hold;
}

// Whether the guest got the press of a button and not yet its release (never without the
// record).
bool GuestHoldsButton(const Context& c, uint8_t button) {
  return c.s.guest_held != nullptr && (c.s.guest_held->buttons & GuestBitOfSdlButton(button)) != 0;
}

// For a button event: whether it is the release of a press that the UI took, which then is
// no longer held for it; a new press is judged on its own.
bool TakeUiRelease(const Context& c, const SDL_Event& event) {
  uint8_t* ui = c.s.ui_buttons;
  if (ui == nullptr) return false;
  if (event.type != SDL_MOUSEBUTTONDOWN && event.type != SDL_MOUSEBUTTONUP) return false;
  const uint8_t bit = GuestBitOfSdlButton(event.button.button);
  const bool taken = (*ui & bit) != 0;
  *ui &= static_cast<uint8_t>(~bit);
  return taken && event.type == SDL_MOUSEBUTTONUP;
}

// Marks a button press that the menu consumed, so that its release stays away from the guest
// too. (A key the menu consumed is not the guest's, and so neither is its release.)
void NoteUiPress(const Context& c, const SDL_Event& event) {
  if (event.type != SDL_MOUSEBUTTONDOWN) return;
  // It still counts in the click chain, so that the host's count of a quick click in the guest
  // after it does not pass for clicks the guest missed.
  const int slot = ClickSlotOfSdlButton(event.button.button);
  if (slot >= 0) {
    mouse_down_click_chain_counts[slot] = event.button.clicks == 0 ? 1 : event.button.clicks;
  }
  if (c.s.ui_buttons != nullptr) *c.s.ui_buttons |= GuestBitOfSdlButton(event.button.button);
}

// The buttons of a motion event that are the guest's: not one held for the UI.
uint8_t GuestButtonsOfMotion(const Context& c, uint32_t state) {
  const uint8_t ui = c.s.ui_buttons != nullptr ? *c.s.ui_buttons : 0;
  return static_cast<uint8_t>(GuestMaskFromSdlState(state) & ~ui);
}

// ---- event handlers ----

void ReleaseLatchedAlt(const Context& c) {
  if (!*c.s.alt_latched) return;
  c.Debug("input debug: force alt release due to window event");
  if (c.s.machine_powered) QueueKeyUpOrInject(c, KeyTranslation{0, kAltScan, true});
  NoteGuestKey(c, SDL_SCANCODE_LALT, false);
  NoteGuestKey(c, SDL_SCANCODE_RALT, false);
  *c.s.alt_latched = false;
}

void ReleaseWhatTheHostLetGo(const Context& c);

void OnWindowEvent(const Context& c, const SDL_WindowEvent& w) {
  switch (w.event) {
    case SDL_WINDOWEVENT_HIDDEN:
    case SDL_WINDOWEVENT_MINIMIZED:
    case SDL_WINDOWEVENT_LEAVE:
    case SDL_WINDOWEVENT_FOCUS_LOST:
      ReleaseLatchedAlt(c);
      break;
    case SDL_WINDOWEVENT_FOCUS_GAINED:
      c.Debug("input debug: num lock follows the host's: {}",
              AsInt((SDL_GetModState() & KMOD_NUM) != 0));
      c.WithMachine([](machine::Machine& m) { FollowHostNumLock(m); });
      // Keys let go of while another window had them sent their releases there.
      ReleaseWhatTheHostLetGo(c);
      break;
    case SDL_WINDOWEVENT_SHOWN:
    case SDL_WINDOWEVENT_EXPOSED:
    case SDL_WINDOWEVENT_RESIZED:
    case SDL_WINDOWEVENT_SIZE_CHANGED:
    case SDL_WINDOWEVENT_RESTORED:
      c.RequestRedraw();
      break;
    default:
      break;
  }
}

void ToggleCapture(const Context& c) {
  RuntimeEventState& s = c.s;
  bool request;
  if (s.mouse_capture_requested != nullptr) {
    *s.mouse_capture_requested = !*s.mouse_capture_requested;
    request = *s.mouse_capture_requested;
  } else {
    request = !*s.mouse_capture_active;
  }
  *s.mouse_capture_active = request && s.capture_allowed;
  ResetRemainders(s);
  if (*s.mouse_capture_active) {
    ApplyMouseCaptureMode(s.window, true);
    c.menu.Close();
    LogInfo(c.logger, "mouse capture enabled");
    return;
  }
  ApplyMouseCaptureMode(s.window, false);
  LogInfo(c.logger, request ? "mouse capture requested; waiting for guest graphics mode"
                            : "mouse capture disabled");
}

bool IsAltKey(SDL_Keycode sym) { return sym == SDLK_LALT || sym == SDLK_RALT; }

void OnKeyDown(const Context& c, const SDL_KeyboardEvent& k) {
  RuntimeEventState& s = c.s;
  c.Debug(
      "input debug: sdl keydown sym=0x{:08X} sc=0x{:03X} mod=0x{:04X} repeat={} "
      "alt_latched={}",
      static_cast<uint32_t>(k.keysym.sym), static_cast<int>(k.keysym.scancode), k.keysym.mod,
      k.repeat, AsInt(*s.alt_latched));
  const bool back = ModifierBack(c, k.keysym.scancode);
  if (back) c.Debug("input debug: modifier held since the window lost the keyboard, pressed again");
  if (k.repeat != 0 && !back) return;  // the machine's typematic emulation repeats keys
  if (k.keysym.sym == SDLK_F11 && s.mouse_capture_active != nullptr) {
    ToggleCapture(c);  // the front end's key: the guest gets neither its press nor its release
    return;
  }
  if ((k.keysym.mod & KMOD_ALT) != 0 || IsAltKey(k.keysym.sym)) {
    *s.alt_latched = true;
    if (IsAltKey(k.keysym.sym)) c.Debug("input debug: alt latched=1");
  }
  if (!c.KeysAccepted()) return;
  if (GuestHoldsKey(c, k.keysym.scancode)) {
    c.Debug("input debug: keydown of a key the guest holds, not pressed again");
    return;
  }
  SDL_Keysym key = k.keysym;
  // An Alt press whose release never reached the window still counts as held.
  if (*s.alt_latched && (key.mod & KMOD_ALT) == 0) key.mod |= KMOD_LALT;
  const KeyTranslation t = TranslateSdlKey(key);
  c.Debug("input debug: translated keydown valid={} ascii=0x{:02X} scan=0x{:02X}", AsInt(t.valid),
          t.ascii, t.scan);
  if (!t.valid) return;
  DeliverKeyDown(c, t);
  NoteGuestKey(c, k.keysym.scancode, true);
}

// False when the release had to be dropped (the keyboard queue is full).
bool ReleaseKey(const Context& c, const SDL_Keysym& key) {
  const KeyTranslation t = TranslateSdlKey(key);
  c.Debug("input debug: translated keyup valid={} ascii=0x{:02X} scan=0x{:02X}", AsInt(t.valid),
          t.ascii, t.scan);
  if (!t.valid || t.scan == 0) return true;
  const bool accepted = QueueKeyUpOrInject(c, t);
  c.Debug("input debug: injected keyup accepted={}", AsInt(accepted));
  return accepted;
}

void OnKeyUp(const Context& c, const SDL_KeyboardEvent& k) {
  RuntimeEventState& s = c.s;
  c.Debug("input debug: sdl keyup sym=0x{:08X} sc=0x{:03X} mod=0x{:04X} alt_latched={}",
          static_cast<uint32_t>(k.keysym.sym), static_cast<int>(k.keysym.scancode), k.keysym.mod,
          AsInt(*s.alt_latched));
  // Only a press the guest got has its release there: the press of any other key went to the
  // menu, a dialog or the front end, or was made before the window had the keyboard. Without
  // the record every release goes on.
  const bool to_guest = s.guest_held == nullptr || GuestHoldsKey(c, k.keysym.scancode);
  if (!to_guest) c.Debug("input debug: keyup kept from the guest: it did not get the press");
  // The guest holds the key until its release reaches it: one that waits for the paused machine
  // to run, or that found the keyboard queue full, is sent when the host's keys are next
  // compared with the guest's (the machine runs again, a dialog closes, the focus comes back).
  bool still_held = false;
  if (to_guest && c.ReleasesWait()) {
    still_held = true;
    c.Debug("input debug: keyup waits until the paused machine runs");
  } else if (to_guest && s.machine_powered) {
    still_held = !ReleaseKey(c, k.keysym);
  }
  NoteGuestKey(c, k.keysym.scancode, still_held);
  if (to_guest && s.machine_powered && !still_held) NoteModifierAway(c, k.keysym.scancode);
  if (IsAltKey(k.keysym.sym)) {
    *s.alt_latched = false;
    c.Debug("input debug: alt latched=0");
  } else if (*s.alt_latched && (k.keysym.mod & KMOD_ALT) == 0) {
    *s.alt_latched = false;
    c.Debug("input debug: cleared stale alt latch on keyup");
  }
}

void OnCapturedMotion(const Context& c, const SDL_MouseMotionEvent& m, uint8_t buttons) {
  RuntimeEventState& s = c.s;
  const double gain = s.mouse_capture_gain != nullptr
                          ? std::clamp(*s.mouse_capture_gain, kMinCaptureGain, kMaxCaptureGain)
                          : 1.0;
  const int16_t dx = CapturedMotion(m.xrel, s.dos_viewport_w, s.input_min_x, s.input_max_x, gain,
                                    s.mouse_remainder_x);
  const int16_t dy = CapturedMotion(m.yrel, s.dos_viewport_h, s.input_min_y, s.input_max_y, gain,
                                    s.mouse_remainder_y);
  c.Debug(
      "input debug: mouse motion capture xrel={} yrel={} -> guest_dx={} guest_dy={} hw_dx={} "
      "hw_dy={} serial_dx={} serial_dy={} gain={:.3f} serial={} buttons=0x{:02X}",
      m.xrel, m.yrel, dx, dy, Clamp16(m.xrel), Clamp16(m.yrel), dx, dy, gain,
      AsInt(s.serial_mouse_active), buttons);
  if (dx != 0 || dy != 0) DeliverRelative(c, dx, dy);

  const int old_x = StoredX(s), old_y = StoredY(s);
  const int new_x = old_x + dx, new_y = old_y + dy;
  const bool changed = MouseOverlayPositionChanged(s, old_x, old_y, new_x, new_y);
  const bool was_visible = WasVisible(s);
  if (s.guest_mouse_buttons == nullptr || buttons != *s.guest_mouse_buttons) {
    InjectMouseButtons(c, buttons);
    UpdateMouseOverlayState(s, new_x, new_y, true, buttons);
    c.RequestRedraw();
  } else {
    UpdateMouseOverlayState(s, new_x, new_y, true, buttons);
    if (changed || !was_visible) c.RequestRedraw();
  }
}

void OnAbsoluteMotion(const Context& c, const SDL_MouseMotionEvent& m, uint8_t buttons) {
  RuntimeEventState& s = c.s;
  ResetRemainders(s);
  if (!InsideViewport(s, m.x, m.y)) {
    const bool was_visible = WasVisible(s);
    UpdateMouseOverlayState(s, StoredX(s), StoredY(s), false, buttons);
    if (was_visible) c.RequestRedraw();
    c.Debug("input debug: mouse motion outside DOS viewport x={} y={}", m.x, m.y);
    return;
  }
  const GuestPoint p = MapToGuest(s, m.x, m.y);
  if (!AlreadyAt(s, p.x, p.y)) DeliverAbsolute(c, p.x, p.y);
  const bool changed = MouseOverlayPositionChanged(s, StoredX(s), StoredY(s), p.x, p.y);
  const bool was_visible = WasVisible(s);
  const bool new_buttons = s.guest_mouse_buttons == nullptr || buttons != *s.guest_mouse_buttons;
  if (new_buttons) InjectMouseButtons(c, buttons);
  c.Debug(
      "input debug: mouse motion abs x={} y={} local=({}, {}) mapped=({}, {}) guest=({}, {}) "
      "serial={} buttons=0x{:02X}",
      m.x, m.y, p.local_x, p.local_y, p.clamped_x, p.clamped_y, p.x, p.y,
      AsInt(s.serial_mouse_active), buttons);
  UpdateMouseOverlayState(s, p.x, p.y, true, buttons);
  if (new_buttons || changed || !was_visible) c.RequestRedraw();
}

void OnMouseButton(const Context& c, const SDL_MouseButtonEvent& b) {
  RuntimeEventState& s = c.s;
  const bool down = b.type == SDL_MOUSEBUTTONDOWN;
  const uint8_t current = s.guest_mouse_buttons != nullptr
                              ? *s.guest_mouse_buttons
                              : GuestMaskFromSdlState(SDL_GetMouseState(nullptr, nullptr));
  const uint8_t bit = GuestBitOfSdlButton(b.button);
  const uint8_t released = static_cast<uint8_t>(current & ~bit);
  const uint8_t buttons = down ? static_cast<uint8_t>(current | bit) : released;

  if (c.Captured()) {
    UpdateMouseOverlayState(s, StoredX(s), StoredY(s), true, buttons);
  } else if (!InsideViewport(s, b.x, b.y)) {
    UpdateMouseOverlayState(s, StoredX(s), StoredY(s), false, buttons);
    c.Debug("input debug: mouse button outside DOS viewport x={} y={} buttons=0x{:02X}", b.x, b.y,
            buttons);
    // The release of a press the guest got is the guest's wherever it lands: a drag in the
    // guest ends there.
    if (down || !GuestHoldsButton(c, b.button)) return;
  } else {
    const GuestPoint p = MapToGuest(s, b.x, b.y);
    if (!AlreadyAt(s, p.x, p.y)) DeliverAbsolute(c, p.x, p.y);
    UpdateMouseOverlayState(s, p.x, p.y, true, buttons);
  }

  // A host that reports a double or triple click in one event gets the missing whole clicks
  // first, so that the guest counts them too.
  int missing = 0;
  const int slot = ClickSlotOfSdlButton(b.button);
  if (down && slot >= 0) {
    const uint8_t clicks = b.clicks == 0 ? 1 : b.clicks;
    missing = ComputeMissingDownClicks(mouse_down_click_chain_counts[slot], clicks);
    mouse_down_click_chain_counts[slot] = clicks;
    for (int i = 0; i < missing; ++i) {
      InjectMouseButtons(c, buttons);
      InjectMouseButtons(c, released);
    }
  }
  c.Debug(
      "input debug: mouse button event type={} x={} y={} buttons=0x{:02X} clicks={} "
      "synth={}",
      down ? "down" : "up", b.x, b.y, buttons, b.clicks, missing);
  InjectMouseButtons(c, buttons);
  c.RequestRedraw();
}

bool IsMouseEvent(uint32_t type) {
  return type == SDL_MOUSEMOTION || type == SDL_MOUSEBUTTONDOWN || type == SDL_MOUSEBUTTONUP ||
         type == SDL_MOUSEWHEEL;
}

void HandleEvent(const Context& c, const SDL_Event& event) {
  if (NamesAnotherWindow(c, event)) {
    c.Debug("input debug: event type=0x{:X} of another window dropped", event.type);
    return;
  }
  const bool ui_release = TakeUiRelease(c, event);
  // While captured the pointer belongs to the guest, so the menu sees no mouse events; nor does
  // it see the release of a button the guest holds, which opens no menu.
  const bool guest_release =
      event.type == SDL_MOUSEBUTTONUP && GuestHoldsButton(c, event.button.button);
  const bool menu_sees = !guest_release && !(c.Captured() && IsMouseEvent(event.type));
  if (menu_sees && c.menu.ProcessEvent(event, c.s.ui_scale)) {
    NoteUiPress(c, event);
    c.RequestRedraw();
    return;
  }
  switch (event.type) {
    case SDL_QUIT:
      *c.s.loop_running = false;
      break;
    case SDL_WINDOWEVENT:
      OnWindowEvent(c, event.window);
      break;
    case SDL_KEYDOWN:
      OnKeyDown(c, event.key);
      break;
    case SDL_KEYUP:
      OnKeyUp(c, event.key);
      break;
    case SDL_MOUSEMOTION:
      if (!c.s.machine_powered) break;
      if (c.Captured()) {
        OnCapturedMotion(c, event.motion, GuestButtonsOfMotion(c, event.motion.state));
      } else {
        OnAbsoluteMotion(c, event.motion, GuestButtonsOfMotion(c, event.motion.state));
      }
      break;
    case SDL_MOUSEBUTTONDOWN:
    case SDL_MOUSEBUTTONUP:
      if (ui_release) {
        c.Debug(
            "input debug: mouse button up kept from the guest: the menu or a dialog took its "
            "press");
      } else if (c.s.machine_powered) {
        OnMouseButton(c, event.button);
      }
      break;
    default:
      break;  // wheel, text input and the rest
  }
}

void HandleLostRelease(const Context& c, const SDL_Event& up) {
  c.Debug("input debug: key release swallowed by SDL put back sc=0x{:03X}",
          static_cast<int>(up.key.keysym.scancode));
  HandleEvent(c, up);
}

bool HasRequiredFields(const RuntimeLogger& logger, const RuntimeEventState& state) {
  if (state.loop_running == nullptr || state.force_redraw == nullptr ||
      state.frame_dirty == nullptr || state.alt_latched == nullptr || state.paused == nullptr) {
    LogError(logger, "runtime events: missing required state field");
    return false;
  }
  return true;
}

// What the guest holds that the host let go of meanwhile is let go of in the guest: its
// releases went to another window, SDL dropped them when the keyboard moved, or they waited for
// the paused machine (and wait on while it stays paused).
void ReleaseWhatTheHostLetGo(const Context& c) {
  HeldInput* guest = c.s.guest_held;
  if (guest == nullptr) return;
  if (c.s.host_held_keys != nullptr && !c.ReleasesWait()) {
    const std::bitset<SDL_NUM_SCANCODES> let_go = guest->keys & ~c.s.host_held_keys->Held();
    for (size_t i = 0; i < let_go.size(); ++i) {
      if (!let_go[i]) continue;
      SDL_KeyboardEvent up{};
      up.type = SDL_KEYUP;
      up.keysym.scancode = static_cast<SDL_Scancode>(i);
      up.keysym.sym = SDL_GetKeyFromScancode(up.keysym.scancode);
      up.keysym.mod = static_cast<uint16_t>(SDL_GetModState());
      c.Debug("input debug: key let go of meanwhile sc=0x{:03X}", i);
      OnKeyUp(c, up);
    }
  }
  const uint8_t let_go = static_cast<uint8_t>(guest->buttons & ~SdlHeldButtons());
  if (let_go == 0) return;
  c.Debug("input debug: buttons let go of meanwhile 0x{:02X}", let_go);
  const uint8_t buttons = static_cast<uint8_t>(guest->buttons & ~let_go);
  if (!c.s.machine_powered) {
    guest->buttons = buttons;
    return;
  }
  InjectMouseButtons(c, buttons);
  if (c.s.guest_mouse_buttons != nullptr) *c.s.guest_mouse_buttons &= static_cast<uint8_t>(~let_go);
  c.RequestRedraw();
}

}  // namespace

void ProcessSdlEvents(const RuntimeLogger& logger, SdlMenu& menu, machine::Machine& machine,
                      RuntimeEventState& state) {
  if (!HasRequiredFields(logger, state)) return;
  const Context c{logger, menu, machine, state};
  if (state.host_held_keys != nullptr) state.host_held_keys->Follow();
  if (state.host_key_releases != nullptr) HostKeyReleases::Enable();
  SDL_Event event;
  while (SDL_PollEvent(&event)) {
    if (state.host_key_releases != nullptr) {
      if (const std::optional<SDL_Event> lost = state.host_key_releases->Take(event)) {
        HandleLostRelease(c, *lost);
      }
      if (event.type == SDL_SYSWMEVENT) continue;
    }
    HandleEvent(c, event);
  }
  if (state.host_key_releases != nullptr) {
    if (const std::optional<SDL_Event> lost = state.host_key_releases->Flush()) {
      HandleLostRelease(c, *lost);
    }
  }
  if (state.host_held_keys != nullptr) state.host_held_keys->QueueTaken();
}

uint8_t SdlHeldButtons() { return GuestMaskFromSdlState(SDL_GetMouseState(nullptr, nullptr)); }

void TakeBackInputFromDialog(const RuntimeLogger& logger, SdlMenu& menu, machine::Machine& machine,
                             RuntimeEventState& state, uint8_t buttons_before) {
  if (!HasRequiredFields(logger, state)) return;
  if (state.ui_buttons != nullptr) {
    *state.ui_buttons |= static_cast<uint8_t>(SdlHeldButtons() & ~buttons_before);
  }
  ReleaseWhatTheHostLetGo(Context{logger, menu, machine, state});
}

void ReleaseWhatTheHostLetGo(const RuntimeLogger& logger, SdlMenu& menu, machine::Machine& machine,
                             RuntimeEventState& state, bool machine_runs) {
  if (!HasRequiredFields(logger, state)) return;
  Context c{logger, menu, machine, state};
  c.machine_runs = machine_runs;
  ReleaseWhatTheHostLetGo(c);
}

void FollowHostNumLock(machine::Machine& machine) {
  machine.SetKeyboardNumLock((SDL_GetModState() & KMOD_NUM) != 0);
}

void ApplyMouseCaptureMode(SDL_Window* window, bool captured) {
  if (window == nullptr) return;
  SDL_SetWindowGrab(window, captured ? SDL_TRUE : SDL_FALSE);
  SDL_SetRelativeMouseMode(captured ? SDL_TRUE : SDL_FALSE);
  SDL_ShowCursor(captured ? 0 : 1);
}

}  // namespace quarnix::frontend::gui
