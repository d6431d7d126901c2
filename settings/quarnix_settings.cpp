/*
 * Keeps one process-wide settings record, loads it from a JSON file, saves it back and exposes it
 * through C getters and setters. The file path is found on first use, from QUARNIX_SETTINGS_PATH
 * or else the first of three profile candidates that exists, and then kept. A load reads into a
 * fresh default record and replaces the whole record, so members missing from the file go back to
 * their defaults. Each setter stores the value and saves the whole record while holding the
 * recursive mutex. Getters clamp three screenshot values that a load keeps out of range.
 */
#include "settings/quarnix_settings.h"

#include <climits>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>

#include "settings/json_file.h"

using nlohmann::json;
using quarnix::settings::EnsureParentFolder;
using quarnix::settings::EntryExists;

namespace {

constexpr const char* kDefaultFontMode = "ttf";
constexpr const char* kDefaultRendererMode = "hardware";
// Marks a position that is unset: BuildDocument leaves window_x and window_y out while they hold
// it. A file value of -3e9 saturates to INT_MIN in ReadInt and so also reads back as unset.
constexpr int kNoWindowPosition = INT_MIN;

// Field order and names follow the JSON keys of the file.
struct GraphicsSettings {
  int fps = 60;
  double ui_scale = 2.0;
  int width = 800;
  int height = 600;
  double target_mhz = 12.0;
  std::string font_mode = kDefaultFontMode;
  std::string shader_folder;
  std::string renderer_mode = kDefaultRendererMode;
  std::string last_shader;
  std::string custom_ttf_path;
  int screenshot_format = 0;
  int screenshot_jpg_quality = 90;
  int screenshot_png_compression = 2;
  bool screenshot_bmp_use_rle = true;
  bool screenshot_capture_with_opengl_shaders = false;
  int screenshot_capture_size_mode = 1;
  double mouse_capture_gain = 1.0;
  bool allow_mouse_capture_in_text_mode = false;
  int window_x = kNoWindowPosition;
  int window_y = kNoWindowPosition;
  bool hdd_sounds_enabled = false;
  double hdd_sounds_volume = 0.5;
};

// Constant-initialised, so every getter answers with a default before any load and no matter
// in which order static objects of the process are built.
constinit GraphicsSettings g_settings;
constinit std::string g_settings_path;
// It must be recursive, because Set, SetText and SetPair hold it while calling
// quarnix_settings_save, which locks it again.
constinit std::recursive_mutex g_mutex;

// No settings file comes near 1 MiB; a larger file is not read, nor written over.
constinit quarnix::settings::StoreFile g_file{"Settings file", 1024 * 1024};

// Thrown by the member readers when a member has the wrong JSON type; ends a load's reading.
struct MemberTypeError {};

}  // namespace

static int ClampInt(int value, int low, int high) {
  return value < low ? low : (value > high ? high : value);
}

// Ranges: format 0 to 2, JPEG quality 1 to 100, PNG compression 0 to 9, capture size mode 0 to 1.
static int ClampFormat(int v) { return ClampInt(v, 0, 2); }
static int ClampJpgQuality(int v) { return ClampInt(v, 1, 100); }
static int ClampPngCompression(int v) { return ClampInt(v, 0, 9); }
static int ClampCaptureSizeMode(int v) { return ClampInt(v, 0, 1); }

// USERPROFILE when set and not empty, else HOME, else the working folder.
static std::filesystem::path ProfileFolder() {
  for (const char* name : {"USERPROFILE", "HOME"}) {
    const char* value = std::getenv(name);
    if (value != nullptr && *value != '\0') return value;
  }
  return ".";
}

static std::string LocateSettingsPath() {
  const char* explicit_path = std::getenv("QUARNIX_SETTINGS_PATH");
  if (explicit_path != nullptr && *explicit_path != '\0') return explicit_path;
  const std::filesystem::path base = ProfileFolder();
  const std::filesystem::path candidates[] = {
      base / "Documents" / "quarnix" / "settings.json",
      base / "quarnix" / "settings.json",
      base / "quarnix_settings.json",
  };
  for (const auto& candidate : candidates) {
    // Any existing entry counts, even a folder. When none exists, the Documents path is used and
    // the next save creates its folders.
    if (EntryExists(candidate.string())) return candidate.string();
  }
  return candidates[0].string();
}

