#include "frontend/runtime/sdl_menu.h"

#include "frontend/render/menu_panel.h"

namespace quarnix::frontend::gui {

namespace {

constexpr const char* kTopMenus[] = {"Machine", "Drives", "View", "Help"};
constexpr int kTitleCellWidthPx = 97;
constexpr int kTitleTextInsetPx = 10;
constexpr SDL_Color kBarColour = {28, 30, 34, 255};
constexpr SDL_Color kBarLineColour = {82, 88, 96, 255};
constexpr SDL_Color kTitleActiveColour = {52, 58, 66, 255};
constexpr SDL_Color kTextColour = {232, 236, 240, 255};

void SetColour(SDL_Renderer* renderer, SDL_Color c) {
  SDL_SetRenderDrawColor(renderer, c.r, c.g, c.b, c.a);
}

}  // namespace

bool SdlMenu::ProcessEvent(const SDL_Event& event, float) {
  if (event.type == SDL_KEYDOWN && event.key.keysym.sym == SDLK_ESCAPE && open_menu != -1) {
    Close();
    return true;
  }
  return false;
}

void SdlMenu::Render(SDL_Window* window, SDL_Renderer* renderer, int window_width, float) {
  if (renderer == nullptr || window_width <= 0) return;
  SDL_SetRenderDrawBlendMode(renderer, SDL_BLENDMODE_NONE);
  SetColour(renderer, kBarColour);
  const SDL_Rect bar = {0, 0, window_width, kBarHeightPx};
  SDL_RenderFillRect(renderer, &bar);
  SetColour(renderer, kBarLineColour);
  SDL_RenderDrawLine(renderer, 0, kBarHeightPx - 1, window_width, kBarHeightPx - 1);

  int mouse_x = -1, mouse_y = -1;
  if (window != nullptr && SDL_GetMouseFocus() == window) SDL_GetMouseState(&mouse_x, &mouse_y);
  for (int i = 0; i < 4; ++i) {
    const SDL_Rect cell = {kTitleCellWidthPx * i, 0, kTitleCellWidthPx, kBarHeightPx};
    const SDL_Point pointer = {mouse_x, mouse_y};
    if (open_menu == i || SDL_PointInRect(&pointer, &cell)) {
      SetColour(renderer, kTitleActiveColour);
      SDL_RenderFillRect(renderer, &cell);
    }
    DrawText(renderer, kTopMenus[i], cell.x + kTitleTextInsetPx, kTitleTextInsetPx, kTextColour);
  }
}

int SdlMenu::ConsumePendingAction() {
  const int action = pending_action;
  pending_action = 0;
  return action;
}

int SdlMenu::HeightPx(float) const { return kBarHeightPx; }

void SdlMenu::Close() {
  open_menu = -1;
  open_submenu = -1;
  open_nested = -1;
}

}  // namespace quarnix::frontend::gui
