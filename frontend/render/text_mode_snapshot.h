#pragma once

#include <array>
#include <cstdint>
#include <vector>

namespace quarnix::frontend::gui {

// The text cursor as the CRT controller describes it. It carries the same fields as the
// machine's own cursor record, so that rendering does not depend on the device headers.
struct TextCursorInfo {
  bool visible = false;     // CRTC 0Ah bit 5 clear
  uint16_t position = 0;    // CRTC 0Eh:0Fh, in character cells
  uint8_t start_line = 0;   // CRTC 0Ah & 1Fh
  uint8_t end_line = 0;     // CRTC 0Bh & 1Fh
  bool operator==(const TextCursorInfo&) const = default;
};

// A copy of the guest's video state, taken under the machine lock and rendered later without it.
// Default-constructed it is an 80 x 25 colour text screen with no video memory.
//
// Layout of `vram`: text modes keep character/attribute pairs from offset 0 (cell n at byte 2n);
// the 16-colour planar modes keep plane p at p * 64 KiB; the CGA two-colour mode keeps its two
// interleaved banks at 0000h and 2000h.
struct TextModeSnapshot {
  std::vector<uint8_t> vram;
  uint16_t columns = 80;
  uint16_t rows = 25;
  uint8_t text_char_height = 16;
  uint16_t scan_lines = 400;
  uint8_t bios_video_mode = 0x03;
  bool graphics_mode_enabled = false;
  std::array<uint8_t, 32> attr_regs{};
  std::array<uint8_t, 32> crtc_regs{};
  std::array<uint8_t, 8> seq_regs{};
  std::array<uint8_t, 16> gfx_regs{};
  std::array<uint8_t, 768> dac_regs{};
  uint8_t dac_mask = 0xFF;
  uint8_t cga_ctrl_reg = 0;
  uint8_t cga_color_reg = 0;
  uint16_t start_address = 0;
  TextCursorInfo cursor{};
  // Equal snapshots draw the same picture.
  bool operator==(const TextModeSnapshot&) const = default;
};

// Copies every field except `vram`, which stays as it is in `to`: threads hand snapshots over by
// swapping their `vram` buffers and copying the rest with this.
void CopyTextModeSnapshotMetadata(const TextModeSnapshot& from, TextModeSnapshot& to);

// The guest picture size of a graphics screen; false (outputs untouched) for a text screen.
bool ResolveGraphicsContentExtent(const TextModeSnapshot& snapshot, int& width, int& height);

}  // namespace quarnix::frontend::gui
