// The small pieces around the windowed front end's start-up: the loopback check behind the
// remote-control warning, the scripted-input variables and the release order of the
// disk-sound output.

#include <SDL2/SDL.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <string>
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
      {"LocalHost", true},     {"::1", true},        {"[::1]", true},
      {"::ffff:127.0.0.1", true},                    {"0:0:0:0:0:0:0:1", true},
      {"0.0.0.0", false},      {"192.168.1.10", false},
      {"128.0.0.1", false},    {"", false},          {"127.0.0.1.example", false},
      {"example.com", false},  {"::", false},        {"[::]", false},
      {"[127.0.0.1]", false},  {"[]", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.host);
    EXPECT_EQ(IsLoopbackHost(c.host), c.loopback);
  }
}

TEST(WindowFit, TheScaleComesDownInQuartersUntilTheWindowFits) {
  struct Case {
    const char* name;
    int width, height;
    double scale;
    SDL_Rect area;
    double fitted;
  };
  // The default window: 800 x 600 at scale 2 with the menu bar (38) and the status bar.
  const Case cases[] = {
      {"fits", 800, 600, 2.0, {0, 0, 1600, 1266}, 2.0},
      {"one row too few", 800, 600, 2.0, {0, 0, 1600, 1265}, 1.75},
      {"1280 x 1024", 800, 600, 2.0, {0, 0, 1280, 1024}, 1.5},
      {"1920 x 1080 with a panel", 800, 600, 2.0, {0, 32, 1920, 1048}, 1.5},
      {"1600 x 1200 with a panel", 800, 600, 2.0, {0, 0, 1600, 1168}, 1.75},
      {"a scale between quarters", 800, 600, 1.9, {0, 0, 1280, 1024}, 1.5},
      {"nothing fits", 800, 600, 2.0, {0, 0, 100, 100}, 0.25},
      {"already below a quarter", 800, 600, 0.1, {0, 0, 10, 10}, 0.1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const double fitted = ScaleThatFits(c.width, c.height, c.scale, 38, 0, c.area);
    EXPECT_EQ(fitted, c.fitted);
    const WindowSize size = WindowSizeAtScale(c.width, c.height, fitted, 38, 0);
    if (fitted > 0.25) {  // the floor may not fit
      EXPECT_LE(size.width, c.area.w);
      EXPECT_LE(size.height, c.area.h);
    }
  }
  EXPECT_EQ(WindowSizeAtScale(800, 600, 2.0, 38, 0).height, 600 * 2 + 38 + 28);
  EXPECT_EQ(WindowSizeAtScale(640, 400, 3.0, 38, 24).height, 400 * 3 + 38 + 36 + 24);
}

// A window asked to start where part of it would be off the area is moved just enough to lie
// whole on it; one larger than the area, or with no place asked for, is centred.
TEST(WindowFit, TheWindowIsMovedJustEnoughToBeWhole) {
  const SDL_Rect area{0, 30, 1280, 994};  // 640 x 546 windows: the lowest fitting top is 478
  struct Case {
    const char* name;
    int x, y, width, height;
    int placed_x, placed_y;
  };
  const Case cases[] = {
      {"whole", 100, 200, 640, 546, 100, 200},
      {"at the corners", 0, 30, 640, 546, 0, 30},
      {"at the far corner", 640, 478, 640, 546, 640, 478},
      {"bottom off", 100, 700, 640, 546, 100, 478},
      {"one row too low", 100, 479, 640, 546, 100, 478},
      {"above", 100, -400, 640, 546, 100, 30},
      {"left", -50, 200, 640, 546, 0, 200},
      {"right", 5000, 10, 640, 546, 640, 30},
      {"no place", INT32_MIN, INT32_MIN, 640, 546, 320, 254},
      {"no place across", INT32_MIN, 700, 640, 546, 320, 478},
      {"taller than the area", 100, 700, 640, 1200, 100, -73},
      {"wider than the area", 900, 200, 1400, 546, -60, 200},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const SDL_Point placed = PlaceWholeOnArea(area, c.x, c.y, c.width, c.height);
    EXPECT_EQ(placed.x, c.placed_x);
    EXPECT_EQ(placed.y, c.placed_y);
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
