#pragma once

#include <csignal>

namespace quarnix::frontend::probe {

// SIGINT and SIGTERM as an orderly stop: while a StopSignals lives, the first of them only asks
// the run to stop, so that the probe still prints its report and ends the machine as usual
// (which writes the floppy image back). The handler is reset after that first signal, so a
// second one ends the process at once. The previous handlers come back with the destructor.
class StopSignals {
 public:
  StopSignals();
  ~StopSignals();
  StopSignals(const StopSignals&) = delete;
  StopSignals& operator=(const StopSignals&) = delete;

  // The signal that asked for the stop, or 0.
  static int Received();

 private:
  struct sigaction old_interrupt_ {};
  struct sigaction old_terminate_ {};
};

}  // namespace quarnix::frontend::probe
