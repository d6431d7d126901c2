#pragma once

// Drives the dialogs without a person: a heartbeat that runs scripted actions on chosen frames
// (pushing SDL events, moving the pointer), helpers that build the events, and the fixtures that
// start SDL under the dummy video driver (no display at all) or on the X display.

#include <SDL2/SDL.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace quarnix::frontend::gui::test {

// The newest window that exists: the innermost open dialog.
SDL_Window* NewestWindow();
Uint32 NewestWindowId();

// Input events naming the newest window.
void PushKey(SDL_Keycode key);
void PushText(const std::string& text);
void PushButton(bool down, int x, int y, int clicks = 1, Uint8 button = SDL_BUTTON_LEFT);
void PushClick(int x, int y, int clicks = 1);  // press and release
void PushWheel(int amount);
// The same naming the window `window_id` (0: no window), as events of another window of the
// program reach a dialog's queue.
void PushKeyIn(Uint32 window_id, SDL_Keycode key);
void PushTextIn(Uint32 window_id, const std::string& text);
void PushButtonIn(Uint32 window_id, bool down, int x, int y, int clicks = 1,
                  Uint8 button = SDL_BUTTON_LEFT);
void PushClickIn(Uint32 window_id, int x, int y, int clicks = 1);
void PushMotionIn(Uint32 window_id, int x, int y);
void PushWheelIn(Uint32 window_id, int amount);
void PushClose(Uint32 window_id);
void PushCloseOfDialog();
void PushQuit();
// Puts the pointer over the newest window at (x, y) in window pixels. Under the dummy driver this
// is how a dialog learns the pointer position and gets the mouse focus.
void WarpPointer(int x, int y);
// Number of SDL_QUIT events still queued.
int QueuedQuitEvents();

// Reads the newest window's renderer back as 0xAARRGGBB pixels.
struct Capture {
  int w = 0;
  int h = 0;
  std::vector<Uint32> pixels;
  Uint32 At(int x, int y) const { return pixels[static_cast<size_t>(y) * w + x]; }
};
Capture CaptureNewestWindow();
Uint32 Rgb(Uint8 r, Uint8 g, Uint8 b);
// Writes a capture as a PNG.
bool WritePng(const Capture& capture, const std::filesystem::path& path);

// A modal heartbeat that counts frames (across every dialog it sees) and runs the actions planned
// for each frame. After a safety limit it pushes quit events, so a broken test ends instead of
// hanging.
class ScriptedHeartbeat {
 public:
  ScriptedHeartbeat();
  ~ScriptedHeartbeat();
  void At(int frame, std::function<void()> action);
  int frames() const { return frames_; }
  // Frames seen by the window with this id.
  int FramesOf(Uint32 window_id) const;
  // One dialog frame: runs the actions planned for it. Public for callers that install a
  // heartbeat of their own and call this from it.
  void Beat();

 private:
  int frames_ = 0;
  std::multimap<int, std::function<void()>> actions_;
  std::map<Uint32, int> frames_by_window_;
};

// Stops SDL, forgets the dialog fonts and gives back the environment after each test.
class SdlDialogTest : public ::testing::Test {
 protected:
  void TearDown() override;
};

// SDL under the dummy video driver with DISPLAY removed: nothing reaches an X server, and the
// platform message box fails at once instead of waiting for a person.
class DummyVideoTest : public SdlDialogTest {
 protected:
  void SetUp() override;
};

// No display at all and SDL video not started: the dialogs fail to open their windows and must
// return their cancel values without crashing.
class NoDisplayTest : public SdlDialogTest {
 protected:
  void SetUp() override;
};

// SDL on the X display (the Xvfb of `make test`); skipped when DISPLAY is not set.
class XDisplayTest : public SdlDialogTest {
 protected:
  void SetUp() override;
  void TearDown() override;
  // Moves the real pointer (XTest, through xdotool) to window pixels of the newest window.
  void MovePointerTo(int x, int y);
  void MovePointerToScreen(int x, int y);
  void PressLeft();
  void ReleaseLeft();
  void ClickLeft();
};

// An `xdg-open` first on PATH, for its lifetime, that only writes down what it was asked to
// open (SDL_OpenURL).
class FakeXdgOpen {
 public:
  FakeXdgOpen();
  ~FakeXdgOpen();
  FakeXdgOpen(const FakeXdgOpen&) = delete;
  FakeXdgOpen& operator=(const FakeXdgOpen&) = delete;
  // The addresses opened so far, in the order written down; SDL starts the opener in the
  // background, so this waits up to about two seconds for `count` of them.
  std::vector<std::string> Opened(size_t count) const;

 private:
  std::filesystem::path dir_;
  std::filesystem::path log_;
  std::string old_path_;
};

// A temporary folder removed at destruction.
class TempFolder {
 public:
  TempFolder();
  ~TempFolder();
  const std::filesystem::path& path() const { return path_; }
  // Creates a file (and its folders) below the folder.
  void File(const std::string& relative, const std::string& contents = "");
  void Folder(const std::string& relative);

 private:
  std::filesystem::path path_;
};

// Changes the working folder for its lifetime.
class WorkingFolder {
 public:
  explicit WorkingFolder(const std::filesystem::path& folder);
  ~WorkingFolder();

 private:
  std::filesystem::path previous_;
};

}  // namespace quarnix::frontend::gui::test
