#include "frontend/render/glsl_shader.h"

#include <GL/gl.h>
#include <GL/glext.h>

#include <string>
#include <vector>

#include "tests/frontend/render/gl_fixture.h"

namespace quarnix::frontend::gui {
namespace {

using Params = std::vector<std::pair<std::string, float>>;

// A pass-through vertex stage and a fragment stage given as its body, in GLSL 1.20.
std::string Shader(const std::string& fragment_body, const std::string& declarations = "") {
  // The declarations come before the #if, so both stages see them; the VERTEX and FRAGMENT macros
  // pick which main() a stage gets.
  return declarations +
         "#if defined(VERTEX)\n"
         "attribute vec4 VertexCoord;\nattribute vec4 TexCoord;\nattribute vec4 COLOR;\n"
         "uniform mat4 MVPMatrix;\nvarying vec2 uv;\n"
         "void main() { gl_Position = MVPMatrix * VertexCoord; uv = TexCoord.xy; }\n"
         "#elif defined(FRAGMENT)\n"
         "uniform sampler2D Texture;\nuniform vec2 TextureSize;\nuniform vec2 InputSize;\n"
         "uniform vec2 OutputSize;\nuniform int FrameCount;\nvarying vec2 uv;\n"
         "void main() { " +
         fragment_body +
         " }\n"
         "#endif\n";
}

// Swapping red and blue makes the output differ from the input, so an equal read-back proves the
// draw went through the program and not through a plain copy.
const std::string kSwapRedBlue = Shader(
    "vec4 c = texture2D(Texture, uv); gl_FragColor = vec4(c.b, c.g, c.r, 1.0);");

class GlslShaderTest : public testing::GlRendererTest {};

std::vector<uint32_t> Picture(int w, int h) {
  std::vector<uint32_t> p;
  // Each pixel is opaque with red i * 37, green i * 11 and blue 200 - i; for i = 2 that is
  // 0xFF4A16C6, so the channels differ and a swap can be seen.
  for (int i = 0; i < w * h; ++i) p.push_back(0xFF000000u | uint32_t(i * 37) << 16 | uint32_t(i * 11) << 8 | uint32_t(200 - i));
  return p;
}

TEST_F(GlslShaderTest, DrawsTheSourceThroughTheProgram) {
  GlslShader shader;
  ASSERT_TRUE(shader.Load(renderer_, WriteFile("swap.glsl", kSwapRedBlue))) << LogText();
  EXPECT_TRUE(shader.IsLoaded());
  const std::vector<uint32_t> source = Picture(5, 3);
  SDL_Texture* in = MakeTexture(SDL_TEXTUREACCESS_STREAMING, 5, 3, source);
  SDL_Texture* out = MakeTexture(SDL_TEXTUREACCESS_TARGET, 5, 3, {});
  // The four sizes are passed as texture width and height and then output width and height; the
  // last argument is the frame count.
  ASSERT_TRUE(shader.Apply(renderer_, in, out, 5, 3, 5, 3, 0));
  // Apply must leave the default target bound, or later SDL drawing would go into the output
  // texture.
  EXPECT_EQ(SDL_GetRenderTarget(renderer_), nullptr);
  std::vector<uint32_t> expected;
  for (uint32_t p : source) {
    // Moves byte 0 to byte 2 and byte 2 to byte 0, so 0xFF4A16C6 is expected as 0xFFC6164A.
    expected.push_back(0xFF000000u | (p & 0xFF) << 16 | (p & 0xFF00) | ((p >> 16) & 0xFF));
  }
  // Row 0 of the source lands in row 0 of the target.
  EXPECT_EQ(ReadBack(out, 5, 3), expected);
  SDL_DestroyTexture(in);
  SDL_DestroyTexture(out);
  shader.Unload();
  EXPECT_FALSE(shader.IsLoaded());
  // Unload clears the path as well as the program.
  EXPECT_EQ(shader.path(), "");
}

TEST_F(GlslShaderTest, UniformsAndParameters) {
  const std::string source = Shader(
      "gl_FragColor = vec4(RED, float(FrameCount) / 255.0, BLUE, 1.0);",
      "#pragma parameter RED \"Red\" 0.2 0.0 1.0 0.05\n"
      "#pragma parameter BLUE \"Blue\" 0.6 0.0 1.0 0.1\n"
      "#ifdef PARAMETER_UNIFORM\nuniform float RED;\nuniform float BLUE;\n#endif\n");
  GlslShader shader;
  ASSERT_TRUE(shader.Load(renderer_, WriteFile("params.glsl", source))) << LogText();
  EXPECT_EQ(shader.parameters(), (Params{{"RED", 0.2f}, {"BLUE", 0.6f}}));
  SDL_Texture* in = MakeTexture(SDL_TEXTUREACCESS_STREAMING, 2, 2, Picture(2, 2));
  SDL_Texture* out = MakeTexture(SDL_TEXTUREACCESS_TARGET, 2, 2, {});
  struct Case {
    const char* name;
    Params params;
    unsigned frame;
    uint32_t colour;
  };
  // Colours are channel * 255: 0.2 gives 0x33, frame 7 gives 0x07 and 0.6 gives 0x99, hence
  // 0xFF330799; the second case gives 0.4 as 0x66, frame 255 as 0xFF and 0.0 as 0x00; the third
  // keeps BLUE at 0.0 from the second.
  const Case cases[] = {
      {"declared defaults", {{"RED", 0.2f}, {"BLUE", 0.6f}}, 7, 0xFF330799},
      {"unknown name skipped, last of a repeat wins",
       {{"GREEN", 1.0f}, {"RED", 1.0f}, {"RED", 0.4f}, {"BLUE", 0.0f}}, 255, 0xFF66FF00},
      {"dropped parameter keeps its last value", {{"RED", 0.0f}}, 1, 0xFF000100},
  };
  for (const Case& c : cases) {
    // The first case sets nothing, so it checks the values that Load itself put in place.
    if (&c != &cases[0]) shader.SetParameters(c.params);
    ASSERT_TRUE(shader.Apply(renderer_, in, out, 2, 2, 2, 2, c.frame));
    EXPECT_EQ(ReadBack(out, 2, 2), std::vector<uint32_t>(4, c.colour)) << c.name;
  }
  // Loading again brings the declared defaults back.
  ASSERT_TRUE(shader.Load(renderer_, WriteFile("params.glsl", source)));
  EXPECT_EQ(shader.parameters(), (Params{{"RED", 0.2f}, {"BLUE", 0.6f}}));
  SDL_DestroyTexture(in);
  SDL_DestroyTexture(out);
}

TEST_F(GlslShaderTest, ViewportFollowsTheOutputSize) {
  GlslShader shader;
  ASSERT_TRUE(shader.Load(
      renderer_,
      WriteFile("sizes.glsl",
                Shader("gl_FragColor = vec4(TextureSize.x, InputSize.y, OutputSize.x, "
                       "OutputSize.y) / 255.0;"))));
  SDL_Texture* in = MakeTexture(SDL_TEXTUREACCESS_STREAMING, 8, 6, Picture(8, 6));
  SDL_Texture* out = MakeTexture(SDL_TEXTUREACCESS_TARGET, 8, 6, {});
  // Texture size 8 x 6 and output size 4 x 2: the shader writes TextureSize.x, InputSize.y and
  // OutputSize into the four channels.
  ASSERT_TRUE(shader.Apply(renderer_, in, out, 8, 6, 4, 2, 0));
  const std::vector<uint32_t> pixels = ReadBack(out, 8, 6);
  for (int y = 0; y < 6; ++y) {
    for (int x = 0; x < 8; ++x) {
      // ARGB of (8, 6, 4, 2) inside the 4 x 2 viewport; the cleared target elsewhere.
      const uint32_t expected = (x < 4 && y < 2) ? 0x02080604u : 0xFF000000u;
      EXPECT_EQ(pixels[y * 8 + x], expected) << x << "," << y;
    }
  }
  SDL_DestroyTexture(in);
  SDL_DestroyTexture(out);
}

TEST_F(GlslShaderTest, RestoresTheGlStateItChanges) {
  // These entry points are not part of the base GL headers' direct functions, so they are looked
  // up through SDL.
  auto glActiveTexture_ = reinterpret_cast<PFNGLACTIVETEXTUREPROC>(SDL_GL_GetProcAddress("glActiveTexture"));
  auto glGenVertexArrays_ = reinterpret_cast<PFNGLGENVERTEXARRAYSPROC>(SDL_GL_GetProcAddress("glGenVertexArrays"));
  auto glBindVertexArray_ = reinterpret_cast<PFNGLBINDVERTEXARRAYPROC>(SDL_GL_GetProcAddress("glBindVertexArray"));
  auto glDeleteVertexArrays_ = reinterpret_cast<PFNGLDELETEVERTEXARRAYSPROC>(SDL_GL_GetProcAddress("glDeleteVertexArrays"));
  ASSERT_TRUE(glActiveTexture_ && glGenVertexArrays_ && glBindVertexArray_ && glDeleteVertexArrays_);

  GlslShader shader;
  ASSERT_TRUE(shader.Load(renderer_, WriteFile("swap.glsl", kSwapRedBlue)));
  SDL_Texture* in = MakeTexture(SDL_TEXTUREACCESS_STREAMING, 4, 4, Picture(4, 4));
  SDL_Texture* out = MakeTexture(SDL_TEXTUREACCESS_TARGET, 4, 4, {});
  // SDL draws a rectangle with a program of its own, which stays current.
  const SDL_Rect rect = {0, 0, 8, 8};
  SDL_SetRenderDrawColor(renderer_, 10, 20, 30, 255);
  SDL_RenderFillRect(renderer_, &rect);
  // The flush makes SDL carry out its batched fill now, so its program is really current before
  // the snapshot.
  SDL_RenderFlush(renderer_);

  // Then a state of our own making: texture unit 2 with a texture, a vertex array, a viewport,
  // blending and depth testing on.
  GLuint texture = 0, vao = 0;
  glGenTextures(1, &texture);
  glActiveTexture_(GL_TEXTURE2);
  glBindTexture(GL_TEXTURE_2D, texture);
  glGenVertexArrays_(1, &vao);
  glBindVertexArray_(vao);
  glViewport(1, 2, 3, 4);
  glEnable(GL_BLEND);
  glEnable(GL_DEPTH_TEST);
  // Packs program, vertex array, active unit, the texture bound on that unit, the four viewport
  // values and blend * 2 + depth test into nine integers; with both enabled v[8] is 3.
  auto snapshot = [] {
    GLint v[9] = {};
    glGetIntegerv(GL_CURRENT_PROGRAM, &v[0]);
    glGetIntegerv(GL_VERTEX_ARRAY_BINDING, &v[1]);
    glGetIntegerv(GL_ACTIVE_TEXTURE, &v[2]);
    glGetIntegerv(GL_TEXTURE_BINDING_2D, &v[3]);
    glGetIntegerv(GL_VIEWPORT, &v[4]);
    v[8] = glIsEnabled(GL_BLEND) * 2 + glIsEnabled(GL_DEPTH_TEST);
    return std::vector<GLint>(v, v + 9);
  };
  const std::vector<GLint> before = snapshot();
  EXPECT_NE(before[0], 0);  // SDL's own program
  EXPECT_EQ(before[1], GLint(vao));
  EXPECT_EQ(before[2], GL_TEXTURE2);
  EXPECT_EQ(before[3], GLint(texture));
  EXPECT_EQ(before[8], 3);

  ASSERT_TRUE(shader.Apply(renderer_, in, out, 4, 4, 4, 4, 0));
  EXPECT_EQ(snapshot(), before);

  // The renderer is shared by every later test in the process, so the state made here is undone,
  // ending on unit 0 with blending and depth testing off.
  glBindVertexArray_(0);
  glDeleteVertexArrays_(1, &vao);
  glActiveTexture_(GL_TEXTURE2);
  glBindTexture(GL_TEXTURE_2D, 0);
  glDeleteTextures(1, &texture);
  glActiveTexture_(GL_TEXTURE0);
  glDisable(GL_BLEND);
  glDisable(GL_DEPTH_TEST);
  SDL_DestroyTexture(in);
  SDL_DestroyTexture(out);
}

TEST_F(GlslShaderTest, VersionDirective) {
  struct Case {
    const char* name;
    std::string text;
    const char* logged;
    bool loads;
  };
  const std::string body = Shader("gl_FragColor = texture2D(Texture, uv);");
  // The last case finds "#version" inside a comment and takes the rest of that line, so "features"
  // ends up in the directive and compiling fails.
  const Case cases[] = {
      {"fallback", body, "debug|GlslShader: no #version found in source, using fallback: [#version 120]", true},
      {"first line with CR LF", "#version 120\r\n" + body,
       "debug|GlslShader: extracted version directive: [#version 120]", true},
      {"indented by a tab", "\t#version 110 \n" + body,
       "debug|GlslShader: extracted version directive: [#version 110]", true},
      {"inside a comment", "// needs #version 120 features\n" + body,
       "debug|GlslShader: extracted version directive: [#version 120 features]", false},
  };
  for (const Case& c : cases) {
    log_.str("");
    GlslShader shader;
    EXPECT_EQ(shader.Load(renderer_, WriteFile("v.glsl", c.text)), c.loads) << c.name;
    EXPECT_NE(LogText().find(c.logged), std::string::npos) << c.name << "\n" << LogText();
  }
  // log_ is cleared at the start of each case, so these checks only see the output of the last
  // case.
  EXPECT_NE(LogText().find("error|GlslShader: vertex compile error:\n"), std::string::npos);
  EXPECT_NE(LogText().find("error|GlslShader: vertex stage compile failed, aborting Load()"),
            std::string::npos);
}

TEST_F(GlslShaderTest, CompileAndLinkFailuresLeaveItUnloaded) {
  struct Case {
    const char* name;
    std::string text;
    std::vector<const char*> logged;
  };
  const Case cases[] = {
      {"fragment stage fails",
       Shader("gl_FragColor = no_such_thing;"),
       {"info|GlslShader: vertex shader compiled OK", "error|GlslShader: fragment compile error:\n",
        "error|GlslShader: fragment stage compile failed, aborting Load()"}},
      {"link fails",
       "#ifdef VERTEX\nvoid main() { gl_Position = vec4(0.0); }\n#else\n"
       "varying vec4 never_written;\nvoid main() { gl_FragColor = never_written; }\n#endif\n",
       {"error|GlslShader: link error:\n"}},
  };
  for (const Case& c : cases) {
    log_.str("");
    GlslShader shader;
    // A good shader and a parameter are set up first, so that the failing Load is seen to drop the
    // earlier program, parameters and path.
    ASSERT_TRUE(shader.Load(renderer_, WriteFile("good.glsl", kSwapRedBlue)));
    shader.SetParameters({{"X", 1.0f}});
    EXPECT_FALSE(shader.Load(renderer_, WriteFile("bad.glsl", c.text))) << c.name;
    EXPECT_FALSE(shader.IsLoaded()) << c.name;
    EXPECT_TRUE(shader.parameters().empty()) << c.name;
    EXPECT_EQ(shader.path(), "") << c.name;
    for (const char* text : c.logged) {
      EXPECT_NE(LogText().find(text), std::string::npos) << c.name << ": " << text << "\n"
                                                          << LogText();
    }
    SDL_Texture* in = MakeTexture(SDL_TEXTUREACCESS_STREAMING, 1, 1, {0xFF000000});
    SDL_Texture* out = MakeTexture(SDL_TEXTUREACCESS_TARGET, 1, 1, {});
    EXPECT_FALSE(shader.Apply(renderer_, in, out, 1, 1, 1, 1, 0));
    EXPECT_NE(LogText().find("error|GlslShader::Apply: no program loaded"), std::string::npos);
    SDL_DestroyTexture(in);
    SDL_DestroyTexture(out);
  }
}

TEST_F(GlslShaderTest, PresetsAndFileErrors) {
  const std::string first = WriteFile("shaders/crt.glsl", kSwapRedBlue);
  struct Case {
    const char* name;
    std::string path;
    bool loads;
    std::string logged;
  };
  // The capital extension is still treated as a preset, and shader0 is found next to the preset,
  // giving the same path as first.
  const std::string preset = WriteFile("CRT.GLSLP", "shaders = 1\nshader0 = shaders/crt.glsl\n");
  // A preset that has only shader1 has no first pass to resolve.
  const std::string no_pass = WriteFile("none.glslp", "shader1 = shaders/crt.glsl\n");
  const std::string empty = WriteFile("empty.glsl", "");
  const std::string missing = (folder_ / "missing.glsl").string();
  const Case cases[] = {
      {"preset with capital extension", preset, true,
       "info|GlslShader: .glslp preset '" + preset + "' resolved to '" + first + "'"},
      {"preset without a first pass", no_pass, false,
       "error|GlslShader: failed to resolve first shader pass from preset '" + no_pass + "'"},
      {"empty file", empty, false, "error|GlslShader: shader file '" + empty + "' is empty"},
      {"missing file", missing, false, "error|GlslShader: cannot open '" + missing + "'"},
  };
  for (const Case& c : cases) {
    log_.str("");
    GlslShader shader;
    EXPECT_EQ(shader.Load(renderer_, c.path), c.loads) << c.name;
    EXPECT_NE(LogText().find(c.logged), std::string::npos) << c.name << "\n" << LogText();
    // On success path() holds the path passed in, which for a preset is the .glslp file and not
    // the pass it resolved to.
    EXPECT_EQ(shader.path(), c.loads ? c.path : "") << c.name;
  }
  // Only the last case's log is left here, so even a Load of a missing file reaches the GL proc
  // step, and finds it already done by an earlier Load.
  EXPECT_NE(LogText().find("GlslShader: EnsureGlProcsLoaded() called again – returning cached "
                           "result: OK"),
            std::string::npos);
}

TEST_F(GlslShaderTest, ProgramWithoutTheFixedNamesStillLoads) {
  GlslShader shader;
  // Uses gl_Vertex and a constant colour, so none of the fixed uniform or attribute names exist
  // and every location is -1.
  const std::string bare =
      "#ifdef VERTEX\nvoid main() { gl_Position = gl_Vertex; }\n#else\n"
      "void main() { gl_FragColor = vec4(1.0); }\n#endif\n";
  ASSERT_TRUE(shader.Load(renderer_, WriteFile("bare.glsl", bare))) << LogText();
  EXPECT_NE(LogText().find("debug|GlslShader: uniforms – MVPMatrix=-1 Texture=-1 TextureSize=-1 "
                           "InputSize=-1 OutputSize=-1 FrameCount=-1"),
            std::string::npos)
      << LogText();
  EXPECT_NE(LogText().find("debug|GlslShader: attribs – VertexCoord=-1 TexCoord=-1 COLOR=-1"),
            std::string::npos);
  SDL_Texture* in = MakeTexture(SDL_TEXTUREACCESS_STREAMING, 1, 1, {0xFF000000});
  SDL_Texture* out = MakeTexture(SDL_TEXTUREACCESS_TARGET, 1, 1, {});
  // Apply still draws when every location is missing.
  EXPECT_TRUE(shader.Apply(renderer_, in, out, 1, 1, 1, 1, 0));
  SDL_DestroyTexture(in);
  SDL_DestroyTexture(out);
}

TEST_F(GlslShaderTest, ApplyRefusesMissingTextures) {
  GlslShader shader;
  ASSERT_TRUE(shader.Load(renderer_, WriteFile("swap.glsl", kSwapRedBlue)));
  SDL_Texture* in = MakeTexture(SDL_TEXTUREACCESS_STREAMING, 1, 1, {0xFF000000});
  SDL_Texture* out = MakeTexture(SDL_TEXTUREACCESS_TARGET, 1, 1, {});
  // A target is bound first, so the check below shows that a refused Apply leaves it untouched.
  SDL_SetRenderTarget(renderer_, out);
  EXPECT_FALSE(shader.Apply(renderer_, nullptr, out, 1, 1, 1, 1, 0));
  EXPECT_FALSE(shader.Apply(renderer_, in, nullptr, 1, 1, 1, 1, 0));
  EXPECT_EQ(SDL_GetRenderTarget(renderer_), out);  // unchanged
  SDL_SetRenderTarget(renderer_, nullptr);
  EXPECT_NE(LogText().find("error|GlslShader::Apply: source texture is NULL"), std::string::npos);
  EXPECT_NE(LogText().find("error|GlslShader::Apply: dest texture is NULL"), std::string::npos);
  SDL_DestroyTexture(in);
  SDL_DestroyTexture(out);
}

TEST_F(GlslShaderTest, SoftwareRendererIsRefused) {
  SDL_Surface* surface = SDL_CreateRGBSurfaceWithFormat(0, 8, 8, 32, SDL_PIXELFORMAT_ARGB8888);
  // A software renderer is made over a surface, so it reports the name 'software'.
  SDL_Renderer* software = SDL_CreateSoftwareRenderer(surface);
  ASSERT_NE(software, nullptr);
  GlslShader shader;
  EXPECT_FALSE(shader.Load(software, WriteFile("swap.glsl", kSwapRedBlue)));
  EXPECT_NE(LogText().find("warning|GlslShader: renderer 'software' is not OpenGL – shader disabled"),
            std::string::npos)
      << LogText();
  // The renderer is refused before any GL proc loading is attempted.
  EXPECT_EQ(LogText().find("ensuring GL extension procs"), std::string::npos);
  SDL_DestroyRenderer(software);
  SDL_FreeSurface(surface);
}

}  // namespace
}  // namespace quarnix::frontend::gui
