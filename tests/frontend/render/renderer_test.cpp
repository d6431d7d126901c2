/*
 * Exercises the text-mode, planar 16-colour and CGA mode 6 renderers on snapshots built in memory,
 * with no machine involved. Render fills the frame with kStale before drawing, so a test can prove
 * that every pixel was written. NonBlackBox measures the drawn picture to check size, centring,
 * clipping and scaling. Further tests cover how the CRTC and attribute registers classify a
 * screen, the planar-memory heuristic, palette resolution through the attribute and DAC registers,
 * viewport clearing and ScanVram. Whole frames are compared against PNG goldens through
 * MatchesGolden.
 */
#include "frontend/render/renderer.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "frontend/render/font_renderer_pixel.h"
#include "tests/frontend/render/golden.h"
#include "tests/frontend/render/snapshot_builders.h"

namespace quarnix::frontend::gui {
namespace {

using testing::DrawPlanarTestCard;
using testing::MakePlanarSnapshot;
using testing::MakeTextSnapshot;
using testing::MatchesGolden;
using testing::PutText;
using testing::SetPlanarPixel;

constexpr uint32_t kBlack = 0xFF000000;
// kStale has alpha 0, so it cannot equal any opaque colour the renderer writes.
constexpr uint32_t kStale = 0x00C0FFEE;

struct Box {
  int x = 0, y = 0, w = 0, h = 0;
  bool operator==(const Box&) const = default;
};

std::ostream& operator<<(std::ostream& os, const Box& b) {
  return os << "(" << b.x << ", " << b.y << ", " << b.w << " x " << b.h << ")";
}

// The smallest rectangle holding every pixel that is not opaque black.
Box NonBlackBox(const std::vector<uint32_t>& frame, int width, int height) {
  // The starting bounds lie outside the frame, so the first non-black pixel sets all four, and x1
  // still at -1 means none was found.
  int x0 = width, y0 = height, x1 = -1, y1 = -1;
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      if (frame[y * width + x] == kBlack) continue;
      x0 = std::min(x0, x);
      y0 = std::min(y0, y);
      x1 = std::max(x1, x);
      y1 = std::max(y1, y);
    }
  }
  if (x1 < 0) return {};
  // The bounds are inclusive, so for pixels from x 8 to 647 the width is 647 - 8 + 1 = 640.
  return {x0, y0, x1 - x0 + 1, y1 - y0 + 1};
}

std::vector<uint32_t> Render(const TextModeSnapshot& s, int width, int height, bool blink_on = true,
                             bool margin = false, FontRenderer* font = nullptr) {
  // The product is taken in size_t.
  std::vector<uint32_t> frame(static_cast<size_t>(width) * height, kStale);
  RenderTextMode(s, frame, width, height, blink_on, 8.0, -1.0, font, margin);
  return frame;
}

TEST(Renderer, DefaultSnapshotAndShortVideoMemoryGiveABlackFrame) {
  // The default snapshot, text memory one byte short of 80 x 25 x 2, and planar memory one byte
  // short of 256 KiB all give an all-black frame rather than a partial picture.
  EXPECT_EQ(Render(TextModeSnapshot{}, 64, 32), std::vector<uint32_t>(64 * 32, kBlack));
  TextModeSnapshot short_text = MakeTextSnapshot(80, 25, 80 * 25 * 2 - 1);
  EXPECT_EQ(Render(short_text, 64, 32), std::vector<uint32_t>(64 * 32, kBlack));
  TextModeSnapshot planar = MakePlanarSnapshot(0x12);
  planar.vram.resize(256 * 1024 - 1);
  EXPECT_EQ(Render(planar, 64, 48), std::vector<uint32_t>(64 * 48, kBlack));
  std::vector<uint32_t> frame(10 * 10, kStale);
  // The no-machine pattern is also black for this seed.
  RenderNoMachinePattern(frame, 10, 10, 12345);
  EXPECT_EQ(frame, std::vector<uint32_t>(100, kBlack));
}

