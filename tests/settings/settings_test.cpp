/*
 * Checks the C settings store, and in part the shader-presets store, against the files they use:
 * which path is chosen, how a file's members are read into the record, how each setter clamps or
 * refuses its value and saves at once, the exact text written, and how saves behave on read-only,
 * oversized, non-regular, linked or concurrently written files. Snapshot reads every getter into
 * one JSON object and Expected builds the defaults with changes laid over them, so each case
 * compares two objects. Store calls run inside RunInFreshProcess, since the store keeps its path
 * for the whole process once found; files are prepared and checked from the parent.
 */
#include "settings/quarnix_settings.h"
#include "settings/quarnix_shader_presets.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <csignal>
#include <cmath>
#include <functional>
#include <limits>
#include <string>

#include "tests/settings/test_support.h"

namespace quarnix::settings::test {
namespace {

using nlohmann::json;

// Every value the store answers with, keyed by field.
json Snapshot() {
  // The keys follow Expected, not the file's layout: width and height stand flat here though the
  // file nests them under graphics/resolution. A getter left out or a key misspelt shows up as a
  // key difference in EXPECT_EQ.
  return {
      {"fps", quarnix_settings_get_fps()},
      {"ui_scale", quarnix_settings_get_ui_scale()},
      {"width", quarnix_settings_get_resolution_width()},
      {"height", quarnix_settings_get_resolution_height()},
      {"target_mhz", quarnix_settings_get_target_mhz()},
      {"font_mode", quarnix_settings_get_font_mode()},
      {"shader_folder", quarnix_settings_get_shader_folder()},
      {"renderer_mode", quarnix_settings_get_renderer_mode()},
      {"last_shader", quarnix_settings_get_last_shader()},
      {"custom_ttf_path", quarnix_settings_get_custom_ttf_path()},
      {"screenshot_format", quarnix_settings_get_screenshot_format()},
      {"screenshot_jpg_quality", quarnix_settings_get_screenshot_jpg_quality()},
      {"screenshot_png_compression", quarnix_settings_get_screenshot_png_compression()},
      {"screenshot_bmp_use_rle", quarnix_settings_get_screenshot_bmp_use_rle()},
      {"screenshot_capture_with_opengl_shaders",
       quarnix_settings_get_screenshot_capture_with_opengl_shaders()},
      {"screenshot_capture_size_mode", quarnix_settings_get_screenshot_capture_size_mode()},
      {"mouse_capture_gain", quarnix_settings_get_mouse_capture_gain()},
      {"allow_mouse_capture_in_text_mode",
       quarnix_settings_get_allow_mouse_capture_in_text_mode()},
      {"window_x", quarnix_settings_get_window_x()},
      {"window_y", quarnix_settings_get_window_y()},
      {"hdd_sounds_enabled", quarnix_settings_get_hdd_sounds_enabled()},
      {"hdd_sounds_volume", quarnix_settings_get_hdd_sounds_volume()},
  };
}

// The built-in defaults, with `changes` (a JSON object text) laid over them.
json Expected(const char* changes = "{}") {
  // window_x and window_y default to INT_MIN, which the window-position test shows means no stored
  // position: such a coordinate is left out of the saved file.
  json expected = {
      {"fps", 60},
      {"ui_scale", 2.0},
      {"width", 800},
      {"height", 600},
      {"target_mhz", 12.0},
      {"font_mode", "ttf"},
      {"shader_folder", ""},
      {"renderer_mode", "hardware"},
      {"last_shader", ""},
      {"custom_ttf_path", ""},
      {"screenshot_format", 0},
      {"screenshot_jpg_quality", 90},
      {"screenshot_png_compression", 2},
      {"screenshot_bmp_use_rle", true},
      {"screenshot_capture_with_opengl_shaders", false},
      {"screenshot_capture_size_mode", 1},
      {"mouse_capture_gain", 1.0},
      {"allow_mouse_capture_in_text_mode", false},
      {"window_x", INT_MIN},
      {"window_y", INT_MIN},
      {"hdd_sounds_enabled", false},
      {"hdd_sounds_volume", 0.5},
  };
  // update overwrites only the named top-level keys; for example Expected(R"({"fps":24})") is the
  // defaults with fps 24. A key that is not one of Snapshot's names would be added as a new member
  // and make every comparison fail.
  expected.update(json::parse(changes));
  return expected;
}

// Points the store at `file` alone.
void UseSettingsFile(const std::string& file) {
  // Has effect only before the process's first store call; once the store has chosen its path,
  // later changes to the variable are not seen, as the first-start test shows.
  SetEnv("QUARNIX_SETTINGS_PATH", file.c_str());
}

// The settings file written with the defaults and no window position, byte for byte.
constexpr const char* kDefaultFileText = R"({
  "audio": {
    "hdd_sounds_enabled": false,
    "hdd_sounds_volume": 0.5
  },
  "graphics": {
    "allow_mouse_capture_in_text_mode": false,
    "custom_ttf_path": "",
    "font_mode": "ttf",
    "fps": 60,
    "last_shader": "",
    "mouse_capture_gain": 1.0,
    "renderer_mode": "hardware",
    "resolution": {
      "height": 600,
      "width": 800
    },
    "screenshot_bmp_use_rle": true,
    "screenshot_capture_size_mode": 1,
    "screenshot_capture_with_opengl_shaders": false,
    "screenshot_format": 0,
    "screenshot_jpg_quality": 90,
    "screenshot_png_compression": 2,
    "shader_folder": "",
    "target_mhz": 12.0,
    "ui_scale": 2.0
  }
})";

// Nothing is loaded or saved in this process, so every getter answers its built-in default without
// any file.
TEST(SettingsStore, AnswersDefaultsBeforeAnyLoad) {
  RunInFreshProcess([] { EXPECT_EQ(Snapshot(), Expected()); });
}

