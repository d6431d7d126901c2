/*
 * Checks TTFFontRenderer: its cell size before Init, the font file and point size Init picks and
 * prints on standard error, that Init runs once, the bounds RenderChar keeps, blended anti-aliased
 * edges, string wrapping, fallback glyphs, and whole screens drawn through RenderTextMode against
 * stored goldens. Every test but the first needs the four system fonts below and skips when any is
 * absent.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "frontend/render/font_renderer_ttf.h"
#include "frontend/render/renderer.h"
#include "tests/frontend/render/golden.h"
#include "tests/frontend/render/snapshot_builders.h"

namespace quarnix::frontend::gui {
namespace {

namespace fs = std::filesystem;

// The fixed system paths of the fonts these tests load. HaveFonts needs all four present.
const char* const kPxVga8 = "/usr/share/fonts/pc/Px_IBM_VGA8.ttf";
const char* const kDejaVuSans = "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf";
const char* const kDejaVuMono = "/usr/share/fonts/truetype/dejavu/DejaVuSansMono.ttf";
const char* const kDejaVuMath = "/usr/share/fonts/truetype/dejavu/DejaVuMathTeXGyre.ttf";

// TrueType goldens allow for FreeType versions that anti-alias a little differently: at most
// 1 % of the pixels may have a channel more than 24 away from the golden.
constexpr int kTtfChannelTolerance = 24;
constexpr double kTtfPixelFraction = 0.01;

// Returns false at the first path that does not exist.
bool HaveFonts() {
  for (const char* f : {kPxVga8, kDejaVuSans, kDejaVuMono, kDejaVuMath}) {
    if (!fs::exists(f)) return false;
  }
  return true;
}

// GTEST_SKIP returns from the enclosing function, so this macro must stand directly in a test body
// for the skip to end the test.
#define REQUIRE_FONTS() \
  if (!HaveFonts()) GTEST_SKIP() << "fonts-pc and fonts-dejavu-core are not installed"

// Runs Init and returns what it printed on standard error.
std::string InitAndCapture(TTFFontRenderer& font, bool* ok = nullptr) {
  ::testing::internal::CaptureStderr();
  // Captures standard error around Init, so each test sees only the line that this call printed.
  const bool result = font.Init();
  // The result is optional, for callers that only want the printed text.
  if (ok != nullptr) *ok = result;
  return ::testing::internal::GetCapturedStderr();
}

// Runs `body` with the working folder changed to `dir`.
template <typename F>
void InFolder(const fs::path& dir, F body) {
  // Relative paths such as ./data/ttf are looked up from the working folder, so the body runs
  // there and the previous folder is restored afterwards.
  const fs::path previous = fs::current_path();
  fs::current_path(dir);
  body();
  fs::current_path(previous);
}

// Before Init the cell size comes from the mode alone: 8x16 for ttf and ttf-custom, 10x20 for
// ttf-hires. ttf-custom reports the description "ttf", and drawing fails for lack of a font.
TEST(TtfFont, BeforeInit) {
  struct Case {
    const char* mode;
    int width, height;
    const char* description;
  };
  const Case cases[] = {{"ttf", 8, 16, "ttf"},
                        {"ttf-hires", 10, 20, "ttf-hires"},
                        {"ttf-custom", 8, 16, "ttf"}};
  for (const Case& c : cases) {
    // The arguments are mode, target width, target height, rows and custom font path, as in the
    // tests below.
    TTFFontRenderer font(c.mode, 0, 0, 25, "");
    int w = 0, h = 0;
    font.GetCharSize(w, h);
    EXPECT_EQ(w, c.width) << c.mode;
    EXPECT_EQ(h, c.height) << c.mode;
    EXPECT_STREQ(font.GetModeDescription(), c.description);
    EXPECT_STREQ(font.GetFontName(), "TTF (Unavailable)");
    std::vector<uint32_t> frame(64, 0);
    EXPECT_FALSE(font.RenderChar(frame, 8, 8, 0, 0, 'A', ~0u, 0xFF000000));
  }
}

// Without targets the point size is 14, or 18 for ttf-hires. A 640x400 target on 25 rows gives
// exactly 16 pt and 8x16 cells. For 624x384 the cells must fit 624 / 80 = 7.8 by 384 / 25 = 15.36,
// so at most 7x15. The custom path counts only in ttf-custom mode, and a missing one falls back to
// kPxVga8.
TEST(TtfFont, ChoosesAndSizesTheFont) {
  REQUIRE_FONTS();
  struct Case {
    const char* name;
    const char* mode;
    int target_width, target_height, rows;
    const char* custom;
    std::string expected_line;  // the whole standard-error line, or a prefix ending in "pt="
    int max_cell_width, max_cell_height;
  };
  const std::string px = std::string("[TTF] font: ") + kPxVga8;
  const Case cases[] = {
      {"ttf without targets", "ttf", 0, 0, 25, "", px + "  pt=14  cell=", 99, 99},
      {"hires without targets", "ttf-hires", 0, 0, 25, "", px + "  pt=18  cell=", 99, 99},
      {"fitted to 624 x 384", "ttf", 624, 384, 25, "", px + "  pt=", 7, 15},
      {"exact VGA grid", "ttf", 640, 400, 25, "", px + "  pt=16  cell=8x16  grid_px=640x400\n",
       8, 16},
      {"forced proportional custom font", "ttf-custom", 0, 0, 25, kDejaVuSans,
       std::string("[TTF] font: ") + kDejaVuSans + "  pt=14  cell=", 99, 99},
      {"custom path ignored outside ttf-custom", "ttf", 0, 0, 25, kDejaVuSans,
       px + "  pt=14  cell=", 99, 99},
      {"missing custom font", "ttf-custom", 0, 0, 25, "/nonexistent/font.ttf",
       px + "  pt=14  cell=", 99, 99},
  };
  for (const Case& c : cases) {
    TTFFontRenderer font(c.mode, c.target_width, c.target_height, c.rows, c.custom);
    bool ok = false;
    const std::string line = InitAndCapture(font, &ok);
    ASSERT_TRUE(ok) << c.name;
    // Compares only as many leading characters as the expected text holds, so a prefix ending in
    // "pt=" leaves the cell and grid unchecked.
    EXPECT_EQ(line.substr(0, c.expected_line.size()), c.expected_line) << c.name << ": " << line;
    int w = 0, h = 0;
    font.GetCharSize(w, h);
    // A bound of 99 means the case does not limit the cell.
    EXPECT_LE(w, c.max_cell_width) << c.name;
    EXPECT_LE(h, c.max_cell_height) << c.name;
    // GetFontName returns this name in every case here, even when the printed line names another
    // file.
    EXPECT_STREQ(font.GetFontName(), "PxPlus IBM VGA8 TTF");
  }
}

// A font at ./data/ttf/PxPlus_IBM_VGA8.ttf under the working folder is taken when it is
// monospaced. A proportional one there is passed over for the system kPxVga8.
TEST(TtfFont, ProportionalCandidatesArePassedOver) {
  REQUIRE_FONTS();
  struct Case {
    const char* name;
    const char* local_font;
    const char* chosen;
  };
  const Case cases[] = {
      {"proportional local font", kDejaVuSans, kPxVga8},
      {"monospace local font", kDejaVuMono, "./data/ttf/PxPlus_IBM_VGA8.ttf"},
  };
  for (const Case& c : cases) {
    // The folder name carries the process id. It is removed at the end of each case, so the next
    // case's create_symlink does not find a link already in place.
    const fs::path dir = fs::temp_directory_path() / ("quarnix_ttf_" + std::to_string(getpid()));
    fs::create_directories(dir / "data/ttf");
    fs::create_symlink(c.local_font, dir / "data/ttf/PxPlus_IBM_VGA8.ttf");
    InFolder(dir, [&] {
      TTFFontRenderer font("ttf", 0, 0, 25, "");
      const std::string line = InitAndCapture(font);
      // rfind with position 0 can match only at the start, so this checks that the line begins
      // with the prefix.
      EXPECT_EQ(line.rfind(std::string("[TTF] font: ") + c.chosen + "  ", 0), 0u)
          << c.name << ": " << line;
    });
    fs::remove_all(dir);
  }
}

// 80 pixels for 80 columns leaves one pixel per cell. Init then fails without printing anything,
// and a second call also fails. A successful Init prints once, and a second call prints nothing
// yet still succeeds.
TEST(TtfFont, InitIsTriedOnce) {
  REQUIRE_FONTS();
  // One pixel per column: no point size from 4 up fits.
  TTFFontRenderer none("ttf", 80, 400, 25, "");
  bool ok = true;
  EXPECT_EQ(InitAndCapture(none, &ok), "");
  EXPECT_FALSE(ok);
  EXPECT_FALSE(none.Init());

  TTFFontRenderer font("ttf", 0, 0, 25, "");
  EXPECT_NE(InitAndCapture(font, &ok), "");
  EXPECT_TRUE(ok);
  EXPECT_EQ(InitAndCapture(font, &ok), "");
  EXPECT_TRUE(ok);
}

// A 640x400 target on 25 rows gives 8x16 cells.
TEST(TtfFont, CellContract) {
  REQUIRE_FONTS();
  TTFFontRenderer font("ttf", 640, 400, 25, "");
  ASSERT_TRUE(font.Init());
  const uint32_t fg = 0xFFFFFF55, bg = 0xFF0000AA;
  std::vector<uint32_t> frame(16 * 16, 0x12345678);
  // Ten pixels cannot hold a 16x16 frame, so the call is refused. The next call shows that a zero
  // frame width still returns true.
  EXPECT_FALSE(font.RenderChar(std::span<uint32_t>(frame).first(10), 16, 16, 0, 0, 'A', fg, bg));
  EXPECT_TRUE(font.RenderChar(frame, 0, 16, 0, 0, 'A', fg, bg));
  // Drawn at x = 4, the 8-pixel cell covers columns 4 to 11, so every other column must keep the
  // 12345678h fill.
  ASSERT_TRUE(font.RenderChar(frame, 16, 16, 4, 0, 0xDB, fg, bg));  // full block
  int glyph = 0;
  for (int y = 0; y < 16; ++y) {
    for (int x = 0; x < 16; ++x) {
      const uint32_t p = frame[y * 16 + x];
      if (x < 4 || x >= 12) {
        EXPECT_EQ(p, 0x12345678u) << x << "," << y;
      } else if (p != bg) {
        // Only the colour channels are compared. Pixels equal to the background are left out of
        // the glyph count.
        EXPECT_EQ(p & 0x00FFFFFF, fg & 0x00FFFFFF) << x << "," << y;
        ++glyph;
      }
    }
  }
  // More than 64 of the cell's 128 pixels must carry the foreground, as a full block should.
  EXPECT_GT(glyph, 8 * 8);
}

// Anti-aliased edges are mixed into the cell's background when drawn, so the frame holds only
// opaque pixels, each a point on the way from the background to the text colour: a picture
// that drops alpha (a screenshot) shows the same edges as the window. A glyph drawn before in
// other colours is drawn with the same coverage in the new ones, and again in the first.
TEST(TtfFont, EdgesAreBlendedOverTheCellBackground) {
  REQUIRE_FONTS();
  TTFFontRenderer font("ttf-custom", 0, 0, 25, kDejaVuMono);
  ASSERT_TRUE(font.Init());
  int w = 0, h = 0;
  font.GetCharSize(w, h);
  struct Case {
    uint8_t code;
    uint32_t fg, bg;
  };
  const Case cases[] = {
      {'O', 0xFFFFFFFF, 0xFF0000AA}, {'a', 0xFFFFFFFF, 0xFF0000AA}, {'@', 0xFFFFFFFF, 0xFF0000AA},
      {0x01, 0xFFFFFFFF, 0xFF0000AA}, {'O', 0xFFFFFF55, 0xFF000000}, {'O', 0xFF000000, 0xFFAAAAAA},
      {'a', 0xFF00AA00, 0xFFAA00AA}, {'a', 0xFFFFFFFF, 0xFF000000}, {'O', 0xFFFFFFFF, 0xFF0000AA},
  };
  // Keyed by character code: the first rendering of each code is kept, and later cases with the
  // same code are held against it.
  std::map<uint8_t, std::vector<double>> first_coverage;
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << std::hex << int{c.code} << " " << c.fg << " on " << c.bg);
    std::vector<uint32_t> cell(static_cast<size_t>(w) * h, 0);
    ASSERT_TRUE(font.RenderChar(cell, w, h, 0, 0, c.code, c.fg, c.bg));
    // Shifts 0, 8 and 16 pick the three colour channels; bits 24 to 31 hold alpha.
    const auto channel = [](uint32_t v, int shift) {
      return static_cast<double>((v >> shift) & 0xFF);
    };
    const auto spread = [&](int shift) {
      return std::abs(channel(c.fg, shift) - channel(c.bg, shift));
    };
    // The coverage of each pixel is read from the channel in which the colours differ most.
    int widest = 0;
    // The widest channel starts at shift 0 and is replaced only on a strictly larger spread. For
    // FFFFFF55h on FF000000h the spreads are 55h, FFh and FFh, so shift 8 wins.
    for (int shift : {8, 16}) {
      if (spread(shift) > spread(widest)) widest = shift;
    }
    std::vector<double> coverage;
    int edges = 0;
    for (uint32_t p : cell) {
      ASSERT_EQ(p >> 24, 0xFFu) << std::hex << p;
      // Coverage t runs from 0 at the background to 1 at the text colour. For white on FF0000AAh
      // the widest channel is green, so a green value of 80h gives t = 128 / 255, about 0.5.
      const double t = (channel(p, widest) - channel(c.bg, widest)) /
                       (channel(c.fg, widest) - channel(c.bg, widest));
      // Every channel must sit on that same point of the background-to-foreground line within 1,
      // which holds only if the edge was blended rather than left as alpha.
      for (int shift = 0; shift < 24; shift += 8) {
        EXPECT_NEAR(channel(p, shift),
                    channel(c.bg, shift) + (channel(c.fg, shift) - channel(c.bg, shift)) * t, 1.0)
            << std::hex << p;
      }
      coverage.push_back(t);
      // Only partly covered pixels count, so a glyph drawn solely in the two pure colours fails
      // the check below.
      edges += t > 0 && t < 1;
    }
    EXPECT_GT(edges, 0) << "the font draws no anti-aliased edge here";
    // emplace leaves an existing entry in place and returns false, so only the first rendering of
    // each code is stored.
    const auto [seen, first] = first_coverage.emplace(c.code, coverage);
    if (!first) {
      for (size_t i = 0; i < coverage.size(); ++i) {
        // Two steps of the smallest spread above (AAh) apart at most.
        ASSERT_NEAR(coverage[i], seen->second[i], 2.0 / 0xAA)
            << "the glyph changed with its colours at " << i;
      }
    }
  }
}

TEST(TtfFont, StringsWrapAfterTheLastFittingCellAndNeverStop) {
  REQUIRE_FONTS();
  TTFFontRenderer font("ttf", 640, 400, 25, "");  // 8 x 16 cells
  ASSERT_TRUE(font.Init());
  const uint32_t fg = 0xFFFFFFFF, bg = 0xFF000080;
  // Renders one character alone into an 8x16 cell, to compare against the cells of the string.
  auto cell = [&](char ch) {
    std::vector<uint32_t> c(8 * 16, 0);
    font.RenderChar(c, 8, 16, 0, 0, static_cast<uint8_t>(ch), fg, bg);
    return c;
  };
  // Copies the 8x16 cell whose top left corner is at (x, y) out of a frame that is `width` pixels
  // wide.
  auto cell_at = [](const std::vector<uint32_t>& frame, int width, int x, int y) {
    std::vector<uint32_t> c;
    for (int r = 0; r < 16; ++r) {
      for (int i = 0; i < 8; ++i) c.push_back(frame[(y + r) * width + x + i]);
    }
    return c;
  };
  // 25 pixels wide: "C" still fits at 16, but the position then returns to the start column
  // one line lower because another cell would not fit; the line feed moves down once more, so
  // the second line stays empty and "DE" on the third line is clipped at the bottom edge.
  std::vector<uint32_t> frame(25 * 40, 0);
  font.RenderString(frame, 25, 40, 0, 0, "ABC\nDE", fg, bg);
  EXPECT_EQ(cell_at(frame, 25, 0, 0), cell('A'));
  EXPECT_EQ(cell_at(frame, 25, 8, 0), cell('B'));
  EXPECT_EQ(cell_at(frame, 25, 16, 0), cell('C'));
  // Row 20 lies in the second text line, rows 16 to 31. It keeps its 0 fill, which the opaque
  // background could not have left behind.
  for (int x = 0; x < 25; ++x) EXPECT_EQ(frame[20 * 25 + x], 0u) << x;
  const std::vector<uint32_t> d = cell('D');
  // Only frame rows 32 to 39 exist below the second line, so just the first 8 rows of the rendered
  // D are compared.
  for (int r = 0; r < 8; ++r) {
    for (int i = 0; i < 8; ++i) EXPECT_EQ(frame[(32 + r) * 25 + i], d[r * 8 + i]) << i << "," << r;
  }
}

TEST(TtfFont, MissingGlyphsFallBack) {
  REQUIRE_FONTS();
  // This font has '+' and '?' but neither box corners nor the smiling face.
  TTFFontRenderer font("ttf-custom", 0, 0, 25, kDejaVuMath);
  ASSERT_TRUE(font.Init());
  int w = 0, h = 0;
  font.GetCharSize(w, h);
  auto cell = [&](uint8_t code) {
    std::vector<uint32_t> frame(static_cast<size_t>(w) * h, 0);
    font.RenderChar(frame, w, h, 0, 0, code, 0xFFFFFFFF, 0xFF000000);
    return frame;
  };
  // The code points without a glyph render like the stated fallbacks. The last check rules out a
  // match that comes only from both cells being blank.
  EXPECT_EQ(cell(0xD5), cell('+'));
  EXPECT_EQ(cell(0x01), cell('?'));
  EXPECT_NE(cell('+'), cell('?'));
}

TextModeSnapshot TtfScreen() {
  TextModeSnapshot s = testing::MakeTextSnapshot();
  using testing::PutText;
  PutText(s, 0, 0, "\xD5\xCD\xCD\xCD\xCD\xCD\xCD\xCD\xCD\xCD\xCD\xB8 \xC9\xCD\xCB\xCD\xBB \xDA\xC4\xC2\xC4\xBF", 0x1F);
  PutText(s, 1, 0, "\xB3 Quarnix  \xB3 \xBA \xBA \xBA \xB3 \xB3 \xB3", 0x1F);
  PutText(s, 2, 0, "\xD4\xCD\xCD\xCD\xCD\xCD\xCD\xCD\xCD\xCD\xCD\xBE \xC8\xCD\xCA\xCD\xBC \xC0\xC4\xC1\xC4\xD9", 0x1F);
  PutText(s, 4, 0, "\xB0\xB1\xB2\xDB\xDC\xDD\xDE\xDF \xE0\xE1\xE2\xE3\xE4\xE5\xE6\xE7 \xF0\xF1\xF2\xF3\xF8\xFB\xFD", 0x0E);
  PutText(s, 5, 0, "Caf\x82 na\x8Bve \x9B\x9C\x9D \x01\x02\x03\x04\x05\x06 \x10\x11\x18\x19\x1A\x1B", 0x0A);
  PutText(s, 7, 0, "The quick brown fox jumps over the lazy dog. 0123456789", 0x07);
  PutText(s, 8, 0, "Blinking", 0x8C);
  PutText(s, 9, 0, "C:\\>", 0x07);
  s.cursor = {true, static_cast<uint16_t>(9 * 80 + 4), 14, 15};
  return s;
}

// Each case draws the same screen. The custom DejaVu case targets 800x500, which is 10x20 pixels
// per cell for 80x25.
TEST(TtfFont, Goldens) {
  REQUIRE_FONTS();
  struct Case {
    const char* golden;
    const char* mode;
    const char* custom;
    int target_width, target_height;
  };
  const Case cases[] = {
      {"ttf_px_vga8_80x25", "ttf", "", 640, 400},
      {"ttf_dejavu_mono_80x25", "ttf-custom", kDejaVuMono, 800, 500},
  };
  for (const Case& c : cases) {
    TTFFontRenderer font(c.mode, c.target_width, c.target_height, 25, c.custom);
    // The result of Init is not checked here. The capture only keeps its line out of the test
    // output, and a failed Init shows up as a golden mismatch.
    InitAndCapture(font);
    std::vector<uint32_t> frame(static_cast<size_t>(c.target_width) * c.target_height, 0);
    RenderTextMode(TtfScreen(), frame, c.target_width, c.target_height, true, 0, -1, &font, false);
    EXPECT_TRUE(testing::MatchesGolden(c.golden, frame, c.target_width, c.target_height,
                                       kTtfChannelTolerance, kTtfPixelFraction));
  }
}

}  // namespace
}  // namespace quarnix::frontend::gui
