// The INT 10h functions the ROM answers itself: scrolling, the modes the host leaves to it,
// pixels and text in the graphics modes, the DAC, strings and the calls it turns down.

#include "tests/bios/rom_fixture.h"

namespace quarnix::bios::testing {
namespace {

// Reads the adapter's memory through GetVgaTextVram: text cells in an 80-column layout and, for
// the 16-colour modes, each plane 64 KiB after the one before.
class RomVideo : public RomTest {
 protected:
  // Two bytes per cell, character first: row 3, column 5 is offset 2 * (3 * 80 + 5) = 490, and its
  // attribute is at 491.
  uint8_t Char(int row, int column) const { return Vram(2 * (row * 80 + column)); }
  uint8_t Attr(int row, int column) const { return Vram(2 * (row * 80 + column) + 1); }
  uint8_t Vram(uint32_t offset) const { return machine_->GetVgaTextVram()[offset]; }
  // Byte `offset` of plane `plane` of the 16-colour modes.
  uint8_t Plane(int plane, uint32_t offset) const { return Vram(plane * 0x10000u + offset); }
};

// AH=06h and 07h take the line count in AL, the blank attribute in BH and the window's corners as
// row:column in CX and DX; 184Fh is row 24, column 79.
TEST_F(RomVideo, ScrollsWindowsUpAndDown) {
  BootFromFloppy(R"(
        mov ax, 0xB800                  ; row r holds the letter 'A' + r
        mov es, ax
        xor di, di
        mov ax, 0x0741
        mov bx, 25
row:    mov cx, 80
        rep stosw
        inc al
        dec bx
        jnz row
        mov ax, 0x0601                  ; the whole screen up one line, blank in 1Eh
        mov bh, 0x1E
        xor cx, cx
        mov dx, 0x184F
        int 0x10
        mov ax, 0x0702                  ; rows 5-10, columns 10-20 down two lines, in 70h
        mov bh, 0x70
        mov cx, 0x050A
        mov dx, 0x0A14
        int 0x10
        STOP
)");
  ASSERT_TRUE(RunUntilStopped());
  // Columns 0, 9, 21 and 79 lie outside the second window, so they show only the first scroll: row
  // r now holds what row r + 1 held.
  for (int r = 0; r < 24; ++r) {
    for (int c : {0, 9, 21, 79}) EXPECT_EQ(Char(r, c), 'A' + r + 1) << r << "," << c;
  }
  EXPECT_EQ(Char(24, 0), ' ');
  EXPECT_EQ(Attr(24, 79), 0x1E);
  // Inside the window, row r takes what row r - 2 held after the first scroll, 'A' + r - 1; rows 5
  // and 6 are the blank lines, and row 11 lies below the window.
  for (int c : {10, 15, 20}) {
    EXPECT_EQ(Char(5, c), ' ');
    EXPECT_EQ(Attr(6, c), 0x70);
    for (int r = 7; r <= 10; ++r) EXPECT_EQ(Char(r, c), 'A' + r - 2 + 1) << r << "," << c;
    EXPECT_EQ(Char(11, c), 'A' + 12);
  }
}

TEST_F(RomVideo, SetsTheModesTheHostLeavesToIt) {
  struct Case {
    int al;
    int mode;          // BDA 0049h afterwards
    int columns;       // BDA 004Ah
    int last_row;      // BDA 0084h
    int char_height;   // BDA 0085h
    bool graphics;
    bool kept;         // the marker written before the call survives
  };
  // AL with bit 7 set asks for the screen memory to be kept, and the mode recorded is AL without
  // that bit; 13h is refused, so mode 03h and its marker remain.
  const Case cases[] = {
      {0x01, 0x01, 40, 24, 16, false, false},
      {0x83, 0x03, 80, 24, 16, false, true},
      {0x87, 0x07, 80, 24, 16, false, true},
      {0x0D, 0x0D, 40, 24, 8, true, false},
      {0x0E, 0x0E, 80, 24, 8, true, false},
      {0x10, 0x10, 80, 24, 14, true, false},
      {0x92, 0x12, 80, 29, 16, true, true},
      {0x13, 0x03, 80, 24, 16, false, true},  // 256 colours: not shown by the adapter, refused
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.al);
    BootFromFloppy("MODE equ " + std::to_string(c.al) + R"(
        mov ax, 0xB800
        mov es, ax
        mov word [es:0], 0x1F51
        mov ax, MODE
        int 0x10
        STOP
)");
    ASSERT_TRUE(RunUntilStopped());
    EXPECT_EQ(Bda(0x49), c.mode);
    EXPECT_EQ(BdaWord(0x4A), c.columns);
    EXPECT_EQ(Bda(0x84), c.last_row);
    EXPECT_EQ(Bda(0x85), c.char_height);
    EXPECT_EQ(machine_->GetVgaGraphicsModeEnabled(), c.graphics);
    if (!c.graphics) {
      EXPECT_EQ(machine_->GetVgaTextColumns(), c.columns);
    }
    // The marker's low byte is the 'Q' checked here; the modes set without bit 7 clear it, and in
    // the graphics modes offset 0 is the first byte of plane 0.
    EXPECT_EQ(Vram(0) == 'Q', c.kept);
    // The CRT controller base in the data area is 3B4h only for monochrome mode 07h and 3D4h for
    // every other mode here.
    EXPECT_EQ(BdaWord(0x63), c.mode == 0x07 ? 0x3B4 : 0x3D4);
  }
}

// Pixels in the two-colour mode and the planar modes; text and scrolling in the planar ones.
TEST_F(RomVideo, PixelsAndTextInGraphicsModes) {
  struct Case {
    int mode;
    int colour;
    // xor_colour carries bit 7, which makes AH=0Ch XOR the pixel: 0Ah XOR 0Fh gives 05h, and in
    // mode 06h 01h XOR 01h gives 00h.
    int xor_colour;
    int after_xor;
    int last_row;  // teletype: -1 where the host writes text itself
    int bytes_per_line;
    int char_height;
  };
  const Case cases[] = {
      {0x06, 0x01, 0x81, 0x00, -1, 80, 8},
      {0x0D, 0x0A, 0x8F, 0x05, 24, 40, 8},
      {0x0E, 0x0A, 0x8F, 0x05, 24, 80, 8},
      {0x10, 0x0A, 0x8F, 0x05, 24, 80, 14},
      {0x12, 0x0A, 0x8F, 0x05, 29, 80, 16},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    BootFromFloppy("MODE equ " + std::to_string(c.mode) + "\nCOLOUR equ " + std::to_string(c.colour) +
                   "\nXOR_COLOUR equ " + std::to_string(c.xor_colour) + "\nLAST_ROW equ " +
                   std::to_string(c.last_row) + R"(
        xor ax, ax
        mov ds, ax
        mov ax, MODE
        int 0x10
        mov ax, 0x0C00 | COLOUR         ; pixel (13, 7)
        xor bh, bh
        mov cx, 13
        mov dx, 7
        int 0x10
        mov ah, 0x0D
        int 0x10
        mov [RESULTS], al
        mov ah, 0x0D                    ; its neighbour stays 0
        mov cx, 14
        int 0x10
        mov [RESULTS + 1], al
        mov ax, 0x0C00 | XOR_COLOUR
        mov cx, 13
        int 0x10
        mov ah, 0x0D
        int 0x10
        mov [RESULTS + 2], al
%if LAST_ROW > 0
        mov ah, 0x02                    ; 'A' at row 1, column 0, in yellow
        xor bh, bh
        mov dx, 0x0100
        int 0x10
        mov ax, 0x0E41
        mov bl, 0x0E
        int 0x10
        mov al, [0x450]
        mov [RESULTS + 3], al
        mov ah, 0x02                    ; 'Z' on the last row, then a line feed scrolls it up
        xor bh, bh
        mov dx, LAST_ROW << 8
        int 0x10
        mov ax, 0x0E5A
        mov bl, 0x0E
        int 0x10
        mov ax, 0x0E0A
        int 0x10
        mov ax, [0x450]
        mov [RESULTS + 4], ax
%endif
        STOP
)");
    ASSERT_TRUE(RunUntilStopped());
    EXPECT_EQ(Byte(kResults), c.colour & 0x0F);
    EXPECT_EQ(Byte(kResults + 1), 0);
    EXPECT_EQ(Byte(kResults + 2), c.after_xor);
    // Mode 06h stops here, as the program skipped its teletype part.
    if (c.last_row < 0) continue;
    EXPECT_EQ(Byte(kResults + 3), 1);                  // column after 'A'
    // Data area 0450h holds page 0's cursor as row in the high byte and column in the low: in mode
    // 12h that is 1D01h, row 29, column 1.
    EXPECT_EQ(Word(kResults + 4), c.last_row << 8 | 1);  // a line feed keeps the column
    // The glyphs come from the machine's character tables at C000h; yellow is planes 1-3.
    // The line feed moved everything up a row: 'A' to row 0, 'Z' to the row above the last.
    const uint32_t font = c.char_height == 8 ? 0xC0000 : c.char_height == 14 ? 0xC0800 : 0xC1600;
    for (int line = 0; line < c.char_height; ++line) {
      SCOPED_TRACE(line);
      // Line `line` of a glyph is the byte at its character times char_height plus line.
      const uint8_t a = Byte(font + 'A' * c.char_height + line);
      const uint8_t z = Byte(font + 'Z' * c.char_height + line);
      // Column 0 of pixel row `line` is byte line * bytes_per_line of each plane; 'A' is now in
      // text row 0.
      EXPECT_EQ(Plane(1, line * c.bytes_per_line), a);
      EXPECT_EQ(Plane(0, line * c.bytes_per_line), 0);
      const uint32_t scrolled = ((c.last_row - 1) * c.char_height + line) * c.bytes_per_line;
      EXPECT_EQ(Plane(3, scrolled), z);
      EXPECT_EQ(Plane(3, scrolled + c.char_height * c.bytes_per_line), 0);  // new last row
    }
  }
}

// AX=1010h sets one register from DH, CH, CL; 1012h and 1017h write and read a block of CX
// registers from BX at ES:DX; 1018h and 1019h set and read the pixel mask in BL.
TEST_F(RomVideo, DacFunctions) {
  BootFromFloppy(R"(
        xor ax, ax
        mov ds, ax
        mov es, ax
        mov ax, 0x1010                  ; colour 5 = (1, 2, 3)
        mov bx, 5
        mov dh, 1
        mov cx, 0x0203
        int 0x10
        mov ax, 0x1015
        int 0x10
        mov [RESULTS], dh
        mov [RESULTS + 1], ch
        mov [RESULTS + 2], cl
        mov ax, 0x1012                  ; colours 8 and 9 from a table, read back as a block
        mov bx, 8
        mov cx, 2
        mov dx, table
        int 0x10
        mov ax, 0x1017
        mov dx, RESULTS + 4
        int 0x10
        mov ax, 0x101B                  ; colour 8 to grey: (30*10 + 59*20 + 11*30) / 100 = 18
        mov cx, 1
        int 0x10
        mov ax, 0x1015
        int 0x10
        mov [RESULTS + 10], dh
        mov [RESULTS + 11], ch
        mov [RESULTS + 12], cl
        mov ax, 0x1018                  ; pixel mask
        mov bl, 0x3C
        int 0x10
        mov ax, 0x1019
        xor bl, bl
        int 0x10
        mov [RESULTS + 13], bl
        STOP
table:  db 10, 20, 30, 40, 50, 60
)");
  ASSERT_TRUE(RunUntilStopped());
  // Byte 3 is never written by the program, so it is skipped; bytes 4-9 are the table read back,
  // and 10-12 are colour 8 after the grey conversion.
  const uint8_t expected[] = {1, 2, 3, 0, 10, 20, 30, 40, 50, 60, 18, 18, 18, 0x3C};
  for (int i = 0; i < 14; ++i) {
    if (i != 3) {
      EXPECT_EQ(Byte(kResults + i), expected[i]) << "byte " << i;
    }
  }
  // The mask reached the adapter's own register, not only the value AX=1019h reports.
  EXPECT_EQ(machine_->GetVgaDacMask(), 0x3C);
}

// AX=1301h writes CX characters from ES:BP in attribute BL at row DH, column DL; AL=02h takes
// character and attribute pairs, so CX = 2 covers four bytes.
TEST_F(RomVideo, WritesStrings) {
  BootFromFloppy(R"(
        xor ax, ax
        mov ds, ax
        mov es, ax
        mov ax, 0x1301                  ; "Hello" at row 3, column 5 in 1Eh; cursor follows
        mov bx, 0x001E
        mov cx, 5
        mov dx, 0x0305
        mov bp, hello
        int 0x10
        mov ax, [0x450]
        mov [RESULTS], ax
        mov ax, 0x1302                  ; characters with their attributes; cursor stays
        xor bx, bx
        mov cx, 2
        mov dx, 0x0400
        mov bp, ok
        int 0x10
        mov ax, [0x450]
        mov [RESULTS + 2], ax
        STOP
hello:  db "Hello"
ok:     db 'O', 0x4F, 'K', 0x2F
)");
  ASSERT_TRUE(RunUntilStopped());
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(Char(3, 5 + i), "Hello"[i]);
    EXPECT_EQ(Attr(3, 5 + i), 0x1E);
  }
  // Cursor after 'Hello' starting at column 5: row 3, column 10.
  EXPECT_EQ(Word(kResults), 0x030A);
  EXPECT_EQ(Char(4, 0), 'O');
  EXPECT_EQ(Attr(4, 0), 0x4F);
  EXPECT_EQ(Char(4, 1), 'K');
  EXPECT_EQ(Attr(4, 1), 0x2F);
  // AL=02h leaves the cursor where the first call put it, not on row 4.
  EXPECT_EQ(Word(kResults + 2), 0x030A);
}