// Callers hold g_mutex.
static const std::string& SettingsPath() {
  // LocateSettingsPath never returns an empty string, so the path is found once and stays the same
  // for the rest of the process, even if the environment changes.
  if (g_settings_path.empty()) g_settings_path = LocateSettingsPath();
  return g_settings_path;
}

// Any JSON number (a fraction cut toward zero) or true/false. Numbers beyond the 32-bit range
// saturate at its ends.
static void ReadInt(const json& group, const char* key, int& field) {
  const auto it = group.find(key);
  if (it == group.end()) return;
  if (it->is_boolean()) {
    field = it->get<bool>() ? 1 : 0;
  } else if (it->is_number_unsigned()) {
    const auto v = it->get<json::number_unsigned_t>();
    field = v > static_cast<json::number_unsigned_t>(INT_MAX) ? INT_MAX : static_cast<int>(v);
  } else if (it->is_number_integer()) {
    const auto v = it->get<json::number_integer_t>();
    field = v > INT_MAX ? INT_MAX : (v < INT_MIN ? INT_MIN : static_cast<int>(v));
  } else if (it->is_number_float()) {
    // Examples: 7.9 gives 7, -7.9 gives -7, and 1e12 gives INT_MAX.
    const double v = std::trunc(it->get<double>());
    field = v >= 2147483647.0 ? INT_MAX : (v <= -2147483648.0 ? INT_MIN : static_cast<int>(v));
  } else {
    throw MemberTypeError{};
  }
}

static void ReadDouble(const json& group, const char* key, double& field) {
  const auto it = group.find(key);
  if (it == group.end()) return;
  // Integers pass too and are converted, so 2 reads as 2.0.
  if (!it->is_number()) throw MemberTypeError{};
  field = it->get<double>();
}

static void ReadBool(const json& group, const char* key, bool& field) {
  const auto it = group.find(key);
  if (it == group.end()) return;
  if (!it->is_boolean()) throw MemberTypeError{};
  field = it->get<bool>();
}

static void ReadText(const json& group, const char* key, std::string& field) {
  const auto it = group.find(key);
  if (it == group.end()) return;
  if (!it->is_string()) throw MemberTypeError{};
  field = it->get<std::string>();
}

// Reads the members in their fixed order. A member of the wrong type ends the reading: what was
// read before it stays, it and everything after it (the whole "audio" group included when the
// error is in "graphics") keep their defaults.
static void ReadSettings(const json& root, GraphicsSettings& s) {
  // A root that is not an object, such as an array, leaves every default in place, and the load
  // still returns 1.
  if (!root.is_object()) return;
  const auto graphics = root.find("graphics");
  // A "graphics" or "resolution" group that is not an object is skipped silently; a mistyped
  // member inside a group ends the reading instead.
  if (graphics != root.end() && graphics->is_object()) {
    const json& g = *graphics;
    ReadInt(g, "fps", s.fps);
    ReadDouble(g, "ui_scale", s.ui_scale);
    ReadDouble(g, "target_mhz", s.target_mhz);
    ReadText(g, "font_mode", s.font_mode);
    ReadText(g, "shader_folder", s.shader_folder);
    ReadText(g, "renderer_mode", s.renderer_mode);
    ReadText(g, "last_shader", s.last_shader);
    ReadText(g, "custom_ttf_path", s.custom_ttf_path);
    ReadInt(g, "screenshot_format", s.screenshot_format);
    ReadInt(g, "screenshot_jpg_quality", s.screenshot_jpg_quality);
    ReadInt(g, "screenshot_png_compression", s.screenshot_png_compression);
    ReadBool(g, "screenshot_bmp_use_rle", s.screenshot_bmp_use_rle);
    ReadBool(g, "screenshot_capture_with_opengl_shaders",
             s.screenshot_capture_with_opengl_shaders);
    ReadInt(g, "screenshot_capture_size_mode", s.screenshot_capture_size_mode);
    // This is the only member clamped on load: a file value of 7 is stored as 1.
    s.screenshot_capture_size_mode = ClampCaptureSizeMode(s.screenshot_capture_size_mode);
    ReadDouble(g, "mouse_capture_gain", s.mouse_capture_gain);
    ReadBool(g, "allow_mouse_capture_in_text_mode", s.allow_mouse_capture_in_text_mode);
    const auto resolution = g.find("resolution");
    if (resolution != g.end() && resolution->is_object()) {
      ReadInt(*resolution, "width", s.width);
      ReadInt(*resolution, "height", s.height);
    }
    ReadInt(g, "window_x", s.window_x);
    ReadInt(g, "window_y", s.window_y);
  }
  const auto audio = root.find("audio");
  if (audio != root.end() && audio->is_object()) {
    ReadBool(*audio, "hdd_sounds_enabled", s.hdd_sounds_enabled);
    ReadDouble(*audio, "hdd_sounds_volume", s.hdd_sounds_volume);
  }
}

