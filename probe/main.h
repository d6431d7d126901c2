#pragma once

#include "core/export.h"

namespace quarnix::frontend {

// The headless probe: builds one machine, loads the BIOS ROM and a floppy, runs a number of
// CPU steps with optional breakpoint, limits, trace tail, watches and one injected space key,
// and prints a key=value report on standard output. Returns the process exit status: 0 after
// the report or --help, 2 for a bad or missing argument, 3 when the BIOS does not load, 4 when
// the floppy does not. `quarnix_frontend --help` lists the options.
QUARNIX_FRONTEND_API int RunCliFrontendMain(int argc, char** argv);

}  // namespace quarnix::frontend