TEST(Renderer, TextPictureSizeAndPlacement) {
  struct Case {
    const char* name;
    uint16_t columns, rows;
    uint8_t char_height;
    uint16_t scan_lines;
    int width, height;
    bool margin;
    Box picture;
  };
  // 80 x 25 with 16-line cells is 640 x 400, and the margin shifts it by 8. 40 x 25 with 8-line
  // cells on 200 lines is 320 x 200, centred at ((640 - 320) / 2, (400 - 200) / 2) = (160, 100).
  // 90 x 30 is 720 x 480 at (40, 60) in 800 x 600. Zero geometry yields an 8 x 1 picture at ((64 -
  // 8) / 2, (32 - 1) / 2) = (28, 15).
  const Case cases[] = {
      {"80x25 with margin", 80, 25, 16, 400, 656, 416, true, {8, 8, 640, 400}},
      {"8-line font on 400 lines", 80, 25, 8, 400, 640, 400, false, {0, 0, 640, 400}},
      {"40x25 centred", 40, 25, 8, 200, 640, 400, false, {160, 100, 320, 200}},
      {"clipped when larger", 80, 25, 16, 400, 600, 300, false, {0, 0, 600, 300}},
      {"90x30 centred with margin", 90, 30, 16, 480, 800, 600, true, {40, 60, 720, 480}},
      {"zero geometry counts as one", 0, 0, 0, 0, 64, 32, false, {28, 15, 8, 1}},
  };
  for (const Case& c : cases) {
    // The builder needs at least one cell of memory; the real geometry, zeros included, is written
    // over it afterwards.
    TextModeSnapshot s = MakeTextSnapshot(c.columns == 0 ? 1 : c.columns, c.rows == 0 ? 1 : c.rows);
    s.columns = c.columns;
    s.rows = c.rows;
    s.text_char_height = c.char_height;
    s.scan_lines = c.scan_lines;
    // Odd bytes are attributes. A grey background makes every cell non-black, so the box equals
    // the whole picture.
    for (size_t i = 1; i < s.vram.size(); i += 2) s.vram[i] = 0x70;  // grey background
    const std::vector<uint32_t> frame = Render(s, c.width, c.height, true, c.margin);
    EXPECT_EQ(NonBlackBox(frame, c.width, c.height), c.picture) << c.name;
    for (uint32_t p : frame) ASSERT_NE(p, kStale) << c.name;
  }
}

TEST(Renderer, CursorLines) {
  struct Case {
    const char* name;
    uint8_t char_height;
    uint16_t scan_lines;
    TextCursorInfo cursor;
    uint16_t start_address;
    bool blink_on;
    int first, last;  // -1: no cursor
  };
  const Case cases[] = {
      {"eighths of a 16-line cell", 16, 400, {true, 0, 6, 7}, 0, true, 12, 15},
      {"scan lines taken as they are", 16, 400, {true, 0, 14, 15}, 0, true, 14, 15},
      {"limited to the cell", 8, 200, {true, 0, 13, 17}, 0, true, 7, 7},
      {"end before start fills the cell", 16, 400, {true, 0, 10, 4}, 0, true, 0, 15},
      {"whole cell in eighths", 16, 400, {true, 0, 0, 7}, 0, true, 0, 15},
      {"hidden", 16, 400, {false, 0, 6, 7}, 0, true, -1, -1},
      {"blink phase off", 16, 400, {true, 0, 6, 7}, 0, false, -1, -1},
      {"before the start address", 16, 400, {true, 79, 6, 7}, 80, true, -1, -1},
      {"at the start address", 16, 400, {true, 80, 6, 7}, 80, true, 12, 15},
      {"past the screen", 16, 400, {true, 2080, 6, 7}, 80, true, -1, -1},
  };
  for (const Case& c : cases) {
    TextModeSnapshot s = MakeTextSnapshot();
    s.text_char_height = c.char_height;
    s.scan_lines = c.scan_lines;
    s.cursor = c.cursor;
    s.start_address = c.start_address;
    // The frame has exactly one pixel row per scan line, 16 per text row on 400 lines and 8 on
    // 200, so no scaling blurs the cursor lines.
    const int pitch = c.scan_lines / 25;
    const std::vector<uint32_t> frame = Render(s, 640, 25 * pitch, c.blink_on);
    // The cell is a grey-on-black blank: cursor lines are the grey ones.
    const uint32_t grey = ResolveVga16Palette(s)[7];
    int first = -1, last = -1;
    for (int line = 0; line < pitch; ++line) {
      // Only the top-left cell is examined, which is where the cursor sits when its position
      // equals the start address.
      if (frame[line * 640] == grey) {
        if (first < 0) first = line;
        last = line;
      }
      // Column 7 must match column 0, so every cursor line spans the full cell width.
      EXPECT_EQ(frame[line * 640 + 7], frame[line * 640]) << c.name << " line " << line;
    }
    EXPECT_EQ(first, c.first) << c.name;
    EXPECT_EQ(last, c.last) << c.name;
  }
}

