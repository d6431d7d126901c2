/*
 * Declares memory access by physical address, port I/O, host geometry setters and read-only views
 * of every register file, with the planar helpers public for direct use. Each register array is
 * sized to the index mask WritePort applies, so a stored index always stays in range.
 */
#pragma once

#include <array>
#include <cstdint>

#include "devices/device.h"

namespace quarnix::devices {

// The display adapter: VGA register files, planar video memory in one process-wide array, the
// host view of the text geometry and a debug console that writes into text memory. Text
// windows are linear (character and attribute bytes alternate); graphics use four 64 KiB
// planes at offsets 0, 10000h, 20000h and 30000h. Chain-4 is not modelled.
class VGAText : public core::Device {
 public:
  // A larger vram_size passed to the constructor is clipped to this.
  static constexpr uint32_t kMaxVramBytes = 512 * 1024;

  struct CursorInfo {
    bool visible = false;
    uint16_t offset = 0;
    uint8_t start = 0;
    uint8_t end = 0;
  };

  // text_base and mono_base place the two text windows, both mapped onto vram_ offset 0.
  VGAText(uint32_t text_base, uint64_t vram_size, uint32_t mono_base, uint32_t graphics_base);

  void Reset() override;

  uint8_t Read8(uint32_t address) const;
  void Write8(uint32_t address, uint8_t value);
  uint8_t ReadPort(uint16_t port);
  void WritePort(uint16_t port, uint8_t value);
  void DebugWriteChar(uint8_t c);
  void DebugClear();

  void SetCursorPos(uint16_t offset);
  void SetTextGeometry(uint16_t columns, uint16_t rows, uint8_t char_height, uint16_t scan_lines);
  void SetCharHeight(uint8_t height);
  void SetScanLines(uint16_t lines);
  void RecomputeTextRowsFromGeometry();
  void RecomputeTextGeometryFromCrtc();

  CursorInfo GetCursorInfo() const;
  uint16_t GetStartAddress() const { return static_cast<uint16_t>(crtc_[0x0C] << 8 | crtc_[0x0D]); }
  uint16_t GetActivePageOffset() const { return GetStartAddress(); }

  void LoadGraphicsLatches(uint32_t offset) const;
  uint8_t ReadGraphicsMode0(uint32_t offset) const;
  uint8_t ReadGraphicsMode1() const;
  static uint8_t RotateRight8(uint8_t value, uint8_t count) {
    count &= 7;
    // (8 - count) & 7 keeps a count of 0 from shifting by 8; for example, 81h rotated by 1 gives
    // C0h.
    return static_cast<uint8_t>((value >> count) | (value << ((8 - count) & 7)));
  }
  static uint8_t RasterOp(uint8_t data, uint8_t latch, uint8_t function);

  // Static, so every instance gets the same buffer.
  static uint8_t* vram() { return vram_; }
  uint64_t vram_size() const { return vram_size_; }
  uint16_t text_columns() const { return text_columns_; }
  uint16_t text_rows() const { return text_rows_; }
  uint8_t char_height() const { return char_height_; }
  uint16_t scan_lines() const { return scan_lines_; }
  const std::array<uint8_t, 32>& crtc() const { return crtc_; }
  const std::array<uint8_t, 8>& seq() const { return seq_; }
  const std::array<uint8_t, 16>& gc() const { return gc_; }
  const std::array<uint8_t, 32>& attr() const { return attr_; }
  const std::array<uint8_t, 768>& dac() const { return dac_; }
  uint8_t dac_mask() const { return dac_mask_; }
  uint8_t cga_mode() const { return cga_mode_; }
  uint8_t cga_color() const { return cga_color_; }
  uint8_t misc_output() const { return misc_output_; }
  bool graphics_mode() const { return gc_[6] & 1; }

 private:
  uint8_t ReadGraphics(uint32_t offset) const;
  void WriteGraphicsMode(uint32_t offset, uint8_t value);
  uint8_t ReadText(uint32_t address) const;
  void WriteText(uint32_t address, uint8_t value);
  // Offsets past vram_size_ read 0 without touching vram_.
  uint8_t VramAt(uint64_t offset) const { return offset < vram_size_ ? vram_[offset] : 0; }
  uint16_t CursorOffset() const { return static_cast<uint16_t>(crtc_[0x0E] << 8 | crtc_[0x0F]); }
  void ClampGeometry();

  static uint8_t vram_[kMaxVramBytes];

  uint32_t text_base_;
  uint32_t mono_base_;
  // Mutable because const graphics reads load them; they hold one byte per plane from the last
  // graphics read.
  mutable uint8_t latch_[4] = {};
  uint64_t vram_size_;
  uint64_t write_count_ = 0;
  uint32_t last_write_offset_ = 0;
  uint8_t last_write_value_ = 0;
  uint8_t crtc_index_ = 0;
  uint8_t seq_index_ = 0;
  uint8_t gc_index_ = 0;
  uint8_t attr_index_ = 0;
  // False means the next 3C0h write is an index.
  bool attr_flip_flop_ = false;
  uint8_t misc_output_ = 0;
  uint8_t status_base_ = 0x08;
  // The low two bits of this count set the display-enable and retrace bits a status read returns.
  uint32_t status_reads_ = 0;
  uint8_t cga_mode_ = 0;
  uint8_t cga_color_ = 0;
  uint8_t dac_mask_ = 0xFF;
  uint8_t dac_write_index_ = 0;
  // Component 0-2 of the DAC entry being written; the read phase works the same way for reads.
  uint8_t dac_write_phase_ = 0;
  uint8_t dac_read_index_ = 0;
  uint8_t dac_read_phase_ = 0;
  std::array<uint8_t, 32> crtc_{};
  std::array<uint8_t, 8> seq_{};
  std::array<uint8_t, 16> gc_{};
  std::array<uint8_t, 32> attr_{};
  // 256 entries of three 6-bit components.
  std::array<uint8_t, 768> dac_{};
  uint16_t text_columns_ = 80;
  uint16_t text_rows_ = 25;
  uint8_t char_height_ = 16;
  uint16_t scan_lines_ = 400;
};

}  // namespace quarnix::devices
