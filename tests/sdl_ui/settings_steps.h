#pragma once

// Scripted steps for the settings dialog, shared by its dummy-driver and pointer tests.

#include <functional>
#include <vector>

#include "sdl_ui/sdl_settings_dialog.h"
#include "tests/sdl_ui/dialog_driver.h"

namespace quarnix::frontend::gui::test {

// One scripted step: `prepare` runs on one frame and `act` on the next, so a pointer moved by
// `prepare` is known to the dialog (it reads the pointer at the start of a frame) when `act`
// clicks.
struct Step {
  std::function<void()> prepare;
  std::function<void()> act;
};

inline std::vector<SettingsDialogValues> RunSettings(const SettingsDialogValues& values,
                                                     const std::vector<Step>& steps) {
  std::vector<SettingsDialogValues> applied;
  ScriptedHeartbeat script;
  int frame = 1;
  for (const Step& step : steps) {
    if (step.prepare) script.At(frame, step.prepare);
    if (step.act) script.At(frame + 1, step.act);
    frame += 3;
  }
  script.At(frame + 2, [] { PushKey(SDLK_ESCAPE); });
  ShowSettingsDialog(nullptr, 1.0f, values,
                     [&](const SettingsDialogValues& v) { applied.push_back(v); });
  return applied;
}

// Apply and Cancel act on the press position alone, so pushed events drive them.
inline const Step kApply{{}, [] { PushClick(730, 460); }};
inline const Step kCancel{{}, [] { PushClick(630, 460); }};
inline Step Sidebar(int row) {
  return {{}, [row] { PushClick(60, 10 + 30 * row + 15); }};
}

inline bool Same(const SettingsDialogValues& a, const SettingsDialogValues& b) {
  return a.fps == b.fps && a.font_mode == b.font_mode && a.renderer_mode == b.renderer_mode &&
         a.target_mhz == b.target_mhz && a.mouse_capture_gain == b.mouse_capture_gain &&
         a.allow_mouse_capture_in_text_mode == b.allow_mouse_capture_in_text_mode &&
         a.hdd_sounds_enabled == b.hdd_sounds_enabled &&
         a.hdd_sounds_volume == b.hdd_sounds_volume && a.custom_ttf_path == b.custom_ttf_path &&
         a.capture_with_opengl_shaders == b.capture_with_opengl_shaders &&
         a.capture_size_mode == b.capture_size_mode;
}

}  // namespace quarnix::frontend::gui::test