// The order the cases prove: a non-empty QUARNIX_SETTINGS_PATH as given; else, under USERPROFILE
// (or HOME when USERPROFILE is empty or unset), Documents/quarnix/settings.json, then
// quarnix/settings.json, then quarnix_settings.json, the first that exists; the first candidate
// when none exists; and ./quarnix_settings.json when neither variable is set and that file is in
// the working folder.
TEST(SettingsStore, LocatesTheFileInOrder) {
  struct Case {
    const char* name;
    const char* settings_path;  // QUARNIX_SETTINGS_PATH; null: unset
    // Only a leading "@" is replaced, by expand below, so the table can name paths before the
    // scenario folder exists; "" keeps the variable set but empty, which differs from null.
    const char* userprofile;    // "@" stands for the scenario folder; null: unset
    const char* home;
    // The "first wins" case makes a folder at the first candidate, showing that any entry there,
    // not only a regular file, counts as existing.
    const char* existing;  // entries made before the first call, ';'-separated; a final '/'
                           // makes a folder
    const char* expected;  // relative to the scenario folder (where the process runs)
  };
  // The explicit-path case shows the path is returned as given, its ".." kept, with no
  // normalising.
  const Case cases[] = {
      {"nothing exists: first candidate", nullptr, "@", nullptr, "",
       "@/Documents/quarnix/settings.json"},
      {"only the third exists", nullptr, "@", nullptr, "quarnix_settings.json",
       "@/quarnix_settings.json"},
      {"second wins over third", nullptr, "@", nullptr,
       "quarnix/settings.json;quarnix_settings.json", "@/quarnix/settings.json"},
      {"first wins, any entry counts", nullptr, "@", nullptr,
       "Documents/quarnix/settings.json/;quarnix_settings.json",
       "@/Documents/quarnix/settings.json"},
      {"explicit path unchanged", "@/cfg/../my.json", "@", nullptr, "quarnix_settings.json",
       "@/cfg/../my.json"},
      {"explicit path empty counts as unset", "", "@", nullptr, "quarnix_settings.json",
       "@/quarnix_settings.json"},
      {"USERPROFILE empty: HOME", nullptr, "", "@", "quarnix/settings.json",
       "@/quarnix/settings.json"},
      {"neither: the working folder", nullptr, nullptr, nullptr, "quarnix_settings.json",
       "./quarnix_settings.json"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string root = dir.path().string();
    // An empty text stays empty, so the "empty counts as unset" cases really set the variable to
    // an empty value.
    auto expand = [&](const char* text) -> std::string {
      std::string s = text;
      if (!s.empty() && s[0] == '@') s = root + s.substr(1);
      return s;
    };
    RunInFreshProcess([&] {
      // chdir happens in the child so the parent's working folder stays; the last case's expected
      // "./quarnix_settings.json" is relative to this folder.
      ASSERT_EQ(::chdir(root.c_str()), 0);
      std::stringstream entries(c.existing);
      // An empty "existing" text gives getline no entry at all, so back() below never sees an
      // empty string.
      for (std::string entry; std::getline(entries, entry, ';');) {
        if (entry.back() == '/') {
          fs::create_directories(dir / entry);
        } else {
          WriteFile(dir / entry, "{}");
        }
      }
      // The variables are set after the entries are made and before the first store call, because
      // the store searches only once.
      SetEnv("QUARNIX_SETTINGS_PATH", c.settings_path ? expand(c.settings_path).c_str() : nullptr);
      SetEnv("USERPROFILE", c.userprofile ? expand(c.userprofile).c_str() : nullptr);
      SetEnv("HOME", c.home ? expand(c.home).c_str() : nullptr);
      // get_path is the first store call here, so the search runs at this point, with the entries
      // and variables just set.
      EXPECT_EQ(std::string(quarnix_settings_get_path()), expand(c.expected));
    });
  }
}

// A first start with no file: load reports 0 and makes the Documents/quarnix folder but not the
// file; the first setter then writes the file there.
TEST(SettingsStore, FirstStartCreatesTheFolderThenTheFileAndKeepsThePath) {
  TempDir dir;
  RunInFreshProcess([&] {
    SetEnv("QUARNIX_SETTINGS_PATH", nullptr);
    SetEnv("USERPROFILE", dir.path().c_str());
    // 0 means no file was read; the record keeps the defaults, as the next checks confirm.
    EXPECT_EQ(quarnix_settings_load(), 0);
    EXPECT_TRUE(fs::is_directory(dir / "Documents/quarnix"));
    EXPECT_FALSE(fs::exists(dir / "Documents/quarnix/settings.json"));
    EXPECT_EQ(Snapshot(), Expected());

    // Every setter saves at once, so the file exists right after this call with the new fps.
    quarnix_settings_set_fps(30);
    EXPECT_EQ(json::parse(ReadFile(dir / "Documents/quarnix/settings.json"))["graphics"]["fps"],
              30);

    // Fixed for the process: a file that appears later at a better candidate is not seen.
    WriteFile(dir / "quarnix_settings.json", "{}");
    // Neither the new file at a later candidate nor the changed USERPROFILE is seen: the path
    // found at the first call holds for the process.
    SetEnv("USERPROFILE", "/nonexistent");
    EXPECT_EQ(std::string(quarnix_settings_get_path()), dir / "Documents/quarnix/settings.json");
  });
}

// A bare name in QUARNIX_SETTINGS_PATH resolves against the working folder; the first load finds
// nothing (0), the setter creates the file, and the second load reads it (1).
TEST(SettingsStore, BareFileNameIsInTheWorkingFolder) {
  TempDir dir;
  RunInFreshProcess([&] {
    ASSERT_EQ(::chdir(dir.path().c_str()), 0);
    UseSettingsFile("mine.json");
    EXPECT_EQ(quarnix_settings_load(), 0);
    quarnix_settings_set_fps(42);
    EXPECT_EQ(quarnix_settings_load(), 1);
    EXPECT_EQ(quarnix_settings_get_fps(), 42);
    EXPECT_TRUE(fs::is_regular_file(dir / "mine.json"));
  });
}

// The cases show load's rules: integers are cut toward zero and saturated to 32 bits, and true
// reads as 1; yet true is no double and a number is no bool; a non-object root or section and
// unknown members are passed over; the first member of the wrong type stops reading, so it and
// every later member, audio included, stay default.
TEST(SettingsStore, LoadsFilesAsTheyStand) {
  struct Case {
    const char* name;
    const char* file;
    const char* changes;  // expected values over the defaults
  };
  // Worked numbers: 1e20 saturates to INT_MAX 2147483647 and -5000000000 to INT_MIN; capture size
  // mode 5 is clamped by the getter to 1, the default, so its changes are empty; the byte-order
  // mark is skipped and the text after the first value ignored.
  const Case cases[] = {
      {"fraction cut toward zero", R"({"graphics":{"fps":59.9}})", R"({"fps":59})"},
      {"true as 1", R"({"graphics":{"fps":true}})", R"({"fps":1})"},
      {"negative fraction", R"({"graphics":{"fps":-2.7}})", R"({"fps":-2})"},
      {"beyond 32 bits saturates", R"({"graphics":{"fps":1e20,"resolution":{"width":-5000000000}}})",
       R"({"fps":2147483647,"width":-2147483648})"},
      {"every member",
       R"({"graphics":{"fps":75,"ui_scale":1.5,"target_mhz":8,"font_mode":"pixel",
           "shader_folder":"s","renderer_mode":"software","last_shader":"l.glsl",
           "custom_ttf_path":"f.ttf","screenshot_format":1,"screenshot_jpg_quality":50,
           "screenshot_png_compression":7,"screenshot_bmp_use_rle":false,
           "screenshot_capture_with_opengl_shaders":true,"screenshot_capture_size_mode":0,
           "mouse_capture_gain":0.25,"allow_mouse_capture_in_text_mode":true,
           "resolution":{"width":1024,"height":768},"window_x":-10,"window_y":20},
           "audio":{"hdd_sounds_enabled":true,"hdd_sounds_volume":0.75}})",
       R"({"fps":75,"ui_scale":1.5,"target_mhz":8.0,"font_mode":"pixel","shader_folder":"s",
           "renderer_mode":"software","last_shader":"l.glsl","custom_ttf_path":"f.ttf",
           "screenshot_format":1,"screenshot_jpg_quality":50,"screenshot_png_compression":7,
           "screenshot_bmp_use_rle":false,"screenshot_capture_with_opengl_shaders":true,
           "screenshot_capture_size_mode":0,"mouse_capture_gain":0.25,
           "allow_mouse_capture_in_text_mode":true,"width":1024,"height":768,"window_x":-10,
           "window_y":20,"hdd_sounds_enabled":true,"hdd_sounds_volume":0.75})"},
      {"out-of-range values: getters clamp", R"({"graphics":{"screenshot_jpg_quality":250,
           "screenshot_format":-4,"screenshot_png_compression":12}})",
       R"({"screenshot_jpg_quality":100,"screenshot_format":0,"screenshot_png_compression":9})"},
      {"capture size mode clamped", R"({"graphics":{"screenshot_capture_size_mode":5}})", "{}"},
      {"empty modes read as defaults", R"({"graphics":{"font_mode":"","renderer_mode":""}})",
       "{}"},
      {"byte-order mark, then text after the value",
       "\xEF\xBB\xBF{\"audio\":{\"hdd_sounds_volume\":0.1}}\nnot json", R"({"hdd_sounds_volume":0.1})"},
      {"array root: all defaults", "[1, 2]", "{}"},
      {"empty object", "{}", "{}"},
      {"string root", "\"text\"", "{}"},
      {"graphics not an object, audio still read",
       R"({"graphics":[1],"audio":{"hdd_sounds_enabled":true}})", R"({"hdd_sounds_enabled":true})"},
      {"resolution not an object is passed over",
       R"({"graphics":{"resolution":7,"window_x":3}})", R"({"window_x":3})"},
      {"unknown members ignored", R"({"video":{"fps":1},"graphics":{"fpx":2,"fps":3}})",
       R"({"fps":3})"},
      // A member of the wrong type ends the reading; later members and "audio" stay default.
      {"type error at the first member", R"({"graphics":{"fps":"60","ui_scale":3.0},
           "audio":{"hdd_sounds_enabled":true}})", "{}"},
      {"type error after ui_scale", R"({"graphics":{"ui_scale":3.0,"font_mode":5,
           "shader_folder":"s"},"audio":{"hdd_sounds_enabled":true}})", R"({"ui_scale":3.0})"},
      {"true is no double", R"({"graphics":{"fps":24,"ui_scale":true,"target_mhz":6}})",
       R"({"fps":24})"},
      {"number is no bool", R"({"graphics":{"screenshot_bmp_use_rle":1}})", "{}"},
      {"type error in resolution", R"({"graphics":{"resolution":{"width":640,"height":null},
           "window_x":1},"audio":{"hdd_sounds_enabled":true}})", R"({"width":640})"},
      {"type error in audio", R"({"graphics":{"fps":1},"audio":{"hdd_sounds_enabled":"yes",
           "hdd_sounds_volume":0.9}})", R"({"fps":1})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    RunInFreshProcess([&] {
      UseSettingsFile(dir / "settings.json");
      WriteFile(dir / "settings.json", c.file);
      // This setter saves the defaults with fps 5 over the prepared file, so the file is written
      // again next; the expected values then show load starts from the defaults, not from the
      // record.
      quarnix_settings_set_fps(5);  // a value held before the load plays no part
      WriteFile(dir / "settings.json", c.file);
      // load answers 1 for every case here, the type-error and non-object ones included: the file
      // parsed, however little of it was used.
      EXPECT_EQ(quarnix_settings_load(), 1);
      EXPECT_EQ(Snapshot(), Expected(c.changes));
    });
  }
}

