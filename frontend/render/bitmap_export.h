#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "frontend/render/text_mode_snapshot.h"

namespace quarnix::frontend::gui {

// How a guest picture is stored in a bitmap file.
enum class BitmapExportLayout : int {
  Bgr24 = 0,     // 24-bit true colour
  Rgb565 = 1,    // 16-bit
  Indexed1 = 2,  // 2-colour palette
  Indexed4 = 3,  // 16-colour palette, run-length encoded in BMP files
};

struct BitmapExportPlan {
  BitmapExportLayout layout = BitmapExportLayout::Bgr24;
  size_t palette_count = 0;            // 0, 2 or 16
  std::array<uint32_t, 16> palette{};  // ARGB; entries past the count are 0
};

// Windows bitmap files (14-byte file header, 40-byte information header, rows bottom-up). The
// writers trust their input: exactly width * height pixels or indices.
std::string EncodeBmp24(uint32_t width, uint32_t height, std::span<const uint32_t> pixels);
std::string EncodeBmp16Rgb565(uint32_t width, uint32_t height, std::span<const uint32_t> pixels);
std::string EncodeBmpIndexed1(uint32_t width, uint32_t height, std::span<const uint8_t> indices,
                              std::span<const uint32_t> palette);
std::string EncodeBmpIndexed4Rle(uint32_t width, uint32_t height,
                                 std::span<const uint8_t> indices,
                                 std::span<const uint32_t> palette);

// The nearest palette entry of each pixel (squared RGB distance, alpha ignored, the lower index
// on a tie). An empty palette gives index 0 everywhere.
std::vector<uint8_t> QuantizeArgbToPaletteIndices(std::span<const uint32_t> pixels,
                                                  std::span<const uint32_t> palette);

// Whether the guest's video mode lets the picture be stored with a small palette, and which.
BitmapExportPlan ResolveBitmapExportPlan(const TextModeSnapshot& snapshot, bool ttf_mode);

}  // namespace quarnix::frontend::gui
