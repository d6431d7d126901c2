/*
 * Tests the JSON loader for OPL render settings through its string and file entry points. Each
 * test builds an OplRenderConfig, calls a loader with an error string, and then checks the
 * returned flag, the exact message and which fields changed. Together the cases pin down several
 * behaviours: the string loader resets the config to defaults before reading, unknown keys are
 * ignored, and every key is read across all sections before any range check runs. Range checks
 * then go section by section (render, enhanced_synth, echo), and the first failure decides the
 * message.
 */
#include "opl/audio_config.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "tests/opl/opl_test_util.h"

namespace {

using namespace quarnix::opl;

// Compares only a sample of fields with a default-constructed config, so a field left out here,
// such as echo.feedback, could differ without failing.
bool SameAsDefaults(const OplRenderConfig& c) {
  const OplRenderConfig d;
  bool same = c.mode == d.mode && c.sample_rate == d.sample_rate && c.channels == d.channels &&
              c.max_polyphony == d.max_polyphony && c.tail_seconds == d.tail_seconds &&
              c.master_gain == d.master_gain && c.echo.enabled == d.echo.enabled &&
              c.echo.delay_seconds == d.echo.delay_seconds &&
              c.enhancement.enabled == d.enhancement.enabled &&
              c.enhancement.drive == d.enhancement.drive &&
              c.enhanced_synth.unison_voices == d.enhanced_synth.unison_voices &&
              c.enhanced_synth.filter_release_ms == d.enhanced_synth.filter_release_ms;
  // Per-family override slots default to -1.0, which marks them as unset so they fall back to the
  // global value.
  for (std::size_t f = 0; f < kOplFamilyCount; ++f) {
    same = same && c.enhancement.by_family[f].drive == -1.0 &&
           c.enhanced_synth.by_family[f].amp_attack_ms == -1.0;
  }
  return same;
}

TEST(RenderConfig, DefaultsAndAcceptedDocuments) {
  // Unknown keys at the root and inside render are skipped rather than rejected.
  const char* defaults_docs[] = {"{}", R"({"unknown": 5, "other": {"x": 1}})",
                                 R"({"render": {"nonsense": "x"}})"};
  for (const char* doc : defaults_docs) {
    SCOPED_TRACE(doc);
    OplRenderConfig c;
    // Dirtying sample_rate and error before the load shows that a successful load restores every
    // default and clears the error text.
    c.sample_rate = 1;
    std::string error = "stale";
    ASSERT_TRUE(LoadRenderConfigFromJsonString(doc, c, error)) << error;
    EXPECT_EQ(error, "");
    EXPECT_TRUE(SameAsDefaults(c));
  }

  OplRenderConfig c;
  std::string error;
  // The document mixes edge values that are accepted: a fractional rate, true for an integer,
  // zeros at lower bounds, amp_release_ms at its upper bound 6000, and a negative family drive
  // even though the override range is [0, 1].
  ASSERT_TRUE(LoadRenderConfigFromJsonString(R"({
    "render": {"mode": "enhanced_synth", "sample_rate": 44100.9, "channels": true,
               "max_polyphony": 256, "tail_seconds": 0, "percussion_gain_kick": 0},
    "echo": {"enabled": true, "delay_ms": 178, "feedback": 0, "damping": 0.99},
    "enhanced_synth": {"oversample_factor": 1, "amp_attack_ms": 0,
                       "by_family": {"bass": {"amp_release_ms": 6000}}},
    "enhancement": {"enabled": true, "drive": 1,
                    "by_family": {"organ": {"drive": -5, "vibrato_hz": 12}}}
  })",
                                             c, error))
      << error;
  EXPECT_EQ(c.mode, OplRenderMode::EnhancedSynth);
  EXPECT_EQ(c.sample_rate, 44100);  // truncated toward zero
  EXPECT_EQ(c.channels, 1);         // true is 1
  EXPECT_EQ(c.max_polyphony, 256);
  EXPECT_EQ(c.tail_seconds, 0.0);
  EXPECT_EQ(c.percussion_gain_kick, 0.0);
  EXPECT_TRUE(c.echo.enabled);
  // delay_ms is converted to seconds on load, so 178 ms becomes 0.178.
  EXPECT_DOUBLE_EQ(c.echo.delay_seconds, 0.178);
  EXPECT_EQ(c.echo.damping, 0.99);
  EXPECT_EQ(c.enhanced_synth.oversample_factor, 1);
  // Family names map to fixed slots: bass is slot 4 and organ is slot 2.
  EXPECT_EQ(c.enhanced_synth.by_family[4].amp_release_ms, 6000.0);
  EXPECT_EQ(c.enhancement.by_family[2].drive, -5.0);  // negative: inherit the global value
  EXPECT_EQ(c.enhancement.by_family[2].vibrato_hz, 12.0);
}

