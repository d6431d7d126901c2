#include "devices/vga_text.h"

#include <gtest/gtest.h>

namespace quarnix::devices {
namespace {

struct VgaFixture {
  VGAText vga{0xB8000, 256 * 1024, 0xB0000, 0xA0000};
  VgaFixture() { vga.Reset(); }
  void Gc(uint8_t index, uint8_t value) {
    vga.WritePort(0x3CE, index);
    vga.WritePort(0x3CF, value);
  }
  void Seq(uint8_t index, uint8_t value) {
    vga.WritePort(0x3C4, index);
    vga.WritePort(0x3C5, value);
  }
  void Crtc(uint8_t index, uint8_t value) {
    vga.WritePort(0x3D4, index);
    vga.WritePort(0x3D5, value);
  }
};

TEST(VgaText, TextWindowIsLinear) {
  VgaFixture f;
  f.Gc(6, 0x0E);
  f.vga.Write8(0xB8001, 0x1F);
  EXPECT_EQ(VGAText::vram()[1], 0x1F);
  EXPECT_EQ(f.vga.Read8(0xB8001), 0x1F);
  EXPECT_EQ(f.vga.Read8(0xB0001), 0x1F);  // the mono window sees the same bytes
}

TEST(VgaText, PlanarWriteModesAndReads) {
  VgaFixture f;
  f.Gc(6, 0x05);  // graphics, map 1
  f.vga.Write8(0xA0000, 0x55);
  for (int plane = 0; plane < 4; ++plane) EXPECT_EQ(VGAText::vram()[plane * 0x10000], 0x55);
  VGAText::vram()[0x20001] = 0xAA;
  f.Gc(4, 2);
  EXPECT_EQ(f.vga.Read8(0xA0001), 0xAA);  // read mode 0 from plane 2, latches loaded
  f.Gc(5, 0x01);                          // write mode 1 copies the latches
  f.vga.Write8(0xA0010, 0x00);
  EXPECT_EQ(VGAText::vram()[0x20010], 0xAA);
  EXPECT_EQ(VGAText::vram()[0x00010], 0x00);
  f.Gc(5, 0x02);  // write mode 2, bit mask 0Fh: colour 5 into the low nibble
  f.Gc(8, 0x0F);
  f.vga.Read8(0xA0020);
  f.vga.Write8(0xA0020, 0x05);
  EXPECT_EQ(VGAText::vram()[0x00020], 0x0F);
  EXPECT_EQ(VGAText::vram()[0x10020], 0x00);
  EXPECT_EQ(VGAText::vram()[0x20020], 0x0F);
  f.Gc(5, 0x08);  // read mode 1: colour compare against 5 over all planes
  f.Gc(2, 0x05);
  f.Gc(7, 0x0F);
  EXPECT_EQ(f.vga.Read8(0xA0020), 0x0F);
}

TEST(VgaText, WindowDecodingByMemoryMap) {
  VgaFixture f;
  f.Gc(6, 0x09);  // graphics, map 2 (B0000h-B7FFFh)
  EXPECT_EQ(f.vga.Read8(0xA0000), 0xFF);
  EXPECT_EQ(f.vga.Read8(0xB8000), 0xFF);
  f.vga.Write8(0xB0002, 0x77);
  EXPECT_EQ(VGAText::vram()[2], 0x77);
}

TEST(VgaText, DacAndStatusPorts) {
  VgaFixture f;
  f.vga.WritePort(0x3C7, 0x01);
  EXPECT_EQ(f.vga.ReadPort(0x3C9), 0x00);
  EXPECT_EQ(f.vga.ReadPort(0x3C9), 0x00);
  EXPECT_EQ(f.vga.ReadPort(0x3C9), 0x2A);
  EXPECT_EQ(f.vga.ReadPort(0x3C9), 0x00);  // entry 2 follows
  f.vga.WritePort(0x3C8, 0x10);
  f.vga.WritePort(0x3C9, 0xFF);
  EXPECT_EQ(f.vga.dac()[0x30], 0x3F);
  const uint8_t expected[] = {0x01, 0x08, 0x09, 0x00, 0x01};
  for (uint8_t e : expected) EXPECT_EQ(f.vga.ReadPort(0x3DA), e);
  f.vga.WritePort(0x3C0, 0x01);  // index
  f.vga.ReadPort(0x3DA);         // resets the flip-flop
  f.vga.WritePort(0x3C0, 0x02);  // index again, not data
  f.vga.WritePort(0x3C0, 0x3F);
  EXPECT_EQ(f.vga.attr()[2], 0x3F);
  EXPECT_EQ(f.vga.attr()[1], 0x01);
}

TEST(VgaText, GeometryFromCrtc) {
  VgaFixture f;
  f.Crtc(0x09, 0x0F);
  f.Crtc(0x07, 0x02);
  f.Crtc(0x12, 0x8F);
  f.Crtc(0x01, 0x4F);
  EXPECT_EQ(f.vga.scan_lines(), 400);
  EXPECT_EQ(f.vga.char_height(), 16);
  EXPECT_EQ(f.vga.text_rows(), 25);
  EXPECT_EQ(f.vga.text_columns(), 80);
  f.Crtc(0x09, 0x07);
  EXPECT_EQ(f.vga.text_rows(), 50);
  f.vga.SetTextGeometry(0, 0, 0, 10);
  EXPECT_EQ(f.vga.text_columns(), 1);
  EXPECT_EQ(f.vga.text_rows(), 1);
  EXPECT_EQ(f.vga.char_height(), 1);
  EXPECT_EQ(f.vga.scan_lines(), 64);
}

TEST(VgaText, DebugConsoleWritesAndScrolls) {
  VgaFixture f;
  f.vga.DebugWriteChar('A');
  EXPECT_EQ(VGAText::vram()[0], 'A');
  EXPECT_EQ(VGAText::vram()[1], 0x07);
  EXPECT_EQ(f.vga.GetCursorInfo().offset, 1);
  f.vga.SetCursorPos(24 * 80);
  f.vga.DebugWriteChar('Z');
  f.vga.DebugWriteChar('\n');
  EXPECT_EQ(f.vga.GetCursorInfo().offset, 24 * 80);
  EXPECT_EQ(VGAText::vram()[0], 0);  // row 1 moved up into row 0
  EXPECT_EQ(VGAText::vram()[2 * 23 * 80], 'Z');
  // The new bottom line is blank in light grey, so a cursor drawn on it stays visible.
  for (int column = 0; column < 80; ++column) {
    EXPECT_EQ(VGAText::vram()[2 * (24 * 80 + column)], 0x20) << column;
    EXPECT_EQ(VGAText::vram()[2 * (24 * 80 + column) + 1], 0x07) << column;
  }
  f.vga.DebugClear();
  EXPECT_EQ(VGAText::vram()[0], 0x20);
  EXPECT_EQ(f.vga.GetCursorInfo().offset, 0);
}

}  // namespace
}  // namespace quarnix::devices