TEST(Renderer, BlinkingAttribute) {
  struct Case {
    const char* name;
    bool blink_enabled;
    bool blink_on;
    int fg, bg;  // palette entries; fg -1: the cell shows its background only
  };
  // Attribute 0x8F has bit 7 set and foreground 15. With blink enabled, bit 7 is dropped from the
  // background, leaving entry 0. With blink disabled, the background becomes entry 8.
  const Case cases[] = {
      {"blinking, visible half", true, true, 15, 0},
      {"blinking, hidden half", true, false, -1, 0},
      {"bright background", false, false, 15, 8},
  };
  for (const Case& c : cases) {
    TextModeSnapshot s = MakeTextSnapshot();
    // Bit 3 of attribute register 10h selects blinking over bright backgrounds.
    s.attr_regs[0x10] = c.blink_enabled ? 0x08 : 0x00;
    PutText(s, 0, 0, "A", 0x8F);
    const std::vector<uint32_t> frame = Render(s, 640, 400, c.blink_on);
    const auto palette = ResolveVga16Palette(s);
    for (int r = 0; r < 16; ++r) {
      for (int x = 0; x < 8; ++x) {
        // r / 2 because the 16-line cell shows each of the 8 font rows twice.
        const bool set = kFont8x8['A' * 8 + r / 2] & (0x80 >> x);
        const uint32_t expected = set && c.fg >= 0 ? palette[c.fg] : palette[c.bg];
        ASSERT_EQ(frame[r * 640 + x], expected) << c.name << " at " << x << "," << r;
      }
    }
  }
}

TextModeSnapshot AttributeScreen() {
  TextModeSnapshot s = MakeTextSnapshot();
  // The first line is a caption; rows 2 to 17 then show all 256 attributes as a 16 x 16 grid of
  // five-column labels.
  PutText(s, 0, 0, "Quarnix guest screen: 80 x 25, 16-line cells, attributes 00h-FFh", 0x1F);
  for (int attr = 0; attr < 256; ++attr) {
    const int row = 2 + attr / 16;
    const int col = (attr % 16) * 5;
    char label[6];
    // "%02X " is three characters plus the terminator, which fits label[6].
    std::snprintf(label, sizeof label, "%02X ", attr);
    PutText(s, row, col, label, static_cast<uint8_t>(attr));
  }
  PutText(s, 19, 0, "Box: \xC9\xCD\xCD\xBB \xB0\xB1\xB2\xDB (upper half draws blank in pixels)", 0x0E);
  PutText(s, 20, 0, "!\"#$%&'()*+,-./0123456789:;<=>?@ABCDEFGHIJKLMNOPQRSTUVWXYZ[\\]^_`", 0x0F);
  PutText(s, 21, 0, "abcdefghijklmnopqrstuvwxyz{|}~\x7F \x01\x02\x03\x04\x05\x06\x0B\x0C\x0E\x0F", 0x0A);
  PutText(s, 23, 0, "C:\\>", 0x07);
  s.cursor = {true, static_cast<uint16_t>(23 * 80 + 4), 14, 15};
  return s;
}

TEST(Renderer, TextGoldens) {
  const TextModeSnapshot s = AttributeScreen();
  EXPECT_TRUE(MatchesGolden("text_80x25_blink_on", Render(s, 640, 400, true), 640, 400));
  EXPECT_TRUE(MatchesGolden("text_80x25_blink_off", Render(s, 640, 400, false), 640, 400));

  TextModeSnapshot wide = AttributeScreen();
  wide.columns = 90;  // the same memory read as 90 columns, 8-line cells doubled by 400 lines
  wide.rows = 22;
  wide.text_char_height = 8;
  // Mode control 0 turns attribute bit 7 into a bright background, and start address 80 skips the
  // caption row.
  wide.attr_regs[0x10] = 0x00;
  wide.start_address = 80;
  EXPECT_TRUE(MatchesGolden("text_90x22_bright_background", Render(wide, 736, 416, true, true),
                            736, 416));

  TextModeSnapshot sheet = MakeTextSnapshot(40, 25);
  sheet.text_char_height = 8;
  sheet.scan_lines = 200;
  for (int code = 0; code < 128; ++code) {
    const char ch = static_cast<char>(code);
    // Codes go in every second row and column, 16 per row from row 2 and column 4, leaving a blank
    // between neighbours.
    PutText(sheet, 2 + code / 16 * 2, 4 + code % 16 * 2, std::string_view(&ch, 1), 0x0F);
  }
  EXPECT_TRUE(MatchesGolden("text_font_sheet", Render(sheet, 320, 200), 320, 200));
}

