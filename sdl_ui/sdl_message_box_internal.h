#pragma once

#include <SDL2/SDL_ttf.h>

#include <string>
#include <vector>

namespace quarnix::frontend::gui::detail {

// Breaks `text` into lines no wider than max(wrap_width, 40) in `font`: spaces and tabs separate
// words (runs collapse), a line feed ends a line (blank lines stay), a word wider than the width
// stands alone. Never returns an empty vector.
std::vector<std::string> WrapText(TTF_Font* font, const std::string& text, int wrap_width);

}  // namespace quarnix::frontend::gui::detail
