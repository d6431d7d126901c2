/*
 * Tests SdlMenu, the menu bar's state: open_menu (a bar title), open_submenu (a View row whose
 * side panel is open), open_nested (a row of that panel with its own panel), and a pending action
 * code that ConsumePendingAction hands out once. ProcessEvent returns whether the menu used an
 * event. The table test starts from preset state, feeds events and checks the flag, the indices
 * and the code. All geometry uses fixed 38-pixel rows whatever the scale. The bar is 38 high,
 * titles are 97 wide from x 0, and each drop-down or panel is 315 wide. The render tests draw with
 * SDL's software renderer into a surface and sample pixels.
 */
#include "frontend/runtime/sdl_menu.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "frontend/render/menu_panel.h"

namespace quarnix::frontend::gui {
namespace {

// Zero-initialises the event, so every field besides the type and key is 0.
SDL_Event Key(SDL_Keycode sym) {
  SDL_Event e{};
  e.type = SDL_KEYDOWN;
  e.key.keysym.sym = sym;
  return e;
}

SDL_Event Move(int x, int y) {
  SDL_Event e{};
  e.type = SDL_MOUSEMOTION;
  e.motion.x = x;
  e.motion.y = y;
  return e;
}

// The button defaults to left, the only button the menu takes.
SDL_Event Button(Uint32 type, int x, int y, Uint8 button = SDL_BUTTON_LEFT) {
  SDL_Event e{};
  e.type = type;
  e.button.button = button;
  e.button.x = x;
  e.button.y = y;
  return e;
}

SDL_Event Up(int x, int y, Uint8 button = SDL_BUTTON_LEFT) {
  return Button(SDL_MOUSEBUTTONUP, x, y, button);
}

SDL_Event Down(int x, int y, Uint8 button = SDL_BUTTON_LEFT) {
  return Button(SDL_MOUSEBUTTONDOWN, x, y, button);
}

// The middle of row `row` of a panel whose top is `top`.
int RowY(int top, int row) { return top + 38 * row + 19; }

// kFpsTop is the top of View row 3: 38 + 3 * 38 = 152 = 38 * 4. The Renderer (row 4) and Shaders
// (row 5) panels follow the same rule.
constexpr int kDropTop = 38;
constexpr int kFpsTop = 38 * 4;  // the FPS panel opens level with View row 3
constexpr int kRendererTop = 38 * 5;
constexpr int kShadersTop = 38 * 6;

// -1 means nothing open, and an empty shader means no active shader. Brace lists such as {2, 5, 3,
// 12, false, "crt.glsl"} fill these fields in declaration order.
struct MenuSetup {
  int open_menu = -1;
  int open_submenu = -1;
  int open_nested = -1;
  int pending = 0;
  bool opengl = false;
  const char* shader = "";
};

// Titles start at 0, 97, 194 and 291, so x 100 is Drives and x 387 is the last pixel of Help. A
// drop-down spans its title's x plus 315; side panels start at 509 and nested panels at 824. The
// last case opens Machine twice: the Machine row 0 click leaves code 1 pending, and the row 3
// click replaces it with 4.
TEST(SdlMenuTest, EventsTable) {
  struct Case {
    const char* name;
    MenuSetup setup;
    std::vector<SDL_Event> events;
    bool consumed;  // by the last event
    int open_menu, open_submenu, open_nested;
    int pending;
  };
  // Opens View (2) with its Shaders panel (row 5); configure_open also opens the nested panel of
  // the active shader, Shaders row 3.
  const MenuSetup shaders_open = {2, 5, -1, 0, false, "crt.glsl"};
  const MenuSetup configure_open = {2, 5, 3, 0, false, "crt.glsl"};
  // clang-format off
  const Case cases[] = {
      // Keys.
      {"escape with nothing open", {}, {Key(SDLK_ESCAPE)}, false, -1, -1, -1, 0},
      {"escape closes all and keeps the code", {2, 5, 3, 12, false, "crt.glsl"},
       {Key(SDLK_ESCAPE)}, true, -1, -1, -1, 12},
      {"another key with a menu open", {0}, {Key(SDLK_a)}, false, 0, -1, -1, 0},
      // Left presses: the menu's where their release is, and they change nothing.
      {"left press on a title", {}, {Down(10, 10)}, true, -1, -1, -1, 0},
      {"left press on the bar right of the titles", {}, {Down(700, 37)}, true, -1, -1, -1, 0},
      {"left press in a drop-down", {0}, {Down(10, 50)}, true, 0, -1, -1, 0},
      {"left press beside an open drop-down", {2, 5, 3}, {Down(700, 500)}, true, 2, 5, 3, 0},
      {"left press below the bar, nothing open", {}, {Down(10, 38)}, false, -1, -1, -1, 0},
      // Buttons that are never the menu's.
      {"right press on a title", {}, {Down(10, 10, SDL_BUTTON_RIGHT)}, false, -1, -1, -1, 0},
      {"middle press in a drop-down", {0}, {Down(10, 50, SDL_BUTTON_MIDDLE)}, false,
       0, -1, -1, 0},
      {"right release in a drop-down", {0}, {Up(10, 50, SDL_BUTTON_RIGHT)}, false, 0, -1, -1, 0},
      {"release below the bar, nothing open", {}, {Up(10, 50)}, false, -1, -1, -1, 0},
      // Clicks on the bar.
      {"click on a title opens it", {}, {Up(10, 10)}, true, 0, -1, -1, 0},
      {"click on the last pixel of Help", {}, {Up(387, 37)}, true, 3, -1, -1, 0},
      {"click on the open title closes it", {0}, {Up(96, 10)}, true, -1, -1, -1, 0},
      {"click on another title switches", {2, 4}, {Up(100, 10)}, true, 1, -1, -1, 0},
      {"click right of the titles, nothing open", {}, {Up(388, 10)}, true, -1, -1, -1, 0},
      {"click right of the titles closes", configure_open, {Up(700, 5)}, true, -1, -1, -1, 0},
      // Clicks below the bar.
      {"click beside the Machine drop-down", {0}, {Up(315, 50)}, true, -1, -1, -1, 0},
      {"click below the Help drop-down", {3}, {Up(300, 76)}, true, -1, -1, -1, 0},
      {"View separator keeps the menu open", {2}, {Up(250, RowY(kDropTop, 2))}, true, 2, -1, -1, 0},
      {"View FPS row opens its panel", {2}, {Up(250, RowY(kDropTop, 3))}, true, 2, 3, -1, 0},
      {"View open row closes its panel", {2, 3}, {Up(250, RowY(kDropTop, 3))}, true, 2, -1, -1, 0},
      {"View Shaders row replaces FPS", {2, 3}, {Up(250, RowY(kDropTop, 5))}, true, 2, 5, -1, 0},
      {"FPS 50", {2, 3}, {Up(600, RowY(kFpsTop, 2))}, true, -1, -1, -1, 14},
      {"OpenGL row disabled keeps the menu open", {2, 4}, {Up(600, RowY(kRendererTop, 1))},
       true, 2, 4, -1, 0},
      {"OpenGL row enabled", {2, 4, -1, 0, true}, {Up(600, RowY(kRendererTop, 1))},
       true, -1, -1, -1, 17},
      {"below the Renderer panel closes", {2, 4, -1, 0, true}, {Up(600, RowY(kRendererTop, 2))},
       true, -1, -1, -1, 0},
      {"Shaders panel without a shader has three rows", {2, 5}, {Up(600, RowY(kShadersTop, 3))},
       true, -1, -1, -1, 0},
      {"Select file...", shaders_open, {Up(600, RowY(kShadersTop, 2))}, true, -1, -1, -1, 20},
      {"active shader row opens the nested panel", shaders_open,
       {Up(600, RowY(kShadersTop, 3))}, true, 2, 5, 3, 0},
      {"active shader row closes the nested panel", configure_open,
       {Up(600, RowY(kShadersTop, 3))}, true, 2, 5, -1, 0},
      {"Configure", configure_open, {Up(1138, RowY(kShadersTop, 3))}, true, -1, -1, -1, 21},
      {"where Configure would be, panel closed", shaders_open,
       {Up(900, RowY(kShadersTop, 3))}, true, -1, -1, -1, 0},
      {"right of the nested panel", configure_open, {Up(1139, RowY(kShadersTop, 3))},
       true, -1, -1, -1, 0},
      {"a new choice replaces one not taken", {},
       {Up(10, 10), Up(10, RowY(kDropTop, 0)), Up(10, 10), Up(10, RowY(kDropTop, 3))},
       true, -1, -1, -1, 4},
      // Pointer motion.
      {"motion over the bar, nothing open", {}, {Move(100, 10)}, false, -1, -1, -1, 0},
      {"motion along the bar switches menus", {0}, {Move(200, 10)}, true, 2, -1, -1, 0},
      {"motion over the open title changes nothing", {2, 4}, {Move(200, 10)}, true, 2, 4, -1, 0},
      {"motion right of the titles changes nothing", {2, 4}, {Move(400, 10)}, true, 2, 4, -1, 0},
      {"motion over a View panel row", {2}, {Move(250, RowY(kDropTop, 4))}, true, 2, 4, -1, 0},
      {"motion over a View command row resets", configure_open, {Move(250, RowY(kDropTop, 1))},
       true, 2, -1, -1, 0},
      {"motion over Drives", {1}, {Move(411, RowY(kDropTop, 4))}, true, 1, -1, -1, 0},
      {"motion beside Drives", {1}, {Move(412, RowY(kDropTop, 4))}, false, 1, -1, -1, 0},
      {"motion onto the active shader row", shaders_open, {Move(509, RowY(kShadersTop, 3))},
       true, 2, 5, 3, 0},
      {"motion onto another side-panel row", configure_open, {Move(823, RowY(kShadersTop, 0))},
       true, 2, 5, -1, 0},
      {"motion over the nested panel", configure_open, {Move(900, RowY(kShadersTop, 3))},
       true, 2, 5, 3, 0},
      {"motion below the nested panel", configure_open, {Move(900, RowY(kShadersTop, 4))},
       false, 2, 5, 3, 0},
      {"motion below the Renderer panel", {2, 4}, {Move(600, RowY(kRendererTop, 2))},
       false, 2, 4, -1, 0},
      {"motion left of the View drop-down", {2, 3}, {Move(100, 200)}, false, 2, 3, -1, 0},
  };
  // clang-format on
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh menu for each case, so no state carries over between cases.
    SdlMenu menu;
    menu.open_menu = c.setup.open_menu;
    menu.open_submenu = c.setup.open_submenu;
    menu.open_nested = c.setup.open_nested;
    menu.pending_action = c.setup.pending;
    menu.opengl_available = c.setup.opengl;
    menu.active_shader = c.setup.shader;
    bool consumed = false;
    // Only the last event's result is checked. Scale 2.0 still gives 38-pixel rows because the
    // height is fixed.
    for (const SDL_Event& e : c.events) consumed = menu.ProcessEvent(e, 2.0f);
    EXPECT_EQ(consumed, c.consumed);
    EXPECT_EQ(menu.open_menu, c.open_menu);
    EXPECT_EQ(menu.open_submenu, c.open_submenu);
    EXPECT_EQ(menu.open_nested, c.open_nested);
    EXPECT_EQ(menu.ConsumePendingAction(), c.pending);
    // A second call returns 0, so taking the code also clears it.
    EXPECT_EQ(menu.ConsumePendingAction(), 0);
  }
}

// Every row that gives a command, clicked with its menu open, in its first and last pixel.
TEST(SdlMenuTest, EveryCommandRowGivesItsCode) {
  // x is the first or last column of the panel (for example 314 ends Machine's drop-down), and top
  // + 38 * row is the top of the row.
  struct Case {
    int menu, submenu;
    int x, top, row;
    int code;
  };
  // clang-format off
  const Case cases[] = {
      // Machine, Drives, Help
      {0, -1, 0, kDropTop, 0, 1}, {0, -1, 314, kDropTop, 1, 2}, {0, -1, 0, kDropTop, 2, 3},
      {0, -1, 0, kDropTop, 3, 4}, {0, -1, 0, kDropTop, 4, 5}, {0, -1, 0, kDropTop, 5, 22},
      {1, -1, 97, kDropTop, 0, 6}, {1, -1, 411, kDropTop, 1, 7}, {1, -1, 97, kDropTop, 2, 23},
      {1, -1, 97, kDropTop, 3, 24}, {1, -1, 97, kDropTop, 4, 8}, {3, -1, 291, kDropTop, 0, 9},
      // View and its side panels
      {2, -1, 194, kDropTop, 0, 10}, {2, -1, 508, kDropTop, 1, 11},
      {2, 3, 509, kFpsTop, 0, 12}, {2, 3, 823, kFpsTop, 1, 13},
      {2, 3, 509, kFpsTop, 2, 14}, {2, 3, 509, kFpsTop, 3, 15},
      {2, 4, 509, kRendererTop, 0, 16}, {2, 5, 509, kShadersTop, 0, 18},
      {2, 5, 509, kShadersTop, 1, 19}, {2, 5, 509, kShadersTop, 2, 20},
  };
  // clang-format on
  for (const Case& c : cases) {
    // 0 and 37 are the first and last pixel rows of a 38-pixel row, so each row's bounds are
    // checked exactly.
    for (int dy : {0, 37}) {
      SCOPED_TRACE(testing::Message() << "menu " << c.menu << " panel " << c.submenu << " row "
                                      << c.row << " dy " << dy);
      SdlMenu menu;
      menu.open_menu = c.menu;
      menu.open_submenu = c.submenu;
      EXPECT_TRUE(menu.ProcessEvent(Up(c.x, c.top + 38 * c.row + dy), 1.0f));
      EXPECT_EQ(menu.ConsumePendingAction(), c.code);
      // Every command row also closes the whole menu.
      EXPECT_EQ(menu.open_menu, -1);
    }
  }
}

// SidePanel(view_row) describes the panel a View row opens. Rows 3, 4 and 5 have one, and any
// other row gives a count of 0.
TEST(SdlMenuTest, SidePanelRowsAndFlags) {
  struct Row {
    std::string label;
    bool disabled, nested, checked;
  };
  struct Case {
    const char* name;
    int view_row;
    bool opengl;
    const char* shader;
    std::vector<Row> rows;
  };
  // clang-format off
  const Case cases[] = {
      {"FPS", 3, false, "",
       {{"25", false, false, false}, {"30", false, false, false},
        {"50", false, false, false}, {"60", false, false, false}}},
      {"Renderer without OpenGL", 4, false, "",
       {{"Software", false, false, false}, {"Hardware Accelerated OpenGL", true, false, false}}},
      {"Renderer with OpenGL", 4, true, "",
       {{"Software", false, false, false}, {"Hardware Accelerated OpenGL", false, false, false}}},
      {"Shaders, none loaded", 5, false, "",
       {{"No Shaders", false, false, true}, {"Select folder...", false, false, false},
        {"Select file...", false, false, false}}},
      {"Shaders, one loaded", 5, false, "crt-geom.glsl",
       {{"No Shaders", false, false, false}, {"Select folder...", false, false, false},
        {"Select file...", false, false, false}, {"crt-geom.glsl", false, true, true}}},
      {"a View row without a panel", 1, true, "x.glsl", {}},
  };
  // clang-format on
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SdlMenu menu;
    menu.opengl_available = c.opengl;
    menu.active_shader = c.shader;
    const SubMenuView view = menu.SidePanel(c.view_row);
    // Asserted so the loop never reads items past the count.
    ASSERT_EQ(view.count, static_cast<int>(c.rows.size()));
    for (size_t i = 0; i < c.rows.size(); ++i) {
      SCOPED_TRACE(c.rows[i].label);
      EXPECT_EQ(view.items[i].label, c.rows[i].label);
      EXPECT_EQ(view.items[i].disabled, c.rows[i].disabled);
      EXPECT_EQ(view.items[i].has_submenu, c.rows[i].nested);
      EXPECT_EQ(view.items[i].selected, c.rows[i].checked);
    }
  }
}

