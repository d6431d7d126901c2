/*
 * Resizes ARGB pictures with a separable Lanczos-3 filter. BuildLanczosResampleTaps works out once
 * per axis which source pixels feed each destination pixel and with what weight.
 * ResampleArgbLanczos decodes the source into premultiplied linear light through the shared sRGB
 * table and filters rows into an intermediate that is destination width by source height. It then
 * filters columns into the output, undoes the premultiplication and re-encodes to sRGB.
 */
#include "frontend/render/lanczos_resample.h"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace quarnix::frontend::gui {

namespace {

constexpr double kLobes = 3.0;

// Only called with t away from zero; the taps loop treats a kernel argument near 0 as weight 1.
double Sinc(double t) {
  const double pt = std::numbers::pi * t;
  return std::sin(pt) / pt;
}

double EncodeSrgb(double c) {
  c = std::clamp(c, 0.0, 1.0);
  return c <= 0.0031308 ? 12.92 * c : 1.055 * std::pow(c, 1.0 / 2.4) - 0.055;
}

uint32_t ToByte(double v) {
  return static_cast<uint32_t>(std::clamp(std::lround(v * 255.0), 0L, 255L));
}

struct Linear {
  double a, r, g, b;
};

}  // namespace

const std::array<double, 256>& SrgbToLinearLut() {
  // Built once on the first call, as a function-local static, and shared by every later call.
  static const std::array<double, 256> lut = [] {
    std::array<double, 256> t{};
    for (int v = 0; v < 256; ++v) {
      const double c = v / 255.0;
      t[v] = c <= 0.04045 ? c / 12.92 : std::pow((c + 0.055) / 1.055, 2.4);
    }
    return t;
  }();
  return lut;
}

std::vector<std::vector<ResampleTap>> BuildLanczosResampleTaps(int n, int m) {
  if (m <= 0) return {};
  std::vector<std::vector<ResampleTap>> taps(static_cast<size_t>(m));
  if (n < 1) return taps;
  // Example: 640 source pixels to 320 gives scale 0.5, support 6 and stretch 0.5, so source
  // offsets up to 6 pixels map to kernel arguments up to 3.
  const double scale = static_cast<double>(m) / n;
  // Shrinking widens the kernel so that every source pixel contributes.
  const double support = scale < 1.0 ? kLobes / scale : kLobes;
  const double stretch = std::min(scale, 1.0);
  for (int i = 0; i < m; ++i) {
    std::vector<ResampleTap>& list = taps[static_cast<size_t>(i)];
    // Maps the destination pixel's centre into source coordinates. For i = 0 in the 640-to-320
    // case this is 0.5, which gives candidates j = -5 through 6.
    const double centre = (i + 0.5) / scale - 0.5;
    double sum = 0.0;
    const long first = static_cast<long>(std::ceil(centre - support));
    const long last = static_cast<long>(std::floor(centre + support));
    for (long j = first; j <= last; ++j) {
      const double x = (centre - j) * stretch;
      if (std::abs(x) >= kLobes) continue;
      double weight = 1.0;
      if (std::abs(x) >= 1e-9) {
        weight = Sinc(x) * (std::abs(x / kLobes) < 1e-9 ? 1.0 : Sinc(x / kLobes));
        if (std::abs(weight) < 1e-12) continue;
      }
      // Positions past an edge are clamped, so an edge pixel can receive several taps and its
      // total weight adds up.
      list.push_back({static_cast<int32_t>(std::clamp<long>(j, 0, n - 1)), weight});
      sum += weight;
    }
    // If no tap survived, this falls back to the nearest source pixel with full weight. Otherwise
    // the weights are divided by their sum so flat areas keep their value, or shared equally when
    // they cancel out.
    if (list.empty()) {
      list.push_back({static_cast<int32_t>(std::clamp<long>(std::lround(centre), 0, n - 1)), 1.0});
    } else if (std::abs(sum) >= 1e-12) {
      for (ResampleTap& t : list) t.weight /= sum;
    } else {
      for (ResampleTap& t : list) t.weight = 1.0 / static_cast<double>(list.size());
    }
  }
  return taps;
}

std::vector<uint32_t> ResampleArgbLanczos(std::span<const uint32_t> source, int sw, int sh,
                                          int dw, int dh) {
  if (sw <= 0 || sh <= 0 || dw <= 0 || dh <= 0 ||
      source.size() < static_cast<size_t>(sw) * static_cast<size_t>(sh)) {
    return {};
  }
  const auto x_taps = BuildLanczosResampleTaps(sw, dw);
  const auto y_taps = BuildLanczosResampleTaps(sh, dh);
  const std::array<double, 256>& lut = SrgbToLinearLut();

  // Colour is multiplied by alpha before filtering so that transparent pixels do not bleed their
  // colour into their neighbours.
  std::vector<Linear> decoded(static_cast<size_t>(sw) * sh);
  for (size_t i = 0; i < decoded.size(); ++i) {
    const uint32_t p = source[i];
    const double a = (p >> 24) / 255.0;
    decoded[i] = {a, lut[(p >> 16) & 0xFF] * a, lut[(p >> 8) & 0xFF] * a, lut[p & 0xFF] * a};
  }
  std::vector<Linear> across(static_cast<size_t>(dw) * sh);
  for (int y = 0; y < sh; ++y) {
    for (int x = 0; x < dw; ++x) {
      Linear sum{0, 0, 0, 0};
      for (const ResampleTap& t : x_taps[x]) {
        const Linear& s = decoded[static_cast<size_t>(y) * sw + t.index];
        sum.a += t.weight * s.a;
        sum.r += t.weight * s.r;
        sum.g += t.weight * s.g;
        sum.b += t.weight * s.b;
      }
      across[static_cast<size_t>(y) * dw + x] = sum;
    }
  }
  std::vector<uint32_t> out(static_cast<size_t>(dw) * dh);
  for (int y = 0; y < dh; ++y) {
    for (int x = 0; x < dw; ++x) {
      Linear sum{0, 0, 0, 0};
      for (const ResampleTap& t : y_taps[y]) {
        const Linear& s = across[static_cast<size_t>(t.index) * dw + x];
        sum.a += t.weight * s.a;
        sum.r += t.weight * s.r;
        sum.g += t.weight * s.g;
        sum.b += t.weight * s.b;
      }
      uint32_t alpha;
      double factor;
      // Negative lobes can push the filtered alpha outside 0..1. Below 0 the pixel becomes fully
      // transparent black; above 1 it is opaque and the colour is encoded without dividing by
      // alpha. In range, the colour is divided by alpha to undo the premultiplication.
      if (sum.a < 0.0) {
        alpha = 0;
        factor = 0.0;
      } else if (sum.a > 1.0) {
        alpha = 255;
        factor = 1.0;
      } else {
        alpha = std::min<uint32_t>(static_cast<uint32_t>(std::lround(sum.a * 255.0)), 255);
        factor = sum.a > 1e-9 ? 1.0 / sum.a : 0.0;
      }
      out[static_cast<size_t>(y) * dw + x] = alpha << 24 | ToByte(EncodeSrgb(sum.r * factor)) << 16 |
                                             ToByte(EncodeSrgb(sum.g * factor)) << 8 |
                                             ToByte(EncodeSrgb(sum.b * factor));
    }
  }
  return out;
}

}  // namespace quarnix::frontend::gui
