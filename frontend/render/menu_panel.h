#pragma once

#include <SDL2/SDL.h>

namespace quarnix::frontend::gui {

// The drop-down panel of one menu as the menu bar builds it each frame.
struct SubMenuView {
  struct Item {
    const char* label = "";
    bool disabled = false;
    bool has_submenu = false;  // draws a right-pointing arrow
    bool selected = false;     // draws a check square
    bool separator = false;    // a dividing line: no label, never highlighted
  };
  static constexpr int kMaxItems = 8;
  Item items[kMaxItems];
  int count = 0;
};

// Draws the panel at (x, y): 315 pixels wide, 38 per item; the item under the mouse or at
// `highlighted` (-1: none) is highlighted, unless it is a separator.
void DrawSubMenuPanel(SDL_Renderer* renderer, int x, int y, const SubMenuView& view, int mouse_x,
                      int mouse_y, int highlighted);

// Draws one line of menu text at (x, y) in the 16-point menu font; textures are kept per text
// and colour.
void DrawText(SDL_Renderer* renderer, const char* text, int x, int y, SDL_Color colour);

// Destroys the cached menu textures and closes the menu font; call before the renderer is
// destroyed.
void ShutdownMenuText();

}  // namespace quarnix::frontend::gui
