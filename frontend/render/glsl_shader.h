#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

struct SDL_Renderer;
struct SDL_Texture;

namespace quarnix::frontend::gui {

// One user-chosen GLSL program run over the guest picture: Apply draws a texture through it into
// a render-target texture of the same size. Works only on SDL's OpenGL renderer, draws with raw
// GL calls on SDL's context and restores the GL state it changes. GUI thread only; every step
// is logged through the "quarnix_gui" logger when it exists.
class GlslShader {
 public:
  GlslShader() = default;
  ~GlslShader();
  GlslShader(const GlslShader&) = delete;
  GlslShader& operator=(const GlslShader&) = delete;

  // Unloads, then compiles and links the shader source file or ".glslp" preset at `path`. On
  // success the parameters hold the declared defaults. False leaves the object unloaded.
  bool Load(SDL_Renderer* renderer, const std::string& path);
  // Draws `source` through the program into `destination` and makes the window the render target
  // again. True when the draw was issued.
  bool Apply(SDL_Renderer* renderer, SDL_Texture* source, SDL_Texture* destination,
             int input_width, int input_height, int output_width, int output_height,
             unsigned int frame_count);
  // Parameter values uploaded by every Apply, in order (the last of a repeated name wins).
  void SetParameters(const std::vector<std::pair<std::string, float>>& parameters);
  // Deletes the GL objects and forgets the path, the locations and the parameters.
  void Unload();
  // Deletes the GL objects only.
  void FreeGlResources();

  bool IsLoaded() const { return program_ != 0; }
  const std::string& path() const { return path_; }
  const std::vector<std::pair<std::string, float>>& parameters() const { return params_; }

 private:
  uint32_t program_ = 0;
  uint32_t vao_ = 0;
  uint32_t vbo_ = 0;
  std::string path_;
  std::vector<std::pair<std::string, float>> params_;
  int32_t loc_mvp_matrix_ = -1;
  int32_t loc_texture_ = -1;
  int32_t loc_texture_size_ = -1;
  int32_t loc_input_size_ = -1;
  int32_t loc_output_size_ = -1;
  int32_t loc_frame_count_ = -1;
  int32_t attr_vertex_coord_ = -1;
  int32_t attr_tex_coord_ = -1;
  int32_t attr_color_ = -1;
};

}  // namespace quarnix::frontend::gui
