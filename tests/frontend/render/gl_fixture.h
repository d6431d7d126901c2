#pragma once

#include <SDL2/SDL.h>
#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/spdlog.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace quarnix::frontend::gui::testing {

// An SDL "opengl" renderer on a hidden window of SDL's offscreen video driver (Mesa llvmpipe
// where there is no GPU), and the "quarnix_gui" logger writing into a string. Tests skip when
// no OpenGL renderer can be made.
class GlRendererTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite();
  static void TearDownTestSuite();
  void SetUp() override;

  // The whole log since the test began.
  static std::string LogText() { return log_.str(); }
  // Writes a file into the test's temporary folder and returns its path.
  std::string WriteFile(const std::string& name, const std::string& text);
  // An ARGB texture of the given access filled with the pixels.
  SDL_Texture* MakeTexture(int access, int width, int height, const std::vector<uint32_t>& pixels);
  // Reads a render-target texture back as ARGB pixels.
  std::vector<uint32_t> ReadBack(SDL_Texture* target, int width, int height);

  static inline SDL_Window* window_ = nullptr;
  static inline SDL_Renderer* renderer_ = nullptr;
  static inline std::string skip_reason_;
  static inline std::ostringstream log_;
  std::filesystem::path folder_;
};

}  // namespace quarnix::frontend::gui::testing
