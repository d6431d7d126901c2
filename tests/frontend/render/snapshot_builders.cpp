/*
 * Builds TextModeSnapshot values for renderer tests: a text screen with a sixteen-colour palette
 * and blank cells, text written into those cells, and planar graphics snapshots for a few BIOS
 * modes. A planar test card is drawn by setting each pixel's colour bits across the four planes.
 * Callers make a snapshot first, then write text or pixels into its vram.
 */
#include "tests/frontend/render/snapshot_builders.h"

#include <algorithm>

namespace quarnix::frontend::gui::testing {

// Bit 2 of each index gives red, bit 1 green and bit 0 blue, and bit 3 raises all three; e.g.
// index 12 gets red 0x2A + 0x15 = 0x3F and green and blue 0x15. Each attribute entry maps to its
// own index.
void SetDefaultPalette(TextModeSnapshot& s) {
  for (int i = 0; i < 16; ++i) {
    const uint8_t hi = (i & 8) ? 0x15 : 0;
    uint8_t r = ((i & 4) ? 0x2A : 0) + hi;
    uint8_t g = ((i & 2) ? 0x2A : 0) + hi;
    const uint8_t b = ((i & 1) ? 0x2A : 0) + hi;
    if (i == 6) g = 0x15;  // brown, not dark yellow
    s.dac_regs[3 * i] = r;
    s.dac_regs[3 * i + 1] = g;
    s.dac_regs[3 * i + 2] = b;
    s.attr_regs[i] = static_cast<uint8_t>(i);
  }
  s.attr_regs[0x12] = 0x0F;
}

TextModeSnapshot MakeTextSnapshot(uint16_t columns, uint16_t rows, size_t vram_bytes) {
  TextModeSnapshot s;
  s.columns = columns;
  s.rows = rows;
  // The size comes from the caller, and the loop below fills only the cells that fit in it.
  s.vram.assign(vram_bytes, 0);
  SetDefaultPalette(s);
  s.attr_regs[0x10] = 0x08;  // blink enabled
  // Stops at the smaller of the screen cell count and the cells vram can hold, two bytes each:
  // character, then attribute.
  for (size_t cell = 0; cell < static_cast<size_t>(columns) * rows && cell * 2 + 1 < vram_bytes;
       ++cell) {
    s.vram[cell * 2] = ' ';
    s.vram[cell * 2 + 1] = 0x07;
  }
  return s;
}

// Writes cells in row-major order from the given position; text longer than the rest of the row
// runs on into the next row.
void PutText(TextModeSnapshot& s, int row, int column, std::string_view text, uint8_t attribute) {
  size_t cell = static_cast<size_t>(row) * s.columns + column;
  for (char ch : text) {
    s.vram[cell * 2] = static_cast<uint8_t>(ch);
    s.vram[cell * 2 + 1] = attribute;
    ++cell;
  }
}

TextModeSnapshot MakePlanarSnapshot(uint8_t mode) {
  TextModeSnapshot s;
  // Four 64 KiB planes laid out one after another, the layout SetPlanarPixel indexes.
  s.vram.assign(256 * 1024, 0);
  SetDefaultPalette(s);
  s.bios_video_mode = mode;
  s.graphics_mode_enabled = true;
  s.attr_regs[0x10] = 0x01;
  s.gfx_regs[0x06] = 0x05;
  // Modes 0x0D and 0x0E differ only in register 0x13, mode 0x10 has 350 scan lines, and any other
  // mode falls back to 480.
  switch (mode) {
    case 0x0D:
      s.crtc_regs[0x13] = 20;
      s.crtc_regs[0x09] = 0xC0;
      s.scan_lines = 400;
      break;
    case 0x0E:
      s.crtc_regs[0x13] = 40;
      s.crtc_regs[0x09] = 0xC0;
      s.scan_lines = 400;
      break;
    case 0x10:
      s.crtc_regs[0x13] = 40;
      s.crtc_regs[0x09] = 0x40;
      s.scan_lines = 350;
      break;
    default:
      s.crtc_regs[0x13] = 40;
      s.crtc_regs[0x09] = 0x40;
      s.scan_lines = 480;
      break;
  }
  return s;
}

// Pixel x sits in byte x/8 of its line, with bit 7 as the leftmost pixel; e.g. x = 10 gives byte 1
// and mask 0x20.
void SetPlanarPixel(TextModeSnapshot& s, int x, int y, int colour, int bytes_per_line) {
  const size_t address = static_cast<size_t>(y) * bytes_per_line + (x >> 3);
  const uint8_t mask = static_cast<uint8_t>(0x80 >> (x & 7));
  // Colour bit n is written to plane n, so colour 5 sets the bit in planes 0 and 2 and clears it
  // in planes 1 and 3.
  for (int plane = 0; plane < 4; ++plane) {
    uint8_t& b = s.vram[plane * 65536 + address];
    b = (colour & (1 << plane)) ? (b | mask) : (b & ~mask);
  }
}

// The top half shows eight vertical bars of colours 0..7, e.g. x = 320 of 640 gives colour 4; the
// bottom half shows 16-pixel squares cycling through all sixteen colours.
void DrawPlanarTestCard(TextModeSnapshot& s, int width, int rows, int bytes_per_line) {
  for (int y = 0; y < rows; ++y) {
    for (int x = 0; x < width; ++x) {
      int colour;
      if (y < rows / 2) {
        colour = x * 8 / width;
      } else {
        colour = ((x / 16) + (y / 16)) % 16;
      }
      if (x == 0 || y == 0 || x == width - 1 || y == rows - 1) colour = 15;
      // Checked after the border, so the diagonal line in colour 14 also wins at the corners it
      // crosses.
      if (x * rows / width == y) colour = 14;
      SetPlanarPixel(s, x, y, colour, bytes_per_line);
    }
  }
}

}  // namespace quarnix::frontend::gui::testing
