#pragma once

#include <cstdint>
#include <span>

#include "frontend/render/captured_screenshot.h"
#include "frontend/render/font_renderer.h"

namespace quarnix::frontend::gui {

// Guest-native pixel size of the snapshot's picture: 320 x 200, 640 x 480, ... for graphics
// screens, the default size for text screens and geometry that cannot be derived. Null outputs
// are not written.
void ComputeBitmapCaptureSize(const TextModeSnapshot& snapshot, int default_width,
                              int default_height, int* width, int* height);

// Draws the snapshot into a width x height picture as the window shows it, the cursor and
// blinking characters in their visible phase. Text screens outside a TrueType mode use a pixel
// font of their own; otherwise `font_renderer` draws. A text screen larger than the picture at
// its font's cell size (TrueType rows the window squeezes below its menu bar, a small window)
// is drawn whole at that size and scaled into the picture, every row kept: smoothly in a
// TrueType mode, to the nearest pixel (the guest's colours kept) with the pixel font, as the
// window scales them.
void DrawGuestPicture(const TextModeSnapshot& snapshot, std::span<uint32_t> pixels, int width,
                      int height, bool ttf_mode, FontRenderer* font_renderer, double measured_mhz);

// Fills `shot` with the snapshot drawn at the size the mode asks for (the requested size is the
// viewport), the cursor and blinking characters in their visible phase. Text screens outside a
// TrueType mode use a pixel font of their own; otherwise `font_renderer` draws.
void RenderGuestScreenshot(const TextModeSnapshot& snapshot, int requested_width,
                           int requested_height, bool ttf_mode, FontRenderer* font_renderer,
                           double measured_mhz, ScreenshotCaptureSizeMode size_mode,
                           CapturedScreenshot& shot);

}  // namespace quarnix::frontend::gui
