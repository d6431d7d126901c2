#pragma once

// Scripted input: synthetic SDL events pushed once each at set times after the main loop
// started, so that the menu and the guest can be driven without a person at the keyboard
// (QUARNIX_SYNTH_SDL_* variables, read once at start-up).

#include <SDL2/SDL.h>

#include <cstdint>
#include <string>

#include "frontend/runtime/runtime_logging.h"

namespace quarnix::frontend::gui {

// The variable as a base-10 integer (strtol rules, the whole text used), else `fallback`.
int GetEnvIntOrDefault(const char* name, int fallback);
// The variable as a number (strtod rules, the whole text used), else `fallback`.
double GetEnvDoubleOrDefault(const char* name, double fallback);

// Pushes the four key events of Alt+F; returns the result of the last SDL_PushEvent.
int PushSyntheticAltFEvent();
// Pushes a key press and its release; returns the result of the second SDL_PushEvent.
int PushSyntheticKeyTapEvent(int key_code, SDL_Scancode scancode, uint16_t modifiers);

class ScriptedInput {
 public:
  // Reads the QUARNIX_SYNTH_SDL_* variables.
  void ReadEnvironment();
  // Fires every action whose time has come and that has not fired yet, in the order file
  // menu, Alt+F, text, mouse motion. The motion starts at the middle of the viewport.
  void Apply(double elapsed_seconds, const SDL_Rect& viewport, const RuntimeLogger& logger);

 private:
  double alt_f_after_ = -1;
  double file_menu_after_ = -1;
  double text_after_ = -1;
  std::string text_;
  double mouse_after_ = -1;
  int mouse_dx_ = 30;
  int mouse_dy_ = 10;
  bool file_menu_done_ = false;
  bool alt_f_done_ = false;
  bool text_done_ = false;
  bool mouse_done_ = false;
};

}  // namespace quarnix::frontend::gui
