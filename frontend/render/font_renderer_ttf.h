#pragma once

#include <array>
#include <string>
#include <vector>

#include "frontend/render/font_renderer.h"

typedef struct _TTF_Font TTF_Font;

namespace quarnix::frontend::gui {

// Text-mode cells drawn with a TrueType font through SDL2_ttf, the guest's code page 437
// characters translated to Unicode. The font is chosen and sized once, by Init.
class TTFFontRenderer final : public FontRenderer {
 public:
  // `mode` is "ttf", "ttf-hires" or "ttf-custom"; the targets are the pixel area the 80-column
  // grid and the text rows must fit in (0 or less: not given); `custom_font_path` is used only
  // in "ttf-custom".
  TTFFontRenderer(const std::string& mode, int target_width, int target_height, int rows,
                  std::string custom_font_path);
  ~TTFFontRenderer() override;
  TTFFontRenderer(const TTFFontRenderer&) = delete;
  TTFFontRenderer& operator=(const TTFFontRenderer&) = delete;

  // Opens the first candidate font that fits and is monospaced; tried once only.
  bool Init() override;
  bool RenderChar(std::span<uint32_t> pixels, int width, int height, int x, int y, uint8_t code,
                  uint32_t fg, uint32_t bg) override;
  void RenderString(std::span<uint32_t> pixels, int width, int height, int x, int y,
                    const char* text, uint32_t fg, uint32_t bg) override;
  void GetCharSize(int& width, int& height) const override;
  const char* GetFontName() const override;
  const char* GetModeDescription() const override;

 private:
  // What the font draws for one code, cut to the cell: the coverage of each pixel (0 keeps
  // the background, 255 is the text colour). Rasterised once, on first use, in any colour: the
  // colour only tints it.
  struct Glyph {
    bool ready = false;
    int width = 0;
    int height = 0;
    std::vector<uint8_t> coverage;  // width * height, row-major
  };

  // A cell drawn before, whole: its pixels depend on nothing but the code and the two colours.
  // A few colour pairs are kept per code; a screen uses few, and copying a cell costs a
  // fraction of blending its glyph again.
  static constexpr int kDrawnCellWays = 4;
  struct DrawnCell {
    uint32_t fg = 0;
    uint32_t bg = 0;
    std::vector<uint32_t> pixels;  // cell_width_ * cell_height_; empty while unused
  };
  struct DrawnCells {
    std::array<DrawnCell, kDrawnCellWays> ways;
    int next = 0;  // the way the next new pair replaces
  };

  bool SpanMatches(std::span<uint32_t> pixels, int width, int height) const;
  const Glyph* GlyphFor(uint8_t code);
  bool DrawGlyph(std::span<uint32_t> pixels, int width, int height, int x, int y, uint8_t code,
                 uint32_t fg, uint32_t bg);

  std::string mode_;
  std::string custom_font_path_;
  int target_width_;
  int target_height_;
  int rows_;
  TTF_Font* font_ = nullptr;
  int cell_width_;
  int cell_height_;
  bool init_attempted_ = false;
  std::array<Glyph, 256> glyphs_;
  std::array<DrawnCells, 256> drawn_;
};

}  // namespace quarnix::frontend::gui
