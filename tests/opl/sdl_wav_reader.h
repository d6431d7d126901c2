/*
 * Loads a WAV with SDL_LoadWAV and returns its rate, channel count, format and samples, giving the
 * tests a reader separate from the writer; a load failure records a test failure and returns ok
 * false.
 */
#pragma once

// Reads WAV files back with SDL's own reader, an implementation independent of ours.

#include <SDL.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace opl_test {

struct DecodedWav {
  bool ok = false;
  int freq = 0;
  int channels = 0;
  SDL_AudioFormat format = 0;
  std::vector<std::int16_t> samples;
};

inline DecodedWav DecodeWithSdl(const std::string& path) {
  DecodedWav d;
  SDL_AudioSpec audio;
  Uint8* buffer = nullptr;
  Uint32 length = 0;
  if (!SDL_LoadWAV(path.c_str(), &audio, &buffer, &length)) {
    ADD_FAILURE() << "SDL_LoadWAV: " << SDL_GetError();
    return d;
  }
  d.ok = true;
  d.freq = audio.freq;
  d.channels = audio.channels;
  d.format = audio.format;
  // length counts bytes, and each sample takes two, so there are length / 2 int16 values.
  d.samples.resize(length / 2);
  std::memcpy(d.samples.data(), buffer, length);
  SDL_FreeWAV(buffer);
  return d;
}

}  // namespace opl_test
