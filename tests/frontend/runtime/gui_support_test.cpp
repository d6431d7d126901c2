// The small pieces around the windowed front end's start-up: the loopback check behind the
// remote-control warning, the scripted-input variables and the release order of the
// disk-sound output.

#include <SDL2/SDL.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include "frontend/runtime/gui_main.h"
#include "frontend/runtime/gui_utils.h"
#include "frontend/runtime/runtime_hdd_sounds.h"
#include "frontend/runtime/scripted_input.h"

namespace quarnix::frontend::gui {
namespace {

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

}  // namespace
}  // namespace quarnix::frontend::gui
