/*
 * Tests LoadConfig, which reads a defaults JSON file and then a user override file into an
 * AppConfig and fills a LoadReport with what loaded and any warning text. Each test writes its
 * files into a fresh temporary folder through ProfileFiles::Make, calls LoadConfig, and compares
 * the whole profile, flattened by Flatten into "section.key" pairs, against Expected: the built-in
 * values with each case's changes merged over them. The table test runs every case in a
 * time-limited child process, so a loader that blocks on a FIFO fails that case instead of hanging
 * the run. Further tests cover integers out of range, reading of every key, the shipped default
 * profile, and refusal of a null config.
 */
#include "hdd_sounds/config.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "tests/support/bounded_child.h"

namespace hdd_sounds {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// The profile as a flat object keyed "section.key", for whole-record comparisons.
json Flatten(const AppConfig& c) {
  // Every member must appear here, because a member left out would go unchecked by every
  // whole-record comparison in this file.
  return {
      {"spinup.duration_sec", c.duration_sec},
      {"spinup.start_hz", c.start_hz},
      {"spinup.end_hz", c.end_hz},
      {"spinup.launch_slow_fraction", c.launch_slow_fraction},
      {"spinup.launch_slow_power", c.launch_slow_power},
      {"spinup.startup_tick_gain", c.startup_tick_gain},
      {"spinup.startup_tick_start_hz", c.startup_tick_start_hz},
      {"spinup.startup_tick_end_hz", c.startup_tick_end_hz},
      {"spinup.startup_tick_fade_start", c.startup_tick_fade_start},
      {"spinup.overshoot_fraction", c.overshoot_fraction},
      {"spinup.overshoot_ratio", c.overshoot_ratio},
      {"spinup.noise_amount", c.noise_amount},
      {"spinup.gain", c.gain},
      {"spinup.bearing_whine_ratio", c.bearing_whine_ratio},
      {"spinup.bearing_whine_gain", c.bearing_whine_gain},
      {"spinup.bearing_rasp_gain", c.bearing_rasp_gain},
      {"spinup.bearing_rasp_teeth_hz", c.bearing_rasp_teeth_hz},
      {"spinup.bearing_metal_gain", c.bearing_metal_gain},
      {"spinup.bearing_metal_detune", c.bearing_metal_detune},
      {"spinup.bearing_metal_impulse_gain", c.bearing_metal_impulse_gain},
      {"spinup.platter_pitch_mult", c.platter_pitch_mult},
      {"spinup.seektest_duration_sec", c.seektest_duration_sec},
      {"seek.click_gain", c.click_gain},
      {"seek.short_seek_ms", c.short_seek_ms},
      {"seek.long_seek_ms", c.long_seek_ms},
      {"seek.resonance_hz", c.resonance_hz},
      {"output.backend", c.backend},
      {"output.sample_rate", c.sample_rate},
      {"output.buffer_frames", c.buffer_frames},
      {"output.channels", c.channels},
      {"output.master_gain", c.master_gain},
  };
}

// The built-in profile as the table of the profile format gives it, with `changes` over it.
json Expected(const char* changes = "{}") {
  // Whole numbers such as 80 parse as JSON integers and decimals such as 1.0 as floats, and
  // EveryKeyIsRead picks how to change each value by that type.
  json expected = json::parse(R"({
    "spinup.duration_sec": 2.5, "spinup.start_hz": 80, "spinup.end_hz": 180,
    "spinup.launch_slow_fraction": 0.3, "spinup.launch_slow_power": 2.2,
    "spinup.startup_tick_gain": 0.16, "spinup.startup_tick_start_hz": 1.7,
    "spinup.startup_tick_end_hz": 18, "spinup.startup_tick_fade_start": 0.78,
    "spinup.overshoot_fraction": 0.18, "spinup.overshoot_ratio": 1.045,
    "spinup.noise_amount": 0.04, "spinup.gain": 0.22, "spinup.bearing_whine_ratio": 9.5,
    "spinup.bearing_whine_gain": 0.08, "spinup.bearing_rasp_gain": 0.06,
    "spinup.bearing_rasp_teeth_hz": 65, "spinup.bearing_metal_gain": 0.09,
    "spinup.bearing_metal_detune": 0.025, "spinup.bearing_metal_impulse_gain": 0.45,
    "spinup.platter_pitch_mult": 1.0, "spinup.seektest_duration_sec": 1.5,
    "seek.click_gain": 0.7, "seek.short_seek_ms": 5, "seek.long_seek_ms": 16,
    "seek.resonance_hz": 1300, "output.backend": "sdl", "output.sample_rate": 48000,
    "output.buffer_frames": 2048, "output.channels": 1, "output.master_gain": 0.5})");
  // The keys are flat, so update replaces or adds single values and never merges into sections;
  // the default "{}" leaves the built-in table as it is.
  expected.update(json::parse(changes));
  return expected;
}

