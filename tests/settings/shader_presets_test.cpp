/*
 * Tests the shader presets store through its C interface. The store keeps float parameters per
 * shader in memory and writes them to shaders_presets.json, in the folder of the settings file
 * named by QUARNIX_SETTINGS_PATH. Each test sets that variable inside RunInFreshProcess and then
 * drives the store with set, clear, load and save calls. It checks the file, either parsed or byte
 * for byte, or reads the parameters back through the index-based getters. The last test lists the
 * shared library's dynamic symbols and compares them with the C interface.
 */
#include "settings/quarnix_shader_presets.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <array>
#include <cstdio>
#include <cstring>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "tests/settings/test_support.h"

namespace quarnix::settings::test {
namespace {

using nlohmann::json;

// The saved parameters of `shader` in the store's order, read the way the GUI does.
std::vector<std::pair<std::string, float>> Params(const char* shader) {
  std::vector<std::pair<std::string, float>> params;
  // Walks indices 0 to count-1. An index whose lookup fails is skipped, so the result can hold
  // fewer pairs than count. Names longer than 127 bytes come back cut to fit the 128-byte buffer.
  const int count = quarnix_shader_presets_get_param_count(shader);
  for (int i = 0; i < count; ++i) {
    char name[128];
    float value = 0;
    if (quarnix_shader_presets_get_param_at(shader, i, name, sizeof(name), &value)) {
      params.emplace_back(name, value);
    }
  }
  return params;
}

using ParamList = std::vector<std::pair<std::string, float>>;

TEST(ShaderPresets, NoFileThenFirstSetCreatesFolderAndFile) {
  TempDir dir;
  RunInFreshProcess([&] {
    SetEnv("QUARNIX_SETTINGS_PATH", (dir / "cfg/settings.json").c_str());
    // The presets path keeps the settings file's folder and swaps only the file name.
    EXPECT_EQ(std::string(quarnix_shader_presets_get_path()), dir / "cfg/shaders_presets.json");
    // With no file present, load returns 0 and creates nothing: the cfg folder is still missing
    // until the first set.
    EXPECT_EQ(quarnix_shader_presets_load(), 0);
    EXPECT_FALSE(fs::exists(dir / "cfg"));
    const char* names[] = {"b", "a", "b"};
    const float values[] = {1, 2, 3};
    // The duplicate "b" resolves to its later value, 3. Parameters come back sorted by name, so
    // "a" precedes "b" even though it was passed second.
    quarnix_shader_presets_set_params("crt.glsl", names, values, 3);
    EXPECT_EQ(Params("crt.glsl"), (ParamList{{"a", 2.0f}, {"b", 3.0f}}));
    // The set call itself wrote the file; no explicit save is made.
    EXPECT_EQ(json::parse(ReadFile(dir / "cfg/shaders_presets.json")),
              json::parse(R"({"presets":{"crt.glsl":{"a":2.0,"b":3.0}}})"));
  });
}

TEST(ShaderPresets, PathFollowsTheSettingsFile) {
  struct Case {
    const char* settings_path;
    const char* expected;
  };
  const Case cases[] = {
      {"D:/cfg/my.json", "D:/cfg/shaders_presets.json"},
      {"/etc/x/settings.json", "/etc/x/shaders_presets.json"},
      {"bare.json", "shaders_presets.json"},
  };
  // Each case runs in its own RunInFreshProcess call with its own value of the variable. The bare
  // name has no folder, so the presets path is a bare name too.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.settings_path);
    RunInFreshProcess([&] {
      SetEnv("QUARNIX_SETTINGS_PATH", c.settings_path);
      EXPECT_STREQ(quarnix_shader_presets_get_path(), c.expected);
    });
  }
}

TEST(ShaderPresets, LoadTakesNumberMembersOfShaderObjects) {
  struct Case {
    const char* name;
    const char* file;
    int result;
    const char* expected;  // the file the store writes back after the load
  };
  // Load keeps only numeric members of shader objects. The c.glsl value is not an object and
  // b.glsl has no numeric member, so both are gone. Integers become floats (-2 to -2.0). Values
  // past the float range are clamped to the largest finite float, shown widened to double. A root
  // or "presets" value of the wrong type still loads (result 1) and empties the store. A parse
  // failure or empty file returns 0 and keeps the earlier in-memory "old" entry.
  const Case cases[] = {
      {"mixed members",
       R"({"presets":{"a.glsl":{"X":1,"Y":"s","Z":true},"b.glsl":{"s":"t"},"c.glsl":3}})", 1,
       R"({"presets":{"a.glsl":{"X":1.0}}})"},
      {"integer, unsigned and fraction", R"({"presets":{"s":{"i":-2,"u":7,"f":0.25}}})", 1,
       R"({"presets":{"s":{"f":0.25,"i":-2.0,"u":7.0}}})"},
      {"beyond the float range", R"({"presets":{"s":{"big":1e300,"small":-1e300}}})", 1,
       R"({"presets":{"s":{"big":3.4028234663852886e38,"small":-3.4028234663852886e38}}})"},
      {"array root empties", "[1]", 1, R"({"presets":{}})"},
      {"presets not an object", R"({"presets":[]})", 1, R"({"presets":{}})"},
      {"syntax error keeps memory", R"({"presets":)", 0, R"({"presets":{"old":{"p":1.0}}})"},
      {"empty file keeps memory", "", 0, R"({"presets":{"old":{"p":1.0}}})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    RunInFreshProcess([&] {
      SetEnv("QUARNIX_SETTINGS_PATH", (dir / "settings.json").c_str());
      const char* names[] = {"p"};
      const float values[] = {1};
      // Seeds memory with "old" so a failed load shows whether memory survived. This set also
      // writes the file, which the next line overwrites with the case's text.
      quarnix_shader_presets_set_params("old", names, values, 1);
      WriteFile(dir / "shaders_presets.json", c.file);
      EXPECT_EQ(quarnix_shader_presets_load(), c.result);
      // Save writes memory back out, so the file shows what the load left behind.
      ASSERT_EQ(quarnix_shader_presets_save(), 1);
      EXPECT_EQ(json::parse(ReadFile(dir / "shaders_presets.json")), json::parse(c.expected));
    });
  }
}

