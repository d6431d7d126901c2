#pragma once

// Small builders and measurements shared by the OPL tests.

#include <stdlib.h>

#include <cmath>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <iterator>
#include <numbers>
#include <stdexcept>
#include <string>
#include <vector>

#include "opl/midi_channel_stream.h"
#include "opl/midi_file.h"

namespace opl_test {

using Bytes = std::vector<std::uint8_t>;

inline void AppendVlq(Bytes& out, std::uint32_t value) {
  std::uint8_t groups[5];
  int n = 0;
  do {
    groups[n++] = value & 0x7F;
    value >>= 7;
  } while (value != 0);
  while (n > 1) out.push_back(static_cast<std::uint8_t>(groups[--n] | 0x80));
  out.push_back(groups[0]);
}

// The events of one track: each event is a delta time and its raw bytes.
class Track {
 public:
  Track& Ev(std::uint32_t delta, std::initializer_list<std::uint8_t> bytes) {
    AppendVlq(bytes_, delta);
    bytes_.insert(bytes_.end(), bytes);
    return *this;
  }
  Track& NoteOn(std::uint32_t delta, int ch, int note, int vel) {
    return Ev(delta, {static_cast<std::uint8_t>(0x90 | ch), static_cast<std::uint8_t>(note),
                      static_cast<std::uint8_t>(vel)});
  }
  Track& NoteOff(std::uint32_t delta, int ch, int note) {
    return Ev(delta, {static_cast<std::uint8_t>(0x80 | ch), static_cast<std::uint8_t>(note), 0});
  }
  Track& Tempo(std::uint32_t delta, std::uint32_t us) {
    return Ev(delta, {0xFF, 0x51, 0x03, static_cast<std::uint8_t>(us >> 16),
                      static_cast<std::uint8_t>(us >> 8), static_cast<std::uint8_t>(us)});
  }
  Track& End(std::uint32_t delta = 0) { return Ev(delta, {0xFF, 0x2F, 0x00}); }
  const Bytes& bytes() const { return bytes_; }

 private:
  Bytes bytes_;
};

inline void AppendBe32(Bytes& out, std::uint32_t v) {
  for (int s = 24; s >= 0; s -= 8) out.push_back(static_cast<std::uint8_t>(v >> s));
}

inline Bytes Header(std::uint16_t format, std::uint16_t tracks, std::uint16_t division) {
  Bytes out = {'M', 'T', 'h', 'd', 0, 0, 0, 6};
  for (std::uint16_t w : {format, tracks, division}) {
    out.push_back(static_cast<std::uint8_t>(w >> 8));
    out.push_back(static_cast<std::uint8_t>(w));
  }
  return out;
}

inline void AppendTrackChunk(Bytes& out, const Bytes& payload) {
  out.insert(out.end(), {'M', 'T', 'r', 'k'});
  AppendBe32(out, static_cast<std::uint32_t>(payload.size()));
  out.insert(out.end(), payload.begin(), payload.end());
}

// A whole Standard MIDI File of the given tracks.
inline Bytes Smf(std::uint16_t division, const std::vector<Track>& tracks,
                 std::uint16_t format = 1) {
  Bytes out = Header(format, static_cast<std::uint16_t>(tracks.size()), division);
  for (const Track& t : tracks) AppendTrackChunk(out, t.bytes());
  return out;
}

// Loads bytes into a file and a stream; fails the test on error.
inline void LoadStream(const Bytes& smf, quarnix::opl::MidiFile& file,
                       quarnix::opl::MidiChannelStream& stream) {
  std::string error;
  if (!file.LoadFromBytes(smf, error)) throw std::runtime_error("load: " + error);
  if (!stream.BuildFromMidiFile(file, error)) throw std::runtime_error("stream: " + error);
}

// A fresh folder under the system temporary folder, removed with its contents at the end.
class TempDir {
 public:
  TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "quarnix_opl_XXXXXX").string();
    if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::filesystem::path& path() const { return path_; }
  std::string file(const std::string& name) const { return (path_ / name).string(); }

 private:
  std::filesystem::path path_;
};

// The whole contents of a file ("" when it cannot be read).
inline std::string ReadText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Power of `hz` in a block (Goertzel).
inline double GoertzelPower(const std::vector<double>& x, double rate, double hz) {
  const double coeff = 2.0 * std::cos(2.0 * std::numbers::pi * hz / rate);
  double s1 = 0.0, s2 = 0.0;
  for (double v : x) {
    const double s0 = v + coeff * s1 - s2;
    s2 = s1;
    s1 = s0;
  }
  return s1 * s1 + s2 * s2 - coeff * s1 * s2;
}

// The frequency of the strongest component between lo and hi: a Hann window, a scan in
// `step` Hz, then a scan ten times finer around the best step.
inline double PeakFrequency(std::vector<double> x, double rate, double lo, double hi, double step) {
  const std::size_t n = x.size();
  for (std::size_t i = 0; i < n; ++i) {
    x[i] *= 0.5 - 0.5 * std::cos(2.0 * std::numbers::pi * static_cast<double>(i) / (n - 1));
  }
  auto scan = [&](double from, double to, double by) {
    double best = from, best_power = -1.0;
    for (double f = from; f <= to; f += by) {
      const double p = GoertzelPower(x, rate, f);
      if (p > best_power) {
        best_power = p;
        best = f;
      }
    }
    return best;
  };
  const double coarse = scan(lo, hi, step);
  return scan(coarse - step, coarse + step, step / 10.0);
}

// One channel of interleaved samples, frames [first, first + count).
inline std::vector<double> ChannelSlice(const std::vector<double>& interleaved, int channels,
                                        int channel, std::size_t first, std::size_t count) {
  std::vector<double> out;
  out.reserve(count);
  for (std::size_t i = first; i < first + count; ++i) {
    out.push_back(
        interleaved[i * static_cast<std::size_t>(channels) + static_cast<std::size_t>(channel)]);
  }
  return out;
}

}  // namespace opl_test
