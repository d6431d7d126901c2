#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "frontend/render/captured_screenshot.h"
#include "frontend/render/font_renderer.h"
#include "frontend/render/text_mode_snapshot.h"

namespace quarnix::machine {
class Machine;
}

namespace quarnix::frontend::gui {

// These read the live machine: the caller holds the machine lock.

// Fills the snapshot from the machine's video state, reusing the snapshot's video-memory
// storage. False, with the snapshot reset to the defaults, when the machine has no video memory.
bool CaptureTextModeSnapshot(const machine::Machine& machine, TextModeSnapshot& snapshot);

// RenderTextMode of a fresh snapshot of the machine.
void RenderTextMode(const machine::Machine& machine, std::span<uint32_t> pixels, int width,
                    int height, bool blink_on, double mhz, double measured_rate,
                    FontRenderer* font_renderer, bool margin);

// A screenshot of the guest screen (see RenderGuestScreenshot); false with "failed to capture
// guest snapshot", the screenshot untouched, when the machine has no video memory.
bool CaptureGuestScreenshot(const machine::Machine& machine, int requested_width,
                            int requested_height, bool ttf_mode, FontRenderer* font_renderer,
                            double measured_mhz, ScreenshotCaptureSizeMode size_mode,
                            CapturedScreenshot& shot, std::string& error);

}  // namespace quarnix::frontend::gui
