/*
 * Installs one handler for SIGINT and SIGTERM that only stores the signal number in a
 * sig_atomic_t, which the run loops poll through Received. The constructor clears it first, so a
 * signal seen under an earlier StopSignals does not stop a new run.
 */
#include "probe/probe_signals.h"

namespace quarnix::frontend::probe {
namespace {

volatile std::sig_atomic_t g_received = 0;

extern "C" void RecordStopSignal(int signal) { g_received = signal; }

}  // namespace

StopSignals::StopSignals() {
  g_received = 0;
  struct sigaction action {};
  action.sa_handler = &RecordStopSignal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESETHAND;
  sigaction(SIGINT, &action, &old_interrupt_);
  sigaction(SIGTERM, &action, &old_terminate_);
}

StopSignals::~StopSignals() {
  sigaction(SIGINT, &old_interrupt_, nullptr);
  sigaction(SIGTERM, &old_terminate_, nullptr);
}

int StopSignals::Received() { return g_received; }

}  // namespace quarnix::frontend::probe
