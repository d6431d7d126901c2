#pragma once

// The modal heartbeat: while a dialog of this library runs its own event loop, the caller's main
// loop is blocked. The caller installs a callable before it opens a dialog (and clears it after);
// every dialog frame runs it once so the caller's window keeps being drawn behind the dialog.

#include <functional>

#include "sdl_ui/sdl_ui_export.h"

namespace quarnix::frontend::gui {

// Installs the callable that dialog loops run once per frame; an empty function clears it. The
// previous callable is destroyed under the heartbeat lock, so its destructor must not call back
// into these functions. Safe from any thread.
QUARNIX_SDL_UI_API void SetModalDialogHeartbeat(std::function<void()> heartbeat);

// Runs the installed callable once (without the lock held, so it may install another one);
// nothing when none is installed. An exception from the callable propagates to the caller.
QUARNIX_SDL_UI_API void PumpModalDialogHeartbeat();

}  // namespace quarnix::frontend::gui
