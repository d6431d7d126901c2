#include "settings/quarnix_shader_presets.h"

#include <cfloat>
#include <cstring>
#include <filesystem>
#include <iterator>
#include <map>
#include <mutex>
#include <string>

#include "settings/json_file.h"

using nlohmann::json;

namespace {

constexpr const char* kPresetsFileName = "shaders_presets.json";

// std::less<std::string> compares as unsigned bytes, the order of names in the file.
using ParameterMap = std::map<std::string, float>;

std::map<std::string, ParameterMap> g_presets;
constinit std::string g_presets_path;
// Taken before the settings store's lock (through quarnix_settings_get_path), never after it.
constinit std::recursive_mutex g_presets_mutex;
// Far more than the parameters of every shader there is; a larger file is not read, nor written
// over.
constinit quarnix::settings::StoreFile g_file{"Shader presets file", 16 * 1024 * 1024};

}  // namespace

// Callers hold g_presets_mutex.
static const std::string& PresetsPath() {
  if (g_presets_path.empty()) {
    const std::string settings_path = quarnix_settings_get_path();
    g_presets_path = settings_path.empty()
                         ? std::string(kPresetsFileName)
                         : (std::filesystem::path(settings_path).parent_path() / kPresetsFileName)
                               .string();
  }
  return g_presets_path;
}

// The float nearest to the JSON number; numbers beyond the float range become its largest
// finite values rather than infinities, which the file could not hold.
static float NearestFloat(const json& number) {
  const double v = number.get<double>();
  if (v > FLT_MAX) return FLT_MAX;
  if (v < -FLT_MAX) return -FLT_MAX;
  return static_cast<float>(v);
}

static std::map<std::string, ParameterMap> ReadPresets(const json& root) {
  std::map<std::string, ParameterMap> presets;
  if (!root.is_object()) return presets;
  const auto all = root.find("presets");
  if (all == root.end() || !all->is_object()) return presets;
  for (const auto& [shader, params] : all->items()) {
    if (!params.is_object()) continue;
    ParameterMap collected;
    for (const auto& [name, value] : params.items()) {
      if (value.is_number()) collected[name] = NearestFloat(value);
    }
    if (!collected.empty()) presets.emplace(shader, std::move(collected));
  }
  return presets;
}

static json BuildDocument() {
  json doc;
  json& all = doc["presets"] = json::object();
  for (const auto& [shader, params] : g_presets) {
    json& entry = all[shader] = json::object();
    for (const auto& [name, value] : params) entry[name] = static_cast<double>(value);
  }
  return doc;
}

extern "C" {

int quarnix_shader_presets_load(void) {
  std::lock_guard lock(g_presets_mutex);
  const std::string& path = PresetsPath();
  if (!quarnix::settings::EntryExists(path)) return 0;
  json root;
  if (!g_file.Read(path, &root)) return 0;
  g_presets = ReadPresets(root);
  return 1;
}

int quarnix_shader_presets_save(void) {
  std::lock_guard lock(g_presets_mutex);
  const std::string& path = PresetsPath();
  if (!quarnix::settings::EnsureParentFolder(path)) return 0;
  // Serialised before the file is touched: a shader key or name that is not UTF-8 fails here
  // and the previous file stays whole.
  const auto text = quarnix::settings::Serialize(BuildDocument());
  if (!text) return 0;
  return g_file.Write(path, *text);
}

const char* quarnix_shader_presets_get_path(void) {
  std::lock_guard lock(g_presets_mutex);
  return PresetsPath().c_str();
}

int quarnix_shader_presets_get_param_count(const char* shader) {
  if (shader == nullptr) return 0;
  std::lock_guard lock(g_presets_mutex);
  const auto entry = g_presets.find(shader);
  return entry == g_presets.end() ? 0 : static_cast<int>(entry->second.size());
}

bool quarnix_shader_presets_get_param_at(const char* shader, int index, char* name,
                                         int name_size, float* value) {
  if (shader == nullptr || name == nullptr || name_size <= 0 || value == nullptr) return false;
  std::lock_guard lock(g_presets_mutex);
  const auto entry = g_presets.find(shader);
  if (entry == g_presets.end()) return false;
  const ParameterMap& params = entry->second;
  if (index < 0 || static_cast<size_t>(index) >= params.size()) return false;
  const auto& [param_name, param_value] = *std::next(params.begin(), index);
  const size_t copied = std::min(param_name.size(), static_cast<size_t>(name_size) - 1);
  std::memcpy(name, param_name.data(), copied);
  name[copied] = '\0';
  *value = param_value;
  return true;
}

void quarnix_shader_presets_set_params(const char* shader, const char* const* names,
                                       const float* values, int count) {
  if (shader == nullptr) return;
  // Refused whole, as the settings setters refuse such text: an entry the file cannot hold
  // would make every later save of the session fail.
  if (!quarnix::settings::IsValidUtf8(shader)) return;
  if (names != nullptr && values != nullptr) {
    for (int i = 0; i < count; ++i) {
      if (names[i] != nullptr && !quarnix::settings::IsValidUtf8(names[i])) return;
    }
  }
  std::lock_guard lock(g_presets_mutex);
  if (names != nullptr && values != nullptr && count > 0) {
    ParameterMap params;
    for (int i = 0; i < count; ++i) {
      if (names[i] != nullptr) params[names[i]] = values[i];
    }
    g_presets[shader] = std::move(params);
  } else {
    g_presets.erase(shader);
  }
  quarnix_shader_presets_save();
}

void quarnix_shader_presets_clear_params(const char* shader) {
  if (shader == nullptr) return;
  std::lock_guard lock(g_presets_mutex);
  g_presets.erase(shader);
  quarnix_shader_presets_save();
}

}  // extern "C"