TEST(RenderConfig, ErrorMessages) {
  struct Case {
    const char* name;
    const char* json;
    std::string message;
    // Set for parse failures, where the text after the prefix comes from the JSON parser, so only
    // the start of the message is checked.
    bool prefix_only = false;
  };
  const std::string p = "audio config ";
  // The notable rows are these. Mode names are case-sensitive. The value type of a family entry is
  // checked before its name is looked up. Type errors inside by_family omit the family name.
  // Numbers outside a 32-bit field fail the range check instead of wrapping: 4295015296 is 2^32 +
  // 48000 and would wrap to 48000, and -4294967295 would wrap to 1. 1e999 already fails in the
  // parser.
  const Case cases[] = {
      {"empty text", "", p + "JSON parse failed: ", true},
      {"unterminated", R"({"render": {)", p + "JSON parse failed: ", true},
      {"comment", "{} // no comments", p + "JSON parse failed: ", true},
      {"array root", "[1]", p + "root must be a JSON object"},
      {"number root", "3", p + "root must be a JSON object"},
      {"render not object", R"({"render": 3})", p + "render must be an object"},
      {"echo null", R"({"echo": null})", p + "echo must be an object"},
      {"enhanced_synth array", R"({"enhanced_synth": []})", p + "enhanced_synth must be an object"},
      {"enhancement string", R"({"enhancement": "x"})", p + "enhancement must be an object"},
      {"mode case", R"({"render": {"mode": "HiFi"}})",
       p + "render.mode must be one of: classic, hifi, enhanced_synth"},
      {"mode number", R"({"render": {"mode": 1}})",
       p + "invalid value for render.mode: expected string"},
      {"bool for double", R"({"render": {"master_gain": true}})",
       p + "invalid value for render.master_gain: type must be number, but is boolean"},
      {"string for int", R"({"render": {"sample_rate": "48000"}})",
       p + "invalid value for render.sample_rate: type must be number, but is string"},
      {"number for bool", R"({"echo": {"enabled": 1}})",
       p + "invalid value for echo.enabled: type must be boolean, but is number"},
      {"null in family", R"({"enhancement": {"by_family": {"piano": {"drive": null}}}})",
       p + "invalid value for enhancement.by_family.drive: type must be number, but is null"},
      {"by_family not object", R"({"enhanced_synth": {"by_family": [1]}})",
       p + "enhanced_synth.by_family must be an object"},
      {"unknown family", R"({"enhancement": {"by_family": {"Piano": {}}}})",
       p + "enhancement.by_family unknown family: Piano"},
      {"family not object", R"({"enhancement": {"by_family": {"piano": 3}}})",
       p + "enhancement.by_family.piano must be an object"},
      {"object test before name test", R"({"enhanced_synth": {"by_family": {"Zither": 3}}})",
       p + "enhanced_synth.by_family.Zither must be an object"},
      {"first read error wins over later sections", R"({"render": {"channels": []}, "echo": 5})",
       p + "invalid value for render.channels: type must be number, but is array"},
      {"rate low", R"({"render": {"sample_rate": 7999}})",
       p + "render.sample_rate must be in [8000, 48000]"},
      {"channels", R"({"render": {"channels": 3}})", p + "render.channels must be 1 or 2"},
      {"polyphony", R"({"render": {"max_polyphony": 0}})",
       p + "render.max_polyphony must be in [1, 256]"},
      {"tail", R"({"render": {"tail_seconds": -0.1}})", p + "render.tail_seconds must be >= 0"},
      {"gain", R"({"render": {"master_gain": 0}})", p + "render.master_gain must be > 0"},
      {"guitar gain", R"({"render": {"guitar_gain": 4.5}})",
       p + "render.guitar_gain must be in [0, 4]"},
      {"cymbals", R"({"render": {"percussion_gain_cymbals": -1}})",
       p + "render.percussion_gain_cymbals must be in [0, 4]"},
      {"render before synth",
       R"({"render": {"channels": 0}, "enhanced_synth": {"unison_voices": 0}})",
       p + "render.channels must be 1 or 2"},
      {"oversample", R"({"enhanced_synth": {"oversample_factor": 9}})",
       p + "enhanced_synth.oversample_factor must be in [1, 8]"},
      {"cutoff bias", R"({"enhanced_synth": {"cutoff_bias": 0.2}})",
       p + "enhanced_synth.cutoff_bias must be in [0.25, 4]"},
      {"amp release", R"({"enhanced_synth": {"amp_release_ms": 6001}})",
       p + "enhanced_synth.amp_release_ms must be in [0, 6000]"},
      {"synth before echo", R"({"echo": {"mix": 2}, "enhanced_synth": {"drive_bias": 5}})",
       p + "enhanced_synth.drive_bias must be in [0.25, 4]"},
      {"delay zero", R"({"echo": {"delay_ms": 0}})", p + "echo.delay_ms must be > 0"},
      {"feedback one", R"({"echo": {"feedback": 1}})", p + "echo.feedback must be in [0, 1)"},
      {"effective delay", R"({"echo": {"delay_ms": 180}})",
       p + "echo effective delay must be <= 192.24 ms"},
      {"damping one", R"({"echo": {"damping": 1}})", p + "echo.damping must be in [0, 1)"},
      {"echo checked while off", R"({"echo": {"enabled": false, "mix": 1.5}})",
       p + "echo.mix must be in [0, 1]"},
      {"enhancement global", R"({"enhancement": {"vibrato_cents": 51}})",
       p + "enhancement.vibrato_cents must be in [0, 50]"},
      {"enhancement override", R"({"enhancement": {"by_family": {"organ": {"drive": 2}}}})",
       p + "enhancement.by_family.organ.drive must be in [0, 1]"},
      {"envelope override",
       R"({"enhanced_synth": {"by_family": {"sfx": {"amp_sustain_level": 1.5}}}})",
       p + "enhanced_synth.by_family.sfx.amp_sustain_level must be in [0, 1]"},
      // Numbers beyond the field's type are range failures, not conversions that wrap.
      {"int beyond 32 bits", R"({"render": {"sample_rate": 4295015296}})",
       p + "render.sample_rate must be in [8000, 48000]"},
      {"huge float for int", R"({"render": {"max_polyphony": 1e300}})",
       p + "render.max_polyphony must be in [1, 256]"},
      {"negative int", R"({"render": {"channels": -4294967295}})",
       p + "render.channels must be 1 or 2"},
      {"overflowing double", R"({"render": {"tail_seconds": 1e999}})",
       p + "JSON parse failed: ", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    OplRenderConfig config;
    std::string error;
    EXPECT_FALSE(LoadRenderConfigFromJsonString(c.json, config, error));
    if (c.prefix_only) {
      // rfind with position 0 is a starts-with test, and the size check then makes sure the parser
      // added some detail after the prefix.
      EXPECT_EQ(error.rfind(c.message, 0), 0u) << error;
      EXPECT_GT(error.size(), c.message.size());
    } else {
      EXPECT_EQ(error, c.message);
    }
  }
}

// The string loader does not roll back on failure, so fields stored before the failing step keep
// their new values.
TEST(RenderConfig, ValuesReadBeforeAFailureStay) {
  OplRenderConfig c;
  std::string error;
  EXPECT_FALSE(LoadRenderConfigFromJsonString(
      R"({"render": {"sample_rate": 22050, "guitar_gain": 9},
          "echo": {"delay_ms": 100, "feedback": 0.5}})",
      c, error));
  // guitar_gain fails only its range check, yet the echo keys after it were still stored, which
  // shows that reading finishes for all sections before validation starts.
  EXPECT_EQ(error, "audio config render.guitar_gain must be in [0, 4]");
  EXPECT_EQ(c.sample_rate, 22050);
  EXPECT_EQ(c.echo.feedback, 0.5);
  EXPECT_DOUBLE_EQ(c.echo.delay_seconds, 0.1);

  // The delay is stored only when every echo key was read.
  EXPECT_FALSE(LoadRenderConfigFromJsonString(
      R"({"echo": {"delay_ms": 100, "feedback": 0.5, "damping": "x"}})", c, error));
  // 0.178 is the default rather than the 0.1 from the previous call, so this load reset the config
  // first and then stopped at the bad damping value before storing the delay. feedback was read
  // before that point and keeps 0.5.
  EXPECT_DOUBLE_EQ(c.echo.delay_seconds, 0.178);
  EXPECT_EQ(c.echo.feedback, 0.5);
}