TEST(SdlMenuTest, HeightIsFixed) {
  const SdlMenu menu;
  // The height ignores the scale: 38 at 1.0 and at 3.5 alike.
  EXPECT_EQ(menu.HeightPx(1.0f), 38);
  EXPECT_EQ(menu.HeightPx(3.5f), 38);
}

class SdlMenuRender : public testing::Test {
 protected:
  // A 32-bit ARGB surface with a software renderer on it, cleared to black so untouched pixels
  // read 0.
  void Open(int width, int height) {
    surface_.reset(SDL_CreateRGBSurfaceWithFormat(0, width, height, 32, SDL_PIXELFORMAT_ARGB8888));
    ASSERT_NE(surface_, nullptr) << SDL_GetError();
    renderer_.reset(SDL_CreateSoftwareRenderer(surface_.get()));
    ASSERT_NE(renderer_, nullptr) << SDL_GetError();
    SDL_SetRenderDrawColor(renderer_.get(), 0, 0, 0, 255);
    SDL_RenderClear(renderer_.get());
  }
  // Runs after every render test, before the members destroy the renderer and surface.
  void TearDown() override { ShutdownMenuText(); }
  uint32_t Pixel(int x, int y) const {
    // The pitch is in bytes, so dividing by 4 gives pixels per row; the mask drops alpha so that
    // only RGB is compared.
    return static_cast<const uint32_t*>(surface_->pixels)[y * surface_->pitch / 4 + x] & 0xFFFFFF;
  }

