#pragma once

// Measurements of rendered sound for the engine tests.

#include <cmath>
#include <cstddef>
#include <numbers>
#include <vector>

#include "hdd_sounds/engine.h"

namespace hdd_sounds::test {

inline std::vector<float> RenderFrames(Engine& engine, size_t frames) {
  std::vector<float> out(frames, -99.0f);
  engine.Render(out.data(), out.size());
  return out;
}

// Power of `hz` in samples [begin, end) by the Goertzel recurrence, normalised by the length.
inline double Goertzel(const std::vector<float>& s, size_t begin, size_t end, double hz,
                       double rate) {
  const double w = 2 * std::numbers::pi * hz / rate;
  const double coeff = 2 * std::cos(w);
  double s1 = 0, s2 = 0;
  for (size_t i = begin; i < end; ++i) {
    const double s0 = s[i] + coeff * s1 - s2;
    s2 = s1;
    s1 = s0;
  }
  const double n = static_cast<double>(end - begin);
  return (s1 * s1 + s2 * s2 - coeff * s1 * s2) / (n * n);
}

// Frames up to and including the last one that is not exactly zero.
inline size_t SoundingLength(const std::vector<float>& s) {
  for (size_t i = s.size(); i > 0; --i) {
    if (s[i - 1] != 0.0f) return i;
  }
  return 0;
}

}  // namespace hdd_sounds::test
