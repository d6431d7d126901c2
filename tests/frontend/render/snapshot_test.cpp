/*
 * Checks the plain TextModeSnapshot: the defaults of a new one, the metadata copy that keeps the
 * target's video memory, and how ResolveGraphicsContentExtent sizes the picture for each BIOS
 * mode. Each test builds its snapshots itself, with no shared state.
 */
#include "frontend/render/text_mode_snapshot.h"

#include <gtest/gtest.h>

namespace quarnix::frontend::gui {
namespace {

// The defaults describe BIOS mode 03h with 16-line characters, so 25 rows take 400 scan lines. The
// DAC starts all zero, so no colour shows until a palette is loaded, while a mask of FFh lets
// every index bit through.
TEST(Snapshot, DefaultIsAnEmpty80x25ColourTextScreen) {
  const TextModeSnapshot s;
  EXPECT_TRUE(s.vram.empty());
  EXPECT_EQ(s.columns, 80);
  EXPECT_EQ(s.rows, 25);
  EXPECT_EQ(s.text_char_height, 16);
  EXPECT_EQ(s.scan_lines, 400);
  EXPECT_EQ(s.bios_video_mode, 0x03);
  EXPECT_FALSE(s.graphics_mode_enabled);
  EXPECT_EQ(s.dac_mask, 0xFF);
  EXPECT_FALSE(s.cursor.visible);
  for (uint8_t b : s.dac_regs) ASSERT_EQ(b, 0);
}

// The source holds 16 bytes and the target 4. The unchanged data pointer shows the target's buffer
// is neither reallocated nor swapped, and its four 55h bytes stay as they were.
TEST(Snapshot, MetadataCopyLeavesTheTargetsVideoMemory) {
  TextModeSnapshot from;
  from.vram.assign(16, 0xAA);
  from.columns = 40;
  from.rows = 50;
  from.text_char_height = 8;
  from.scan_lines = 350;
  from.bios_video_mode = 0x12;
  from.graphics_mode_enabled = true;
  from.attr_regs[0x14] = 3;
  from.crtc_regs[0x13] = 40;
  from.seq_regs[4] = 6;
  from.gfx_regs[6] = 5;
  from.dac_regs[767] = 0x3F;
  from.dac_mask = 0x0F;
  from.cga_ctrl_reg = 0x1E;
  from.cga_color_reg = 0x30;
  from.start_address = 0x1234;
  from.cursor = {true, 81, 6, 7};

  TextModeSnapshot to;
  to.vram.assign(4, 0x55);
  const uint8_t* storage = to.vram.data();
  CopyTextModeSnapshotMetadata(from, to);

  EXPECT_EQ(to.vram.data(), storage);
  EXPECT_EQ(to.vram, std::vector<uint8_t>(4, 0x55));
  // A copy of the source holding the target's video memory is what a full metadata copy must
  // match, field by field.
  TextModeSnapshot expected = from;
  expected.vram = to.vram;
  EXPECT_EQ(to.columns, expected.columns);
  EXPECT_EQ(to.rows, expected.rows);
  EXPECT_EQ(to.text_char_height, expected.text_char_height);
  EXPECT_EQ(to.scan_lines, expected.scan_lines);
  EXPECT_EQ(to.bios_video_mode, expected.bios_video_mode);
  EXPECT_EQ(to.graphics_mode_enabled, expected.graphics_mode_enabled);
  EXPECT_EQ(to.attr_regs, expected.attr_regs);
  EXPECT_EQ(to.crtc_regs, expected.crtc_regs);
  EXPECT_EQ(to.seq_regs, expected.seq_regs);
  EXPECT_EQ(to.gfx_regs, expected.gfx_regs);
  EXPECT_EQ(to.dac_regs, expected.dac_regs);
  EXPECT_EQ(to.dac_mask, expected.dac_mask);
  EXPECT_EQ(to.cga_ctrl_reg, expected.cga_ctrl_reg);
  EXPECT_EQ(to.cga_color_reg, expected.cga_color_reg);
  EXPECT_EQ(to.start_address, expected.start_address);
  // The cursor is set above in the order visible, position, start line, end line.
  EXPECT_EQ(to.cursor.visible, true);
  EXPECT_EQ(to.cursor.position, 81);
  EXPECT_EQ(to.cursor.start_line, 6);
  EXPECT_EQ(to.cursor.end_line, 7);
}

// The cases show the mode number choosing the extent even where the graphics flag is false. Mode
// 06h doubles to 400 lines from 350 scan lines on (349 gives 200). Mode 13h follows the scan lines
// but tops out at 480 and floors at 1. Text returns false.
TEST(Snapshot, GraphicsContentExtent) {
  struct Case {
    const char* name;
    uint8_t mode;
    bool graphics;
    uint16_t scan_lines;
    bool expect;
    int width, height;
  };
  const Case cases[] = {
      {"cga 349 lines", 0x06, false, 349, true, 640, 200},
      {"cga 350 lines", 0x06, false, 350, true, 640, 400},
      {"0Dh", 0x0D, false, 400, true, 320, 200},
      {"0Eh", 0x0E, true, 400, true, 640, 200},
      {"10h", 0x10, false, 350, true, 640, 350},
      {"12h", 0x12, true, 480, true, 640, 480},
      {"13h 400 lines", 0x13, true, 400, true, 640, 400},
      {"13h 600 lines", 0x13, true, 600, true, 640, 480},
      {"13h no lines", 0x13, true, 0, true, 640, 1},
      {"text", 0x03, false, 400, false, -5, -6},
  };
  for (const Case& c : cases) {
    TextModeSnapshot s;
    s.bios_video_mode = c.mode;
    s.graphics_mode_enabled = c.graphics;
    s.scan_lines = c.scan_lines;
    // Sentinels -5 and -6 make the text case prove that a false result leaves both outputs
    // untouched.
    int w = -5, h = -6;
    EXPECT_EQ(ResolveGraphicsContentExtent(s, w, h), c.expect) << c.name;
    EXPECT_EQ(w, c.width) << c.name;
    EXPECT_EQ(h, c.height) << c.name;
  }
}

}  // namespace
}  // namespace quarnix::frontend::gui
