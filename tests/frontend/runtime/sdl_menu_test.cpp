#include "frontend/runtime/sdl_menu.h"

#include <gtest/gtest.h>

#include <memory>

#include "frontend/render/menu_panel.h"

namespace quarnix::frontend::gui {
namespace {

SDL_Event KeyDown(SDL_Keycode sym) {
  SDL_Event e{};
  e.type = SDL_KEYDOWN;
  e.key.keysym.sym = sym;
  return e;
}

TEST(SdlMenuTest, EscapeClosesAnOpenMenuOnly) {
  SdlMenu menu;
  EXPECT_FALSE(menu.ProcessEvent(KeyDown(SDLK_ESCAPE), 2.0f));
  menu.open_menu = 2;
  menu.open_submenu = 5;
  menu.open_nested = 3;
  menu.pending_action = 12;
  EXPECT_FALSE(menu.ProcessEvent(KeyDown(SDLK_a), 2.0f));
  EXPECT_TRUE(menu.ProcessEvent(KeyDown(SDLK_ESCAPE), 2.0f));
  EXPECT_EQ(menu.open_menu, -1);
  EXPECT_EQ(menu.open_submenu, -1);
  EXPECT_EQ(menu.open_nested, -1);
  // Closing keeps the chosen command until the main loop takes it.
  EXPECT_EQ(menu.ConsumePendingAction(), 12);
  EXPECT_EQ(menu.ConsumePendingAction(), 0);
}

TEST(SdlMenuTest, HeightIsFixed) {
  const SdlMenu menu;
  EXPECT_EQ(menu.HeightPx(1.0f), 38);
  EXPECT_EQ(menu.HeightPx(3.5f), 38);
}

// The bar drawn by the software renderer into a surface: its fill, its bottom line, and
// nothing below it.
TEST(SdlMenuTest, RendersTheBar) {
  std::unique_ptr<SDL_Surface, decltype(&SDL_FreeSurface)> surface(
      SDL_CreateRGBSurfaceWithFormat(0, 640, 100, 32, SDL_PIXELFORMAT_ARGB8888), SDL_FreeSurface);
  ASSERT_NE(surface, nullptr) << SDL_GetError();
  std::unique_ptr<SDL_Renderer, decltype(&SDL_DestroyRenderer)> renderer(
      SDL_CreateSoftwareRenderer(surface.get()), SDL_DestroyRenderer);
  ASSERT_NE(renderer, nullptr) << SDL_GetError();
  SDL_SetRenderDrawColor(renderer.get(), 0, 0, 0, 255);
  SDL_RenderClear(renderer.get());
  SdlMenu menu;
  menu.Render(nullptr, renderer.get(), 640, 2.0f);
  SDL_RenderPresent(renderer.get());
  const auto pixel = [&](int x, int y) {
    return static_cast<const uint32_t*>(surface->pixels)[y * surface->pitch / 4 + x] & 0xFFFFFF;
  };
  EXPECT_EQ(pixel(600, 2), 0x1C1E22u);
  EXPECT_EQ(pixel(600, 37), 0x525860u);
  EXPECT_EQ(pixel(600, 38), 0u);
  EXPECT_EQ(pixel(2, 2), 0x1C1E22u);  // no title cell is highlighted without an open menu

  menu.open_menu = 1;
  menu.Render(nullptr, renderer.get(), 640, 2.0f);
  EXPECT_EQ(pixel(97 + 2, 2), 0x343A42u);
  EXPECT_EQ(pixel(2, 2), 0x1C1E22u);
  ShutdownMenuText();
}

}  // namespace
}  // namespace quarnix::frontend::gui
