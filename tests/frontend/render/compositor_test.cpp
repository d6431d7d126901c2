/*
 * Checks the frame compositor's layout and drawing. It covers the pixel picture box, the TrueType
 * content viewport, and the status bar geometry and texts. Through SDL's software renderer it also
 * checks the pixels drawn for the picture, status lights, paused veil and submenu panels. The
 * SoftwareFrame fixture opens a surface and renderer, clears it to blue and makes a red 64 x 48
 * texture as the guest picture, so any pixel read back can be told apart as background, picture or
 * bar. Params fills the common frame parameters against that renderer, and At flushes before
 * reading so queued draws are visible. Tests that draw text skip themselves without DejaVu Sans,
 * and TearDown releases the compositor, overlay and menu text state after every fixture test.
 */
#include "frontend/render/frame_compositor.h"

#include <SDL2/SDL_ttf.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <tuple>
#include <vector>

#include "core/cpu286.h"
#include "frontend/render/menu_panel.h"

namespace quarnix::frontend::gui {
namespace {

// Comparable colour with a printer, so EXPECT_EQ failures show the channels.
struct Rgb {
  int r, g, b;
  bool operator==(const Rgb&) const = default;
};

std::ostream& operator<<(std::ostream& os, const Rgb& c) {
  return os << "(" << c.r << ", " << c.g << ", " << c.b << ")";
}

// True when each channel differs by at most the tolerance, for blended or antialiased pixels.
bool Near(Rgb a, Rgb b, int tolerance) {
  return std::abs(a.r - b.r) <= tolerance && std::abs(a.g - b.g) <= tolerance &&
         std::abs(a.b - b.b) <= tolerance;
}

// SDL_Rect has no equality operator; a tuple compares and prints all four fields.
std::tuple<int, int, int, int> Fields(const SDL_Rect& r) { return {r.x, r.y, r.w, r.h}; }

constexpr Rgb kBackground = {0, 0, 255};
constexpr Rgb kPicture = {255, 0, 0};
constexpr Rgb kBar = {30, 30, 30};

// SDL's software renderer drawing into a surface that the test reads.
class SoftwareFrame : public ::testing::Test {
 protected:
  // Must be called at the start of each fixture test. The surface is ARGB8888, so At can split
  // each word into bytes directly.
  void Open(int width, int height) {
    surface_ = SDL_CreateRGBSurfaceWithFormat(0, width, height, 32, SDL_PIXELFORMAT_ARGB8888);
    ASSERT_NE(surface_, nullptr);
    renderer_ = SDL_CreateSoftwareRenderer(surface_);
    ASSERT_NE(renderer_, nullptr);
    SDL_SetRenderDrawColor(renderer_, kBackground.r, kBackground.g, kBackground.b, 255);
    SDL_RenderClear(renderer_);
    picture_ = SDL_CreateTexture(renderer_, SDL_PIXELFORMAT_ARGB8888,
                                 SDL_TEXTUREACCESS_STREAMING, 64, 48);
    std::vector<uint32_t> red(64 * 48, 0xFFFF0000);
    SDL_UpdateTexture(picture_, nullptr, red.data(), 64 * 4);
  }
  // The text state is shut down first, then the renderer and surface are freed.
  void TearDown() override {
    ShutdownFrameCompositorFonts();
    ShutdownOverlayTextRenderer();
    ShutdownMenuText();
    if (renderer_ != nullptr) SDL_DestroyRenderer(renderer_);
    if (surface_ != nullptr) SDL_FreeSurface(surface_);
  }

  // The frame size matches the 64 x 48 picture texture; the status bar is 24 pixels and the menu
  // bar 38.
  FrameCommonParams Params(int width, int height) {
    FrameCommonParams p;
    p.sdl_renderer = renderer_;
    p.frame_texture = picture_;
    p.frame_width = 64;
    p.frame_height = 48;
    p.output_width = width;
    p.output_height = height;
    p.status_bar_height = 24;
    p.menu_bar_height = 38;
    p.machine_running = true;
    p.ram_mb = 640;
    p.mhz = 8.0;
    return p;
  }

  Rgb At(int x, int y) {
    // The software renderer may batch draws, so it is flushed before the surface is read.
    SDL_RenderFlush(renderer_);
    const auto* row = reinterpret_cast<const uint32_t*>(static_cast<uint8_t*>(surface_->pixels) +
                                                        y * surface_->pitch);
    const uint32_t p = row[x];
    return {int((p >> 16) & 0xFF), int((p >> 8) & 0xFF), int(p & 0xFF)};
  }

