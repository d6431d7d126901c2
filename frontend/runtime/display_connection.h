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

// Showing a window so that the wait for it has a bound. SDL's own showing on X11 asks the server
// to map the window and waits, with no bound, for the word that it is mapped: a window manager
// that was slow to map it, or never did, held the program there, deaf to a stop signal.
// AskToShowWindow only asks; it returns false where it used SDL's own showing instead (video
// drivers other than X11), which has shown the window. Once WindowMapped holds, SDL_ShowWindow
// finds the window mapped and waits for nothing. A window that SDL was not told of is shown all
// the same when the window manager maps it, and SDL learns of it from the map's event.
bool AskToShowWindow(SDL_Window* window);
bool WindowMapped(SDL_Window* window);

}  // namespace quarnix::frontend::gui
