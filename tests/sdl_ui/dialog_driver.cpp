/*
 * Drives the SDL dialogs under test. Functions push synthetic key, text, mouse, wheel, close and
 * quit events addressed to the newest window. ScriptedHeartbeat, installed as the modal dialog
 * heartbeat, counts frames and runs the actions queued for each frame number. The fixtures choose
 * a video driver through environment variables, which g_env records and StopSdl restores, and they
 * reset the dialog fonts around each test. Further helpers capture the renderer's pixels into a
 * PNG, replace xdg-open with a PATH script that logs its argument, and create and remove temporary
 * folders and working folders.
 */
#include "tests/sdl_ui/dialog_driver.h"

#include <lodepng.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <optional>
#include <thread>

#include "sdl_ui/sdl_dialog_kit.h"
#include "sdl_ui/sdl_modal_runtime.h"

namespace quarnix::frontend::gui::test {

namespace fs = std::filesystem;

namespace {

// NewestWindow scans ids downward from this bound and takes the highest id in use as the newest
// window; ids above it are never found.
constexpr Uint32 kMaxWindowId = 4096;
// About 15 s of dialog frames: far beyond any script, short of the CTest timeout.
constexpr int kSafetyFrames = 1500;

// An ASSERT in a void helper returns only from the helper, but the failure still counts against
// the test.
void Push(SDL_Event& event) { ASSERT_EQ(SDL_PushEvent(&event), 1) << SDL_GetError(); }

// Environment variables that a fixture changes and gives back.
class EnvSaver {
 public:
  // Remember runs before the change, so Restore gives back the value from before the first Set,
  // even when a name is set several times.
  void Set(const char* name, const char* value) {
    Remember(name);
    if (value == nullptr) {
      unsetenv(name);
    } else {
      setenv(name, value, 1);
    }
  }
  // A name that was unset before its first Set is unset again. Clearing the map lets the next
  // fixture start fresh.
  void Restore() {
    for (auto& [name, value] : saved_) {
      if (value) {
        setenv(name.c_str(), value->c_str(), 1);
      } else {
        unsetenv(name.c_str());
      }
    }
    saved_.clear();
  }

