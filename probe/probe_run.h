#pragma once

#include <cstdint>
#include <deque>

#include "machine/machine.h"
#include "probe/probe_options.h"

namespace quarnix::frontend::probe {

// One tick of the trace tail: the machine's tick counter after the tick, the instruction the
// CPU state names, the registers after the tick and the first three bytes of the instruction.
struct TraceRow {
  uint64_t t = 0;
  uint16_t cs = 0, ip = 0;
  uint8_t op = 0;
  uint16_t ax = 0, bx = 0, cx = 0, dx = 0, sp = 0, bp = 0, si = 0, di = 0, ds = 0, es = 0, ss = 0;
  uint8_t b0 = 0, b1 = 0, b2 = 0;
};

struct RunResult {
  bool stopped_on_break = false;
  std::deque<TraceRow> trace_tail;  // oldest first
};

// Runs the machine as the options say: all ticks at once, or tick by tick with the space
// injection, trace tail, watches (their lines go to standard output), limits and breakpoint.
// A stop signal (StopSignals) ends either kind of run early.
RunResult RunProbe(machine::Machine& m, const ProbeOptions& options);

}  // namespace quarnix::frontend::probe