  // Columns in [x0, x1) of row y whose colour differs from `colour`.
  int Differing(int y, int x0, int x1, Rgb colour) {
    int n = 0;
    for (int x = x0; x < x1; ++x) n += At(x, y) == colour ? 0 : 1;
    return n;
  }

  static bool HaveStatusFont() {
    // The status, veil and menu texts use this font; tests that check text skip without it.
    return std::filesystem::exists("/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf");
  }

  SDL_Surface* surface_ = nullptr;
  SDL_Renderer* renderer_ = nullptr;
  SDL_Texture* picture_ = nullptr;
};

TEST(CompositorGeometry, PixelBox) {
  struct Case {
    int width, height, menu, status;
    SDL_Rect box;
  };
  // The box is 4:3, placed between the menu and status bars. At 1024 x 768 that space is 706 rows
  // high, giving 706 * 4 / 3 = 941 wide, centred at x (1024 - 941) / 2 = 41. At 800 wide the width
  // limits it to 800 x 600, centred at y 38 + (706 - 600) / 2 = 91. A 10 x 5 output leaves no room
  // and gets a 1 x 1 box at x 4.
  const Case cases[] = {
      {1024, 768, 38, 24, {41, 38, 941, 706}},
      {800, 768, 38, 24, {0, 91, 800, 600}},
      {640, 480, 0, 0, {0, 0, 640, 480}},
      {10, 5, 38, 24, {4, 38, 1, 1}},
  };
  for (const Case& c : cases) {
    FrameCommonParams p;
    p.output_width = c.width;
    p.output_height = c.height;
    p.menu_bar_height = c.menu;
    p.status_bar_height = c.status;
    EXPECT_EQ(Fields(ComputePixelFrameBox(p)), Fields(c.box)) << c.width << "x" << c.height;
  }
}

TEST(CompositorGeometry, TtfContentViewport) {
  struct Case {
    int W, H, T, CW, CH, P;
    SDL_Rect expected;
  };
  // Content narrower than the window is centred horizontally: x = (800 - 640) / 2 = 80. Content
  // larger than the window is clipped, and an empty window yields a 1 x 1 viewport.
  const Case cases[] = {
      {800, 600, 38, 640, 400, 8, {80, 131, 640, 376}},
      {640, 400, 0, 640, 400, 0, {0, 0, 640, 400}},
      {600, 300, 20, 800, 500, 8, {8, 27, 592, 273}},  // larger than the window: clipped
      {0, 0, 0, 0, 0, 0, {0, 0, 1, 1}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Fields(ComputeTtfContentViewport(c.W, c.H, c.T, c.CW, c.CH, c.P)),
              Fields(c.expected))
        << c.W << "x" << c.H;
  }
}

TEST(CompositorGeometry, StatusBarLayout) {
  struct Case {
    const char* name;
    int bar_height;
    bool pixel_mode;
    double ui_scale;
    int light, power_x, activity_x, text_x, text_size;
  };
  // A 20-pixel bar has 18-pixel lights in pixel mode and 16-pixel lights in TrueType mode. Scale 2
  // widens the spacing, but in a 20-pixel bar the lights stay 16 and the text 12 points.
  const Case cases[] = {
      {"pixel mode", 20, true, 1.0, 18, 6, 30, 56, 12},
      {"TrueType mode", 20, false, 1.0, 16, 8, 32, 60, 12},
      {"scaled twice", 30, false, 2.0, 26, 16, 50, 88, 14},
      {"scaled, limited by the bar", 20, false, 2.0, 16, 16, 40, 68, 12},
      {"tiny bar", 3, true, 0.5, 2, 6, 14, 24, 7},
  };
  for (const Case& c : cases) {
    FrameCommonParams p;
    p.output_width = 800;
    p.output_height = 600;
    p.status_bar_height = c.bar_height;
    p.ui_scale = c.ui_scale;
    const StatusBarLayout l = ComputeStatusBarLayout(p, c.pixel_mode);
    // The bar sits at the bottom of the output whatever its height.
    EXPECT_EQ(l.bar.y, 600 - c.bar_height) << c.name;
    EXPECT_EQ(l.light_size, c.light) << c.name;
    EXPECT_EQ(l.power_x, c.power_x) << c.name;
    EXPECT_EQ(l.activity_x, c.activity_x) << c.name;
    EXPECT_EQ(l.left_text_x, c.text_x) << c.name;
    EXPECT_EQ(l.text_point_size, c.text_size) << c.name;
  }
}

TEST(CompositorGeometry, StatusTexts) {
  FrameCommonParams p;
  // A default parameter set has no machine: the left text is empty, and the right lists the
  // version and no disks.
  EXPECT_EQ(StatusLeftText(p), "");
  EXPECT_EQ(StatusRightText(p), "v0.1.0  |  HDD: (none)  |  FDD: (none)");
  p.machine_running = true;
  p.ram_mb = 16;
  p.mhz = 12.345;
  p.hdd_label = "c.img";
  p.fdd_label = "dos.ima";
  // 12.345 MHz is shown with one decimal as 12.3.
  EXPECT_EQ(StatusLeftText(p), "16MB RAM | 12.3 MHz");
  EXPECT_EQ(StatusRightText(p), "v0.1.0  |  HDD: c.img  |  FDD: dos.ima");
}

TEST_F(SoftwareFrame, PictureBoxAndStatusBar) {
  Open(1024, 768);
  FrameCommonParams p = Params(1024, 768);
  RenderFramePixel(p, 0, 0.0, 0, core::CPUState{});
  // The 941 x 706 box at (41, 38).
  EXPECT_EQ(At(41, 38), kPicture);
  // (981, 743) is the box's last pixel, at 41 + 941 - 1 and 38 + 706 - 1. The column after it and
  // the row above the box are background.
  EXPECT_EQ(At(981, 743), kPicture);
  EXPECT_EQ(At(40, 38), kBackground);
  EXPECT_EQ(At(982, 743), kBackground);
  EXPECT_EQ(At(500, 37), kBackground);
  // Bar and lights: 22-pixel squares at x 6 and 34.
  EXPECT_EQ(At(500, 745), kBar);
  EXPECT_EQ(At(3, 756), kBar);
  // The bar starts at 768 - 24 = 744, so the lights span rows 745 to 766. A running machine's
  // power light is green, and the idle activity light is dark red.
  EXPECT_EQ(At(6, 745), (Rgb{0, 200, 0}));
  EXPECT_EQ(At(27, 766), (Rgb{0, 200, 0}));
  EXPECT_EQ(At(28, 756), kBar);
  EXPECT_EQ(At(34, 756), (Rgb{60, 0, 0}));
  EXPECT_EQ(At(55, 756), (Rgb{60, 0, 0}));

  struct Case {
    const char* name;
    bool running, paused;
    uint64_t activity_until;
    Rgb power, activity;
  };
  // A deadline a minute ahead keeps the activity light on however long the test takes.
  const uint64_t later = SDL_GetTicks64() + 60000;
  // Without a machine the power light is grey, and paused it is orange. A future activity deadline
  // turns the activity light crimson.
  const Case cases[] = {
      {"no machine", false, false, 0, {80, 80, 80}, {60, 0, 0}},
      {"paused", true, true, 0, {255, 165, 0}, {60, 0, 0}},
      {"disk active", true, false, later, {0, 200, 0}, {220, 20, 60}},
  };
  for (const Case& c : cases) {
    p.machine_running = c.running;
    p.paused = c.paused;
    p.activity_until_ms = c.activity_until;
    RenderFramePixel(p, 0, 0.0, 0, core::CPUState{});
    EXPECT_EQ(At(10, 756), c.power) << c.name;
    EXPECT_EQ(At(40, 756), c.activity) << c.name;
  }
}

TEST_F(SoftwareFrame, StatusTextsArePlaced) {
  if (!HaveStatusFont()) GTEST_SKIP() << "fonts-dejavu-core is not installed";
  Open(800, 600);
  FrameCommonParams p = Params(800, 600);
  p.machine_running = false;
  RenderFrameTtf(p);
  // The bar's middle row, 12 pixels above the bottom of the 24-pixel bar.
  const int middle = 600 - 12;
  EXPECT_EQ(Differing(middle, 60, 300, kBar), 0) << "no left text without a machine";
  EXPECT_GT(Differing(middle, 500, 792, kBar), 20) << "right text";
  EXPECT_EQ(Differing(middle, 792, 800, kBar), 0) << "8-pixel right margin";

  // Cleared again so pixels from the first render are not counted as the second render's text.
  SDL_SetRenderDrawColor(renderer_, 0, 0, 255, 255);
  SDL_RenderClear(renderer_);
  p.machine_running = true;
  RenderFrameTtf(p);
  EXPECT_GT(Differing(middle, 68, 200, kBar), 20) << "left text";
  EXPECT_EQ(Differing(middle, 56, 68, kBar), 0) << "left text starts at x 68 (lights of 20)";
  // The right text ends 8 pixels before the edge: its width decides where it starts.
  TTF_Font* font = TTF_OpenFont("/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf", 12);
  int w = 0, h = 0;
  TTF_SizeUTF8(font, StatusRightText(p).c_str(), &w, &h);
  TTF_CloseFont(font);
  // No pixel differs between x 200 and the measured start of the right text, so the text starts
  // exactly where its width puts it.
  EXPECT_EQ(Differing(middle, 0, 800 - w - 8, kBar) - Differing(middle, 0, 200, kBar), 0);
}

TEST_F(SoftwareFrame, PausedVeil) {
  if (!HaveStatusFont()) GTEST_SKIP() << "fonts-dejavu-core is not installed";
  Open(800, 600);
  FrameCommonParams p = Params(800, 600);
  // A picture as large as the output, so the veil covers both the sampled corner and the middle
  // row.
  p.frame_width = 800;
  p.frame_height = 600;
  struct Case {
    const char* name;
    bool running, paused;
    bool veiled;
  };
  const Case cases[] = {
      {"running", true, false, false},
      {"paused without a machine", false, true, false},
      {"paused", true, true, true},
  };
  for (const Case& c : cases) {
    SDL_SetRenderDrawColor(renderer_, 0, 0, 255, 255);
    SDL_RenderClear(renderer_);
    p.machine_running = c.running;
    p.paused = c.paused;
    RenderFrameTtf(p);
    // Grey at 89/255 over red: 128 * 0.35 + 255 * 0.65 = 211 red, 45 green and blue.
    const Rgb corner = At(5, 45);
    EXPECT_TRUE(Near(corner, c.veiled ? Rgb{211, 45, 45} : kPicture, 2)) << c.name << corner;
    int light = 0, dark = 0;
    // The word is drawn as light pixels with dark ones beside them, and both counts must pass for
    // a veil to count.
    for (int x = 250; x < 550; ++x) {
      const Rgb px = At(x, 38 + 281);
      light += Near(px, {245, 245, 245}, 3) ? 1 : 0;
      dark += Near(px, {0, 0, 0}, 3) ? 1 : 0;
    }
    EXPECT_EQ(light > 10 && dark > 4, c.veiled) << c.name << " light " << light << " dark " << dark;
  }
  // The word follows the picture's height: drawn over a lower picture it is narrower, and
  // back at the first height as wide as before.
  const auto word_width = [&](int frame_height) {
    p.frame_height = frame_height;
    SDL_SetRenderDrawColor(renderer_, 0, 0, 255, 255);
    SDL_RenderClear(renderer_);
    RenderFrameTtf(p);
    // The middle row of the picture below the menu bar.
    const int y = 38 + (frame_height - 38) / 2;
    int first = -1, last = -1;
    for (int x = 0; x < 800; ++x) {
      if (!Near(At(x, y), {245, 245, 245}, 3)) continue;
      if (first < 0) first = x;
      last = x;
    }
    return last - first;
  };
  const int tall = word_width(600);
  const int low = word_width(338);
  EXPECT_LT(low, tall * 7 / 10) << "tall " << tall;
  EXPECT_GT(low, 0);
  // Going back to 600 rows gives the first width again, so nothing sized for the lower picture is
  // kept.
  EXPECT_EQ(word_width(600), tall);
  // The blend mode is put back: a later fill is opaque.
  SDL_SetRenderDrawColor(renderer_, 1, 2, 3, 10);
  const SDL_Rect r = {0, 0, 4, 4};
  SDL_RenderFillRect(renderer_, &r);
  EXPECT_EQ(At(1, 1), (Rgb{1, 2, 3}));
}

TEST_F(SoftwareFrame, SubMenuPanelRows) {
  Open(400, 400);
  SubMenuView view;
  view.count = 4;
  // Each item is a label and three flags. As the checks below show, the first flag greys the item,
  // the second draws a submenu arrow and the third a check square.
  view.items[0] = {"Reset", false, false, true};
  view.items[1] = {"Speed", false, true, false};
  view.items[2] = {"Eject", true, false, true};
  view.items[3] = {"", false, false, false};
  const Rgb fill = {26, 29, 34}, outline = {96, 103, 112}, highlight = {58, 66, 76};
  const Rgb text = {232, 236, 240}, disabled = {110, 116, 126};
  struct Case {
    const char* name;
    int mouse_x, mouse_y, highlighted;
    int lit_row;  // -1: none
  };
  // Rows are 38 pixels tall from y 10, so y 10 + 2 * 38 + 37 is the last pixel row of row 2. The
  // panel spans x 10 to 324, so x 325 is just outside it, and y 9 is just above.
  const Case cases[] = {
      {"highlighted index", -1, -1, 1, 1},
      {"mouse in row 2", 100, 10 + 2 * 38 + 37, -1, 2},
      {"mouse on the right edge", 10 + 315, 10 + 5, -1, -1},
      {"mouse above the panel", 100, 9, -1, -1},
  };
  for (const Case& c : cases) {
    SDL_SetRenderDrawColor(renderer_, 0, 0, 255, 255);
    SDL_RenderClear(renderer_);
    DrawSubMenuPanel(renderer_, 10, 10, view, c.mouse_x, c.mouse_y, c.highlighted);
    EXPECT_EQ(At(10, 10), outline) << c.name;
    // The outline encloses 315 x 152 pixels, four rows of 38.
    EXPECT_EQ(At(324, 161), outline) << c.name;
    EXPECT_EQ(At(325, 100), kBackground) << c.name;
    EXPECT_EQ(At(100, 162), kBackground) << c.name << ": 4 rows are 152 pixels";
    for (int row = 0; row < 4; ++row) {
      // Sampled near the top of each row, right of the labels.
      EXPECT_EQ(At(280, 10 + row * 38 + 2), row == c.lit_row ? highlight : fill)
          << c.name << " row " << row;
    }
  }
  // Check squares in the item colour, the arrow of the submenu item.
  EXPECT_EQ(At(14, 10 + 17), text);
  EXPECT_EQ(At(18, 10 + 21), text);
  EXPECT_EQ(At(14, 10 + 2 * 38 + 17), disabled);
  EXPECT_EQ(At(14, 10 + 38 + 17), fill);
  // Speed's arrow runs from row offset 11 to 27 at x 309 and narrows to a single pixel at (317,
  // row offset 19).
  EXPECT_EQ(At(10 + 299, 10 + 38 + 11), text);
  EXPECT_EQ(At(10 + 299, 10 + 38 + 27), text);
  EXPECT_EQ(At(10 + 299, 10 + 38 + 10), fill);
  EXPECT_EQ(At(10 + 307, 10 + 38 + 19), text);
  EXPECT_EQ(At(10 + 307, 10 + 38 + 20), fill);
  EXPECT_EQ(At(10 + 307, 10 + 19), fill);
  if (HaveStatusFont()) {
    // Label text only appears with the font; the empty fourth label draws nothing.
    EXPECT_GT(Differing(10 + 38 + 20, 20, 100, fill), 5) << "label drawn";
    EXPECT_EQ(Differing(10 + 3 * 38 + 20, 20, 300, fill), 0) << "empty label";
  }
}

// A separator row is a line across the panel, lit neither by the mouse nor by the highlight.
TEST_F(SoftwareFrame, SubMenuPanelSeparator) {
  Open(400, 400);
  SubMenuView view;
  view.count = 2;
  view.items[0] = {"Copy", false, false, false};
  view.items[1].separator = true;
  const Rgb fill = {26, 29, 34}, outline = {96, 103, 112};
  DrawSubMenuPanel(renderer_, 10, 10, view, 100, 10 + 38 + 5, 1);
  // The separator line runs from x 18 to 317, 8 pixels in from each side of the panel.
  EXPECT_EQ(At(10 + 8, 10 + 38 + 19), outline);
  EXPECT_EQ(At(10 + 307, 10 + 38 + 19), outline);
  EXPECT_EQ(At(10 + 7, 10 + 38 + 19), fill);
  // The mouse is over the separator and the highlight index points at it, yet the row keeps its
  // fill.
  EXPECT_EQ(At(100, 10 + 38 + 5), fill);
}

}  // namespace
}  // namespace quarnix::frontend::gui
