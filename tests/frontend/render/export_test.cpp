/*
 * Checks the PNG and BMP exporters by decoding their output. lodepng reads PNGs back, SDL's BMP
 * loader reads bitmaps, and byte checks pin down BMP headers, row padding and 4-bit run-length
 * streams. Further tests cover the exporters' error messages and zero-size results, the
 * compression level range, nearest-colour quantisation, and the plan that picks a bitmap layout
 * and palette from a snapshot's video mode. Pixels throughout are 32-bit ARGB values, and Le16 and
 * Le32 read little-endian header fields from the encoded file strings.
 */
#include <SDL2/SDL.h>
#include <gtest/gtest.h>
#include <lodepng.h>

#include <functional>
#include <random>
#include <string>
#include <vector>

#include "frontend/render/bitmap_export.h"
#include "frontend/render/png_export.h"
#include "frontend/render/renderer.h"
#include "tests/frontend/render/snapshot_builders.h"

namespace quarnix::frontend::gui {
namespace {

using Bytes = std::vector<uint8_t>;

uint32_t Le32(const std::string& b, size_t at) {
  // The top byte is widened to 32 bits before the shift by 24, so a byte of 80h or more is not
  // shifted into the sign bit of an int.
  return static_cast<uint8_t>(b[at]) | static_cast<uint8_t>(b[at + 1]) << 8 |
         static_cast<uint8_t>(b[at + 2]) << 16 | static_cast<uint32_t>(static_cast<uint8_t>(b[at + 3])) << 24;
}
uint32_t Le16(const std::string& b, size_t at) {
  return static_cast<uint8_t>(b[at]) | static_cast<uint8_t>(b[at + 1]) << 8;
}

struct DecodedPng {
  LodePNGColorType type;
  unsigned depth;
  std::vector<uint32_t> palette;  // ARGB
  std::vector<uint32_t> pixels;   // ARGB
  unsigned width, height;
};

// Decodes to 8-bit RGBA and repacks each pixel and palette entry as ARGB. The colour type and
// depth come from the file's header info, not from the decoded output.
DecodedPng DecodePng(const std::string& png) {
  DecodedPng d{};
  lodepng::State state;
  std::vector<unsigned char> rgba;
  const unsigned err = lodepng::decode(rgba, d.width, d.height, state,
                                       reinterpret_cast<const unsigned char*>(png.data()),
                                       png.size());
  EXPECT_EQ(err, 0u) << lodepng_error_text(err);
  d.type = state.info_png.color.colortype;
  d.depth = state.info_png.color.bitdepth;
  for (size_t i = 0; i < state.info_png.color.palettesize; ++i) {
    const unsigned char* p = state.info_png.color.palette + 4 * i;
    d.palette.push_back(uint32_t{p[3]} << 24 | p[0] << 16 | p[1] << 8 | p[2]);
  }
  // Stops at the last whole RGBA quad.
  for (size_t i = 0; i + 3 < rgba.size(); i += 4) {
    d.pixels.push_back(uint32_t{rgba[i + 3]} << 24 | rgba[i] << 16 | rgba[i + 1] << 8 | rgba[i + 2]);
  }
  return d;
}

// A 7 x 5 picture with every pixel different, some of them transparent.
std::vector<uint32_t> SamplePicture() {
  std::vector<uint32_t> p;
  // Every third pixel has alpha 0, and the step 0x070503 gives each of the 35 pixels a different
  // colour.
  for (uint32_t i = 0; i < 35; ++i) p.push_back((i % 3 == 0 ? 0u : 0xFF000000u) | i * 0x070503u);
  return p;
}

TEST(PngExport, RoundTripsKeepColourTypeDepthAndPalette) {
  const std::vector<uint32_t> picture = SamplePicture();
  std::vector<uint32_t> opaque;
  for (uint32_t p : picture) opaque.push_back(p | 0xFF000000u);
  std::vector<uint32_t> grey, mono;
  for (uint32_t p : picture) {
    // Grey export takes the low byte, blue in ARGB, as the grey level; mono turns any nonzero low
    // byte white.
    const uint32_t v = p & 0xFF;
    grey.push_back(0xFF000000u | v * 0x010101u);
    mono.push_back((p & 0xFF) ? 0xFFFFFFFFu : 0xFF000000u);
  }
  const uint32_t palette[5] = {0x00112233, 0xFF445566, 0x80778899, 0xFFAABBCC, 0xFFDDEEFF};
  Bytes indices;
  std::vector<uint32_t> indexed_pixels;
  for (int i = 0; i < 35; ++i) {
    indices.push_back(static_cast<uint8_t>(i % 5));
    // Palette entries come back opaque, so the expected pixels force alpha to FFh.
    indexed_pixels.push_back(palette[i % 5] | 0xFF000000u);
  }
  Bytes two_colour;
  std::vector<uint32_t> two_colour_pixels;
  for (int i = 0; i < 35; ++i) {
    two_colour.push_back(static_cast<uint8_t>(i % 2));
    two_colour_pixels.push_back(palette[i % 2] | 0xFF000000u);
  }
  struct Case {
    const char* name;
    std::function<std::string()> encode;
    LodePNGColorType type;
    unsigned depth;
    size_t palette_size;
    std::vector<uint32_t> pixels;
  };
  const std::span<const uint32_t> pal5(palette, 5);
  // The last argument is the compression level. Mono writes a two-entry palette at 1 bit, and the
  // indexed depth is the requested one even when the palette would fit in fewer bits.
  const Case cases[] = {
      {"rgb drops alpha", [&] { return EncodePngRgb(picture, 7, 5, 6); }, LCT_RGB, 8, 0, opaque},
      {"grey from the low byte", [&] { return EncodePngGray(picture, 7, 5, 6); }, LCT_GREY, 8, 0,
       grey},
      {"mono", [&] { return EncodePngMono(picture, 7, 5, 6); }, LCT_PALETTE, 1, 2, mono},
      {"indexed 1 bit", [&] { return EncodePngIndexed(two_colour, 7, 5, pal5.first(2), 1, 6); },
       LCT_PALETTE, 1, 2, two_colour_pixels},
      {"indexed 4 bits", [&] { return EncodePngIndexed(indices, 7, 5, pal5, 4, 6); }, LCT_PALETTE,
       4, 5, indexed_pixels},
      {"indexed 8 bits", [&] { return EncodePngIndexed(indices, 7, 5, pal5, 8, 2); }, LCT_PALETTE,
       8, 5, indexed_pixels},
      {"indexed 2 bits", [&] { return EncodePngIndexed(two_colour, 7, 5, pal5.first(3), 2, 0); },
       LCT_PALETTE, 2, 3, two_colour_pixels},
  };
  for (const Case& c : cases) {
    const DecodedPng d = DecodePng(c.encode());
    EXPECT_EQ(d.width, 7u) << c.name;
    EXPECT_EQ(d.height, 5u) << c.name;
    EXPECT_EQ(d.type, c.type) << c.name;
    EXPECT_EQ(d.depth, c.depth) << c.name;
    EXPECT_EQ(d.palette.size(), c.palette_size) << c.name;
    for (uint32_t entry : d.palette) EXPECT_EQ(entry >> 24, 0xFFu) << c.name << ": opaque palette";
    EXPECT_EQ(d.pixels, c.pixels) << c.name;
  }
}

TEST(PngExport, BadInputThrowsNamedErrors) {
  const std::vector<uint32_t> three(3, 0);
  const Bytes four_indices = {0, 1, 2, 3};
  const Bytes out_of_range = {0, 1, 2, 4};
  std::vector<uint32_t> seventeen(17, 0xFF000000);
  std::vector<uint32_t> big(257, 0xFF000000);
  struct Case {
    std::function<void()> call;
    const char* message;
  };
  // The index buffer size is checked before the palette: 4 indices for 2 x 3 fail there, though
  // the 17-entry palette is also too big. 17 entries exceed the 16 that 4 bits hold, 3 bits is not
  // a PNG palette depth, and index 4 is outside a 4-entry palette.
  const Case cases[] = {
      {[&] { EncodePngRgb(three, 2, 2, 6); },
       "EncodePngRgb: pixel buffer size does not match dimensions"},
      {[&] { EncodePngGray(three, 2, 2, 6); },
       "EncodePngGray: pixel buffer size does not match dimensions"},
      {[&] { EncodePngMono(three, 2, 2, 6); },
       "EncodePngMono: pixel buffer size does not match dimensions"},
      {[&] { EncodePngIndexed(four_indices, 2, 3, seventeen, 4, 6); },
       "EncodePngIndexed: index buffer size does not match dimensions"},
      {[&] { EncodePngIndexed(four_indices, 2, 2, seventeen, 4, 6); },
       "EncodePngIndexed: palette does not fit in requested bit depth"},
      {[&] { EncodePngIndexed(four_indices, 2, 2, seventeen, 3, 6); },
       "EncodePngIndexed: unsupported palette bit depth"},
      {[&] { EncodePngIndexed(four_indices, 2, 2, {}, 8, 6); },
       "EncodePngIndexed: palette size must be 1..256"},
      {[&] { EncodePngIndexed(four_indices, 2, 2, big, 8, 6); },
       "EncodePngIndexed: palette size must be 1..256"},
      {[&] { EncodePngIndexed(out_of_range, 2, 2, std::span(seventeen).first(4), 4, 6); },
       "EncodePngIndexed: palette index out of range"},
  };
  for (const Case& c : cases) {
    try {
      c.call();
      ADD_FAILURE() << "no exception, expected: " << c.message;
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), c.message);
    }
  }
  // A zero width or height returns an empty string instead of throwing, even when the buffer size
  // does not match.
  EXPECT_EQ(EncodePngRgb(three, 0, 2, 6), "");
  EXPECT_EQ(EncodePngGray(three, 3, 0, 6), "");
  EXPECT_EQ(EncodePngMono(three, 0, 0, 6), "");
  EXPECT_EQ(EncodePngIndexed(four_indices, 0, 5, seventeen, 4, 6), "");
}

