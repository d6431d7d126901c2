#pragma once

// Shader parameters: the readers of "#pragma parameter" declarations and of the values a
// ".glslp" preset sets, and the modal dialog that shows one slider per parameter and applies the
// values to the running shader without closing.

#include <functional>
#include <string>
#include <vector>

#include "sdl_ui/sdl_ui_export.h"

struct SDL_Window;

namespace quarnix::frontend::gui {

// One accepted "#pragma parameter" line.
struct ShaderParameterSpec {
  std::string name;      // also the name of its float uniform
  std::string label;     // shown to the user; never empty in a parsed record
  float initial = 0.0f;  // as written: not clamped, not snapped
  float minimum = 0.0f;
  float maximum = 1.0f;
  float step = 0.0f;  // 0: a continuous slider
};

struct ShaderParameterValue {
  std::string name;
  float value = 0.0f;
};

struct ShaderParameterDialogResult {
  // True when the last applying or closing action was Apply or Return; Cancel and Escape make it
  // false; closing the window or a quit request leave it as it was.
  bool applied = false;
  // One entry per declared parameter, in declaration order, as the dialog left them.
  std::vector<ShaderParameterValue> values;
};

// The declarations of a shader (of a preset's first pass), in file order, duplicates included;
// empty when nothing can be read.
QUARNIX_SDL_UI_API std::vector<ShaderParameterSpec> ParseShaderParameterSpecs(
    const std::string& shader_path);

// The values a ".glslp" preset sets for the names of its "parameters" list, in line order,
// duplicates included; empty for any other file or when nothing can be read.
QUARNIX_SDL_UI_API std::vector<ShaderParameterValue> ParseGlslpParameterOverrides(
    const std::string& shader_path);

// A preset's first pass ("" when it has none); any other path unchanged.
QUARNIX_SDL_UI_API std::string ResolveShaderGlslPath(const std::string& path);

// Shows the sliders of `shader_path`, starting from `initial_values` (matched by name) or the
// declared initial values. `on_apply` runs on Apply and Return with the current values; the dialog
// stays open until Cancel, Escape, its close button or a quit request. A shader without parameters
// shows an information box and returns at once.
QUARNIX_SDL_UI_API ShaderParameterDialogResult
ShowShaderParameterDialog(SDL_Window* parent, const std::string& shader_path, float scale,
                          std::function<void(const std::vector<ShaderParameterValue>&)> on_apply,
                          const std::vector<ShaderParameterValue>& initial_values);

}  // namespace quarnix::frontend::gui
