/*
 * Counts how often an X window is drawn by watching the server's damage reports on a connection of
 * its own to $DISPLAY. The constructor opens that connection and finds where the damage
 * extension's events are numbered. Each CountDraws call makes a damage object for the window,
 * counts its reports over the span, and destroys it again.
 */
#include "tests/launcher/window_frames.h"

#include <X11/Xlib.h>
#include <X11/extensions/Xdamage.h>
#include <poll.h>

#include <algorithm>

namespace quarnix::launcher::testing {

WindowDrawCounter::WindowDrawCounter() {
  display_ = XOpenDisplay(nullptr);
  int error_base = 0;
  if (display_ != nullptr && !XDamageQueryExtension(display_, &event_base_, &error_base)) {
    // A missing damage extension leaves the base negative, so ready() is false and CountDraws
    // returns -1.
    event_base_ = -1;
  }
}

WindowDrawCounter::~WindowDrawCounter() {
  if (display_ != nullptr) XCloseDisplay(display_);
}

int WindowDrawCounter::CountDraws(unsigned long window, std::chrono::milliseconds span) {
  if (!ready() || window == 0) return -1;
  // One report each time the damaged area stops being empty; taking the damage away after
  // each report makes the next drawing report again.
  const Damage damage = XDamageCreate(display_, window, XDamageReportNonEmpty);
  // Empties the damage first, so only drawing after this point makes a report.
  XDamageSubtract(display_, damage, None, None);
  XSync(display_, False);
  int draws = 0;
  const auto end = std::chrono::steady_clock::now() + span;
  for (auto now = std::chrono::steady_clock::now(); now < end;
       now = std::chrono::steady_clock::now()) {
    while (XPending(display_) > 0) {
      XEvent event;
      XNextEvent(display_, &event);
      // Any other event on the connection is skipped.
      if (event.type != event_base_ + XDamageNotify) continue;
      ++draws;
      XDamageSubtract(display_, damage, None, None);
      XFlush(display_);
    }
    pollfd fd{ConnectionNumber(display_), POLLIN, 0};
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - now);
    // Sleeps until the server sends something or the span ends. The floor of 1 ms keeps a
    // remainder under a millisecond (0.4 ms becomes 0) from turning into a zero timeout that
    // spins.
    poll(&fd, 1, static_cast<int>(std::max<long long>(1, left.count())));
  }
  XDamageDestroy(display_, damage);
  XSync(display_, False);
  return draws;
}

}  // namespace quarnix::launcher::testing
