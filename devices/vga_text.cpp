/*
 * Serves the adapter's memory and ports over the shared vram_ array. Read8 and Write8 route an
 * address by gc_[6] either to the linear text windows or to the four planes, where a read fills
 * the latches that the next write merges with. Port writes update indexed register files, the DAC
 * and the attribute flip-flop. CRTC writes to the geometry registers recompute the host's columns,
 * rows and character height. The debug console puts characters with attribute 07h straight into
 * text memory, moving the cursor registers and scrolling one row at a time.
 */
#include "devices/vga_text.h"

#include <algorithm>
#include <cstring>

namespace quarnix::devices {
namespace {

constexpr uint32_t kGraphicsWindow = 0xA0000;
// Plane k starts at k * kPlaneBytes in vram_.
constexpr uint32_t kPlaneBytes = 0x10000;

// The 16 standard colours as 6-bit red, green, blue.
constexpr uint8_t kDefaultPalette[16][3] = {
    {0x00, 0x00, 0x00}, {0x00, 0x00, 0x2A}, {0x00, 0x2A, 0x00}, {0x00, 0x2A, 0x2A},
    {0x2A, 0x00, 0x00}, {0x2A, 0x00, 0x2A}, {0x2A, 0x15, 0x00}, {0x2A, 0x2A, 0x2A},
    {0x15, 0x15, 0x15}, {0x15, 0x15, 0x3F}, {0x15, 0x3F, 0x15}, {0x15, 0x3F, 0x3F},
    {0x3F, 0x15, 0x15}, {0x3F, 0x15, 0x3F}, {0x3F, 0x3F, 0x15}, {0x3F, 0x3F, 0x3F},
};

}  // namespace

// Defined once for the class, so every instance reads and writes these same bytes.
uint8_t VGAText::vram_[VGAText::kMaxVramBytes];

VGAText::VGAText(uint32_t text_base, uint64_t vram_size, uint32_t mono_base, uint32_t)
    : text_base_(text_base),
      mono_base_(mono_base),
      vram_size_(std::min<uint64_t>(vram_size, kMaxVramBytes)) {
  // Only the clamped size is cleared.
  std::memset(vram_, 0, vram_size_);
}

// Registers get their defaults, and the geometry is written directly rather than derived from the
// CRTC. Attribute entries 0-15 map to themselves and DAC entries 0-15 get the standard colours.
// The map mask enables all four planes, the bit mask leaves every bit writable, and crtc_[9] = 0Fh
// means 16-line characters.
void VGAText::Reset() {
  std::memset(vram_, 0, vram_size_);
  crtc_.fill(0);
  seq_.fill(0);
  gc_.fill(0);
  crtc_index_ = seq_index_ = gc_index_ = attr_index_ = 0;
  attr_flip_flop_ = false;
  std::memset(latch_, 0, sizeof latch_);
  dac_write_index_ = dac_write_phase_ = dac_read_index_ = dac_read_phase_ = 0;
  for (int i = 0; i < 32; ++i) attr_[i] = i < 16 ? static_cast<uint8_t>(i) : 0;
  dac_.fill(0);
  for (int i = 0; i < 16; ++i)
    for (int c = 0; c < 3; ++c) dac_[i * 3 + c] = kDefaultPalette[i][c];
  seq_[2] = 0x0F;
  gc_[8] = 0xFF;
  crtc_[9] = 0x0F;
  dac_mask_ = 0xFF;
  status_base_ = 0x08;
  status_reads_ = 0;
  cga_mode_ = cga_color_ = 0;
  misc_output_ = 0;
  write_count_ = 0;
  last_write_offset_ = 0;
  last_write_value_ = 0;
  text_columns_ = 80;
  text_rows_ = 25;
  char_height_ = 16;
  scan_lines_ = 400;
}

// ---- memory windows ----

uint8_t VGAText::ReadText(uint32_t address) const {
  // The colour window is tried before the mono one. Both start at vram_ offset 0, so they show the
  // same bytes, and an address outside both reads 0.
  if (address >= text_base_ && address - text_base_ < vram_size_) return vram_[address - text_base_];
  if (address >= mono_base_ && address - mono_base_ < vram_size_) return vram_[address - mono_base_];
  return 0;
}

void VGAText::WriteText(uint32_t address, uint8_t value) {
  if (address >= text_base_ && address - text_base_ < vram_size_) {
    vram_[address - text_base_] = value;
  } else if (address >= mono_base_ && address - mono_base_ < vram_size_) {
    vram_[address - mono_base_] = value;
  }
}

uint8_t VGAText::Read8(uint32_t address) const {
  // Bit 0 selects graphics and bits 3-2 the map: 0 is A0000h-BFFFFh, 1 is A0000h-AFFFFh, 2 is
  // B0000h-B7FFFh and 3 is B8000h-BFFFFh.
  const bool graphics = gc_[6] & 1;
  const unsigned map = (gc_[6] >> 2) & 3;
  const bool in_window = address >= kGraphicsWindow && address <= 0xBFFFF;
  switch (map) {
    case 0:
      // Map 0 folds its 128 KiB onto one plane offset, so B1234h reads offset 1234h. In text mode
      // only its lower 64 KiB reaches the planes.
      if (in_window && (graphics || address <= 0xAFFFF))
        return ReadGraphics(address % kPlaneBytes);
      break;
    case 1:
      if (address >= kGraphicsWindow && address <= 0xAFFFF)
        return ReadGraphics(address - kGraphicsWindow);
      break;
    case 2:
      if (graphics && address >= 0xB0000 && address <= 0xB7FFF) return ReadGraphics(address - 0xB0000);
      break;
    default:
      if (graphics && address >= 0xB8000 && address <= 0xBFFFF) return ReadGraphics(address - 0xB8000);
      break;
  }
  // In graphics mode, an address outside the selected map reads FFh.
  return graphics ? 0xFF : ReadText(address);
}

void VGAText::Write8(uint32_t address, uint8_t value) {
  const bool graphics = gc_[6] & 1;
  const unsigned map = (gc_[6] >> 2) & 3;
  const bool in_window = address >= kGraphicsWindow && address <= 0xBFFFF;
  switch (map) {
    case 0:
      if (in_window && (graphics || address <= 0xAFFFF))
        return WriteGraphicsMode(address % kPlaneBytes, value);
      break;
    case 1:
      if (address >= kGraphicsWindow && address <= 0xAFFFF)
        return WriteGraphicsMode(address - kGraphicsWindow, value);
      break;
    case 2:
      if (graphics && address >= 0xB0000 && address <= 0xB7FFF)
        return WriteGraphicsMode(address - 0xB0000, value);
      break;
    default:
      if (graphics && address >= 0xB8000 && address <= 0xBFFFF)
        return WriteGraphicsMode(address - 0xB8000, value);
      break;
  }
  // In graphics mode, a write outside the selected map is dropped.
  if (!graphics) WriteText(address, value);
}

void VGAText::LoadGraphicsLatches(uint32_t offset) const {
  // A byte past vram_size_ latches as 0.
  for (uint32_t k = 0; k < 4; ++k) latch_[k] = VramAt(offset + k * kPlaneBytes);
}

uint8_t VGAText::ReadGraphicsMode0(uint32_t offset) const {
  // Read map select in gc_[4] bits 1-0 picks the plane returned.
  return VramAt(offset + (gc_[4] & 3) * kPlaneBytes);
}

uint8_t VGAText::ReadGraphicsMode1() const {
  // Bit i is set when the colour built from bit i of planes 0-3 equals gc_[2] in the planes that
  // gc_[7] enables. With gc_[7] = 0 every bit matches and the result is FFh.
  uint8_t result = 0;
  for (int i = 0; i < 8; ++i) {
    uint8_t colour = 0;
    for (int k = 0; k < 4; ++k) colour |= static_cast<uint8_t>(((latch_[k] >> i) & 1) << k);
    if ((((colour ^ gc_[2]) & gc_[7]) & 0x0F) == 0) result |= static_cast<uint8_t>(1u << i);
  }
  return result;
}

// Host odd/even addressing: graphics-mode odd/even set and sequencer memory-mode bit 1 clear.
static bool OddEven(const std::array<uint8_t, 16>& gc, const std::array<uint8_t, 8>& seq) {
  return (gc[5] & 0x10) && !(seq[4] & 0x02);
}

uint8_t VGAText::ReadGraphics(uint32_t offset) const {
  // Odd/even halves the host offset, so 100h and 101h both address plane byte 80h.
  const uint32_t p = OddEven(gc_, seq_) ? offset / 2 : offset;
  LoadGraphicsLatches(p);
  return (gc_[5] & 0x08) ? ReadGraphicsMode1() : ReadGraphicsMode0(p);
}

// Function 0 passes the data through; 1, 2 and 3 AND, OR and XOR it with the latch.
uint8_t VGAText::RasterOp(uint8_t data, uint8_t latch, uint8_t function) {
  switch (function & 3) {
    case 1:
      return data & latch;
    case 2:
      return data | latch;
    case 3:
      return data ^ latch;
    default:
      return data;
  }
}

void VGAText::WriteGraphicsMode(uint32_t offset, uint8_t value) {
  uint8_t plane_mask;
  uint32_t p;
  // Odd/even accepts 128 KiB of host offsets, sending odd bytes to planes 1 and 3 and even bytes
  // to planes 0 and 2, each limited by the map mask.
  if (OddEven(gc_, seq_)) {
    if (offset >= 2 * kPlaneBytes) return;
    plane_mask = seq_[2] & ((offset & 1) ? 0x0A : 0x05);
    p = offset / 2;
  } else {
    if (offset >= kPlaneBytes) return;
    plane_mask = seq_[2] & 0x0F;
    p = offset;
  }
  if (plane_mask == 0) return;
  // gc_[3] bits 2-0 rotate the host byte and bits 4-3 pick the raster function.
  const uint8_t rotated = RotateRight8(value, gc_[3] & 7);
  const uint8_t function = (gc_[3] >> 3) & 3;
  const uint8_t set_reset = gc_[0];
  const uint8_t enable_set_reset = gc_[1];
  const uint8_t bit_mask = gc_[8];
  const unsigned write_mode = gc_[5] & 3;
  for (uint32_t k = 0; k < 4; ++k) {
    if (!(plane_mask & (1u << k))) continue;
    const uint64_t at = p + k * kPlaneBytes;
    // With 128 KiB of VRAM, only planes 0 and 1 take writes.
    if (at >= vram_size_) continue;
    const uint8_t latch = latch_[k];
    const uint8_t sr = (set_reset >> k) & 1 ? 0xFF : 0x00;
    uint8_t d;
    uint8_t mask = bit_mask;
    switch (write_mode) {
      case 0:
        // Planes enabled in gc_[1] take the set/reset byte; the others take the rotated data.
        d = RasterOp(((enable_set_reset >> k) & 1) ? sr : rotated, latch, function);
        break;
      case 1:
        // The latches are copied unchanged, ignoring the bit mask.
        vram_[at] = latch;
        continue;
      case 2:
        // Bit k of the unrotated value fills all eight bits of plane k.
        d = RasterOp(((value >> k) & 1) ? 0xFF : 0x00, latch, function);
        break;
      default:
        d = RasterOp(sr, latch, function);
        // Set/reset is written through the rotated data ANDed with the bit mask.
        mask = rotated & bit_mask;
        break;
    }
    // Bits cleared in the mask keep the latch from the last read, not the byte now in the plane.
    vram_[at] = static_cast<uint8_t>((d & mask) | (latch & ~mask));
  }
}

// ---- ports ----

uint8_t VGAText::ReadPort(uint16_t port) {
  switch (port) {
    // Mono and colour addresses reach the same CRTC registers.
    case 0x3B5:
    case 0x3D5:
      return crtc_[crtc_index_];
    case 0x3BA:
    case 0x3DA: {
      // Alternate display-enable (bit 0) and vertical retrace (bit 3) so that polling loops
      // for either end.
      const uint32_t n = status_reads_++;
      attr_flip_flop_ = false;
      // Bits 0 and 3 come only from the read counter, so reads 0-3 give 01h, 08h, 09h and 00h and
      // then repeat. Each status read also makes the next 3C0h write an index.
      uint8_t v = status_base_ & 0xF6;
      if ((n & 1) == 0) v |= 0x01;
      if ((n + 1) & 2) v |= 0x08;
      return v;
    }
    case 0x3C1:
      return attr_[attr_index_];
    case 0x3CC:
      return misc_output_;
    case 0x3C5:
      return seq_[seq_index_];
    case 0x3C6:
      return dac_mask_;
    case 0x3C7:
      return dac_read_index_;
    case 0x3C8:
      return dac_write_index_;
    case 0x3C9: {
      // The index is eight bits, so the largest slot is 255 * 3 + 2 = 767, the last byte of dac_.
      // Each entry reads red, green, blue before the index moves on.
      const uint8_t v = dac_[dac_read_index_ * 3 + dac_read_phase_];
      if (++dac_read_phase_ == 3) {
        dac_read_phase_ = 0;
        ++dac_read_index_;
      }
      return v;
    }
    case 0x3CF:
      return gc_[gc_index_];
    default:
      return 0;
  }
}

void VGAText::WritePort(uint16_t port, uint8_t value) {
  switch (port) {
    case 0x3B4:
    case 0x3D4:
      // Each index mask matches its register file: 32 CRTC, 8 sequencer, 16 graphics and 32
      // attribute entries.
      crtc_index_ = value & 0x1F;
      break;
    case 0x3B5:
    case 0x3D5:
      crtc_[crtc_index_] = value;
      // Horizontal display end (01h), overflow (07h), maximum scan line (09h) and vertical display
      // end (12h) feed the host geometry.
      if (crtc_index_ == 0x01 || crtc_index_ == 0x07 || crtc_index_ == 0x09 || crtc_index_ == 0x12)
        RecomputeTextGeometryFromCrtc();
      break;
    case 0x3C0:
      // Port 3C0h alternates index and data writes; the flip-flop starts at index after Reset or
      // any status read.
      if (!attr_flip_flop_) {
        attr_index_ = value & 0x1F;
      } else {
        attr_[attr_index_] = value;
      }
      attr_flip_flop_ = !attr_flip_flop_;
      break;
    case 0x3C2:
      misc_output_ = value;
      break;
    case 0x3C4:
      seq_index_ = value & 0x07;
      break;
    case 0x3C5:
      seq_[seq_index_] = value;
      break;
    case 0x3C6:
      dac_mask_ = value;
      break;
    case 0x3C7:
      dac_read_index_ = value;
      dac_read_phase_ = 0;
      break;
    case 0x3C8:
      dac_write_index_ = value;
      dac_write_phase_ = 0;
      break;
    case 0x3C9:
      // Each component keeps only six bits; after red, green and blue the index advances.
      dac_[dac_write_index_ * 3 + dac_write_phase_] = value & 0x3F;
      if (++dac_write_phase_ == 3) {
        dac_write_phase_ = 0;
        ++dac_write_index_;
      }
      break;
    case 0x3CE:
      gc_index_ = value & 0x0F;
      break;
    case 0x3CF:
      gc_[gc_index_] = value;
      break;
    case 0x3D8:
      // The CGA mode and colour bytes are only stored and reported back through the accessors.
      cga_mode_ = value;
      break;
    case 0x3D9:
      cga_color_ = value;
      break;
    default:
      break;
  }
}

// ---- geometry ----

void VGAText::ClampGeometry() {
  // Also writes the height back into crtc_[9] as height - 1, which clears bits 7-5 of that
  // register. Rows are not touched here.
  text_columns_ = std::clamp<uint16_t>(text_columns_, 1, 160);
  if (char_height_ == 0) char_height_ = 1;
  if (char_height_ > 32) char_height_ = 32;
  crtc_[9] = static_cast<uint8_t>(char_height_ - 1);
  scan_lines_ = std::clamp<uint16_t>(scan_lines_, 64, 1024);
}

void VGAText::SetTextGeometry(uint16_t columns, uint16_t rows, uint8_t char_height,
                              uint16_t scan_lines) {
  text_columns_ = columns;
  // Rows are clamped on their own here, not derived from scan lines.
  text_rows_ = std::clamp<uint16_t>(rows, 1, 100);
  char_height_ = char_height;
  scan_lines_ = scan_lines;
  ClampGeometry();
}

void VGAText::SetCharHeight(uint8_t height) {
  char_height_ = height;
  RecomputeTextRowsFromGeometry();
}

void VGAText::SetScanLines(uint16_t lines) {
  scan_lines_ = lines;
  RecomputeTextRowsFromGeometry();
}

void VGAText::RecomputeTextRowsFromGeometry() {
  ClampGeometry();
  // Example: 400 lines of 16-line characters give 25 rows, and 480 lines of 8 give 60.
  text_rows_ = static_cast<uint16_t>(std::min(scan_lines_ / char_height_, 100));
  if (text_rows_ == 0) text_rows_ = 1;
}

void VGAText::RecomputeTextGeometryFromCrtc() {
  char_height_ = static_cast<uint8_t>((crtc_[9] & 0x1F) + 1);
  // Register 12h supplies the low 8 bits and overflow bits 1 and 6 supply bits 8 and 9, plus 1.
  // For example, 8Fh with overflow bit 1 set gives 8Fh + 256 + 1 = 400.
  uint32_t lines = crtc_[0x12] + 256u * ((crtc_[7] >> 1) & 1) + 512u * ((crtc_[7] >> 6) & 1) + 1;
  // Counts below 128, such as the 1 that zeroed registers give, leave scan_lines_ unchanged. Bit 7
  // of register 09h doubles the count, so 200 becomes 400.
  if (lines >= 128) {
    if (crtc_[9] & 0x80) lines *= 2;
    scan_lines_ = static_cast<uint16_t>(std::min<uint32_t>(lines, 1024));
  }
  // Example: 4Fh gives 80 columns and 27h gives 40; values of 38 or less are ignored.
  if (crtc_[1] > 38) text_columns_ = static_cast<uint16_t>(std::min(crtc_[1] + 1, 160));
  text_rows_ = static_cast<uint16_t>(std::min(scan_lines_ / char_height_, 100));
  if (text_rows_ == 0) text_rows_ = 1;
}

VGAText::CursorInfo VGAText::GetCursorInfo() const {
  CursorInfo info;
  // Bit 5 of register 0Ah hides the cursor; its start and end lines are bits 4-0 of 0Ah and 0Bh.
  info.visible = (crtc_[0x0A] & 0x20) == 0;
  info.offset = CursorOffset();
  info.start = crtc_[0x0A] & 0x1F;
  info.end = crtc_[0x0B] & 0x1F;
  return info;
}

// The offset counts character cells.
void VGAText::SetCursorPos(uint16_t offset) {
  crtc_[0x0E] = static_cast<uint8_t>(offset >> 8);
  crtc_[0x0F] = static_cast<uint8_t>(offset);
}

// ---- debug console ----

void VGAText::DebugWriteChar(uint8_t c) {
  // Cell q sits at vram_ bytes 2q and 2q + 1, counted from offset 0 without the start address.
  const uint32_t columns = text_columns_;
  const uint32_t rows = text_rows_;
  uint32_t q = CursorOffset();
  switch (c) {
    case 0x07:
      break;
    case 0x08:
      // Backspace moves back without erasing.
      if (q > 0) --q;
      break;
    case 0x09:
      // Tab always moves at least one cell: 4 and 5 both become 8.
      q = (q + 4) & ~3u;
      break;
    case 0x0A:
      // Line feed also returns to column 0: with 80 columns, 85 becomes 160.
      q = (q / columns + 1) * columns;
      break;
    case 0x0D:
      q = (q / columns) * columns;
      break;
    default:
      if (2ull * q + 1 < vram_size_) {
        vram_[2 * q] = c;
        vram_[2 * q + 1] = 0x07;
      }
      // The cursor advances even when the cell lies past VRAM.
      ++q;
      break;
  }
  // Scrolls one row and puts the cursor at the start of the last row. When the screen does not fit
  // in VRAM, only the cursor moves.
  if (q >= columns * rows) {
    const uint64_t row_bytes = 2ull * columns;
    if (row_bytes * rows <= vram_size_) {
      std::memmove(vram_, vram_ + row_bytes, row_bytes * (rows - 1));
      // Blanks in light grey on black, as a PC BIOS scrolls: a line of attribute 00h would
      // hide the cursor, which is drawn by swapping the cell's colours.
      for (uint64_t i = row_bytes * (rows - 1); i < row_bytes * rows; i += 2) {
        vram_[i] = 0x20;
        vram_[i + 1] = 0x07;
      }
    }
    q = (rows - 1) * columns;
  }
  SetCursorPos(static_cast<uint16_t>(q));
}

void VGAText::DebugClear() {
  // Blanks only the visible cells, capped by VRAM size, and resets the start address and cursor to
  // 0.
  const uint64_t cells = std::min<uint64_t>(vram_size_, 2ull * text_columns_ * text_rows_);
  for (uint64_t i = 0; i + 1 < cells; i += 2) {
    vram_[i] = 0x20;
    vram_[i + 1] = 0x07;
  }
  crtc_[0x0C] = crtc_[0x0D] = crtc_[0x0E] = crtc_[0x0F] = 0;
  // Zeroes bytes 10000h up to 40000h, or to the end of a smaller VRAM.
  if (vram_size_ > kPlaneBytes) std::memset(vram_ + kPlaneBytes, 0, std::min<uint64_t>(vram_size_, 4 * kPlaneBytes) - kPlaneBytes);
}

}  // namespace quarnix::devices