static json BuildDocument(const GraphicsSettings& s) {
  // The order of assignments has no effect on the file, since Serialize writes members sorted.
  json doc;
  json& audio = doc["audio"];
  audio["hdd_sounds_enabled"] = s.hdd_sounds_enabled;
  audio["hdd_sounds_volume"] = s.hdd_sounds_volume;
  json& g = doc["graphics"];
  g["fps"] = s.fps;
  g["ui_scale"] = s.ui_scale;
  g["resolution"]["width"] = s.width;
  g["resolution"]["height"] = s.height;
  g["target_mhz"] = s.target_mhz;
  g["font_mode"] = s.font_mode;
  g["shader_folder"] = s.shader_folder;
  g["renderer_mode"] = s.renderer_mode;
  g["last_shader"] = s.last_shader;
  g["custom_ttf_path"] = s.custom_ttf_path;
  g["screenshot_format"] = s.screenshot_format;
  g["screenshot_jpg_quality"] = s.screenshot_jpg_quality;
  g["screenshot_png_compression"] = s.screenshot_png_compression;
  g["screenshot_bmp_use_rle"] = s.screenshot_bmp_use_rle;
  g["screenshot_capture_with_opengl_shaders"] = s.screenshot_capture_with_opengl_shaders;
  g["screenshot_capture_size_mode"] = s.screenshot_capture_size_mode;
  g["mouse_capture_gain"] = s.mouse_capture_gain;
  g["allow_mouse_capture_in_text_mode"] = s.allow_mouse_capture_in_text_mode;
  if (s.window_x != kNoWindowPosition) g["window_x"] = s.window_x;
  if (s.window_y != kNoWindowPosition) g["window_y"] = s.window_y;
  return doc;
}

extern "C" {

int quarnix_settings_load(void) {
  std::lock_guard lock(g_mutex);
  const std::string& path = SettingsPath();
  // The folder is created even on load, and a failure to create it ends the load with 0.
  if (!EnsureParentFolder(path)) return 0;
  // With no file, the current record stays as it is and the result is 0.
  if (!EntryExists(path)) return 0;
  json root;
  // An unreadable, oversized or unparsable file also keeps the current record.
  if (!g_file.Read(path, &root)) return 0;
  // The reading starts from defaults, not from the current record, so a member absent from the
  // file resets.
  GraphicsSettings fresh;
  try {
    ReadSettings(root, fresh);
  } catch (const MemberTypeError&) {
    // The members read so far are kept; see ReadSettings.
  }
  g_settings = std::move(fresh);
  return 1;
}

int quarnix_settings_save(void) {
  std::lock_guard lock(g_mutex);
  const std::string& path = SettingsPath();
  if (!EnsureParentFolder(path)) return 0;
  // Serialised before the file is touched, so a failure leaves the previous file whole.
  const auto text = quarnix::settings::Serialize(BuildDocument(g_settings));
  if (!text) return 0;
  // Returns 0 once the store has given up on the file; the record in memory is unchanged either
  // way.
  return g_file.Write(path, *text);
}

const char* quarnix_settings_get_path(void) {
  std::lock_guard lock(g_mutex);
  // The path is located here if no load or save has located it yet.
  return SettingsPath().c_str();
}

}  // extern "C"

