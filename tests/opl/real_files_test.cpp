// Real Standard MIDI Files: the examples shipped by the Debian package playmidi, fetched into a
// temporary folder. Skipped when the package cannot be had (no network, no apt).

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "opl/midi_channel_stream.h"
#include "opl/midi_file.h"
#include "opl/opl.h"
#include "opl/opl_audio_renderer.h"
#include "opl/opl_register_stream.h"
#include "opl/wav_file.h"
#include "tests/opl/opl_test_util.h"
#include "tests/opl/sdl_wav_reader.h"

namespace {

using namespace quarnix::opl;

const char* const kExamples[] = {"bach-invention-01", "jazz", "gmstriving"};

class RealMidiFiles : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new opl_test::TempDir();
    const std::string d = dir_->path().string();
    // Bounded in time: a machine without network gives up quickly and the tests skip.
    const std::string fetch = "cd '" + d +
                              "' && timeout 90 apt-get download playmidi >/dev/null 2>&1 && "
                              "dpkg -x playmidi_*.deb x >/dev/null 2>&1";
    if (std::system(fetch.c_str()) != 0) return;
    for (const char* name : kExamples) {
      const std::string gz = d + "/x/usr/share/doc/playmidi/examples/" + name + ".mid.gz";
      const std::string mid = d + "/" + name + ".mid";
      const std::string unzip = "gzip -dc '" + gz + "' > '" + mid + "'";
      if (std::system(unzip.c_str()) != 0) return;
    }
    available_ = true;
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }
  void SetUp() override {
    if (!available_) GTEST_SKIP() << "playmidi example files are not available";
  }
  static std::string Mid(const char* name) { return dir_->file(std::string(name) + ".mid"); }

  static inline opl_test::TempDir* dir_ = nullptr;
  static inline bool available_ = false;
};

TEST_F(RealMidiFiles, LoadRenderAndWriteValidWavs) {
  for (const char* name : kExamples) {
    SCOPED_TRACE(name);
    MidiFile file;
    std::string error;
    ASSERT_TRUE(file.LoadFromFile(Mid(name), error)) << error;
    EXPECT_GT(file.Stats().note_on_count, 50u);
    EXPECT_GT(file.Stats().duration_seconds, 10.0);
    EXPECT_LT(file.Stats().duration_seconds, 600.0);
    MidiChannelStream stream;
    ASSERT_TRUE(stream.BuildFromMidiFile(file, error)) << error;
    EXPECT_EQ(stream.Stats().note_on_count, file.Stats().note_on_count);
    EXPECT_EQ(play_midi_file(Mid(name).c_str()), 0);

    OplRegisterStream regs;
    ASSERT_TRUE(regs.BuildFromChannelStream(stream, error));
    EXPECT_GT(regs.Stats().key_on_pitch_write_count, 50u);

    OplRenderConfig config;
    // A low rate, mono and few voices keep the test quick.
    config.sample_rate = 8000;
    config.channels = 1;
    config.max_polyphony = 8;
    OplRenderedAudio audio;
    OplAudioRenderer renderer;
    ASSERT_TRUE(renderer.RenderStream(stream, config, audio, error)) << error;
    EXPECT_GT(audio.peak, 0.05);
    EXPECT_LE(audio.peak, 1.0);
    const std::string wav = dir_->file(std::string(name) + ".wav");
    ASSERT_TRUE(WriteRenderedAudioToWavFile(audio, wav, error)) << error;

    const opl_test::DecodedWav d = opl_test::DecodeWithSdl(wav);
    ASSERT_TRUE(d.ok);
    EXPECT_EQ(d.freq, 8000);
    EXPECT_EQ(d.channels, 1);
    EXPECT_EQ(d.samples.size(), audio.samples.size());
  }
}

// The listening tool renders a real file with a chosen mode.
TEST_F(RealMidiFiles, OplRenderToolWritesAWav) {
  const std::string wav = dir_->file("bach_hifi.wav");
  const std::string command = std::string(OPL_RENDER_PATH) + " --mode hifi --rate 8000 --echo '" +
                              Mid("bach-invention-01") + "' '" + wav + "' > /dev/null";
  ASSERT_EQ(std::system(command.c_str()), 0);
  const opl_test::DecodedWav d = opl_test::DecodeWithSdl(wav);
  ASSERT_TRUE(d.ok);
  EXPECT_EQ(d.freq, 8000);
  EXPECT_EQ(d.channels, 2);
  EXPECT_GT(d.samples.size(), 8000u * 2 * 10);
}

TEST(OplRenderTool, RefusesBadArguments) {
  const std::string tool = OPL_RENDER_PATH;
  EXPECT_NE(std::system((tool + " > /dev/null 2>&1").c_str()), 0);
  EXPECT_NE(std::system((tool + " --mode loud a.mid b.wav > /dev/null 2>&1").c_str()), 0);
  EXPECT_NE(std::system((tool + " /nonexistent.mid /tmp/x.wav > /dev/null 2>&1").c_str()), 0);
}

}  // namespace