  std::unique_ptr<SDL_Surface, decltype(&SDL_FreeSurface)> surface_{nullptr, SDL_FreeSurface};
  // Declared after surface_, so it is destroyed first, before the surface it draws into.
  std::unique_ptr<SDL_Renderer, decltype(&SDL_DestroyRenderer)> renderer_{nullptr,
                                                                          SDL_DestroyRenderer};
};

constexpr uint32_t kBar = 0x1C1E22, kBarLine = 0x525860, kTitleLit = 0x343A42;
constexpr uint32_t kPanel = 0x1A1D22, kOutline = 0x606770, kRowLit = 0x3A424C;
constexpr uint32_t kText = 0xE8ECF0;

// The bar drawn by the software renderer into a surface: its fill, its bottom line, and
// nothing below it.
TEST_F(SdlMenuRender, Bar) {
  Open(640, 300);
  SdlMenu menu;
  menu.Render(nullptr, renderer_.get(), 640, 2.0f);
  EXPECT_EQ(Pixel(600, 2), kBar);
  // y 37 is the bar's last row and its line; y 38 lies just below the bar and stays black.
  EXPECT_EQ(Pixel(600, 37), kBarLine);
  EXPECT_EQ(Pixel(600, 38), 0u);
  EXPECT_EQ(Pixel(2, 2), kBar);  // no title cell is highlighted without an open menu

  menu.open_menu = 1;
  menu.Render(nullptr, renderer_.get(), 640, 2.0f);
  // With Drives open (1), its cell from x 97 is lit while Machine's stays the bar colour.
  EXPECT_EQ(Pixel(97 + 2, 2), kTitleLit);
  EXPECT_EQ(Pixel(2, 2), kBar);
  EXPECT_EQ(Pixel(97, 38), kOutline);
  // Five rows from y 38 end at 38 + 190 - 1 = 227, and y 228 is untouched.
  EXPECT_EQ(Pixel(97 + 200, 38 + 5 * 38 - 1), kOutline) << "five rows";
  EXPECT_EQ(Pixel(97 + 200, 38 + 5 * 38), 0u);
}