TEST(Renderer, ScreenClassification) {
  struct Case {
    const char* name;
    uint8_t mode;
    bool graphics;
    uint8_t offset, underline, max_scan;
    uint16_t scan_lines;
    GuestScreenKind kind;
    int width, rows, display_height;
    uint32_t bytes_per_line;
  };
  using K = GuestScreenKind;
  // In the derived cases, bytes per line is the CRTC offset times 2, or times 4 when register 14h
  // has bit 6 set: 40 gives 80 and 200 gives 800. Mode 12h expects 80 even with offset 0. Bit 7 of
  // register 09h halves the memory rows against the displayed height, as 200 against 400 for 0Eh.
  const Case cases[] = {
      {"text", 0x03, false, 40, 0x1F, 0x4F, 400, K::kText, 0, 0, 0, 0},
      {"12h", 0x12, true, 40, 0, 0x40, 480, K::kPlanar16, 640, 480, 480, 80},
      {"12h ignores the offset", 0x12, true, 0, 0, 0x40, 480, K::kPlanar16, 640, 480, 480, 80},
      {"0Eh on 400 lines", 0x0E, true, 40, 0, 0xC0, 400, K::kPlanar16, 640, 200, 400, 80},
      {"0Dh on 400 lines", 0x0D, true, 20, 0, 0xC0, 400, K::kPlanar16, 320, 200, 200, 40},
      {"10h", 0x10, true, 40, 0, 0x40, 350, K::kPlanar16, 640, 350, 350, 80},
      {"derived 640 x 350", 0x6A, true, 40, 0, 0x40, 350, K::kPlanar16, 640, 350, 350, 80},
      {"13h as planar", 0x13, true, 40, 0x40, 0xC1, 400, K::kPlanar16, 640, 200, 400, 160},
      {"doubleword 200", 0x6A, true, 200, 0x40, 0x40, 400, K::kPlanar16, 800, 400, 400, 800},
      {"too narrow", 0x6A, true, 5, 0, 0x40, 400, K::kText, 0, 0, 0, 0},
      {"too few lines", 0x6A, true, 40, 0, 0x40, 50, K::kText, 0, 0, 0, 0},
      {"double scan of one line", 0x6A, true, 40, 0, 0x80, 1, K::kText, 0, 0, 0, 0},
      {"no offset", 0x6A, true, 0, 0, 0x40, 400, K::kText, 0, 0, 0, 0},
      {"cga 200", 0x06, true, 40, 0, 0xC1, 200, K::kCgaMode6, 0, 0, 0, 0},
      {"cga 400", 0x06, true, 40, 0, 0xC1, 400, K::kCgaMode6, 0, 0, 0, 0},
      {"cga line count 300", 0x06, true, 40, 0, 0x41, 300, K::kPlanar16, 640, 300, 300, 80},
  };
  for (const Case& c : cases) {
    TextModeSnapshot s = MakeTextSnapshot();
    s.bios_video_mode = c.mode;
    s.graphics_mode_enabled = c.graphics;
    s.crtc_regs[0x13] = c.offset;
    s.crtc_regs[0x14] = c.underline;
    s.crtc_regs[0x09] = c.max_scan;
    s.scan_lines = c.scan_lines;
    const GuestScreenLayout l = ClassifyGuestScreen(s);
    EXPECT_EQ(l.kind, c.kind) << c.name;
    // The planar geometry is only checked for screens classified as planar.
    if (c.kind != K::kPlanar16) continue;
    EXPECT_EQ(l.planar.memory_width, c.width) << c.name;
    EXPECT_EQ(l.planar.memory_rows, c.rows) << c.name;
    EXPECT_EQ(l.planar.display_height, c.display_height) << c.name;
    EXPECT_EQ(l.planar.bytes_per_line, c.bytes_per_line) << c.name;
  }
}

