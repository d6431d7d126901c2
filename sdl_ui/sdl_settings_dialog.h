#pragma once

// The settings dialog: a sidebar of eight pages, the selected page's controls and Cancel/Apply.
// It edits a private copy of the values; Apply hands the copy to the caller's callback and keeps
// the dialog open; Cancel, Escape, the close button and a quit request end it. It stores nothing.

#include <functional>
#include <string>

#include "sdl_ui/sdl_ui_export.h"

struct SDL_Window;

namespace quarnix::frontend::gui {

// One field per key of the settings store; a default record holds the defaults.
struct SettingsDialogValues {
  int fps = 30;                            // fps
  std::string font_mode = "pixel";         // font_mode: pixel, ttf, ttf-hires, ttf-custom
  std::string renderer_mode = "hardware";  // renderer_mode: hardware, software
  double target_mhz = 30.0;                // target_mhz (shown, never changed here)
  double mouse_capture_gain = 1.0;         // mouse_capture_gain; the slider offers 0.25 to 3.0
  bool allow_mouse_capture_in_text_mode = false;
  bool hdd_sounds_enabled = false;           // audio section
  double hdd_sounds_volume = 0.5;            // audio section, 0.0 to 1.0
  std::string custom_ttf_path;               // UTF-8
  bool capture_with_opengl_shaders = false;  // screenshot_capture_with_opengl_shaders
  int capture_size_mode = 1;                 // screenshot_capture_size_mode: 0 original, 1 viewport

  SettingsDialogValues() = default;
  SettingsDialogValues(const SettingsDialogValues&) = default;
  SettingsDialogValues(SettingsDialogValues&&) noexcept = default;
  SettingsDialogValues& operator=(const SettingsDialogValues&) = default;
  SettingsDialogValues& operator=(SettingsDialogValues&&) noexcept = default;
  QUARNIX_SDL_UI_API ~SettingsDialogValues();
};

// Runs the dialog on the calling thread. `values` is copied once and never written; `on_apply`
// (may be empty) runs inside the dialog loop once per Apply, with the working copy. The scale has
// no effect. Returns when the dialog closes, or at once when it cannot be set up (a font that
// cannot be opened shows an error box first).
QUARNIX_SDL_UI_API void ShowSettingsDialog(
    SDL_Window* parent, float scale, const SettingsDialogValues& values,
    std::function<void(const SettingsDialogValues&)> on_apply);

}  // namespace quarnix::frontend::gui
