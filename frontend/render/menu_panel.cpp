/*
 * Draws drop-down menu panels with SDL and renders their labels through SDL_ttf. DrawText opens
 * the menu font lazily on first use and keeps one texture per text, colour and renderer in a
 * process-wide cache, so labels redrawn every frame are rasterised once. DrawSubMenuPanel paints
 * the background, outline, highlight, check squares, separators and submenu arrows, and calls
 * DrawText for each label. ShutdownMenuText releases the cache and the font, after which the next
 * DrawText reopens the font.
 */
#include "frontend/render/menu_panel.h"

#include <SDL2/SDL_ttf.h>

#include <algorithm>
#include <string>
#include <vector>

#include "frontend/render/font_paths.h"

namespace quarnix::frontend::gui {

namespace {

constexpr int kPanelWidth = 315;
constexpr int kRowHeight = 38;
constexpr int kMenuPointSize = 16;
constexpr int kSeparatorInsetPx = 8;
constexpr SDL_Color kPanelFill = {26, 29, 34, 255};
constexpr SDL_Color kPanelOutline = {96, 103, 112, 255};
constexpr SDL_Color kHighlight = {58, 66, 76, 255};
constexpr SDL_Color kItemText = {232, 236, 240, 255};
constexpr SDL_Color kDisabledText = {110, 116, 126, 255};

// One cached label texture, stored with the key it was made for and its pixel size so that drawing
// needs no query of the texture.
struct MenuTextTexture {
  SDL_Renderer* renderer;
  SDL_Texture* texture;
  std::string text;
  SDL_Color colour;
  int point_size;
  int width;
  int height;
};

std::vector<MenuTextTexture>& GetMenuTextTextureCache() {
  static std::vector<MenuTextTexture> cache;
  return cache;
}

struct MenuFontState {
  TTF_Font* font = nullptr;
  int size = 0;
};

MenuFontState& GetMenuFontState() {
  static MenuFontState state;
  return state;
}

bool SameColour(SDL_Color a, SDL_Color b) {
  return a.r == b.r && a.g == b.g && a.b == b.b && a.a == b.a;
}

void SetColour(SDL_Renderer* renderer, SDL_Color c) {
  SDL_SetRenderDrawColor(renderer, c.r, c.g, c.b, c.a);
}

}  // namespace

void DrawText(SDL_Renderer* renderer, const char* text, int x, int y, SDL_Color colour) {
  if (renderer == nullptr || text == nullptr || text[0] == '\0') return;
  std::vector<MenuTextTexture>& cache = GetMenuTextTextureCache();
  // Checking only the first entry is enough: a renderer change clears the whole cache, so all
  // entries share one renderer.
  if (!cache.empty() && cache.front().renderer != renderer) {
    // SDL destroyed these textures together with the renderer they were made for.
    cache.clear();
  }
  const MenuTextTexture* entry = nullptr;
  for (const MenuTextTexture& e : cache) {
    if (e.renderer == renderer && e.point_size == kMenuPointSize && SameColour(e.colour, colour) &&
        e.text == text) {
      entry = &e;
      break;
    }
  }
  if (entry == nullptr) {
    MenuFontState& font = GetMenuFontState();
    if (font.font == nullptr) {
      font.font = OpenFirstFont(MenuFontPaths(), kMenuPointSize);
      // If no font opens, nothing is drawn, and the next call tries again.
      if (font.font == nullptr) return;
      font.size = kMenuPointSize;
    }
    SDL_Surface* surface = TTF_RenderUTF8_Blended(font.font, text, colour);
    if (surface == nullptr) return;
    SDL_Texture* texture = SDL_CreateTextureFromSurface(renderer, surface);
    // The size is read before the surface is freed.
    const int w = surface->w;
    const int h = surface->h;
    SDL_FreeSurface(surface);
    if (texture == nullptr) return;
    cache.push_back({renderer, texture, text, colour, kMenuPointSize, w, h});
    // Taken after push_back, which may move the earlier entries.
    entry = &cache.back();
  }
  const SDL_Rect dst = {x, y, entry->width, entry->height};
  SDL_RenderCopy(renderer, entry->texture, nullptr, &dst);
}

void DrawSubMenuPanel(SDL_Renderer* renderer, int x, int y, const SubMenuView& view, int mouse_x,
                      int mouse_y, int highlighted) {
  if (renderer == nullptr) return;
  const int count = std::clamp(view.count, 0, SubMenuView::kMaxItems);
  const SDL_Rect panel = {x, y, kPanelWidth, kRowHeight * count};
  SetColour(renderer, kPanelFill);
  SDL_RenderFillRect(renderer, &panel);
  SetColour(renderer, kPanelOutline);
  SDL_RenderDrawRect(renderer, &panel);
  for (int i = 0; i < count; ++i) {
    const SubMenuView::Item& item = view.items[i];
    const int top = y + kRowHeight * i;
    if (item.separator) {
      SetColour(renderer, kPanelOutline);
      SDL_RenderDrawLine(renderer, x + kSeparatorInsetPx, top + kRowHeight / 2,
                         x + kPanelWidth - kSeparatorInsetPx, top + kRowHeight / 2);
      continue;
    }
    // The hit test uses the panel's horizontal extent and this row's 38-pixel band; a
    // `highlighted` of -1 matches no row.
    const bool under_mouse =
        mouse_x >= x && mouse_x < x + kPanelWidth && mouse_y >= top && mouse_y < top + kRowHeight;
    if (i == highlighted || under_mouse) {
      SetColour(renderer, kHighlight);
      const SDL_Rect row = {x, top, kPanelWidth, kRowHeight};
      SDL_RenderFillRect(renderer, &row);
    }
    const SDL_Color colour = item.disabled ? kDisabledText : kItemText;
    SetColour(renderer, colour);
    if (item.selected) {
      // A 5 x 5 square covering rows 17..21, centred on the row's middle line at 19.
      const SDL_Rect check = {x + 4, top + 17, 5, 5};
      SDL_RenderFillRect(renderer, &check);
    }
    DrawText(renderer, item.label, x + 10, top + 10, colour);
    if (item.has_submenu) {
      SetColour(renderer, colour);
      // Vertical lines of length 2n + 1, shrinking toward the right, form a triangle: 17 pixels
      // tall at x + 299, narrowing to a single-pixel tip at x + 307 on the row's middle line.
      for (int n = 8; n >= 0; --n) {
        SDL_RenderDrawLine(renderer, x + 307 - n, top + 19 - n, x + 307 - n, top + 19 + n);
      }
    }
  }
}

void ShutdownMenuText() {
  for (MenuTextTexture& e : GetMenuTextTextureCache()) SDL_DestroyTexture(e.texture);
  GetMenuTextTextureCache().clear();
  MenuFontState& font = GetMenuFontState();
  if (font.font != nullptr) TTF_CloseFont(font.font);
  font = {};
}

}  // namespace quarnix::frontend::gui
