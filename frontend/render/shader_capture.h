#pragma once

#include <cstdint>

#include "frontend/render/captured_screenshot.h"
#include "frontend/render/font_renderer.h"

struct SDL_Renderer;

namespace quarnix::frontend::gui {

class GlslShader;

// What the screenshot's shader step reads of the GUI runtime at the time of the capture.
struct ShaderCaptureContext {
  SDL_Renderer* renderer = nullptr;
  GlslShader* shader = nullptr;
  bool capture_with_shaders = false;  // settings: screenshots include the shader output
  bool opengl_renderer = false;       // the window renderer is SDL's OpenGL renderer
  uint32_t frame_counter = 0;         // read, not advanced
  int viewport_width = 0;
  int viewport_height = 0;
  FontRenderer* font_renderer = nullptr;
};

// When screenshots are to include the shader and one is loaded on the OpenGL renderer, replaces
// the screenshot's pixels by the shader's output: drawn at the viewport size and, when the
// screenshot has another size, resampled back to it. Any GPU failure keeps the unshaded picture.
// Runs on the GUI thread without the machine lock.
void ApplyShaderToCapturedScreenshot(const ShaderCaptureContext& context,
                                     CapturedScreenshot& shot);

}  // namespace quarnix::frontend::gui
