// The hard-disk sounds of a running emulator: which guest requests click and how loud, what the
// audio callback hands SDL, and where the built-in sound profile is found.

#include "frontend/runtime/runtime_hdd_sounds.h"

#include <SDL2/SDL.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace quarnix::frontend::gui {
namespace {

namespace fs = std::filesystem;
using Timing = machine::Machine::HddTimingInfo;

// Each step runs against the same RuntimeHddSoundState, so an expected click depends on the
// position the steps before it left. Only drive 0x80 and up gives a click. Without timing the
// distance is 512 when the heads stay, 640 for ten cylinders and 4095 for seventy, and min_ms
// stays -1. With timing, min_ms is the total milliseconds given.
TEST(SeekClickFor, HeadMovingRequestsClickLouderTheFartherTheHeadsTravel) {
  // The steps of one run, each after the one before.
  struct Step {
    const char* name;
    HddRequest request;  // ah, dl, ch, cl, dh
    Timing timing;       // seek span, seek, transfer, total ms, request count
    std::optional<SeekClick> click;
  };
  // "cylinder bits 8-9 in CL" follows the BIOS disk layout. The top two bits of CL, 0xC1 & 0xC0,
  // shift up by two to give 768. That plus CH 0xFF is cylinder 1023, and the low six bits are
  // sector 1. The next step's CL of 0xC4 keeps cylinder 1023 and gives sector 4.
  const Step steps[] = {
      {"floppy read", {0x02, 0x00, 5, 1, 0}, {}, std::nullopt},
      {"hard-disk reset", {0x00, 0x80, 0, 0, 0}, {}, std::nullopt},
      {"hard-disk status", {0x01, 0x80, 0, 0, 0}, {}, std::nullopt},
      {"first read, no latency model", {0x02, 0x80, 0, 1, 0}, {}, SeekClick{512, -1.0}},
      {"10 cylinders on", {0x02, 0x80, 10, 1, 0}, {}, SeekClick{640, -1.0}},
      {"70 cylinders on: a full stroke", {0x03, 0x80, 80, 1, 0}, {}, SeekClick{4095, -1.0}},
      {"two heads and four sectors on", {0x04, 0x80, 80, 5, 2}, {}, SeekClick{512, -1.0}},
      {"modelled short seek", {0x0C, 0x80, 80, 5, 2}, {50, 1, 2, 3.5, 1}, SeekClick{128, 3.5}},
      {"modelled long seek", {0x11, 0x81, 80, 5, 2}, {900, 9, 3, 12, 2}, SeekClick{900, 12}},
      {"cylinder bits 8-9 in CL", {0x02, 0x80, 0xFF, 0xC1, 2}, {}, SeekClick{4095, -1.0}},
      {"back by 3 sectors from cylinder 1023",
       {0x0A, 0x80, 0xFF, 0xC4, 2},
       {},
       SeekClick{512, -1.0}},
      {"format track at the same place", {0x05, 0x80, 0xFF, 0xC4, 2}, {}, SeekClick{512, -1.0}},
      {"an unknown function", {0x08, 0x80, 0, 1, 0}, {}, std::nullopt},
  };
  // A fresh state is the start of the run, so the first hard-disk read, at cylinder 0, counts as
  // no travel.
  RuntimeHddSoundState state;
  for (const Step& s : steps) {
    SCOPED_TRACE(s.name);
    const std::optional<SeekClick> click = SeekClickFor(s.request, s.timing, state);
    ASSERT_EQ(click.has_value(), s.click.has_value());
    if (click) {
      EXPECT_EQ(click->distance, s.click->distance);
      EXPECT_EQ(click->min_ms, s.click->min_ms);
    }
  }
  // The last step, the unknown function 0x08 with sector 1, must leave the position alone, since
  // sector 4 from the step before it survives here.
  EXPECT_EQ(state.last_cylinder, 1023);
  EXPECT_EQ(state.last_head, 2);
  EXPECT_EQ(state.last_sector, 4);
}

TEST(HddAudioCallback, FillsTheWholeBufferWithTheScaledSamplesOrSilence) {
  hdd_sounds::AppConfig profile;
  hdd_sounds::Engine engine(profile);
  // Spin-up makes the engine produce non-zero samples, which the check that a filled buffer holds
  // sound relies on.
  engine.TriggerSpinup();
  struct Case {
    const char* name;
    bool engine;
    int channels;
    int length;  // bytes
    size_t frames;
  };
  // The number of frames is the whole frames of four-byte floats that fit. For example 4096 / (2 *
  // 4) = 512, and a count of 0 channels is taken as 1, so 64 / 4 = 16. A 4-byte buffer with two
  // channels fits no frame at all.
  const Case cases[] = {
      {"two channels", true, 2, 4096, 512},
      {"one channel", true, 1, 4096, 1024},
      {"no channel count", true, 0, 64, 16},
      {"a tail shorter than a frame", true, 2, 4100, 512},
      {"a buffer shorter than a frame", true, 2, 4, 0},
      {"no engine", false, 2, 4096, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HddAudioContext context;
    context.engine = c.engine ? &engine : nullptr;
    context.channels = c.channels;
    context.gain = 0.5f;
    // The 0x7F fill marks bytes the callback never touched. Any such byte fails the tail check
    // below, which expects zeros.
    std::vector<uint8_t> stream(static_cast<size_t>(c.length), 0x7F);
    HddAudioCallback(&context, stream.data(), c.length);
    // The same fallback to one channel as the callback, so the expected layout matches the one
    // written.
    const size_t channels = c.channels > 0 ? c.channels : 1;
    const size_t written = c.frames * channels * 4;
    bool sound = false;
    for (size_t i = 0; i < c.frames; ++i) {
      for (size_t ch = 0; ch < channels; ++ch) {
        float v = 0;
        std::memcpy(&v, stream.data() + (i * channels + ch) * 4, 4);
        // Every channel of a frame carries the same mono sample from the engine's scratch buffer,
        // scaled by the gain of 0.5.
        ASSERT_EQ(v, context.scratch[i] * 0.5f) << i;
        sound |= v != 0.0f;
      }
    }
    EXPECT_EQ(sound, c.frames != 0);
    // Bytes after the last whole frame must be zeroed. These are the 4 leftover bytes of the
    // 4100-byte case, or the whole buffer when there is no engine.
    EXPECT_EQ(std::vector<uint8_t>(stream.begin() + written, stream.end()),
              std::vector<uint8_t>(stream.size() - written, 0));
  }
}

// The switch of the settings dialog sticks: a power-on, which resumes the device, does not
// undo it; only the switch turned on again does.
TEST(HddAudioOutput, TheSwitchKeepsTheDevicePausedUntilTurnedOnAgain) {
  // The dummy driver lets SDL open a device on a machine without sound hardware. It must be set
  // before SDL_Init reads it.
  setenv("SDL_AUDIODRIVER", "dummy", 1);
  ASSERT_EQ(SDL_Init(0), 0);
  {
    HddAudioOutput output;
    hdd_sounds::AppConfig profile;
    output.CreateEngine(profile);
    // The switch is set before the device opens, so opening starts from the stored off state.
    output.SetSwitch(false);  // as stored in the settings
    SDL_AudioSpec obtained{};
    bool init_failed = false;
    std::string error;
    ASSERT_TRUE(output.OpenDevice(profile, 0.5f, obtained, init_failed, error)) << error;
    struct Step {
      const char* name;
      std::function<void()> action;
      SDL_AudioStatus status;
    };
    // The device plays only when the switch is on and the machine is powered. Pause(false) alone
    // never resumes it while the switch is off.
    const Step steps[] = {
        {"start-up resumes the device", [&] { output.Pause(false); }, SDL_AUDIO_PAUSED},
        {"power off", [&] { output.Pause(true); }, SDL_AUDIO_PAUSED},
        {"power on", [&] { output.Pause(false); }, SDL_AUDIO_PAUSED},
        {"switched on", [&] { output.SetSwitch(true); }, SDL_AUDIO_PLAYING},
        {"power off", [&] { output.Pause(true); }, SDL_AUDIO_PAUSED},
        {"power on", [&] { output.Pause(false); }, SDL_AUDIO_PLAYING},
        {"switched off", [&] { output.SetSwitch(false); }, SDL_AUDIO_PAUSED},
        {"power on", [&] { output.Pause(false); }, SDL_AUDIO_PAUSED},
    };
    for (const Step& s : steps) {
      SCOPED_TRACE(s.name);
      s.action();
      EXPECT_EQ(SDL_GetAudioDeviceStatus(output.device()), s.status);
    }
  }
  SDL_Quit();
  unsetenv("SDL_AUDIODRIVER");
}

class ProfilePathTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test runs that happen at the same time out of each other's folders. The
    // remove_all clears any folder left over by an earlier run with the same id.
    dir_ = fs::temp_directory_path() / ("quarnix_profile_path_" + std::to_string(getpid()));
    fs::remove_all(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  fs::path dir_;
};

TEST_F(ProfilePathTest, LooksBesideTheProgramInItsDataFolderAndAboveAFolderNamedBin) {
  struct Case {
    const char* name;
    const char* base;      // relative to the test folder; a trailing '/' as SDL gives it
    const char* profiles;  // files created, separated by ';'
    const char* found;     // expected result, relative to the test folder
  };
  // The paths in these cases are tried beside the program, then in its data folder, then in the
  // folder above, the last only when the program's folder is named bin. When no regular file is
  // found, the result is the path beside the program, even though nothing exists there.
  const Case cases[] = {
      {"build tree: bin beside data", "bin/", "data/hdd_sounds/default_profile.json",
       "data/hdd_sounds/default_profile.json"},
      {"bin without a trailing separator", "bin", "hdd_sounds/default_profile.json",
       "hdd_sounds/default_profile.json"},
      {"beside the program first", "bin/",
       "bin/hdd_sounds/default_profile.json;hdd_sounds/default_profile.json",
       "bin/hdd_sounds/default_profile.json"},
      {"the program's data folder before the parent", "bin/",
       "bin/data/hdd_sounds/default_profile.json;data/hdd_sounds/default_profile.json",
       "bin/data/hdd_sounds/default_profile.json"},
      {"research folder", "tools/", "tools/research/hdd_sounds/config/default_profile.json",
       "tools/research/hdd_sounds/config/default_profile.json"},
      {"parent of a folder not named bin is not searched", "tools/",
       "hdd_sounds/default_profile.json", "tools/hdd_sounds/default_profile.json"},
      {"a folder of the profile's name is no profile", "bin/",
       "bin/hdd_sounds/default_profile.json/", "bin/hdd_sounds/default_profile.json"},
      {"nothing anywhere", "bin/", "", "bin/hdd_sounds/default_profile.json"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dir_);
    fs::create_directories(dir_ / c.base);
    std::string profiles = c.profiles;
    // An empty profiles string skips the loop, so file.back() below never runs on an empty entry.
    for (size_t start = 0; start < profiles.size();) {
      size_t end = profiles.find(';', start);
      if (end == std::string::npos) end = profiles.size();
      const std::string file = profiles.substr(start, end - start);
      // A trailing '/' creates a folder where a profile would be, to check that a folder is not
      // taken for the file.
      if (file.back() == '/') {
        fs::create_directories(dir_ / file);
      } else {
        fs::create_directories((dir_ / file).parent_path());
        std::ofstream(dir_ / file) << "{}";
      }
      start = end + 1;
    }
    // Joined as a plain string, so the "bin" case has no trailing separator, as the case means to
    // test.
    const std::string base = dir_.string() + "/" + c.base;
    EXPECT_EQ(ResolveHddSoundsProfilePathFrom(base), (dir_ / c.found).string());
  }
}

}  // namespace
}  // namespace quarnix::frontend::gui