TEST(PngExport, CompressionLevelsAreClampedAndDecodeAlike) {
  std::vector<uint32_t> stripes(200 * 100);
  // Stripes change every 7 pixels, giving long repeating data that compresses well.
  for (size_t i = 0; i < stripes.size(); ++i) stripes[i] = (i / 7) % 2 ? 0xFF0000AA : 0xFFAAAAAA;
  std::string by_level[10];
  for (int level = 0; level <= 9; ++level) {
    by_level[level] = EncodePngRgb(stripes, 200, 100, level);
    EXPECT_EQ(DecodePng(by_level[level]).pixels, stripes) << level;
  }
  // Levels below 0 and above 9 produce the same bytes as 0 and 9.
  EXPECT_EQ(EncodePngRgb(stripes, 200, 100, -4), by_level[0]);
  EXPECT_EQ(EncodePngRgb(stripes, 200, 100, 12), by_level[9]);
  // Levels 0 and 1 store the data: larger than the raw scanlines; level 9 compresses.
  EXPECT_GT(by_level[0].size(), 200u * 100 * 3);
  EXPECT_GT(by_level[1].size(), 200u * 100 * 3);
  EXPECT_LT(by_level[9].size() * 20, by_level[0].size());
}

TEST(BmpExport, HeadersAndRowPadding) {
  struct Case {
    const char* name;
    std::string file;
    uint32_t size, offset, width, height, bits, compression, image_size, colours;
  };
  const uint32_t palette[2] = {0xFF000000, 0xFFFFFFFF};
  const Bytes nine(9 * 2, 1);
  // Pixel data starts after the 14-byte file header and 40-byte info header, plus 12 bytes of
  // RGB565 masks or 4 bytes per palette entry. Rows pad to 4 bytes: one 3-byte pixel takes 4,
  // three 2-byte pixels take 8, and nine 1-bit pixels take 2 bytes padded to 4, so 8 for two rows.
  // Compression 3 marks the 16-bit file as bit fields.
  const Case cases[] = {
      {"24-bit 1 x 1", EncodeBmp24(1, 1, std::vector<uint32_t>{0xFF000000}), 58, 54, 1, 1, 24, 0, 4,
       0},
      {"16-bit 3 x 1", EncodeBmp16Rgb565(3, 1, std::vector<uint32_t>(3, 0xFFFFFFFF)), 74, 66, 3, 1,
       16, 3, 8, 0},
      {"1-bit 9 x 2", EncodeBmpIndexed1(9, 2, nine, palette), 70, 62, 9, 2, 1, 0, 8, 2},
      {"24-bit width 0", EncodeBmp24(0, 3, {}), 54, 54, 0, 3, 24, 0, 0, 0},
  };
  for (const Case& c : cases) {
    const std::string& f = c.file;
    ASSERT_EQ(f.size(), c.size) << c.name;
    EXPECT_EQ(f.substr(0, 2), "BM") << c.name;
    EXPECT_EQ(Le32(f, 2), c.size) << c.name;
    // Both reserved header fields must be zero.
    EXPECT_EQ(Le32(f, 6), 0u) << c.name;
    EXPECT_EQ(Le32(f, 10), c.offset) << c.name;
    EXPECT_EQ(Le32(f, 14), 40u) << c.name;
    EXPECT_EQ(Le32(f, 18), c.width) << c.name;
    EXPECT_EQ(Le32(f, 22), c.height) << c.name;
    EXPECT_EQ(Le16(f, 26), 1u) << c.name;
    EXPECT_EQ(Le16(f, 28), c.bits) << c.name;
    EXPECT_EQ(Le32(f, 30), c.compression) << c.name;
    EXPECT_EQ(Le32(f, 34), c.image_size) << c.name;
    // The palette colour count is 2 for the 1-bit file and 0 where there is no palette.
    EXPECT_EQ(Le32(f, 46), c.colours) << c.name;
  }
  EXPECT_EQ(cases[0].file.substr(54), std::string(4, '\0'));
  const std::string& rgb565 = cases[1].file;
  // Masks for 5 bits of red, 6 of green and 5 of blue.
  EXPECT_EQ(Le32(rgb565, 54), 0xF800u);
  EXPECT_EQ(Le32(rgb565, 58), 0x07E0u);
  EXPECT_EQ(Le32(rgb565, 62), 0x001Fu);
  // White is FFFFh in RGB565; three pixels take 6 bytes plus 2 of padding.
  EXPECT_EQ(rgb565.substr(66), std::string("\xFF\xFF\xFF\xFF\xFF\xFF\0\0", 8));
  // Nine set pixels: one full byte, one byte with bit 7, two pad bytes; palette blue, green, red, 0.
  EXPECT_EQ(cases[2].file.substr(54), std::string("\0\0\0\0\xFF\xFF\xFF\0\xFF\x80\0\0\xFF\x80\0\0", 16));
}