TEST(ShaderPresets, SetAndClearReplaceOrRemoveTheEntry) {
  TempDir dir;
  RunInFreshProcess([&] {
    SetEnv("QUARNIX_SETTINGS_PATH", (dir / "settings.json").c_str());
    const std::string file = dir / "shaders_presets.json";
    const char* names[] = {"x", "y"};
    const char* null_names[] = {nullptr, nullptr};
    const float values[] = {0.5f, 1.5f};
    struct Step {
      const char* name;
      std::function<void()> call;
      const char* file;
    };
    // Each step is followed by a file check, so every set and clear call must save at once.
    // "replace whole map" passes names+1, which is {"y"}, with values[0] = 0.5. That yields y:0.5
    // and drops x. NULL names or count 0 remove the entry. Names that are all NULL leave an empty
    // object. A NULL shader changes nothing, so the previous file stays.
    const Step steps[] = {
        {"set two", [&] { quarnix_shader_presets_set_params("s", names, values, 2); },
         R"({"presets":{"s":{"x":0.5,"y":1.5}}})"},
        {"replace whole map", [&] { quarnix_shader_presets_set_params("s", names + 1, values, 1); },
         R"({"presets":{"s":{"y":0.5}}})"},
        {"NULL names remove", [&] { quarnix_shader_presets_set_params("s", nullptr, values, 2); },
         R"({"presets":{}})"},
        {"set again", [&] { quarnix_shader_presets_set_params("s", names, values, 1); },
         R"({"presets":{"s":{"x":0.5}}})"},
        {"count 0 removes", [&] { quarnix_shader_presets_set_params("s", names, values, 0); },
         R"({"presets":{}})"},
        {"all names NULL: empty entry",
         [&] { quarnix_shader_presets_set_params("t", null_names, values, 2); },
         R"({"presets":{"t":{}}})"},
        {"NULL shader does nothing", [&] { quarnix_shader_presets_set_params(nullptr, names, values, 2); },
         R"({"presets":{"t":{}}})"},
        {"clear", [&] { quarnix_shader_presets_clear_params("t"); }, R"({"presets":{}})"},
    };
    for (const Step& step : steps) {
      SCOPED_TRACE(step.name);
      step.call();
      EXPECT_EQ(json::parse(ReadFile(file)), json::parse(step.file));
    }
    // An entry without parameters counts 0 and lives only until the next load.
    quarnix_shader_presets_set_params("t", null_names, values, 2);
    EXPECT_EQ(quarnix_shader_presets_get_param_count("t"), 0);
    EXPECT_EQ(quarnix_shader_presets_load(), 1);
    quarnix_shader_presets_clear_params("other");  // saves even without an entry
    EXPECT_EQ(json::parse(ReadFile(file)), json::parse(R"({"presets":{}})"));
  });
}