// Getter and setter bodies: the lock held across the read, or across the store and the save.
template <typename T>
static T Get(const T& field) {
  std::lock_guard lock(g_mutex);
  // The copy is taken while the lock is held.
  return field;
}

template <typename T>
static void Set(T& field, T value) {
  std::lock_guard lock(g_mutex);
  field = value;
  // The save's result is ignored, so the value stays in memory even when the file is not written.
  quarnix_settings_save();
}

static int SetDouble(double& field, double value) {
  // A non-finite value returns 0 and leaves both the record and the file untouched.
  if (!std::isfinite(value)) return 0;  // the file could only hold it as null
  Set(field, value);
  return 1;
}

static int SetText(std::string& field, const char* text, const char* null_value) {
  // A null pointer stores the given fallback; a null font mode stores "ttf".
  if (text == nullptr) text = null_value;
  if (!quarnix::settings::IsValidUtf8(text)) return 0;  // the file could not hold it
  std::lock_guard lock(g_mutex);
  field = text;
  quarnix_settings_save();
  return 1;
}

// An empty mode reads as its default, which is put into the record (and reaches the file with
// the next save).
static const char* GetTextOrDefault(std::string& field, const char* fallback) {
  std::lock_guard lock(g_mutex);
  if (field.empty()) field = fallback;
  return field.c_str();
}

static const char* GetText(const std::string& field) {
  std::lock_guard lock(g_mutex);
  return field.c_str();
}

template <typename T>
static void SetPair(T& first, T& second, T a, T b) {
  // Both fields are stored before a single save, so the file never holds one new and one old
  // value.
  std::lock_guard lock(g_mutex);
  first = a;
  second = b;
  quarnix_settings_save();
}

