#pragma once

#include <array>
#include <cstdint>

#include "frontend/render/font_renderer.h"

namespace quarnix::frontend::gui {

// 128 glyphs for codes 00h-7Fh, 8 bytes each, top row first, bit 7 = leftmost pixel.
extern const std::array<uint8_t, 1024> kFont8x8;

// The built-in 8 x 8 font stretched vertically to the character height; needs no files.
class PixelFontRenderer final : public FontRenderer {
 public:
  bool Init() override { return true; }
  bool RenderChar(std::span<uint32_t> pixels, int width, int height, int x, int y, uint8_t code,
                  uint32_t fg, uint32_t bg) override;
  void RenderString(std::span<uint32_t> pixels, int width, int height, int x, int y,
                    const char* text, uint32_t fg, uint32_t bg) override;
  void GetCharSize(int& width, int& height) const override;
  const char* GetFontName() const override { return "DOS 8x16 Pixel Font"; }
  const char* GetModeDescription() const override { return "pixel"; }

  // Stores the height clamped to 1..32.
  void SetCharHeight(int height);

 private:
  int glyph_height_ = 16;
};

}  // namespace quarnix::frontend::gui