TEST(Renderer, PlanarVramHeuristic) {
  struct Case {
    const char* name;
    uint8_t mode;
    bool graphics;
    uint8_t mode_control;
    int set_bytes;
    size_t vram;
    bool planar;
  };
  // Not in text mode with enough memory, planar is expected once more than 256 bytes are set in
  // planes 1 to 3: 257 passes and 256 does not. Text registers, mode 07h and 128 KiB of memory are
  // never planar.
  const Case cases[] = {
      {"text registers", 0x03, false, 0x08, 4000, 256 * 1024, false},
      {"mode 07h", 0x07, false, 0x00, 4000, 256 * 1024, false},
      {"graphics bit, busy planes", 0x03, true, 0x00, 257, 256 * 1024, true},
      {"graphics bit, 256 bytes", 0x03, true, 0x00, 256, 256 * 1024, false},
      {"attribute graphics bit", 0x03, false, 0x01, 300, 256 * 1024, true},
      {"unknown mode", 0x13, false, 0x00, 300, 256 * 1024, true},
      {"small memory", 0x12, true, 0x01, 4000, 128 * 1024, false},
  };
  for (const Case& c : cases) {
    TextModeSnapshot s;
    s.vram.assign(c.vram, 0);
    s.bios_video_mode = c.mode;
    s.graphics_mode_enabled = c.graphics;
    s.attr_regs[0x10] = c.mode_control;
    // Bytes are set only in a full 256 KiB. Index 65536 * (1 + i % 3) + i cycles through planes 1,
    // 2 and 3 at distinct offsets.
    for (int i = 0; i < c.set_bytes && c.vram >= 256 * 1024; ++i) {
      s.vram[65536 * (1 + i % 3) + i] = 1;  // spread over planes 1-3
    }
    EXPECT_EQ(LooksLikePlanarGraphicsVram(s), c.planar) << c.name;
  }
}

TEST(Renderer, PlanarGoldens) {
  struct Case {
    const char* golden;
    uint8_t mode;
    int width, rows, bytes_per_line;
    int frame_width, frame_height;
    bool margin;
  };
  // Modes 0Dh, 0Eh, 10h and 12h each render at their native frame size, plus 0Dh scaled into 800 x
  // 600 with a margin.
  const Case cases[] = {
      {"planar_0d", 0x0D, 320, 200, 40, 320, 200, false},
      {"planar_0e", 0x0E, 640, 200, 80, 640, 400, false},
      {"planar_10", 0x10, 640, 350, 80, 640, 350, false},
      {"planar_12", 0x12, 640, 480, 80, 640, 480, false},
      {"planar_0d_scaled_margin", 0x0D, 320, 200, 40, 800, 600, true},
  };
  for (const Case& c : cases) {
    TextModeSnapshot s = MakePlanarSnapshot(c.mode);
    DrawPlanarTestCard(s, c.width, c.rows, c.bytes_per_line);
    EXPECT_TRUE(MatchesGolden(c.golden, Render(s, c.frame_width, c.frame_height, true, c.margin),
                              c.frame_width, c.frame_height));
  }
}

TEST(Renderer, PlanarScaleFillsTheFrame) {
  TextModeSnapshot s = MakePlanarSnapshot(0x12);
  // Plane 0 is the first 64 KiB, so every pixel gets colour 1.
  for (size_t i = 0; i < 65536; ++i) s.vram[i] = 0xFF;  // colour 1 everywhere
  struct Case {
    int width, height;
    Box picture;
  };
  // 1280 x 960 and 800 x 600 keep the 4:3 shape and are filled. At 1000 x 480 the picture stays
  // 640 x 480 and is centred at (1000 - 640) / 2 = 180.
  const Case cases[] = {{1280, 960, {0, 0, 1280, 960}},
                        {800, 600, {0, 0, 800, 600}},
                        {1000, 480, {180, 0, 640, 480}}};
  for (const Case& c : cases) {
    const std::vector<uint32_t> frame = Render(s, c.width, c.height);
    EXPECT_EQ(NonBlackBox(frame, c.width, c.height), c.picture) << c.width << "x" << c.height;
  }
}

