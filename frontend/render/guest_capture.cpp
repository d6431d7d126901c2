/*
 * Turns a guest screen snapshot into an ARGB picture for screenshots. RenderGuestScreenshot picks
 * the picture size, either the requested one or, in Native mode, one derived from the snapshot's
 * graphics layout or text grid, copies the snapshot into the result and hands it to
 * DrawGuestPicture. That function renders through RenderTextMode, shrinking text pictures larger
 * than the target with Lanczos or nearest-neighbour scaling and centring them on black.
 */
#include "frontend/render/guest_capture.h"

#include <algorithm>
#include <cmath>
#include <vector>

#include "frontend/render/font_renderer_pixel.h"
#include "frontend/render/lanczos_resample.h"
#include "frontend/render/renderer.h"

namespace quarnix::frontend::gui {

namespace {

constexpr int kDefaultGraphicsWidth = 640;
constexpr int kDefaultGraphicsHeight = 400;

// The text grid at the pixel font's cell pitch, as the renderer lays it out.
void PixelTextSize(const TextModeSnapshot& s, int& width, int& height) {
  // Caps at 160 columns and 100 rows; zero rows count as one and zero columns give a width of 8.
  // Example: 80 x 25 with 8-line characters over 400 scan lines gives a pitch of 16, so cells grow
  // to 16 and the size is 640 x 400.
  const int columns = std::min<int>(s.columns, 160);
  const int rows = s.rows == 0 ? 1 : std::min<int>(s.rows, 100);
  width = columns == 0 ? 8 : 8 * columns;
  int cell = std::clamp<int>(s.text_char_height, 1, 32);
  const long pitch = std::lround(std::max<int>(s.scan_lines, 1) / static_cast<double>(rows));
  if (pitch > 1) cell = std::max(cell, static_cast<int>(pitch));
  height = rows * cell;
}

// Each destination pixel takes the source pixel under its centre.
std::vector<uint32_t> ScaleNearest(std::span<const uint32_t> source, int source_width,
                                   int source_height, int width, int height) {
  std::vector<uint32_t> out(static_cast<size_t>(width) * static_cast<size_t>(height));
  for (int y = 0; y < height; ++y) {
    // Samples at pixel centres in 64-bit arithmetic: shrinking 4 rows to 2 reads rows 1 and 3, and
    // since 2y+1 < 2*height the index stays below source_height.
    const int sy = static_cast<int>((2 * int64_t{y} + 1) * source_height / (2 * int64_t{height}));
    const uint32_t* row = source.data() + static_cast<size_t>(sy) * source_width;
    uint32_t* dst = out.data() + static_cast<size_t>(y) * width;
    for (int x = 0; x < width; ++x) {
      dst[x] = row[(2 * int64_t{x} + 1) * source_width / (2 * int64_t{width})];
    }
  }
  return out;
}

}  // namespace

void DrawGuestPicture(const TextModeSnapshot& snapshot, std::span<uint32_t> pixels, int width,
                      int height, bool ttf_mode, FontRenderer* font_renderer, double measured_mhz) {
  PixelFontRenderer pixel_font;
  pixel_font.Init();
  // The pixel font serves only text screens outside TrueType mode; every other case uses the
  // caller's renderer.
  FontRenderer* font = (!ttf_mode && !snapshot.graphics_mode_enabled) ? &pixel_font : font_renderer;
  // Graphics pictures are scaled to the frame by the renderer itself; text is drawn at its
  // font's size and clipped at the frame's edges.
  const bool text_screen = ClassifyGuestScreen(snapshot).kind == GuestScreenKind::kText;
  const TextPictureLayout text =
      text_screen ? LayOutTextPicture(snapshot, font) : TextPictureLayout{};
  // Graphics screens and text pictures that fit are drawn straight into the target.
  if (!text_screen || (text.width() <= width && text.height() <= height)) {
    RenderTextMode(snapshot, pixels, width, height, true, measured_mhz, -1.0, font, false);
    return;
  }
  std::vector<uint32_t> whole(static_cast<size_t>(text.width()) * text.height());
  RenderTextMode(snapshot, whole, text.width(), text.height(), true, measured_mhz, -1.0, font,
                 false);
  // Each axis shrinks on its own, so the aspect ratio can change. Example: a 720 x 400 text
  // picture in a 640 x 480 target becomes 640 x 400, copied at x 0, y 40.
  const int scaled_width = std::min(text.width(), width);
  const int scaled_height = std::min(text.height(), height);
  const std::vector<uint32_t> scaled =
      ttf_mode
          ? ResampleArgbLanczos(whole, text.width(), text.height(), scaled_width, scaled_height)
          : ScaleNearest(whole, text.width(), text.height(), scaled_width, scaled_height);
  std::fill(pixels.begin(), pixels.end(), kOpaqueBlack);
  const int x = (width - scaled_width) / 2;
  const int y = (height - scaled_height) / 2;
  for (int row = 0; row < scaled_height; ++row) {
    std::copy_n(scaled.data() + static_cast<size_t>(row) * scaled_width, scaled_width,
                pixels.data() + static_cast<size_t>(y + row) * width + x);
  }
}

void ComputeBitmapCaptureSize(const TextModeSnapshot& snapshot, int default_width,
                              int default_height, int* width, int* height) {
  int w = std::max(default_width, 1);
  int h = std::max(default_height, 1);
  const GuestScreenLayout layout = ClassifyGuestScreen(snapshot);
  if (layout.kind == GuestScreenKind::kPlanar16) {
    w = layout.planar.memory_width;
    h = layout.planar.display_height;
  } else if (layout.kind == GuestScreenKind::kCgaMode6) {
    w = 640;
    h = snapshot.scan_lines;
  }
  // Either output pointer may be null, and both results are at least 1.
  if (width != nullptr) *width = std::max(w, 1);
  if (height != nullptr) *height = std::max(h, 1);
}

void RenderGuestScreenshot(const TextModeSnapshot& snapshot, int requested_width,
                           int requested_height, bool ttf_mode, FontRenderer* font_renderer,
                           double measured_mhz, ScreenshotCaptureSizeMode size_mode,
                           CapturedScreenshot& shot) {
  int width = std::max(requested_width, 1);
  int height = std::max(requested_height, 1);
  if (size_mode == ScreenshotCaptureSizeMode::Native) {
    // A set bit 0 of attribute register 0x10 counts as graphics even when the snapshot's flag is
    // clear.
    const bool graphics =
        snapshot.graphics_mode_enabled || (snapshot.attr_regs[0x10] & 0x01) != 0;
    if (graphics) {
      ComputeBitmapCaptureSize(snapshot, kDefaultGraphicsWidth, kDefaultGraphicsHeight, &width,
                               &height);
    } else if (!ttf_mode) {
      PixelTextSize(snapshot, width, height);
    }
  }
  shot.width = width;
  shot.height = height;
  shot.pixels.assign(static_cast<size_t>(width) * static_cast<size_t>(height), 0);
  shot.ttf_mode = ttf_mode;
  shot.has_snapshot = true;
  shot.pixels_filtered = false;
  // Drawing from the stored copy keeps the shot's snapshot and pixels from the same state.
  shot.snapshot = snapshot;
  DrawGuestPicture(shot.snapshot, shot.pixels, width, height, ttf_mode, font_renderer,
                   measured_mhz);
}

}  // namespace quarnix::frontend::gui
