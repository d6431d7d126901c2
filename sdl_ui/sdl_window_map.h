#pragma once

// Showing a hidden window without SDL's unbounded wait. SDL's own showing on X11 asks the server
// to map the window and then waits, with no bound, for the word that it is mapped: a window
// manager that a busy host held back, or one that never mapped the window, held the program
// there, its other windows undrawn and deaf to a stop signal. AskToMapWindow only asks; the
// caller looks again from its own loop until WindowMapped holds, and SDL_ShowWindow then finds
// the window mapped and waits for nothing. A window that SDL was not told of is shown all the
// same when the window manager maps it, and SDL learns of it from the map's event.
//
// Header only, and for source files alone (it brings in Xlib's names): the dialogs and the GUI
// runtime's own window show their windows the same way, and the library exports only its dialog
// interface.

#include <SDL2/SDL.h>
#include <SDL2/SDL_syswm.h>

namespace quarnix::frontend::gui::window_map {

#if defined(SDL_VIDEO_DRIVER_X11)
// The X11 display and window of `window`; false when SDL shows it through another driver.
inline bool X11WindowOf(SDL_Window* window, Display*& display, Window& id) {
  SDL_SysWMinfo info;
  SDL_VERSION(&info.version);
  if (window == nullptr || !SDL_GetWindowWMInfo(window, &info) ||
      info.subsystem != SDL_SYSWM_X11 || info.info.x11.display == nullptr) {
    return false;
  }
  display = info.info.x11.display;
  id = info.info.x11.window;
  return true;
}
#endif

// Asks the display to map `window`; false where SDL's own showing was used instead (video
// drivers other than X11), which has shown the window.
inline bool AskToMapWindow(SDL_Window* window) {
#if defined(SDL_VIDEO_DRIVER_X11)
  Display* display = nullptr;
  Window id = 0;
  if (X11WindowOf(window, display, id)) {
    XMapRaised(display, id);  // as SDL maps it
    XFlush(display);
    return true;
  }
#endif
  SDL_ShowWindow(window);
  return false;
}

inline bool WindowMapped(SDL_Window* window) {
#if defined(SDL_VIDEO_DRIVER_X11)
  Display* display = nullptr;
  Window id = 0;
  XWindowAttributes attributes{};
  // Viewable or not yet (its frame still hidden), as SDL's own look counts a mapped window.
  return X11WindowOf(window, display, id) && XGetWindowAttributes(display, id, &attributes) != 0 &&
         attributes.map_state != IsUnmapped;
#else
  (void)window;
  return false;
#endif
}

}  // namespace quarnix::frontend::gui::window_map