TEST(RenderConfig, LoadFromFile) {
  opl_test::TempDir dir;
  const std::string good = dir.file("good.json");
  // The temporary ofstream is flushed and closed at the end of the statement, so the file is
  // complete before it is loaded.
  std::ofstream(good) << R"({"render": {"mode": "hifi"}})";
  const std::string bad = dir.file("bad.json");
  std::ofstream(bad) << R"({"render": {"mode": "loud"}})";

  OplRenderConfig c;
  std::string error;
  ASSERT_TRUE(LoadRenderConfigFromFile(good, c, error)) << error;
  EXPECT_EQ(c.mode, OplRenderMode::HiFi);
  EXPECT_FALSE(LoadRenderConfigFromFile(bad, c, error));
  EXPECT_EQ(error, "audio config render.mode must be one of: classic, hifi, enhanced_synth");

  const std::string big = dir.file("big.json");
  std::ofstream(big) << "{}";
  // resize_file pads with zero bytes to one byte over the limit, so the size check must reject the
  // file before the content is parsed.
  std::filesystem::resize_file(big, kMaxRenderConfigFileBytes + 1);
  EXPECT_FALSE(LoadRenderConfigFromFile(big, c, error));
  EXPECT_EQ(error, "audio config file is too large: " + big);

  // A marker value that shows a failure to open the file leaves the config unchanged, unlike parse
  // or range failures in the string loader.
  c.sample_rate = 12345;
  // A missing file, a directory and /dev/zero, which is not a regular file, all give the same
  // open-failure message.
  for (const std::string& path :
       {dir.file("missing.json"), dir.path().string(), std::string("/dev/zero")}) {
    SCOPED_TRACE(path);
    EXPECT_FALSE(LoadRenderConfigFromFile(path, c, error));
    EXPECT_EQ(error, "audio config could not open file: " + path);
    EXPECT_EQ(c.sample_rate, 12345);  // untouched
  }
}

TEST(RenderConfig, DeeplyNestedDocumentFailsCleanly) {
  // 100000 nested arrays as the value of render. The loader must return false with the ordinary
  // type error instead of failing inside the parser.
  const std::string deep =
      R"({"render": )" + std::string(100000, '[') + std::string(100000, ']') + "}";
  OplRenderConfig c;
  std::string error;
  EXPECT_FALSE(LoadRenderConfigFromJsonString(deep, c, error));
  EXPECT_EQ(error, "audio config render must be an object");
}

TEST(RenderConfig, FamilyNames) {
  // Lookup is exact and case-sensitive: piano is 0, synth_pad is 11 and sfx is 15, while a
  // capitalised name or an empty string gives no index.
  EXPECT_EQ(TryFindFamilyIndex("piano"), 0u);
  EXPECT_EQ(TryFindFamilyIndex("sfx"), 15u);
  EXPECT_EQ(TryFindFamilyIndex("synth_pad"), 11u);
  EXPECT_FALSE(TryFindFamilyIndex("Piano").has_value());
  EXPECT_FALSE(TryFindFamilyIndex("").has_value());
}

}  // namespace
