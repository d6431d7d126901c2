/*
 * Encodes ARGB buffers as PNG through lodepng, as 8-bit RGB, 8-bit grey, 1-bit black and white or
 * a palette image. Each encoder checks the buffer against the dimensions and repacks the pixels
 * into the raw layout lodepng expects. It then sets an identical raw and file colour mode and a
 * deflate configuration taken from a 0-9 level table, and encodes through EncodeWithState.
 * Mismatched sizes and library errors throw std::runtime_error; a zero width or height returns an
 * empty string before any check.
 */
#include "frontend/render/png_export.h"

#include <lodepng.h>

#include <algorithm>
#include <stdexcept>
#include <vector>

namespace quarnix::frontend::gui {

namespace {

struct DeflateSettings {
  // Copied field for field into lodepng's zlib settings: block type, whether LZ77 is used, window
  // size, minimum and nice match lengths, and lazy matching.
  unsigned btype, use_lz77, windowsize, minmatch, nicematch, lazymatching;
};

// Levels 0-1 store the data; from level 2 the window is 256 << level (at most 32 KiB), the
// nice-match length 8 * level + 8, lazy matching above level 4.
constexpr DeflateSettings kDeflateByLevel[10] = {
    {0, 0, 256, 0, 8, 0},       {0, 1, 256, 0, 16, 0},      {2, 1, 1024, 0, 24, 0},
    {2, 1, 2048, 3, 32, 0},     {2, 1, 4096, 3, 40, 0},     {2, 1, 8192, 3, 48, 1},
    {2, 1, 16384, 3, 56, 1},    {2, 1, 32768, 3, 64, 1},    {2, 1, 32768, 3, 72, 1},
    {2, 1, 32768, 3, 80, 1},
};

[[noreturn]] void ThrowLodePngError(const char* context, unsigned code) {
  throw std::runtime_error(std::string(context) + ": " + lodepng_error_text(code));
}

void ConfigureCompressionLevel(lodepng::State& state, int level) {
  // Levels outside 0..9 are clamped, so -1 behaves as 0 and 12 as 9. Level 5, for instance, gives
  // an 8192-byte window, nice-match 48 and lazy matching.
  const DeflateSettings& d = kDeflateByLevel[std::clamp(level, 0, 9)];
  // The file gets exactly the colour type asked for, and every row filter type 0.
  state.encoder.auto_convert = 0;
  state.encoder.filter_palette_zero = 1;
  state.encoder.filter_strategy = LFS_ZERO;
  state.encoder.zlibsettings.btype = d.btype;
  state.encoder.zlibsettings.use_lz77 = d.use_lz77;
  state.encoder.zlibsettings.windowsize = d.windowsize;
  state.encoder.zlibsettings.minmatch = d.minmatch;
  state.encoder.zlibsettings.nicematch = d.nicematch;
  state.encoder.zlibsettings.lazymatching = d.lazymatching;
}

void SetColourMode(lodepng::State& state, LodePNGColorType type, unsigned depth) {
  // Raw input and file use the same colour type and depth; with auto_convert off, lodepng writes
  // the pixels without converting them.
  state.info_raw.colortype = type;
  state.info_raw.bitdepth = depth;
  state.info_png.color.colortype = type;
  state.info_png.color.bitdepth = depth;
}

std::string EncodeWithState(const std::vector<uint8_t>& bytes, uint32_t width, uint32_t height,
                            lodepng::State& state, const char* context) {
  std::vector<unsigned char> png;
  if (unsigned code = lodepng::encode(png, bytes, width, height, state)) {
    ThrowLodePngError(context, code);
  }
  return std::string(png.begin(), png.end());
}

void CheckPixelCount(size_t count, uint32_t width, uint32_t height, const char* function) {
  // Multiplied in size_t so that, where size_t is wider than 32 bits, a large width times height
  // does not wrap before the comparison.
  if (count != static_cast<size_t>(width) * height) {
    throw std::runtime_error(std::string(function) +
                             ": pixel buffer size does not match dimensions");
  }
}

}  // namespace

std::string EncodePngRgb(std::span<const uint32_t> pixels, uint32_t width, uint32_t height,
                         int level) {
  if (width == 0 || height == 0) return {};
  CheckPixelCount(pixels.size(), width, height, "EncodePngRgb");
  std::vector<uint8_t> raw;
  raw.reserve(pixels.size() * 3);
  for (uint32_t p : pixels) {
    // Alpha, the top byte, is dropped: 0x80336699 becomes the bytes 0x33, 0x66, 0x99.
    raw.push_back(static_cast<uint8_t>(p >> 16));
    raw.push_back(static_cast<uint8_t>(p >> 8));
    raw.push_back(static_cast<uint8_t>(p));
  }
  lodepng::State state;
  ConfigureCompressionLevel(state, level);
  SetColourMode(state, LCT_RGB, 8);
  return EncodeWithState(raw, width, height, state, "EncodePngRgb");
}

std::string EncodePngGray(std::span<const uint32_t> pixels, uint32_t width, uint32_t height,
                          int level) {
  if (width == 0 || height == 0) return {};
  CheckPixelCount(pixels.size(), width, height, "EncodePngGray");
  std::vector<uint8_t> raw(pixels.size());
  // Only the low byte, the blue channel of an ARGB pixel, becomes the grey level.
  std::transform(pixels.begin(), pixels.end(), raw.begin(),
                 [](uint32_t p) { return static_cast<uint8_t>(p); });
  lodepng::State state;
  ConfigureCompressionLevel(state, level);
  SetColourMode(state, LCT_GREY, 8);
  return EncodeWithState(raw, width, height, state, "EncodePngGray");
}

std::string EncodePngMono(std::span<const uint32_t> pixels, uint32_t width, uint32_t height,
                          int level) {
  if (width == 0 || height == 0) return {};
  CheckPixelCount(pixels.size(), width, height, "EncodePngMono");
  std::vector<uint8_t> indices(pixels.size());
  // Any pixel whose low byte is nonzero becomes index 1 (white); all others become index 0
  // (black).
  std::transform(pixels.begin(), pixels.end(), indices.begin(),
                 [](uint32_t p) { return static_cast<uint8_t>((p & 0xFF) != 0 ? 1 : 0); });
  constexpr uint32_t kBlackWhite[2] = {0xFF000000u, 0xFFFFFFFFu};
  return EncodePngIndexed(indices, width, height, kBlackWhite, 1, level);
}

std::string EncodePngIndexed(std::span<const uint8_t> indices, uint32_t width, uint32_t height,
                             std::span<const uint32_t> palette, uint32_t bit_depth, int level) {
  if (width == 0 || height == 0) return {};
  if (indices.size() != static_cast<size_t>(width) * height) {
    throw std::runtime_error("EncodePngIndexed: index buffer size does not match dimensions");
  }
  const bool sub_byte = bit_depth == 1 || bit_depth == 2 || bit_depth == 4;
  if (!sub_byte && bit_depth != 8) {
    throw std::runtime_error("EncodePngIndexed: unsupported palette bit depth");
  }
  if (palette.empty() || palette.size() > 256) {
    throw std::runtime_error("EncodePngIndexed: palette size must be 1..256");
  }
  // A sub-byte depth can address only 2^depth entries, so at depth 2 a palette of 5 colours is
  // rejected.
  if (sub_byte && palette.size() > (size_t{1} << bit_depth)) {
    throw std::runtime_error("EncodePngIndexed: palette does not fit in requested bit depth");
  }
  // The library takes sub-byte pixels packed back to back with no padding at row ends (it adds
  // the padding of the file's scanlines itself); the first pixel of a byte is its top bits.
  const uint32_t per_byte = 8 / bit_depth;
  // Each index takes one bit_depth-wide field, packed continuously; 10 indices at depth 1 need 2
  // bytes.
  std::vector<uint8_t> packed((indices.size() * bit_depth + 7) / 8, 0);
  for (size_t i = 0; i < indices.size(); ++i) {
    const uint8_t index = indices[i];
    if (index >= palette.size()) {
      throw std::runtime_error("EncodePngIndexed: palette index out of range");
    }
    // Example at depth 2: index i = 5 lands in byte 1 at position 1 and is shifted by 8 - 2 * 2 =
    // 4 into bits 5..4. At depth 8 the shift is 0 and each index fills its own byte.
    packed[i / per_byte] |= static_cast<uint8_t>(index << (8 - bit_depth * (i % per_byte + 1)));
  }
  lodepng::State state;
  ConfigureCompressionLevel(state, level);
  SetColourMode(state, LCT_PALETTE, bit_depth);
  for (uint32_t c : palette) {
    const auto r = static_cast<unsigned char>(c >> 16);
    const auto g = static_cast<unsigned char>(c >> 8);
    const auto b = static_cast<unsigned char>(c);
    // Each colour goes into both the raw and the file palette with alpha forced to 255, so the top
    // byte of each palette entry is ignored; a library failure throws.
    if (unsigned code = lodepng_palette_add(&state.info_raw, r, g, b, 255)) {
      ThrowLodePngError("EncodePngIndexed/raw palette", code);
    }
    if (unsigned code = lodepng_palette_add(&state.info_png.color, r, g, b, 255)) {
      ThrowLodePngError("EncodePngIndexed/png palette", code);
    }
  }
  return EncodeWithState(packed, width, height, state, "EncodePngIndexed");
}

}  // namespace quarnix::frontend::gui