TEST(ShaderPresets, GetParamAtCutsNamesAndRefusesBadArguments) {
  TempDir dir;
  RunInFreshProcess([&] {
    SetEnv("QUARNIX_SETTINGS_PATH", (dir / "settings.json").c_str());
    const char* names[] = {"CURVATURE", "BRIGHT"};
    const float values[] = {0.25f, 2.0f};
    quarnix_shader_presets_set_params("crt", names, values, 2);
    EXPECT_EQ(quarnix_shader_presets_get_param_count("crt"), 2);
    EXPECT_EQ(quarnix_shader_presets_get_param_count(nullptr), 0);
    EXPECT_EQ(quarnix_shader_presets_get_param_count("none"), 0);

    // The 8-byte buffer is larger than the sizes passed below, so only the size argument limits
    // copying.
    char name[8];
    float value = -1;
    // Index 1 is CURVATURE because BRIGHT sorts first. Size 4 copies three bytes, "CUR", plus a
    // terminating NUL.
    ASSERT_TRUE(quarnix_shader_presets_get_param_at("crt", 1, name, 4, &value));
    EXPECT_EQ(std::string(name, 4), std::string("CUR\0", 4));
    EXPECT_EQ(value, 0.25f);
    // Size 1 leaves room for the NUL alone, giving an empty name while the value is still
    // returned.
    ASSERT_TRUE(quarnix_shader_presets_get_param_at("crt", 0, name, 1, &value));
    EXPECT_EQ(name[0], '\0');
    EXPECT_EQ(value, 2.0f);

    struct Case {
      const char* name;
      const char* shader;
      int index;
      int size;
      bool with_value;
    };
    // Each refused call must return false and write neither the name nor the value. The loop
    // resets both before each call to check this.
    const Case refused[] = {
        {"index = count", "crt", 2, 8, true}, {"negative index", "crt", -1, 8, true},
        {"unknown shader", "x", 0, 8, true},  {"NULL shader", nullptr, 0, 8, true},
        {"size 0", "crt", 0, 0, true},        {"NULL value", "crt", 0, 8, false},
    };
    for (const Case& c : refused) {
      SCOPED_TRACE(c.name);
      // Copies 8 bytes: the seven letters and the NUL, so the STREQ below reads a terminated
      // string.
      std::memcpy(name, "untouch", 8);
      value = 9;
      EXPECT_FALSE(quarnix_shader_presets_get_param_at(c.shader, c.index, name, c.size,
                                                       c.with_value ? &value : nullptr));
      EXPECT_STREQ(name, "untouch");
      EXPECT_EQ(value, 9);
    }
  });
}

TEST(ShaderPresets, FloatsRoundTripThroughTheFile) {
  TempDir dir;
  RunInFreshProcess([&] {
    SetEnv("QUARNIX_SETTINGS_PATH", (dir / "settings.json").c_str());
    const char* names[] = {"half", "two", "tenth", "\xC3\xA9t\xC3\xA9"};
    const float values[] = {0.5f, 2.0f, 0.1f, -1e-7f};
    // The shader path holds double quotes, which the file must escape as \".
    quarnix_shader_presets_set_params("shaders/crt \"x\".glsl", names, values, 4);
    // NULL names with count 0 store nothing, so a.glsl does not appear in the expected file.
    quarnix_shader_presets_set_params("a.glsl", nullptr, nullptr, 0);
    const char* none[] = {nullptr};
    quarnix_shader_presets_set_params("b.glsl", none, values, 1);
    // Members sorted byte-wise, floats widened and written in their shortest form.
    const std::string expected =
        "{\n  \"presets\": {\n    \"b.glsl\": {},\n    \"shaders/crt \\\"x\\\".glsl\": {\n"
        "      \"half\": 0.5,\n      \"tenth\": 0.10000000149011612,\n      \"two\": 2.0,\n"
        "      \"\xC3\xA9t\xC3\xA9\": -1.0000000116860974e-07\n    }\n  }\n}";
    EXPECT_EQ(ReadFile(dir / "shaders_presets.json"), expected);

    ASSERT_EQ(quarnix_shader_presets_load(), 1);
    // Narrowing the widened double back to float is exact, so each value compares equal to the
    // original float.
    EXPECT_EQ(Params("shaders/crt \"x\".glsl"),
              (ParamList{{"half", 0.5f}, {"tenth", 0.1f}, {"two", 2.0f},
                         {"\xC3\xA9t\xC3\xA9", -1e-7f}}));
    EXPECT_EQ(quarnix_shader_presets_get_param_count("b.glsl"), 0);
  });
}

