#pragma once

// The window's connection to its display server. When it is lost (the X server ended, the
// session or the SSH tunnel dropped), or the server answers a request with an error (as a
// server going away may do first), Xlib's default is to end the process on the spot, which
// skips the shutdown that writes the guest's disks back and saves the CMOS state. Watched, the
// trouble is said on standard error and recorded instead, Xlib answers every later call on a
// dead connection at once, and the main loop ends the run in order.

#include <SDL2/SDL.h>

namespace quarnix::frontend::gui {

// Watches the connection of `window`'s display where SDL shows it through X11; other video
// drivers (offscreen, Wayland) keep their own behaviour. False when there is nothing to watch.
bool WatchDisplayConnection(SDL_Window* window);

// True once the watched connection was lost or failed; nothing may be drawn or released on it
// then.
bool DisplayConnectionLost();

// Showing the window with a bounded wait (sdl_ui/sdl_window_map.h): AskToShowWindow only asks,
// and returns false where it used SDL's own showing instead, which has shown the window; once
// WindowMapped holds, SDL_ShowWindow waits for nothing.
bool AskToShowWindow(SDL_Window* window);
bool WindowMapped(SDL_Window* window);

}  // namespace quarnix::frontend::gui
