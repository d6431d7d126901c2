/*
 * Int10Hook logs each call in the Int10History and then dispatches on AH to small handlers. A true
 * result means the host served the call; false lets the system ROM's handler run, and AH=01h does
 * both on purpose. The handlers program the adapter through VGAText's port and memory calls. After
 * each change they copy mode, geometry, active page and cursor into the BIOS data area through the
 * bus, so later calls (page cursor lookups, AH=0Fh, the mode 06h teletype check) read back what
 * earlier calls wrote. The adapter holds the cursor as a linear cell offset, split into row and
 * column with the current column count. The Machine getters at the end expose the call record.
 */
#include <algorithm>

#include "machine/bios_services.h"
#include "machine/machine_impl.h"
#include "machine/machine_tracing.h"

// The video BIOS. The board has no video ROM: INT 10h is answered here for the text modes,
// mode 06h (640 x 200, 2 colours) and mode 12h (640 x 480, 16 colours) by programming the
// adapter directly and keeping the video fields of the BIOS data area in step. Every function
// not served here goes to the system ROM's handler.

namespace quarnix::machine {
namespace {

// BIOS data area fields of the video BIOS.
constexpr uint32_t kBdaVideoMode = 0x449;
constexpr uint32_t kBdaColumns = 0x44A;
constexpr uint32_t kBdaPageBytes = 0x44C;
constexpr uint32_t kBdaCursorPositions = 0x450;  // column, then row, per page
constexpr uint32_t kBdaActivePage = 0x462;
constexpr uint32_t kBdaCrtcBase = 0x463;
// Stored as rows minus one, the same convention AH=11h AL=30h reports in DL.
constexpr uint32_t kBdaRowsMinusOne = 0x484;
constexpr uint32_t kBdaCharHeight = 0x485;
constexpr uint16_t kCrtcColourBase = 0x3D4;

// This window serves both the text modes and mode 06h; mode 12h clears the A0000h window instead.
constexpr uint32_t kTextWindow = 0xB8000;
constexpr uint32_t kGraphicsWindow = 0xA0000;
constexpr uint32_t kCgaWindowEnd = 0xBFFFF;
constexpr uint32_t kEgaWindowEnd = 0xAFFFF;
// Returned in ES by AH=11h AL=30h, with the table offset in BP.
constexpr uint16_t kFontSegment = 0xC000;

// Adapter ports, reached directly (not through the bus).
enum VgaPort : uint16_t {
  kAttribute = 0x3C0,
  kMiscOutput = 0x3C2,
  kSeqIndex = 0x3C4,
  kSeqData = 0x3C5,
  kDacMask = 0x3C6,
  kDacWriteIndex = 0x3C8,
  kDacData = 0x3C9,
  kGcIndex = 0x3CE,
  kGcData = 0x3CF,
  kCrtcIndex = 0x3D4,
  kCrtcData = 0x3D5,
  kInputStatus = 0x3DA,  // reading it resets the attribute flip-flop
};

constexpr uint8_t kSeqMapMask = 0x02;
constexpr uint8_t kAttrModeControl = 0x10;
constexpr uint8_t kAttrOverscan = 0x11;
// An attribute index written with bit 5 set hands the palette back to the display; without it the
// screen is blanked while registers change.
constexpr uint8_t kAttrPaletteOn = 0x20;

// One mode's full register image. The array sizes match the loop counts in ProgramVgaIndexedRegs
// (5, 25, 9 and 21).
struct VgaRegisterSet {
  uint8_t misc;
  uint8_t sequencer[5];
  uint8_t crtc[25];
  uint8_t graphics[9];
  uint8_t attribute[21];
};

// Mode 06h keeps CRTC 09h at 81h and palette entry 0 at 01h, as the adapter expects them.
constexpr VgaRegisterSet kMode06 = {
    0x23,
    {0x03, 0x01, 0x01, 0x00, 0x06},
    {0x5F, 0x4F, 0x50, 0x82, 0x54, 0x80, 0xBF, 0x1F, 0x00, 0x81, 0x00, 0x00, 0x00,
     0x00, 0x00, 0x00, 0x9C, 0x8E, 0x8F, 0x28, 0x00, 0x96, 0xB9, 0xC2, 0xFF},
    {0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x0D, 0x0F, 0xFF},
    {0x01, 0x1F, 0x1F, 0x1F, 0x1F, 0x1F, 0x1F, 0x1F, 0x1F, 0x1F, 0x1F,
     0x1F, 0x1F, 0x1F, 0x1F, 0x1F, 0x01, 0x00, 0x01, 0x00, 0x00},
};

// Mode 12h keeps graphics register 05h at 40h.
constexpr VgaRegisterSet kMode12 = {
    0xE3,
    {0x03, 0x01, 0x0F, 0x00, 0x06},
    {0x5F, 0x4F, 0x50, 0x82, 0x54, 0x80, 0x0B, 0x3E, 0x00, 0x40, 0x00, 0x00, 0x00,
     0x00, 0x00, 0x00, 0xEA, 0x8C, 0xDF, 0x28, 0x00, 0xE7, 0x04, 0xE3, 0xFF},
    {0x00, 0x00, 0x00, 0x00, 0x00, 0x40, 0x05, 0x0F, 0xFF},
    {0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x0A,
     0x0B, 0x0C, 0x0D, 0x0E, 0x0F, 0x01, 0x00, 0x0F, 0x00, 0x00},
};

// The 16 colours as 6-bit DAC components.
constexpr uint8_t kEgaColours[16][3] = {
    {0x00, 0x00, 0x00}, {0x00, 0x00, 0x2A}, {0x00, 0x2A, 0x00}, {0x00, 0x2A, 0x2A},
    {0x2A, 0x00, 0x00}, {0x2A, 0x00, 0x2A}, {0x2A, 0x15, 0x00}, {0x2A, 0x2A, 0x2A},
    {0x15, 0x15, 0x15}, {0x15, 0x15, 0x3F}, {0x15, 0x3F, 0x15}, {0x15, 0x3F, 0x3F},
    {0x3F, 0x15, 0x15}, {0x3F, 0x15, 0x3F}, {0x3F, 0x3F, 0x15}, {0x3F, 0x3F, 0x3F},
};

// Clamped to at least 1 so that splitting a linear cursor offset into row and column never divides
// by zero.
uint16_t Columns(const devices::VGAText& vga) { return std::max<uint16_t>(vga.text_columns(), 1); }

uint8_t BdaByte(core::Bus* bus, uint32_t address) { return bus->Read8(address); }

// Index and data share port 3C0h and alternate on a flip-flop. Reading input status first makes
// the next write land as the index. Because the index written here lacks bit 5, callers who want a
// visible screen follow with PaletteOn.
void WriteAttribute(devices::VGAText& vga, uint8_t index, uint8_t value) {
  vga.ReadPort(kInputStatus);
  vga.WritePort(kAttribute, index);
  vga.WritePort(kAttribute, value);
}

void PaletteOn(devices::VGAText& vga) {
  vga.ReadPort(kInputStatus);
  vga.WritePort(kAttribute, kAttrPaletteOn);
}

void SetAttributeAndShow(devices::VGAText& vga, uint8_t index, uint8_t value) {
  WriteAttribute(vga, index, value);
  PaletteOn(vga);
}

// The sequencer has separate index and data ports, so no flip-flop reset is needed.
void WriteSequencer(devices::VGAText& vga, uint8_t index, uint8_t value) {
  vga.WritePort(kSeqIndex, index);
  vga.WritePort(kSeqData, value);
}

uint8_t ReadSequencer(devices::VGAText& vga, uint8_t index) {
  vga.WritePort(kSeqIndex, index);
  return vga.ReadPort(kSeqData);
}

void WriteCrtc(devices::VGAText& vga, uint8_t index, uint8_t value) {
  vga.WritePort(kCrtcIndex, index);
  vga.WritePort(kCrtcData, value);
}

void ProgramVgaIndexedRegs(devices::VGAText& vga, const VgaRegisterSet& set) {
  vga.WritePort(kMiscOutput, set.misc);
  for (uint8_t i = 0; i < 5; ++i) WriteSequencer(vga, i, set.sequencer[i]);
  // Bit 7 of CRTC 11h write-protects registers 0-7: open them first.
  WriteCrtc(vga, 0x11, set.crtc[0x11] & 0x7F);
  // The loop writes CRTC 11h again at i = 11h. Any protect bit in the table value therefore
  // returns only after registers 0-7 have been written.
  for (uint8_t i = 0; i < 25; ++i) WriteCrtc(vga, i, set.crtc[i]);
  for (uint8_t i = 0; i < 9; ++i) {
    vga.WritePort(kGcIndex, i);
    vga.WritePort(kGcData, set.graphics[i]);
  }
  // Sixteen palette registers first, then mode control (10h), overscan (11h) and three more.
  for (uint8_t i = 0; i < 21; ++i) WriteAttribute(vga, i, set.attribute[i]);
  PaletteOn(vga);
}

// All 64 DAC entries of an EGA-style palette: the 16 colours, each repeated as the attribute
// controller's 6-bit values expect.
void ProgramVgaEga64Dac(devices::VGAText& vga) {
  // After the write index is set to 0, the DAC advances one entry per three component writes, so
  // 64 passes fill entries 0 to 63.
  vga.WritePort(kDacMask, 0xFF);
  vga.WritePort(kDacWriteIndex, 0);
  for (int i = 0; i < 64; ++i) {
    // Index bit 4 picks the bright half and bits 0-2 the base colour; bits 3 and 5 are ignored.
    // For example, i = 58 (3Ah) gives ((29) & 8) | 2 = 10, and i = 6 gives 6.
    const int colour = ((i >> 1) & 8) | (i & 7);
    for (uint8_t component : kEgaColours[colour]) vga.WritePort(kDacData, component);
  }
}

// The end address is inclusive, so the B8000h-BFFFFh window is 32768 writes and A0000h-AFFFFh is
// 65536. The map mask decides which planes receive the zeros.
void FillWindow(devices::VGAText& vga, uint32_t first, uint32_t last) {
  for (uint32_t a = first; a <= last; ++a) vga.Write8(a, 0);
}

// The BIOS data area after a mode set.
void RecordMode(core::Bus* bus, const devices::VGAText& vga, uint8_t mode) {
  // Without a bus the adapter stays programmed but the data area keeps its old values.
  if (bus == nullptr) return;
  bus->Write8(kBdaVideoMode, mode);
  bus->Write8(kBdaActivePage, 0);
  WriteBdaWord(bus, kBdaCrtcBase, kCrtcColourBase);
  SyncBdaTextGeometry(bus, vga);
  // Only page 0's cursor slot is cleared, matching the active page set above.
  bus->Write8(kBdaCursorPositions, 0);
  bus->Write8(kBdaCursorPositions + 1, 0);
}

bool SetMode(core::CPU286& cpu, BiosIntContext& ctx) {
  devices::VGAText& vga = *ctx.vga;
  // AL carries the requested mode; a mode number with bit 7 set matches no case below and falls
  // through to the ROM.
  const uint8_t mode = Low(cpu.ax);
  Int10ModeTraceEmit(mode, cpu.cs, cpu.ip);
  switch (mode) {
    case 0x03:
    case 0x07:
      // Both text modes reset the adapter to 80 x 25 with 16-line cells and 400 scan lines, then
      // clear the screen and home the cursor.
      vga.Reset();
      vga.SetTextGeometry(80, 25, 16, 400);
      vga.DebugClear();
      vga.SetCursorPos(0);
      break;
    case 0x06:
      ProgramVgaIndexedRegs(vga, kMode06);
      ProgramVgaEga64Dac(vga);
      // Map mask 0Fh lets the clearing writes reach all four planes.
      WriteSequencer(vga, kSeqMapMask, 0x0F);
      FillWindow(vga, kTextWindow, kCgaWindowEnd);
      // Mode 06h keeps only plane 0 enabled afterwards; the teletype also forces plane 0 while
      // drawing and then restores this value.
      WriteSequencer(vga, kSeqMapMask, 0x01);
      vga.SetTextGeometry(80, 25, 8, 400);
      break;
    case 0x12:
      ProgramVgaIndexedRegs(vga, kMode12);
      ProgramVgaEga64Dac(vga);
      WriteSequencer(vga, kSeqMapMask, 0x0F);
      FillWindow(vga, kGraphicsWindow, kEgaWindowEnd);
      // Mode 12h leaves all four planes enabled for the guest.
      WriteSequencer(vga, kSeqMapMask, 0x0F);
      vga.SetScanLines(480);
      break;
    default:
      return false;  // other modes, and mode 3 without clearing (83h), are the ROM's
  }
  // Reached only for the four served modes, so the data area never records a mode the host did not
  // program.
  RecordMode(ctx.bus, vga, mode);
  return true;
}

// The cell of page `page` where the BIOS data area says that page's cursor is.
uint32_t PageCursorAddress(core::Bus* bus, const devices::VGAText& vga, uint8_t page) {
  const uint32_t page_bytes = bus->Read16(kBdaPageBytes);
  const uint32_t column = BdaByte(bus, kBdaCursorPositions + 2u * page);
  const uint32_t row = BdaByte(bus, kBdaCursorPositions + 2u * page + 1);
  return kTextWindow + page_bytes * page + (row * Columns(vga) + column) * 2;
}

bool Palette(core::CPU286& cpu, BiosIntContext& ctx) {
  devices::VGAText& vga = *ctx.vga;
  switch (Low(cpu.ax)) {
    case 0x00:
      // BL is masked to 1Fh, so the index always stays inside the attribute controller's register
      // range.
      SetAttributeAndShow(vga, Low(cpu.bx) & 0x1F, High(cpu.bx));
      return true;
    case 0x01:
      SetAttributeAndShow(vga, kAttrOverscan, High(cpu.bx));
      return true;
    case 0x02: {
      // Without a bus the ES:DX table cannot be read, so the ROM handles the call.
      if (ctx.bus == nullptr) return false;
      // The table is 17 bytes: 16 palette values and then the overscan colour at offset 16.
      const uint32_t table = EsBase(cpu) + cpu.dx;
      for (uint8_t i = 0; i < 16; ++i) WriteAttribute(vga, i, ctx.bus->Read8(table + i));
      SetAttributeAndShow(vga, kAttrOverscan, ctx.bus->Read8(table + 16));
      return true;
    }
    case 0x03: {
      // Bit 3 of the mode control register chooses blinking over bright backgrounds.
      uint8_t value = vga.attr()[kAttrModeControl];
      value = (cpu.bx & 1) ? (value | 0x08) : (value & static_cast<uint8_t>(~0x08));
      SetAttributeAndShow(vga, kAttrModeControl, value);
      return true;
    }
    default:
      return false;
  }
}

bool CharacterGenerator(core::CPU286& cpu, BiosIntContext& ctx) {
  devices::VGAText& vga = *ctx.vga;
  switch (Low(cpu.ax)) {
    case 0x11:
    case 0x12:
    case 0x14: {
      // Only the cell height changes: no glyphs are loaded into the adapter.
      const uint8_t height = Low(cpu.ax) == 0x11 ? 14 : Low(cpu.ax) == 0x12 ? 8 : 16;
      vga.SetCharHeight(height);
      SyncBdaTextGeometry(ctx.bus, vga);
      return true;
    }
    // AL=30h reports font information. BH selects the height, and any other BH rounds the current
    // cell height up to 8, 14 or 16 (height 10 gives 14, 15 gives 16).
    case 0x30: {
      uint8_t height;
      switch (High(cpu.bx)) {
        case 0x02:
          height = 14;
          break;
        case 0x03:
        case 0x04:
          height = 8;
          break;
        case 0x06:
          height = 16;
          break;
        default:
          height = vga.char_height() <= 8 ? 8 : vga.char_height() <= 14 ? 14 : 16;
          break;
      }
      cpu.cx = height;
      // The offsets fit three 256-character tables laid end to end: 256 × 8 = 0800h, then 0800h +
      // 256 × 14 = 1600h, the layout WriteSyntheticFontTable produces per table.
      cpu.bp = height == 8 ? 0x0000 : height == 14 ? 0x0800 : 0x1600;
      LoadRealModeSegment(cpu, core::CPU286::kSegES, kFontSegment);
      // The guard keeps DL at 0 instead of wrapping to 255 when there are no rows.
      SetLow(cpu.dx, static_cast<uint8_t>(vga.text_rows() == 0 ? 0 : vga.text_rows() - 1));
      return true;
    }
    default:
      return false;
  }
}

bool AlternateSelect(core::CPU286& cpu, BiosIntContext& ctx) {
  devices::VGAText& vga = *ctx.vga;
  // BL=10h returns configuration information: BX and CX are overwritten with fixed values.
  if (Low(cpu.bx) == 0x10) {
    cpu.bx = 0x0003;  // colour, 256 KiB
    cpu.cx = 0x0000;
    return true;
  }
  // BL=30h sets the scan-line count. AL 01h gives 350, AL 00h and 02h both give 400, and a higher
  // AL falls to the ROM.
  if (Low(cpu.bx) == 0x30 && Low(cpu.ax) <= 0x02) {
    vga.SetScanLines(Low(cpu.ax) == 0x01 ? 350 : 400);
    SyncBdaTextGeometry(ctx.bus, vga);
    return true;
  }
  return false;
}

bool Teletype(core::CPU286& cpu, BiosIntContext& ctx) {
  devices::VGAText& vga = *ctx.vga;
  if (vga.graphics_mode()) {
    // In graphics modes the host serves the call only while the data area says mode 06h; mode 12h
    // and any other graphics mode go to the ROM.
    if (ctx.bus == nullptr || BdaByte(ctx.bus, kBdaVideoMode) != 0x06) return false;
    return Int10TeletypeMode6(&vga, ctx.bus, Low(cpu.ax), Low(cpu.bx));
  }
  // The adapter's own writer places the character and advances its cursor; the new position is
  // then copied into page 0's slot.
  vga.DebugWriteChar(Low(cpu.ax));
  SyncBdaCursorFromVga(ctx.bus, vga);
  return true;
}

// Called before dispatch, so calls the ROM later serves are counted too.
void Record(Int10History& h, const core::CPU286& cpu) {
  ++h.call_count;
  h.last_ah = High(cpu.ax);
  h.last_al = Low(cpu.ax);
  if (h.seq_count >= Int10History::kSeqLength) return;
  h.ah_seq[h.seq_count] = h.last_ah;
  h.al_seq[h.seq_count] = h.last_al;
  h.cs_seq[h.seq_count] = cpu.cs;
  h.ip_seq[h.seq_count] = cpu.ip;
  ++h.seq_count;
}

}  // namespace

void WriteBdaWord(core::Bus* bus, uint32_t address, uint16_t value) {
  if (bus == nullptr) return;
  // Little-endian: the low byte goes at the lower address.
  bus->Write8(address, static_cast<uint8_t>(value));
  bus->Write8(address + 1, static_cast<uint8_t>(value >> 8));
}

void SyncBdaTextGeometry(core::Bus* bus, const devices::VGAText& vga) {
  if (bus == nullptr) return;
  const uint32_t columns = vga.text_columns();
  const uint32_t rows = vga.text_rows();
  WriteBdaWord(bus, kBdaColumns, static_cast<uint16_t>(columns));
  WriteBdaWord(bus, kBdaPageBytes,
               static_cast<uint16_t>(std::min<uint32_t>(columns * rows * 2, 0xFFFF)));
  bus->Write8(kBdaRowsMinusOne, static_cast<uint8_t>(rows == 0 ? 0 : rows - 1));
  bus->Write8(kBdaCharHeight, vga.char_height());
}

// Only page 0's slot is updated. Example: offset 165 with 80 columns is column 5, row 2.
void SyncBdaCursorFromVga(core::Bus* bus, const devices::VGAText& vga) {
  if (bus == nullptr) return;
  const uint16_t offset = vga.GetCursorInfo().offset;
  bus->Write8(kBdaCursorPositions, static_cast<uint8_t>(offset % Columns(vga)));
  bus->Write8(kBdaCursorPositions + 1, static_cast<uint8_t>(offset / Columns(vga)));
}

void WriteSyntheticFontTable(core::PhysicalMemory& memory, uint32_t base, uint8_t height) {
  if (height == 0) return;
  for (uint32_t c = 0; c < 256; ++c) {
    for (uint32_t r = 0; r < height; ++r) {
      // The 14- and 16-row tables stretch the 8 x 8 glyphs.
      const uint8_t row = c < 128 ? kInt10Font8x8[c][8 * r / height] : 0;
      RamWrite8(memory, base + c * height + r, row);
    }
  }
}

bool Int10TeletypeMode6(devices::VGAText* vga, core::Bus* bus, uint8_t character, uint8_t colour) {
  if (vga == nullptr) return false;
  const uint32_t columns = Columns(*vga);
  const uint32_t rows = vga->text_rows();
  // The grid is capped at 25 rows, and fewer than 2 rows count as one. An 80 × 25 screen gives
  // 2000 cells.
  const uint32_t cells = rows > 25 ? columns * 25 : rows >= 2 ? columns * rows : columns;
  uint32_t e = vga->GetCursorInfo().offset;

  auto draw = [&](uint32_t column, uint32_t row) {
    // The drawing is bound to 80 byte-columns of 8 pixels and 25 cell rows of 8 scan lines,
    // whatever the grid says.
    if (column >= 80 || row > 24) return;
    // The guest's map mask is saved and restored around the draw, so only plane 0 is written here.
    const uint8_t map_mask = ReadSequencer(*vga, kSeqMapMask);
    WriteSequencer(*vga, kSeqMapMask, 0x01);
    const uint8_t* glyph = kInt10Font8x8[character & 0x7F];
    for (uint32_t y = 8 * row; y < 8 * row + 8; ++y) {
      // CGA interleave: odd scan lines live 2000h further on.
      const uint32_t offset = column + ((y & 1) ? 0x2000 : 0) + (y / 2) * 80;
      if (offset >= vga->vram_size()) continue;
      const uint8_t old = devices::VGAText::vram()[offset];
      const uint8_t bits = glyph[y - 8 * row];
      vga->Write8(kTextWindow + offset,
                  (colour & 0x0F) ? (old | bits) : (old & static_cast<uint8_t>(~bits)));
    }
    WriteSequencer(*vga, kSeqMapMask, map_mask);
  };

  // Inside the grid: BEL leaves the cursor alone and BS stops at cell 0. TAB moves to the next
  // multiple of 4 (5 becomes 8). LF moves to the start of the next row (165 becomes 240). CR
  // returns to column 0. A printable character is drawn and advances, wrapping to cell 0 at the
  // end.
  if (e < cells) {
    const uint32_t column = e % columns;
    switch (character) {
      case 0x07:
        break;
      case 0x08:
        if (e > 0) --e;
        break;
      case 0x09: {
        const uint32_t t = (e + 4) & ~3u;
        e = t < cells ? t : t - t % columns;
        break;
      }
      case 0x0A: {
        const uint32_t next = (e / columns + 1) * columns;
        e = next < cells ? next : 0;  // no scrolling: the cursor wraps to the top
        break;
      }
      case 0x0D:
        e -= column;
        break;
      default:
        draw(column, e / columns);
        e = e + 1 < cells ? e + 1 : 0;
        break;
    }
  } else {
    switch (character) {
      case 0x07:
      case 0x08:
      case 0x0D:
        e = 0;
        break;
      case 0x09:
        e = cells > 4 ? 4 : 4 - 4 % columns;
        break;
      case 0x0A:
        e = columns < cells ? columns : 0;
        break;
      default:
        draw(0, 0);
        e = cells == 1 ? 0 : 1;
        break;
    }
  }
  vga->SetCursorPos(static_cast<uint16_t>(e));
  SyncBdaCursorFromVga(bus, *vga);
  return true;
}

bool Int10Hook(core::CPU286& cpu, BiosIntContext& ctx) {
  Record(*ctx.int10, cpu);
  devices::VGAText& vga = *ctx.vga;
  core::Bus* bus = ctx.bus;
  switch (High(cpu.ax)) {
    case 0x00:
      return SetMode(cpu, ctx);
    case 0x01:
      // The ROM runs as well and keeps its own copy of the cursor shape.
      WriteCrtc(vga, 0x0A, High(cpu.cx));
      WriteCrtc(vga, 0x0B, Low(cpu.cx));
      return false;
    case 0x02: {
      const uint8_t page = High(cpu.bx);
      // Example: DH = 2, DL = 5 at 80 columns gives offset 165. The position is also stored in
      // page BH's data-area slot.
      vga.SetCursorPos(static_cast<uint16_t>(High(cpu.dx) * Columns(vga) + Low(cpu.dx)));
      if (bus) {
        bus->Write8(kBdaCursorPositions + 2u * page, Low(cpu.dx));
        bus->Write8(kBdaCursorPositions + 2u * page + 1, High(cpu.dx));
      }
      return true;
    }
    case 0x03: {
      const devices::VGAText::CursorInfo c = vga.GetCursorInfo();
      cpu.dx =
          static_cast<uint16_t>((c.offset / Columns(vga)) << 8 | (c.offset % Columns(vga) & 0xFF));
      cpu.cx = static_cast<uint16_t>(c.start << 8 | c.end);
      return true;
    }
    case 0x05: {
      // Without a bus the call is still reported as served but changes nothing.
      if (bus == nullptr) return true;
      const uint8_t page = Low(cpu.ax);
      bus->Write8(kBdaActivePage, page);
      // The CRTC start address counts words. Example: page 1 with 4000 page bytes gives 2000 =
      // 07D0h, so 07h goes to 0Ch and D0h to 0Dh.
      const uint16_t start = static_cast<uint16_t>(uint32_t{bus->Read16(kBdaPageBytes)} * page / 2);
      WriteCrtc(vga, 0x0C, High(start));
      WriteCrtc(vga, 0x0D, Low(start));
      const uint32_t column = BdaByte(bus, kBdaCursorPositions + 2u * page);
      const uint32_t row = BdaByte(bus, kBdaCursorPositions + 2u * page + 1);
      vga.SetCursorPos(static_cast<uint16_t>(row * Columns(vga) + column));
      return true;
    }
    case 0x08: {
      if (bus == nullptr) return false;
      const uint32_t at = PageCursorAddress(bus, vga, High(cpu.bx));
      // The character at the page's cursor returns in AL and its attribute in AH.
      cpu.ax = static_cast<uint16_t>(bus->Read8(at + 1) << 8 | bus->Read8(at));
      return true;
    }
    case 0x09: {
      if (bus == nullptr) return false;
      uint32_t at = PageCursorAddress(bus, vga, High(cpu.bx));
      // CX copies of AL with attribute BL go from the page's cursor onward; the cursor does not
      // move, and CX = 0 writes nothing.
      for (uint16_t n = cpu.cx; n > 0; --n, at += 2) {
        bus->Write8(at, Low(cpu.ax));
        bus->Write8(at + 1, Low(cpu.bx));
      }
      return true;
    }
    case 0x0E:
      return Teletype(cpu, ctx);
    case 0x0F:
      // AH returns the column count capped at 255. AL returns the recorded mode, or 03h without a
      // bus. BH returns the active page.
      SetHigh(cpu.ax, static_cast<uint8_t>(std::min<uint16_t>(vga.text_columns(), 255)));
      SetLow(cpu.ax, bus ? BdaByte(bus, kBdaVideoMode) : 0x03);
      SetHigh(cpu.bx, bus ? BdaByte(bus, kBdaActivePage) : 0);
      return true;
    case 0x10:
      return Palette(cpu, ctx);
    case 0x11:
      return CharacterGenerator(cpu, ctx);
    case 0x12:
      return AlternateSelect(cpu, ctx);
    case 0x1A:
      if (Low(cpu.ax) != 0x00) return false;
      // AL = 1Ah tells the caller the function is supported.
      SetLow(cpu.ax, 0x1A);
      cpu.bx = 0x0007;  // VGA with colour display
      return true;
    default:
      return false;
  }
}

// ---- facade: the INT 10h record ----

uint64_t Machine::GetInt10CallCount() const { return impl_->int10.call_count; }
uint8_t Machine::GetLastInt10AH() const { return impl_->int10.last_ah; }
uint8_t Machine::GetLastInt10AL() const { return impl_->int10.last_al; }
uint8_t Machine::GetInt10SeqCount() const { return impl_->int10.seq_count; }
// The sequence getters return 0 for an index beyond the recorded count, so the caller need not
// check the bounds.
uint8_t Machine::GetInt10AhSeqAt(uint8_t i) const {
  return i < impl_->int10.seq_count ? impl_->int10.ah_seq[i] : 0;
}
uint8_t Machine::GetInt10AlSeqAt(uint8_t i) const {
  return i < impl_->int10.seq_count ? impl_->int10.al_seq[i] : 0;
}
uint16_t Machine::GetInt10CsSeqAt(uint8_t i) const {
  return i < impl_->int10.seq_count ? impl_->int10.cs_seq[i] : 0;
}
uint16_t Machine::GetInt10IpSeqAt(uint8_t i) const {
  return i < impl_->int10.seq_count ? impl_->int10.ip_seq[i] : 0;
}

}  // namespace quarnix::machine
