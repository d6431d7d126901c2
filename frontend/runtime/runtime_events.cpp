#include "frontend/runtime/runtime_events.h"

#include "frontend/runtime/sdl_menu.h"
#include "machine/machine.h"

namespace quarnix::frontend::gui {

void ProcessSdlEvents(const std::shared_ptr<spdlog::logger>&, SdlMenu&, machine::Machine&,
                      RuntimeEventState& state) {
  SDL_Event event;
  while (SDL_PollEvent(&event)) {
    if (event.type == SDL_QUIT && state.loop_running) *state.loop_running = false;
  }
}

void ApplyMouseCaptureMode(SDL_Window* window, bool captured) {
  if (window == nullptr) return;
  SDL_SetWindowGrab(window, captured ? SDL_TRUE : SDL_FALSE);
  SDL_SetRelativeMouseMode(captured ? SDL_TRUE : SDL_FALSE);
  SDL_ShowCursor(captured ? 0 : 1);
}

}  // namespace quarnix::frontend::gui
