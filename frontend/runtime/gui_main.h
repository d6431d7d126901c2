#pragma once

#include <string>

#include "core/export.h"
#include "frontend/runtime/options.h"

namespace quarnix::frontend::gui {

// The windowed front end: opens the window, builds and boots the machine from the options,
// runs it on the "emu-core" thread while this thread (which becomes "gui-main") draws frames
// and handles input, and shuts down in order on a window close or SIGINT/SIGTERM. Returns the
// exit status: 0 after a normal end, a start-up failure code (1-8, 10-16), or 666 after the
// unknown-opcode stop (a shell sees 666 & 255 = 154).
QUARNIX_FRONTEND_API int RunGui(Options options);

// True for host names that only this machine reaches: "localhost", 127.0.0.0/8 and "::1".
bool IsLoopbackHost(const std::string& host);

}  // namespace quarnix::frontend::gui