TEST(BmpExport, RunLengthStreams) {
  struct Case {
    const char* name;
    Bytes row;
    Bytes stream;
  };
  // In a 4-bit run-length stream, a count byte and a pixel byte repeat that byte's two nibbles in
  // turn for count pixels. 0 followed by n starts n literal pixels, packed two per byte and padded
  // to an even byte count. 0, 0 ends the row, and 0, 1 ends the bitmap. So 1, 1, 1, 1 becomes 4,
  // 11h, and 2, 3, 4 becomes 0, 3, 23h, 40h.
  const Case cases[] = {
      {"run then literal", {1, 1, 1, 1, 2, 3, 4}, {4, 0x11, 0, 3, 0x23, 0x40, 0, 0, 0, 1}},
      {"odd literal padded", {1, 2, 3, 4, 5}, {0, 5, 0x12, 0x34, 0x50, 0, 0, 0, 0, 1}},
      {"single pixel", {7}, {1, 0x77, 0, 0, 0, 1}},
      {"two pixels", {7, 9}, {2, 0x79, 0, 0, 0, 1}},
      {"two equal pixels", {5, 5}, {2, 0x55, 0, 0, 0, 1}},
      {"high bits dropped", {0x1A, 0x1A, 0x1A}, {3, 0xAA, 0, 0, 0, 1}},
      {"literal stops before a run", {1, 2, 3, 3, 3}, {2, 0x12, 3, 0x33, 0, 0, 0, 1}},
  };
  // One or two pixels are written as a run of alternating nibbles: 7, 9 becomes 2, 79h, and 1, 2
  // before three 3s becomes 2, 12h. Bits above the nibble are dropped, so 1Ah is written as A.
  const std::vector<uint32_t> palette(16, 0xFF000000);
  for (const Case& c : cases) {
    const std::string f =
        EncodeBmpIndexed4Rle(static_cast<uint32_t>(c.row.size()), 1, c.row, palette);
    // The stream follows the 54-byte header and the 64-byte palette of 16 four-byte entries.
    const std::string stream = f.substr(54 + 64);
    EXPECT_EQ(Bytes(stream.begin(), stream.end()), c.stream) << c.name;
    // The image size field holds the stream length, and the file size adds the headers and
    // palette.
    EXPECT_EQ(Le32(f, 34), c.stream.size()) << c.name;
    EXPECT_EQ(Le32(f, 2), 54 + 64 + c.stream.size()) << c.name;
  }
  const Bytes long_row(300, 6);
  const std::string f = EncodeBmpIndexed4Rle(300, 1, long_row, palette);
  // A run holds at most 255 pixels, so 300 pixels become runs of 255 (FFh) and 45 (2Dh).
  EXPECT_EQ(f.substr(54 + 64), std::string("\xFF\x66\x2D\x66\0\0\0\x01", 8));
}

