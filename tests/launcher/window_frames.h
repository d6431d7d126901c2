#pragma once

// How often a window is drawn, counted from outside the program by the X server's damage
// reports.

#include <chrono>

struct _XDisplay;

namespace quarnix::launcher::testing {

class WindowDrawCounter {
 public:
  WindowDrawCounter();
  ~WindowDrawCounter();
  WindowDrawCounter(const WindowDrawCounter&) = delete;
  WindowDrawCounter& operator=(const WindowDrawCounter&) = delete;

  // False without a display or without the damage extension.
  bool ready() const { return display_ != nullptr && event_base_ >= 0; }
  // The times the window was drawn into during `span`, one for each presented frame; -1 when
  // the window cannot be watched.
  int CountDraws(unsigned long window, std::chrono::milliseconds span);

 private:
  ::_XDisplay* display_ = nullptr;
  int event_base_ = -1;
};

}  // namespace quarnix::launcher::testing
