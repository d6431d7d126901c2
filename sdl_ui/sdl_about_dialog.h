#pragma once

// The About box: product name, contact and author lines, two link rows and the build facts.
// Closes on Escape, its close button or a quit request.

#include "sdl_ui/sdl_ui_export.h"

struct SDL_Window;

namespace quarnix::frontend::gui {

// Blocks until the box is closed. The scale is accepted and not used (sizes are fixed pixels).
QUARNIX_SDL_UI_API void ShowSimpleAboutDialog(SDL_Window* parent, float scale);

}  // namespace quarnix::frontend::gui