extern "C" {

int quarnix_settings_get_fps(void) { return Get(g_settings.fps); }
void quarnix_settings_set_fps(int fps) { Set(g_settings.fps, fps); }

int quarnix_settings_get_resolution_width(void) { return Get(g_settings.width); }
int quarnix_settings_get_resolution_height(void) { return Get(g_settings.height); }
void quarnix_settings_set_resolution(int width, int height) {
  SetPair(g_settings.width, g_settings.height, width, height);
}

double quarnix_settings_get_ui_scale(void) { return Get(g_settings.ui_scale); }
int quarnix_settings_set_ui_scale(double scale) { return SetDouble(g_settings.ui_scale, scale); }

double quarnix_settings_get_target_mhz(void) { return Get(g_settings.target_mhz); }
int quarnix_settings_set_target_mhz(double mhz) { return SetDouble(g_settings.target_mhz, mhz); }

const char* quarnix_settings_get_font_mode(void) {
  return GetTextOrDefault(g_settings.font_mode, kDefaultFontMode);
}
int quarnix_settings_set_font_mode(const char* mode) {
  return SetText(g_settings.font_mode, mode, kDefaultFontMode);
}

const char* quarnix_settings_get_shader_folder(void) { return GetText(g_settings.shader_folder); }
int quarnix_settings_set_shader_folder(const char* folder) {
  return SetText(g_settings.shader_folder, folder, "");
}

const char* quarnix_settings_get_renderer_mode(void) {
  return GetTextOrDefault(g_settings.renderer_mode, kDefaultRendererMode);
}
int quarnix_settings_set_renderer_mode(const char* mode) {
  return SetText(g_settings.renderer_mode, mode, kDefaultRendererMode);
}

const char* quarnix_settings_get_last_shader(void) { return GetText(g_settings.last_shader); }
int quarnix_settings_set_last_shader(const char* path) {
  return SetText(g_settings.last_shader, path, "");
}

const char* quarnix_settings_get_custom_ttf_path(void) {
  return GetText(g_settings.custom_ttf_path);
}
int quarnix_settings_set_custom_ttf_path(const char* path) {
  return SetText(g_settings.custom_ttf_path, path, "");
}

// A load keeps these three as the file has them, so the getters clamp too.
int quarnix_settings_get_screenshot_format(void) {
  // A file value of 5 is stored as 5 and read back here as 2.
  return ClampFormat(Get(g_settings.screenshot_format));
}
void quarnix_settings_set_screenshot_format(int format) {
  Set(g_settings.screenshot_format, ClampFormat(format));
}

int quarnix_settings_get_screenshot_jpg_quality(void) {
  return ClampJpgQuality(Get(g_settings.screenshot_jpg_quality));
}
void quarnix_settings_set_screenshot_jpg_quality(int quality) {
  Set(g_settings.screenshot_jpg_quality, ClampJpgQuality(quality));
}

int quarnix_settings_get_screenshot_png_compression(void) {
  return ClampPngCompression(Get(g_settings.screenshot_png_compression));
}
void quarnix_settings_set_screenshot_png_compression(int level) {
  Set(g_settings.screenshot_png_compression, ClampPngCompression(level));
}

bool quarnix_settings_get_screenshot_bmp_use_rle(void) {
  return Get(g_settings.screenshot_bmp_use_rle);
}
void quarnix_settings_set_screenshot_bmp_use_rle(bool use_rle) {
  Set(g_settings.screenshot_bmp_use_rle, use_rle);
}

bool quarnix_settings_get_screenshot_capture_with_opengl_shaders(void) {
  return Get(g_settings.screenshot_capture_with_opengl_shaders);
}
void quarnix_settings_set_screenshot_capture_with_opengl_shaders(bool on) {
  Set(g_settings.screenshot_capture_with_opengl_shaders, on);
}

int quarnix_settings_get_screenshot_capture_size_mode(void) {
  return ClampCaptureSizeMode(Get(g_settings.screenshot_capture_size_mode));
}
void quarnix_settings_set_screenshot_capture_size_mode(int mode) {
  Set(g_settings.screenshot_capture_size_mode, ClampCaptureSizeMode(mode));
}

double quarnix_settings_get_mouse_capture_gain(void) { return Get(g_settings.mouse_capture_gain); }
int quarnix_settings_set_mouse_capture_gain(double gain) {
  return SetDouble(g_settings.mouse_capture_gain, gain);
}

bool quarnix_settings_get_allow_mouse_capture_in_text_mode(void) {
  return Get(g_settings.allow_mouse_capture_in_text_mode);
}
void quarnix_settings_set_allow_mouse_capture_in_text_mode(bool allow) {
  Set(g_settings.allow_mouse_capture_in_text_mode, allow);
}

int quarnix_settings_get_window_x(void) { return Get(g_settings.window_x); }
int quarnix_settings_get_window_y(void) { return Get(g_settings.window_y); }
void quarnix_settings_set_window_position(int x, int y) {
  // INT_MIN for either coordinate leaves that one out of the file.
  SetPair(g_settings.window_x, g_settings.window_y, x, y);
}

bool quarnix_settings_get_hdd_sounds_enabled(void) { return Get(g_settings.hdd_sounds_enabled); }
void quarnix_settings_set_hdd_sounds_enabled(bool enabled) {
  Set(g_settings.hdd_sounds_enabled, enabled);
}

double quarnix_settings_get_hdd_sounds_volume(void) { return Get(g_settings.hdd_sounds_volume); }
int quarnix_settings_set_hdd_sounds_volume(double volume) {
  // Any finite volume is stored as given, such as 3.0 or -1.0; only SetDouble's finiteness test
  // applies.
  return SetDouble(g_settings.hdd_sounds_volume, volume);
}

}  // extern "C"
