#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "opl/opl.h"

namespace quarnix::opl {

struct OplRenderedAudio;

// Largest data chunk: 36 + data bytes must still fit the 32-bit RIFF size field.
inline constexpr std::uint64_t kWavMaxDataBytes = 0xFFFFFFFFull - 36;

// Writes 16-bit PCM WAV files incrementally; Close (or the destructor) patches the sizes.
class QUARNIX_OPL_API WavFileWriter {
 public:
  WavFileWriter();
  // Finalises a file that is still open, like Close.
  ~WavFileWriter();
  WavFileWriter(const WavFileWriter&) = delete;
  WavFileWriter& operator=(const WavFileWriter&) = delete;

  bool Open(const std::string& path, int sample_rate, int channels, std::string& error);
  // Samples in [-1, 1], interleaved by frame; out-of-range values clip, NaN becomes 0.
  bool AppendInterleavedSamples(std::span<const double> samples, std::string& error);
  bool Close(std::string& error);

  bool IsOpen() const;
  // Frames of the open file, or of the last one after Close.
  std::uint64_t FramesWritten() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

QUARNIX_OPL_API bool WriteRenderedAudioToWavFile(const OplRenderedAudio& audio,
                                                 const std::string& path, std::string& error);

}  // namespace quarnix::opl
