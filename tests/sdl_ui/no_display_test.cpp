// With no display every dialog returns its cancel value at once, and nothing crashes.

#include <gtest/gtest.h>

#include "sdl_ui/sdl_about_dialog.h"
#include "sdl_ui/sdl_file_picker.h"
#include "sdl_ui/sdl_folder_picker.h"
#include "sdl_ui/sdl_hdd_create_dialog.h"
#include "sdl_ui/sdl_message_box.h"
#include "sdl_ui/sdl_screenshot_save_dialog.h"
#include "sdl_ui/sdl_settings_dialog.h"
#include "sdl_ui/sdl_shader_param_dialog.h"
#include "tests/sdl_ui/dialog_driver.h"

namespace quarnix::frontend::gui::test {
namespace {

// Each call returns its cancel value without a window; the frame count checked at the end proves
// that no event loop ran.
TEST_F(NoDisplayTest, EveryDialogReturnsItsCancelValue) {
  ScriptedHeartbeat script;
  EXPECT_EQ(SdlMessageBox(SdlMessageBox::Config{}).Show(nullptr, 1.0f), -1);
  EXPECT_EQ(ShowSimpleFloppyFilePicker(nullptr, ""), "");
  EXPECT_EQ(ShowSimpleShaderFilePicker(nullptr, ""), "");
  EXPECT_EQ(ShowSimpleTtfFilePicker(nullptr, ""), "");
  EXPECT_EQ(ShowSimpleFolderPicker(nullptr, FolderPickerOptions{}), "");

  const HddCreateDialogResult hdd = ShowSimpleHddCreateDialog(nullptr, "", 0);
  EXPECT_FALSE(hdd.accepted);
  // Even when declined, the result carries defaults: 10 MB although 0 was passed, the folder ".",
  // and "disk.img".
  EXPECT_EQ(hdd.size_mb, 10u);
  EXPECT_EQ(hdd.folder, ".");
  EXPECT_EQ(hdd.file_name, "disk.img");

  const ScreenshotSaveDialogResult shot =
      ShowScreenshotSaveDialog(nullptr, "/out", "a.png", ScreenshotSaveFormat::Jpeg, 70, 3, false);
  EXPECT_FALSE(shot.accepted);
  // The name's extension follows the chosen format, so "a.png" with Jpeg comes back as "a.jpg".
  EXPECT_EQ(shot.file_name, "a.jpg");

  bool applied = false;
  ShowSettingsDialog(nullptr, 1.0f, SettingsDialogValues{},
                     [&](const SettingsDialogValues&) { applied = true; });
  EXPECT_FALSE(applied);

  TempFolder dir;
  // The shader declares one parameter; the value passed in for A (0.25) comes back unchanged, and
  // `applied` stays false.
  dir.File("s.glsl", "#pragma parameter A \"A\" 0.5 0 1 0\n");
  const ShaderParameterDialogResult shader = ShowShaderParameterDialog(
      nullptr, (dir.path() / "s.glsl").string(), 1.0f, {}, {{"A", 0.25f}});
  EXPECT_FALSE(shader.applied);
  ASSERT_EQ(shader.values.size(), 1u);
  EXPECT_FLOAT_EQ(shader.values[0].value, 0.25f);
  dir.File("none.glsl", "void main() {}\n");
  // A shader without parameter lines yields no values.
  EXPECT_TRUE(ShowShaderParameterDialog(nullptr, (dir.path() / "none.glsl").string(), 1.0f, {}, {})
                  .values.empty());

  ShowSimpleAboutDialog(nullptr, 1.0f);
  EXPECT_EQ(script.frames(), 0) << "no dialog ran a frame";
}

}  // namespace
}  // namespace quarnix::frontend::gui::test
