#pragma once

#include <cstdint>
#include <vector>

#include "frontend/render/text_mode_snapshot.h"

namespace quarnix::frontend::gui {

// One captured guest picture with the snapshot it was drawn from, so that the exporters can
// choose palettes that match the guest's video mode.
struct CapturedScreenshot {
  int width = 0;
  int height = 0;
  std::vector<uint32_t> pixels;  // width * height ARGB colours, top row first
  bool ttf_mode = false;         // captured in a TrueType font mode
  bool has_snapshot = false;
  TextModeSnapshot snapshot;
  // The pixels came through the shader pass (and perhaps the resampler), so they no longer
  // hold only the guest's palette colours and must not be stored with a small palette.
  bool pixels_filtered = false;
};

// Size policy of captures (the settings key screenshot_capture_size_mode).
enum class ScreenshotCaptureSizeMode : int {
  Native = 0,    // guest-native size; in a TrueType text mode the requested size
  Viewport = 1,  // the requested size (the emulator viewport)
};

}  // namespace quarnix::frontend::gui
