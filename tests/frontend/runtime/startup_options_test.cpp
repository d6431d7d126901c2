// The options a run starts with: built-in defaults, then the stored settings, then the command
// line, whose settings-backed values are written back. The settings file lives in a temporary
// folder (QUARNIX_SETTINGS_PATH, set before the store is first used).

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "frontend/runtime/frontend_gui_entrypoints.h"
#include "settings/quarnix_settings.h"

namespace quarnix::frontend {
namespace {

namespace fs = std::filesystem;
using gui::Options;

// All tests share one settings file, and the folder name includes the process id to keep runs
// apart.
class StartupOptionsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = fs::temp_directory_path() / ("quarnix_startup_options_" + std::to_string(getpid()));
    fs::create_directories(dir_);
    // The last argument, 1, overwrites any value already in the environment.
    setenv("QUARNIX_SETTINGS_PATH", (dir_ / "settings.json").c_str(), 1);
  }
  static void TearDownTestSuite() { fs::remove_all(dir_); }

  // Stores `graphics` (JSON members of the "graphics" group) as the settings file and loads it.
  static void Store(const std::string& graphics) {
    // The temporary stream is flushed and closed at the end of this statement, before the load
    // reads the file.
    std::ofstream(dir_ / "settings.json") << "{\"graphics\": {" << graphics << "}}";
    // A fatal assertion here returns only from Store; the calling test goes on.
    ASSERT_EQ(quarnix_settings_load(), 1);
  }
  static std::string SettingsFile() {
    std::ifstream in(dir_ / "settings.json");
    // Reads the whole file so that it can be compared byte for byte.
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }
  // The program name is prepended as argv[0]. args is a local copy, so the data() pointers stay
  // valid through the call.
  static Options Merge(std::vector<std::string> args, bool offscreen = false) {
    args.insert(args.begin(), "quarnix_gui");
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    return MergeStartupOptions(gui::ParseArgs(static_cast<int>(argv.size()), argv.data()),
                               offscreen);
  }

  static inline fs::path dir_;
};

// An empty graphics group gives the built-in values listed below. Merging with no options must
// leave the file byte-identical.
TEST_F(StartupOptionsTest, WithoutACommandLineTheStoredSettingsHoldAndNothingIsWritten) {
  Store("");
  const std::string before = SettingsFile();
  const Options o = Merge({});
  EXPECT_EQ(o.width, 800);
  EXPECT_EQ(o.height, 600);
  EXPECT_EQ(o.scale, 2.0);
  EXPECT_EQ(o.target_mhz, 12.0);
  EXPECT_EQ(o.target_fps, 60);
  EXPECT_EQ(o.font, "ttf");
  EXPECT_EQ(o.renderer_mode, "hardware");
  EXPECT_FALSE(o.software_renderer);
  EXPECT_FALSE(o.offscreen);
  EXPECT_EQ(o.http_control_host, "127.0.0.1");
  EXPECT_EQ(o.http_control_port, 7070);
  EXPECT_TRUE(o.with_hdd_sounds);
  EXPECT_EQ(SettingsFile(), before);
}

