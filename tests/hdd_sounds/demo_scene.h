#pragma once

// The listening demo: a spin-up, a run of seeks, a spin-down and a moment of rest, written as a
// 16-bit mono WAV file.

#include <cmath>
#include <cstdint>
#include <fstream>
#include <string>
#include <vector>

#include "hdd_sounds/engine.h"

namespace hdd_sounds::demo {

inline double RenderRate(const AppConfig& profile) {
  return profile.sample_rate < 8000 ? 8000.0 : profile.sample_rate;
}

inline std::vector<float> RenderDemoScene(const AppConfig& profile) {
  const double rate = RenderRate(profile);
  const double spin = profile.duration_sec < 0.1 ? 0.1 : profile.duration_sec;
  Engine engine(profile);
  std::vector<float> out;
  auto render = [&](double seconds) {
    const size_t start = out.size();
    out.resize(start + static_cast<size_t>(seconds * rate));
    engine.Render(out.data() + start, out.size() - start);
  };
  engine.TriggerSpinup();
  render(spin + 0.8);
  // Short and long seeks, as a directory listing and a file copy would make them.
  const uint32_t distances[] = {0, 40, 300, 1200, 4096, 80, 20, 2600, 0, 0, 500, 3900};
  for (uint32_t distance : distances) {
    engine.TriggerSeek(distance, -1);
    render(0.18);
  }
  render(0.6);
  engine.TriggerSpindown();
  render(spin + 0.5);
  return out;
}

// Writes 16-bit PCM, mono. False when the file cannot be written whole.
inline bool WriteWav16(const std::string& path, const std::vector<float>& samples, int rate) {
  auto u32 = [](std::ofstream& f, uint32_t v) {
    const char b[4] = {char(v), char(v >> 8), char(v >> 16), char(v >> 24)};
    f.write(b, 4);
  };
  auto u16 = [](std::ofstream& f, uint16_t v) {
    const char b[2] = {char(v), char(v >> 8)};
    f.write(b, 2);
  };
  const uint32_t data_bytes = static_cast<uint32_t>(samples.size() * 2);
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f.write("RIFF", 4);
  u32(f, 36 + data_bytes);
  f.write("WAVEfmt ", 8);
  u32(f, 16);
  u16(f, 1);  // PCM
  u16(f, 1);  // mono
  u32(f, static_cast<uint32_t>(rate));
  u32(f, static_cast<uint32_t>(rate) * 2);
  u16(f, 2);
  u16(f, 16);
  f.write("data", 4);
  u32(f, data_bytes);
  for (float v : samples) {
    const float clamped = v > 1.0f ? 1.0f : (v < -1.0f ? -1.0f : v);
    u16(f, static_cast<uint16_t>(static_cast<int16_t>(std::lround(clamped * 32767.0f))));
  }
  f.close();
  return !f.fail();
}

}  // namespace hdd_sounds::demo
