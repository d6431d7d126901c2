#pragma once

// Modal pickers of one existing file: a floppy image, a hard-disk image, a shader file or a
// TrueType/OpenType font. Each lists one folder at a time (its parent, its sub-folders and the
// files that pass its filter) and returns the chosen file's path in the form of the folder it
// came from (relative stays relative), or "" when the user cancels or the window cannot be
// created.

#include <string>

#include "sdl_ui/sdl_ui_export.h"

struct SDL_Window;

namespace quarnix::frontend::gui {

// `start_folder` may name a folder, a file (its folder is used) or nothing (the picker's default:
// "floppies", the working folder, the working folder, "data/ttf" respectively).
QUARNIX_SDL_UI_API std::string ShowSimpleFloppyFilePicker(SDL_Window* parent,
                                                          const std::string& start_folder);
QUARNIX_SDL_UI_API std::string ShowSimpleHddFilePicker(SDL_Window* parent,
                                                       const std::string& start_folder);
QUARNIX_SDL_UI_API std::string ShowSimpleShaderFilePicker(SDL_Window* parent,
                                                          const std::string& start_folder);
QUARNIX_SDL_UI_API std::string ShowSimpleTtfFilePicker(SDL_Window* parent,
                                                       const std::string& start_folder);

}  // namespace quarnix::frontend::gui
