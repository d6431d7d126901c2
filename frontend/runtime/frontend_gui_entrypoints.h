#pragma once

#include "core/export.h"
#include "frontend/runtime/options.h"

namespace quarnix::frontend {

// The windowed front end from a command line (quarnix_gui passes its arguments unchanged):
// the options are the built-in defaults, overwritten by the stored settings, overwritten by
// the command line, whose settings-backed values are written back to the settings store.
// Returns the exit status of the run (see RunGui); --help and invalid sizes end the process
// from the option parser (status 0 and 2).
QUARNIX_FRONTEND_API int RunGuiFrontendMain(int argc, char** argv);

// The same with offscreen mode forced on: a hidden window and the software renderer.
QUARNIX_FRONTEND_API int RunGuiOffscreenFrontendMain(int argc, char** argv);

// The options of a run: the stored settings over the built-in defaults, then the parsed
// command line over both; writes the settings-backed values the command line gave back to the
// settings store. `offscreen` forces offscreen mode on.
gui::Options MergeStartupOptions(const gui::Options& parsed, bool offscreen);

}  // namespace quarnix::frontend
