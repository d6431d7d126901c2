#pragma once

#include <SDL2/SDL_rect.h>

#include <string>

#include "core/export.h"
#include "frontend/runtime/options.h"

namespace quarnix::frontend::gui {

// The windowed front end: opens the window, builds and boots the machine from the options,
// runs it on the "emu-core" thread while this thread (which becomes "gui-main") draws frames
// and handles input, and shuts down in order when the window closes, a stop signal comes or the
// display is lost. Returns the process's exit status. The statuses and their causes are listed
// in one place, the "Exit status" table of docs/gui.md: a new status goes there.
QUARNIX_FRONTEND_API int RunGui(Options options);

// True for host names that only this machine reaches: "localhost", 127.0.0.0/8 and "::1" (also
// written "[::1]").
bool IsLoopbackHost(const std::string& host);

// The window's inside for a guest picture of `width` x `height` at `scale`: the picture, the
// menu bar and `overlay_px` above it, the status bar (max(28, 12 x scale)) below.
struct WindowSize {
  int width = 0;
  int height = 0;
};
WindowSize WindowSizeAtScale(int width, int height, double scale, int menu_height,
                             int overlay_px);

// `scale` when its window fits into `area`, else the largest lower multiple of a quarter whose
// window does; 0.25 when none does.
double ScaleThatFits(int width, int height, double scale, int menu_height, int overlay_px,
                     const SDL_Rect& area);

// Where a `width` x `height` window asked to start at (x, y) goes on `area`: moved just enough to
// lie wholly on it; centred on an axis where the position is INT32_MIN (not set) or the window
// is larger than the area.
SDL_Point PlaceWholeOnArea(const SDL_Rect& area, int x, int y, int width, int height);

}  // namespace quarnix::frontend::gui