// SDL's own BMP reader is the oracle for every layout.
TEST(BmpExport, DecodedBySdl) {
  // The 16 colours the default VGA palette resolves to.
  const auto pal16 = [] {
    TextModeSnapshot s;
    testing::SetDefaultPalette(s);
    return ResolveVga16Palette(s);
  }();
  constexpr uint32_t w = 37, h = 13;
  std::mt19937 random(7);
  Bytes indices(w * h);
  for (uint32_t i = 0; i < w * h; ++i) {
    // The first 6 of every 11 indices repeat one value, giving runs, and the other 5 are random,
    // giving literals.
    indices[i] = static_cast<uint8_t>(i % 11 < 6 ? (i / 11) % 16 : random() % 16);
  }
  std::vector<uint32_t> pixels(w * h), mono(w * h);
  for (uint32_t i = 0; i < w * h; ++i) {
    pixels[i] = pal16[indices[i]];
    mono[i] = pal16[indices[i] & 1];
  }
  std::vector<uint32_t> truecolour(w * h);
  for (uint32_t i = 0; i < w * h; ++i) truecolour[i] = 0xFF000000u | (random() & 0xFFFFFF);
  Bytes bits(w * h);
  for (uint32_t i = 0; i < w * h; ++i) bits[i] = indices[i] & 1;

  struct Case {
    const char* name;
    std::string file;
    std::vector<uint32_t> expected;
    int tolerance;
  };
  const Case cases[] = {
      {"24-bit", EncodeBmp24(w, h, truecolour), truecolour, 0},
      {"16-bit", EncodeBmp16Rgb565(w, h, truecolour), truecolour, 8},
      {"1-bit", EncodeBmpIndexed1(w, h, bits, std::span(pal16).first(2)), mono, 0},
      {"4-bit run-length", EncodeBmpIndexed4Rle(w, h, indices, pal16), pixels, 0},
  };
  for (const Case& c : cases) {
    // The second argument makes SDL close the memory stream after loading.
    SDL_Surface* loaded = SDL_LoadBMP_RW(SDL_RWFromConstMem(c.file.data(), int(c.file.size())), 1);
    ASSERT_NE(loaded, nullptr) << c.name << ": " << SDL_GetError();
    // Converted so every layout, indexed or not, reads back as ARGB words.
    SDL_Surface* argb = SDL_ConvertSurfaceFormat(loaded, SDL_PIXELFORMAT_ARGB8888, 0);
    SDL_FreeSurface(loaded);
    ASSERT_NE(argb, nullptr);
    ASSERT_EQ(argb->w, int(w));
    ASSERT_EQ(argb->h, int(h));
    int mismatches = 0;
    for (uint32_t y = 0; y < h; ++y) {
      const auto* row = reinterpret_cast<const uint32_t*>(static_cast<uint8_t*>(argb->pixels) +
                                                          y * argb->pitch);
      for (uint32_t x = 0; x < w; ++x) {
        const uint32_t want = c.expected[y * w + x];
        // Only blue, green and red are compared; alpha is not.
        for (int shift : {0, 8, 16}) {
          const int diff = int((row[x] >> shift) & 0xFF) - int((want >> shift) & 0xFF);
          if (std::abs(diff) > c.tolerance) ++mismatches;
        }
      }
    }
    EXPECT_EQ(mismatches, 0) << c.name;
    SDL_FreeSurface(argb);
  }
}