// A file that cannot be read as JSON (empty, cut short, a comment, a number too large for a
// double, and the last text) makes load answer 0 and keep the record of the earlier load instead
// of going back to the defaults.
TEST(SettingsStore, UnreadableFileKeepsTheRecord) {
  const char* bad_files[] = {"", "{", "// comment\n{}", R"({"graphics":{"fps":1e400}})",
                             "{\"graphics\":{\"font_mode\":\"\xff\"}}"};
  for (const char* bad : bad_files) {
    SCOPED_TRACE(bad);
    TempDir dir;
    RunInFreshProcess([&] {
      UseSettingsFile(dir / "settings.json");
      WriteFile(dir / "settings.json", R"({"graphics":{"fps":33}})");
      // The first load sets fps 33 so the failing load can be seen to keep it.
      ASSERT_EQ(quarnix_settings_load(), 1);
      WriteFile(dir / "settings.json", bad);
      EXPECT_EQ(quarnix_settings_load(), 0);
      EXPECT_EQ(Snapshot(), Expected(R"({"fps":33})"));
    });
  }
  TempDir dir;
  RunInFreshProcess([&] {
    // A folder at the path also makes load answer 0; nothing was loaded before, so the defaults
    // stand.
    fs::create_directories(dir / "settings.json");  // a folder where the file should be
    UseSettingsFile(dir / "settings.json");
    EXPECT_EQ(quarnix_settings_load(), 0);
    EXPECT_EQ(Snapshot(), Expected());
  });
}

