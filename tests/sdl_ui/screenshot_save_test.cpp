/*
 * Drives the screenshot-save dialog under the dummy video driver by queuing synthetic SDL input on
 * scripted frames, then checks the result record the dialog returns. Each case fills a
 * ScriptedHeartbeat with callbacks keyed to frame numbers and then calls ShowScreenshotSaveDialog,
 * which runs those callbacks while it is open and returns when it ends. The click helpers
 * hard-code control positions in the 900 x 410 window, so any layout change must be mirrored here.
 * The checks cover acceptance, the file name and its extension, the folder, the format, and
 * clamping of the number fields.
 */
#include <gtest/gtest.h>

#include "sdl_ui/sdl_screenshot_save_dialog.h"
#include "tests/sdl_ui/dialog_driver.h"

namespace quarnix::frontend::gui::test {
namespace {

using F = ScreenshotSaveFormat;

// Adds nothing to DummyVideoTest; it only groups these cases under their own suite name.
class ScreenshotSaveDialogTest : public DummyVideoTest {};

// Places in the 900 x 410 window.
void OpenFormatList() { PushClick(300, 230); }
// List rows start at y 252 and are 34 high, and the +10 lands inside a row: row 2 is clicked at y
// 252 + 68 + 10 = 330.
void PickFormatRow(int row) { PushClick(300, 252 + 34 * row + 10); }
// Save sits 130 from the right edge and 58 from the bottom, so the click lands at (780, 362).
void PressSave() { PushClick(900 - 130 + 10, 410 - 58 + 10); }
// All presses go out as separate key events within the same frame.
void Backspaces(int n) {
  for (int i = 0; i < n; ++i) PushKey(SDLK_BACKSPACE);
}

// Entry i of `frames` runs on heartbeat frame i + 1. The defaults give the dialog the folder
// "/shots", JPEG quality 90, PNG compression 2 and BMP RLE on.
ScreenshotSaveDialogResult RunDialog(const std::vector<std::function<void()>>& frames,
                                     const std::string& name, F format, int jpg = 90, int png = 2,
                                     bool rle = true) {
  ScriptedHeartbeat script;
  for (size_t i = 0; i < frames.size(); ++i) script.At(static_cast<int>(i) + 1, frames[i]);
  // Two frames after the last scripted step, a closing Escape ensures that a case whose script
  // fails to end the dialog still returns instead of hanging.
  script.At(static_cast<int>(frames.size()) + 3, [] { PushKey(SDLK_ESCAPE); });  // safety
  return ShowScreenshotSaveDialog(nullptr, "/shots", name, format, jpg, png, rle);
}

// Out-of-range opening numbers come back clamped (250 becomes 100 and -4 becomes 0), and the given
// name's extension is replaced by the format's, even when the dialog is cancelled.
TEST_F(ScreenshotSaveDialogTest, OpeningValues) {
  const ScreenshotSaveDialogResult cancelled =
      RunDialog({[] { PushKey(SDLK_ESCAPE); }}, "holiday.png", F::Jpeg, 250, -4, false);
  EXPECT_FALSE(cancelled.accepted);
  EXPECT_EQ(cancelled.file_name, "holiday.jpg");
  EXPECT_EQ(cancelled.folder, "/shots");
  EXPECT_EQ(cancelled.format, F::Jpeg);
  EXPECT_EQ(cancelled.jpg_quality, 100);
  EXPECT_EQ(cancelled.png_compression, 0);
  EXPECT_FALSE(cancelled.bmp_use_rle);

  // An empty name makes the dialog generate a timestamped default.
  const ScreenshotSaveDialogResult saved = RunDialog({[] { PushKey(SDLK_RETURN); }}, "", F::Bmp);
  EXPECT_TRUE(saved.accepted);
  // quarnix_capture_YYYY_MM_DD_hh_mm_ss.bmp
  const std::string& name = saved.file_name;
  // The 16-character prefix, 19 digits and underscores ending at index 35, and ".bmp" add up to 16
  // + 19 + 4 = 39.
  EXPECT_TRUE(name.size() == 39 && name.rfind("quarnix_capture_", 0) == 0 &&
              name.substr(35) == ".bmp" && name.find_first_not_of("0123456789_", 16) == 35)
      << name;

  // This case needs an empty folder, so it calls the dialog directly. Keypad Enter accepts like
  // Return, and the empty folder falls back to the current working directory.
  ScriptedHeartbeat script;
  script.At(1, [] { PushKey(SDLK_KP_ENTER); });
  const ScreenshotSaveDialogResult no_folder =
      ShowScreenshotSaveDialog(nullptr, "", "a.png", F::Png, 90, 2, true);
  EXPECT_EQ(no_folder.folder, std::filesystem::current_path().string());
}

TEST_F(ScreenshotSaveDialogTest, FormatList) {
  // Choosing BMP renames the file and shows the check box; its click toggles the flag.
  ScreenshotSaveDialogResult r =
      RunDialog({OpenFormatList, [] { PickFormatRow(2); }, [] { PushClick(255, 290); }, PressSave},
                "x.png", F::Png);
  EXPECT_TRUE(r.accepted);
  EXPECT_EQ(r.format, F::Bmp);
  EXPECT_EQ(r.file_name, "x.bmp");
  // RLE started on, so the single click at (255, 290) on the BMP check box turned it off.
  EXPECT_FALSE(r.bmp_use_rle);

  // Escape and Return do nothing while the list is open; the arrow box closes it again.
  r = RunDialog({OpenFormatList, [] { PushKey(SDLK_ESCAPE); }, [] { PushKey(SDLK_RETURN); },
                 OpenFormatList, [] { PushKey(SDLK_RETURN); }},
                "x.png", F::Png);
  // Because the second OpenFormatList click closed the list, the last Return accepts with the
  // format unchanged.
  EXPECT_TRUE(r.accepted);
  EXPECT_EQ(r.format, F::Png);

  // Choosing JPEG moves the focus to the quality text: typed digits land there.
  r = RunDialog({OpenFormatList, [] { PickFormatRow(1); },
                 [] {
                   // Three backspaces empty the two-digit "90". Only three typed digits fit, so
                   // "1" is dropped, and "750" is clamped.
                   Backspaces(3);
                   PushText("7");
                   PushText("5");
                   PushText("0");
                   PushText("1");
                 },
                 PressSave},
                "x.png", F::Png);
  EXPECT_EQ(r.format, F::Jpeg);
  EXPECT_EQ(r.file_name, "x.jpg");
  EXPECT_EQ(r.jpg_quality, 100);  // "750" clamped

  // A press in the value box and a release over the open list picks the list row.
  r = RunDialog({OpenFormatList,
                 [] {
                   // The press at y 300 is in the value box, and the release at y 252 + 68 + 5 =
                   // 325 falls in row 2, which is BMP.
                   PushButton(true, 300, 300);
                   PushButton(false, 300, 252 + 34 * 2 + 5);
                 },
                 PressSave},
                "x.png", F::Png);
  EXPECT_EQ(r.format, F::Bmp);
}

// Tab moves the focus into the current format's number text. The PNG text holds a single digit:
// typing "7" after "2" is refused, and after a backspace "1" is taken and "2" refused.
TEST_F(ScreenshotSaveDialogTest, NumberFields) {
  struct Case {
    const char* name;
    F format;
    std::function<void()> typing;
    int jpg, png;
  } cases[] = {
      {"empty JPEG text keeps the opening quality", F::Jpeg,
       [] {
         PushKey(SDLK_TAB);
         Backspaces(3);
       },
       90, 2},
      {"PNG text takes one digit", F::Png,
       [] {
         PushKey(SDLK_TAB);
         PushText("7");
       },
       90, 2},
      {"PNG text after erasing", F::Png,
       [] {
         PushKey(SDLK_TAB);
         PushKey(SDLK_BACKSPACE);
         PushText("1");
         PushText("2");
       },
       90, 1},
      {"both numbers read whatever the format", F::Bmp,
       [] {
         PushButton(true, 300, 300);  // BMP has no value box: no focus
         PushText("9");
       },
       90, 2},
  };
  for (const Case& c : cases) {
    // The name "x" has no extension, so the chosen format's extension is appended to it.
    const ScreenshotSaveDialogResult r = RunDialog({c.typing, PressSave}, "x", c.format);
    EXPECT_TRUE(r.accepted) << c.name;
    EXPECT_EQ(r.jpg_quality, c.jpg) << c.name;
    EXPECT_EQ(r.png_compression, c.png) << c.name;
    EXPECT_EQ(r.file_name, std::string("x.") + ScreenshotSaveFormatExtension(c.format)) << c.name;
  }
}

// Five backspaces erase "x.png". The characters ':', '/' and '\' are dropped while typing, and
// ".png" is added back to what remains.
TEST_F(ScreenshotSaveDialogTest, FileNameField) {
  ScreenshotSaveDialogResult r = RunDialog({[] {
                                              Backspaces(5);
                                              PushText("a:b");
                                              PushText("/c\\d");
                                            },
                                            PressSave},
                                           "x.png", F::Png);
  EXPECT_EQ(r.file_name, "abcd.png");

  // This name is already at the length limit, so the typed "zz" is refused and the name comes back
  // unchanged.
  const std::string long_name(176, 'n');  // plus ".png": 180 bytes
  r = RunDialog({[] { PushText("zz"); }, PressSave}, long_name + ".png", F::Png);
  EXPECT_EQ(r.file_name, long_name + ".png");
}

// Cancel sits 250 from the right edge and 58 from the bottom.
TEST_F(ScreenshotSaveDialogTest, EndingsAndTheFolderPicker) {
  // Cancel, close and quit end without accepting; quit is consumed.
  for (auto end : std::vector<std::function<void()>>{[] { PushClick(900 - 250 + 5, 410 - 58 + 5); },
                                                     PushCloseOfDialog, PushQuit}) {
    EXPECT_FALSE(RunDialog({end}, "x.png", F::Png).accepted);
    // No quit event may remain queued after the dialog has consumed one.
    EXPECT_EQ(QueuedQuitEvents(), 0);
  }
  // Escape still lets the rest of the frame's events act: a Save right after it accepts.
  EXPECT_TRUE(RunDialog({[] {
                          PushKey(SDLK_ESCAPE);
                          PressSave();
                        }},
                        "x.png", F::Png)
                  .accepted);

  // Clicking Choose at (800, 160) opens the folder picker. By frame 3 the picker is the newest
  // window, and its confirm button is clicked at 104 from the right and 42 from the bottom of a
  // 780 x 540 window. The Return on frame 8 then accepts the main dialog.
  TempFolder dir;
  dir.Folder("shots");
  ScriptedHeartbeat script;
  std::string picker_title;
  script.At(1, [] { PushClick(900 - 100, 160); });  // Choose
  script.At(3, [&] {
    picker_title = SDL_GetWindowTitle(NewestWindow());
    PushKey(SDLK_DOWN);    // row 1: "shots" (row 0 is "..")
    PushKey(SDLK_RETURN);  // open it
  });
  script.At(5, [] { PushClick(780 - 104 + 5, 540 - 42 + 5); });  // confirm
  script.At(8, [] { PushKey(SDLK_RETURN); });
  const ScreenshotSaveDialogResult r =
      ShowScreenshotSaveDialog(nullptr, dir.path().string(), "a.png", F::Png, 90, 2, true);
  EXPECT_EQ(picker_title, "Select Screenshot Output Folder");
  EXPECT_TRUE(r.accepted);
  EXPECT_EQ(r.folder, (dir.path() / "shots").string());
}

}  // namespace
}  // namespace quarnix::frontend::gui::test