TEST(BmpExport, QuantiserPicksTheNearestEntry) {
  const uint32_t palette[6] = {0xFF000000, 0xFFFFFFFF, 0xFF102030, 0xFF808080, 0xFF0000FF, 0xFF305070};
  // (0x20, 0x38, 0x50) lies halfway between entries 2 and 5: the lower index wins.
  const std::vector<uint32_t> pixels = {0x00203850, 0x12FFFFFF, 0xFF0000F0, 0xFF7F7F7F, 0xFF305070};
  // Alpha plays no part in matching: the alpha-0 pixel and the white one with alpha 12h still get
  // entries 2 and 1.
  EXPECT_EQ(QuantizeArgbToPaletteIndices(pixels, palette), (Bytes{2, 1, 4, 3, 5}));
  // With an empty palette every pixel gets index 0.
  EXPECT_EQ(QuantizeArgbToPaletteIndices(pixels, {}), Bytes(5, 0));
}

TEST(BmpExport, ExportPlans) {
  using L = BitmapExportLayout;
  struct Case {
    const char* name;
    uint8_t mode;
    bool graphics;
    uint8_t mode_control, offset, underline, max_scan;
    uint16_t lines;
    bool ttf;
    L layout;
    size_t count;
  };
  // Pixel-font text and the planar and 256-colour modes here export as 4-bit indexed with 16
  // entries, while TrueType text exports as RGB565 without a palette. Graphics keep their layout
  // even with TrueType. The CGA mode gets two entries at 1 bit. Graphics whose size cannot be
  // derived (no offset, too wide, one double-scanned line) fall back to 24-bit.
  const Case cases[] = {
      {"pixel text", 0x03, false, 0x08, 40, 0x1F, 0x4F, 400, false, L::Indexed4, 16},
      {"TrueType text", 0x03, false, 0x08, 40, 0x1F, 0x4F, 400, true, L::Rgb565, 0},
      {"12h", 0x12, true, 0x01, 40, 0, 0x40, 480, true, L::Indexed4, 16},
      {"0Dh", 0x0D, true, 0x41, 20, 0, 0xC0, 400, false, L::Indexed4, 16},
      {"13h", 0x13, true, 0x41, 40, 0x40, 0xC1, 400, false, L::Indexed4, 16},
      {"cga", 0x06, true, 0x01, 40, 0, 0xC1, 200, false, L::Indexed1, 2},
      {"no offset", 0x6A, true, 0x01, 0, 0, 0x40, 400, false, L::Bgr24, 0},
      {"too wide", 0x6A, true, 0x01, 200, 0x40, 0x40, 400, false, L::Bgr24, 0},
      {"one double-scanned line", 0x6A, true, 0x01, 40, 0, 0x80, 1, false, L::Bgr24, 0},
      {"derived 800 x 600", 0x6A, true, 0x01, 50, 0, 0x40, 600, false, L::Indexed4, 16},
  };
  for (const Case& c : cases) {
    TextModeSnapshot s = testing::MakeTextSnapshot();
    s.bios_video_mode = c.mode;
    s.graphics_mode_enabled = c.graphics;
    s.attr_regs[0x10] = c.mode_control;
    s.crtc_regs[0x13] = c.offset;
    s.crtc_regs[0x14] = c.underline;
    s.crtc_regs[0x09] = c.max_scan;
    s.scan_lines = c.lines;
    const BitmapExportPlan plan = ResolveBitmapExportPlan(s, c.ttf);
    EXPECT_EQ(plan.layout, c.layout) << c.name;
    EXPECT_EQ(plan.palette_count, c.count) << c.name;
    // Entries past palette_count stay zero, and used ones are opaque.
    for (size_t i = 0; i < 16; ++i) {
      if (i < c.count) {
        EXPECT_EQ(plan.palette[i] >> 24, 0xFFu) << c.name;
      } else {
        EXPECT_EQ(plan.palette[i], 0u) << c.name;
      }
    }
  }
}

TEST(BmpExport, ExportPaletteRoundsTheDacValues) {
  TextModeSnapshot s = testing::MakeTextSnapshot();
  const uint8_t values[] = {0, 21, 42, 63, 11, 15, 48, 52, 0xC0};
  // The stored byte is not masked to six bits: C0h gives 777, kept to its low byte.
  const uint32_t widened[] = {0, 85, 170, 255, 45, 61, 194, 210, 777 & 0xFF};
  // Each value is scaled by 255 / 63 and rounded: 11 gives 44.52 and becomes 45, and 52 gives
  // 210.48 and becomes 210.
  for (size_t i = 0; i < std::size(values); ++i) {
    // Bytes 3 to 5 are the red, green and blue of DAC entry 1, three bytes per entry; only its red
    // is checked.
    s.dac_regs[3] = values[i];
    s.dac_regs[4] = 0;
    s.dac_regs[5] = 0;
    const BitmapExportPlan plan = ResolveBitmapExportPlan(s, false);
    EXPECT_EQ(plan.palette[1], 0xFF000000u | widened[i] << 16) << int(values[i]);
  }
}

}  // namespace
}  // namespace quarnix::frontend::gui
