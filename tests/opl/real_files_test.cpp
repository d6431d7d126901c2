// Real Standard MIDI Files: the examples shipped by the Debian package playmidi, fetched into a
// temporary folder. Skipped when the package cannot be had (no network, no apt).

#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cstdio>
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

// These are the base names of the gzip examples. Setup unpacks each one to <name>.mid, and both
// fixture tests walk the same list.
const char* const kExamples[] = {"bach-invention-01", "jazz", "gmstriving"};

class RealMidiFiles : public testing::Test {
 protected:
  // This runs once for the suite: it fetches the package, unpacks it and decompresses every
  // example. Any failing shell step returns early and leaves available_ false, so each test skips
  // in SetUp.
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
      // One file that fails to decompress makes the whole set unavailable, not just that example.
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

  // These are static inline, so every test in the suite shares the folder and the flag, and setup
  // fills them in before any test runs.
  static inline opl_test::TempDir* dir_ = nullptr;
  static inline bool available_ = false;
};

TEST_F(RealMidiFiles, LoadRenderAndWriteValidWavs) {
  for (const char* name : kExamples) {
    SCOPED_TRACE(name);
    MidiFile file;
    std::string error;
    // Each example must be a real piece of music: more than 50 note-ons and between 10 and 600
    // seconds long.
    ASSERT_TRUE(file.LoadFromFile(Mid(name), error)) << error;
    EXPECT_GT(file.Stats().note_on_count, 50u);
    EXPECT_GT(file.Stats().duration_seconds, 10.0);
    EXPECT_LT(file.Stats().duration_seconds, 600.0);
    MidiChannelStream stream;
    ASSERT_TRUE(stream.BuildFromMidiFile(file, error)) << error;
    // Building the channel stream keeps every note-on from the file.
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
    // A peak above 0.05 shows that sound was rendered, and a peak of at most 1.0 keeps it inside
    // the range the WAV writer maps to full scale.
    EXPECT_GT(audio.peak, 0.05);
    EXPECT_LE(audio.peak, 1.0);
    const std::string wav = dir_->file(std::string(name) + ".wav");
    ASSERT_TRUE(WriteRenderedAudioToWavFile(audio, wav, error)) << error;

    const opl_test::DecodedWav d = opl_test::DecodeWithSdl(wav);
    ASSERT_TRUE(d.ok);
    EXPECT_EQ(d.freq, 8000);
    EXPECT_EQ(d.channels, 1);
    // The audio is mono, so the number of samples SDL decodes equals the number rendered, one for
    // one.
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
  // The tool writes two channels here even though no channel option was passed.
  EXPECT_EQ(d.channels, 2);
  // This means more than 10 seconds of stereo at 8000 frames/s: 8000 * 2 * 10 = 160000 samples.
  EXPECT_GT(d.samples.size(), 8000u * 2 * 10);
}

// The listening tool's exit statuses, as docs/opl.md gives them: 0 for a written file or
// --help, 1 when the input cannot be read, 2 for bad arguments (a rate out of range among them,
// found before any file is read).
TEST(OplRenderTool, ExitStatuses) {
  const opl_test::TempDir dir;
  // A tiny one-track file, written as a.mid in the temp folder, is the only real input the cases
  // use.
  const opl_test::Bytes smf =
      opl_test::Smf(96, {opl_test::Track().NoteOn(0, 0, 60, 100).NoteOff(24, 0, 60).End()});
  std::FILE* f = std::fopen(dir.file("a.mid").c_str(), "wb");
  ASSERT_NE(f, nullptr);
  std::fwrite(smf.data(), 1, smf.size(), f);
  std::fclose(f);
  struct Case {
    const char* name;
    const char* args;
    int status;
    bool usage_on_stdout;
  };
  // The rate cases point at missing.mid on purpose: a status of 1 would mean the file was opened
  // before the rate was rejected.
  const Case cases[] = {
      {"a short file", "--rate 8000 a.mid a.wav", 0, false},
      {"the highest rate", "--rate 48000 --mono a.mid a.wav", 0, false},
      {"help", "--help", 0, true},
      {"help after other options", "--mono -h", 0, true},
      {"nothing", "", 2, false},
      {"unknown mode", "--mode loud a.mid a.wav", 2, false},
      {"rate below the range", "--rate 7999 missing.mid a.wav", 2, false},
      {"rate above the range", "--rate 48001 missing.mid a.wav", 2, false},
      {"rate that is no number", "--rate 8k missing.mid a.wav", 2, false},
      {"rate without a value", "a.mid a.wav --rate", 2, false},
      {"unknown option", "--loud a.mid a.wav", 2, false},
      {"third file", "a.mid a.wav b.wav", 2, false},
      {"missing input", "missing.mid a.wav", 1, false},
      {"output inside a file", "a.mid a.mid/a.wav", 1, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Running inside the temp folder lets the relative names resolve there, and timeout limits
    // each case to 60 seconds.
    const std::string command = "cd '" + dir.path().string() + "' && timeout 60 " + OPL_RENDER_PATH + " " +
                                c.args + " > out.txt 2> err.txt";
    const int status = std::system(command.c_str());
    // A run ended by a signal fails here, before its status is read.
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), c.status);
    // rfind with position 0 matches only at the start, so this checks that stdout begins with the
    // usage line.
    const bool usage = opl_test::ReadText(dir.file("out.txt")).rfind("usage: opl_render", 0) == 0;
    EXPECT_EQ(usage, c.usage_on_stdout);
    // Every bad-argument case must also print the usage on stderr.
    if (c.status == 2) {
      EXPECT_EQ(opl_test::ReadText(dir.file("err.txt")).rfind("usage: opl_render", 0), 0u);
    }
  }
}

}  // namespace
