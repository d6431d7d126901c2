/*
 * Reads shader parameter declarations from a GLSL file, or from the first pass of a .glslp preset,
 * reads a preset's parameter overrides, and runs a modal dialog with one slider row per declared
 * parameter. ShowShaderParameterDialog parses the specs and seeds one value per spec from the
 * caller's values. It then opens the window and loops: it pumps the modal heartbeat, handles the
 * queued events, clamps the scroll offset and redraws, until the dialog is closed. The layout
 * helpers in detail are pure functions of the geometry, window size and scroll offset, so every
 * handler recomputes the layout after it changes the offset. Fonts live in a process-wide cache
 * shared by every opening.
 */
#include "sdl_ui/sdl_shader_param_dialog.h"

#include <SDL2/SDL.h>
#include <SDL2/SDL_ttf.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <locale>
#include <map>
#include <sstream>

#include "sdl_ui/sdl_dialog_kit.h"
#include "sdl_ui/sdl_modal_runtime.h"
#include "sdl_ui/sdl_shader_param_dialog_internal.h"

namespace quarnix::frontend::gui {

using namespace detail;
namespace fs = std::filesystem;

namespace {

// Passed to Present at the end of each frame.
constexpr Uint32 kFrameDelayMs = 12;
constexpr const char* kDialogTitle = "Shader Parameters";

constexpr SDL_Color kColBackground{18, 20, 26, 255};
constexpr SDL_Color kColHeader{26, 28, 36, 255};
constexpr SDL_Color kColTextDim{180, 188, 198, 255};
constexpr SDL_Color kColText{236, 241, 246, 255};
constexpr SDL_Color kColPanel{32, 36, 44, 200};
constexpr SDL_Color kColPanelOutline{58, 64, 74, 255};
constexpr SDL_Color kColTrack{52, 56, 64, 255};
constexpr SDL_Color kColTrackOutline{78, 86, 96, 255};
constexpr SDL_Color kColFill{106, 156, 255, 255};
constexpr SDL_Color kColKnob{126, 176, 255, 255};
constexpr SDL_Color kColScrollTrack{30, 33, 40, 255};
constexpr SDL_Color kColThumb{72, 80, 94, 255};
constexpr SDL_Color kColThumbOutline{96, 108, 128, 255};
constexpr SDL_Color kColFooter{26, 30, 38, 255};
constexpr SDL_Color kColFooterLine{60, 66, 78, 255};
constexpr SDL_Color kColButton{48, 52, 60, 255};
constexpr SDL_Color kColButtonOutline{84, 92, 104, 255};

// Paths handed to OpenFirstFont in this order: the bundled fonts relative to the working directory
// first, then common system fonts.
constexpr const char* kFontCandidates[] = {
    "./data/ttf/IBMPlexSans-SemiBold.ttf",    "data/ttf/IBMPlexSans-SemiBold.ttf",
    "./data/ttf/IBMPlexSans-Regular.ttf",     "data/ttf/IBMPlexSans-Regular.ttf",
    ".\\data\\ttf\\IBMPlexSans-SemiBold.ttf", "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf",
    "/usr/share/fonts/TTF/DejaVuSans.ttf",    "/Library/Fonts/Arial.ttf",
    "C:\\Windows\\Fonts\\arial.ttf",
};

// The cast to unsigned char keeps bytes above 127 from reaching isspace as negative values, which
// is undefined behaviour.
bool IsSpace(char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; }

// One font per point size, kept for the process: the dialog asks for 16 and 15 points on every
// opening, and a font handed out earlier must stay valid.
std::map<int, TTF_Font*> g_fonts_by_size;
// The font opened most recently for any size, returned when a later size cannot be opened.
TTF_Font* g_last_font = nullptr;

// Closes every cached font and forgets it, so the next LoadFontNearest opens fresh ones.
void ResetFontCache() {
  for (auto& [size, font] : g_fonts_by_size) TTF_CloseFont(font);
  g_fonts_by_size.clear();
  g_last_font = nullptr;
}

// A size that is already cached is returned at once; otherwise one font is opened from the
// candidates and cached. If nothing opens, the caller gets the last font opened for any size, so a
// failed 15-point request after a 16-point success yields the 16-point font; null comes back only
// while no font has been opened.
TTF_Font* LoadFontNearest(int point_size) {
  RegisterFontResetForTesting(&ResetFontCache);
  auto cached = g_fonts_by_size.find(point_size);
  if (cached != g_fonts_by_size.end()) return cached->second;
  if (TTF_Font* font = OpenFirstFont(kFontCandidates, point_size)) {
    g_fonts_by_size[point_size] = font;
    g_last_font = font;
    return font;
  }
  return g_last_font;  // the previously cached font (maybe of another size), or null
}

// Formats one float with a caller-chosen printf format; snprintf cuts output longer than 63
// characters.
std::string FormatFixed(const char* format, float value) {
  char buffer[64];
  std::snprintf(buffer, sizeof(buffer), format, static_cast<double>(value));
  return buffer;
}

// The shortest form of each number ("min 0  max 0.5  step 0.01"): six fixed decimals each
// would not fit beside the slider.
std::string RangeText(const ShaderParameterSpec& param) {
  std::string text =
      "min " + FormatFixed("%g", param.minimum) + "  max " + FormatFixed("%g", param.maximum);
  // A step of zero, meaning continuous, leaves the step part out.
  if (param.step > 0.0f) text += "  step " + FormatFixed("%g", param.step);
  return text;
}

// The "shader0" value of a trimmed preset line, or "" when the line is not one.
std::string FirstPassValue(const std::string& line) {
  static constexpr std::string_view kKey = "shader0";
  // The line must begin with the key and be longer than it, and the '=' is searched for after the
  // key, so shader0 = a.glsl gives a.glsl.
  if (line.size() <= kKey.size() || line.compare(0, kKey.size(), kKey) != 0) return {};
  const size_t eq = line.find('=', kKey.size());
  if (eq == std::string::npos) return {};
  std::string value = TrimStr(line.substr(eq + 1));
  // Surrounding double quotes are removed, so "pass.glsl" in quotes gives pass.glsl.
  if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
    value = value.substr(1, value.size() - 2);
  }
  return value;
}

// Reads the next whitespace-separated float; false when the stream cannot read one.
bool ReadFloat(std::istream& in, float* value) {
  in >> *value;
  return !in.fail();
}

// The parameter declaration of one line, when it has one.
bool ParseDeclaration(const std::string& line, ShaderParameterSpec* param) {
  size_t start = 0;
  while (start < line.size() && IsSpace(line[start])) ++start;
  const std::string t = line.substr(start);  // trailing whitespace (a CR too) stays
  if (t.size() < 7 || t.compare(0, 7, "#pragma") != 0) return false;
  const size_t word = t.find("parameter");
  if (word == std::string::npos) return false;
  // Skips the nine characters of "parameter" and the blanks after them to reach the name.
  size_t p = word + 9;
  while (p < t.size() && IsSpace(t[p])) ++p;
  if (p == t.size()) return false;
  size_t name_end = p;
  while (name_end < t.size() && !IsSpace(t[name_end])) ++name_end;
  // The name must be followed by whitespace, then by a non-empty label in double quotes.
  if (name_end == t.size()) return false;
  const size_t open = t.find('"', name_end);
  if (open == std::string::npos || open + 1 == t.size()) return false;
  const size_t close = t.find('"', open + 1);
  if (close == std::string::npos || close == open + 1) return false;

  std::istringstream numbers(t.substr(close + 1));
  numbers.imbue(std::locale::classic());
  ShaderParameterSpec parsed;
  if (!ReadFloat(numbers, &parsed.initial) || !ReadFloat(numbers, &parsed.minimum) ||
      !ReadFloat(numbers, &parsed.maximum) || !ReadFloat(numbers, &parsed.step)) {
    return false;
  }
  // Reversed bounds are swapped, and a step that is zero, negative or NaN becomes 0.
  if (parsed.minimum > parsed.maximum) std::swap(parsed.minimum, parsed.maximum);
  if (!(parsed.step > 0.0f)) parsed.step = 0.0f;
  parsed.name = t.substr(p, name_end - p);
  parsed.label = t.substr(open + 1, close - open - 1);
  *param = std::move(parsed);
  return true;
}

// The names of a preset's "parameters" line, or none.
std::vector<std::string> ListedParameterNames(std::istream& in) {
  static constexpr std::string_view kKey = "parameters";
  std::string line;
  // Returns at the first line that starts with "parameters" and has an '='; later such lines are
  // not read, and the stream is left wherever reading stopped.
  while (std::getline(in, line)) {
    line = TrimStr(line);
    if (line.size() <= kKey.size() || line.compare(0, kKey.size(), kKey) != 0) continue;
    const size_t eq = line.find('=', kKey.size());
    if (eq == std::string::npos) continue;
    const std::string v = line.substr(eq + 1);
    std::string list;
    // The list is the text between the first two double quotes when both exist, else the whole
    // trimmed value; parameters = "a; b;;c" gives a, b and c, with empty pieces dropped.
    const size_t q1 = v.find('"');
    const size_t q2 = q1 == std::string::npos ? q1 : v.find('"', q1 + 1);
    if (q1 != std::string::npos && q1 + 1 < v.size() && q2 != std::string::npos) {
      list = v.substr(q1 + 1, q2 - q1 - 1);
    } else {
      list = TrimStr(v);
    }
    std::vector<std::string> names;
    std::istringstream pieces(list);
    std::string piece;
    while (std::getline(pieces, piece, ';')) {
      piece = TrimStr(piece);
      if (!piece.empty()) names.push_back(piece);
    }
    return names;
  }
  return {};
}

// A float from the start of `text` (hex forms, inf and nan included); false when nothing
// converts or the magnitude does not fit a float.
bool ConvertFloat(const std::string& text, float* value) {
  const char* begin = text.c_str();
  char* end = nullptr;
  errno = 0;
  const float converted = std::strtof(begin, &end);
  // Only the leading part must convert, so "0.5x" yields 0.5; errno is cleared first so an earlier
  // ERANGE is not mistaken for this one.
  if (end == begin || errno == ERANGE) return false;
  *value = converted;
  return true;
}

}  // namespace

