/*
 * Checks how guest screen snapshots become captured pictures. It covers the native bitmap size
 * derived from the VGA mode and register values, the picture size chosen for each screenshot size
 * mode, the blink phase of captured text, whether a capture keeps every text row, and the Lanczos
 * resampler that scales pictures. Snapshots come from the shared builders and are then adjusted
 * with Make or by hand, so every case starts from the same default text snapshot. The TrueType row
 * test needs a monospaced system font and skips itself when none opens.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "frontend/render/font_renderer_pixel.h"
#include "frontend/render/font_renderer_ttf.h"
#include "frontend/render/frame_compositor.h"
#include "frontend/render/guest_capture.h"
#include "frontend/render/lanczos_resample.h"
#include "frontend/render/renderer.h"
#include "tests/frontend/render/snapshot_builders.h"

namespace quarnix::frontend::gui {
namespace {

using testing::MakePlanarSnapshot;
using testing::MakeTextSnapshot;

// Values that decide a snapshot's geometry: the BIOS mode, the graphics flag, the CRTC offset,
// underline location and maximum scan line registers, and the scan line count.
struct Geometry {
  uint8_t mode;
  bool graphics;
  uint8_t offset, underline, max_scan;
  uint16_t lines;
};

// Starts from the default text snapshot and overwrites only the geometry fields.
TextModeSnapshot Make(const Geometry& g) {
  TextModeSnapshot s = MakeTextSnapshot();
  s.bios_video_mode = g.mode;
  s.graphics_mode_enabled = g.graphics;
  // Sets bit 0 of the attribute mode control register, the VGA graphics bit, only when the case
  // asks for graphics.
  if (g.graphics) s.attr_regs[0x10] = 0x01;
  s.crtc_regs[0x13] = g.offset;
  s.crtc_regs[0x14] = g.underline;
  s.crtc_regs[0x09] = g.max_scan;
  s.scan_lines = g.lines;
  return s;
}

TEST(CaptureSize, NativeBitmapSize) {
  struct Case {
    const char* name;
    Geometry g;
    int default_width, default_height;
    int width, height;
  };
  // Text returns the defaults raised to at least 1, so 0 and -3 both become 1. Derivable graphics
  // ignore the defaults: offset 40 pairs with 640 columns, and mode 0Dh with offset 20 gives 320 x
  // 200. A zero offset or 50 scan lines give no size, and the 640 x 400 defaults come back.
  const Case cases[] = {
      {"text", {0x03, false, 40, 0x1F, 0x4F, 400}, 640, 400, 640, 400},
      {"text with small defaults", {0x03, false, 40, 0x1F, 0x4F, 400}, 0, -3, 1, 1},
      {"0Eh on 400 lines", {0x0E, true, 40, 0, 0xC0, 400}, 1, 1, 640, 400},
      {"0Dh on 400 lines", {0x0D, true, 20, 0, 0xC0, 400}, 1, 1, 320, 200},
      {"10h", {0x10, true, 40, 0, 0x40, 350}, 1, 1, 640, 350},
      {"12h", {0x12, true, 40, 0, 0x40, 480}, 1, 1, 640, 480},
      {"derived, double scan", {0x6A, true, 40, 0, 0x80, 400}, 1, 1, 640, 400},
      {"mode 13h", {0x13, true, 40, 0x40, 0xC1, 400}, 1, 1, 640, 400},
      {"no offset", {0x6A, true, 0, 0, 0x40, 400}, 640, 400, 640, 400},
      {"50 lines", {0x6A, true, 40, 0, 0x40, 50}, 640, 400, 640, 400},
      {"cga 200", {0x06, true, 40, 0, 0xC1, 200}, 1, 1, 640, 200},
      {"cga 400", {0x06, true, 40, 0, 0xC1, 400}, 1, 1, 640, 400},
  };
  for (const Case& c : cases) {
    // Outputs start at -1, so a call that leaves them unwritten fails the comparison.
    int w = -1, h = -1;
    ComputeBitmapCaptureSize(Make(c.g), c.default_width, c.default_height, &w, &h);
    EXPECT_EQ(w, c.width) << c.name;
    EXPECT_EQ(h, c.height) << c.name;
  }
  int h = -1;
  // A null width pointer is accepted, and the height is still written.
  ComputeBitmapCaptureSize(Make(cases[2].g), 1, 1, nullptr, &h);
  EXPECT_EQ(h, 400);
}

TEST(CaptureSize, ScreenshotSizeByMode) {
  using M = ScreenshotCaptureSizeMode;
  struct Case {
    const char* name;
    TextModeSnapshot snapshot;
    int requested_width, requested_height;
    bool ttf;
    M mode;
    int width, height;
  };
  // 40 columns of 8-row cells on 200 scan lines, so the native size is 320 x 200.
  TextModeSnapshot forty = MakeTextSnapshot(40, 25);
  forty.text_char_height = 8;
  forty.scan_lines = 200;
  const Geometry underivable = {0x6A, true, 0, 0, 0x40, 400};
  // In Native mode, pixel-font text and graphics keep their native size, while TrueType text takes
  // the requested size. Graphics stay native even with TrueType. Graphics whose size cannot be
  // derived fall back to 640 x 400, not to the request. Viewport mode takes the request, and a 0 x
  // 0 request becomes 1 x 1.
  const Case cases[] = {
      {"80 x 25 text", MakeTextSnapshot(), 1000, 700, false, M::Native, 640, 400},
      {"40 x 25 text", forty, 1000, 700, false, M::Native, 320, 200},
      {"TrueType text", MakeTextSnapshot(), 1000, 700, true, M::Native, 1000, 700},
      {"TrueType graphics", MakePlanarSnapshot(0x12), 1000, 700, true, M::Native, 640, 480},
      {"underivable graphics", Make(underivable), 1000, 700, false, M::Native, 640, 400},
      {"viewport", MakePlanarSnapshot(0x12), 1000, 700, false, M::Viewport, 1000, 700},
      {"empty viewport", MakeTextSnapshot(), 0, 0, false, M::Viewport, 1, 1},
  };
  for (const Case& c : cases) {
    CapturedScreenshot shot;
    RenderGuestScreenshot(c.snapshot, c.requested_width, c.requested_height, c.ttf, nullptr, 8.0,
                          c.mode, shot);
    EXPECT_EQ(shot.width, c.width) << c.name;
    EXPECT_EQ(shot.height, c.height) << c.name;
    // The pixel buffer holds exactly one ARGB value per pixel, with no row padding.
    EXPECT_EQ(shot.pixels.size(), size_t(c.width) * c.height) << c.name;
    EXPECT_EQ(shot.ttf_mode, c.ttf) << c.name;
    EXPECT_TRUE(shot.has_snapshot) << c.name;
    // The capture keeps the snapshot it was drawn from, its video memory included.
    EXPECT_EQ(shot.snapshot.vram, c.snapshot.vram) << c.name;
  }
}

TEST(CaptureSize, TextIsCapturedInTheVisibleBlinkPhase) {
  TextModeSnapshot s = MakeTextSnapshot();
  // Attribute 8Fh has bit 7 set, the blink bit under the default attribute mode.
  testing::PutText(s, 0, 0, "Blink", 0x8F);
  s.cursor = {true, 10, 14, 15};
  CapturedScreenshot shot;
  // A renderer given for a pixel-font text screen is not used: the capture brings its own.
  PixelFontRenderer tall;
  tall.SetCharHeight(32);
  RenderGuestScreenshot(s, 640, 400, false, &tall, 8.0, ScreenshotCaptureSizeMode::Native, shot);
  std::vector<uint32_t> expected(640 * 400);
  // The reference is drawn straight from the snapshot at 640 x 400 with no font renderer.
  RenderTextMode(s, expected, 640, 400, true, 0, 0, nullptr, false);
  EXPECT_EQ(shot.pixels, expected);
}

// Picture rows whose middle pixel is near `colour`.
int RowsOfColour(const CapturedScreenshot& shot, uint32_t colour) {
  int rows = 0;
  for (int y = 0; y < shot.height; ++y) {
    // Only the middle column is sampled, so borders or padding at the sides do not count.
    const uint32_t p = shot.pixels[static_cast<size_t>(y) * shot.width + shot.width / 2];
    bool near = true;
    for (int shift : {16, 8, 0}) {
      // Red, green and blue must each be within 8 of the target; alpha is ignored.
      near = near && std::abs(int((p >> shift) & 0xFF) - int((colour >> shift) & 0xFF)) <= 8;
    }
    rows += near ? 1 : 0;
  }
  return rows;
}

// A capture holds the whole text screen the window shows, its last row too, whatever the row
// count, font and size mode. With the default TrueType font the window squeezes its rows a
// little below the menu bar, and the viewport the capture was drawn into is lower than the text
// at its cell size: a 1200 x 938 frame (800 x 600 at scale 1.5) showed 24 of 25 rows. A small
// window's viewport is lower than the pixel font's text, too.
TEST(CaptureSize, EveryTextRowIsInTheCapture) {
  using M = ScreenshotCaptureSizeMode;
  // The default palette's colour 2 and colour 4; attributes 22h and 44h use each as both
  // foreground and background.
  constexpr uint32_t kGreen = 0xFF00AA00, kRed = 0xFFAA0000;
  struct Rows {
    int rows, char_height, scan_lines;
  };
  // Row count, cell height and scan lines: 43 rows of 8 take 344 of 350 lines, and the other two
  // fill 400 exactly.
  const Rows row_counts[] = {{25, 16, 400}, {43, 8, 350}, {50, 8, 400}};
  constexpr int kFrameW = 1200, kFrameH = 938, kMenuH = 38, kPadding = 8;
  for (const bool ttf : {false, true}) {
    for (const Rows& r : row_counts) {
      for (const M mode : {M::Native, M::Viewport}) {
        SCOPED_TRACE(std::string(ttf ? "TrueType" : "pixel font") + ", " + std::to_string(r.rows) +
                     " rows, " + (mode == M::Native ? "original size" : "viewport size"));
        TextModeSnapshot s = MakeTextSnapshot(80, static_cast<uint16_t>(r.rows));
        s.text_char_height = static_cast<uint8_t>(r.char_height);
        s.scan_lines = static_cast<uint16_t>(r.scan_lines);
        // Character DBh is the full block, so the first and last rows become solid bands of one
        // colour.
        testing::PutText(s, 0, 0, std::string(80, '\xDB'), 0x22);
        testing::PutText(s, r.rows - 1, 0, std::string(80, '\xDB'), 0x44);
        std::unique_ptr<TTFFontRenderer> font;
        int width = 400, height = 300;  // the pixel layout's 4:3 box in a 300-row window
        if (ttf) {
          // The font is sized for the frame less the padding on each side, as the window lays it
          // out.
          font = std::make_unique<TTFFontRenderer>("ttf", kFrameW - 2 * kPadding,
                                                   kFrameH - 2 * kPadding, r.rows, "");
          ::testing::internal::CaptureStderr();  // the line of the font it opened
          const bool opened = font->Init();
          ::testing::internal::GetCapturedStderr();
          if (!opened) GTEST_SKIP() << "no monospaced TrueType font (fonts-pc)";
          int cell_w = 0, cell_h = 0;
          font->GetCharSize(cell_w, cell_h);
          const SDL_Rect viewport = ComputeTtfContentViewport(kFrameW, kFrameH, kMenuH, cell_w * 80,
                                                              cell_h * r.rows, kPadding);
          width = viewport.w;
          height = viewport.h;
          // The case only tests something if the viewport is lower than the text at full cell
          // height.
          ASSERT_LT(height, cell_h * r.rows) << "the window shows the rows squeezed";
        }
        CapturedScreenshot shot;
        RenderGuestScreenshot(s, width, height, ttf, font.get(), 8.0, mode, shot);
        const int top = RowsOfColour(shot, kGreen);
        const int bottom = RowsOfColour(shot, kRed);
        EXPECT_GT(top, 0) << "no first row";
        // The first and last rows have the same cell height, so their bands match within 2 pixel
        // rows. A missing or clipped last row gives fewer.
        EXPECT_GE(bottom, top - 2) << "the last row is missing or cut";
        EXPECT_LE(bottom, top + 2);
      }
    }
  }
}

TEST(Lanczos, Taps) {
  // Equal sizes give one tap per output pixel, reading the same source pixel with weight 1.
  const auto same = BuildLanczosResampleTaps(4, 4);
  ASSERT_EQ(same.size(), 4u);
  for (int i = 0; i < 4; ++i) {
    ASSERT_EQ(same[i].size(), 1u) << i;
    EXPECT_EQ(same[i][0].index, i);
    EXPECT_DOUBLE_EQ(same[i][0].weight, 1.0);
  }
  // Widening one source pixel to three: every tap reads pixel 0, and the weights still sum to 1.
  const auto widened = BuildLanczosResampleTaps(1, 3);
  ASSERT_EQ(widened.size(), 3u);
  for (const auto& list : widened) {
    double sum = 0;
    for (const ResampleTap& t : list) {
      EXPECT_EQ(t.index, 0);
      sum += t.weight;
    }
    EXPECT_NEAR(sum, 1.0, 1e-12);
  }
  // Shrinking and growing both keep every tap inside the source and the weights normalised to 1.
  for (auto [n, m] : {std::pair{7, 3}, {3, 7}, {640, 800}, {800, 640}}) {
    const auto taps = BuildLanczosResampleTaps(n, m);
    ASSERT_EQ(taps.size(), size_t(m));
    for (const auto& list : taps) {
      double sum = 0;
      for (const ResampleTap& t : list) {
        EXPECT_GE(t.index, 0);
        EXPECT_LT(t.index, n);
        sum += t.weight;
      }
      EXPECT_NEAR(sum, 1.0, 1e-9) << n << " -> " << m;
    }
  }
  // No output pixels give no lists; no source pixels give one empty list per output pixel.
  EXPECT_TRUE(BuildLanczosResampleTaps(3, 0).empty());
  const auto none = BuildLanczosResampleTaps(0, 2);
  ASSERT_EQ(none.size(), 2u);
  EXPECT_TRUE(none[0].empty());
}

TEST(Lanczos, ResamplesInLinearLight) {
  // The table maps each sRGB byte to linear light in 0..1; 128 gives 0.2158605 under the sRGB
  // transfer curve.
  const auto& lut = SrgbToLinearLut();
  EXPECT_EQ(lut[0], 0.0);
  EXPECT_EQ(lut[255], 1.0);
  EXPECT_NEAR(lut[128], 0.2158605, 1e-6);

  // A flat colour keeps its value and alpha.
  std::vector<uint32_t> flat(9 * 7, 0xFF3C78B4);
  for (uint32_t p : ResampleArgbLanczos(flat, 9, 7, 5, 4)) ASSERT_EQ(p, 0xFF3C78B4u);
  for (uint32_t p : ResampleArgbLanczos(flat, 9, 7, 20, 11)) ASSERT_EQ(p, 0xFF3C78B4u);

  // Black and white pixels averaged in linear light give sRGB 188, not 128 as in sRGB values.
  std::vector<uint32_t> checker(8 * 8);
  // Neighbouring pixels alternate, so halving each axis mixes equal amounts of black and white.
  // Linear 0.5 converted back to sRGB is about 188.
  for (int i = 0; i < 64; ++i) checker[i] = ((i % 8 + i / 8) % 2) ? 0xFFFFFFFF : 0xFF000000;
  const std::vector<uint32_t> half = ResampleArgbLanczos(checker, 8, 8, 4, 4);
  for (uint32_t p : half) {
    EXPECT_EQ(p >> 24, 0xFFu);
    EXPECT_NEAR(int((p >> 8) & 0xFF), 188, 5);  // the clamped edges ring a little
  }

  // Left half transparent, right half opaque red: the far ends keep both.
  std::vector<uint32_t> split(16 * 4);
  for (int i = 0; i < 64; ++i) split[i] = (i % 16) < 8 ? 0x00FFFFFF : 0xFFFF0000;
  // A fully transparent output pixel comes out as all zeros, its white source colour dropped.
  const std::vector<uint32_t> out = ResampleArgbLanczos(split, 16, 4, 32, 8);
  EXPECT_EQ(out[0], 0x00000000u);
  EXPECT_EQ(out[31], 0xFFFF0000u);
  // A zero output width gives an empty vector.
  EXPECT_TRUE(ResampleArgbLanczos(split, 16, 4, 0, 8).empty());
}

}  // namespace
}  // namespace quarnix::frontend::gui
