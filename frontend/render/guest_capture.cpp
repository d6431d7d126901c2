#include "frontend/render/guest_capture.h"

#include <algorithm>
#include <cmath>

#include "frontend/render/font_renderer_pixel.h"
#include "frontend/render/renderer.h"

namespace quarnix::frontend::gui {

namespace {

constexpr int kDefaultGraphicsWidth = 640;
constexpr int kDefaultGraphicsHeight = 400;

// The text grid at the pixel font's cell pitch, as the renderer lays it out.
void PixelTextSize(const TextModeSnapshot& s, int& width, int& height) {
  const int columns = std::min<int>(s.columns, 160);
  const int rows = s.rows == 0 ? 1 : std::min<int>(s.rows, 100);
  width = columns == 0 ? 8 : 8 * columns;
  int cell = std::clamp<int>(s.text_char_height, 1, 32);
  const long pitch = std::lround(std::max<int>(s.scan_lines, 1) / static_cast<double>(rows));
  if (pitch > 1) cell = std::max(cell, static_cast<int>(pitch));
  height = rows * cell;
}

}  // namespace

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
  shot.snapshot = snapshot;

  PixelFontRenderer pixel_font;
  pixel_font.Init();
  FontRenderer* font =
      (!ttf_mode && !snapshot.graphics_mode_enabled) ? &pixel_font : font_renderer;
  RenderTextMode(shot.snapshot, shot.pixels, width, height, true, measured_mhz, -1.0, font,
                 false);
}

}  // namespace quarnix::frontend::gui
