/*
 * Draws the built-in 8 x 8 glyph table into an ARGB frame, stretching each glyph vertically to the
 * stored character height and clipping each cell to the frame. RenderString lays cells out left to
 * right, wraps at the frame's right edge and on line feeds, and stops at the first line that does
 * not fit.
 */
#include "frontend/render/font_renderer_pixel.h"

#include <algorithm>

namespace quarnix::frontend::gui {

namespace {

constexpr int kGlyphWidth = 8;
constexpr int kGlyphRows = 8;
constexpr int kMaxGlyphHeight = 32;

}  // namespace

bool IsTtfMode(const std::string& mode) {
  return mode == "ttf" || mode == "ttf-hires" || mode == "ttf-custom";
}

void PixelFontRenderer::SetCharHeight(int height) {
  // For example, 0 becomes 1 and 40 becomes 32, so the row mapping in RenderChar never divides by
  // zero.
  glyph_height_ = std::clamp(height, 1, kMaxGlyphHeight);
}

void PixelFontRenderer::GetCharSize(int& width, int& height) const {
  width = kGlyphWidth;
  height = glyph_height_;
}

bool PixelFontRenderer::RenderChar(std::span<uint32_t> pixels, int width, int height, int x,
                                   int y, uint8_t code, uint32_t fg, uint32_t bg) {
  // An empty frame has nothing to draw, so this counts as success rather than failure.
  if (width <= 0 || height <= 0) return true;
  if (pixels.size() != static_cast<size_t>(width) * static_cast<size_t>(height)) return false;
  const int h = std::clamp(glyph_height_, 1, kMaxGlyphHeight);
  // A cell wholly outside the frame is skipped as a success; with x = -7 one column is still
  // visible.
  if (x < -(kGlyphWidth - 1) || y + h <= 0 || x >= width || y >= height) return true;
  // The table covers 7-bit codes only; the upper half draws as blank cells.
  const uint8_t* glyph = &kFont8x8[static_cast<size_t>(code < 0x80 ? code : 0x20) * kGlyphRows];
  // Clipped column range of the glyph. For example, x = -3 gives c0 = 3, so glyph columns 3..7
  // land on frame columns 0..4.
  const int c0 = std::max(0, -x);
  const int c1 = std::min(kGlyphWidth, width - x);
  for (int r = 0; r < h; ++r) {
    const int py = y + r;
    if (py < 0) continue;
    if (py >= height) break;
    // Each output row picks glyph row r * 8 / h. At h = 16, rows 0 and 1 both use glyph row 0, so
    // every glyph row is drawn twice.
    const uint8_t bits = glyph[std::min(kGlyphRows - 1, r * kGlyphRows / h)];
    // When x is negative this points before the frame row, but only c >= c0 is indexed, so row[c]
    // stays inside it.
    uint32_t* row = pixels.data() + static_cast<size_t>(py) * width + x;
    for (int c = c0; c < c1; ++c) {
      if (bits & (0x80 >> c)) {
        row[c] = fg;
      } else if (bg != 0) {  // a zero background draws a transparent overlay
        row[c] = bg;
      }
    }
  }
  return true;
}

void PixelFontRenderer::RenderString(std::span<uint32_t> pixels, int width, int height, int x,
                                     int y, const char* text, uint32_t fg, uint32_t bg) {
  if (text == nullptr) return;
  const int h = glyph_height_;
  int cx = x;
  int cy = y;
  for (const char* p = text; *p != '\0'; ++p) {
    if (*p == '\n') {
      cx = x;
      cy += h;
      continue;
    }
    // Wraps before a cell whose right edge would pass the frame. At width 80, cx = 72 still fits
    // (columns 72..79) but cx = 73 wraps.
    if (cx + kGlyphWidth - 1 >= width) {
      cx = x;
      cy += h;
    }
    // Text stops at the first line whose full cell height does not fit; partial bottom rows are
    // never drawn.
    if (cy + h > height) return;
    RenderChar(pixels, width, height, cx, cy, static_cast<uint8_t>(*p), fg, bg);
    cx += kGlyphWidth;
  }
}

}  // namespace quarnix::frontend::gui
