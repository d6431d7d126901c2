#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <vector>

namespace quarnix::frontend::gui {

struct ResampleTap {
  int32_t index;  // source pixel
  double weight;
};

// One list of Lanczos-3 taps per destination position, weights normalised to sum 1; taps past
// the edges are clamped to the first or last source pixel.
std::vector<std::vector<ResampleTap>> BuildLanczosResampleTaps(int source_size,
                                                               int destination_size);

// sRGB-decoded intensity of each 8-bit value.
const std::array<double, 256>& SrgbToLinearLut();

// Resizes an ARGB picture with a separable Lanczos-3 filter in premultiplied linear light.
std::vector<uint32_t> ResampleArgbLanczos(std::span<const uint32_t> source, int source_width,
                                          int source_height, int destination_width,
                                          int destination_height);

}  // namespace quarnix::frontend::gui
