/*
 * Builds an AppConfig in three layers: a reset to the member initialisers, then the defaults file,
 * then the user file, each read through ReadJsonFile under a 1 MiB cap and applied by
 * ApplyConfigJson. ApplyConfigJson looks only at the objects "spinup", "seek" and "output" and at
 * the keys it names in them, passing each to a SetIfPresent specialisation that checks the JSON
 * type and, for integers, the range. Failures are gathered in LoadReport::warning through
 * AppendWarning, which does nothing when the report is null.
 */
#include "hdd_sounds/config.h"

#include <nlohmann/json.hpp>

#include <cmath>
#include <filesystem>
#include <limits>

#include "utils/json_file.h"

namespace hdd_sounds {

namespace {

using nlohmann::json;

// A profile is a few dozen numbers; a file far larger is not one and is not read.
constexpr uint64_t kMaxProfileBytes = 1024 * 1024;
// Unlike the range warnings, these texts carry no path; report->defaults_path and user_path hold
// the paths instead.
constexpr const char* kDefaultsFailed = "failed to read defaults JSON, using built-in defaults";
constexpr const char* kUserFailed = "failed to parse user override JSON";

// Example: appending "a" and then "b" leaves "a; b".
void AppendWarning(LoadReport* report, const std::string& text) {
  if (report == nullptr) return;
  if (!report->warning.empty()) report->warning += "; ";
  report->warning += text;
}

// One document being applied: where its range failures are reported.
struct ApplyContext {
  // The path is held by reference, so a context must not outlive its string; LoadConfig builds
  // each one from its own parameters for a single ApplyConfigJson call.
  const std::string& path;
  LoadReport* report;

