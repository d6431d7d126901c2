/*
 * Checks the settings dialog under the dummy video driver through pushed clicks and keys.
 * RunSettings schedules the steps and collects every values record handed to the apply callback.
 * Apply passes the working copy back without closing the dialog, and sidebar clicks only switch
 * pages. Each ending (Escape, close button, quit or Cancel) returns without calling back. The
 * defaults of SettingsDialogValues are also pinned here.
 */
#include <gtest/gtest.h>

#include "sdl_ui/sdl_dialog_kit.h"
#include "sdl_ui/sdl_settings_dialog.h"
#include "tests/sdl_ui/dialog_driver.h"
#include "tests/sdl_ui/settings_steps.h"

namespace quarnix::frontend::gui::test {
namespace {

class SettingsDialogTest : public DummyVideoTest {};

TEST_F(SettingsDialogTest, ApplyPassesTheWorkingCopyAndStaysOpen) {
  SettingsDialogValues values;
  values.fps = 45;  // none of the four options: shown unselected, passed back unchanged
  values.custom_ttf_path = "/fonts/x.ttf";
  values.mouse_capture_gain = 5.0;
  values.hdd_sounds_volume = 1.5;
  // Steps run three frames apart, and the collected records come back in call order.
  const auto applied = RunSettings(values, {kApply, kApply, kCancel, kApply});
  ASSERT_EQ(applied.size(), 2u) << "Cancel closes; the Apply after it never happens";
  EXPECT_TRUE(Same(applied[0], values));
  EXPECT_TRUE(Same(applied[1], values));
  // Sidebar entries switch pages without changing anything.
  const auto paged = RunSettings(values, {Sidebar(2), Sidebar(0), Sidebar(5), kApply});
  ASSERT_EQ(paged.size(), 1u);
  EXPECT_TRUE(Same(paged[0], values));
}

TEST_F(SettingsDialogTest, ClosingWithoutApply) {
  struct Case {
    const char* name;
    std::function<void()> end;
  } cases[] = {
      {"Escape", [] { PushKey(SDLK_ESCAPE); }},
      {"close button", PushCloseOfDialog},
      {"quit request", PushQuit},
      {"Cancel", kCancel.act},
  };
  for (const Case& c : cases) {
    ScriptedHeartbeat script;
    // A click on the dialog at frame 1 comes before the ending at frame 2. A count of 3 frames
    // shows the dialog stopped right after the ending step.
    script.At(1, [] { PushClick(300, 100); });
    script.At(2, c.end);
    int calls = 0;
    ShowSettingsDialog(nullptr, 1.0f, SettingsDialogValues{},
                       [&](const SettingsDialogValues&) { ++calls; });
    EXPECT_EQ(calls, 0) << c.name;
    EXPECT_EQ(script.frames(), 3) << c.name;
    EXPECT_EQ(QueuedQuitEvents(), 0) << c.name;
  }
  // An empty callback makes Apply do nothing.
  ScriptedHeartbeat script;
  script.At(1, kApply.act);
  script.At(2, kCancel.act);
  // Passing an empty std::function must not be called on Apply; the case passes by returning at
  // all.
  ShowSettingsDialog(nullptr, 1.0f, SettingsDialogValues{}, {});
}

// Other tests build their expected records from these defaults, so changing one here also changes
// those expectations.
TEST_F(SettingsDialogTest, DefaultsOfTheRecord) {
  const SettingsDialogValues v;
  EXPECT_EQ(v.fps, 30);
  EXPECT_EQ(v.font_mode, "pixel");
  EXPECT_EQ(v.renderer_mode, "hardware");
  EXPECT_EQ(v.target_mhz, 30.0);
  EXPECT_EQ(v.mouse_capture_gain, 1.0);
  EXPECT_FALSE(v.allow_mouse_capture_in_text_mode);
  EXPECT_FALSE(v.hdd_sounds_enabled);
  EXPECT_EQ(v.hdd_sounds_volume, 0.5);
  EXPECT_EQ(v.custom_ttf_path, "");
  EXPECT_FALSE(v.capture_with_opengl_shaders);
  EXPECT_EQ(v.capture_size_mode, 1);
}

}  // namespace
}  // namespace quarnix::frontend::gui::test
