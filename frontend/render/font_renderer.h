#pragma once

#include <cstdint>
#include <span>
#include <string>

namespace quarnix::frontend::gui {

// Draws text-mode character cells into a caller-owned ARGB frame (0xAARRGGBB, row-major,
// exactly width * height pixels).
class FontRenderer {
 public:
  virtual ~FontRenderer() = default;
  // Prepares the renderer; true when it can draw.
  virtual bool Init() = 0;
  // Draws one cell with its top-left corner at (x, y), clipped to the frame. False when the span
  // does not hold width * height pixels or the renderer cannot draw.
  virtual bool RenderChar(std::span<uint32_t> pixels, int width, int height, int x, int y,
                          uint8_t code, uint32_t fg, uint32_t bg) = 0;
  // Draws a zero-terminated byte string cell by cell; a line feed starts the next line.
  virtual void RenderString(std::span<uint32_t> pixels, int width, int height, int x, int y,
                            const char* text, uint32_t fg, uint32_t bg) = 0;
  virtual void GetCharSize(int& width, int& height) const = 0;
  virtual const char* GetFontName() const = 0;
  // The font-mode word ("pixel", "ttf", "ttf-hires").
  virtual const char* GetModeDescription() const = 0;
};

// True exactly for the TrueType font modes "ttf", "ttf-hires" and "ttf-custom".
bool IsTtfMode(const std::string& mode);

}  // namespace quarnix::frontend::gui
