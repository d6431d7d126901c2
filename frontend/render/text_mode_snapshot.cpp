/*
 * Provides helpers over the guest video snapshot. One copies every field except video memory. The
 * other derives a graphics screen's pixel size from the BIOS mode and, for some modes, the
 * scan-line count.
 */
#include "frontend/render/text_mode_snapshot.h"

#include <algorithm>

namespace quarnix::frontend::gui {

void CopyTextModeSnapshotMetadata(const TextModeSnapshot& from, TextModeSnapshot& to) {
  to.columns = from.columns;
  to.rows = from.rows;
  to.text_char_height = from.text_char_height;
  to.scan_lines = from.scan_lines;
  to.bios_video_mode = from.bios_video_mode;
  to.graphics_mode_enabled = from.graphics_mode_enabled;
  to.attr_regs = from.attr_regs;
  to.crtc_regs = from.crtc_regs;
  to.seq_regs = from.seq_regs;
  to.gfx_regs = from.gfx_regs;
  to.dac_regs = from.dac_regs;
  to.dac_mask = from.dac_mask;
  to.cga_ctrl_reg = from.cga_ctrl_reg;
  to.cga_color_reg = from.cga_color_reg;
  to.start_address = from.start_address;
  to.cursor = from.cursor;
}

bool ResolveGraphicsContentExtent(const TextModeSnapshot& snapshot, int& width, int& height) {
  // The listed modes have fixed sizes, except mode 06h. It gives 640 x 400 when the screen has 350
  // or more scan lines (e.g. 400) and 640 x 200 below that.
  switch (snapshot.bios_video_mode) {
    case 0x06:
      width = 640;
      height = snapshot.scan_lines < 350 ? 200 : 400;
      return true;
    case 0x0D: width = 320; height = 200; return true;
    case 0x0E: width = 640; height = 200; return true;
    case 0x10: width = 640; height = 350; return true;
    case 0x12: width = 640; height = 480; return true;
    default: break;
  }
  // Any other mode is graphics only with the flag set. Its width is then 640 and its height is the
  // scan-line count, capped at 480 and at least 1: 600 gives 480, 0 gives 1.
  if (!snapshot.graphics_mode_enabled) return false;
  width = 640;
  height = snapshot.scan_lines == 0 ? 1 : std::min<int>(snapshot.scan_lines, 480);
  return true;
}

}  // namespace quarnix::frontend::gui
