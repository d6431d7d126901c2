/*
 * Opens the hard-disk creation dialog under the dummy video driver and scripts it frame by frame
 * with a ScriptedHeartbeat, then checks the HddCreateDialogResult it returns. Each case builds its
 * own heartbeat before the call, so frame 1 is always the dialog's first frame, and typing is
 * planned for a frame before the one that presses Enter. Coordinates are pixels of the newest
 * window, which is the create dialog or, once it is open, the folder picker stacked above it. The
 * cases cover the cancel paths, text editing of the size and name fields, Create firing on
 * release, and the nested folder picker.
 */
#include <gtest/gtest.h>

#include "sdl_ui/sdl_hdd_create_dialog.h"
#include "tests/sdl_ui/dialog_driver.h"

namespace quarnix::frontend::gui::test {
namespace {

// Inherits the dummy-driver setup, so no X server is touched and every window is invisible.
class HddCreateDialogTest : public DummyVideoTest {};

// Each push is one key event; the size field opens showing "128" and the name field "disk.img",
// which is why the cases use 3 and 8.
void Backspaces(int n) {
  for (int i = 0; i < n; ++i) PushKey(SDLK_BACKSPACE);
}

// Opened with an empty folder and size 0, the dialog is expected to report ".", 10 MB and
// "disk.img" on every way out, including after text was typed.
TEST_F(HddCreateDialogTest, CancelKeepsTheOpeningValues) {
  struct Case {
    const char* name;
    std::function<void()> action;
  } cases[] = {
      {"Escape", [] { PushKey(SDLK_ESCAPE); }},
      {"close button", [] { PushCloseOfDialog(); }},
      {"quit request", [] { PushQuit(); }},
      {"Cancel button, after typing",
       [] {
         PushText("77");
         // (625, 330) lies on the Cancel button; the typed "77" must not reach the result.
         PushClick(625, 330);
       }},
  };
  for (const Case& c : cases) {
    ScriptedHeartbeat script;
    script.At(1, c.action);
    const HddCreateDialogResult result = ShowSimpleHddCreateDialog(nullptr, "", 0);
    EXPECT_FALSE(result.accepted) << c.name;
    EXPECT_EQ(result.size_mb, 10u) << c.name;
    EXPECT_EQ(result.folder, ".") << c.name;
    EXPECT_EQ(result.file_name, "disk.img") << c.name;
    // The quit-request case must leave no SDL_QUIT behind in the queue.
    EXPECT_EQ(QueuedQuitEvents(), 0) << c.name;
  }
}

// Every case opens with size 128 in folder "/images" and accepts with Enter on frame 2; the
// expected values show how the typing on frame 1 was filtered.
TEST_F(HddCreateDialogTest, TypedValuesAreReturnedOnAccept) {
  struct Case {
    const char* name;
    std::function<void()> typing;
    uint32_t size_mb;
    const char* file_name;
  } cases[] = {
      {"Enter at once", [] {}, 128, "disk.img"},
      {"keypad Enter", [] {}, 128, "disk.img"},
      {"emptied size keeps the default", [] { Backspaces(3); }, 128, "disk.img"},
      {"zero gives 1",
       [] {
         // Three backspaces empty "128"; "0" is then raised to the minimum of 1.
         Backspaces(3);
         PushText("0");
       },
       1, "disk.img"},
      {"ten nines saturate",
       [] {
         // The ten digits exceed 4294967295, the largest 32-bit value, so the size saturates
         // there.
         Backspaces(3);
         PushText("9999999999");
       },
       4294967295u, "disk.img"},
      {"letters ignored, first ten digits kept",
       [] {
         // Letters are dropped, so "x1y2" adds "12"; the next twelve digits fill the field only up
         // to ten digits, giving 1234567890.
         Backspaces(3);
         PushText("x1y2");
         PushText("345678901234");
       },
       1234567890u, "disk.img"},
      {"name filtered",
       [] {
         // Tab moves focus from the size to the name field.
         PushKey(SDLK_TAB);
         Backspaces(8);
         // ':', '*' and '?' are dropped, leaving "abc.img".
         PushText("a:b*c?.img");
       },
       128, "abc.img"},
      {"emptied name gives disk.img",
       [] {
         PushKey(SDLK_TAB);
         // Twenty backspaces on an 8-byte name overshoot; the empty name falls back to "disk.img".
         Backspaces(20);
       },
       128, "disk.img"},
      {"Tab twice returns to the size",
       [] {
         // Focus cycles through two fields, so the second Tab returns to the size and "4" is
         // appended to "128", giving 1284.
         PushKey(SDLK_TAB);
         PushKey(SDLK_TAB);
         PushText("4");
       },
       1284, "disk.img"},
      {"a press on the name field activates it",
       [] {
         // A press at (300, 150) is inside the name field; the typed "2" lands at the end of
         // "disk.img".
         PushButton(true, 300, 150);
         PushText("2");
       },
       128, "disk.img2"},
      {"Backspace removes a whole character",
       [] {
         PushKey(SDLK_TAB);
         Backspaces(8);
         // Types two two-byte UTF-8 characters around a "t"; one backspace must remove both bytes
         // of the last one.
         PushText("\xC3\xA9t\xC3\xA9");
         PushKey(SDLK_BACKSPACE);
       },
       128, "\xC3\xA9t"},
  };
  for (const Case& c : cases) {
    ScriptedHeartbeat script;
    script.At(1, c.typing);
    // Captures `c` by reference, which stays valid because the dialog runs to completion inside
    // this loop iteration; only the "keypad Enter" case uses the keypad key.
    script.At(
        2, [&] { PushKey(std::string(c.name) == "keypad Enter" ? SDLK_KP_ENTER : SDLK_RETURN); });
    // The folder is expected back exactly as passed.
    const HddCreateDialogResult result = ShowSimpleHddCreateDialog(nullptr, "/images", 128);
    EXPECT_TRUE(result.accepted) << c.name;
    EXPECT_EQ(result.size_mb, c.size_mb) << c.name;
    EXPECT_EQ(result.folder, "/images") << c.name;
    EXPECT_EQ(result.file_name, c.file_name) << c.name;
  }
}

// Create spans to (849, 357) inclusive; the dialog acts only when the left button is released over
// it.
TEST_F(HddCreateDialogTest, CreateActsOnRelease) {
  {
    // Pressed on Create, released elsewhere: nothing; then Escape.
    ScriptedHeartbeat script;
    script.At(1, [] {
      PushButton(true, 760, 330);
      PushButton(false, 500, 300);
    });
    // Frames 2 and 3 give the ignored release time to show no effect before Escape closes the
    // dialog as cancelled.
    script.At(3, [] { PushKey(SDLK_ESCAPE); });
    EXPECT_FALSE(ShowSimpleHddCreateDialog(nullptr, "f", 64).accepted);
  }
  {
    // Pressed elsewhere, released on Create (its bottom-right pixel): accepted.
    ScriptedHeartbeat script;
    script.At(1, [] {
      PushButton(true, 500, 300);
      // The press started outside Create, yet releasing on its last pixel still accepts with the
      // opening size.
      PushButton(false, 849, 357);
    });
    const HddCreateDialogResult result = ShowSimpleHddCreateDialog(nullptr, "f", 64);
    EXPECT_TRUE(result.accepted);
    EXPECT_EQ(result.size_mb, 64u);
  }
}

// The nested picker is another dialog window; the heartbeat keeps counting frames across both, so
// the later frames in each plan belong to whichever window is newest then.
TEST_F(HddCreateDialogTest, FolderComesFromTheFolderPicker) {
  TempFolder dir;
  dir.Folder("out");
  const std::string start = (dir.path() / "out").string();
  {
    // Cancelling the picker keeps the folder.
    ScriptedHeartbeat script;
    std::string picker_title;
    // (700, 200) is the Choose button, which opens the folder picker by frame 3.
    script.At(1, [] { PushClick(700, 200); });  // Choose
    script.At(3, [&] {
      // The newest window at frame 3 is the picker, so its title identifies which picker was
      // opened.
      picker_title = SDL_GetWindowTitle(NewestWindow());
      PushKey(SDLK_ESCAPE);
    });
    // By frame 6 the picker is closed and Return reaches the create dialog, which accepts with the
    // folder unchanged.
    script.At(6, [] { PushKey(SDLK_RETURN); });
    const HddCreateDialogResult result = ShowSimpleHddCreateDialog(nullptr, start, 32);
    EXPECT_EQ(picker_title, "Select HDD Output Folder");
    EXPECT_TRUE(result.accepted);
    EXPECT_EQ(result.folder, start);
  }
  {
    // The picker starts at the folder field; going up and confirming there changes it.
    ScriptedHeartbeat script;
    // A click on the folder field also opens the picker, starting in that folder.
    script.At(1, [] { PushClick(300, 200); });                     // the folder field itself
    script.At(3, [] { PushKey(SDLK_RETURN); });                    // opens ".." (row 0)
    // The confirm button sits 104 and 42 pixels in from the right and bottom edges of the 780 x
    // 540 picker; the +5 lands inside it.
    script.At(5, [] { PushClick(780 - 104 + 5, 540 - 42 + 5); });  // confirm
    script.At(8, [] { PushKey(SDLK_RETURN); });
    const HddCreateDialogResult result = ShowSimpleHddCreateDialog(nullptr, start, 32);
    EXPECT_TRUE(result.accepted);
    // After opening ".", the confirmed folder is the parent of "out", which is the temporary
    // folder itself.
    EXPECT_EQ(result.folder, dir.path().string());
  }
}

}  // namespace
}  // namespace quarnix::frontend::gui::test
