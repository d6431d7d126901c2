#pragma once

#include <span>

typedef struct _TTF_Font TTF_Font;

namespace quarnix::frontend::gui {

// Font files tried in order until one opens; relative paths are relative to the working folder.
// Each list keeps the locations of the original build and adds where Debian installs the same
// fonts (fonts-pc, fonts-dejavu-core); font files are never copied into the project.

// The monospace text-mode font.
std::span<const char* const> MonospaceFontPaths();
// Status-bar text.
std::span<const char* const> StatusFontPaths();
// The "PAUSED" veil: the first seven status-bar candidates.
std::span<const char* const> PausedFontPaths();
// Menu text.
std::span<const char* const> MenuFontPaths();

// Opens the first candidate that opens at `point_size`, initialising SDL2_ttf when needed; null
// when none does.
TTF_Font* OpenFirstFont(std::span<const char* const> candidates, int point_size);

}  // namespace quarnix::frontend::gui