namespace detail {

// An empty or all-blank string gives an empty result.
std::string TrimStr(const std::string& text) {
  size_t first = 0;
  while (first < text.size() && IsSpace(text[first])) ++first;
  if (first == text.size()) return {};
  size_t last = text.size();
  while (last > first && IsSpace(text[last - 1])) --last;
  return text.substr(first, last - first);
}

// The last extension with its dot, lowercased: Preset.GLSLP gives ".glslp"; a path without one
// gives an empty string.
std::string ExtLower(const std::string& path) {
  std::string ext = fs::path(path).extension().string();
  for (char& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return ext;
}

// The preset's first pass as a path that exists, or empty when the preset cannot be opened, has no
// shader0 entry or names a missing file.
std::string ResolveGlslpFirstPassInternal(const std::string& preset_path) {
  std::ifstream in(preset_path);
  if (!in) return {};
  std::string line;
  std::string value;
  while (value.empty() && std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    value = FirstPassValue(TrimStr(line));
  }
  if (value.empty()) return {};
  // The value is taken relative to the preset's folder: presets/crt.glslp with shader0 =
  // ../shaders/crt.glsl resolves to shaders/crt.glsl, while an absolute value replaces the folder,
  // as std::filesystem's / does.
  const fs::path resolved = (fs::path(preset_path).parent_path() / value).lexically_normal();
  std::error_code ec;
  const fs::file_status status = fs::status(resolved, ec);
  if (ec || !fs::exists(status)) return {};
  return resolved.string();
}

// Clamps into [minimum, maximum], rounds to a whole number of steps counted from minimum, then
// clamps again because rounding can overshoot. Example: min 0, max 1, step 0.4 and value 1.0 give
// 2.5 steps, rounded to 3, so 1.2, clamped to 1.0.
float SnapToStep(const ShaderParameterSpec& param, float value) {
  float v = std::min(param.maximum, std::max(param.minimum, value));
  if (param.step <= 0.0f) return v;
  v = param.step * std::roundf((v - param.minimum) / param.step) + param.minimum;
  return std::min(param.maximum, std::max(param.minimum, v));
}

// Only the window height depends on the count: 80 pixels per row plus 90, held between 280 and
// 500. Two parameters give 250, raised to 280; three give 330; six give 570, cut to 500, so longer
// lists scroll. The count is capped at 1000 first so the int product cannot overflow.
Geometry GeometryFor(size_t parameter_count) {
  Geometry geometry;
  const int wanted = static_cast<int>(std::min<size_t>(parameter_count, 1000)) * 80 + 90;
  geometry.window_height = std::clamp(wanted, 280, 500);
  return geometry;
}

// Maps x across the slider track to [0, 1], then into the range, then onto the step grid. Example:
// slider_x 100, width 200, x 150 and range 0 to 2 with step 0.3: t is 0.25, giving 0.5, which is
// 1.67 steps, rounded to 2, so 0.6. A zero-width slider or an empty or NaN range gives the
// minimum.
float ValueFromMouse(const ShaderParameterSpec& param, const Geometry& geometry, int x) {
  if (geometry.slider_width <= 0 || !(param.minimum < param.maximum)) return param.minimum;
  float t = static_cast<float>(x - geometry.slider_x) / static_cast<float>(geometry.slider_width);
  t = std::clamp(t, 0.0f, 1.0f);
  float v = param.minimum + (param.maximum - param.minimum) * t;
  v = std::clamp(v, param.minimum, param.maximum);
  if (param.step > 0.0f) {
    v = param.step * std::roundf((v - param.minimum) / param.step) + param.minimum;
    v = std::clamp(v, param.minimum, param.maximum);
  }
  return v;
}

// The list fills the height left after 88 pixels, and max_offset is how far the content overhangs
// it.
FrameLayout ComputeFrameLayout(const Geometry& g, int w, int h, int count, int offset) {
  FrameLayout layout;
  layout.list_height = std::max(1, h - 88);
  layout.content_height = g.row_top + g.row_height * count;
  layout.max_offset = std::max(0, layout.content_height - layout.list_height);
  // Buttons are centred 26 pixels above the bottom, the middle of the 52-pixel footer the dialog
  // draws; Apply sits 20 pixels from the right edge and Cancel 16 pixels to its left.
  const int button_y = h - g.button_height / 2 - 26;
  layout.cancel = SDL_Rect{w - 2 * g.button_width - 36, button_y, g.button_width, g.button_height};
  layout.apply = SDL_Rect{w - g.button_width - 20, button_y, g.button_width, g.button_height};
  layout.track = SDL_Rect{w - 18, kShaderListTop, 14, layout.list_height};
  layout.thumb = layout.track;
  // Without scrolling the thumb equals the whole track. Otherwise its height follows the visible
  // share, at least 20: with a list of 400 and content of 800 the thumb is 200 and the travel 200,
  // so offset 200 of 400 puts it 100 below the list top.
  if (layout.max_offset > 0) {
    const int l = layout.list_height;
    const int thumb_h = std::max(20, l * l / layout.content_height);
    const float fraction = static_cast<float>(offset) / static_cast<float>(layout.max_offset);
    const int travel = std::max(1, l - thumb_h);
    layout.thumb.h = thumb_h;
    layout.thumb.y = kShaderListTop + static_cast<int>(fraction * static_cast<float>(travel));
  }
  return layout;
}

// Converts a window y to a row index through the scroll offset, giving -1 above the first row or
// past the last; with row_height 80 and y + offset - kShaderRowsY0 = 170 the row is 2.
int RowAtPointer(const Geometry& g, int y, int offset, int count) {
  const int numerator = y + offset - kShaderRowsY0;
  if (numerator < 0) return -1;
  const int row = numerator / std::max(1, g.row_height);
  return row < count ? row : -1;
}

}  // namespace detail

// A .glslp preset maps to its first pass file, or to empty; any other path comes back unchanged,
// whether it exists or not.
std::string ResolveShaderGlslPath(const std::string& path) {
  if (ExtLower(path) == ".glslp") return ResolveGlslpFirstPassInternal(path);
  return path;
}

// Specs come in file order, and a repeated name gives two specs; the list is empty when the file
// cannot be resolved or opened.
std::vector<ShaderParameterSpec> ParseShaderParameterSpecs(const std::string& shader_path) {
  const std::string file = ResolveShaderGlslPath(shader_path);
  std::vector<ShaderParameterSpec> specs;
  if (file.empty()) return specs;
  std::ifstream in(file);
  if (!in) return specs;
  std::string line;
  while (std::getline(in, line)) {
    ShaderParameterSpec param;
    if (ParseDeclaration(line, &param)) specs.push_back(std::move(param));
  }
  return specs;
}

// Makes two passes over the preset: the first finds the parameters list, the second collects every
// key = number line whose key is on that list. Lines whose value does not convert are skipped, and
// a key set twice gives two entries.
std::vector<ShaderParameterValue> ParseGlslpParameterOverrides(const std::string& shader_path) {
  std::vector<ShaderParameterValue> values;
  if (ExtLower(shader_path) != ".glslp") return values;
  std::ifstream in(shader_path);
  if (!in) return values;
  const std::vector<std::string> names = ListedParameterNames(in);
  if (names.empty()) return values;
  // The first pass may have reached end of file, so the flags must be cleared before seekg can
  // rewind.
  in.clear();
  in.seekg(0);
  std::string line;
  while (std::getline(in, line)) {
    line = TrimStr(line);
    const size_t eq = line.find('=');
    if (eq == std::string::npos || eq == 0) continue;
    const std::string key = TrimStr(line.substr(0, eq));
    if (key.empty() || std::find(names.begin(), names.end(), key) == names.end()) continue;
    std::string text = TrimStr(line.substr(eq + 1));
    if (text.size() >= 2 && text.front() == '"' && text.back() == '"') {
      text = text.substr(1, text.size() - 2);
    }
    float value = 0.0f;
    if (ConvertFloat(text, &value)) values.push_back(ShaderParameterValue{key, value});
  }
  return values;
}

ShaderParameterDialogResult ShowShaderParameterDialog(
    SDL_Window* parent, const std::string& shader_path, float /*scale*/,
    std::function<void(const std::vector<ShaderParameterValue>&)> on_apply,
    const std::vector<ShaderParameterValue>& initial_values) {
  ShaderParameterDialogResult result;
  const std::vector<ShaderParameterSpec> specs = ParseShaderParameterSpecs(shader_path);
  // With no declarations the user is told so, and the result comes back with no values.
  if (specs.empty()) {
    SDL_ShowSimpleMessageBox(SDL_MESSAGEBOX_INFORMATION, kDialogTitle,
                             "No #pragma parameter lines were found in the selected shader file.",
                             parent);
    return result;
  }
  // Gives one value per spec, in spec order, which the row indices below rely on. Each seed is the
  // first caller value with the same name, else the declared initial, snapped into range and onto
  // the step; caller names that match no spec are ignored.
  for (const ShaderParameterSpec& param : specs) {
    float value = param.initial;
    auto given = std::find_if(initial_values.begin(), initial_values.end(),
                              [&](const ShaderParameterValue& v) { return v.name == param.name; });
    if (given != initial_values.end()) value = given->value;
    result.values.push_back(ShaderParameterValue{param.name, SnapToStep(param, value)});
  }

  const Geometry g = GeometryFor(specs.size());
  const int count = static_cast<int>(specs.size());
  DialogWindow dialog;
  if (!dialog.Open(parent, {.title = kDialogTitle,
                            .width = g.window_width,
                            .height = g.window_height,
                            .offset_x = 60,
                            .offset_y = 60,
                            .resizable = true,
                            .software_renderer_only = true})) {
    return result;
  }
  TTF_Font* title_font = LoadFontNearest(16);
  TTF_Font* font = LoadFontNearest(15);
  // Fonts are checked after the window opens, so Discard drops the window before the error box
  // appears.
  if (title_font == nullptr || font == nullptr) {
    dialog.Discard();
    SDL_ShowSimpleMessageBox(SDL_MESSAGEBOX_ERROR, kDialogTitle,
                             "Unable to load a font via SDL_ttf.", parent);
    return result;
  }
  SDL_Renderer* renderer = dialog.renderer();

  // offset is the list's scroll position in pixels; slider_row is the row whose slider is being
  // dragged, or -1; a thumb drag is measured from drag_start_y and drag_start_offset.
  int offset = 0;
  bool thumb_drag = false;
  int drag_start_y = 0;
  int drag_start_offset = 0;
  int slider_row = -1;
  bool done = false;
  auto layout_now = [&] {
    int w = 0;
    int h = 0;
    dialog.Size(&w, &h);
    return ComputeFrameLayout(g, w, h, count, offset);
  };
  auto clamp_offset = [&] { offset = std::clamp(offset, 0, layout_now().max_offset); };
  auto set_from_pointer = [&](int row, int x) {
    result.values[static_cast<size_t>(row)].value =
        ValueFromMouse(specs[static_cast<size_t>(row)], g, x);
  };
  // Marks the result applied and hands the current values to the callback while the dialog stays
  // open.
  auto apply = [&] {
    result.applied = true;
    if (on_apply) on_apply(result.values);
  };

  while (!done) {
    PumpModalDialogHeartbeat();
    FrameLayout layout = layout_now();
    SDL_Event event;
    // stop ends this frame's polling early, so after Enter the remaining events wait for the next
    // frame.
    bool stop = false;
    while (!stop && dialog.PollEvent(&event)) {
      switch (event.type) {
        case SDL_QUIT:
          done = stop = true;
          break;
        case SDL_WINDOWEVENT:
          if (dialog.IsCloseRequest(event)) {
            done = stop = true;
          } else if (event.window.windowID == dialog.id() &&
                     event.window.event == SDL_WINDOWEVENT_RESIZED) {
            clamp_offset();
            layout = layout_now();
          }
          break;
        case SDL_KEYDOWN:
          // Escape clears applied even when Apply ran earlier, though the callback has already
          // seen those values; the close button and a quit leave applied as it is.
          if (event.key.keysym.sym == SDLK_ESCAPE) {
            result.applied = false;
            done = stop = true;
          } else if (event.key.keysym.sym == SDLK_RETURN || event.key.keysym.sym == SDLK_KP_ENTER) {
            apply();
            stop = true;
          }
          break;
        case SDL_MOUSEWHEEL: {
          // Each notch scrolls half a row, then nudges the row now under the pointer by one step,
          // or by 2% of its range when it has no step, so a range of 0 to 1 without a step moves
          // 0.02 per notch.
          if (event.wheel.y == 0 || SDL_GetMouseFocus() != dialog.window()) break;
          int mx = 0;
          int my = 0;
          SDL_GetMouseState(&mx, &my);
          if (my < kShaderListTop || my > kShaderListTop + layout.list_height - 1) break;
          offset = std::clamp(offset - event.wheel.y * (g.row_height / 2), 0, layout.max_offset);
          layout = layout_now();
          const int row = RowAtPointer(g, my, offset, count);
          if (row < 0) break;
          const ShaderParameterSpec& param = specs[static_cast<size_t>(row)];
          const float unit = param.step > 0.0f ? param.step : 0.02f * (param.maximum - param.minimum);
          float& value = result.values[static_cast<size_t>(row)].value;
          value = SnapToStep(param, value + (event.wheel.y > 0 ? unit : -unit));
          break;
        }
        case SDL_MOUSEBUTTONDOWN: {
          if (event.button.button != SDL_BUTTON_LEFT) break;
          const int x = event.button.x;
          const int y = event.button.y;
          // A press anywhere on the scroll track starts a thumb drag, measured from the press
          // point and the current offset.
          if (layout.max_offset > 0 && Inside(layout.track, x, y)) {
            thumb_drag = true;
            drag_start_y = y;
            drag_start_offset = offset;
            break;
          }
          if (y < kShaderListTop || y >= kShaderListTop + layout.list_height) break;
          const int row = RowAtPointer(g, y, offset, count);
          if (row < 0) break;
          // The hit box is the pressed row's slider track, centred vertically in the row; a press
          // there sets the value at once and starts a slider drag.
          const int row_y = kShaderRowsY0 + g.row_height * row - offset;
          const SDL_Rect track{g.slider_x, row_y + g.row_height / 2 - g.slider_height / 2,
                               g.slider_width, g.slider_height};
          if (Inside(track, x, y)) {
            set_from_pointer(row, x);
            slider_row = row;
          }
          break;
        }
        case SDL_MOUSEMOTION:
          // A slider drag wins over a thumb drag. The thumb drag turns pixels moved into offset by
          // the ratio of max_offset to thumb travel: with travel 200 and max_offset 400, moving 50
          // pixels down adds 100.
          if (slider_row >= 0) {
            set_from_pointer(slider_row, event.motion.x);
          } else if (thumb_drag && layout.max_offset > 0) {
            const float travel =
                static_cast<float>(std::max(1, layout.list_height - layout.thumb.h));
            const float moved =
                static_cast<float>(event.motion.y - drag_start_y) / travel * layout.max_offset;
            offset = std::clamp(drag_start_offset + static_cast<int>(moved), 0, layout.max_offset);
            layout = layout_now();
          }
          break;
        case SDL_MOUSEBUTTONUP:
          // A release ends both drags; Cancel and Apply act on a release inside them, wherever the
          // press began.
          if (event.button.button != SDL_BUTTON_LEFT) break;
          thumb_drag = false;
          slider_row = -1;
          if (Inside(layout.cancel, event.button.x, event.button.y)) {
            result.applied = false;
            done = true;
          } else if (Inside(layout.apply, event.button.x, event.button.y)) {
            apply();
          }
          break;
        default:
          break;
      }
    }
    // Re-clamped after every batch of events, so shrinking the window never leaves the list
    // scrolled past its end.
    clamp_offset();
    layout = layout_now();

    int w = 0;
    int h = 0;
    dialog.Size(&w, &h);
    SetColor(renderer, kColBackground);
    SDL_RenderClear(renderer);
    // Title and path share one line of the header band: two lines of these fonts are taller
    // than the band. The path gives way from its start, so the file name stays.
    FillRect(renderer, SDL_Rect{0, 0, w, kShaderListTop}, kColHeader);
    const char* title = "Shader parameters:";
    int title_w = 0;
    MeasureText(title_font, title, &title_w, nullptr);
    DrawText(renderer, title_font, title, 12, (kShaderListTop - FontHeight(title_font, 0)) / 2,
             kColTextDim);
    const int path_x = 12 + title_w + 8;
    DrawText(renderer, font, FitText(font, shader_path, w - 12 - path_x, true), path_x,
             (kShaderListTop - FontHeight(font, 0)) / 2, kColText);

    // Rows are clipped to the list band, and only rows overlapping it are drawn.
    const SDL_Rect list_area{0, kShaderListTop, w, layout.list_height};
    SDL_RenderSetClipRect(renderer, &list_area);
    for (int i = 0; i < count; ++i) {
      const int y = kShaderRowsY0 + g.row_height * i - offset;
      if (y >= kShaderListTop + layout.list_height) break;
      if (y + g.row_height <= kShaderListTop) continue;
      const ShaderParameterSpec& param = specs[static_cast<size_t>(i)];
      const float value = result.values[static_cast<size_t>(i)].value;
      const float range = param.maximum - param.minimum;
      // The 0.0001 floor keeps a zero range from dividing by zero; such a row's value sits at its
      // minimum, so its bar shows empty.
      const float d = range > 0.0001f ? range : 0.0001f;
      const float fraction = std::clamp((value - param.minimum) / d, 0.0f, 1.0f);
      SDL_SetRenderDrawBlendMode(renderer, SDL_BLENDMODE_BLEND);
      const SDL_Rect card{12, y, w - 42, g.row_height - 6};
      FillRect(renderer, card, kColPanel);
      SDL_SetRenderDrawBlendMode(renderer, SDL_BLENDMODE_NONE);
      OutlineRect(renderer, card, kColPanelOutline);
      DrawText(renderer, font,
               FitText(font, param.label.empty() ? param.name : param.label,
                       g.slider_x - 8 - g.label_x),
               g.label_x, y + 5, kColText);
      const SDL_Rect track{g.slider_x, y + 34, g.slider_width, g.slider_height};
      FillRect(renderer, track, kColTrack);
      OutlineRect(renderer, track, kColTrackOutline);
      const int filled =
          static_cast<int>(std::roundf(static_cast<float>(g.slider_width) * fraction));
      FillRect(renderer, SDL_Rect{g.slider_x, y + 34, filled, g.slider_height}, kColFill);
      // The 12-pixel knob is centred on the end of the fill.
      FillRect(renderer, SDL_Rect{g.slider_x + filled - 6, y + 30, 12, 21}, kColKnob);
      // Value and range stop short of the card's right edge, which is clear of the scroll bar.
      const int text_width = card.x + card.w - 8 - g.value_x;
      DrawText(renderer, font, FitText(font, FormatFixed("%.3f", value), text_width), g.value_x,
               y + 4, kColText);
      DrawText(renderer, font, FitText(font, RangeText(param), text_width), g.value_x,
               y + 4 + FontHeight(font, 15), kColTextDim);
    }
    if (layout.max_offset > 0) {
      FillRect(renderer, layout.track, kColScrollTrack);
      FillRect(renderer, layout.thumb, kColThumb);
      OutlineRect(renderer, layout.thumb, kColThumbOutline);
    }
    // The clip is dropped so the footer covers any row reaching below the list band.
    SDL_RenderSetClipRect(renderer, nullptr);
    FillRect(renderer, SDL_Rect{0, h - 52, w, 52}, kColFooter);
    DrawLine(renderer, 0, h - 52, w, h - 52, kColFooterLine);
    for (const SDL_Rect& button : {layout.cancel, layout.apply}) {
      FillRect(renderer, button, kColButton);
      OutlineRect(renderer, button, kColButtonOutline);
    }
    DrawText(renderer, font, "Cancel", layout.cancel.x + 10, layout.cancel.y + 6, kColText);
    DrawText(renderer, font, "Apply", layout.apply.x + 10, layout.apply.y + 6, kColText);
    dialog.Present(kFrameDelayMs);
  }

  dialog.Close();
  return result;
}

}  // namespace quarnix::frontend::gui
