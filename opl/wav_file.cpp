/*
 * Writes 16-bit little-endian PCM WAV files in three steps. Open checks the format and writes a
 * 44-byte header whose two size fields are provisional. AppendInterleavedSamples converts and
 * appends sample blocks while counting data bytes. Close seeks back to patch both sizes and closes
 * the stream. The open_ flag enforces this order: appending needs an open file, and Close or the
 * destructor patch only once.
 */
#include "opl/wav_file.h"

#include <cmath>
#include <filesystem>
#include <fstream>
#include <system_error>
#include <vector>

#include "opl/opl_audio_renderer.h"

namespace quarnix::opl {

struct WavFileWriter::Impl {
  std::ofstream stream_;
  std::filesystem::path path_;
  std::uint16_t channels_ = 0;
  std::uint32_t sample_rate_ = 0;
  std::uint32_t data_bytes_ = 0;
  bool open_ = false;
};

namespace {

// Byte offsets in the fixed header: the RIFF size follows the 4-byte "RIFF" tag, and the data size
// follows the "data" tag at offset 36.
constexpr std::size_t kHeaderBytes = 44;
constexpr std::uint32_t kRiffSizeField = 4;
constexpr std::uint32_t kDataSizeField = 40;

void PutU16(std::vector<char>& out, std::uint16_t v) {
  out.push_back(static_cast<char>(v & 0xFF));
  out.push_back(static_cast<char>(v >> 8));
}

void PutU32(std::vector<char>& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

void PutTag(std::vector<char>& out, const char* tag) { out.insert(out.end(), tag, tag + 4); }

// The positive and negative halves use their own full scale, so 1.0 gives 32767 and -1.0
// gives -32768.
std::int16_t ToPcm16(double x) {
  if (std::isnan(x)) return 0;
  if (x < -1.0) return -32768;
  if (x > 1.0) return 32767;
  // Example: 0.5 gives round(16383.5) = 16384 and -0.5 gives -16384, since std::round takes halves
  // away from zero.
  return static_cast<std::int16_t>(std::round(x >= 0.0 ? x * 32767.0 : x * 32768.0));
}

bool PatchSizes(std::ofstream& stream, std::uint32_t data_bytes) {
  std::vector<char> field;
  // The RIFF size counts everything after its own tag and size field: the 36 remaining header
  // bytes plus the data. For example, 1000 stereo frames give 4000 data bytes and 4036 here.
  PutU32(field, 36 + data_bytes);
  stream.seekp(kRiffSizeField);
  stream.write(field.data(), 4);
  field.clear();
  PutU32(field, data_bytes);
  stream.seekp(kDataSizeField);
  stream.write(field.data(), 4);
  stream.close();
  return !stream.fail() && !stream.bad();
}

}  // namespace

WavFileWriter::WavFileWriter() : impl_(std::make_unique<Impl>()) {}

WavFileWriter::~WavFileWriter() {
  std::string ignored;
  Close(ignored);
}

bool WavFileWriter::Open(const std::string& path, int sample_rate, int channels,
                         std::string& error) {
  error.clear();
  Impl& s = *impl_;
  if (s.open_) {
    error = "WAV writer is already open";
    return false;
  }
  if (path.empty()) {
    error = "WAV output path is required";
    return false;
  }
  if (sample_rate < 1) {
    error = "WAV sample_rate must be positive";
    return false;
  }
  if (channels != 1 && channels != 2) {
    error = "WAV channels must be 1 or 2";
    return false;
  }
  // Example: 44100 Hz stereo gives 176400 bytes per second; the check keeps the later 32-bit cast
  // exact.
  const std::uint64_t byte_rate = std::uint64_t(sample_rate) * std::uint64_t(channels) * 2;
  if (byte_rate > 0xFFFFFFFFull) {
    error = "WAV sample_rate is too large for the byte rate field";
    return false;
  }

  s.path_ = std::filesystem::path(path);
  if (s.path_.has_parent_path()) {
    std::error_code ec;
    std::filesystem::create_directories(s.path_.parent_path(), ec);
    if (ec) {
      error = "failed to create WAV output directory: " + ec.message();
      return false;
    }
  }
  // Clears failure flags left on the stream by a previous file, so a writer can be opened again
  // after Close.
  s.stream_.clear();
  s.stream_.open(s.path_, std::ios::binary | std::ios::trunc);
  if (!s.stream_.is_open()) {
    error = "failed to open WAV output file";
    return false;
  }
  s.channels_ = static_cast<std::uint16_t>(channels);
  s.sample_rate_ = static_cast<std::uint32_t>(sample_rate);
  s.data_bytes_ = 0;

  std::vector<char> header;
  header.reserve(kHeaderBytes);
  PutTag(header, "RIFF");
  // Provisional sizes for an empty data chunk, so the file is a valid WAV until Close patches
  // them.
  PutU32(header, 36);
  PutTag(header, "WAVE");
  PutTag(header, "fmt ");
  PutU32(header, 16);
  PutU16(header, 1);  // PCM
  PutU16(header, s.channels_);
  PutU32(header, s.sample_rate_);
  PutU32(header, static_cast<std::uint32_t>(byte_rate));
  PutU16(header, static_cast<std::uint16_t>(s.channels_ * 2));
  PutU16(header, 16);
  PutTag(header, "data");
  PutU32(header, 0);
  s.stream_.write(header.data(), static_cast<std::streamsize>(header.size()));
  if (!s.stream_.good()) {
    s.stream_.close();
    error = "failed to write WAV header";
    return false;
  }
  s.open_ = true;
  return true;
}

bool WavFileWriter::AppendInterleavedSamples(std::span<const double> samples, std::string& error) {
  error.clear();
  Impl& s = *impl_;
  if (!s.open_) {
    error = "WAV writer is not open";
    return false;
  }
  if (samples.empty()) return true;
  // Example: 5 samples with 2 channels are rejected, since the last frame would be split.
  if (samples.size() % s.channels_ != 0) {
    error = "WAV samples must be interleaved and aligned to the channel count";
    return false;
  }
  // Checked in 64 bits before any conversion, so a rejected block leaves both the file and
  // data_bytes_ unchanged.
  if (std::uint64_t{s.data_bytes_} + 2 * std::uint64_t{samples.size()} > kWavMaxDataBytes) {
    error = "WAV output exceeds 4 GiB RIFF data limit";
    return false;
  }
  std::vector<char> bytes(samples.size() * 2);
  for (std::size_t i = 0; i < samples.size(); ++i) {
    // The cast keeps the two's-complement bits, so -1 is written as FFh FFh, low byte first.
    const auto v = static_cast<std::uint16_t>(ToPcm16(samples[i]));
    bytes[2 * i] = static_cast<char>(v & 0xFF);
    bytes[2 * i + 1] = static_cast<char>(v >> 8);
  }
  s.stream_.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!s.stream_.good()) {
    error = "failed to write WAV sample data";
    return false;
  }
  s.data_bytes_ += static_cast<std::uint32_t>(bytes.size());
  return true;
}

bool WavFileWriter::Close(std::string& error) {
  error.clear();
  Impl& s = *impl_;
  // Returns true when nothing is open, so a second Close, or the destructor after Close, does
  // nothing.
  if (!s.open_) return true;
  const bool ok = PatchSizes(s.stream_, s.data_bytes_);
  s.open_ = false;
  if (!ok) {
    error = "failed to finalize WAV file header";
    return false;
  }
  return true;
}

bool WavFileWriter::IsOpen() const { return impl_->open_; }

std::uint64_t WavFileWriter::FramesWritten() const {
  if (impl_->channels_ == 0) return 0;
  // channels_ and data_bytes_ survive Close, so the count still describes the finished file; 4000
  // bytes of stereo give 1000 frames.
  return impl_->data_bytes_ / (2u * impl_->channels_);
}

bool WriteRenderedAudioToWavFile(const OplRenderedAudio& audio, const std::string& path,
                                 std::string& error) {
  error.clear();
  WavFileWriter writer;
  // If the append fails, the writer's destructor still patches and closes the partly written file.
  if (!writer.Open(path, audio.sample_rate, audio.channels, error)) return false;
  if (!writer.AppendInterleavedSamples(audio.samples, error)) return false;
  return writer.Close(error);
}

}  // namespace quarnix::opl