// A shader path or parameter name the file cannot hold is refused whole, so the saves that
// follow it (and the parameter changes they carry) still reach the file.
TEST(ShaderPresets, TextTheFileCannotHoldIsRefused) {
  TempDir dir;
  RunInFreshProcess([&] {
    SetEnv("QUARNIX_SETTINGS_PATH", (dir / "settings.json").c_str());
    const char* good_names[] = {"p"};
    const char* bad_names[] = {"q", "bad\xff"};
    const float values[] = {1, 2};
    quarnix_shader_presets_set_params("good", good_names, values, 1);
    const std::string before = ReadFile(dir / "shaders_presets.json");

    // The 0xFF byte is not valid UTF-8, so no entry is created for this shader.
    quarnix_shader_presets_set_params("bad\xff", good_names, values, 1);
    EXPECT_EQ(quarnix_shader_presets_get_param_count("bad\xff"), 0);
    // One bad name refuses the whole call. "q" is not added, p keeps 1, and the file stays
    // byte-identical.
    quarnix_shader_presets_set_params("good", bad_names, values, 2);
    EXPECT_EQ(Params("good"), (ParamList{{"p", 1.0f}}));
    EXPECT_EQ(ReadFile(dir / "shaders_presets.json"), before);

    // The refusals leave nothing behind that stops later saves.
    EXPECT_EQ(quarnix_shader_presets_save(), 1);
    const float later[] = {5};
    quarnix_shader_presets_set_params("good", good_names, later, 1);
    EXPECT_EQ(json::parse(ReadFile(dir / "shaders_presets.json")),
              json::parse(R"({"presets":{"good":{"p":5.0}}})"));
  });
}

// The GUI calls both stores from one thread, but nothing stops two threads from doing so. The
// presets store takes its lock, then the settings lock (to locate its file); the settings
// store never takes the presets lock. Run under the thread sanitizer this reports an
// inverted order or a race.
TEST(ShaderPresets, BothStoresFromManyThreads) {
  TempDir dir;
  RunInFreshProcess([&] {
    SetEnv("QUARNIX_SETTINGS_PATH", (dir / "settings.json").c_str());
    constexpr int kRounds = 40;
    std::vector<std::thread> threads;
    // Three pairs of threads. In each pair, one thread updates its own shader's presets and the
    // other calls the settings store.
    for (int t = 0; t < 3; ++t) {
      threads.emplace_back([t] {
        const std::string shader = "shader" + std::to_string(t);
        const char* names[] = {"v"};
        for (int i = 0; i < kRounds; ++i) {
          const float values[] = {static_cast<float>(i)};
          quarnix_shader_presets_set_params(shader.c_str(), names, values, 1);
          quarnix_shader_presets_get_param_count(shader.c_str());
        }
      });
      threads.emplace_back([t] {
        for (int i = 0; i < kRounds; ++i) {
          quarnix_settings_set_resolution(t, i);
          quarnix_settings_get_path();
          quarnix_settings_set_last_shader(quarnix_settings_get_font_mode());
        }
      });
    }
    for (auto& thread : threads) thread.join();
    const json presets = json::parse(ReadFile(dir / "shaders_presets.json"));
    for (int t = 0; t < 3; ++t) {
      // Only the owning thread writes each shader, so its last round's value, 39, must survive.
      EXPECT_EQ(presets["presets"]["shader" + std::to_string(t)]["v"], kRounds - 1.0);
    }
    const json settings = json::parse(ReadFile(dir / "settings.json"));
    // Width depends on the thread and only height is checked. Every thread's last call sets height
    // 39, whatever order the threads finish in.
    EXPECT_EQ(settings["graphics"]["resolution"]["height"], kRounds - 1);
    // All threads store the same font-mode value, so the result does not depend on how the threads
    // interleave.
    EXPECT_EQ(settings["graphics"]["last_shader"], "ttf");
  });
}

