/*
 * Loads an OPL render configuration from JSON text or from a file. The config is first reset to a
 * default-constructed OplRenderConfig. Each optional top-level section (render, echo,
 * enhanced_synth, enhancement) is then applied in that order, overwriting only the keys it
 * contains. Finally CheckRanges validates every field at once, so defaults and read values pass
 * the same checks. All readers share one error string; the first type error, bad shape or unknown
 * family stops the load with a message starting with kPrefix. Envelope and enhancement fields come
 * from field tables of member pointers, so reading and range checking walk the same lists.
 */
#include "opl/audio_config.h"

#include <cmath>
#include <cstring>
#include <limits>
#include <nlohmann/json.hpp>
#include <tuple>

#include "opl/audio_config_fields.h"
#include "opl/file_read.h"

namespace quarnix::opl {

namespace {

using Json = nlohmann::json;

// Every error message starts with this text, whether it comes from parsing, reading a section,
// checking a range or reading the file.
constexpr const char* kPrefix = "audio config ";

// Gives e.g. "audio config invalid value for render.channels: type must be number, but is string",
// using nlohmann's type name.
std::string TypeError(const std::string& section, const char* key, const char* expected,
                      const Json& value) {
  return std::string(kPrefix) + "invalid value for " + section + "." + key + ": type must be " +
         expected + ", but is " + value.type_name();
}

// Absent keys leave the field unchanged and succeed.
bool ReadDouble(const Json& object, const std::string& section, const char* key, double& out,
                std::string& error) {
  // Any JSON number type is accepted, integer or unsigned included, and converted to double.
  // Booleans are rejected here, unlike in ReadInt.
  const auto it = object.find(key);
  if (it == object.end()) return true;
  if (!it->is_number()) {
    error = TypeError(section, key, "number", *it);
    return false;
  }
  out = it->get<double>();
  return true;
}

// Only JSON true or false is accepted; a number such as 0 or 1 is a type error.
bool ReadBool(const Json& object, const std::string& section, const char* key, bool& out,
              std::string& error) {
  const auto it = object.find(key);
  if (it == object.end()) return true;
  if (!it->is_boolean()) {
    error = TypeError(section, key, "boolean", *it);
    return false;
  }
  out = it->get<bool>();
  return true;
}

// Numbers beyond 32 bits saturate, so the range checks that follow reject them instead of the
// value wrapping into range (or, for floating values, an undefined conversion).
int SaturateToInt(const Json& value) {
  constexpr auto kMin = std::numeric_limits<int>::min();
  constexpr auto kMax = std::numeric_limits<int>::max();
  // ReadInt lets booleans through, so true reads as 1 and false as 0.
  if (value.is_boolean()) return value.get<bool>() ? 1 : 0;
  if (value.is_number_unsigned()) {
    const auto v = value.get<std::uint64_t>();
    return v > static_cast<std::uint64_t>(kMax) ? kMax : static_cast<int>(v);
  }
  if (value.is_number_integer()) {
    const auto v = value.get<std::int64_t>();
    if (v > kMax) return kMax;
    if (v < kMin) return kMin;
    return static_cast<int>(v);
  }
  // Floating values are truncated toward zero: 2.9 gives 2 and -2.9 gives -2. Because d is already
  // whole, any d strictly between the two bounds below fits in an int. Infinities saturate through
  // the same comparisons.
  const double d = std::trunc(value.get<double>());
  if (std::isnan(d)) return kMin;
  if (d >= 2147483648.0) return kMax;
  if (d <= -2147483649.0) return kMin;
  return static_cast<int>(d);
}

bool ReadInt(const Json& object, const std::string& section, const char* key, int& out,
             std::string& error) {
  // Accepts numbers and booleans, e.g. "channels": true yields 1. Large values arrive saturated,
  // so e.g. 1e12 becomes INT_MAX and later fails the range check instead of wrapping.
  const auto it = object.find(key);
  if (it == object.end()) return true;
  if (!it->is_number() && !it->is_boolean()) {
    error = TypeError(section, key, "number", *it);
    return false;
  }
  out = SaturateToInt(*it);
  return true;
}

// Mode names are matched exactly and case-sensitively. An unknown name fails here, because
// CheckRanges never looks at the mode.
bool ReadMode(const Json& render, OplRenderMode& mode, std::string& error) {
  const auto it = render.find("mode");
  if (it == render.end()) return true;
  if (!it->is_string()) {
    error = std::string(kPrefix) + "invalid value for render.mode: expected string";
    return false;
  }
  const auto& name = it->get_ref<const std::string&>();
  if (name == "classic") {
    mode = OplRenderMode::Classic;
  } else if (name == "hifi") {
    mode = OplRenderMode::HiFi;
  } else if (name == "enhanced_synth") {
    mode = OplRenderMode::EnhancedSynth;
  } else {
    error = std::string(kPrefix) + "render.mode must be one of: classic, hifi, enhanced_synth";
    return false;
  }
  return true;
}

// A section that is present must be an object.
bool FindSection(const Json& root, const char* name, const Json*& section, std::string& error) {
  // The pointer is cleared first because the loader reuses one variable for every section. An
  // absent section must leave it null, not pointing at the previous one.
  section = nullptr;
  const auto it = root.find(name);
  if (it == root.end()) return true;
  if (!it->is_object()) {
    error = std::string(kPrefix) + name + " must be an object";
    return false;
  }
  // Points into root, so it stays valid only as long as the caller's parsed document.
  section = &*it;
  return true;
}

bool ApplyRender(const Json& s, OplRenderConfig& c, std::string& error) {
  const std::string sec = "render";
  if (!ReadMode(s, c.mode, error)) return false;
  if (!ReadInt(s, sec, "sample_rate", c.sample_rate, error)) return false;
  if (!ReadInt(s, sec, "channels", c.channels, error)) return false;
  if (!ReadInt(s, sec, "max_polyphony", c.max_polyphony, error)) return false;
  // Maps each key to its member, so every double goes through ReadDouble and an absent key keeps
  // the current value.
  const std::pair<const char*, double OplRenderConfig::*> doubles[] = {
      {"tail_seconds", &OplRenderConfig::tail_seconds},
      {"master_gain", &OplRenderConfig::master_gain},
      {"guitar_gain", &OplRenderConfig::guitar_gain},
      {"guitar_distortion", &OplRenderConfig::guitar_distortion},
      {"percussion_gain", &OplRenderConfig::percussion_gain},
      {"percussion_aggression", &OplRenderConfig::percussion_aggression},
      {"percussion_gain_kick", &OplRenderConfig::percussion_gain_kick},
      {"percussion_gain_snare", &OplRenderConfig::percussion_gain_snare},
      {"percussion_gain_hihat", &OplRenderConfig::percussion_gain_hihat},
      {"percussion_gain_cymbals", &OplRenderConfig::percussion_gain_cymbals},
      {"percussion_gain_aux", &OplRenderConfig::percussion_gain_aux},
  };
  for (const auto& [key, member] : doubles) {
    if (!ReadDouble(s, sec, key, c.*member, error)) return false;
  }
  return true;
}

bool ApplyEcho(const Json& s, OplEchoConfig& e, std::string& error) {
  const std::string sec = "echo";
  // JSON gives the delay in milliseconds, but the config stores seconds. delay_seconds is
  // rewritten only when the key is present, so a default is not round-tripped through *1000 and
  // /1000. Example: "delay_ms": 120 gives 0.12 s.
  double delay_ms = e.delay_seconds * 1000.0;
  bool has_delay = s.contains("delay_ms");
  if (!ReadBool(s, sec, "enabled", e.enabled, error)) return false;
  if (!ReadDouble(s, sec, "delay_ms", delay_ms, error)) return false;
  if (!ReadDouble(s, sec, "feedback", e.feedback, error)) return false;
  if (!ReadDouble(s, sec, "mix", e.mix, error)) return false;
  if (!ReadDouble(s, sec, "stereo_spread", e.stereo_spread, error)) return false;
  if (!ReadDouble(s, sec, "damping", e.damping, error)) return false;
  if (has_delay) e.delay_seconds = delay_ms / 1000.0;
  return true;
}

// Visits the by_family members in key order; `read` fills one family's override record.
template <typename Override, typename ReadFamily>
bool ApplyByFamily(const Json& section, const std::string& sec,
                   std::array<Override, kOplFamilyCount>& overrides, ReadFamily read,
                   std::string& error) {
  // by_family is optional. items() visits keys in the object's sorted order, and the first bad
  // entry stops the walk.
  const auto it = section.find("by_family");
  if (it == section.end()) return true;
  const std::string where = sec + ".by_family";
  if (!it->is_object()) {
    error = std::string(kPrefix) + where + " must be an object";
    return false;
  }
  for (const auto& [name, value] : it->items()) {
    if (!value.is_object()) {
      error = std::string(kPrefix) + where + "." + name + " must be an object";
      return false;
    }
    // Unlike unknown keys inside a section, which are silently ignored, an unknown family name
    // fails. The index selects that family's override record.
    const auto index = TryFindFamilyIndex(name);
    if (!index) {
      error = std::string(kPrefix) + where + " unknown family: " + name;
      return false;
    }
    if (!read(value, where, overrides[*index], error)) return false;
  }
  return true;
}

bool ApplyEnhancedSynth(const Json& s, OplEnhancedSynthConfig& c, std::string& error) {
  const std::string sec = "enhanced_synth";
  if (!ReadInt(s, sec, "oversample_factor", c.oversample_factor, error)) return false;
  if (!ReadInt(s, sec, "unison_voices", c.unison_voices, error)) return false;
  const std::pair<const char*, double OplEnhancedSynthConfig::*> doubles[] = {
      {"unison_detune_cents", &OplEnhancedSynthConfig::unison_detune_cents},
      {"stereo_spread", &OplEnhancedSynthConfig::stereo_spread},
      {"cutoff_bias", &OplEnhancedSynthConfig::cutoff_bias},
      {"resonance_bias", &OplEnhancedSynthConfig::resonance_bias},
      {"drive_bias", &OplEnhancedSynthConfig::drive_bias},
  };
  for (const auto& [key, member] : doubles) {
    if (!ReadDouble(s, sec, key, c.*member, error)) return false;
  }
  // Each field entry supplies the JSON key and a pointer to the section-wide member. The same keys
  // are read again per family through override_value.
  for (const auto& f : kEnvelopeFields) {
    if (!ReadDouble(s, sec, f.key, c.*f.global, error)) return false;
  }
  // Reads the same envelope keys inside one by_family entry into that family's override record.
  // The error path names "enhanced_synth.by_family".
  auto read = [](const Json& obj, const std::string& where, OplEnvelopeOverride& o,
                 std::string& err) {
    for (const auto& f : kEnvelopeFields) {
      if (!ReadDouble(obj, where, f.key, o.*f.override_value, err)) return false;
    }
    return true;
  };
  return ApplyByFamily(s, sec, c.by_family, read, error);
}

bool ApplyEnhancement(const Json& s, OplEnhancementConfig& c, std::string& error) {
  const std::string sec = "enhancement";
  if (!ReadBool(s, sec, "enabled", c.enabled, error)) return false;
  for (const auto& f : kEnhancementFields) {
    if (!ReadDouble(s, sec, f.key, c.*f.global, error)) return false;
  }
  auto read = [](const Json& obj, const std::string& where, OplEnhancementOverride& o,
                 std::string& err) {
    for (const auto& f : kEnhancementFields) {
      if (!ReadDouble(obj, where, f.key, o.*f.override_value, err)) return false;
    }
    return true;
  };
  return ApplyByFamily(s, sec, c.by_family, read, error);
}

bool Fail(std::string& error, const std::string& message) {
  // Prepends kPrefix and returns false, so callers can simply return its result.
  error = kPrefix + message;
  return false;
}

// Negative overrides mean "inherit" and pass; only values above the maximum fail.
template <typename Override, typename Fields>
bool CheckOverrides(const std::array<Override, kOplFamilyCount>& by_family, const Fields& fields,
                    const char* section, std::string& error) {
  for (std::size_t family = 0; family < kOplFamilyCount; ++family) {
    for (const auto& f : fields) {
      const double v = by_family[family].*f.override_value;
      // A negative value passes as the inherit marker, and no lower bound is applied. Example:
      // with a max of 2, -1 passes and 3 fails.
      if (v >= 0.0 && v > f.max) {
        return Fail(error, std::string(section) + ".by_family." + kNamedFamilies[family] + "." +
                               f.key + " must be in " + f.range_text);
      }
    }
  }
  return true;
}

bool CheckRanges(const OplRenderConfig& c, std::string& error) {
  // Checks run in a fixed order, and the first failure is the one reported. Because they run after
  // all sections, a default that is out of range would also be reported.
  if (c.sample_rate < 8000 || c.sample_rate > 48000) {
    return Fail(error, "render.sample_rate must be in [8000, 48000]");
  }
  if (c.channels != 1 && c.channels != 2) return Fail(error, "render.channels must be 1 or 2");
  if (c.max_polyphony < 1 || c.max_polyphony > 256) {
    return Fail(error, "render.max_polyphony must be in [1, 256]");
  }
  // By its message, a tail of zero seconds is allowed while a master gain of zero is not.
  if (!IsFiniteNonNegative(c.tail_seconds)) return Fail(error, "render.tail_seconds must be >= 0");
  if (!IsFinitePositive(c.master_gain)) return Fail(error, "render.master_gain must be > 0");
  // Each tuple copies the value together with its upper bound and message text. Every render gain
  // here has a lower bound of 0.
  const std::tuple<const char*, double, double, const char*> render_ranges[] = {
      {"guitar_gain", c.guitar_gain, 4.0, "[0, 4]"},
      {"guitar_distortion", c.guitar_distortion, 1.0, "[0, 1]"},
      {"percussion_gain", c.percussion_gain, 4.0, "[0, 4]"},
      {"percussion_aggression", c.percussion_aggression, 4.0, "[0, 4]"},
      {"percussion_gain_kick", c.percussion_gain_kick, 4.0, "[0, 4]"},
      {"percussion_gain_snare", c.percussion_gain_snare, 4.0, "[0, 4]"},
      {"percussion_gain_hihat", c.percussion_gain_hihat, 4.0, "[0, 4]"},
      {"percussion_gain_cymbals", c.percussion_gain_cymbals, 4.0, "[0, 4]"},
      {"percussion_gain_aux", c.percussion_gain_aux, 4.0, "[0, 4]"},
  };
  for (const auto& [key, value, max, text] : render_ranges) {
    if (!InClosedRange(value, 0.0, max)) {
      return Fail(error, std::string("render.") + key + " must be in " + text);
    }
  }

  const OplEnhancedSynthConfig& es = c.enhanced_synth;
  // Plain integer comparisons are enough here, because ReadInt saturated oversized numbers rather
  // than letting them wrap into range.
  if (es.oversample_factor < 1 || es.oversample_factor > 8) {
    return Fail(error, "enhanced_synth.oversample_factor must be in [1, 8]");
  }
  if (es.unison_voices < 1 || es.unison_voices > 12) {
    return Fail(error, "enhanced_synth.unison_voices must be in [1, 12]");
  }
  // The three biases have a lower bound of 0.25, not 0, so a zero bias is rejected.
  const std::tuple<const char*, double, double, double, const char*> synth_ranges[] = {
      {"unison_detune_cents", es.unison_detune_cents, 0.0, 40.0, "[0, 40]"},
      {"stereo_spread", es.stereo_spread, 0.0, 1.0, "[0, 1]"},
      {"cutoff_bias", es.cutoff_bias, 0.25, 4.0, "[0.25, 4]"},
      {"resonance_bias", es.resonance_bias, 0.25, 2.0, "[0.25, 2]"},
      {"drive_bias", es.drive_bias, 0.25, 4.0, "[0.25, 4]"},
  };
  for (const auto& [key, value, lo, hi, text] : synth_ranges) {
    if (!InClosedRange(value, lo, hi)) {
      return Fail(error, std::string("enhanced_synth.") + key + " must be in " + text);
    }
  }
  for (const auto& f : kEnvelopeFields) {
    if (!InClosedRange(es.*f.global, 0.0, f.max)) {
      return Fail(error, std::string("enhanced_synth.") + f.key + " must be in " + f.range_text);
    }
  }

  const OplEchoConfig& echo = c.echo;
  // The delay is checked in seconds, but the message names delay_ms, the key the user wrote.
  if (!IsFinitePositive(echo.delay_seconds)) return Fail(error, "echo.delay_ms must be > 0");
  if (!InHalfOpenRange(echo.feedback, 0.0, 1.0)) {
    return Fail(error, "echo.feedback must be in [0, 1)");
  }
  if (!InClosedRange(echo.mix, 0.0, 1.0)) return Fail(error, "echo.mix must be in [0, 1]");
  if (!InClosedRange(echo.stereo_spread, 0.0, 1.0)) {
    return Fail(error, "echo.stereo_spread must be in [0, 1]");
  }
  // A separate check on the echo configuration as a whole, made after its single fields have
  // passed.
  if (!EchoDelayFits(echo)) return Fail(error, "echo effective delay must be <= 192.24 ms");
  if (!InHalfOpenRange(echo.damping, 0.0, 1.0)) {
    return Fail(error, "echo.damping must be in [0, 1)");
  }

  const OplEnhancementConfig& en = c.enhancement;
  for (const auto& f : kEnhancementFields) {
    if (!InClosedRange(en.*f.global, 0.0, f.max)) {
      return Fail(error, std::string("enhancement.") + f.key + " must be in " + f.range_text);
    }
  }
  // Per-family overrides are checked last: the enhancement ones first, then the enhanced_synth
  // ones.
  if (!CheckOverrides(en.by_family, kEnhancementFields, "enhancement", error)) return false;
  return CheckOverrides(es.by_family, kEnvelopeFields, "enhanced_synth", error);
}

}  // namespace

// Linear search over kNamedFamilies. The returned position indexes the by_family arrays, and any
// name not listed gives nullopt.
std::optional<std::size_t> TryFindFamilyIndex(const std::string& name) {
  for (std::size_t i = 0; i < kNamedFamilies.size(); ++i) {
    if (name == kNamedFamilies[i]) return i;
  }
  return std::nullopt;
}

bool LoadRenderConfigFromJsonString(const std::string& json, OplRenderConfig& config,
                                    std::string& error) {
  // error and config are reset so nothing from a previous call remains. On failure, config holds
  // the defaults plus whatever sections were applied before the error.
  error.clear();
  config = OplRenderConfig{};
  Json root;
  try {
    // Parse errors arrive as nlohmann exceptions and are turned into a returned message; nothing
    // is thrown to the caller.
    root = Json::parse(json);
  } catch (const Json::exception& e) {
    error = std::string(kPrefix) + "JSON parse failed: " + e.what();
    return false;
  }
  // A valid JSON value that is not an object, such as [] or 5, is rejected.
  if (!root.is_object()) {
    error = std::string(kPrefix) + "root must be a JSON object";
    return false;
  }
  const Json* section = nullptr;
  // Unknown top-level keys are ignored, since only these four names are looked up.
  if (!FindSection(root, "render", section, error)) return false;
  if (section && !ApplyRender(*section, config, error)) return false;
  if (!FindSection(root, "echo", section, error)) return false;
  if (section && !ApplyEcho(*section, config.echo, error)) return false;
  if (!FindSection(root, "enhanced_synth", section, error)) return false;
  if (section && !ApplyEnhancedSynth(*section, config.enhanced_synth, error)) return false;
  if (!FindSection(root, "enhancement", section, error)) return false;
  if (section && !ApplyEnhancement(*section, config.enhancement, error)) return false;
  return CheckRanges(config, error);
}

bool LoadRenderConfigFromFile(const std::string& path, OplRenderConfig& config,
                              std::string& error) {
  error.clear();
  std::vector<std::uint8_t> bytes;
  // The file is read with a size cap. Failing to open it and failing to read it produce the same
  // message.
  switch (ReadRegularFile(path, kMaxRenderConfigFileBytes, bytes)) {
    case FileReadResult::kOk:
      break;
    case FileReadResult::kTooLarge:
      error = std::string(kPrefix) + "file is too large: " + path;
      return false;
    case FileReadResult::kNotOpen:
    case FileReadResult::kReadFailed:
      error = std::string(kPrefix) + "could not open file: " + path;
      return false;
  }
  // The bytes become a string and go through the same parse, apply and check path as in-memory
  // JSON.
  return LoadRenderConfigFromJsonString(std::string(bytes.begin(), bytes.end()), config, error);
}

}  // namespace quarnix::opl
