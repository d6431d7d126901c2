#pragma once

// A modal folder browser: lists the sub-folders of the folder it shows, walks up and down the
// tree, and returns the shown folder when the confirm button is pressed ("" on cancel).

#include <string>

#include "sdl_ui/sdl_ui_export.h"

struct SDL_Window;

namespace quarnix::frontend::gui {

struct FolderPickerOptions {
  std::string title;           // window title
  std::string subtitle;        // first header line
  std::string confirm_label;   // right-hand button: accepts the shown folder
  std::string cancel_label;    // left-hand button
  std::string initial_folder;  // empty: the working folder

  FolderPickerOptions()
      : title("Select Folder"),
        subtitle("Select destination folder"),
        confirm_label("Select"),
        cancel_label("Cancel") {}
};

// Returns the accepted folder (absolute or relative as the start folder was), or "" when the
// user cancelled or the window or renderer cannot be created. Empty texts in `options` show their
// defaults. GUI thread only.
QUARNIX_SDL_UI_API std::string ShowSimpleFolderPicker(SDL_Window* parent,
                                                      const FolderPickerOptions& options);

}  // namespace quarnix::frontend::gui
