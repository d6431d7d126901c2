/*
 * Drives WavFileWriter and WriteRenderedAudioToWavFile against files in a temporary folder and
 * checks both the raw bytes and what SDL decodes. The tests cover the order of Open's checks,
 * sample conversion and clamping, frame alignment, header sizes, reopening and finalising in the
 * destructor. ReadAll and U32 read the files back and extract little-endian header fields.
 */
#include "opl/wav_file.h"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <limits>

#include "opl/opl_audio_renderer.h"
#include "tests/opl/opl_test_util.h"
#include "tests/opl/sdl_wav_reader.h"

namespace {

using namespace quarnix::opl;

std::vector<std::uint8_t> ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The byte at at is the lowest; the top byte is widened first so that the shift by 24 stays
// unsigned.
std::uint32_t U32(const std::vector<std::uint8_t>& b, std::size_t at) {
  return b[at] | (b[at + 1] << 8) | (b[at + 2] << 16) | (std::uint32_t{b[at + 3]} << 24);
}

TEST(WavFileWriter, OpenChecksRunInOrder) {
  opl_test::TempDir dir;
  WavFileWriter w;
  std::string error;
  // The checks fire in this order: path, rate, then channels. Each call fixes one argument and so
  // reaches the next check.
  EXPECT_FALSE(w.Open("", 0, 3, error));
  EXPECT_EQ(error, "WAV output path is required");
  EXPECT_FALSE(w.Open(dir.file("a.wav"), 0, 3, error));
  EXPECT_EQ(error, "WAV sample_rate must be positive");
  EXPECT_FALSE(w.Open(dir.file("a.wav"), 8000, 3, error));
  EXPECT_EQ(error, "WAV channels must be 1 or 2");
  // The byte rate field is 32 bits: 2^31 - 1 frames per second of stereo does not fit.
  EXPECT_FALSE(w.Open(dir.file("a.wav"), std::numeric_limits<int>::max(), 2, error));
  EXPECT_EQ(error, "WAV sample_rate is too large for the byte rate field");
  // None of the rejected calls created the file.
  EXPECT_FALSE(std::filesystem::exists(dir.file("a.wav")));
  std::ofstream(dir.file("file")) << "x";
  // A plain file named file sits where a folder is needed, so creating the parent folders fails.
  EXPECT_FALSE(w.Open(dir.file("file/sub/a.wav"), 8000, 1, error));
  EXPECT_EQ(error.rfind("failed to create WAV output directory: ", 0), 0u) << error;
  // A path that names a folder cannot be opened as the output file.
  EXPECT_FALSE(w.Open(dir.path().string(), 8000, 1, error));
  EXPECT_EQ(error, "failed to open WAV output file");

  ASSERT_TRUE(w.Open(dir.file("b.wav"), 8000, 1, error)) << error;
  // Once the writer is open, the already-open check comes before the path check, so even an empty
  // path reports it.
  EXPECT_FALSE(w.Open("", 8000, 1, error));
  EXPECT_EQ(error, "WAV writer is already open");
  EXPECT_TRUE(w.Close(error));
  EXPECT_TRUE(w.Close(error));  // a second Close does nothing
  EXPECT_EQ(error, "");
  EXPECT_FALSE(w.AppendInterleavedSamples(std::vector<double>{0.0}, error));
  EXPECT_EQ(error, "WAV writer is not open");
}

TEST(WavFileWriter, SampleConversionAndAlignment) {
  opl_test::TempDir dir;
  const std::string path = dir.file("s.wav");
  WavFileWriter w;
  std::string error;
  ASSERT_TRUE(w.Open(path, 8000, 1, error));
  const std::vector<double> in = {1.0,
                                  -1.0,
                                  0.5,
                                  -0.5,
                                  2.0,
                                  -3.0,
                                  0.0,
                                  std::numeric_limits<double>::quiet_NaN(),
                                  -std::numeric_limits<double>::infinity()};
  ASSERT_TRUE(w.AppendInterleavedSamples(in, error)) << error;
  ASSERT_TRUE(w.AppendInterleavedSamples({}, error));
  ASSERT_TRUE(w.Close(error));
  const auto b = ReadAll(path);
  // 1.0 becomes 7FFFh and -1.0 becomes 8000h. 0.5 rounds 16383.5 up to 4000h, and -0.5 becomes
  // C000h. 2.0 and -3.0 clamp to the two ends, NaN becomes 0 and minus infinity becomes 8000h.
  const std::vector<std::uint8_t> expected = {0xFF, 0x7F, 0x00, 0x80, 0x00, 0x40, 0x00, 0xC0, 0xFF,
                                              0x7F, 0x00, 0x80, 0x00, 0x00, 0x00, 0x00, 0x00, 0x80};
  // The file is a 44-byte header followed by two bytes per sample; the empty append added nothing.
  ASSERT_EQ(b.size(), 44u + expected.size());
  EXPECT_TRUE(std::equal(expected.begin(), expected.end(), b.begin() + 44));

  ASSERT_TRUE(w.Open(path, 8000, 2, error));  // reopening truncates
  // Three samples do not make whole stereo frames, so the call fails, writes nothing and leaves
  // the writer open.
  EXPECT_FALSE(w.AppendInterleavedSamples(std::vector<double>{0.1, 0.2, 0.3}, error));
  EXPECT_EQ(error, "WAV samples must be interleaved and aligned to the channel count");
  EXPECT_TRUE(w.IsOpen());
  EXPECT_EQ(w.FramesWritten(), 0u);
  ASSERT_TRUE(w.Close(error));
  const auto empty = ReadAll(path);
  ASSERT_EQ(empty.size(), 44u);
  // For an empty file the RIFF size is 36, the 44-byte header less its first 8 bytes, and the data
  // size at offset 40 is 0.
  EXPECT_EQ(U32(empty, 4), 36u);
  EXPECT_EQ(U32(empty, 40), 0u);
}

TEST(WavFileWriter, OneSecondOfStereoReadsBackWithSdl) {
  opl_test::TempDir dir;
  const std::string path = dir.file("out/sub/tone.wav");  // folders are created
  WavFileWriter w;
  std::string error;
  ASSERT_TRUE(w.Open(path, 48000, 2, error)) << error;
  // Ten blocks of 4800 frames make 48000 frames, one second at 48000 frames/s.
  std::vector<double> block(2 * 4800);
  for (int chunk = 0; chunk < 10; ++chunk) {
    for (int i = 0; i < 4800; ++i) {
      const double t = (chunk * 4800 + i) / 48000.0;
      block[2 * i] = 0.5 * std::sin(2 * 3.141592653589793 * 440.0 * t);
      block[2 * i + 1] = -0.25;
    }
    ASSERT_TRUE(w.AppendInterleavedSamples(block, error)) << error;
  }
  EXPECT_EQ(w.FramesWritten(), 48000u);
  ASSERT_TRUE(w.Close(error));
  EXPECT_EQ(w.FramesWritten(), 48000u);  // still the last file's count

  const auto b = ReadAll(path);
  // 48000 frames * 2 channels * 2 bytes = 192000 data bytes, and 36 more give the RIFF size. The
  // byte rate is also 192000, and one frame takes 4 bytes.
  EXPECT_EQ(U32(b, 4), 192036u);
  EXPECT_EQ(U32(b, 28), 192000u);  // byte rate
  EXPECT_EQ(b[32], 4);             // block align
  EXPECT_EQ(U32(b, 40), 192000u);

  const opl_test::DecodedWav d = opl_test::DecodeWithSdl(path);
  ASSERT_TRUE(d.ok);
  EXPECT_EQ(d.freq, 48000);
  EXPECT_EQ(d.channels, 2);
  EXPECT_EQ(d.format, AUDIO_S16LSB);
  ASSERT_EQ(d.samples.size(), 96000u);
  EXPECT_EQ(d.samples[1], -8192);
  // The left sample of frame 12 sits at index 24 and matches the rounded sine scaled by 32767.
  EXPECT_EQ(d.samples[2 * 12],
            static_cast<std::int16_t>(
                std::round(0.5 * std::sin(2 * 3.141592653589793 * 440.0 * 12 / 48000.0) * 32767)));
}

TEST(WavFileWriter, DestructorFinalisesAnOpenFile) {
  opl_test::TempDir dir;
  const std::string path = dir.file("d.wav");
  {
    WavFileWriter w;
    std::string error;
    ASSERT_TRUE(w.Open(path, 22050, 1, error));
    ASSERT_TRUE(w.AppendInterleavedSamples(std::vector<double>(1000, 0.25), error));
  }
  const auto b = ReadAll(path);
  // Leaving scope without Close still writes the header: 1000 mono samples take 2000 bytes, and
  // the RIFF size is 36 + 2000.
  ASSERT_EQ(b.size(), 44u + 2000u);
  EXPECT_EQ(U32(b, 4), 36u + 2000u);
  EXPECT_EQ(U32(b, 40), 2000u);
  const opl_test::DecodedWav d = opl_test::DecodeWithSdl(path);
  ASSERT_TRUE(d.ok);
  EXPECT_EQ(d.freq, 22050);
  EXPECT_EQ(d.samples.size(), 1000u);
}

TEST(WriteRenderedAudioToWavFile, WritesOrRefusesWithoutAFile) {
  opl_test::TempDir dir;
  OplRenderedAudio audio;
  audio.sample_rate = 16000;
  audio.channels = 2;
  audio.samples = {0.5, -0.5, 0.25, -0.25};
  std::string error;
  ASSERT_TRUE(WriteRenderedAudioToWavFile(audio, dir.file("r.wav"), error)) << error;
  const opl_test::DecodedWav d = opl_test::DecodeWithSdl(dir.file("r.wav"));
  ASSERT_TRUE(d.ok);
  // 0.5 and 0.25 round to 16384 and 8192, and -0.5 and -0.25 land on -16384 and -8192.
  EXPECT_EQ(d.samples, (std::vector<std::int16_t>{16384, -16384, 8192, -8192}));

  audio.channels = 3;
  // Three channels fail in Open, before any file exists.
  EXPECT_FALSE(WriteRenderedAudioToWavFile(audio, dir.file("three.wav"), error));
  EXPECT_EQ(error, "WAV channels must be 1 or 2");
  EXPECT_FALSE(std::filesystem::exists(dir.file("three.wav")));

  audio.channels = 2;
  audio.samples.push_back(0.0);  // not a whole frame: the file keeps what was valid (nothing)
  EXPECT_FALSE(WriteRenderedAudioToWavFile(audio, dir.file("odd.wav"), error));
  EXPECT_EQ(error, "WAV samples must be interleaved and aligned to the channel count");
  EXPECT_EQ(ReadAll(dir.file("odd.wav")).size(), 44u);
}

}  // namespace
