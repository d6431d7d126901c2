#include <gtest/gtest.h>

#include "bios_fixture.h"

// INT 10h in the host: mode sets, cursor and page functions, character output in text mode and
// in mode 06h, palette, character generator and the call record.

namespace quarnix::machine {
namespace {

using testing::BiosTest;

class VideoTest : public BiosTest {
 protected:
  bool Video(uint16_t ax, uint16_t bx = 0, uint16_t cx = 0, uint16_t dx = 0) {
    cpu().ax = ax;
    cpu().bx = bx;
    cpu().cx = cx;
    cpu().dx = dx;
    return Int(0x10);
  }
  devices::VGAText& vga() { return impl().vga; }
  const uint8_t* vram() { return devices::VGAText::vram(); }
  uint8_t Glyph(uint8_t c, int row) { return kInt10Font8x8[c][row]; }
};

TEST_F(VideoTest, TextModeSetClearsHomesAndFillsTheBiosDataArea) {
  impl().bus.Write8(0xB8000, 'x');
  impl().bus.Write8(0xB8001, 0x1F);
  vga().SetCursorPos(500);
  ASSERT_TRUE(Video(0x0003));
  EXPECT_EQ(vram()[0], ' ');
  EXPECT_EQ(vram()[1], 0x07);
  EXPECT_EQ(vga().GetCursorInfo().offset, 0);
  EXPECT_EQ(Byte(0x449), 0x03);
  EXPECT_EQ(Word(0x44A), 80);
  EXPECT_EQ(Word(0x44C), 4000);
  EXPECT_EQ(Word(0x463), 0x3D4);
  EXPECT_EQ(Byte(0x484), 24);
  EXPECT_EQ(Byte(0x485), 16);

  // Mode 3 without clearing (83h) and modes the host does not know go to the ROM.
  vga().DebugWriteChar('k');
  EXPECT_FALSE(Video(0x0083));
  EXPECT_FALSE(Video(0x0013));
  EXPECT_EQ(impl().bus.Read8(0xB8000), 'k');
}

TEST_F(VideoTest, GraphicsModeSetsProgramTheAdapter) {
  ASSERT_TRUE(Video(0x0006));
  EXPECT_TRUE(vga().graphics_mode());
  EXPECT_EQ(vga().gc()[6], 0x0D);
  EXPECT_EQ(vga().crtc()[0x17], 0xC2);
  EXPECT_EQ(vga().attr()[0], 0x01);
  EXPECT_EQ(vga().misc_output(), 0x23);
  EXPECT_EQ(vga().seq()[2], 0x01);  // map mask left at plane 0
  EXPECT_EQ(vga().char_height(), 8);
  EXPECT_EQ(Byte(0x449), 0x06);
  // DAC entries 08h-0Fh repeat colours 0-7; 10h-17h hold colours 8-15.
  const auto& dac = vga().dac();
  EXPECT_EQ(dac[0x09 * 3 + 2], 0x2A);
  EXPECT_EQ(dac[0x10 * 3], 0x15);
  EXPECT_EQ(dac[0x3F * 3], 0x3F);

  ASSERT_TRUE(Video(0x0012));
  EXPECT_EQ(vga().gc()[5], 0x40);
  EXPECT_EQ(vga().gc()[6], 0x05);
  EXPECT_EQ(vga().seq()[2], 0x0F);
  EXPECT_EQ(vga().scan_lines(), 480);
  EXPECT_EQ(Byte(0x449), 0x12);
  EXPECT_EQ(impl().bus.Read8(0xA0000), 0x00);
}

TEST_F(VideoTest, Mode6TeletypeDrawsErasesAndWraps) {
  ASSERT_TRUE(Video(0x0006));
  ASSERT_TRUE(Video(0x0E41, 0x0001));  // 'A' in colour 1
  // Row y of the glyph lies at (y / 2) * 80, odd rows 2000h further on.
  EXPECT_EQ(vram()[0], Glyph('A', 0));
  EXPECT_EQ(vram()[0x2000], Glyph('A', 1));
  EXPECT_EQ(vram()[80], Glyph('A', 2));
  EXPECT_EQ(vga().GetCursorInfo().offset, 1);
  EXPECT_EQ(Byte(0x450), 1);

  // Colour 0 clears the glyph's pixels and keeps the others.
  devices::VGAText::vram()[1] = 0xFF;
  ASSERT_TRUE(Video(0x0E41, 0x0000));
  EXPECT_EQ(vram()[1], static_cast<uint8_t>(0xFF & ~Glyph('A', 0)));
  EXPECT_EQ(vga().seq()[2], 0x01);  // map mask restored

  // A line feed on the last row wraps to the top instead of scrolling.
  vga().SetCursorPos(24 * 80 + 5);
  ASSERT_TRUE(Video(0x0E0A));
  EXPECT_EQ(vga().GetCursorInfo().offset, 0);
  vga().SetCursorPos(3);
  ASSERT_TRUE(Video(0x0E09));  // tab to the next multiple of 4
  EXPECT_EQ(vga().GetCursorInfo().offset, 4);

  // Mode 12h has no host teletype.
  ASSERT_TRUE(Video(0x0012));
  EXPECT_FALSE(Video(0x0E41, 0x0001));
}

TEST_F(VideoTest, CursorAndPages) {
  ASSERT_TRUE(Video(0x0003));
  // Page 1's cursor moves the visible cursor and is recorded in page 1's slot.
  ASSERT_TRUE(Video(0x0200, 0x0100, 0, 0x0507));
  EXPECT_EQ(vga().GetCursorInfo().offset, 5 * 80 + 7);
  EXPECT_EQ(Byte(0x452), 7);
  EXPECT_EQ(Byte(0x453), 5);
  EXPECT_EQ(Byte(0x450), 0);
  ASSERT_TRUE(Video(0x0300));
  EXPECT_EQ(cpu().dx, 0x0507);

  // Page 1 shown: start address is half its byte offset, cursor from its slot.
  ASSERT_TRUE(Video(0x0501));
  EXPECT_EQ(Byte(0x462), 1);
  EXPECT_EQ(vga().GetStartAddress(), 2000);
  EXPECT_EQ(vga().GetCursorInfo().offset, 5 * 80 + 7);
  ASSERT_TRUE(Video(0x0F00));
  EXPECT_EQ(cpu().ax, 0x5003);
  EXPECT_EQ(cpu().bx >> 8, 1);

  // The shape goes to the adapter, then to the ROM as well.
  EXPECT_FALSE(Video(0x0100, 0, 0x0607));
  EXPECT_EQ(vga().crtc()[0x0A], 0x06);
  EXPECT_EQ(vga().crtc()[0x0B], 0x07);
}

TEST_F(VideoTest, CharactersAtTheCursorOfAPage) {
  ASSERT_TRUE(Video(0x0003));
  ASSERT_TRUE(Video(0x0200, 0x0000, 0, 0x0102));  // row 1, column 2 of page 0
  const uint32_t cell = 0xB8000 + (80 + 2) * 2;
  ASSERT_TRUE(Video(0x0958, 0x001E, 3));  // 'X', attribute 1Eh, three times
  for (uint32_t i = 0; i < 3; ++i) {
    EXPECT_EQ(impl().bus.Read8(cell + 2 * i), 'X');
    EXPECT_EQ(impl().bus.Read8(cell + 2 * i + 1), 0x1E);
  }
  EXPECT_NE(impl().bus.Read8(cell + 6), 'X');
  EXPECT_EQ(vga().GetCursorInfo().offset, 82);  // the cursor does not move
  ASSERT_TRUE(Video(0x0800));
  EXPECT_EQ(cpu().ax, 0x1E58);
  ASSERT_TRUE(Video(0x0959, 0x0007, 0));  // CX = 0 writes nothing
  EXPECT_EQ(impl().bus.Read8(cell), 'X');

  // Text-mode teletype goes through the adapter's console and keeps the BIOS data area.
  ASSERT_TRUE(Video(0x0E0D));
  ASSERT_TRUE(Video(0x0E0A));
  ASSERT_TRUE(Video(0x0E5A));
  EXPECT_EQ(Byte(0x450), 1);
  EXPECT_EQ(Byte(0x451), 2);
}

TEST_F(VideoTest, PaletteRegisters) {
  ASSERT_TRUE(Video(0x1000, 0x2A03));
  EXPECT_EQ(vga().attr()[3], 0x2A);
  ASSERT_TRUE(Video(0x1001, 0x0500));
  EXPECT_EQ(vga().attr()[0x11], 0x05);
  std::vector<uint8_t> table(17);
  for (int i = 0; i < 17; ++i) table[i] = static_cast<uint8_t>(0x20 + i);
  Poke(0x2345, table);
  Seg(core::CPU286::kSegES, 0x0234);
  ASSERT_TRUE(Video(0x1002, 0, 0, 0x0005));
  EXPECT_EQ(vga().attr()[0], 0x20);
  EXPECT_EQ(vga().attr()[15], 0x2F);
  EXPECT_EQ(vga().attr()[0x11], 0x30);
  // Bit 3 of the mode control register: blinking on with BL = 1, off with BL = 0.
  ASSERT_TRUE(Video(0x1003, 0x0001));
  EXPECT_EQ(vga().attr()[0x10] & 0x08, 0x08);
  ASSERT_TRUE(Video(0x1003, 0x0000));
  EXPECT_EQ(vga().attr()[0x10] & 0x08, 0x00);
  EXPECT_FALSE(Video(0x1010));  // DAC functions are the ROM's
}

TEST_F(VideoTest, CharacterGeneratorAndAlternateSelect) {
  ASSERT_TRUE(Video(0x0003));
  ASSERT_TRUE(Video(0x1112));  // 8-line cells: 50 rows
  EXPECT_EQ(vga().char_height(), 8);
  EXPECT_EQ(Byte(0x484), 49);
  EXPECT_EQ(Byte(0x485), 8);
  struct Case {
    uint8_t bh;
    uint16_t cx, bp;
  };
  for (const Case& c : {Case{0x00, 8, 0x0000}, Case{0x02, 14, 0x0800}, Case{0x03, 8, 0x0000},
                        Case{0x06, 16, 0x1600}}) {
    ASSERT_TRUE(Video(0x1130, static_cast<uint16_t>(c.bh << 8)));
    EXPECT_EQ(cpu().cx, c.cx) << int(c.bh);
    EXPECT_EQ(cpu().bp, c.bp) << int(c.bh);
    EXPECT_EQ(cpu().es, 0xC000);
    EXPECT_EQ(cpu().es_cache.base, 0xC0000u);
    EXPECT_EQ(cpu().dx & 0xFF, 49);
  }
  ASSERT_TRUE(Video(0x1200, 0x0010));
  EXPECT_EQ(cpu().bx, 0x0003);
  EXPECT_EQ(cpu().cx, 0x0000);
  ASSERT_TRUE(Video(0x1200, 0x0030));
  EXPECT_EQ(vga().scan_lines(), 400);
  ASSERT_TRUE(Video(0x1201, 0x0030));
  EXPECT_EQ(vga().scan_lines(), 350);
  EXPECT_EQ(cpu().ax, 0x1201);  // AL unchanged
  ASSERT_TRUE(Video(0x1202, 0x0030));
  EXPECT_EQ(vga().scan_lines(), 400);
  EXPECT_FALSE(Video(0x1203, 0x0030));
  ASSERT_TRUE(Video(0x1A00));
  EXPECT_EQ(cpu().ax & 0xFF, 0x1A);
  EXPECT_EQ(cpu().bx, 0x0007);
  EXPECT_FALSE(Video(0x1A01));
}

TEST_F(VideoTest, CallRecordKeepsTheFirstSixteen) {
  for (int i = 0; i < 17; ++i) {
    cpu().ip = static_cast<uint16_t>(0x100 + i);
    Video(static_cast<uint16_t>(0x1300 + i));  // unserved functions are recorded too
  }
  EXPECT_EQ(machine_->GetInt10CallCount(), 17u);
  EXPECT_EQ(machine_->GetInt10SeqCount(), 16);
  EXPECT_EQ(machine_->GetLastInt10AL(), 16);
  EXPECT_EQ(machine_->GetInt10AlSeqAt(15), 15);
  EXPECT_EQ(machine_->GetInt10AhSeqAt(0), 0x13);
  EXPECT_EQ(machine_->GetInt10IpSeqAt(3), 0x103);
  EXPECT_EQ(machine_->GetInt10CsSeqAt(3), 0);
  EXPECT_EQ(machine_->GetInt10AhSeqAt(16), 0);
  machine_->Reset();
  EXPECT_EQ(machine_->GetInt10CallCount(), 0u);
  EXPECT_EQ(machine_->GetInt10SeqCount(), 0);
}

TEST_F(VideoTest, ResetWritesStretchedFontTables) {
  for (int r = 0; r < 8; ++r) EXPECT_EQ(Byte(0xC0000 + 'A' * 8 + r), Glyph('A', r));
  for (int r = 0; r < 14; ++r) EXPECT_EQ(Byte(0xC0800 + 'A' * 14 + r), Glyph('A', 8 * r / 14)) << r;
  for (int r = 0; r < 16; ++r) EXPECT_EQ(Byte(0xC1600 + 'A' * 16 + r), Glyph('A', r / 2)) << r;
  EXPECT_EQ(Byte(0xC1600 + 0xC9 * 16 + 3), 0);  // upper half is blank
  for (int r = 0; r < 8; ++r) EXPECT_EQ(Glyph(0, r), 0);
  EXPECT_NE(Glyph('A', 1), 0);
}

}  // namespace
}  // namespace quarnix::machine