  void OutOfRange(const char* section, const char* key) const {
    // Example text: "output.sample_rate out of range in user.json".
    AppendWarning(report, std::string(section) + "." + key + " out of range in " + path);
  }
};

// Only the double and int32_t specialisations below are defined, matching the number members of
// AppConfig.
template <typename T>
void SetIfPresent(const json& section, const char* section_name, const char* key, T* member,
                  const ApplyContext& context);

// Any JSON number; anything else leaves the member as it is.
template <>
void SetIfPresent<double>(const json& section, const char*, const char* key, double* member,
                          const ApplyContext&) {
  const auto it = section.find(key);
  // is_number is also true for integers but not for booleans, so 2 sets 2.0 and true is skipped;
  // no range check is made.
  if (it != section.end() && it->is_number()) *member = it->get<double>();
}

// A number (a fraction cut toward zero) or true/false as 1/0. A number outside the 32-bit
// range is a range failure and leaves the member as it is.
template <>
void SetIfPresent<int32_t>(const json& section, const char* section_name, const char* key,
                           int32_t* member, const ApplyContext& context) {
  const auto it = section.find(key);
  if (it == section.end()) return;
  constexpr auto kMin = std::numeric_limits<int32_t>::min();
  constexpr auto kMax = std::numeric_limits<int32_t>::max();
  // A string, null, array or object matches no branch and is skipped without a warning.
  if (it->is_boolean()) {
    *member = it->get<bool>() ? 1 : 0;
  } else if (it->is_number_unsigned()) {
    const auto v = it->get<json::number_unsigned_t>();
    if (v > static_cast<json::number_unsigned_t>(kMax)) return context.OutOfRange(section_name, key);
    *member = static_cast<int32_t>(v);
  } else if (it->is_number_integer()) {
    const auto v = it->get<json::number_integer_t>();
    if (v < kMin || v > kMax) return context.OutOfRange(section_name, key);
    *member = static_cast<int32_t>(v);
  } else if (it->is_number_float()) {
    // Example: 44100.9 becomes 44100 and -0.5 becomes 0. The negated comparison also rejects NaN,
    // which compares false with both bounds.
    const double v = std::trunc(it->get<double>());
    if (!(v >= kMin && v <= kMax)) return context.OutOfRange(section_name, key);
    *member = static_cast<int32_t>(v);
  }
}

void ApplyConfigJson(const json& document, AppConfig* c, const ApplyContext& context) {
  // A missing section, or one that is not an object, gives null, and all its keys are skipped
  // without a warning; keys not named below are ignored.
  auto section = [&](const char* name) -> const json* {
    const auto it = document.find(name);
    return it != document.end() && it->is_object() ? &*it : nullptr;
  };
  if (const json* s = section("spinup")) {
    auto set = [&](const char* key, double* member) {
      SetIfPresent<double>(*s, "spinup", key, member, context);
    };
    set("duration_sec", &c->duration_sec);
    set("start_hz", &c->start_hz);
    set("end_hz", &c->end_hz);
    set("launch_slow_fraction", &c->launch_slow_fraction);
    set("launch_slow_power", &c->launch_slow_power);
    set("startup_tick_gain", &c->startup_tick_gain);
    set("startup_tick_start_hz", &c->startup_tick_start_hz);
    set("startup_tick_end_hz", &c->startup_tick_end_hz);
    set("startup_tick_fade_start", &c->startup_tick_fade_start);
    set("overshoot_fraction", &c->overshoot_fraction);
    set("overshoot_ratio", &c->overshoot_ratio);
    set("noise_amount", &c->noise_amount);
    set("gain", &c->gain);
    set("bearing_whine_ratio", &c->bearing_whine_ratio);
    set("bearing_whine_gain", &c->bearing_whine_gain);
    set("bearing_rasp_gain", &c->bearing_rasp_gain);
    set("bearing_rasp_teeth_hz", &c->bearing_rasp_teeth_hz);
    set("bearing_metal_gain", &c->bearing_metal_gain);
    set("bearing_metal_detune", &c->bearing_metal_detune);
    set("bearing_metal_impulse_gain", &c->bearing_metal_impulse_gain);
    set("platter_pitch_mult", &c->platter_pitch_mult);
    set("seektest_duration_sec", &c->seektest_duration_sec);
  }
  if (const json* s = section("seek")) {
    auto set = [&](const char* key, double* member) {
      SetIfPresent<double>(*s, "seek", key, member, context);
    };
    set("click_gain", &c->click_gain);
    set("short_seek_ms", &c->short_seek_ms);
    set("long_seek_ms", &c->long_seek_ms);
    set("resonance_hz", &c->resonance_hz);
  }
  if (const json* s = section("output")) {
    // A backend of another type is skipped alone; the rest of the section still applies.
    try {
      const auto it = s->find("backend");
      // get<std::string> throws type_error for any other JSON type, which the catch swallows so
      // the remaining keys still apply.
      if (it != s->end()) c->backend = it->get<std::string>();
    } catch (const json::type_error&) {
    }
    SetIfPresent<int32_t>(*s, "output", "sample_rate", &c->sample_rate, context);
    SetIfPresent<int32_t>(*s, "output", "buffer_frames", &c->buffer_frames, context);
    SetIfPresent<int32_t>(*s, "output", "channels", &c->channels, context);
    SetIfPresent<double>(*s, "output", "master_gain", &c->master_gain, context);
  }
}

// True when something exists at `path`. A query that fails for another reason than absence
// counts as present, so that the failed read is reported rather than passed over.
bool EntryMayExist(const std::string& path) {
  std::error_code ec;
  const bool exists = std::filesystem::exists(path, ec);
  // The error_code overload does not throw; a query that fails, for example because the parent
  // directory cannot be read, counts as present, and the read that follows then fails with
  // kUserFailed.
  return exists || ec;
}

}  // namespace

bool LoadConfig(const std::string& defaults_path, const std::string& user_path,
                AppConfig* config, LoadReport* report) {
  if (config == nullptr) return false;
  *config = AppConfig{};
  if (report != nullptr) {
    *report = LoadReport{};
    report->defaults_path = defaults_path;
    report->user_path = user_path;
  }

  json defaults;
  // The defaults file gets no existence check, so a missing one produces a warning, unlike the
  // user file.
  if (quarnix::utils::ReadJsonFile(defaults_path, kMaxProfileBytes, &defaults)) {
    // A document that parses but is not an object counts as loaded and changes nothing.
    if (defaults.is_object()) ApplyConfigJson(defaults, config, {defaults_path, report});
    if (report != nullptr) report->loaded_defaults = true;
  } else {
    AppendWarning(report, kDefaultsFailed);
  }

  // An absent user file is skipped silently and leaves loaded_user_override false.
  if (!user_path.empty() && EntryMayExist(user_path)) {
    json user;
    if (quarnix::utils::ReadJsonFile(user_path, kMaxProfileBytes, &user)) {
      if (user.is_object()) ApplyConfigJson(user, config, {user_path, report});
      if (report != nullptr) report->loaded_user_override = true;
    } else {
      AppendWarning(report, kUserFailed);
    }
  }
  // The result is true even when both files failed; the failures show only in the report.
  return true;
}

}  // namespace hdd_sounds
