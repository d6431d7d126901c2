#pragma once

#include "frontend/render/captured_screenshot.h"
#include "frontend/render/font_renderer.h"

namespace quarnix::frontend::gui {

// Guest-native pixel size of the snapshot's picture: 320 x 200, 640 x 480, ... for graphics
// screens, the default size for text screens and geometry that cannot be derived. Null outputs
// are not written.
void ComputeBitmapCaptureSize(const TextModeSnapshot& snapshot, int default_width,
                              int default_height, int* width, int* height);

// Fills `shot` with the snapshot drawn at the size the mode asks for (the requested size is the
// viewport), the cursor and blinking characters in their visible phase. Text screens outside a
// TrueType mode use a pixel font of their own; otherwise `font_renderer` draws.
void RenderGuestScreenshot(const TextModeSnapshot& snapshot, int requested_width,
                           int requested_height, bool ttf_mode, FontRenderer* font_renderer,
                           double measured_mhz, ScreenshotCaptureSizeMode size_mode,
                           CapturedScreenshot& shot);

}  // namespace quarnix::frontend::gui