// The View drop-down with the Shaders panel and the nested panel open: the open panel row and
// the active-shader row lit, the separator a line, the panels at their fixed places.
TEST_F(SdlMenuRender, ViewWithSidePanels) {
  Open(1200, 420);
  SdlMenu menu;
  menu.open_menu = 2;
  menu.open_submenu = 5;
  menu.open_nested = 3;
  menu.active_shader = "crt.glsl";
  menu.Render(nullptr, renderer_.get(), 1200, 1.0f);
  EXPECT_EQ(Pixel(194 + 2, 2), kTitleLit);
  // The Shaders row (5) spans from 38 + 190 = 228, so y 230 lies inside it.
  EXPECT_EQ(Pixel(480, 38 + 5 * 38 + 2), kRowLit) << "the row whose panel is open";
  EXPECT_EQ(Pixel(480, 38 + 4 * 38 + 2), kPanel);
  // Row 2 is the separator, spanning y 114 to 151; its line sits at the middle, 114 + 19 = 133.
  EXPECT_EQ(Pixel(300, 133), kOutline) << "separator";
  EXPECT_EQ(Pixel(300, 132), kPanel);
  // The arrow is at x 194 + 307 = 501, on FPS row 3's centre, y 38 + 114 + 19 = 171.
  EXPECT_EQ(Pixel(194 + 307, 38 + 3 * 38 + 19), kText) << "arrow of the FPS row";
  EXPECT_EQ(Pixel(509, kShadersTop), kOutline);
  EXPECT_EQ(Pixel(800, kShadersTop + 3 * 38 + 2), kRowLit) << "active shader row";
  EXPECT_EQ(Pixel(509 + 5, kShadersTop + 19), kPanel) << "No Shaders unchecked";
  // The check column at x 514 is text-coloured only on the active shader row.
  EXPECT_EQ(Pixel(509 + 5, kShadersTop + 3 * 38 + 19), kText) << "shader row checked";
  EXPECT_EQ(Pixel(824, kShadersTop + 3 * 38), kOutline) << "nested panel";
  EXPECT_EQ(Pixel(1100, kShadersTop + 3 * 38 + 2), kPanel);
  // The nested panel has one row, so the row below it, at y 380, is still black.
  EXPECT_EQ(Pixel(1100, kShadersTop + 4 * 38 + 2), 0u) << "one row";
}

}  // namespace
}  // namespace quarnix::frontend::gui
