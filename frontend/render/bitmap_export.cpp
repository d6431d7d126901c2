/*
 * Writes BMP files from AARRGGBB pixels or palette indices in four layouts (24-bit, 16-bit RGB565
 * with colour masks, 1-bit, and 4-bit run-length), maps pixels to their nearest palette colour,
 * and picks an export layout from a guest screen snapshot. StartBmp makes a zero-filled buffer
 * holding the 14-byte file header and the 40-byte info header. Each encoder then writes its masks
 * or palette after those headers and fills the rows bottom-up, because BMP stores the last picture
 * row first. The plan chooser reads the snapshot's VGA registers and returns an indexed layout
 * with a DAC-derived palette, RGB565, or a default plan.
 */
#include "frontend/render/bitmap_export.h"

#include <limits>

#include "frontend/render/renderer.h"

namespace quarnix::frontend::gui {

namespace {

constexpr uint32_t kFileHeaderBytes = 14;
constexpr uint32_t kInfoHeaderBytes = 40;
constexpr uint32_t kHeaderBytes = kFileHeaderBytes + kInfoHeaderBytes;
// Compression codes of the info header: none, 4-bit run-length, and explicit colour masks.
constexpr uint32_t kBiRgb = 0;
constexpr uint32_t kBiRle4 = 2;
constexpr uint32_t kBiBitfields = 3;

// Little-endian, low byte first; Put32 writes two halves, so Put32(out, at, 0x00010036) stores 36
// 00 01 00.
void Put16(std::string& out, size_t at, uint32_t v) {
  out[at] = static_cast<char>(v & 0xFF);
  out[at + 1] = static_cast<char>((v >> 8) & 0xFF);
}

void Put32(std::string& out, size_t at, uint32_t v) {
  Put16(out, at, v & 0xFFFF);
  Put16(out, at + 2, v >> 16);
}

// Bits per pixel, compression code, byte offset of the pixel data from the file start, byte size
// of that data, and palette entry count (0 when there is none).
struct BmpLayout {
  uint32_t bits;
  uint32_t compression;
  uint32_t data_offset;
  uint32_t image_size;
  uint32_t colours_used;
};

// A zero-filled buffer of the headers plus `image_size` bytes, with the headers written.
std::string StartBmp(uint32_t width, uint32_t height, const BmpLayout& l) {
  // Because the buffer is zero-filled, unwritten header fields, row padding and unset bits of
  // 1-bit rows all stay zero.
  std::string out(static_cast<size_t>(l.data_offset) + l.image_size, '\0');
  out[0] = 'B';
  out[1] = 'M';
  Put32(out, 2, l.data_offset + l.image_size);
  Put32(out, 10, l.data_offset);
  Put32(out, 14, kInfoHeaderBytes);
  Put32(out, 18, width);
  Put32(out, 22, height);
  Put16(out, 26, 1);
  Put16(out, 28, l.bits);
  Put32(out, 30, l.compression);
  Put32(out, 34, l.image_size);
  // Offset 46 is the colours-used count; the resolution fields before it and the important-colours
  // field after it stay zero.
  Put32(out, 46, l.colours_used);
  return out;
}

// Entries are stored blue, green, red; their fourth byte stays zero from StartBmp, and the buffer
// must already reach past the palette.
void PutPalette(std::string& out, std::span<const uint32_t> palette) {
  for (size_t i = 0; i < palette.size(); ++i) {
    const size_t at = kHeaderBytes + 4 * i;
    out[at] = static_cast<char>(palette[i] & 0xFF);
    out[at + 1] = static_cast<char>((palette[i] >> 8) & 0xFF);
    out[at + 2] = static_cast<char>((palette[i] >> 16) & 0xFF);
  }
}

// Rounds up to a multiple of 4, e.g. a 5-pixel 24-bit row of 15 bytes is padded to 16.
uint32_t PaddedRow(uint32_t data_bytes) { return (data_bytes + 3) & ~3u; }

// Length of the run of pixels equal to row[x], at most 255, within the row.
uint32_t RunLength(const uint8_t* row, uint32_t width, uint32_t x) {
  // Capped at 255 because an RLE count is one byte.
  uint32_t n = 1;
  while (n < 255 && x + n < width && row[x + n] == row[x]) ++n;
  return n;
}

// A run is encoded only once at least three equal pixels follow.
bool RunStartsAt(const uint8_t* row, uint32_t width, uint32_t x) {
  return x + 1 < width && RunLength(row, width, x) >= 3;
}

// Writes equal pixels as encoded runs; stretches of other pixels end where the next run begins.
// Stretches of one or two pixels are also written as encoded pairs, because an absolute escape
// with a count below 3 would read as end of line, end of bitmap or delta.
void AppendRle4Row(std::string& out, const uint8_t* row, uint32_t width) {
  uint32_t x = 0;
  while (x < width) {
    if (RunStartsAt(row, width, x)) {
      const uint32_t n = RunLength(row, width, x);
      out.push_back(static_cast<char>(n));
      // Repeats the index in both nibbles, e.g. 5 becomes 0x55, so every pixel of the run decodes
      // to 5.
      out.push_back(static_cast<char>((row[x] & 0x0F) * 0x11));
      x += n;
      continue;
    }
    uint32_t n = 1;
    while (n < 255 && x + n < width && !RunStartsAt(row, width, x + n)) ++n;
    if (n == 1) {
      out.push_back(1);
      out.push_back(static_cast<char>((row[x] & 0x0F) * 0x11));
    } else if (n == 2) {
      out.push_back(2);
      // First pixel in the high nibble: indices 3 and 10 give 0x3A.
      out.push_back(static_cast<char>((row[x] << 4) | (row[x + 1] & 0x0F)));
    } else {
      // An absolute run; its data is padded to an even byte count.
      out.push_back(0);
      out.push_back(static_cast<char>(n));
      // For n = 5, three data bytes are written, the last with an empty low nibble, and then one
      // padding byte, which keeps the run at an even length.
      const uint32_t data_bytes = (n + 1) / 2;
      for (uint32_t i = 0; i < data_bytes; ++i) {
        const uint8_t hi = row[x + 2 * i] & 0x0F;
        const uint8_t lo = 2 * i + 1 < n ? (row[x + 2 * i + 1] & 0x0F) : 0;
        out.push_back(static_cast<char>((hi << 4) | lo));
      }
      if (data_bytes & 1) out.push_back(0);
    }
    x += n;
  }
  // The end-of-line escape 00 00.
  out.push_back(0);  // end of line
  out.push_back(0);
}

// The exporter widens DAC values with rounding (v * 255 / 63) where the screen repeats the top
// bits; the two differ by one for a few values.
uint32_t WidenDacRounded(uint8_t v) { return ((255u * v + 31u) / 63u) & 0xFF; }

// Vga16PaletteDacIndex gives the DAC entry for each of the 16 colours; the entry's three bytes are
// red, green and blue, widened with rounding, so 63 becomes 255, and set fully opaque.
std::array<uint32_t, 16> ResolveExportVga16Palette(const TextModeSnapshot& s) {
  std::array<uint32_t, 16> palette{};
  for (int i = 0; i < 16; ++i) {
    const size_t index = Vga16PaletteDacIndex(s, i);
    palette[i] = 0xFF000000u | WidenDacRounded(s.dac_regs[3 * index]) << 16 |
                 WidenDacRounded(s.dac_regs[3 * index + 1]) << 8 |
                 WidenDacRounded(s.dac_regs[3 * index + 2]);
  }
  return palette;
}

// Only the first `count` colours are kept, so a two-colour plan has colours 0 and 1.
BitmapExportPlan IndexedPlan(const TextModeSnapshot& s, BitmapExportLayout layout, size_t count) {
  BitmapExportPlan plan;
  plan.layout = layout;
  plan.palette_count = count;
  const std::array<uint32_t, 16> palette = ResolveExportVga16Palette(s);
  for (size_t i = 0; i < count; ++i) plan.palette[i] = palette[i];
  return plan;
}

}  // namespace

// Pixels are top-down and row-major; file row y takes source row height-1-y. Alpha is dropped.
std::string EncodeBmp24(uint32_t width, uint32_t height, std::span<const uint32_t> pixels) {
  const uint32_t row = PaddedRow(3 * width);
  std::string out = StartBmp(width, height, {24, kBiRgb, kHeaderBytes, row * height, 0});
  for (uint32_t y = 0; y < height; ++y) {
    const uint32_t* src = pixels.data() + static_cast<size_t>(height - 1 - y) * width;
    char* dst = out.data() + kHeaderBytes + static_cast<size_t>(y) * row;
    for (uint32_t x = 0; x < width; ++x) {
      dst[3 * x] = static_cast<char>(src[x] & 0xFF);
      dst[3 * x + 1] = static_cast<char>((src[x] >> 8) & 0xFF);
      dst[3 * x + 2] = static_cast<char>((src[x] >> 16) & 0xFF);
    }
  }
  return out;
}

// Masks sit at offset 54 and the data at 66. Each channel keeps its top 5, 6 and 5 bits, so red
// 0x80 becomes 0x8000 and white becomes 0xFFFF.
std::string EncodeBmp16Rgb565(uint32_t width, uint32_t height, std::span<const uint32_t> pixels) {
  constexpr uint32_t kMasksBytes = 12;
  const uint32_t row = PaddedRow(2 * width);
  const uint32_t offset = kHeaderBytes + kMasksBytes;
  std::string out = StartBmp(width, height, {16, kBiBitfields, offset, row * height, 0});
  Put32(out, kHeaderBytes, 0xF800);
  Put32(out, kHeaderBytes + 4, 0x07E0);
  Put32(out, kHeaderBytes + 8, 0x001F);
  for (uint32_t y = 0; y < height; ++y) {
    const uint32_t* src = pixels.data() + static_cast<size_t>(height - 1 - y) * width;
    const size_t at = offset + static_cast<size_t>(y) * row;
    for (uint32_t x = 0; x < width; ++x) {
      const uint32_t p = src[x];
      const uint32_t r = (p >> 16) & 0xFF, g = (p >> 8) & 0xFF, b = p & 0xFF;
      Put16(out, at + 2 * x, (r >> 3) << 11 | (g >> 2) << 5 | (b >> 3));
    }
  }
  return out;
}

// Only the low bit of each index is used, and the leftmost pixel is the byte's top bit; a 10-pixel
// row needs 2 bytes, padded to 4.
std::string EncodeBmpIndexed1(uint32_t width, uint32_t height, std::span<const uint8_t> indices,
                              std::span<const uint32_t> palette) {
  const uint32_t row = PaddedRow((width + 7) / 8);
  const uint32_t offset = kHeaderBytes + 4 * static_cast<uint32_t>(palette.size());
  std::string out = StartBmp(width, height,
                             {1, kBiRgb, offset, row * height,
                              static_cast<uint32_t>(palette.size())});
  PutPalette(out, palette);
  for (uint32_t y = 0; y < height; ++y) {
    const uint8_t* src = indices.data() + static_cast<size_t>(height - 1 - y) * width;
    char* dst = out.data() + offset + static_cast<size_t>(y) * row;
    for (uint32_t x = 0; x < width; ++x) {
      if (src[x] & 1) dst[x / 8] = static_cast<char>(dst[x / 8] | (0x80 >> (x % 8)));
    }
  }
  return out;
}

// The stream is built first because the header's image-size field needs its length; it is then
// copied over the zeroed tail after the palette.
std::string EncodeBmpIndexed4Rle(uint32_t width, uint32_t height,
                                 std::span<const uint8_t> indices,
                                 std::span<const uint32_t> palette) {
  std::string stream;
  for (uint32_t y = 0; y < height; ++y) {
    AppendRle4Row(stream, indices.data() + static_cast<size_t>(height - 1 - y) * width, width);
  }
  stream.push_back(0);  // end of bitmap
  stream.push_back(1);
  const uint32_t offset = kHeaderBytes + 4 * static_cast<uint32_t>(palette.size());
  std::string out = StartBmp(width, height,
                             {4, kBiRle4, offset, static_cast<uint32_t>(stream.size()),
                              static_cast<uint32_t>(palette.size())});
  PutPalette(out, palette);
  out.replace(offset, stream.size(), stream);
  return out;
}

// Picks the nearest entry by squared RGB distance, ignoring alpha. Ties go to the earliest entry,
// and an exact match ends the search. For 0x808080 against black and white, the distances are
// 49152 and 48387, so white is chosen. An empty palette yields all zero indices.
std::vector<uint8_t> QuantizeArgbToPaletteIndices(std::span<const uint32_t> pixels,
                                                  std::span<const uint32_t> palette) {
  std::vector<uint8_t> indices(pixels.size(), 0);
  if (palette.empty()) return indices;
  for (size_t i = 0; i < pixels.size(); ++i) {
    const int r = (pixels[i] >> 16) & 0xFF, g = (pixels[i] >> 8) & 0xFF, b = pixels[i] & 0xFF;
    int64_t best = std::numeric_limits<int64_t>::max();
    size_t best_index = 0;
    for (size_t k = 0; k < palette.size(); ++k) {
      const int dr = r - int((palette[k] >> 16) & 0xFF);
      const int dg = g - int((palette[k] >> 8) & 0xFF);
      const int db = b - int(palette[k] & 0xFF);
      const int64_t d = int64_t{dr} * dr + int64_t{dg} * dg + int64_t{db} * db;
      if (d < best) {
        best = d;
        best_index = k;
        if (d == 0) break;
      }
    }
    indices[i] = static_cast<uint8_t>(best_index);
  }
  return indices;
}

// Text mode is assumed when the graphics flag and bit 0 of attribute register 0x10 are clear and
// video memory does not look planar.
BitmapExportPlan ResolveBitmapExportPlan(const TextModeSnapshot& s, bool ttf_mode) {
  const bool graphics = s.graphics_mode_enabled;
  const bool attr_graphics = (s.attr_regs[0x10] & 0x01) != 0;
  const bool looks_planar = LooksLikePlanarGraphicsVram(s);
  if (!graphics && !attr_graphics && !looks_planar) {
    // Text: anti-aliased TrueType glyphs need more than 16 colours.
    if (ttf_mode) return BitmapExportPlan{BitmapExportLayout::Rgb565, 0, {}};
    return IndexedPlan(s, BitmapExportLayout::Indexed4, 16);
  }
  switch (s.bios_video_mode) {
    case 0x0D: case 0x0E: case 0x10: case 0x12:
      return IndexedPlan(s, BitmapExportLayout::Indexed4, 16);
    default: break;
  }
  // CRTC register 0x13 gives the line pitch in address units; when it is zero, no size can be
  // derived and the default plan is returned.
  const uint32_t offset = s.crtc_regs[0x13];
  if (offset == 0) return BitmapExportPlan{};
  const uint32_t span = Planar16AddressUnitBytes(s) * offset;
  const uint16_t lines = s.scan_lines;
  if (s.bios_video_mode == 0x06 && graphics && !looks_planar && span == 80 &&
      (lines == 200 || lines == 400)) {
    return IndexedPlan(s, BitmapExportLayout::Indexed1, 2);
  }
  // Bit 7 of CRTC register 0x09 shows each line twice, so the visible rows are half the scan
  // lines; with 0 or 1 lines there would be no rows.
  const bool double_scan = (s.crtc_regs[0x09] & 0x80) != 0;
  if (double_scan && lines <= 1) return BitmapExportPlan{};
  const uint32_t rows = double_scan ? lines / 2u : lines;
  // At 8 pixels per byte, 8*span is the width: a span of 80 is 640 pixels, which, with 480 rows,
  // falls inside the accepted ranges.
  if (8 * span >= 160 && 8 * span <= 1280 && rows >= 100 && rows <= 1024) {
    return IndexedPlan(s, BitmapExportLayout::Indexed4, 16);
  }
  return BitmapExportPlan{};
}

}  // namespace quarnix::frontend::gui