TEST(Renderer, PlanarRegistersShapeThePicture) {
  struct Case {
    const char* name;
    uint8_t plane_enable;
    uint16_t start_address;
    uint8_t preset;
    int shown_colour;  // palette entry at frame (0, 0)
  };
  // Row 0 holds colour 15 and row 1 colour 4 at x = 0.
  const Case cases[] = {
      {"all planes", 0x0F, 0, 0, 15},
      {"plane 0 only", 0x01, 0, 0, 1},
      {"planes 1 and 3", 0x0A, 0, 0, 10},
      {"start address one line on", 0x0F, 40, 0, 4},
      {"preset row scan", 0x0F, 0, 1, 4},
  };
  for (const Case& c : cases) {
    TextModeSnapshot s = MakePlanarSnapshot(0x12);
    SetPlanarPixel(s, 0, 0, 15, 80);
    SetPlanarPixel(s, 0, 1, 4, 80);
    s.attr_regs[0x12] = c.plane_enable;
    s.start_address = c.start_address;
    s.crtc_regs[0x08] = c.preset;
    const std::vector<uint32_t> frame = Render(s, 640, 480);
    EXPECT_EQ(frame[0], ResolveVga16Palette(s)[c.shown_colour]) << c.name;
  }
}

void SetCgaPixel(TextModeSnapshot& s, int x, int y) {
  // Even lines use the first 0x2000-byte bank and odd lines the second, at 80 bytes per line with
  // bit 7 leftmost: x 10, y 3 sets bit 0x20 of byte 0x2000 + 80 + 1.
  s.vram[(y & 1) * 0x2000 + (y >> 1) * 80 + (x >> 3)] |= static_cast<uint8_t>(0x80 >> (x & 7));
}

TextModeSnapshot MakeCgaSnapshot(uint16_t scan_lines) {
  TextModeSnapshot s = MakeTextSnapshot();
  s.bios_video_mode = 0x06;
  s.graphics_mode_enabled = true;
  // These register values match the "cga" cases of ScreenClassification, and attribute entry 1 set
  // to 15 makes set pixels visible.
  s.attr_regs[0x10] = 0x01;
  s.attr_regs[1] = 15;
  s.crtc_regs[0x13] = 40;
  s.crtc_regs[0x09] = 0xC1;
  s.scan_lines = scan_lines;
  // Clearing 0x4000 bytes empties both banks.
  std::fill(s.vram.begin(), s.vram.begin() + 0x4000, 0);
  return s;
}

TEST(Renderer, CgaGoldensAndScale) {
  for (uint16_t lines : {200, 400}) {
    TextModeSnapshot s = MakeCgaSnapshot(lines);
    for (int y = 0; y < 200; ++y) {
      for (int x = 0; x < 640; ++x) {
        // The pattern is a one-pixel border, diagonal lines every 13 pixels and a checkerboard of
        // 40 x 25 blocks.
        if (x == 0 || y == 0 || x == 639 || y == 199 || (x + y) % 13 == 0 || (x / 40 + y / 25) % 2)
          SetCgaPixel(s, x, y);
      }
    }
    const std::string name = "cga_06_" + std::to_string(lines);
    EXPECT_TRUE(MatchesGolden(name, Render(s, 640, lines), 640, lines));
  }

  TextModeSnapshot s = MakeCgaSnapshot(400);
  std::fill(s.vram.begin(), s.vram.begin() + 0x4000, 0xFF);
  struct Case {
    int width, height;
    Box picture;
  };
  // The 640 x 200 image appears as 640 x 400. It doubles to fill 1280 x 800, stays 640 x 400
  // centred at (180, 150) in 1000 x 700, and shrinks to 320 x 200 at y 100 in a 320 x 400 frame.
  const Case cases[] = {{1280, 800, {0, 0, 1280, 800}},
                        {1000, 700, {180, 150, 640, 400}},
                        {320, 400, {0, 100, 320, 200}}};
  for (const Case& c : cases) {
    EXPECT_EQ(NonBlackBox(Render(s, c.width, c.height), c.width, c.height), c.picture)
        << c.width << "x" << c.height;
  }
}

