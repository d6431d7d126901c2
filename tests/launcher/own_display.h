#pragma once

// A display server of a test's own: Xvfb on a display number it finds free itself, kept as it is
// when its last client leaves (-noreset: starting afresh, it refused connections meanwhile), with a
// window manager when the test asks for one. The test can take it away from under a window,
// give it a screen size of its own, and change its keyboard's lock keys without touching the
// display the other tests share. Everything it starts is ended by its PID.

#include <sys/types.h>

#include <optional>
#include <string>

struct _XDisplay;

namespace quarnix::launcher::testing {

class OwnDisplay {
 public:
  // `screen` as Xvfb takes it: width x height x depth.
  explicit OwnDisplay(const std::string& screen = "800x600x24");
  ~OwnDisplay();
  OwnDisplay(const OwnDisplay&) = delete;
  OwnDisplay& operator=(const OwnDisplay&) = delete;

  const std::string& name() const { return name_; }  // empty when none started
  // Ends the server (and the window manager with it).
  void End();

  // Whether the window manager the tests use (openbox) is installed: without it they skip.
  static bool WindowManagerInstalled();
  // Starts openbox on the display and waits until it manages it and maps windows; false when
  // openbox is not installed or does not come up.
  bool StartWindowManager();

  // Makes this the display of the process (DISPLAY) and of the programs it starts, until the
  // object goes; it also opens the connection that SetNumLock uses.
  bool MakeCurrent();

  // Makes the test the display's window manager, one that shows no window: it takes the map
  // requests of every window (only one client can) and leaves them unanswered, as a manager that
  // a busy host holds back does. False when another window manager runs. Needs MakeCurrent.
  bool TakeMapRequests();
  // Maps the windows whose map requests it took, as such a manager does once it goes on.
  void MapWhatWasAsked();

  // Switches the keyboard's Num Lock as a user does in another window: the lock state changes
  // without a key event reaching any window. Needs MakeCurrent first.
  bool SetNumLock(bool on);

 private:
  bool Running();

  pid_t pid_ = -1;
  pid_t window_manager_pid_ = -1;
  std::string name_;
  std::optional<std::string> previous_display_;
  bool made_current_ = false;
  ::_XDisplay* connection_ = nullptr;
};

}  // namespace quarnix::launcher::testing
