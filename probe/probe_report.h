#pragma once

#include "machine/machine.h"
#include "probe/probe_options.h"
#include "probe/probe_run.h"

namespace quarnix::frontend::probe {

// Prints the report on standard output: the run's end (tick count, CPU state, flags,
// interrupts, stop reason, trace tail), the step trace after a breakpoint stop (which runs
// the machine further), then the disk service record, fixed guest locations, the INT 0Eh
// pointer chain and the memory dumps.
void PrintProbeReport(machine::Machine& m, const ProbeOptions& options, const RunResult& run);

}  // namespace quarnix::frontend::probe
