#pragma once

#include <SDL2/SDL.h>

#include <string>

namespace quarnix::frontend::gui::detail {

// The output-folder choice of the screenshot and hard-disk dialogs: runs the folder picker with
// their title and subtitle, "Use" and "Cancel", starting at `folder`, and replaces `folder` with
// the answer unless the picker was cancelled.
void PickOutputFolder(SDL_Window* parent, const char* title, const char* subtitle,
                      std::string& folder);

}  // namespace quarnix::frontend::gui::detail
