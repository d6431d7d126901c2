#pragma once

#include <span>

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

}  // namespace quarnix::frontend::gui
