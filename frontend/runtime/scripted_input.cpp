/*
 * Injects synthetic SDL events at times that environment variables set: Alt+F, a File-menu
 * sequence, typed text and one mouse motion. ReadEnvironment reads the delays and parameters once.
 * Apply is called with the seconds elapsed and pushes each action the first time its delay has
 * passed. An unset or negative delay disables that action. The events go through SDL's event
 * queue, the same one the user's input arrives on.
 */
#include "frontend/runtime/scripted_input.h"

#include <cstdlib>

namespace quarnix::frontend::gui {
namespace {

// The event is zero-filled, so fields not set here, such as the window id and timestamp, stay 0.
SDL_Event KeyEvent(bool down, SDL_Keycode key, SDL_Scancode scancode, uint16_t modifiers) {
  SDL_Event e{};
  e.type = down ? SDL_KEYDOWN : SDL_KEYUP;
  e.key.state = down ? SDL_PRESSED : SDL_RELEASED;
  e.key.keysym.sym = key;
  e.key.keysym.scancode = scancode;
  e.key.keysym.mod = modifiers;
  return e;
}

// Returns SDL_PushEvent's result: 1 when queued, 0 when filtered, negative on error.
int Push(SDL_Event e) { return SDL_PushEvent(&e); }

// The SDL scancode and key code that type `c`; false for characters the script skips.
bool KeyForCharacter(char c, SDL_Scancode& scancode, SDL_Keycode& key) {
  // SDL's scancodes for A..Z and 1..9 are contiguous, so an offset finds them; '0' follows '9' in
  // SDL and is matched separately.
  if (c >= 'a' && c <= 'z') {
    scancode = static_cast<SDL_Scancode>(SDL_SCANCODE_A + (c - 'a'));
  } else if (c >= '1' && c <= '9') {
    scancode = static_cast<SDL_Scancode>(SDL_SCANCODE_1 + (c - '1'));
  } else {
    switch (c) {
      // A line end becomes Return, with its key code set here rather than taken from the
      // character.
      case '\n':
      case '\r':
        scancode = SDL_SCANCODE_RETURN;
        key = SDLK_RETURN;
        return true;
      case ' ': scancode = SDL_SCANCODE_SPACE; break;
      case '-': scancode = SDL_SCANCODE_MINUS; break;
      case '.': scancode = SDL_SCANCODE_PERIOD; break;
      case '/': scancode = SDL_SCANCODE_SLASH; break;
      case '0': scancode = SDL_SCANCODE_0; break;
      case '=': scancode = SDL_SCANCODE_EQUALS; break;
      case '\\': scancode = SDL_SCANCODE_BACKSLASH; break;
      default: return false;
    }
  }
  // For the printable characters accepted, SDL's key code is the character itself; uppercase
  // letters and other punctuation are skipped.
  key = static_cast<unsigned char>(c);
  return true;
}

}  // namespace

int GetEnvIntOrDefault(const char* name, int fallback) {
  const char* text = std::getenv(name);
  // An empty value counts as unset.
  if (text == nullptr || *text == '\0') return fallback;
  char* end = nullptr;
  const long value = std::strtol(text, &end, 10);
  // Trailing text rejects the whole value; for example, "30px" gives the fallback.
  if (end == text || *end != '\0') return fallback;
  return static_cast<int>(value);
}

double GetEnvDoubleOrDefault(const char* name, double fallback) {
  const char* text = std::getenv(name);
  if (text == nullptr || *text == '\0') return fallback;
  char* end = nullptr;
  const double value = std::strtod(text, &end);
  if (end == text || *end != '\0') return fallback;
  return value;
}

int PushSyntheticAltFEvent() {
  Push(KeyEvent(true, SDLK_LALT, SDL_SCANCODE_LALT, KMOD_LALT));
  Push(KeyEvent(true, SDLK_f, SDL_SCANCODE_F, KMOD_LALT));
  Push(KeyEvent(false, SDLK_f, SDL_SCANCODE_F, KMOD_LALT));
  // Only the last push's result is returned; earlier failures are not reported.
  return Push(KeyEvent(false, SDLK_LALT, SDL_SCANCODE_LALT, KMOD_NONE));
}

int PushSyntheticKeyTapEvent(int key_code, SDL_Scancode scancode, uint16_t modifiers) {
  Push(KeyEvent(true, key_code, scancode, modifiers));
  return Push(KeyEvent(false, key_code, scancode, modifiers));
}

void ScriptedInput::ReadEnvironment() {
  // The default of -1 leaves the action disabled unless the variable is set.
  alt_f_after_ = GetEnvDoubleOrDefault("QUARNIX_SYNTH_SDL_ALT_F_AFTER_SEC", -1);
  file_menu_after_ = GetEnvDoubleOrDefault("QUARNIX_SYNTH_SDL_FILE_MENU_AFTER_SEC", -1);
  text_after_ = GetEnvDoubleOrDefault("QUARNIX_SYNTH_SDL_TEXT_AFTER_SEC", -1);
  const char* text = std::getenv("QUARNIX_SYNTH_SDL_TEXT");
  text_ = text != nullptr ? text : "";
  mouse_after_ = GetEnvDoubleOrDefault("QUARNIX_SYNTH_SDL_MOUSE_AFTER_SEC", -1);
  mouse_dx_ = GetEnvIntOrDefault("QUARNIX_SYNTH_SDL_MOUSE_DX", 30);
  mouse_dy_ = GetEnvIntOrDefault("QUARNIX_SYNTH_SDL_MOUSE_DY", 10);
}

void ScriptedInput::Apply(double elapsed, const SDL_Rect& viewport,
                          const RuntimeLogger& logger) {
  const auto due = [elapsed](bool done, double after) {
    // Each action fires once, at the first call on or after its delay.
    return !done && after >= 0 && elapsed >= after;
  };
  if (due(file_menu_done_, file_menu_after_)) {
    // The File-menu sequence is Alt+F followed by a Down tap.
    PushSyntheticAltFEvent();
    PushSyntheticKeyTapEvent(SDLK_DOWN, SDL_SCANCODE_DOWN, 0);
    LogInfo(logger, "synthetic SDL File menu sequence injected after {:.3f}s", elapsed);
    file_menu_done_ = true;
  }
  if (due(alt_f_done_, alt_f_after_)) {
    PushSyntheticAltFEvent();
    LogInfo(logger, "synthetic SDL Alt+F injected after {:.3f}s", elapsed);
    alt_f_done_ = true;
  }
  // An empty text is never marked done; it simply never fires.
  if (!text_.empty() && due(text_done_, text_after_)) {
    for (char c : text_) {
      SDL_Scancode scancode;
      SDL_Keycode key;
      if (KeyForCharacter(c, scancode, key)) PushSyntheticKeyTapEvent(key, scancode, 0);
    }
    LogInfo(logger, "synthetic SDL text injected after {:.3f}s text='{}'", elapsed, text_);
    text_done_ = true;
  }
  if (due(mouse_done_, mouse_after_)) {
    SDL_Event e{};
    e.type = SDL_MOUSEMOTION;
    // The position is absolute: the viewport's centre plus the offset. For example, a viewport of
    // 0,0,640,400 with dx 30 and dy 10 gives (350,210).
    e.motion.x = viewport.x + viewport.w / 2 + mouse_dx_;
    e.motion.y = viewport.y + viewport.h / 2 + mouse_dy_;
    e.motion.xrel = mouse_dx_;
    e.motion.yrel = mouse_dy_;
    SDL_PushEvent(&e);
    LogInfo(logger, "synthetic SDL mouse motion injected after {:.3f}s dx={} dy={}", elapsed,
            mouse_dx_, mouse_dy_);
    mouse_done_ = true;
  }
}

}  // namespace quarnix::frontend::gui