// When both files fail, the two texts are joined with "; ", defaults first, as the last table case
// expects.
constexpr const char* kDefaultsFailed = "failed to read defaults JSON, using built-in defaults";
constexpr const char* kUserFailed = "failed to parse user override JSON";

class ProfileFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp rewrites the trailing XXXXXX in place, so it needs the string's writable buffer.
    std::string pattern = (fs::temp_directory_path() / "quarnix_hdd_XXXXXX").string();
    // A null result means no folder was made, and the fatal assertion ends SetUp before dir_ is
    // set.
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
  }
  // Also removes any folder or FIFO that Make left behind.
  void TearDown() override { fs::remove_all(dir_); }

  // A file holding `text` (null: no file; "<folder>": a folder; "<fifo>": a FIFO that nobody
  // writes), or "" for an empty path.
  std::string Make(const char* name, const char* text) {
    // Returns a path where nothing is created, so the loader meets a missing file.
    if (text == nullptr) return (dir_ / name).string();
    const fs::path path = dir_ / name;
    // Two sentinel texts stand for a folder and a FIFO; any other text becomes the file's
    // contents.
    if (std::string(text) == "<folder>") {
      fs::create_directories(path);
    } else if (std::string(text) == "<fifo>") {
      ::mkfifo(path.c_str(), 0600);
    } else {
      // Binary mode writes the bytes unchanged; an empty text gives an empty file, which the
      // loader must treat as a failed read.
      std::ofstream(path, std::ios::binary) << text;
    }
    return path.string();
  }

  fs::path dir_;
};