// Every setter saves at once; each case gives both the getter's answer and the saved member.
// Integer setters clamp: format to 0..2 (7 becomes 2), JPEG quality to 1..100, PNG compression to
// 0..9, capture size mode to 0..1. fps -7 and target_mhz 0 are kept as given, and a null text
// leaves the field at its default.
TEST(SettingsStore, SettersStoreWithTheirRulesAndSaveAtOnce) {
  struct Case {
    const char* name;
    std::function<void()> set;
    const char* changes;        // expected values over the defaults
    // A pointer such as /graphics/resolution names a whole sub-object, compared with file_value as
    // one object.
    const char* file_member;    // JSON pointer into the saved file
    json file_value;
  };
  const Case cases[] = {
      {"fps", [] { quarnix_settings_set_fps(-7); }, R"({"fps":-7})", "/graphics/fps", -7},
      {"ui_scale", [] { quarnix_settings_set_ui_scale(1.25); }, R"({"ui_scale":1.25})",
       "/graphics/ui_scale", 1.25},
      {"resolution", [] { quarnix_settings_set_resolution(640, 480); },
       R"({"width":640,"height":480})", "/graphics/resolution", {{"width", 640}, {"height", 480}}},
      {"target_mhz", [] { quarnix_settings_set_target_mhz(0.0); }, R"({"target_mhz":0.0})",
       "/graphics/target_mhz", 0.0},
      {"format -1", [] { quarnix_settings_set_screenshot_format(-1); }, "{}",
       "/graphics/screenshot_format", 0},
      {"format 7", [] { quarnix_settings_set_screenshot_format(7); },
       R"({"screenshot_format":2})", "/graphics/screenshot_format", 2},
      {"format 1", [] { quarnix_settings_set_screenshot_format(1); },
       R"({"screenshot_format":1})", "/graphics/screenshot_format", 1},
      {"jpg 0", [] { quarnix_settings_set_screenshot_jpg_quality(0); },
       R"({"screenshot_jpg_quality":1})", "/graphics/screenshot_jpg_quality", 1},
      {"jpg 250", [] { quarnix_settings_set_screenshot_jpg_quality(250); },
       R"({"screenshot_jpg_quality":100})", "/graphics/screenshot_jpg_quality", 100},
      {"jpg 55", [] { quarnix_settings_set_screenshot_jpg_quality(55); },
       R"({"screenshot_jpg_quality":55})", "/graphics/screenshot_jpg_quality", 55},
      {"png -3", [] { quarnix_settings_set_screenshot_png_compression(-3); },
       R"({"screenshot_png_compression":0})", "/graphics/screenshot_png_compression", 0},
      {"png 12", [] { quarnix_settings_set_screenshot_png_compression(12); },
       R"({"screenshot_png_compression":9})", "/graphics/screenshot_png_compression", 9},
      {"size mode -1", [] { quarnix_settings_set_screenshot_capture_size_mode(-1); },
       R"({"screenshot_capture_size_mode":0})", "/graphics/screenshot_capture_size_mode", 0},
      {"size mode 2", [] { quarnix_settings_set_screenshot_capture_size_mode(2); }, "{}",
       "/graphics/screenshot_capture_size_mode", 1},
      {"bmp rle", [] { quarnix_settings_set_screenshot_bmp_use_rle(false); },
       R"({"screenshot_bmp_use_rle":false})", "/graphics/screenshot_bmp_use_rle", false},
      {"capture with shaders", [] { quarnix_settings_set_screenshot_capture_with_opengl_shaders(true); },
       R"({"screenshot_capture_with_opengl_shaders":true})",
       "/graphics/screenshot_capture_with_opengl_shaders", true},
      {"mouse gain", [] { quarnix_settings_set_mouse_capture_gain(3.5); },
       R"({"mouse_capture_gain":3.5})", "/graphics/mouse_capture_gain", 3.5},
      {"text-mode capture", [] { quarnix_settings_set_allow_mouse_capture_in_text_mode(true); },
       R"({"allow_mouse_capture_in_text_mode":true})",
       "/graphics/allow_mouse_capture_in_text_mode", true},
      {"sounds on", [] { quarnix_settings_set_hdd_sounds_enabled(true); },
       R"({"hdd_sounds_enabled":true})", "/audio/hdd_sounds_enabled", true},
      {"volume", [] { quarnix_settings_set_hdd_sounds_volume(0.0); },
       R"({"hdd_sounds_volume":0.0})", "/audio/hdd_sounds_volume", 0.0},
      {"font mode NULL", [] { quarnix_settings_set_font_mode(nullptr); }, "{}",
       "/graphics/font_mode", "ttf"},
      {"font mode", [] { quarnix_settings_set_font_mode("pixel"); }, R"({"font_mode":"pixel"})",
       "/graphics/font_mode", "pixel"},
      {"renderer NULL", [] { quarnix_settings_set_renderer_mode(nullptr); }, "{}",
       "/graphics/renderer_mode", "hardware"},
      {"shader folder NULL", [] { quarnix_settings_set_shader_folder(nullptr); }, "{}",
       "/graphics/shader_folder", ""},
      {"last shader", [] { quarnix_settings_set_last_shader("a b/ü.glsl"); },
       R"({"last_shader":"a b/ü.glsl"})", "/graphics/last_shader", "a b/ü.glsl"},
      {"ttf path", [] { quarnix_settings_set_custom_ttf_path("x.ttf"); },
       R"({"custom_ttf_path":"x.ttf"})", "/graphics/custom_ttf_path", "x.ttf"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    RunInFreshProcess([&] {
      UseSettingsFile(dir / "settings.json");
      c.set();
      EXPECT_EQ(Snapshot(), Expected(c.changes));
      const json saved = json::parse(ReadFile(dir / "settings.json"));
      EXPECT_EQ(saved.at(json::json_pointer(c.file_member)), c.file_value);
      // 17 counts the graphics members of kDefaultFileText, resolution as one; window_x and
      // window_y are added only once a position is stored.
      EXPECT_EQ(saved["graphics"].size(), 17u) << "every graphics member but the window position";
    });
  }
}

// An empty font or renderer mode is stored and saved as empty while the getters answer the
// default; the getters write nothing, but the next save by any setter writes the defaults in their
// place.
TEST(SettingsStore, EmptyModeReadsAsDefaultWithoutSaving) {
  TempDir dir;
  RunInFreshProcess([&] {
    UseSettingsFile(dir / "settings.json");
    quarnix_settings_set_font_mode("");
    quarnix_settings_set_renderer_mode("");
    const std::string saved = ReadFile(dir / "settings.json");
    EXPECT_EQ(json::parse(saved)["graphics"]["font_mode"], "");
    EXPECT_STREQ(quarnix_settings_get_font_mode(), "ttf");
    EXPECT_STREQ(quarnix_settings_get_renderer_mode(), "hardware");
    EXPECT_EQ(ReadFile(dir / "settings.json"), saved);  // the getters saved nothing
    quarnix_settings_set_fps(61);                         // the next save carries the defaults
    const json now = json::parse(ReadFile(dir / "settings.json"));
    EXPECT_EQ(now["graphics"]["font_mode"], "ttf");
    EXPECT_EQ(now["graphics"]["renderer_mode"], "hardware");
  });
}

// INT_MIN means no position, per coordinate: that coordinate is left out of the file while the
// other is still written, and its getter answers INT_MIN.
TEST(SettingsStore, WindowPositionIsWrittenOnlyWhenStored) {
  struct Case {
    int x, y;
    bool has_x, has_y;
  };
  const Case cases[] = {{10, 20, true, true}, {INT_MIN, 5, false, true}, {7, INT_MIN, true, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.x << "," << c.y);
    TempDir dir;
    RunInFreshProcess([&] {
      UseSettingsFile(dir / "settings.json");
      quarnix_settings_set_window_position(c.x, c.y);
      EXPECT_EQ(quarnix_settings_get_window_x(), c.x);
      EXPECT_EQ(quarnix_settings_get_window_y(), c.y);
      const json g = json::parse(ReadFile(dir / "settings.json"))["graphics"];
      EXPECT_EQ(g.contains("window_x"), c.has_x);
      EXPECT_EQ(g.contains("window_y"), c.has_y);
      // value() falls back to INT_MIN for an absent member, so one check covers both a written and
      // an omitted coordinate.
      EXPECT_EQ(g.value("window_x", INT_MIN), c.x);
      EXPECT_EQ(g.value("window_y", INT_MIN), c.y);
    });
  }
}

// save writes keys sorted, with two-space indents and no newline after the closing brace, as
// kDefaultFileText shows; it answers 1 on success.
TEST(SettingsStore, SavedFileIsByteExact) {
  TempDir dir;
  RunInFreshProcess([&] {
    UseSettingsFile(dir / "settings.json");
    EXPECT_EQ(quarnix_settings_save(), 1);
    EXPECT_EQ(ReadFile(dir / "settings.json"), kDefaultFileText);

    // Numbers in their shortest form with a fraction, only the JSON escapes in texts, unknown
    // members of the old file dropped.
    WriteFile(dir / "settings.json", R"({"graphics":{"fps":30,"extra":1},"other":{}})");
    // The load drops "extra" and "other"; each setter below then saves, and every save rewrites
    // the whole file from the record.
    ASSERT_EQ(quarnix_settings_load(), 1);
    quarnix_settings_set_target_mhz(12.25);
    quarnix_settings_set_ui_scale(0.1);
    quarnix_settings_set_last_shader("C:\\sh\"a\td\x01/\xC3\xA9.glsl");
    quarnix_settings_set_window_position(-3, 4);
    // The expected text is split around the non-ASCII bytes so the raw strings hold only ASCII.
    // Whole numbers carry ".0" (1.0, 2.0), 0.1 and 12.25 are written in their shortest form, and
    // the window position now appears, sorted after ui_scale.
    const std::string expected = R"({
  "audio": {
    "hdd_sounds_enabled": false,
    "hdd_sounds_volume": 0.5
  },
  "graphics": {
    "allow_mouse_capture_in_text_mode": false,
    "custom_ttf_path": "",
    "font_mode": "ttf",
    "fps": 30,
    "last_shader": "C:\\sh\"a\td\u0001/)"
                                 "\xC3\xA9"
                                 R"(.glsl",
    "mouse_capture_gain": 1.0,
    "renderer_mode": "hardware",
    "resolution": {
      "height": 600,
      "width": 800
    },
    "screenshot_bmp_use_rle": true,
    "screenshot_capture_size_mode": 1,
    "screenshot_capture_with_opengl_shaders": false,
    "screenshot_format": 0,
    "screenshot_jpg_quality": 90,
    "screenshot_png_compression": 2,
    "shader_folder": "",
    "target_mhz": 12.25,
    "ui_scale": 0.1,
    "window_x": -3,
    "window_y": 4
  }
})";
    EXPECT_EQ(ReadFile(dir / "settings.json"), expected);
  });
}

