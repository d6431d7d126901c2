#pragma once

// Asks for the size, file name and folder of a new hard-disk image. Creates no file: the caller
// does that with the values returned.

#include <cstdint>
#include <string>

#include "sdl_ui/sdl_ui_export.h"

struct SDL_Window;

namespace quarnix::frontend::gui {

struct HddCreateDialogResult {
  bool accepted = false;  // Create, Return or keypad Enter
  uint32_t size_mb = 0;   // at least 1 when accepted
  std::string folder;     // UTF-8, never empty
  std::string file_name;  // UTF-8, never empty
};

// Blocks until the user confirms or cancels. A result that is not accepted holds the default
// size (10 for 0), the initial folder ("." for "") and "disk.img". Returns at once, not accepted,
// when the window or renderer cannot be created.
QUARNIX_SDL_UI_API HddCreateDialogResult ShowSimpleHddCreateDialog(
    SDL_Window* parent, const std::string& initial_folder, unsigned int default_size_mb);

}  // namespace quarnix::frontend::gui
