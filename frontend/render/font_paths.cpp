/*
 * Holds the lists of font files tried for the text-mode grid, the status bar, the "PAUSED" veil
 * and the menu, and opens the first file that loads at a given size. The status list is the shared
 * utils::kUiFontCandidates. The menu list is a compile-time copy of it with one entry replaced.
 * The paused list is a prefix of the status list. SDL2_ttf is initialised on the first open.
 */
#include "frontend/render/font_paths.h"

#include <SDL2/SDL_ttf.h>

#include <array>
#include <iterator>

#include "utils/font_candidates.h"

namespace quarnix::frontend::gui {

namespace {

constexpr const char* kMonospaceFontPaths[] = {
    "./data/ttf/PxPlus_IBM_VGA8.ttf",
    "data/ttf/PxPlus_IBM_VGA8.ttf",
    ".\\data\\ttf\\PxPlus_IBM_VGA8.ttf",
    "/usr/share/fonts/pc/Px_IBM_VGA8.ttf",
};

constexpr const auto& kStatusFontPaths = utils::kUiFontCandidates;

// The menu's list spells one Arch Linux location differently; it is kept as it was.
constexpr std::array<const char*, std::size(kStatusFontPaths)> BuildMenuFontPaths() {
  std::array<const char*, std::size(kStatusFontPaths)> paths{};
  // Every entry is copied so that the menu list matches the status list except at index 5. That
  // index requires the shared list to hold at least six entries.
  for (size_t i = 0; i < paths.size(); ++i) paths[i] = kStatusFontPaths[i];
  paths[5] = "/usr/share/fonts/TTF/DeJaVuSans.ttf";
  return paths;
}
constexpr auto kMenuFontPaths = BuildMenuFontPaths();

// PausedFontPaths takes this many entries from the start of the status list, so that list must
// hold at least seven.
constexpr size_t kPausedFontCount = 7;

}  // namespace

std::span<const char* const> MonospaceFontPaths() { return kMonospaceFontPaths; }
std::span<const char* const> StatusFontPaths() { return kStatusFontPaths; }
std::span<const char* const> PausedFontPaths() {
  return std::span<const char* const>(kStatusFontPaths).first(kPausedFontCount);
}
std::span<const char* const> MenuFontPaths() { return kMenuFontPaths; }

TTF_Font* OpenFirstFont(std::span<const char* const> candidates, int point_size) {
  // TTF_Init returns 0 on success. A failed initialisation gives null before any path is tried.
  if (!TTF_WasInit() && TTF_Init() != 0) return nullptr;
  for (const char* path : candidates) {
    // The first file that opens wins and later paths are never tried. The caller owns the returned
    // font and closes it with TTF_CloseFont.
    if (TTF_Font* font = TTF_OpenFont(path, point_size)) return font;
  }
  return nullptr;
}

}  // namespace quarnix::frontend::gui
