#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <span>
#include <string>

namespace quarnix::frontend::gui::testing {

// Compares an ARGB frame with tests/frontend/render/golden/<name>.png. With `channel_tolerance`
// 0 every pixel must match exactly (alpha included); otherwise at most `max_fraction` of the
// pixels may have a channel further than `channel_tolerance` from the golden. A mismatch writes
// the frame as <build>/tests/frontend/render/<name>.actual.png.
//
// QUARNIX_UPDATE_GOLDENS=1 in the environment writes the goldens instead of comparing.
::testing::AssertionResult MatchesGolden(const std::string& name, std::span<const uint32_t> pixels,
                                         int width, int height, int channel_tolerance = 0,
                                         double max_fraction = 0.0);

// Writes an ARGB frame as an RGBA PNG; false on failure.
bool WriteArgbPng(const std::string& path, std::span<const uint32_t> pixels, int width,
                  int height);

}  // namespace quarnix::frontend::gui::testing