TEST(Renderer, PaletteSelection) {
  struct Case {
    const char* name;
    uint8_t mode_control, color_select, dac_mask, attr_entry;
    uint8_t dac_index;
  };
  // Entry 3Ah is used as it is. Colour select bits 3-2 replace index bits 7-6, giving 0xC0 | 0x3A
  // = 0xFA. With bit 7 of mode control set, colour select bits 1-0 also replace bits 5-4, giving
  // 0x80 | 0x30 | 0x0A = 0xBA. The pixel mask gives 0x3A & 0x0F = 0x0A.
  const Case cases[] = {
      {"attribute entry", 0x00, 0x00, 0xFF, 0x3A, 0x3A},
      {"colour select bits 3-2", 0x00, 0x0C, 0xFF, 0x3A, 0xFA},
      {"P54S takes bits 5-4 too", 0x80, 0x0B, 0xFF, 0x3A, 0xBA},
      {"pixel mask", 0x00, 0x00, 0x0F, 0x3A, 0x0A},
  };
  for (const Case& c : cases) {
    TextModeSnapshot s;
    s.attr_regs[0x10] = c.mode_control;
    s.attr_regs[0x14] = c.color_select;
    s.attr_regs[5] = c.attr_entry;
    s.dac_mask = c.dac_mask;
    s.dac_regs[3 * c.dac_index] = 0x15;
    s.dac_regs[3 * c.dac_index + 1] = 0x2A;
    s.dac_regs[3 * c.dac_index + 2] = 0x3F;
    EXPECT_EQ(Vga16PaletteDacIndex(s, 5), c.dac_index) << c.name;
    // Each 6-bit DAC value is shifted left two bits and its top two bits copied below, so 15h, 2Ah
    // and 3Fh give 55h, AAh and FFh, with opaque alpha.
    EXPECT_EQ(ResolveVga16Palette(s)[5], 0xFF55AAFFu) << c.name;
  }
  TextModeSnapshot s;
  // 0xC1 keeps 01h and becomes 04h, 20h becomes 82h, and 0Bh becomes 2Ch.
  s.dac_regs[0] = 0xC1;  // only the low six bits count
  s.dac_regs[1] = 0x20;
  s.dac_regs[2] = 0x0B;
  EXPECT_EQ(ResolveVga16Palette(s)[0], 0xFF04822Cu);
}

TEST(Renderer, ClearOutsideTheRectangle) {
  std::vector<uint32_t> frame(6 * 5, kStale);
  ClearViewportOutsideRect(frame, 6, 5, 1, 3, 2, 2, 3, 1);
  // Rows 1 to 3 turn black except columns 2 to 4 of row 2, while rows 0 and 4 stay as they were.
  const char* expected[] = {"......", "BBBBBB", "BB...B", "BBBBBB", "......"};
  for (int y = 0; y < 5; ++y) {
    for (int x = 0; x < 6; ++x) {
      EXPECT_EQ(frame[y * 6 + x], expected[y][x] == 'B' ? kBlack : kStale) << x << "," << y;
    }
  }
  std::vector<uint32_t> untouched(30, kStale);
  // A zero-sized area leaves the frame unchanged.
  ClearViewportOutsideRect(untouched, 6, 5, 0, 0, 0, 0, 1, 1);
  EXPECT_EQ(untouched, std::vector<uint32_t>(30, kStale));
}

TEST(Renderer, ScanVramFindsTheFirstSetByte) {
  std::vector<uint8_t> zeros(64, 0);
  size_t offset = 99;
  uint8_t value = 99;
  EXPECT_FALSE(ScanVram(zeros.data(), zeros.size(), &offset, &value));
  EXPECT_FALSE(ScanVram(nullptr, 64, &offset, &value));
  EXPECT_FALSE(ScanVram(zeros.data(), 0, &offset, &value));
  // All-zero memory, a null pointer and zero length each return false and leave the outputs as
  // they were.
  EXPECT_EQ(offset, 99u);
  zeros[5] = 0x42;
  zeros[9] = 0x43;
  EXPECT_TRUE(ScanVram(zeros.data(), zeros.size(), &offset, &value));
  EXPECT_EQ(offset, 5u);
  EXPECT_EQ(value, 0x42);
  // The first non-zero byte wins over later ones, and null output pointers are accepted.
  EXPECT_TRUE(ScanVram(zeros.data(), zeros.size(), nullptr, nullptr));
}

}  // namespace
}  // namespace quarnix::frontend::gui