// A stored renderer mode does not set software_renderer; only a command line does. The mode name
// is matched with its case as given. A later --renderer-mode overrides an earlier
// --software-renderer, and --software-renderer alone stores no mode.
TEST_F(StartupOptionsTest, CommandLineValuesReplaceTheStoredOnesAndAreStored) {
  struct Case {
    const char* name;
    std::string stored;
    std::vector<std::string> args;
    bool offscreen_entry;
    // expected
    int width, height;
    double target_mhz;
    std::string renderer_mode;
    bool software_renderer;
    bool offscreen;
    // what the store holds afterwards
    int stored_width, stored_height;
    double stored_mhz;
    std::string stored_renderer;
  };
  const Case cases[] = {
      {"a lone width keeps the stored height",
       "\"resolution\": {\"width\": 800, \"height\": 600}",
       {"--width", "1024"},
       false,
       1024,
       600,
       12.0,
       "hardware",
       false,
       false,
       1024,
       600,
       12.0,
       "hardware"},
      {"speed 0 runs uncapped",
       "",
       {"--target-mhz", "0"},
       false,
       800,
       600,
       0.0,
       "hardware",
       false,
       false,
       800,
       600,
       0.0,
       "hardware"},
      {"a stored software mode does not select the renderer",
       "\"renderer_mode\": \"software\"",
       {},
       false,
       800,
       600,
       12.0,
       "software",
       false,
       false,
       800,
       600,
       12.0,
       "software"},
      {"--renderer-mode software selects it",
       "",
       {"--renderer-mode", "software"},
       false,
       800,
       600,
       12.0,
       "software",
       true,
       false,
       800,
       600,
       12.0,
       "software"},
      {"the mode name is matched exactly",
       "",
       {"--renderer-mode", "Software"},
       false,
       800,
       600,
       12.0,
       "Software",
       false,
       false,
       800,
       600,
       12.0,
       "Software"},
      {"a renderer mode after --software-renderer wins",
       "",
       {"--software-renderer", "--renderer-mode", "hardware"},
       false,
       800,
       600,
       12.0,
       "hardware",
       false,
       false,
       800,
       600,
       12.0,
       "hardware"},
      {"--software-renderer alone",
       "",
       {"--software-renderer"},
       false,
       800,
       600,
       12.0,
       "hardware",
       true,
       false,
       800,
       600,
       12.0,
       "hardware"},
      {"the offscreen entry",
       "",
       {},
       true,
       800,
       600,
       12.0,
       "hardware",
       false,
       true,
       800,
       600,
       12.0,
       "hardware"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Rewrites the file for each case, so one case's write-back cannot leak into the next.
    Store(c.stored);
    const Options o = Merge(c.args, c.offscreen_entry);
    EXPECT_EQ(o.width, c.width);
    EXPECT_EQ(o.height, c.height);
    EXPECT_EQ(o.target_mhz, c.target_mhz);
    EXPECT_EQ(o.renderer_mode, c.renderer_mode);
    EXPECT_EQ(o.software_renderer, c.software_renderer);
    EXPECT_EQ(o.offscreen, c.offscreen);
    // Reloads from disk so the check is on what was written back, not on values held in memory.
    ASSERT_EQ(quarnix_settings_load(), 1);  // what the file holds now
    EXPECT_EQ(quarnix_settings_get_resolution_width(), c.stored_width);
    EXPECT_EQ(quarnix_settings_get_resolution_height(), c.stored_height);
    EXPECT_EQ(quarnix_settings_get_target_mhz(), c.stored_mhz);
    EXPECT_EQ(std::string(quarnix_settings_get_renderer_mode()), c.stored_renderer);
  }
}

// An earlier version stored any speed it was given; one the window cannot run starts at the
// built-in speed rather than freezing every start without a --target-mhz.
TEST_F(StartupOptionsTest, AStoredSpeedOutsideTheRangeStartsAtTheBuiltInSpeed) {
  struct Case {
    const char* stored;
    double target_mhz;
  };
  // Only 0 to 10000 is kept; 0 means uncapped, and 10000.5, 1e20 and -5 fall back to 12.
  const Case cases[] = {
      {"1e20", 12.0}, {"10000.5", 12.0}, {"-5", 12.0}, {"10000", 10000.0}, {"0", 0.0},
      {"4.77", 4.77},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.stored);
    Store(std::string("\"target_mhz\": ") + c.stored);
    EXPECT_EQ(Merge({}).target_mhz, c.target_mhz);
  }
}

TEST_F(StartupOptionsTest, RunOptionsComeOnlyFromTheCommandLine) {
  Store("\"shader_folder\": \"/stored/shaders\", \"last_shader\": \"crt.glsl\"");
  // The shader folder comes from the store, while the shader path and font come from the command
  // line.
  const Options o = Merge({"--floppy", "a.img", "--hdimg", "c.img", "--ram", "8M", "--http-control",
                           "--http-control-port", "7080", "--without-hdd-sounds", "--mounted-size",
                           "16M", "--font", "pixel", "--shader", "scan.glsl"});
  EXPECT_EQ(o.floppy_path, "a.img");
  EXPECT_EQ(o.hdimg_path, "c.img");
  // "8M" is parsed as 8 * 1024 * 1024 bytes.
  EXPECT_EQ(o.ram_size, 8u * 1024 * 1024);
  EXPECT_TRUE(o.http_control);
  EXPECT_EQ(o.http_control_port, 7080);
  EXPECT_FALSE(o.with_hdd_sounds);
  EXPECT_EQ(o.mounted_size, 16u * 1024 * 1024);
  EXPECT_EQ(o.font, "pixel");
  EXPECT_EQ(o.shader_folder, "/stored/shaders");
  EXPECT_EQ(o.shader_path, "scan.glsl");
  ASSERT_EQ(quarnix_settings_load(), 1);
  EXPECT_EQ(std::string(quarnix_settings_get_font_mode()), "pixel");
  // The font and shader given on the command line are written back to the store.
  EXPECT_EQ(std::string(quarnix_settings_get_last_shader()), "scan.glsl");
}

// The settings dialog's sound switch, read by the run at start-up, follows a launch that names
// the sounds, and only such a launch.
TEST_F(StartupOptionsTest, TheSoundOptionsSetTheStoredSoundSwitch) {
  struct Case {
    bool stored;
    std::vector<std::string> args;
    bool with_hdd_sounds;
    bool stored_after;
  };
  // The second case runs with sounds on while the stored switch stays off, since no sound option
  // was named.
  const Case cases[] = {
      {true, {}, true, true},
      {false, {}, true, false},
      {false, {"--with-hdd-sounds"}, true, true},
      {true, {"--without-hdd-sounds"}, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args) + (c.stored ? " stored on" : " stored off"));
    // Writes a file holding only the audio group, replacing whatever graphics settings were stored
    // before.
    std::ofstream(dir_ / "settings.json")
        << "{\"audio\": {\"hdd_sounds_enabled\": " << (c.stored ? "true" : "false") << "}}";
    ASSERT_EQ(quarnix_settings_load(), 1);
    EXPECT_EQ(Merge(c.args).with_hdd_sounds, c.with_hdd_sounds);
    ASSERT_EQ(quarnix_settings_load(), 1);
    EXPECT_EQ(quarnix_settings_get_hdd_sounds_enabled(), c.stored_after);
  }
}

}  // namespace
}  // namespace quarnix::frontend