// The cases are layered; for example, in "user wins", end_hz is 200 from defaults, then 250 from
// the user, while start_hz 70 from defaults alone survives.
TEST_F(ProfileFiles, LayersAndBadValues) {
  struct Case {
    const char* name;
    const char* defaults;  // file text; null: no such file
    const char* user;      // file text; null: no such file; "<empty path>": no user path
    const char* changes;
    bool loaded_defaults;
    bool loaded_user;
    const char* warning;  // "<range:section.key:file>" texts are spelled out below
  };
  // Integer members truncate toward zero, as "integers from numbers and flags" shows: 2.9 gives 2,
  // -44100.7 gives -44100, and true gives 1.
  const Case cases[] = {
      {"no files, no user path", nullptr, "<empty path>", "{}", false, false, kDefaultsFailed},
      {"defaults file sets one key", R"({"spinup":{"end_hz":200}})", nullptr,
       R"({"spinup.end_hz":200})", true, false, ""},
      {"user wins, defaults-only key survives",
       R"({"spinup":{"end_hz":200,"start_hz":70},"seek":{"click_gain":0.1}})",
       R"({"spinup":{"end_hz":250},"output":{"master_gain":0.25}})",
       R"({"spinup.end_hz":250,"spinup.start_hz":70,"seek.click_gain":0.1,
           "output.master_gain":0.25})",
       true, true, ""},
      {"wrong types keep the value before", R"({"spinup":{"gain":0.3}})",
       R"({"spinup":{"gain":"loud","noise_amount":true,"start_hz":null,"end_hz":[1],
           "duration_sec":{}},"output":{"master_gain":false}})",
       R"({"spinup.gain":0.3})", true, true, ""},
      {"integers from numbers and flags", nullptr,
       R"({"output":{"channels":2.9,"buffer_frames":true,"sample_rate":-44100.7}})",
       R"({"output.channels":2,"output.buffer_frames":1,"output.sample_rate":-44100})", false,
       true, kDefaultsFailed},
      {"false is 0, strings are skipped", R"({"output":{"channels":false,"sample_rate":"8000"}})",
       nullptr, R"({"output.channels":0})", true, false, ""},
      {"backend of another type skipped alone",
       R"({"output":{"backend":7,"sample_rate":8000,"master_gain":0.9}})", nullptr,
       R"({"output.sample_rate":8000,"output.master_gain":0.9})", true, false, ""},
      {"backend text, empty allowed", R"({"output":{"backend":""}})", nullptr,
       R"({"output.backend":""})", true, false, ""},
      {"sections of other types skipped",
       R"({"spinup":[{"end_hz":1}],"seek":null,"output":{"channels":2}})", nullptr,
       R"({"output.channels":2})", true, false, ""},
      {"keys match with case", R"({"Spinup":{"end_hz":1},"spinup":{"End_hz":2}})", nullptr,
       "{}", true, false, ""},
      {"top level not an object", "[1,2]", "42", "{}", true, true, ""},
      {"text after the value", "{\"seek\":{\"click_gain\":0.3}}\nnot json", nullptr,
       R"({"seek.click_gain":0.3})", true, false, ""},
      {"empty defaults file", "", nullptr, "{}", false, false, kDefaultsFailed},
      {"comment is a syntax error", "// c\n{}", nullptr, "{}", false, false, kDefaultsFailed},
      {"number beyond double range", R"({"seek":{"click_gain":1e999}})", nullptr, "{}", false,
       false, kDefaultsFailed},
      {"user file is a folder", R"({"seek":{"resonance_hz":900}})", "<folder>",
       R"({"seek.resonance_hz":900})", true, false, kUserFailed},
      {"user file is a FIFO", R"({"seek":{"resonance_hz":900}})", "<fifo>",
       R"({"seek.resonance_hz":900})", true, false, kUserFailed},
      {"defaults file is a FIFO", "<fifo>", R"({"seek":{"resonance_hz":900}})",
       R"({"seek.resonance_hz":900})", false, true, kDefaultsFailed},
      {"both fail, defaults text first", "{", "{\"x\":", "{}", false, false,
       "failed to read defaults JSON, using built-in defaults; failed to parse user override "
       "JSON"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string defaults = Make("defaults.json", c.defaults);
    // Only the sentinel selects an empty user path; null still goes through Make and yields a path
    // to a missing file.
    const bool empty_user = c.user != nullptr && std::string(c.user) == "<empty path>";
    const std::string user = empty_user ? "" : Make("user.json", c.user);
    // In a child with a time limit: a FIFO that the loader waited on would never answer.
    using quarnix::testing_support::RunsInChildWithin;
    // The ten-second limit bounds a loader that opens a FIFO with no writer.
    const ::testing::AssertionResult child = RunsInChildWithin(10, [&] {
      AppConfig config;
      // Expected holds the built-in values here, so LoadConfig must start from them rather than
      // from what the config held.
      config.end_hz = -1;  // values held before the call play no part
      LoadReport report;
      // A case expecting "" proves the loader replaces the warning rather than appending to it.
      report.warning = "stale";
      ASSERT_TRUE(LoadConfig(defaults, user, &config, &report));
      EXPECT_EQ(Flatten(config), Expected(c.changes));
      EXPECT_EQ(report.loaded_defaults, c.loaded_defaults);
      EXPECT_EQ(report.loaded_user_override, c.loaded_user);
      EXPECT_EQ(report.defaults_path, defaults);
      EXPECT_EQ(report.user_path, user);
      EXPECT_EQ(report.warning, c.warning);
    });
    EXPECT_TRUE(child);
    // The case's files are cleared and the folder recreated, so no file from one case is seen by
    // the next.
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
}

