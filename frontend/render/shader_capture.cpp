/*
 * Runs a loaded GLSL shader over a captured screenshot on the GPU and stores the shader's output
 * back in the screenshot. ApplyShaderToCapturedScreenshot chooses the input picture. When the
 * screenshot has a guest snapshot of another size than the viewport, it redraws the guest picture
 * at the viewport size. Otherwise it uses the screenshot's own pixels. ShadePicture uploads the
 * picture to a streaming texture, lets the shader render into a target texture and reads that
 * back. A redrawn picture is then resampled to the screenshot size. All buffers are packed ARGB
 * words, 4 bytes per pixel.
 */
#include "frontend/render/shader_capture.h"

#include <SDL2/SDL.h>

#include <algorithm>
#include <vector>

#include "frontend/render/glsl_shader.h"
#include "frontend/render/guest_capture.h"
#include "frontend/render/lanczos_resample.h"

namespace quarnix::frontend::gui {

namespace {

// Owns the two textures of one shading run, so every early return in ShadePicture destroys what
// was created; a null member is skipped.
struct TexturePair {
  SDL_Texture* input = nullptr;
  SDL_Texture* output = nullptr;
  ~TexturePair() {
    if (input != nullptr) SDL_DestroyTexture(input);
    if (output != nullptr) SDL_DestroyTexture(output);
  }
};

// The shader's output of an ARGB picture, read back from the GPU; empty on any failure.
std::vector<uint32_t> ShadePicture(const ShaderCaptureContext& context,
                                   const std::vector<uint32_t>& pixels, int width, int height) {
  TexturePair textures;
  textures.input = SDL_CreateTexture(context.renderer, SDL_PIXELFORMAT_ARGB8888,
                                     SDL_TEXTUREACCESS_STREAMING, width, height);
  textures.output = SDL_CreateTexture(context.renderer, SDL_PIXELFORMAT_ARGB8888,
                                      SDL_TEXTUREACCESS_TARGET, width, height);
  // One missing texture ends the run, and the destructor frees the other.
  if (textures.input == nullptr || textures.output == nullptr) return {};
  // The pitch 4 * width means rows are packed 32-bit pixels with no padding.
  if (SDL_UpdateTexture(textures.input, nullptr, pixels.data(), 4 * width) != 0 ||
      !context.shader->Apply(context.renderer, textures.input, textures.output, width, height,
                             width, height, context.frame_counter)) {
    return {};
  }
  // The product is taken in size_t, so int overflow cannot shrink the buffer; 1280 x 800 gives
  // 1,024,000 words.
  std::vector<uint32_t> read_back(static_cast<size_t>(width) * height, 0);
  // The output texture must be the render target for SDL_RenderReadPixels to read it.
  SDL_SetRenderTarget(context.renderer, textures.output);
  const bool read = SDL_RenderReadPixels(context.renderer, nullptr, SDL_PIXELFORMAT_ARGB8888,
                                         read_back.data(), 4 * width) == 0;
  SDL_DestroyTexture(textures.input);
  SDL_DestroyTexture(textures.output);
  // Nulled after the explicit destroy, so the TexturePair destructor does not destroy them a
  // second time.
  textures.input = textures.output = nullptr;
  // Puts the default target back, so later drawing goes to the window again.
  SDL_SetRenderTarget(context.renderer, nullptr);
  if (!read) return {};
  return read_back;
}

}  // namespace

void ApplyShaderToCapturedScreenshot(const ShaderCaptureContext& context,
                                     CapturedScreenshot& shot) {
  // At least 1 each, so a zero viewport still gives a drawable size.
  const int w = std::max(context.viewport_width, 1);
  const int h = std::max(context.viewport_height, 1);
  if (!context.capture_with_shaders || !context.opengl_renderer || context.shader == nullptr ||
      !context.shader->IsLoaded() || context.renderer == nullptr) {
    return;
  }
  // The shader sees the picture at the size it sees on screen.
  const bool resize = shot.has_snapshot && (w != shot.width || h != shot.height);
  std::vector<uint32_t> input;
  int input_width = shot.width;
  int input_height = shot.height;
  // Example: a 640 x 400 screenshot shown in a 1280 x 800 viewport is redrawn at 1280 x 800,
  // shaded at that size, and resampled back to 640 x 400.
  if (resize) {
    input.assign(static_cast<size_t>(w) * h, 0);
    DrawGuestPicture(shot.snapshot, input, w, h, shot.ttf_mode, context.font_renderer, 0.0);
    input_width = w;
    input_height = h;
  } else {
    input = shot.pixels;
  }
  // Without a snapshot and with empty pixels there is nothing to shade, and the screenshot stays
  // as it was.
  if (input_width <= 0 || input_height <= 0 || input.empty()) return;

  std::vector<uint32_t> shaded = ShadePicture(context, input, input_width, input_height);
  if (shaded.empty()) return;
  // Same size: the shader output replaces the pixels directly.
  if (!resize) {
    shot.pixels = std::move(shaded);
    shot.pixels_filtered = true;
    return;
  }
  // A screenshot with no valid size keeps its unshaded pixels, and the shaded picture is dropped.
  if (shot.width <= 0 || shot.height <= 0) return;
  shot.pixels = ResampleArgbLanczos(shaded, input_width, input_height, shot.width, shot.height);
  shot.pixels_filtered = true;
}

}  // namespace quarnix::frontend::gui
