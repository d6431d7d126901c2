#pragma once

// What a quarnix_gui window shows, read from outside the program: the window's pixels from
// the X server, and the guest's text read back from the picture by matching each character
// cell against the built-in pixel font.

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

struct _XDisplay;

namespace quarnix::launcher::testing {

struct WindowPicture {
  int width = 0;
  int height = 0;
  std::vector<uint32_t> argb;  // 0xAARRGGBB, row-major
  uint32_t At(int x, int y) const { return argb[static_cast<size_t>(y) * width + x]; }
};

// The top-level window of one process on $DISPLAY. The window is redirected off screen, so
// that its pixels can be read even where other windows cover it.
class WindowGrabber {
 public:
  WindowGrabber();
  ~WindowGrabber();
  WindowGrabber(const WindowGrabber&) = delete;
  WindowGrabber& operator=(const WindowGrabber&) = delete;

  bool connected() const { return display_ != nullptr; }
  // Connects anew to $DISPLAY (another display than before, say), forgetting the window.
  void Reconnect();
  // Looks for the mapped window whose _NET_WM_PID is `pid`; true once found.
  bool Attach(pid_t pid);
  // The window's pixels; nothing, and the window forgotten until the next Attach, when it is
  // gone or not shown.
  std::optional<WindowPicture> Grab();
  // The window found by the last Attach; 0 when none.
  unsigned long window() const { return window_; }

 private:
  ::_XDisplay* display_ = nullptr;
  unsigned long window_ = 0;
};

// The bars around the guest picture at scale 1.
inline constexpr int kMenuBarHeight = 38;
inline constexpr int kStatusBarHeight = 28;

// The text cells of the guest picture (80 columns of 8 x 16 pixels, 25 rows) in a window drawn
// in the pixel layout with the pixel font: the 640 x 400 picture is stretched into the 4:3 box
// between the menu bar and the status bar. Unreadable cells give '?'.
std::vector<std::string> ReadGuestText(const WindowPicture& window, int menu_bar_height,
                                       int status_bar_height);

// The rows joined by line feeds, for messages.
std::string JoinRows(const std::vector<std::string>& rows);

// The last row with text on it, without its trailing blanks: where a DOS prompt's cursor is
// while a line is typed. Empty when every row is blank.
std::string CursorRow(const std::vector<std::string>& rows);

}  // namespace quarnix::launcher::testing
