/*
 * Compares rendered ARGB frames with PNG files kept in the source tree, or rewrites those files on
 * request. MatchesGolden resolves the golden path from the test name. With the update flag set it
 * only writes the frame. Otherwise it decodes the PNG to 8-bit RGBA and compares each pixel by its
 * largest channel difference. On a size mismatch or too many differing pixels it writes the frame
 * under the build directory for inspection. WriteArgbPng does the ARGB to RGBA byte reordering
 * that both the update and failure paths use.
 */
#include "tests/frontend/render/golden.h"

#include <lodepng.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

namespace quarnix::frontend::gui::testing {

namespace {

// Goldens resolve against the source directory, not the build directory, so an update run rewrites
// the files kept beside the tests.
std::filesystem::path GoldenPath(const std::string& name) {
  return std::filesystem::path(QUARNIX_SOURCE_DIR) / "tests/frontend/render/golden" /
         (name + ".png");
}

// Only the first character is checked, so any value starting with '1' enables updating, while "0",
// an empty value or an unset variable keep comparison mode.
bool UpdatingGoldens() {
  const char* v = std::getenv("QUARNIX_UPDATE_GOLDENS");
  return v != nullptr && v[0] == '1';
}

}  // namespace

bool WriteArgbPng(const std::string& path, std::span<const uint32_t> pixels, int width,
                  int height) {
  std::vector<unsigned char> rgba;
  rgba.reserve(pixels.size() * 4);
  for (uint32_t p : pixels) {
    // Each 0xAARRGGBB word becomes the bytes R, G, B, A; 0xFF0000AA, for example, is written as 00
    // 00 AA FF, the order LCT_RGBA expects.
    rgba.push_back(static_cast<unsigned char>(p >> 16));
    rgba.push_back(static_cast<unsigned char>(p >> 8));
    rgba.push_back(static_cast<unsigned char>(p));
    rgba.push_back(static_cast<unsigned char>(p >> 24));
  }
  // lodepng returns 0 on success, so every nonzero error code becomes false.
  return lodepng::encode(path, rgba, static_cast<unsigned>(width), static_cast<unsigned>(height),
                         LCT_RGBA, 8) == 0;
}

::testing::AssertionResult MatchesGolden(const std::string& name, std::span<const uint32_t> pixels,
                                         int width, int height, int channel_tolerance,
                                         double max_fraction) {
  const std::filesystem::path golden = GoldenPath(name);
  // In update mode nothing is compared, so the assertion passes whenever the write succeeds.
  if (UpdatingGoldens()) {
    if (!WriteArgbPng(golden.string(), pixels, width, height)) {
      return ::testing::AssertionFailure() << "cannot write " << golden;
    }
    return ::testing::AssertionSuccess() << "golden written";
  }
  std::vector<unsigned char> rgba;
  unsigned gw = 0, gh = 0;
  // Decoding always asks for 8-bit RGBA, whatever format the file is stored in, so rgba[i * 4 + c]
  // lines up with got[c] below.
  if (unsigned err = lodepng::decode(rgba, gw, gh, golden.string(), LCT_RGBA, 8)) {
    return ::testing::AssertionFailure() << "cannot read " << golden << ": "
                                         << lodepng_error_text(err)
                                         << " (QUARNIX_UPDATE_GOLDENS=1 writes it)";
  }
  const std::string actual = std::string(QUARNIX_BINARY_DIR) + "/tests/frontend/render/" + name +
                             ".actual.png";
  // The sizes must match before the loop, because it indexes the golden by the frame's pixel
  // index.
  if (static_cast<int>(gw) != width || static_cast<int>(gh) != height) {
    WriteArgbPng(actual, pixels, width, height);
    return ::testing::AssertionFailure() << name << ": golden is " << gw << "x" << gh
                                         << ", frame is " << width << "x" << height;
  }
  size_t differing = 0;
  // pixels.size() is the sentinel for "no differing pixel found yet".
  size_t first = pixels.size();
  int worst = 0;
  for (size_t i = 0; i < pixels.size(); ++i) {
    const uint32_t p = pixels[i];
    const int got[4] = {int(p >> 16 & 0xFF), int(p >> 8 & 0xFF), int(p & 0xFF), int(p >> 24)};
    int diff = 0;
    // A pixel counts as differing only if its worst channel exceeds the tolerance: with tolerance
    // 2, golden (10,10,10,255) against frame (13,10,10,255) gives diff 3 and counts.
    for (int c = 0; c < 4; ++c) diff = std::max(diff, std::abs(got[c] - int(rgba[i * 4 + c])));
    worst = std::max(worst, diff);
    if (diff > channel_tolerance) {
      if (first == pixels.size()) first = i;
      ++differing;
    }
  }
  // With max_fraction 0.01 on a 640 x 400 frame, up to 2560 differing pixels still pass; the
  // defaults of 0 and 0.0 fail on any difference.
  const double allowed = max_fraction * static_cast<double>(pixels.size());
  if (differing == 0 || static_cast<double>(differing) <= allowed) {
    return ::testing::AssertionSuccess();
  }
  WriteArgbPng(actual, pixels, width, height);
  // first % width and first / width turn the linear index back into column and row for the
  // message.
  return ::testing::AssertionFailure()
         << name << ": " << differing << " pixels differ beyond " << channel_tolerance
         << " (largest channel difference " << worst << "), first at (" << first % width << ", "
         << first / width << "); frame written to " << actual;
}

}  // namespace quarnix::frontend::gui::testing
