/*
 * Runs one user-chosen GLSL program over a texture on SDL's OpenGL renderer. Load checks that the
 * renderer is OpenGL, fetches the newer GL entry points once per process, reads the source file
 * (or the first pass a .glslp preset names), compiles that one text as both vertex and fragment
 * stage, links them, looks up fixed uniform and attribute names and builds a quad in a VAO/VBO.
 * Apply binds the source, targets the destination texture, uploads sizes, frame count and
 * parameters, draws the quad and restores the GL state it saved. Apply draws nothing until a Load
 * has succeeded.
 */
#include "frontend/render/glsl_shader.h"

#include <SDL2/SDL.h>
#include <spdlog/spdlog.h>

#include <GL/gl.h>
#include <GL/glext.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>

#include "frontend/render/shader_files.h"

namespace quarnix::frontend::gui {

namespace {

using shader_files::ParsePragmaParameterDefaults;
using shader_files::ResolveGlslpFirstPass;

// Four vertices of a triangle strip over the whole viewport: position, texture coordinate and
// colour, four floats each. Texture (0, 0) sits at clip (-1, -1), so source row 0 lands in
// target row 0 and the picture keeps its orientation.
constexpr float kQuadVerts[48] = {
    -1, -1, 0, 1, 0, 0, 0, 1, 1, 1, 1, 1,  //
    -1, 1,  0, 1, 0, 1, 0, 1, 1, 1, 1, 1,  //
    1,  -1, 0, 1, 1, 0, 0, 1, 1, 1, 1, 1,  //
    1,  1,  0, 1, 1, 1, 0, 1, 1, 1, 1, 1,
};
// Twelve floats per vertex, so 48 bytes; the attribute offsets 0, 16 and 32 used in Load pick the
// three four-float groups out of each vertex.
constexpr GLsizei kVertexStride = 12 * sizeof(float);

// Uploaded as MVPMatrix, so the quad's clip-space positions pass through unchanged and the picture
// fills the whole viewport.
constexpr float kMVPIdentity[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};

// GL entry points newer than 1.1, looked up once per process through SDL.
PFNGLACTIVETEXTUREPROC pglActiveTexture = nullptr;
PFNGLATTACHSHADERPROC pglAttachShader = nullptr;
PFNGLBINDBUFFERPROC pglBindBuffer = nullptr;
PFNGLBINDVERTEXARRAYPROC pglBindVertexArray = nullptr;
PFNGLBUFFERDATAPROC pglBufferData = nullptr;
PFNGLCOMPILESHADERPROC pglCompileShader = nullptr;
PFNGLCREATEPROGRAMPROC pglCreateProgram = nullptr;
PFNGLCREATESHADERPROC pglCreateShader = nullptr;
PFNGLDELETEBUFFERSPROC pglDeleteBuffers = nullptr;
PFNGLDELETEPROGRAMPROC pglDeleteProgram = nullptr;
PFNGLDELETESHADERPROC pglDeleteShader = nullptr;
PFNGLDELETEVERTEXARRAYSPROC pglDeleteVertexArrays = nullptr;
PFNGLENABLEVERTEXATTRIBARRAYPROC pglEnableVertexAttribArray = nullptr;
PFNGLGENBUFFERSPROC pglGenBuffers = nullptr;
PFNGLGENVERTEXARRAYSPROC pglGenVertexArrays = nullptr;
PFNGLGETATTRIBLOCATIONPROC pglGetAttribLocation = nullptr;
PFNGLGETPROGRAMINFOLOGPROC pglGetProgramInfoLog = nullptr;
PFNGLGETPROGRAMIVPROC pglGetProgramiv = nullptr;
PFNGLGETSHADERINFOLOGPROC pglGetShaderInfoLog = nullptr;
PFNGLGETSHADERIVPROC pglGetShaderiv = nullptr;
PFNGLGETUNIFORMLOCATIONPROC pglGetUniformLocation = nullptr;
PFNGLLINKPROGRAMPROC pglLinkProgram = nullptr;
PFNGLSHADERSOURCEPROC pglShaderSource = nullptr;
PFNGLUNIFORM1FPROC pglUniform1f = nullptr;
PFNGLUNIFORM1IPROC pglUniform1i = nullptr;
PFNGLUNIFORM2FPROC pglUniform2f = nullptr;
PFNGLUNIFORMMATRIX4FVPROC pglUniformMatrix4fv = nullptr;
PFNGLUSEPROGRAMPROC pglUseProgram = nullptr;
PFNGLVERTEXATTRIBPOINTERPROC pglVertexAttribPointer = nullptr;

// Pairs an entry point's GL name with the pointer variable it fills, so one loop can load them
// all.
struct GlProc {
  const char* name;
  void** slot;
};

// Stringizes the GL name and pastes the p prefix to reach the matching variable, e.g. glBindBuffer
// fills pglBindBuffer.
#define QUARNIX_GL_PROC(name) GlProc{#name, reinterpret_cast<void**>(&p##name)}
const GlProc kGlProcs[] = {
    QUARNIX_GL_PROC(glActiveTexture),         QUARNIX_GL_PROC(glAttachShader),
    QUARNIX_GL_PROC(glBindBuffer),            QUARNIX_GL_PROC(glBindVertexArray),
    QUARNIX_GL_PROC(glBufferData),            QUARNIX_GL_PROC(glCompileShader),
    QUARNIX_GL_PROC(glCreateProgram),         QUARNIX_GL_PROC(glCreateShader),
    QUARNIX_GL_PROC(glDeleteBuffers),         QUARNIX_GL_PROC(glDeleteProgram),
    QUARNIX_GL_PROC(glDeleteShader),          QUARNIX_GL_PROC(glDeleteVertexArrays),
    QUARNIX_GL_PROC(glEnableVertexAttribArray), QUARNIX_GL_PROC(glGenBuffers),
    QUARNIX_GL_PROC(glGenVertexArrays),       QUARNIX_GL_PROC(glGetAttribLocation),
    QUARNIX_GL_PROC(glGetProgramInfoLog),     QUARNIX_GL_PROC(glGetProgramiv),
    QUARNIX_GL_PROC(glGetShaderInfoLog),      QUARNIX_GL_PROC(glGetShaderiv),
    QUARNIX_GL_PROC(glGetUniformLocation),    QUARNIX_GL_PROC(glLinkProgram),
    QUARNIX_GL_PROC(glShaderSource),          QUARNIX_GL_PROC(glUniform1f),
    QUARNIX_GL_PROC(glUniform1i),             QUARNIX_GL_PROC(glUniform2f),
    QUARNIX_GL_PROC(glUniformMatrix4fv),      QUARNIX_GL_PROC(glUseProgram),
    QUARNIX_GL_PROC(glVertexAttribPointer),
};
#undef QUARNIX_GL_PROC
// Pins the table length at 29, the number of pointers declared above; adding an entry without
// raising this count fails the build.
static_assert(std::size(kGlProcs) == 29);

// The GUI runtime's logger, looked up by name until it exists and then kept.
const std::shared_ptr<spdlog::logger>& GetLogger() {
  // Only a found logger is kept; while spdlog has none under that name, every call asks again, and
  // messages are dropped until it exists.
  static std::shared_ptr<spdlog::logger> logger;
  if (!logger) logger = spdlog::get("quarnix_gui");
  return logger;
}

template <typename... Args>
void Log(spdlog::level::level_enum level, fmt::format_string<Args...> format, Args&&... args) {
  if (const auto& logger = GetLogger()) logger->log(level, format, std::forward<Args>(args)...);
}

constexpr auto kDebug = spdlog::level::debug;
constexpr auto kInfo = spdlog::level::info;
constexpr auto kWarn = spdlog::level::warn;
constexpr auto kError = spdlog::level::err;

// The outcome of the first call is cached in both flags and returned by every later call, so a
// failure is never retried in this process. Loading stops at the first name SDL cannot resolve;
// pointers filled before it stay set, but the result is false.
bool EnsureGlProcsLoaded() {
  static bool attempted = false;
  static bool loaded = false;
  if (attempted) {
    Log(kDebug, "GlslShader: EnsureGlProcsLoaded() called again – returning cached result: {}",
        loaded ? "OK" : "FAILED");
    return loaded;
  }
  attempted = true;
  Log(kDebug, "GlslShader: loading OpenGL extension entry points via SDL_GL_GetProcAddress...");
  for (const GlProc& proc : kGlProcs) {
    *proc.slot = SDL_GL_GetProcAddress(proc.name);
    if (*proc.slot == nullptr) {
      Log(kError, "GlslShader: SDL_GL_GetProcAddress(\"{}\") returned NULL", proc.name);
      loaded = false;
      Log(kError,
          "GlslShader: one or more OpenGL entry points could not be loaded (see errors above)");
      return false;
    }
  }
  loaded = true;
  Log(kInfo, "GlslShader: all OpenGL entry points loaded successfully");
  return true;
}

// GL counts the terminating NUL in GL_INFO_LOG_LENGTH, so trailing NULs are stripped; a length of
// 0 or less yields an empty string.
std::string ShaderLog(GLuint shader) {
  GLint length = 0;
  pglGetShaderiv(shader, GL_INFO_LOG_LENGTH, &length);
  std::string text(static_cast<size_t>(std::max(length, 0)), '\0');
  if (length > 0) pglGetShaderInfoLog(shader, length, nullptr, text.data());
  while (!text.empty() && text.back() == '\0') text.pop_back();
  return text;
}

// Passes the preamble as the first string so the #version line it carries precedes all source
// text. Returns the shader ID, or 0 when creation fails or when compilation fails, in which case
// the shader is deleted first.
GLuint CompileStage(GLenum type, const char* preamble, const char* source) {
  const char* stage = type == GL_VERTEX_SHADER ? "vertex" : "fragment";
  Log(kDebug, "GlslShader: compiling {} shader, preamble: [{}]", stage, preamble);
  const GLuint shader = pglCreateShader(type);
  if (shader == 0) {
    Log(kError, "GlslShader: glCreateShader({}) returned 0 – GLenum error: 0x{:X}", stage,
        glGetError());
    return 0;
  }
  Log(kDebug, "GlslShader: glCreateShader({}) -> shader ID={}", stage, shader);
  const char* strings[2] = {preamble, source};
  pglShaderSource(shader, 2, strings, nullptr);
  pglCompileShader(shader);
  GLint status = GL_FALSE;
  pglGetShaderiv(shader, GL_COMPILE_STATUS, &status);
  if (status == GL_TRUE) {
    GLint length = 0;
    pglGetShaderiv(shader, GL_INFO_LOG_LENGTH, &length);
    // The length includes the closing NUL, so 1 means an empty log and only longer logs are
    // reported as warnings.
    if (length > 1) Log(kWarn, "GlslShader: {} compile warnings:\n{}", stage, ShaderLog(shader));
    Log(kInfo, "GlslShader: {} shader compiled OK (ID={})", stage, shader);
    return shader;
  }
  Log(kError, "GlslShader: {} compile error:\n{}", stage, ShaderLog(shader));
  pglDeleteShader(shader);
  return 0;
}

// Keeps the dot, e.g. "crt.GLSLP" gives ".glslp"; a name without an extension gives an empty
// string.
std::string LowerExtension(const std::string& path) {
  std::string ext = std::filesystem::path(path).extension().string();
  std::transform(ext.begin(), ext.end(), ext.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return ext;
}

// Moves the first "#version" line (wherever the eight bytes stand) out of the text; the
// fallback when there is none.
std::string ExtractVersionDirective(std::string& text) {
  const size_t p = text.find("#version");
  if (p == std::string::npos) {
    const std::string fallback = "#version 120";
    Log(kDebug, "GlslShader: no #version found in source, using fallback: [{}]", fallback);
    return fallback;
  }
  // Example: "// x\n#version 130\r\nvoid main" returns "#version 130" with the carriage return
  // trimmed and leaves "// x\nvoid main", because Load puts the version at the very start of each
  // preamble and GLSL takes only one #version.
  const size_t line_feed = text.find('\n', p);
  size_t e = line_feed == std::string::npos ? text.size() : line_feed;
  while (e > p && (text[e - 1] == '\r' || text[e - 1] == ' ')) --e;
  const std::string version = text.substr(p, e - p);
  // Erases through the line feed so no blank line is left; with no line feed everything from the
  // directive on is removed.
  text.erase(p, line_feed == std::string::npos ? std::string::npos : line_feed - p + 1);
  Log(kDebug, "GlslShader: extracted version directive: [{}]", version);
  return version;
}

}  // namespace

GlslShader::~GlslShader() { FreeGlResources(); }

void GlslShader::FreeGlResources() {
  // Each ID is nonzero only after Load got past EnsureGlProcsLoaded, so the delete pointers are
  // set whenever they are called.
  if (vao_ != 0) pglDeleteVertexArrays(1, &vao_);
  if (vbo_ != 0) pglDeleteBuffers(1, &vbo_);
  if (program_ != 0) pglDeleteProgram(program_);
  vao_ = 0;
  vbo_ = 0;
  program_ = 0;
}

void GlslShader::Unload() {
  FreeGlResources();
  path_.clear();
  loc_mvp_matrix_ = loc_texture_ = loc_texture_size_ = -1;
  loc_input_size_ = loc_output_size_ = loc_frame_count_ = -1;
  attr_vertex_coord_ = attr_tex_coord_ = attr_color_ = -1;
  params_.clear();
}

void GlslShader::SetParameters(const std::vector<std::pair<std::string, float>>& parameters) {
  params_ = parameters;
}

bool GlslShader::Load(SDL_Renderer* renderer, const std::string& path) {
  Log(kDebug, "GlslShader::Load() called for '{}'", path);
  // Unloading first means every early return below leaves no program, no path and no parameters.
  Unload();

  SDL_RendererInfo info{};
  if (SDL_GetRendererInfo(renderer, &info) != 0) {
    Log(kError, "GlslShader: SDL_GetRendererInfo failed: {}", SDL_GetError());
    return false;
  }
  const std::string name = info.name != nullptr ? info.name : "";
  Log(kDebug, "GlslShader: renderer name='{}' flags=0x{:X}", name, info.flags);
  // Prefix match, so any SDL renderer whose name begins with "opengl" passes; the raw GL calls
  // below need that renderer's GL context.
  if (name.compare(0, 6, "opengl") != 0) {
    Log(kWarn, "GlslShader: renderer '{}' is not OpenGL – shader disabled", name);
    return false;
  }
  Log(kDebug, "GlslShader: Linux build – ensuring GL extension procs are loaded");
  if (!EnsureGlProcsLoaded()) return false;

  std::string file = path;
  // Only the preset's first pass is compiled, and the path stored on success is still the
  // preset's.
  if (LowerExtension(path) == ".glslp") {
    file = ResolveGlslpFirstPass(path);
    if (file.empty()) {
      Log(kError, "GlslShader: failed to resolve first shader pass from preset '{}'", path);
      return false;
    }
    Log(kInfo, "GlslShader: .glslp preset '{}' resolved to '{}'", path, file);
  }
  std::ifstream in(file, std::ios::binary);
  if (!in) {
    Log(kError, "GlslShader: cannot open '{}'", file);
    return false;
  }
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  Log(kDebug, "GlslShader: read {} bytes from '{}'", text.size(), path);
  if (text.empty()) {
    Log(kError, "GlslShader: shader file '{}' is empty", path);
    return false;
  }
  std::vector<std::pair<std::string, float>> defaults = ParsePragmaParameterDefaults(text);
  Log(kDebug, "GlslShader: found {} #pragma parameter default(s)", defaults.size());

  const std::string version = ExtractVersionDirective(text);
  // Both stages compile the same text and differ only in the VERTEX or FRAGMENT macro, so #ifdef
  // blocks in the file decide what each stage sees. With "#version 130" the vertex source begins
  // "#version 130\n#define VERTEX\n#define PARAMETER_UNIFORM\n".
  const std::string vertex_preamble = version + "\n#define VERTEX\n#define PARAMETER_UNIFORM\n";
  const std::string fragment_preamble =
      version + "\n#define FRAGMENT\n#define PARAMETER_UNIFORM\n";

  const GLuint vs = CompileStage(GL_VERTEX_SHADER, vertex_preamble.c_str(), text.c_str());
  if (vs == 0) {
    Log(kError, "GlslShader: vertex stage compile failed, aborting Load()");
    return false;
  }
  const GLuint fs = CompileStage(GL_FRAGMENT_SHADER, fragment_preamble.c_str(), text.c_str());
  if (fs == 0) {
    pglDeleteShader(vs);
    Log(kError, "GlslShader: fragment stage compile failed, aborting Load()");
    return false;
  }
  const GLuint program = pglCreateProgram();
  if (program == 0) {
    Log(kError, "GlslShader: glCreateProgram() returned 0 – GLenum error: 0x{:X}", glGetError());
    pglDeleteShader(vs);
    pglDeleteShader(fs);
    return false;
  }
  Log(kDebug, "GlslShader: linking program (ID={}, vert={}, frag={})", program, vs, fs);
  pglAttachShader(program, vs);
  pglAttachShader(program, fs);
  pglLinkProgram(program);
  pglDeleteShader(vs);  // the program keeps both stages alive
  pglDeleteShader(fs);
  GLint linked = GL_FALSE;
  pglGetProgramiv(program, GL_LINK_STATUS, &linked);
  // Deleting the failed program also frees both stages, which are already flagged for deletion.
  if (linked != GL_TRUE) {
    GLint length = 0;
    pglGetProgramiv(program, GL_INFO_LOG_LENGTH, &length);
    std::string log(static_cast<size_t>(std::max(length, 0)), '\0');
    if (length > 0) pglGetProgramInfoLog(program, length, nullptr, log.data());
    while (!log.empty() && log.back() == '\0') log.pop_back();
    Log(kError, "GlslShader: link error:\n{}", log);
    pglDeleteProgram(program);
    return false;
  }
  Log(kInfo, "GlslShader: program linked OK (ID={})", program);
  program_ = program;
  // The file's declared defaults replace any values given to SetParameters before this Load.
  params_ = std::move(defaults);

  // GL returns -1 for a name the program lacks or optimised away; Apply and the VAO setup skip
  // those entries.
  loc_mvp_matrix_ = pglGetUniformLocation(program_, "MVPMatrix");
  loc_texture_ = pglGetUniformLocation(program_, "Texture");
  loc_texture_size_ = pglGetUniformLocation(program_, "TextureSize");
  loc_input_size_ = pglGetUniformLocation(program_, "InputSize");
  loc_output_size_ = pglGetUniformLocation(program_, "OutputSize");
  loc_frame_count_ = pglGetUniformLocation(program_, "FrameCount");
  attr_vertex_coord_ = pglGetAttribLocation(program_, "VertexCoord");
  attr_tex_coord_ = pglGetAttribLocation(program_, "TexCoord");
  attr_color_ = pglGetAttribLocation(program_, "COLOR");
  Log(kDebug,
      "GlslShader: uniforms – MVPMatrix={} Texture={} TextureSize={} InputSize={} "
      "OutputSize={} FrameCount={}",
      loc_mvp_matrix_, loc_texture_, loc_texture_size_, loc_input_size_, loc_output_size_,
      loc_frame_count_);
  Log(kDebug, "GlslShader: attribs – VertexCoord={} TexCoord={} COLOR={}", attr_vertex_coord_,
      attr_tex_coord_, attr_color_);

  // The VAO records the buffer and attribute pointers set below, so Apply only binds it before
  // drawing.
  pglGenVertexArrays(1, &vao_);
  pglGenBuffers(1, &vbo_);
  Log(kDebug, "GlslShader: VAO={} VBO={}", vao_, vbo_);
  pglBindVertexArray(vao_);
  pglBindBuffer(GL_ARRAY_BUFFER, vbo_);
  pglBufferData(GL_ARRAY_BUFFER, sizeof(kQuadVerts), kQuadVerts, GL_STATIC_DRAW);
  // Byte offsets of position, texture coordinate and colour inside each 48-byte vertex: 0, 4*4 and
  // 8*4. An attribute the program lacks keeps its array disabled, and a GL error here is logged
  // without failing the load.
  const struct {
    int32_t location;
    size_t offset;
  } attributes[] = {{attr_vertex_coord_, 0}, {attr_tex_coord_, 16}, {attr_color_, 32}};
  for (const auto& a : attributes) {
    if (a.location < 0) continue;
    pglVertexAttribPointer(static_cast<GLuint>(a.location), 4, GL_FLOAT, GL_FALSE, kVertexStride,
                           reinterpret_cast<const void*>(a.offset));
    pglEnableVertexAttribArray(static_cast<GLuint>(a.location));
  }
  if (const GLenum error = glGetError(); error != GL_NO_ERROR) {
    Log(kError, "GlslShader: GL error after VAO/VBO setup: 0x{:X}", error);
  }
  // Unbinding keeps SDL's own GL calls from changing the state this VAO recorded.
  pglBindVertexArray(0);
  pglBindBuffer(GL_ARRAY_BUFFER, 0);

  // Set only here, so path() is non-empty only after a successful Load.
  path_ = path;
  Log(kInfo, "GlslShader: loaded '{}'", path);
  return true;
}

// Order matters: SDL switches the target first, then the GL state is saved, the source is bound on
// unit 0, the quad is drawn, and the saved state is put back before SDL returns the target to the
// window. Failures before the draw return false; GL errors at or after the draw are only logged.
bool GlslShader::Apply(SDL_Renderer* renderer, SDL_Texture* source, SDL_Texture* destination,
                       int input_width, int input_height, int output_width, int output_height,
                       unsigned int frame_count) {
  if (program_ == 0) {
    Log(kError, "GlslShader::Apply: no program loaded");
    return false;
  }
  if (source == nullptr) {
    Log(kError, "GlslShader::Apply: source texture is NULL");
    return false;
  }
  if (destination == nullptr) {
    Log(kError, "GlslShader::Apply: dest texture is NULL");
    return false;
  }
  // Drains errors left by earlier calls, so the glGetError checks below report only what this
  // function caused.
  while (glGetError() != GL_NO_ERROR) {
  }
  if (SDL_SetRenderTarget(renderer, destination) != 0) {
    Log(kError, "GlslShader::Apply: SDL_SetRenderTarget(dest) failed: {}", SDL_GetError());
    return false;
  }

  // Everything this function changes in GL state is among these values, and each is restored after
  // the draw.
  GLint saved_program = 0, saved_vao = 0, saved_unit = 0, saved_texture = 0;
  GLint saved_viewport[4] = {};
  glGetIntegerv(GL_CURRENT_PROGRAM, &saved_program);
  glGetIntegerv(GL_VERTEX_ARRAY_BINDING, &saved_vao);
  glGetIntegerv(GL_ACTIVE_TEXTURE, &saved_unit);
  glGetIntegerv(GL_TEXTURE_BINDING_2D, &saved_texture);
  glGetIntegerv(GL_VIEWPORT, saved_viewport);
  const GLboolean saved_blend = glIsEnabled(GL_BLEND);
  const GLboolean saved_depth = glIsEnabled(GL_DEPTH_TEST);

  // Unit 0 is made active before SDL binds the source, matching the Texture sampler set to 0
  // below.
  pglActiveTexture(GL_TEXTURE0);
  if (SDL_GL_BindTexture(source, nullptr, nullptr) != 0) {
    Log(kError, "GlslShader::Apply: SDL_GL_BindTexture(source) failed: {}", SDL_GetError());
    SDL_SetRenderTarget(renderer, nullptr);
    return false;
  }
  // The viewport covers the whole output, so the quad from -1 to 1 fills all output_width x
  // output_height pixels.
  glViewport(0, 0, output_width, output_height);
  // With blending off, the shader's colour, alpha included, replaces the destination pixels
  // instead of mixing with them.
  glDisable(GL_BLEND);
  glDisable(GL_DEPTH_TEST);
  pglUseProgram(program_);

  if (loc_texture_ != -1) pglUniform1i(loc_texture_, 0);
  // TextureSize and InputSize both get the input size, so the shader treats the picture as filling
  // the whole source texture.
  if (loc_texture_size_ != -1) {
    pglUniform2f(loc_texture_size_, static_cast<float>(input_width),
                 static_cast<float>(input_height));
  }
  if (loc_input_size_ != -1) {
    pglUniform2f(loc_input_size_, static_cast<float>(input_width),
                 static_cast<float>(input_height));
  }
  if (loc_output_size_ != -1) {
    pglUniform2f(loc_output_size_, static_cast<float>(output_width),
                 static_cast<float>(output_height));
  }
  if (loc_frame_count_ != -1) pglUniform1i(loc_frame_count_, static_cast<GLint>(frame_count));
  if (loc_mvp_matrix_ != -1) pglUniformMatrix4fv(loc_mvp_matrix_, 1, GL_FALSE, kMVPIdentity);
  // Locations are looked up on every call; names the program lacks get -1 and are skipped, and a
  // repeated name is set again, so its last value wins.
  for (const auto& [name, value] : params_) {
    const GLint location = pglGetUniformLocation(program_, name.c_str());
    if (location >= 0) pglUniform1f(location, value);
  }
  if (const GLenum error = glGetError(); error != GL_NO_ERROR) {
    Log(kError, "GlslShader::Apply: GL error before draw: 0x{:X}", error);
  }
  pglBindVertexArray(vao_);
  glDrawArrays(GL_TRIANGLE_STRIP, 0, 4);
  if (const GLenum error = glGetError(); error != GL_NO_ERROR) {
    Log(kError, "GlslShader::Apply: GL error after glDrawArrays: 0x{:X}", error);
  }

  // glBindTexture acts on the active unit, so SDL unbinds the source while unit 0 is still active,
  // then the saved unit is reactivated before its saved texture is rebound.
  pglBindVertexArray(static_cast<GLuint>(saved_vao));
  SDL_GL_UnbindTexture(source);
  pglActiveTexture(static_cast<GLenum>(saved_unit));
  glBindTexture(GL_TEXTURE_2D, static_cast<GLuint>(saved_texture));
  pglUseProgram(static_cast<GLuint>(saved_program));
  glViewport(saved_viewport[0], saved_viewport[1], saved_viewport[2], saved_viewport[3]);
  saved_blend ? glEnable(GL_BLEND) : glDisable(GL_BLEND);
  saved_depth ? glEnable(GL_DEPTH_TEST) : glDisable(GL_DEPTH_TEST);

  // A failure here is only logged; the result stays true because the draw was already issued.
  if (SDL_SetRenderTarget(renderer, nullptr) != 0) {
    Log(kError, "GlslShader::Apply: SDL_SetRenderTarget(nullptr) failed: {}", SDL_GetError());
  }
  return true;
}

}  // namespace quarnix::frontend::gui