// Supported calls return AL equal to the function number, 1Ah and 12h here; 1B55h returning 0 and
// VESA not returning 4Fh are the refusals.
TEST_F(RomVideo, SmallCallsAndRefusals) {
  BootFromFloppy(R"(
        xor ax, ax
        mov ds, ax
        mov ax, 0x1B55                  ; state information: not here
        int 0x10
        mov [RESULTS], al
        mov ax, 0x4F00                  ; VESA: not here
        int 0x10
        mov [RESULTS + 1], al
        mov ax, 0x1A01                  ; write display combination: accepted
        int 0x10
        mov [RESULTS + 2], al
        mov ax, 0x1200                  ; video enable: acknowledged
        mov bl, 0x32
        int 0x10
        mov [RESULTS + 3], al
        mov ah, 0x04                    ; light pen: not triggered
        int 0x10
        mov [RESULTS + 4], ah
        mov ah, 0x01                    ; cursor shape, kept in the data area
        mov cx, 0x0E0F
        int 0x10
        STOP
)");
  ASSERT_TRUE(RunUntilStopped());
  EXPECT_EQ(Byte(kResults), 0);
  EXPECT_NE(Byte(kResults + 1), 0x4F);
  EXPECT_EQ(Byte(kResults + 2), 0x1A);
  EXPECT_EQ(Byte(kResults + 3), 0x12);
  EXPECT_EQ(Byte(kResults + 4), 0);
  // AH=01h's CX lands in data area 0060h, and CH becomes the adapter's cursor start line.
  EXPECT_EQ(BdaWord(0x60), 0x0E0F);
  EXPECT_EQ(machine_->GetVgaTextCursor().start, 0x0E);
}

}  // namespace
}  // namespace quarnix::bios::testing
