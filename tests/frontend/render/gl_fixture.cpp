/*
 * Builds one SDL OpenGL renderer for the whole test process and gives each test an empty log and
 * its own temporary folder. SetUpTestSuite fills the static logger, window and renderer, or stores
 * why it could not; SetUp then either skips the test with that reason or resets the log and
 * folder. The texture helpers switch the render target while they work and bind the default target
 * again before returning.
 */
#include "tests/frontend/render/gl_fixture.h"

#include <unistd.h>

namespace quarnix::frontend::gui::testing {

void GlRendererTest::SetUpTestSuite() {
  // The statics outlive each suite, so a later suite reuses the renderer or the stored skip reason
  // instead of starting SDL again.
  if (renderer_ != nullptr || !skip_reason_.empty()) return;
  // Registered once; the "%l|%v" pattern makes every line read "level|message", such as
  // "debug|GlslShader: ...", which is the form the tests search for.
  if (!spdlog::get("quarnix_gui")) {
    auto sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(log_);
    sink->set_pattern("%l|%v");
    auto logger = std::make_shared<spdlog::logger>("quarnix_gui", sink);
    logger->set_level(spdlog::level::debug);
    spdlog::register_logger(logger);
  }
  // The hints must be set before the video subsystem starts, or they do not choose the driver.
  SDL_SetHint(SDL_HINT_VIDEODRIVER, "offscreen");
  SDL_SetHint(SDL_HINT_RENDER_DRIVER, "opengl");
  if (SDL_InitSubSystem(SDL_INIT_VIDEO) != 0) {
    skip_reason_ = std::string("no SDL video: ") + SDL_GetError();
    return;
  }
  window_ = SDL_CreateWindow("quarnix-test", 0, 0, 64, 64, SDL_WINDOW_OPENGL | SDL_WINDOW_HIDDEN);
  if (window_ != nullptr) {
    renderer_ = SDL_CreateRenderer(window_, -1,
                                   SDL_RENDERER_ACCELERATED | SDL_RENDERER_TARGETTEXTURE);
  }
  SDL_RendererInfo info{};
  // Any other backend counts as unavailable, so the test skips instead of failing; the renderer is
  // destroyed and nulled so that SetUp sees nullptr.
  if (renderer_ == nullptr || SDL_GetRendererInfo(renderer_, &info) != 0 ||
      std::string(info.name) != "opengl") {
    skip_reason_ = std::string("no OpenGL renderer: ") + SDL_GetError();
    if (renderer_ != nullptr) SDL_DestroyRenderer(renderer_);
    renderer_ = nullptr;
  }
}

// The renderer lives until the process ends: unloading the GL driver between suites would
// leave its allocations in unloaded code, which the leak checker cannot tell from our own.
void GlRendererTest::TearDownTestSuite() {}

void GlRendererTest::SetUp() {
  if (renderer_ == nullptr) GTEST_SKIP() << skip_reason_;
  log_.str("");
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  // The process id and test name keep folders of parallel runs and of different tests apart;
  // remove_all drops files left by an earlier run of the same test.
  folder_ = std::filesystem::temp_directory_path() /
            ("quarnix_gl_" + std::to_string(getpid()) + "_" + info->name());
  std::filesystem::remove_all(folder_);
  std::filesystem::create_directories(folder_);
}

std::string GlRendererTest::WriteFile(const std::string& name, const std::string& text) {
  const std::filesystem::path path = folder_ / name;
  // Creating the parent folders lets a name hold subfolders, as in "shaders/crt.glsl".
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
  return path.string();
}

SDL_Texture* GlRendererTest::MakeTexture(int access, int width, int height,
                                         const std::vector<uint32_t>& pixels) {
  SDL_Texture* t = SDL_CreateTexture(renderer_, SDL_PIXELFORMAT_ARGB8888, access, width, height);
  if (t == nullptr) return nullptr;
  // Target textures are cleared to opaque black, so pixels that a draw does not reach read back as
  // 0xFF000000.
  if (access == SDL_TEXTUREACCESS_TARGET) {
    SDL_SetRenderTarget(renderer_, t);
    SDL_SetRenderDrawColor(renderer_, 0, 0, 0, 255);
    SDL_RenderClear(renderer_);
    SDL_SetRenderTarget(renderer_, nullptr);
  } else if (!pixels.empty()) {
    // The pitch is width * 4 bytes, one uint32_t per ARGB pixel, so pixels must hold width *
    // height values.
    SDL_UpdateTexture(t, nullptr, pixels.data(), width * 4);
  }
  return t;
}

std::vector<uint32_t> GlRendererTest::ReadBack(SDL_Texture* target, int width, int height) {
  std::vector<uint32_t> pixels(static_cast<size_t>(width) * height, 0);
  SDL_SetRenderTarget(renderer_, target);
  // Reads the whole target at width * 4 bytes per row; the default target is bound again
  // afterwards.
  SDL_RenderReadPixels(renderer_, nullptr, SDL_PIXELFORMAT_ARGB8888, pixels.data(), width * 4);
  SDL_SetRenderTarget(renderer_, nullptr);
  return pixels;
}

}  // namespace quarnix::frontend::gui::testing

// Under the leak checker: D-Bus, which SDL's video start-up touches, keeps one buffer for the
// life of the process that the checker reports as lost. Nothing of ours is suppressed.
extern "C" __attribute__((visibility("default"), used)) const char* __lsan_default_suppressions() {
  return "leak:libdbus-1.so\n";
}