// The library exports its C interface, exactly, and nothing else.
TEST(SettingsLibrary, ExportsExactlyTheCInterface) {
  const std::set<std::string> expected = {
      "quarnix_settings_load", "quarnix_settings_save", "quarnix_settings_get_path",
      "quarnix_settings_get_fps", "quarnix_settings_set_fps", "quarnix_settings_get_ui_scale",
      "quarnix_settings_set_ui_scale", "quarnix_settings_get_resolution_width",
      "quarnix_settings_get_resolution_height", "quarnix_settings_set_resolution",
      "quarnix_settings_get_target_mhz", "quarnix_settings_set_target_mhz",
      "quarnix_settings_get_font_mode", "quarnix_settings_set_font_mode",
      "quarnix_settings_get_shader_folder", "quarnix_settings_set_shader_folder",
      "quarnix_settings_get_renderer_mode", "quarnix_settings_set_renderer_mode",
      "quarnix_settings_get_last_shader", "quarnix_settings_set_last_shader",
      "quarnix_settings_get_custom_ttf_path", "quarnix_settings_set_custom_ttf_path",
      "quarnix_settings_get_screenshot_format", "quarnix_settings_set_screenshot_format",
      "quarnix_settings_get_screenshot_jpg_quality",
      "quarnix_settings_set_screenshot_jpg_quality",
      "quarnix_settings_get_screenshot_png_compression",
      "quarnix_settings_set_screenshot_png_compression",
      "quarnix_settings_get_screenshot_bmp_use_rle",
      "quarnix_settings_set_screenshot_bmp_use_rle",
      "quarnix_settings_get_screenshot_capture_with_opengl_shaders",
      "quarnix_settings_set_screenshot_capture_with_opengl_shaders",
      "quarnix_settings_get_screenshot_capture_size_mode",
      "quarnix_settings_set_screenshot_capture_size_mode",
      "quarnix_settings_get_mouse_capture_gain", "quarnix_settings_set_mouse_capture_gain",
      "quarnix_settings_get_allow_mouse_capture_in_text_mode",
      "quarnix_settings_set_allow_mouse_capture_in_text_mode",
      "quarnix_settings_get_window_x", "quarnix_settings_get_window_y",
      "quarnix_settings_set_window_position", "quarnix_settings_get_hdd_sounds_enabled",
      "quarnix_settings_set_hdd_sounds_enabled", "quarnix_settings_get_hdd_sounds_volume",
      "quarnix_settings_set_hdd_sounds_volume", "quarnix_shader_presets_load",
      "quarnix_shader_presets_save", "quarnix_shader_presets_get_path",
      "quarnix_shader_presets_get_param_count", "quarnix_shader_presets_get_param_at",
      "quarnix_shader_presets_set_params", "quarnix_shader_presets_clear_params",
  };
  // A duplicate or mistyped repeat in the list would shrink the set, and this count catches that.
  ASSERT_EQ(expected.size(), 52u);
  const std::string library = std::string(QUARNIX_BINARY_DIR) + "/lib/libquarnix_settings.so";
  ASSERT_TRUE(fs::exists(library)) << library;
  // nm -D --defined-only lists the defined dynamic symbols. The path is single-quoted for the
  // shell.
  FILE* nm = ::popen(("nm -D --defined-only '" + library + "'").c_str(), "r");
  ASSERT_NE(nm, nullptr);
  std::set<std::string> exported;
  char line[1024];
  while (std::fgets(line, sizeof(line), nm) != nullptr) {
    char kind = 0;
    char name[1000];
    // Skips the address field and reads the one-letter symbol kind and the name. The 999 width
    // keeps the name within its 1000-byte buffer. Lines that do not match are ignored.
    if (std::sscanf(line, "%*s %c %999s", &kind, name) == 2) exported.insert(name);
  }
  // pclose returns nm's exit status, so a failed nm run fails the test instead of yielding an
  // empty list.
  ASSERT_EQ(::pclose(nm), 0);
  EXPECT_EQ(exported, expected);
}

}  // namespace
}  // namespace quarnix::settings::test
