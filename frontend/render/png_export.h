#pragma once

#include <cstdint>
#include <span>
#include <string>

namespace quarnix::frontend::gui {

// PNG files from ARGB pixels (0xAARRGGBB, row-major, exactly width * height). `level` 0..9
// picks the deflate effort (levels 0-1 store the data uncompressed); values outside act as the
// nearest end. Width or height 0 gives an empty string. Bad input throws std::runtime_error
// with a text that begins with the function's name.

// 8-bit RGB; alpha is dropped.
std::string EncodePngRgb(std::span<const uint32_t> pixels, uint32_t width, uint32_t height,
                         int level);
// 8-bit grey from each pixel's low byte (the caller has converted the picture to grey).
std::string EncodePngGray(std::span<const uint32_t> pixels, uint32_t width, uint32_t height,
                          int level);
// 1-bit black and white: white wherever the low byte is not 0.
std::string EncodePngMono(std::span<const uint32_t> pixels, uint32_t width, uint32_t height,
                          int level);
// Palette picture of bit depth 1, 2, 4 or 8; every palette entry is stored opaque.
std::string EncodePngIndexed(std::span<const uint8_t> indices, uint32_t width, uint32_t height,
                             std::span<const uint32_t> palette, uint32_t bit_depth, int level);

}  // namespace quarnix::frontend::gui
