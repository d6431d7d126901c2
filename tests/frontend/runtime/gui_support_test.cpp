// The small pieces around the windowed front end's start-up: the loopback check behind the
// remote-control warning, hard-disk image creation, the scripted-input variables and the
// release order of the disk-sound output.

#include <SDL2/SDL.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "frontend/runtime/gui_main.h"
#include "frontend/runtime/gui_utils.h"
#include "frontend/runtime/runtime_hdd_sounds.h"
#include "frontend/runtime/scripted_input.h"

namespace quarnix::frontend::gui {
namespace {

namespace fs = std::filesystem;

TEST(IsLoopbackHost, OnlyAddressesOfThisMachine) {
  struct Case {
    const char* host;
    bool loopback;
  };
  const Case cases[] = {
      {"127.0.0.1", true},     {"127.1.2.3", true},  {"localhost", true},
      {"::1", true},           {"0.0.0.0", false},   {"192.168.1.10", false},
      {"128.0.0.1", false},    {"", false},          {"127.0.0.1.example", false},
      {"example.com", false},  {"::", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.host);
    EXPECT_EQ(IsLoopbackHost(c.host), c.loopback);
  }
}

class HardDiskImageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("quarnix_hdimage_" + std::to_string(getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  fs::path dir_;
};

TEST_F(HardDiskImageTest, CreatesMissingImagesAndLeavesExistingPathsAlone) {
  std::ofstream(dir_ / "ten.img", std::ios::binary) << "0123456789";
  fs::create_directories(dir_ / "folder.img");
  struct Case {
    const char* name;
    fs::path path;
    uint32_t size_mb;
    uint64_t bytes;  // of the file afterwards; 0 for the folder
  };
  const Case cases[] = {
      {"missing, 0 MiB", dir_ / "zero.img", 0, 1048576},
      {"missing, 3 MiB, two folders deep", dir_ / "a" / "b" / "three.img", 3, 3145728},
      {"existing file", dir_ / "ten.img", 50, 10},
      {"existing folder", dir_ / "folder.img", 50, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string error;
    EXPECT_TRUE(EnsureHardDiskImage(c.path.string(), c.size_mb, error)) << error;
    EXPECT_TRUE(error.empty());
    if (c.bytes != 0) {
      EXPECT_EQ(fs::file_size(c.path), c.bytes);
    }
  }
  std::ifstream zero(dir_ / "zero.img", std::ios::binary);
  const std::string content((std::istreambuf_iterator<char>(zero)), {});
  EXPECT_EQ(content, std::string(1048576, '\0'));

  std::string error;
  ASSERT_TRUE(EnsureDefaultHardDiskImage((dir_ / "c.img").string(), error));
  EXPECT_EQ(fs::file_size(dir_ / "c.img"), 209715200u);
}

TEST_F(HardDiskImageTest, FailuresSayWhatFailed) {
  std::ofstream(dir_ / "file", std::ios::binary) << "x";
  struct Case {
    const char* name;
    std::string path;
    const char* error;
  };
  const Case cases[] = {
      {"empty path", "", "empty path"},
      {"parent is a file", (dir_ / "file" / "sub" / "c.img").string(),
       "failed to create hdimg parent directories"},
      {"parent not creatable", "/proc/quarnix_test/c.img",
       "failed to create hdimg parent directories"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string error;
    EXPECT_FALSE(EnsureHardDiskImage(c.path, 1, error));
    EXPECT_EQ(error, c.error);
  }
  EXPECT_FALSE(fs::exists(dir_ / "file" / "sub"));
}

TEST(ScriptedInputVariables, MalformedValuesBehaveAsUnset) {
  struct Case {
    const char* value;  // nullptr: unset
    int as_int;
    double as_double;
  };
  const Case cases[] = {
      {nullptr, 30, -1},   {"", 30, -1},      {"-20", -20, -20}, {" 12", 12, 12},
      {"12 ", 30, -1},     {"20px", 30, -1},  {"0x10", 30, 16},  {"2.5", 30, 2.5},
      {"letters", 30, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value ? c.value : "(unset)");
    if (c.value) {
      setenv("QUARNIX_TEST_SCRIPTED", c.value, 1);
    } else {
      unsetenv("QUARNIX_TEST_SCRIPTED");
    }
    EXPECT_EQ(GetEnvIntOrDefault("QUARNIX_TEST_SCRIPTED", 30), c.as_int);
    EXPECT_EQ(GetEnvDoubleOrDefault("QUARNIX_TEST_SCRIPTED", -1), c.as_double);
  }
  unsetenv("QUARNIX_TEST_SCRIPTED");
}

// Releasing the sound output closes the audio device before the engine that the device's
// callback reads is freed, also while SDL stays up (as after a failed start-up).
TEST(HddAudioOutput, ClosesTheDeviceBeforeFreeingTheEngine) {
  setenv("SDL_AUDIODRIVER", "dummy", 1);
  ASSERT_EQ(SDL_Init(0), 0);
  SDL_AudioDeviceID device = 0;
  {
    HddAudioOutput output;
    hdd_sounds::AppConfig profile;
    output.CreateEngine(profile);
    SDL_AudioSpec obtained{};
    bool init_failed = false;
    std::string error;
    ASSERT_TRUE(output.OpenDevice(profile, 0.5f, obtained, init_failed, error)) << error;
    device = output.device();
    output.engine()->TriggerSpinup();
    output.Pause(false);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(SDL_GetAudioDeviceStatus(device), SDL_AUDIO_PLAYING);
  }
  EXPECT_EQ(SDL_GetAudioDeviceStatus(device), SDL_AUDIO_STOPPED);
  SDL_Quit();
  unsetenv("SDL_AUDIODRIVER");
}

TEST(HddAudioCallback, WritesTheScaledSamplesToEveryChannel) {
  hdd_sounds::AppConfig profile;
  hdd_sounds::Engine engine(profile);
  engine.TriggerSpinup();
  HddAudioContext context;
  context.engine = &engine;
  context.channels = 2;
  context.gain = 0.5f;
  std::vector<float> stream(1024, 7.0f);  // 512 frames of two channels
  HddAudioCallback(&context, reinterpret_cast<Uint8*>(stream.data()), 4096);
  ASSERT_GE(context.scratch.size(), 512u);
  bool sound = false;
  for (size_t i = 0; i < 512; ++i) {
    EXPECT_EQ(stream[2 * i], context.scratch[i] * 0.5f) << i;
    EXPECT_EQ(stream[2 * i + 1], stream[2 * i]) << i;
    sound |= stream[2 * i] != 0.0f;
  }
  EXPECT_TRUE(sound);

  std::vector<uint8_t> short_buffer(4, 0xAA);  // less than one frame of two channels
  HddAudioCallback(&context, short_buffer.data(), 4);
  EXPECT_EQ(short_buffer, std::vector<uint8_t>(4, 0));
}

}  // namespace
}  // namespace quarnix::frontend::gui
