#pragma once

#include <SDL2/SDL.h>

#include <string>

#include "sdl_ui/sdl_shader_param_dialog.h"

namespace quarnix::frontend::gui::detail {

// The path of a preset's first pass ("shader0"), lexically normalised, relative to the preset's
// folder; "" when the preset cannot be read, names none, or names nothing that exists.
std::string ResolveGlslpFirstPassInternal(const std::string& preset_path);
// Without leading and trailing whitespace (isspace in the "C" locale).
std::string TrimStr(const std::string& text);
// The extension of a path, lower-cased ("" for ".glslp" alone, "." and "..").
std::string ExtLower(const std::string& path);

// Clamps to the range and, with a step, snaps to minimum + k * step.
float SnapToStep(const ShaderParameterSpec& param, float value);

// The dialog's fixed layout values, in pixels.
struct Geometry {
  int row_top = 20;
  int row_height = 80;
  int slider_x = 260;
  int slider_width = 275;
  int slider_height = 13;
  int label_x = 14;
  int value_x = 545;
  int button_width = 78;
  int button_height = 26;
  int window_width = 900;
  int window_height = 280;
};
// The layout for `parameter_count` sliders (the window height follows the count).
Geometry GeometryFor(size_t parameter_count);

// The value under pointer x on a slider.
float ValueFromMouse(const ShaderParameterSpec& param, const Geometry& geometry, int x);

// The window y of row 0 at scroll offset 0: 20 pixels below the header.
constexpr int kShaderRowsY0 = 56;
constexpr int kShaderListTop = 36;

// Where everything is in a W x H window with `count` rows scrolled by `offset` pixels.
struct FrameLayout {
  int list_height = 1;
  int content_height = 0;
  int max_offset = 0;
  SDL_Rect cancel{};
  SDL_Rect apply{};
  SDL_Rect track{};
  SDL_Rect thumb{};
};
FrameLayout ComputeFrameLayout(const Geometry& geometry, int w, int h, int count, int offset);

// The row under window y (-1 for none).
int RowAtPointer(const Geometry& geometry, int y, int offset, int count);

}  // namespace quarnix::frontend::gui::detail
