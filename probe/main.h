#pragma once

#include "core/export.h"

namespace quarnix::frontend {

// The headless probe: builds one machine, loads the BIOS ROM and a floppy, runs a number of
// CPU steps with optional breakpoint, limits, trace tail, watches and one injected space key,
// and prints a key=value report on standard output. SIGINT and SIGTERM stop the run early; the
// report and the machine's normal end (which writes the floppy image back) still follow.
// Returns the process exit status: 0 after the report or --help, 2 for a bad or missing
// argument, 3 when the BIOS does not load, 4 when the floppy does not, 5 when the floppy's
// changes cannot be written back to its image file, and 128 + the signal number after a run
// that a signal stopped. `quarnix_frontend --help` lists the options.
QUARNIX_FRONTEND_API int RunCliFrontendMain(int argc, char** argv);

}  // namespace quarnix::frontend
