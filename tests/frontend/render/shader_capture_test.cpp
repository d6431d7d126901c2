/*
 * Tests applying a loaded GLSL shader to a captured screenshot using a fixture with a working
 * OpenGL renderer. The shader inverts colours, so its effect can be predicted exactly on the CPU.
 * A viewport-sized capture must equal the inverted render. A native-size capture must equal the
 * inverted viewport render resampled with Lanczos to native size. Captures must stay untouched
 * when shader capture is off, the renderer is not OpenGL, or no shader is loaded.
 */
#include "frontend/render/shader_capture.h"

#include <vector>

#include "frontend/render/glsl_shader.h"
#include "frontend/render/guest_capture.h"
#include "frontend/render/lanczos_resample.h"
#include "frontend/render/renderer.h"
#include "tests/frontend/render/gl_fixture.h"
#include "tests/frontend/render/snapshot_builders.h"

namespace quarnix::frontend::gui {
namespace {

// Passes vertex and texture coordinates straight through and outputs the complement of each RGB
// channel with alpha 1.
const char* const kInvert =
    "#if defined(VERTEX)\n"
    "attribute vec4 VertexCoord;\nattribute vec4 TexCoord;\nvarying vec2 uv;\n"
    "void main() { gl_Position = VertexCoord; uv = TexCoord.xy; }\n"
    "#elif defined(FRAGMENT)\n"
    "uniform sampler2D Texture;\nvarying vec2 uv;\n"
    "void main() { vec4 c = texture2D(Texture, uv); gl_FragColor = vec4(1.0 - c.rgb, 1.0); }\n"
    "#endif\n";

// CPU version of the shader: keeps the complement of the low 24 bits and sets alpha to FF, e.g.
// 0x00102030 becomes 0xFFEFDFCF.
std::vector<uint32_t> Inverted(std::vector<uint32_t> pixels) {
  for (uint32_t& p : pixels) p = 0xFF000000u | (~p & 0x00FFFFFFu);
  return pixels;
}

class ShaderCaptureTest : public testing::GlRendererTest {
 protected:
  // Returns early when the base fixture skipped, for example with no GL context, so nothing
  // touches the renderer.
  void SetUp() override {
    GlRendererTest::SetUp();
    if (IsSkipped()) return;
    ASSERT_TRUE(shader_.Load(renderer_, WriteFile("invert.glsl", kInvert))) << LogText();
    snapshot_ = testing::MakeTextSnapshot();
    testing::PutText(snapshot_, 1, 1, "Shaded screenshot", 0x1E);
  }

  // Builds a context where every condition for shading holds, so each test can turn off one field.
  ShaderCaptureContext Context(int viewport_width, int viewport_height) {
    ShaderCaptureContext c;
    c.renderer = renderer_;
    c.shader = &shader_;
    c.capture_with_shaders = true;
    c.opengl_renderer = true;
    c.frame_counter = 3;
    c.viewport_width = viewport_width;
    c.viewport_height = viewport_height;
    return c;
  }

  GlslShader shader_;
  TextModeSnapshot snapshot_;
};

TEST_F(ShaderCaptureTest, ViewportSizedShotIsTheShaderOutput) {
  CapturedScreenshot shot;
  RenderGuestScreenshot(snapshot_, 320, 200, false, nullptr, 8, ScreenshotCaptureSizeMode::Viewport,
                        shot);
  const std::vector<uint32_t> plain = shot.pixels;
  ApplyShaderToCapturedScreenshot(Context(320, 200), shot);
  EXPECT_EQ(shot.pixels, Inverted(plain));
  EXPECT_TRUE(shot.pixels_filtered);
  EXPECT_EQ(shot.width, 320);
  EXPECT_EQ(shot.height, 200);
}

// An 800x500 viewport against a 640x400 native capture forces the shaded image to be resampled
// down.
TEST_F(ShaderCaptureTest, NativeShotIsResampledFromTheViewport) {
  CapturedScreenshot shot;
  RenderGuestScreenshot(snapshot_, 800, 500, false, nullptr, 8, ScreenshotCaptureSizeMode::Native,
                        shot);
  ASSERT_EQ(shot.width, 640);
  ApplyShaderToCapturedScreenshot(Context(800, 500), shot);
  std::vector<uint32_t> at_viewport(800 * 500);
  // Renders the snapshot again at viewport size to build the expected picture independently of the
  // capture path.
  RenderTextMode(snapshot_, at_viewport, 800, 500, true, 0, -1, nullptr, false);
  EXPECT_EQ(shot.pixels, ResampleArgbLanczos(Inverted(at_viewport), 800, 500, 640, 400));
  EXPECT_EQ(shot.width, 640);
  EXPECT_EQ(shot.height, 400);
  EXPECT_TRUE(shot.pixels_filtered);
  EXPECT_TRUE(shot.has_snapshot);
}

TEST_F(ShaderCaptureTest, UnshadedWhenTheShaderIsNotInUse) {
  struct Case {
    const char* name;
    bool with_shaders;
    bool opengl;
    bool loaded;
  };
  const Case cases[] = {
      {"screenshots without shaders", false, true, true},
      {"software renderer", true, false, true},
      {"no shader loaded", true, true, false},
  };
  // Unloading lasts beyond its iteration, so the no-shader case must stay last; the earlier cases
  // run with the shader loaded and rely only on their own switch.
  for (const Case& c : cases) {
    if (!c.loaded) shader_.Unload();
    CapturedScreenshot shot;
    RenderGuestScreenshot(snapshot_, 320, 200, false, nullptr, 8,
                          ScreenshotCaptureSizeMode::Viewport, shot);
    const std::vector<uint32_t> plain = shot.pixels;
    ShaderCaptureContext context = Context(320, 200);
    context.capture_with_shaders = c.with_shaders;
    context.opengl_renderer = c.opengl;
    ApplyShaderToCapturedScreenshot(context, shot);
    EXPECT_EQ(shot.pixels, plain) << c.name;
    EXPECT_FALSE(shot.pixels_filtered) << c.name;
  }
}

}  // namespace
}  // namespace quarnix::frontend::gui
