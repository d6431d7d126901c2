#include "frontend/runtime/display_connection.h"

#include <atomic>
#include <cstdio>

#include "sdl_ui/sdl_window_map.h"

namespace quarnix::frontend::gui {
namespace {

std::atomic<bool> g_lost{false};

#if defined(SDL_VIDEO_DRIVER_X11)
// Xlib calls these on the thread whose call met the trouble, and its own ones end the process.
// A server that goes away often answers a last request with an error before the connection
// breaks; a broken connection calls the error handler first (Xlib's says "XIO: fatal IO
// error") and then the display's exit handler. Returning from each leaves the display marked
// dead, and Xlib then answers every call on it at once.
int OnRequestError(Display* display, XErrorEvent* event) {
  char text[256] = {};
  XGetErrorText(display, event->error_code, text, sizeof text);
  std::fprintf(stderr, "The display answered a request (major opcode %d) with an error: %s\n",
               event->request_code, text);
  g_lost.store(true);
  return 0;
}
int OnConnectionError(Display*) {
  std::fprintf(stderr, "The connection to the display was lost\n");
  g_lost.store(true);
  return 0;
}
void OnConnectionLost(Display*, void*) { g_lost.store(true); }
#endif

}  // namespace

bool WatchDisplayConnection(SDL_Window* window) {
  g_lost.store(false);
#if defined(SDL_VIDEO_DRIVER_X11)
  Display* display = nullptr;
  Window id = 0;
  if (!window_map::X11WindowOf(window, display, id)) return false;
  XSetErrorHandler(&OnRequestError);
  XSetIOErrorHandler(&OnConnectionError);
  XSetIOErrorExitHandler(display, &OnConnectionLost, nullptr);
  return true;
#else
  (void)window;
  return false;
#endif
}

bool DisplayConnectionLost() { return g_lost.load(); }

bool AskToShowWindow(SDL_Window* window) { return window_map::AskToMapWindow(window); }

bool WindowMapped(SDL_Window* window) { return window_map::WindowMapped(window); }

}  // namespace quarnix::frontend::gui