// Clamping happens in the getter only: a loaded JPEG quality of 250 reads as 100 yet is saved back
// as 250, while capture size mode 5 is saved as 1.
TEST(SettingsStore, OutOfRangeLoadedValuesAreSavedAsStored) {
  TempDir dir;
  RunInFreshProcess([&] {
    UseSettingsFile(dir / "settings.json");
    WriteFile(dir / "settings.json",
              R"({"graphics":{"screenshot_jpg_quality":250,"screenshot_capture_size_mode":5}})");
    ASSERT_EQ(quarnix_settings_load(), 1);
    EXPECT_EQ(quarnix_settings_get_screenshot_jpg_quality(), 100);
    ASSERT_EQ(quarnix_settings_save(), 1);
    const json g = json::parse(ReadFile(dir / "settings.json"))["graphics"];
    EXPECT_EQ(g["screenshot_jpg_quality"], 250);
    EXPECT_EQ(g["screenshot_capture_size_mode"], 1);
  });
}

// A value the file could not hold (infinity or NaN would be written as null and reset members
// at the next load; text that is not UTF-8 cannot be serialised) is refused and changes nothing.
TEST(SettingsStore, SettersRefuseValuesTheFileCannotHold) {
  // Each refused call answers 0, leaves the record and the file byte for byte as they were, and a
  // reload still finds fps 24.
  const double inf = std::numeric_limits<double>::infinity();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    const char* name;
    std::function<int()> set;
  };
  const Case cases[] = {
      {"ui_scale inf", [&] { return quarnix_settings_set_ui_scale(inf); }},
      {"ui_scale -inf", [&] { return quarnix_settings_set_ui_scale(-inf); }},
      {"target_mhz nan", [&] { return quarnix_settings_set_target_mhz(nan); }},
      {"mouse gain inf", [&] { return quarnix_settings_set_mouse_capture_gain(inf); }},
      {"volume nan", [&] { return quarnix_settings_set_hdd_sounds_volume(nan); }},
      {"font mode", [] { return quarnix_settings_set_font_mode("\xff"); }},
      {"renderer mode", [] { return quarnix_settings_set_renderer_mode("a\xC3"); }},
      {"shader folder", [] { return quarnix_settings_set_shader_folder("\xC0\x80"); }},
      {"last shader", [] { return quarnix_settings_set_last_shader("x\xED\xA0\x80"); }},
      {"ttf path", [] { return quarnix_settings_set_custom_ttf_path("\xF8\x88\x80\x80\x80"); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    RunInFreshProcess([&] {
      UseSettingsFile(dir / "settings.json");
      // This save makes a file whose bytes can be compared after the refused call.
      quarnix_settings_set_fps(24);
      const std::string before = ReadFile(dir / "settings.json");
      EXPECT_EQ(c.set(), 0);
      EXPECT_EQ(Snapshot(), Expected(R"({"fps":24})"));
      EXPECT_EQ(ReadFile(dir / "settings.json"), before);
      // The reload shows the file holds nothing of the refused value.
      EXPECT_EQ(quarnix_settings_load(), 1);
      EXPECT_EQ(Snapshot(), Expected(R"({"fps":24})"));
    });
  }
  TempDir dir;
  RunInFreshProcess([&] {
    UseSettingsFile(dir / "settings.json");
    // Finite negatives and an empty text are accepted with 1; -0.5 is stored as given.
    EXPECT_EQ(quarnix_settings_set_ui_scale(-0.5), 1);
    EXPECT_EQ(quarnix_settings_set_font_mode(""), 1);
    EXPECT_EQ(quarnix_settings_get_ui_scale(), -0.5);
  });
}

// A save that fails at any step reports 0 and leaves the previous file whole; the setter's new
// value stays in memory.
TEST(SettingsStore, FailedSaveKeepsThePreviousFile) {
  // The first child writes fps 24 with normal rights; the second drops root privileges, makes the
  // save fail, and sets fps 48. Afterwards the file still holds fps 24 and no ".tmp" entry is left
  // anywhere in the folder.
  struct Case {
    const char* name;
    // Makes the save fail and returns the settings path to use.
    std::function<std::string(const TempDir&)> prepare;
  };
  const Case cases[] = {
      {"read-only file",
       [](const TempDir& dir) {
         ::chmod((dir / "cfg/settings.json").c_str(), 0444);
         return dir / "cfg/settings.json";
       }},
      {"read-only file in a read-only folder",
       [](const TempDir& dir) {
         ::chmod((dir / "cfg/settings.json").c_str(), 0444);
         ::chmod((dir / "cfg").c_str(), 0555);
         return dir / "cfg/settings.json";
       }},
      {"full disk (the file size limit stands in for it)",
       [](const TempDir& dir) {
         // Ignoring SIGXFSZ turns a write past the size limit into a failed write instead of
         // killing the process, so save can answer 0.
         std::signal(SIGXFSZ, SIG_IGN);
         // A 16-byte limit is far below any settings file, which is several hundred bytes with the
         // defaults, so the write fails partway.
         const rlimit tiny{16, 16};
         ::setrlimit(RLIMIT_FSIZE, &tiny);
         return dir / "cfg/settings.json";
       }},
      {"folder in the way",
       [](const TempDir& dir) {
         // Writing cfg/blocked/inner makes cfg/blocked a non-empty folder, and the settings path
         // is pointed at that folder.
         WriteFile(dir / "cfg/blocked/inner", "x");
         return dir / "cfg/blocked";
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    RunInFreshProcess([&] {
      UseSettingsFile(dir / "cfg/settings.json");
      quarnix_settings_set_fps(24);
    });
    const std::string before = ReadFile(dir / "cfg/settings.json");
    ASSERT_FALSE(before.empty());
    RunInFreshProcess([&] {
      // Root could write the read-only file and folder anyway; when privileges cannot be dropped
      // the scenario only prints, and the parent's checks still hold since nothing was changed.
      if (!DropRootPrivileges(dir.path())) {
        std::printf("cannot drop root privileges, scenario skipped\n");
        return;
      }
      // prepare runs inside the child so the chmod, the size limit and the signal setting touch
      // only this process.
      UseSettingsFile(c.prepare(dir));
      // The new value stays in the record although the save fails, as the getter shows.
      quarnix_settings_set_fps(48);
      EXPECT_EQ(quarnix_settings_get_fps(), 48);
      EXPECT_EQ(quarnix_settings_save(), 0);
    });
    // Checked in the parent after the child has ended, with the rights and limits of the parent.
    EXPECT_EQ(ReadFile(dir / "cfg/settings.json"), before);
    for (const auto& entry : fs::recursive_directory_iterator(dir.path())) {
      EXPECT_NE(entry.path().extension(), ".tmp") << entry.path();
    }
  }
}

// A prepared shared configuration: the folder takes no new entries, the files in it may be
// written. Both stores then write their files in place.
TEST(SettingsStore, ReadOnlyFolderWithWritableFilesIsWrittenInPlace) {
  // The first child creates both files; the second, in a folder made 0555, must save them without
  // making new entries, and the unchanged inode numbers show each file was written in place.
  TempDir dir;
  RunInFreshProcess([&] {
    UseSettingsFile(dir / "cfg/settings.json");
    quarnix_settings_set_fps(24);
    const char* names[] = {"CURVATURE"};
    const float values[] = {0.25f};
    // set_params also saves, so both files exist when this child ends; the presets file lies
    // beside the settings file as shaders_presets.json.
    quarnix_shader_presets_set_params("crt.glsl", names, values, 1);
  });
  struct stat settings_before {}, presets_before {};
  ASSERT_EQ(::stat((dir / "cfg/settings.json").c_str(), &settings_before), 0);
  ASSERT_EQ(::stat((dir / "cfg/shaders_presets.json").c_str(), &presets_before), 0);
  RunInFreshProcess([&] {
    if (!DropRootPrivileges(dir.path())) {
      std::printf("cannot drop root privileges, scenario skipped\n");
      return;
    }
    ::chmod((dir / "cfg").c_str(), 0555);
    UseSettingsFile(dir / "cfg/settings.json");
    quarnix_settings_set_fps(48);
    EXPECT_EQ(quarnix_settings_save(), 1);
    const char* names[] = {"CURVATURE"};
    const float values[] = {0.5f};
    quarnix_shader_presets_set_params("crt.glsl", names, values, 1);
    EXPECT_EQ(quarnix_shader_presets_save(), 1);
  });
  EXPECT_EQ(json::parse(ReadFile(dir / "cfg/settings.json"))["graphics"]["fps"], 48);
  EXPECT_EQ(json::parse(ReadFile(dir / "cfg/shaders_presets.json"))["presets"]["crt.glsl"]
                       ["CURVATURE"],
            0.5);
  struct stat settings_after {}, presets_after {};
  ASSERT_EQ(::stat((dir / "cfg/settings.json").c_str(), &settings_after), 0);
  ASSERT_EQ(::stat((dir / "cfg/shaders_presets.json").c_str(), &presets_after), 0);
  // The same inode means the existing file was written, not replaced by a new file renamed over
  // it.
  EXPECT_EQ(settings_after.st_ino, settings_before.st_ino);
  EXPECT_EQ(presets_after.st_ino, presets_before.st_ino);
}

// Only a regular file is read or written: anything else at the path is refused at once and
// left as it is (with /dev/null, nothing is kept). A FIFO without a writer must not make a
// load or a save wait.
TEST(SettingsStore, EntriesThatAreNotRegularFilesAreRefused) {
  // The entry is made in the parent; in the child load and save both answer 0 while the record
  // keeps fps 90, and afterwards symlink_status, which reads the entry itself, still finds the
  // same type.
  struct Case {
    const char* name;
    // Puts the entry in place and returns its path.
    std::function<std::string(const TempDir&)> make;
    fs::file_type type;
  };
  const Case cases[] = {
      {"FIFO",
       [](const TempDir& dir) {
         ::mkfifo((dir / "settings.json").c_str(), 0600);
         return dir / "settings.json";
       },
       fs::file_type::fifo},
      {"folder",
       [](const TempDir& dir) {
         fs::create_directories(dir / "settings.json");
         return dir / "settings.json";
       },
       fs::file_type::directory},
      {"device", [](const TempDir&) { return std::string("/dev/null"); },
       fs::file_type::character},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string path = c.make(dir);
    RunInFreshProcess([&] {
      // A failure to drop privileges fails the case here rather than skipping it.
      ASSERT_TRUE(DropRootPrivileges(dir.path()));
      UseSettingsFile(path);
      EXPECT_EQ(quarnix_settings_load(), 0);
      quarnix_settings_set_fps(90);
      EXPECT_EQ(quarnix_settings_save(), 0);
      EXPECT_EQ(quarnix_settings_get_fps(), 90);
    });
    EXPECT_EQ(fs::symlink_status(path).type(), c.type);
  }

  // The presets file is held to the same rule.
  TempDir dir;
  ::mkfifo((dir / "shaders_presets.json").c_str(), 0600);
  // The FIFO has no writer, so this child only finishes if neither presets call waits on it.
  RunInFreshProcess([&] {
    // Only the settings path is set; the presets file is looked for in the same folder as
    // shaders_presets.json.
    UseSettingsFile(dir / "settings.json");
    EXPECT_EQ(quarnix_shader_presets_load(), 0);
    const char* names[] = {"p"};
    const float values[] = {1};
    quarnix_shader_presets_set_params("crt.glsl", names, values, 1);
    EXPECT_EQ(quarnix_shader_presets_save(), 0);
  });
  EXPECT_TRUE(fs::is_fifo(dir / "shaders_presets.json"));
}

// A settings file that is a symbolic link stays a link: the file it names is written, also
// when it does not exist yet (a dangling link). When the named file's folder is missing the
// save is refused and the link stays as it was.
TEST(SettingsStore, LinksAreWrittenThroughToTheFileTheyName) {
  // Relative targets count from cfg, the link's folder. For "link to a link", cfg/settings.json
  // names chain.json, which names ../real/chained.json, so the file appears at real/chained.json.
  // A dangling target is created; a target in a missing folder makes save answer 0 and no folder
  // is made.
  struct Case {
    const char* name;
    const char* link_target;  // relative targets count from the link's folder
    const char* written;      // where the file appears, or nullptr when the save is refused
  };
  const Case cases[] = {
      {"link to a file", "../real/settings.json", "real/settings.json"},
      {"dangling link", "../real/new.json", "real/new.json"},
      {"link to a link", "chain.json", "real/chained.json"},
      {"dangling link into a missing folder", "../missing/settings.json", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    WriteFile(dir / "real/settings.json", "{}");
    fs::create_directories(dir / "cfg");
    // cfg/chain.json is made in every case, but only the "link to a link" case points at it.
    fs::create_symlink("../real/chained.json", dir / "cfg/chain.json");
    fs::create_symlink(c.link_target, dir / "cfg/settings.json");
    RunInFreshProcess([&] {
      UseSettingsFile(dir / "cfg/settings.json");
      quarnix_settings_set_fps(90);
      EXPECT_EQ(quarnix_settings_save(), c.written != nullptr ? 1 : 0);
    });
    EXPECT_TRUE(fs::is_symlink(dir / "cfg/settings.json"));
    // The link's own target text is compared, so both its kind and what it names stay as they
    // were.
    EXPECT_EQ(fs::read_symlink(dir / "cfg/settings.json"), c.link_target);
    if (c.written != nullptr) {
      EXPECT_EQ(json::parse(ReadFile(dir / c.written))["graphics"]["fps"], 90);
    } else {
      EXPECT_FALSE(fs::exists(dir / "missing"));
    }
  }
}

// Two processes save the same settings file over and over while a reader watches it, and the
// writers are killed at any moment. Each writer uses a temporary file of its own, so neither
// removes or renames the other's: every read sees a whole file, and a killed writer leaves the
// previous one whole.
// A file a store must not write over: one its owner made read-only (also when the program runs
// as root, who could write it), and one far larger than any file of its kind (another file named
// by mistake, which a load would read whole). Each store leaves it as it is, says so once on
// standard error, and keeps the run's changes in its record.
TEST(SettingsStore, FilesTheStoresMustNotOverwriteAreLeftAndSaidSo) {
  struct Case {
    const char* name;
    const char* file;  // in the test folder; the settings file is settings.json there
    bool read_only;
    // Each size is twice the limit its message names: 2 MiB against 1 MiB, 32 MiB against 16 MiB.
    uint64_t size;     // cut or grown to this size; 0 leaves the text as written
    const char* message;
  };
  const Case cases[] = {
      {"read-only settings file", "settings.json", true, 0,
       "Settings file {} is read-only: it is left as it is, and changes are not saved to it\n"},
      {"settings file of 2 MiB", "settings.json", false, 2 * 1024 * 1024,
       "Settings file {} is larger than any such file (1 MiB): it is left as it is, and "
       "changes are not saved to it\n"},
      {"read-only presets file", "shaders_presets.json", true, 0,
       "Shader presets file {} is read-only: it is left as it is, and changes are not saved to "
       "it\n"},
      {"presets file of 32 MiB", "shaders_presets.json", false, 32 * 1024 * 1024,
       "Shader presets file {} is larger than any such file (16 MiB): it is left as it is, and "
       "changes are not saved to it\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string path = dir / c.file;
    // One text serves both stores: graphics for settings, presets for the presets store; only the
    // file the case names is made, the other is absent.
    WriteFile(path, R"({"graphics": {"fps": 24}, "presets": {"crt.glsl": {"p": 1.0}}})");
    // The grown part is a hole after the JSON text, so the file starts with that text and has the
    // full size.
    if (c.size != 0) fs::resize_file(path, c.size);  // sparse: cheap to make
    if (c.read_only) ::chmod(path.c_str(), 0444);
    const std::string before = ReadFile(path);
    RunInFreshProcess([&] {
      UseSettingsFile(dir / "settings.json");
      ::testing::internal::CaptureStderr();
      quarnix_settings_load();
      quarnix_shader_presets_load();
      // Two values per store, so a second save could repeat the message; the last one, 50, is what
      // the getter must answer.
      for (int fps : {48, 50}) quarnix_settings_set_fps(fps);
      const char* names[] = {"p"};
      for (float value : {2.0f, 3.0f}) {
        quarnix_shader_presets_set_params("crt.glsl", names, &value, 1);
      }
      std::string expected = c.message;
      // The {} in the case's message is replaced by the file's full path, as the store writes it.
      expected.replace(expected.find("{}"), 2, path);
      EXPECT_EQ(::testing::internal::GetCapturedStderr(), expected);
      EXPECT_EQ(quarnix_settings_get_fps(), 50);  // the run keeps its changes
    });
    // Compared with == inside EXPECT_TRUE so a mismatch of a 32 MiB file is not printed in full.
    EXPECT_TRUE(ReadFile(path) == before) << "the file was written over";
    if (c.read_only) {
      // The read-only bits are unchanged: the store did not change the file's mode to write it.
      EXPECT_EQ(fs::status(path).permissions() & fs::perms::all, fs::perms(0444));
    }
  }
}

// Two forked writers save without pause while the parent reads the file; a read that does not
// parse to an object with "graphics" counts as bad, and the first such text is kept for the
// failure message.
TEST(SettingsStore, ConcurrentAndKilledWritersNeverExposeAPartialFile) {
  // 40 rounds of 25 ms give about a second of reading, each round with two fresh writers that are
  // then killed.
  constexpr int kRounds = 40;
  constexpr auto kRoundTime = std::chrono::milliseconds(25);
  TempDir dir;
  const std::string path = dir / "settings.json";
  RunInFreshProcess([&] {
    UseSettingsFile(path);
    quarnix_settings_set_fps(1);
  });
  auto start_writer = [&](int id) {
    // Flushing before fork keeps buffered output from being written twice, once by each process.
    std::fflush(stdout);
    std::fflush(stderr);
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::alarm(30);  // never outlives the test, whatever happens to it
      // Set in the child before its first store call, so its saves go to the shared file.
      UseSettingsFile(path);
      // Writer 2's i-th save holds fps 2000000 + i, so the two writers never write the same text;
      // the loop ends only by a signal.
      for (int i = 0;; ++i) quarnix_settings_set_fps(id * 1000000 + i);
    }
    return pid;
  };
  int reads = 0;
  int bad_reads = 0;
  std::string first_bad;
  auto check = [&] {
    ++reads;
    const std::string text = ReadFile(path);
    // With exceptions off, bad text gives a discarded value, which is not an object, so an empty
    // or cut-off read counts as bad without throwing.
    const json parsed = json::parse(text, nullptr, false);
    if (parsed.is_object() && parsed.contains("graphics")) return;
    // The post-increment makes this true only for the first bad read, so first_bad keeps the
    // earliest.
    if (bad_reads++ == 0) first_bad = text;
  };
  for (int round = 0; round < kRounds; ++round) {
    const pid_t writers[] = {start_writer(1), start_writer(2)};
    // fork answers -1 on failure; the child never returns from start_writer, so only positive ids
    // reach here.
    ASSERT_GT(writers[0], 0);
    ASSERT_GT(writers[1], 0);
    const auto end = std::chrono::steady_clock::now() + kRoundTime;
    while (std::chrono::steady_clock::now() < end) check();
    // Killed one after the other: the second goes on alone for a moment.
    for (const pid_t writer : writers) {
      ::kill(writer, SIGKILL);
      ::waitpid(writer, nullptr, 0);
      // Each writer is reaped before this read, which then sees the file as the killed writer left
      // it, possibly cut off mid-save.
      check();
    }
  }
  EXPECT_EQ(bad_reads, 0) << "of " << reads << " reads; the first bad one: \"" << first_bad
                          << "\"";
}

}  // namespace
}  // namespace quarnix::settings::test