// A number that its integer member cannot hold is refused and named, never converted.
TEST_F(ProfileFiles, IntegerRangeFailuresAreReported) {
  // 1e20 cannot fit the integer sample_rate, so it is refused and the built-in value stays until
  // the user file sets it.
  const std::string defaults =
      Make("defaults.json", R"({"output":{"sample_rate":1e20,"channels":2}})");
  // 2147483647.9 truncates to 2147483647, which fits; 5000000000 and -2147483649 do not, so
  // buffer_frames keeps 2048 and channels keeps 2 from defaults.
  const std::string user = Make("user.json", R"({"output":{"buffer_frames":5000000000,
      "channels":-2147483649,"sample_rate":2147483647.9,"master_gain":0.1}})");
  AppConfig config;
  LoadReport report;
  ASSERT_TRUE(LoadConfig(defaults, user, &config, &report));
  EXPECT_EQ(Flatten(config), Expected(R"({"output.sample_rate":2147483647,"output.channels":2,
                                          "output.master_gain":0.1})"));
  // Warnings name each key with its file, defaults first; master_gain carries no warning.
  EXPECT_EQ(report.warning, "output.sample_rate out of range in " + defaults +
                                "; output.buffer_frames out of range in " + user +
                                "; output.channels out of range in " + user);
  EXPECT_TRUE(report.loaded_defaults);
  EXPECT_TRUE(report.loaded_user_override);
}

TEST_F(ProfileFiles, EveryKeyIsRead) {
  // Each key of a full profile set to a value unlike its default.
  json file;
  // Each value becomes one unlike its default: for example, start_hz 80 becomes 83, gain 0.22
  // becomes 0.94, and platter_pitch_mult 1.0, parsed as a float, becomes 2.5.
  json changed = Expected();
  for (auto& [flat, value] : changed.items()) {
    // Flat keys split at their first dot rebuild the nested sections the loader reads.
    const std::string section = flat.substr(0, flat.find('.'));
    const std::string key = flat.substr(flat.find('.') + 1);
    if (value.is_string()) {
      value = "other";
    } else if (value.is_number_integer()) {
      value = value.get<int>() + 3;
    } else {
      value = value.get<double>() * 2 + 0.5;
    }
    file[section][key] = value;
  }
  const std::string user = Make("user.json", file.dump().c_str());
  AppConfig config;
  // With an empty defaults path and no report, the result comes from the built-in values with
  // every key overridden by the user file.
  ASSERT_TRUE(LoadConfig("", user, &config, nullptr));
  EXPECT_EQ(Flatten(config), changed);
}

TEST(ProfileLoader, ShippedDefaultProfileHoldsTheBuiltInValues) {
  // QUARNIX_SOURCE_DIR supplies the source tree's root, so the shipped file is read where it lies.
  const std::string path = std::string(QUARNIX_SOURCE_DIR) + "/data/hdd_sounds/default_profile.json";
  AppConfig config;
  // A value set beforehand must be overwritten by the file.
  config.gain = 9;
  LoadReport report;
  ASSERT_TRUE(LoadConfig(path, "", &config, &report));
  EXPECT_TRUE(report.loaded_defaults);
  EXPECT_EQ(report.warning, "");
  EXPECT_EQ(Flatten(config), Expected());
  // Ties the table in Expected to the initial values of AppConfig, so the table, the shipped file
  // and the struct must change together.
  EXPECT_EQ(Flatten(config), Flatten(AppConfig{}));
}

TEST(ProfileLoader, NullConfigIsRefusedAndTouchesNothing) {
  LoadReport report;
  report.warning = "kept";
  // A null config makes LoadConfig return false before it writes to the report.
  EXPECT_FALSE(LoadConfig("", "", nullptr, &report));
  EXPECT_EQ(report.warning, "kept");
}

}  // namespace
}  // namespace hdd_sounds
