/*
 * Tests the built-in 8x8 pixel font renderer and the code page 437 helpers. kFont8x8 holds eight
 * bytes per character code, one per row, with bit 7 as the leftmost pixel. The rendering tests
 * recompute each expected pixel from that same table, so only the row mapping, clipping, colour
 * handling and string wrapping are under test. The code page tests use the C library's iconv CP437
 * converter as the reference for the printable range. They also list the fallback code points
 * expected for shade, block and line characters.
 */
#include <gtest/gtest.h>
#include <iconv.h>

#include <vector>

#include "frontend/render/cp437.h"
#include "frontend/render/font_renderer_pixel.h"

namespace quarnix::frontend::gui {
namespace {

constexpr uint32_t kFg = 0xFFFFFFFF;
constexpr uint32_t kBg = 0xFF0000AA;
// kUntouched differs from both colours, so any pixel the renderer must not write can be told apart
// from one it drew.
constexpr uint32_t kUntouched = 0x12345678;

TEST(PixelFont, GlyphsGivenForTheBuiltInFont) {
  struct Case {
    uint8_t code;
    uint8_t rows[8];
  };
  const Case cases[] = {
      {0x00, {0, 0, 0, 0, 0, 0, 0, 0}},
      {0x01, {0x7E, 0x81, 0xA5, 0x81, 0xBD, 0x99, 0x81, 0x7E}},
      {0x02, {0x7E, 0xFF, 0xDB, 0xFF, 0xC3, 0xE7, 0xFF, 0x7E}},
      {0x7F, {0x00, 0x10, 0x38, 0x6C, 0xC6, 0xC6, 0xFE, 0x00}},
      {0x41, {0x38, 0x6C, 0xC6, 0xC6, 0xFE, 0xC6, 0xC6, 0x00}},
      {0x30, {0x7C, 0xC6, 0xCE, 0xD6, 0xE6, 0xC6, 0x7C, 0x00}},
  };
  for (const Case& c : cases) {
    // Glyph row r of a code sits at index code * 8 + r.
    for (int r = 0; r < 8; ++r) EXPECT_EQ(kFont8x8[c.code * 8 + r], c.rows[r]) << int(c.code);
  }
  // Every printable character other than the space draws something.
  for (int code = 0x21; code < 0x7F; ++code) {
    int bits = 0;
    for (int r = 0; r < 8; ++r) bits |= kFont8x8[code * 8 + r];
    EXPECT_NE(bits, 0) << code;
  }
}

TEST(PixelFont, StretchesTheEightRowsToTheCharacterHeight) {
  struct Case {
    int height;
    int drawn_height;
    std::vector<int> rows;  // font row of each pixel row; empty: r * 8 / drawn_height
  };
  // Height 16 repeats each font row twice; 12 uses r * 8 / 12, so rows 2 and 3 map to font rows 1
  // and 2; 40 is drawn as 32 rows; 0 and negative heights draw a single row from font row 0.
  const Case cases[] = {
      {16, 16, {0, 0, 1, 1, 2, 2, 3, 3, 4, 4, 5, 5, 6, 6, 7, 7}},
      {12, 12, {0, 0, 1, 2, 2, 3, 4, 4, 5, 6, 6, 7}},
      {40, 32, {}},
      {0, 1, {0}},
      {-3, 1, {0}},
  };
  for (const Case& c : cases) {
    PixelFontRenderer font;
    font.SetCharHeight(c.height);
    int w = 0, h = 0;
    font.GetCharSize(w, h);
    EXPECT_EQ(w, 8);
    ASSERT_EQ(h, c.drawn_height) << c.height;
    // Every glyph, so that rows that happen to repeat in one glyph cannot hide a wrong mapping.
    for (int code = 0; code < 0x80; ++code) {
      // 40 rows hold the tallest drawn cell, and rows from h downwards must stay kUntouched.
      std::vector<uint32_t> frame(8 * 40, kUntouched);
      ASSERT_TRUE(font.RenderChar(frame, 8, 40, 0, 0, static_cast<uint8_t>(code), kFg, kBg));
      for (int r = 0; r < 40; ++r) {
        for (int x = 0; x < 8; ++x) {
          uint32_t expected = kUntouched;
          if (r < h) {
            // For h 32 and r 20, the formula gives 160 / 32, which is font row 5.
            const int font_row = c.rows.empty() ? r * 8 / h : c.rows[r];
            // 0x80 >> x selects bit 7 for x 0, matching the leftmost pixel.
            expected = (kFont8x8[code * 8 + font_row] & (0x80 >> x)) ? kFg : kBg;
          }
          ASSERT_EQ(frame[r * 8 + x], expected) << "height " << c.height << " code " << code
                                                 << " at " << x << "," << r;
        }
      }
    }
  }
}

TEST(PixelFont, ClipsAtTheFrameEdgesAndChecksTheSpan) {
  PixelFontRenderer font;
  font.SetCharHeight(8);
  // Glyph 08h is all set in rows 0-1; drawn at x = -7 its rightmost column lands at x = 0.
  std::vector<uint32_t> frame(16 * 8, kUntouched);
  EXPECT_TRUE(font.RenderChar(frame, 16, 8, -7, 0, 0x08, kFg, kBg));
  EXPECT_EQ(frame[0], kFg);
  EXPECT_EQ(frame[1], kUntouched);

  std::vector<uint32_t> untouched(16 * 8, kUntouched);
  frame = untouched;
  // A glyph placed wholly outside any edge draws nothing but still returns true.
  EXPECT_TRUE(font.RenderChar(frame, 16, 8, -8, 0, 0x08, kFg, kBg));
  EXPECT_TRUE(font.RenderChar(frame, 16, 8, 16, 0, 0x08, kFg, kBg));
  EXPECT_TRUE(font.RenderChar(frame, 16, 8, 0, -8, 0x08, kFg, kBg));
  EXPECT_TRUE(font.RenderChar(frame, 16, 8, 0, 8, 0x08, kFg, kBg));
  EXPECT_EQ(frame, untouched);

  // 100 entries is less than 16 x 8, so the renderer refuses before drawing.
  EXPECT_FALSE(font.RenderChar(std::span<uint32_t>(frame).first(100), 16, 8, 0, 0, 'A', kFg, kBg));
  EXPECT_TRUE(font.RenderChar(frame, 0, 8, 0, 0, 'A', kFg, kBg));
}

TEST(PixelFont, UpperHalfIsBlankAndAZeroBackgroundIsTransparent) {
  PixelFontRenderer font;
  font.SetCharHeight(8);
  std::vector<uint32_t> frame(8 * 8, kUntouched);
  ASSERT_TRUE(font.RenderChar(frame, 8, 8, 0, 0, 0xDB, kFg, kBg));
  // Code 0xDB lies in the upper half, so all 64 pixels take the background colour.
  EXPECT_EQ(frame, std::vector<uint32_t>(64, kBg));

  frame.assign(64, kUntouched);
  // A background of 0 leaves unset pixels as they were, and only the foreground is written.
  ASSERT_TRUE(font.RenderChar(frame, 8, 8, 0, 0, 'A', kFg, 0));
  for (int i = 0; i < 64; ++i) {
    const bool set = kFont8x8['A' * 8 + i / 8] & (0x80 >> (i % 8));
    EXPECT_EQ(frame[i], set ? kFg : kUntouched) << i;
  }
}

TEST(PixelFont, StringsWrapAtTheRightEdgeAndStopAtTheBottom) {
  PixelFontRenderer font;
  font.SetCharHeight(8);
  // 20 x 16 holds two cells per line and two lines.
  std::vector<uint32_t> frame(20 * 16, 0);
  // The two literals join into "ABCDE". A 20-pixel line fits two 8-pixel cells, since a third
  // would need x 16 to 23, so C and D wrap to the second line.
  font.RenderString(frame, 20, 16, 0, 0, "AB" "CDE", kFg, kBg);
  auto cell_is = [&](int cx, int cy, char ch) {
    for (int r = 0; r < 8; ++r) {
      for (int c = 0; c < 8; ++c) {
        const bool set = kFont8x8[ch * 8 + r] & (0x80 >> c);
        if (frame[(cy + r) * 20 + cx + c] != (set ? kFg : kBg)) return false;
      }
    }
    return true;
  };
  EXPECT_TRUE(cell_is(0, 0, 'A'));
  EXPECT_TRUE(cell_is(8, 0, 'B'));
  EXPECT_TRUE(cell_is(0, 8, 'C'));
  EXPECT_TRUE(cell_is(8, 8, 'D'));  // 'E' would start a third line: the string ends

  frame.assign(frame.size(), 0);
  // After the newline, B starts again at the string's starting x of 4, one cell height lower, not
  // at column 0.
  font.RenderString(frame, 20, 16, 4, 0, "A\nB", kFg, kBg);
  EXPECT_TRUE(cell_is(4, 0, 'A'));
  EXPECT_TRUE(cell_is(4, 8, 'B'));
  EXPECT_EQ(font.GetModeDescription(), std::string("pixel"));
  EXPECT_EQ(font.GetFontName(), std::string("DOS 8x16 Pixel Font"));
}

TEST(FontModes, OnlyTheThreeExactTrueTypeWords) {
  struct Case {
    const char* mode;
    bool ttf;
  };
  // Matching is exact: upper case, a trailing space or a bare "ttf-" are all rejected.
  const Case cases[] = {{"ttf", true},   {"ttf-hires", true}, {"ttf-custom", true},
                        {"TTF", false},  {"ttf ", false},     {"pixel", false},
                        {"", false},     {"ttf-", false}};
  for (const Case& c : cases) EXPECT_EQ(IsTtfMode(c.mode), c.ttf) << '"' << c.mode << '"';
}

// The C library's own code page 437 converter is the oracle for the upper half.
TEST(Cp437, UpperHalfAndAsciiMatchTheCodePage) {
  iconv_t cd = iconv_open("UTF-32LE", "CP437");
  // iconv_open returns (iconv_t)-1 when the converter is unavailable, and the test is then skipped
  // rather than failed.
  if (cd == reinterpret_cast<iconv_t>(-1)) GTEST_SKIP() << "no CP437 converter";
  for (int code = 0x20; code < 0x100; ++code) {
    // 0x7F is left out of the comparison and checked on its own below.
    if (code == 0x7F) continue;
    char in = static_cast<char>(code);
    uint32_t out = 0;
    char* inp = &in;
    char* outp = reinterpret_cast<char*>(&out);
    size_t inleft = 1, outleft = 4;
    // iconv returns (size_t)-1 on a conversion error; one input byte yields one 4-byte UTF-32LE
    // unit in out.
    ASSERT_NE(iconv(cd, &inp, &inleft, &outp, &outleft), static_cast<size_t>(-1)) << code;
    EXPECT_EQ(detail::Cp437ToUnicode(static_cast<uint8_t>(code)), out) << std::hex << code;
  }
  iconv_close(cd);
  EXPECT_EQ(detail::Cp437ToUnicode(0xD5), 0x2552);  // a box corner, not a Latin letter
  // Codes outside the compared range have their expected values fixed here, since the converter is
  // not consulted for them.
  EXPECT_EQ(detail::Cp437ToUnicode(0x00), 0x0020);
  EXPECT_EQ(detail::Cp437ToUnicode(0x01), 0x263A);
  EXPECT_EQ(detail::Cp437ToUnicode(0x1F), 0x25BC);
  EXPECT_EQ(detail::Cp437ToUnicode(0x7F), 0x2302);
}

TEST(Cp437, FallbacksForShadesBlocksAndLines) {
  struct Case {
    uint8_t code;
    uint16_t fallback;
  };
  // Shades and blocks give '#', vertical lines '|', horizontal lines '-', and the listed junctions
  // '+'. 0xBD, 0xBE, ASCII and the remaining codes keep their mapped code point.
  const Case cases[] = {
      {0xB0, '#'}, {0xB2, '#'}, {0xDB, '#'}, {0xDF, '#'}, {0xFE, '#'}, {0xB3, '|'},
      {0xBA, '|'}, {0xC4, '-'}, {0xCD, '-'}, {0xB4, '+'}, {0xB9, '+'}, {0xBB, '+'},
      {0xBC, '+'}, {0xBF, '+'}, {0xC3, '+'}, {0xC5, '+'}, {0xCC, '+'}, {0xCE, '+'},
      {0xDA, '+'}, {0xBD, 0x255C}, {0xBE, 0x255B}, {0x41, 'A'}, {0xE0, 0x03B1}, {0x03, 0x2665},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(detail::Cp437FallbackCodepoint(c.code), c.fallback) << std::hex << int(c.code);
  }
}

}  // namespace
}  // namespace quarnix::frontend::gui
