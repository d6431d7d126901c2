/*
 * Bridges the live machine to the snapshot-based renderers. CaptureTextModeSnapshot copies the
 * video memory, video registers, geometry and cursor into a TextModeSnapshot. The two other
 * functions take a fresh snapshot and hand it to the snapshot versions of RenderTextMode and
 * RenderGuestScreenshot.
 */
#include "frontend/render/machine_capture.h"

#include "frontend/render/guest_capture.h"
#include "frontend/render/renderer.h"
#include "machine/machine.h"

namespace quarnix::frontend::gui {

bool CaptureTextModeSnapshot(const machine::Machine& machine, TextModeSnapshot& snapshot) {
  const uint8_t* vram = machine.GetVgaTextVram();
  const uint64_t size = machine.GetVgaTextVramSize();
  if (vram == nullptr || size == 0) {
    snapshot = TextModeSnapshot{};
    return false;
  }
  // assign reuses the vector's existing capacity when it is large enough, so repeated captures
  // into one snapshot avoid reallocating.
  snapshot.vram.assign(vram, vram + size);
  // The machine keeps its geometry in range already; the renderer clamps again.
  snapshot.columns = machine.GetVgaTextColumns();
  snapshot.rows = machine.GetVgaTextRows();
  snapshot.text_char_height = machine.GetVgaTextCharHeight();
  snapshot.scan_lines = machine.GetVgaScanLines();
  // Only the low byte of the BIOS video mode value is kept.
  snapshot.bios_video_mode = static_cast<uint8_t>(machine.GetBdaVideoMode());
  snapshot.graphics_mode_enabled = machine.GetVgaGraphicsModeEnabled();
  snapshot.attr_regs = machine.GetVgaAttrRegs();
  snapshot.crtc_regs = machine.GetVgaCrtcRegs();
  snapshot.seq_regs = machine.GetVgaSeqRegs();
  snapshot.gfx_regs = machine.GetVgaGfxRegs();
  snapshot.dac_regs = machine.GetVgaDacRegs();
  snapshot.dac_mask = machine.GetVgaDacMask();
  snapshot.cga_ctrl_reg = machine.GetVgaCgaCtrlReg();
  snapshot.cga_color_reg = machine.GetVgaCgaColorReg();
  const devices::VGAText::CursorInfo cursor = machine.GetVgaTextCursor();
  // The four cursor values go into the snapshot in the order visible, offset, start, end.
  snapshot.cursor = {cursor.visible, cursor.offset, cursor.start, cursor.end};
  snapshot.start_address = machine.GetVgaTextStartAddress();
  return true;
}

void RenderTextMode(const machine::Machine& machine, std::span<uint32_t> pixels, int width,
                    int height, bool blink_on, double mhz, double measured_rate,
                    FontRenderer* font_renderer, bool margin) {
  TextModeSnapshot snapshot;
  // The result is ignored: on failure the snapshot is the default one and is still rendered.
  CaptureTextModeSnapshot(machine, snapshot);
  RenderTextMode(snapshot, pixels, width, height, blink_on, mhz, measured_rate, font_renderer,
                 margin);
}

bool CaptureGuestScreenshot(const machine::Machine& machine, int requested_width,
                            int requested_height, bool ttf_mode, FontRenderer* font_renderer,
                            double measured_mhz, ScreenshotCaptureSizeMode size_mode,
                            CapturedScreenshot& shot, std::string& error) {
  TextModeSnapshot snapshot;
  if (!CaptureTextModeSnapshot(machine, snapshot)) {
    error = "failed to capture guest snapshot";
    return false;
  }
  RenderGuestScreenshot(snapshot, requested_width, requested_height, ttf_mode, font_renderer,
                        measured_mhz, size_mode, shot);
  return true;
}

}  // namespace quarnix::frontend::gui