 private:
  void Remember(const char* name) {
    if (saved_.count(name) != 0) return;
    const char* value = std::getenv(name);
    saved_[name] = value != nullptr ? std::optional<std::string>(value) : std::nullopt;
  }
  std::map<std::string, std::optional<std::string>> saved_;
};

// Shared by the fixtures in this file; StopSdl restores it at the end of each SdlDialogTest and
// XDisplayTest.
EnvSaver g_env;

fs::path MakeTempDir() {
  std::string pattern = (fs::temp_directory_path() / "quarnix_sdl_ui_XXXXXX").string();
  // mkdtemp fills in the XXXXXX in place and creates the folder; if it fails, an empty path is
  // returned.
  char* made = mkdtemp(pattern.data());
  return made != nullptr ? fs::path(made) : fs::path();
}

void StartSdl() {
  // Font candidates and loaded fonts from an earlier test are dropped before SDL starts.
  detail::SetFontCandidatesForTesting(std::nullopt);
  detail::ResetDialogFontsForTesting();
  ASSERT_EQ(SDL_Init(SDL_INIT_VIDEO), 0) << SDL_GetError();
  // Events left from another test must not reach this one.
  SDL_FlushEvents(SDL_FIRSTEVENT, SDL_LASTEVENT);
}

void StopSdl(bool quit) {
  SetModalDialogHeartbeat({});
  detail::SetFontCandidatesForTesting(std::nullopt);
  detail::ResetDialogFontsForTesting();
  if (quit) SDL_Quit();
  g_env.Restore();
}

void RunXdotool(const std::string& args) {
  const std::string command = "xdotool " + args + " >/dev/null 2>&1";
  ASSERT_EQ(std::system(command.c_str()), 0) << command;
}

}  // namespace

SDL_Window* NewestWindow() {
  for (Uint32 id = kMaxWindowId; id > 0; --id) {
    if (SDL_Window* window = SDL_GetWindowFromID(id)) return window;
  }
  return nullptr;
}

Uint32 NewestWindowId() {
  SDL_Window* window = NewestWindow();
  return window != nullptr ? SDL_GetWindowID(window) : 0;
}

void PushKeyIn(Uint32 window_id, SDL_Keycode key) {
  SDL_Event event{};
  event.type = SDL_KEYDOWN;
  event.key.windowID = window_id;
  event.key.state = SDL_PRESSED;
  event.key.keysym.sym = key;
  // The scancode is derived from the key, so handlers see a consistent press whichever field they
  // read.
  event.key.keysym.scancode = SDL_GetScancodeFromKey(key);
  Push(event);
}

void PushTextIn(Uint32 window_id, const std::string& text) {
  SDL_Event event{};
  event.type = SDL_TEXTINPUT;
  event.text.windowID = window_id;
  // The text field has a fixed size and must hold the terminating zero, so the text must be
  // strictly shorter than the field; the copy includes that zero.
  ASSERT_LT(text.size(), sizeof(event.text.text));
  std::memcpy(event.text.text, text.c_str(), text.size() + 1);
  Push(event);
}

void PushButtonIn(Uint32 window_id, bool down, int x, int y, int clicks, Uint8 button) {
  SDL_Event event{};
  event.type = down ? SDL_MOUSEBUTTONDOWN : SDL_MOUSEBUTTONUP;
  event.button.windowID = window_id;
  event.button.button = button;
  event.button.state = down ? SDL_PRESSED : SDL_RELEASED;
  event.button.clicks = static_cast<Uint8>(clicks);
  event.button.x = x;
  event.button.y = y;
  Push(event);
}

// A press followed at once by a release at the same point.
void PushClickIn(Uint32 window_id, int x, int y, int clicks) {
  PushButtonIn(window_id, true, x, y, clicks);
  PushButtonIn(window_id, false, x, y, clicks);
}

void PushMotionIn(Uint32 window_id, int x, int y) {
  SDL_Event event{};
  event.type = SDL_MOUSEMOTION;
  event.motion.windowID = window_id;
  // The left button is reported as held, so the motion reads as a drag.
  event.motion.state = SDL_BUTTON_LMASK;
  event.motion.x = x;
  event.motion.y = y;
  Push(event);
}

void PushWheelIn(Uint32 window_id, int amount) {
  SDL_Event event{};
  event.type = SDL_MOUSEWHEEL;
  event.wheel.windowID = window_id;
  event.wheel.y = amount;
  event.wheel.direction = SDL_MOUSEWHEEL_NORMAL;
  Push(event);
}

// Each shortcut looks up the newest window at the moment of the push, so a script's events go to
// the dialog opened last.
void PushKey(SDL_Keycode key) { PushKeyIn(NewestWindowId(), key); }
void PushText(const std::string& text) { PushTextIn(NewestWindowId(), text); }
void PushButton(bool down, int x, int y, int clicks, Uint8 button) {
  PushButtonIn(NewestWindowId(), down, x, y, clicks, button);
}
void PushClick(int x, int y, int clicks) { PushClickIn(NewestWindowId(), x, y, clicks); }
void PushWheel(int amount) { PushWheelIn(NewestWindowId(), amount); }

void PushClose(Uint32 window_id) {
  SDL_Event event{};
  event.type = SDL_WINDOWEVENT;
  event.window.windowID = window_id;
  event.window.event = SDL_WINDOWEVENT_CLOSE;
  Push(event);
}

void PushCloseOfDialog() { PushClose(NewestWindowId()); }

void PushQuit() {
  SDL_Event event{};
  event.type = SDL_QUIT;
  Push(event);
}

void WarpPointer(int x, int y) { SDL_WarpMouseInWindow(NewestWindow(), x, y); }

int QueuedQuitEvents() {
  // Pumping first moves pending events into the queue. Peeking with a null buffer then counts the
  // SDL_QUIT events without removing them.
  SDL_PumpEvents();
  return SDL_PeepEvents(nullptr, 0, SDL_PEEKEVENT, SDL_QUIT, SDL_QUIT);
}

Uint32 Rgb(Uint8 r, Uint8 g, Uint8 b) {
  // Opaque ARGB8888, the format CaptureNewestWindow reads pixels in; for example, Rgb(255, 0, 0)
  // is 0xFFFF0000.
  return 0xFF000000u | (Uint32{r} << 16) | (Uint32{g} << 8) | Uint32{b};
}

Capture CaptureNewestWindow() {
  Capture capture;
  SDL_Renderer* renderer = SDL_GetRenderer(NewestWindow());
  // An empty Capture (zero size, no pixels) signals failure, and WritePng refuses it.
  if (renderer == nullptr || SDL_GetRendererOutputSize(renderer, &capture.w, &capture.h) != 0) {
    return capture;
  }
  capture.pixels.resize(static_cast<size_t>(capture.w) * capture.h);
  if (SDL_RenderReadPixels(renderer, nullptr, SDL_PIXELFORMAT_ARGB8888, capture.pixels.data(),
                           capture.w * 4) != 0) {
    capture = Capture{};
  }
  return capture;
}

bool WritePng(const Capture& capture, const fs::path& path) {
  if (capture.pixels.empty()) return false;
  std::vector<unsigned char> rgba;
  rgba.reserve(capture.pixels.size() * 4);
  for (Uint32 p : capture.pixels) {
    // Splits each ARGB pixel into R, G and B bytes and sets alpha to 255, producing the RGBA byte
    // order passed to lodepng.
    rgba.push_back(static_cast<unsigned char>(p >> 16));
    rgba.push_back(static_cast<unsigned char>(p >> 8));
    rgba.push_back(static_cast<unsigned char>(p));
    rgba.push_back(255);
  }
  std::error_code ec;
  // An error here is ignored; a folder that cannot be made shows up as the encode failing.
  fs::create_directories(path.parent_path(), ec);
  return lodepng::encode(path.string(), rgba, static_cast<unsigned>(capture.w),
                         static_cast<unsigned>(capture.h)) == 0;
}

ScriptedHeartbeat::ScriptedHeartbeat() {
  // The destructor clears the heartbeat no matter which one is installed at that point.
  SetModalDialogHeartbeat([this] { Beat(); });
}

ScriptedHeartbeat::~ScriptedHeartbeat() { SetModalDialogHeartbeat({}); }

void ScriptedHeartbeat::At(int frame, std::function<void()> action) {
  // Several actions can share a frame; Beat runs all of them through equal_range.
  actions_.emplace(frame, std::move(action));
}

int ScriptedHeartbeat::FramesOf(Uint32 window_id) const {
  auto it = frames_by_window_.find(window_id);
  return it == frames_by_window_.end() ? 0 : it->second;
}

void ScriptedHeartbeat::Beat() {
  // The first beat is frame 0, so At(1, ...) runs on the second beat. A dialog closed by events
  // pushed at frame 1 therefore leaves the count at 2, as ClosingEvents expects.
  const int frame = frames_++;
  // Counted against the window that is newest before the frame's actions run, since those actions
  // may open or close windows.
  ++frames_by_window_[NewestWindowId()];
  auto [first, last] = actions_.equal_range(frame);
  for (auto it = first; it != last; ++it) it->second();
  if (frame == kSafetyFrames) ADD_FAILURE() << "dialog still open after " << frame << " frames";
  // From frame 1500 on, every beat pushes Escape and a quit so that a stuck dialog ends instead of
  // hanging the run; the failure is reported only at frame 1500.
  if (frame >= kSafetyFrames) {
    PushKey(SDLK_ESCAPE);
    PushQuit();
  }
}

void SdlDialogTest::TearDown() { StopSdl(true); }

// The X driver stays up for the rest of the program: shutting it down unloads the X and GL
// libraries, whose own allocations the leak checker would then report as ours.
void XDisplayTest::TearDown() { StopSdl(false); }

void DummyVideoTest::SetUp() {
  // Clearing both display variables and forcing the dummy driver keeps these tests off any real
  // screen.
  g_env.Set("DISPLAY", nullptr);
  g_env.Set("WAYLAND_DISPLAY", nullptr);
  g_env.Set("SDL_VIDEODRIVER", "dummy");
  g_env.Set("SDL_RENDER_DRIVER", nullptr);
  StartSdl();
}

void NoDisplayTest::SetUp() {
  // The X driver without an X server. (Left to choose, SDL would fall back to its invisible
  // offscreen driver, where a dialog would wait for input that never comes.)
  g_env.Set("DISPLAY", nullptr);
  g_env.Set("WAYLAND_DISPLAY", nullptr);
  g_env.Set("SDL_VIDEODRIVER", "x11");
  // Unlike the other fixtures, this one resets the fonts but does not initialise SDL.
  detail::SetFontCandidatesForTesting(std::nullopt);
  detail::ResetDialogFontsForTesting();
}

void XDisplayTest::SetUp() {
  const char* display = std::getenv("DISPLAY");
  // An empty DISPLAY counts as absent.
  if (display == nullptr || *display == '\0') GTEST_SKIP() << "needs an X display (DISPLAY)";
  g_env.Set("SDL_VIDEODRIVER", "x11");
  StartSdl();
}

void XDisplayTest::MovePointerToScreen(int x, int y) {
  // xdotool exits only after the server has taken the motion, so no --sync (which waits
  // forever when the pointer is already there).
  RunXdotool("mousemove " + std::to_string(x) + " " + std::to_string(y));
}

void XDisplayTest::MovePointerTo(int x, int y) {
  int wx = 0;
  int wy = 0;
  SDL_GetWindowPosition(NewestWindow(), &wx, &wy);
  // Adds the window's screen position to turn window-relative coordinates into screen coordinates.
  MovePointerToScreen(wx + x, wy + y);
}

void XDisplayTest::PressLeft() { RunXdotool("mousedown 1"); }
void XDisplayTest::ReleaseLeft() { RunXdotool("mouseup 1"); }
void XDisplayTest::ClickLeft() { RunXdotool("click 1"); }

FakeXdgOpen::FakeXdgOpen() : dir_(MakeTempDir()), log_(dir_ / "opened.txt") {
  const fs::path script = dir_ / "xdg-open";
  // The script appends its first argument to the log, one line per call, so Opened reads the calls
  // in the order they were made.
  std::ofstream(script) << "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" << log_.string() << "'\n";
  fs::permissions(script, fs::perms::owner_all);
  const char* path = std::getenv("PATH");
  old_path_ = path != nullptr ? path : "";
  // The fake folder goes first in PATH so that it shadows any real xdg-open.
  setenv("PATH", (dir_.string() + ":" + old_path_).c_str(), 1);
}

FakeXdgOpen::~FakeXdgOpen() {
  setenv("PATH", old_path_.c_str(), 1);
  std::error_code ec;
  fs::remove_all(dir_, ec);
}

std::vector<std::string> FakeXdgOpen::Opened(size_t count) const {
  std::vector<std::string> lines;
  // The log may be written after the click, so it is reread up to 200 times, 10 ms apart (about 2
  // s), until count lines appear; on time-out, whatever lines exist are returned.
  for (int tries = 0; tries < 200; ++tries) {
    lines.clear();
    std::ifstream in(log_);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    if (lines.size() >= count) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return lines;
}

TempFolder::TempFolder() : path_(MakeTempDir()) {}

TempFolder::~TempFolder() {
  std::error_code ec;
  fs::remove_all(path_, ec);
}

void TempFolder::File(const std::string& relative, const std::string& contents) {
  const fs::path file = path_ / relative;
  fs::create_directories(file.parent_path());
  std::ofstream(file, std::ios::binary) << contents;
}

void TempFolder::Folder(const std::string& relative) { fs::create_directories(path_ / relative); }

// Changes the process-wide working folder for the object's lifetime. The destructor changes it
// back and ignores any error.
WorkingFolder::WorkingFolder(const fs::path& folder) : previous_(fs::current_path()) {
  fs::current_path(folder);
}

WorkingFolder::~WorkingFolder() {
  std::error_code ec;
  fs::current_path(previous_, ec);
}

}  // namespace quarnix::frontend::gui::test
