#include "frontend/render/shader_files.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace quarnix::frontend::gui::shader_files {
namespace {

namespace fs = std::filesystem;

TEST(ShaderFiles, ResolvesTheFirstPassOfAPreset) {
  // Named from the process ID so parallel test processes do not share the tree.
  const fs::path root = fs::temp_directory_path() / ("quarnix_glslp_" + std::to_string(getpid()));
  fs::remove_all(root);
  fs::create_directories(root / "P/shaders");
  fs::create_directories(root / "P/sub");
  for (const char* f : {"P/shaders/crt.glsl", "P/x.glsl", "P/b.glsl", "P/sub/s.glsl"}) {
    std::ofstream(root / f) << "void main() {}\n";
  }
  // Expected paths are built from p, so they match only if resolution returns paths in this
  // spelling.
  const std::string p = (root / "P").string();
  struct Case {
    const char* name;
    const char* folder;  // under root
    std::string text;
    std::string expected;  // "" or a path under root
  };
  // Together the cases require a case-sensitive prefix match on shader0, the first usable value to
  // win, trailing spaces and carriage returns to be trimmed, relative paths to resolve against the
  // preset's folder, and an empty result when the named file does not exist.
  const Case cases[] = {
      {"quoted relative path", "P", "shaders = 1\nshader0 = \"shaders/crt.glsl\"\n",
       p + "/shaders/crt.glsl"},
      {"parent folder resolved lexically", "P/sub", "shader0=../x.glsl\n", p + "/x.glsl"},
      {"indented key", "P", "   \tshader0 = b.glsl\n", p + "/b.glsl"},
      {"capital key does not match", "P", "Shader0 = b.glsl\n", ""},
      {"empty and missing values are skipped", "P",
       "shader0 =\nshader0 b.glsl\nshader0 = \"\"\nshader0 = b.glsl\nshader0 = x.glsl\n",
       p + "/b.glsl"},
      {"one quote is a file name", "P", "shader0 = \"\n", ""},
      {"longer key also matches", "P", "shader0_extra = x.glsl\n", p + "/x.glsl"},
      {"second pass only", "P", "shader1 = b.glsl\n", ""},
      {"missing file", "P", "shader0 = nothing.glsl\n", ""},
      {"absolute path", "P/sub", "shader0 = " + p + "/shaders/../b.glsl\r\n", p + "/b.glsl"},
      {"carriage returns", "P", "shader0 = b.glsl \r\n", p + "/b.glsl"},
      {"directory passes", "P", "shader0 = shaders\n", p + "/shaders"},
  };
  for (const Case& c : cases) {
    const fs::path preset = root / c.folder / "preset.glslp";
    // Each case rewrites preset.glslp in its folder, so no case sees text from an earlier one.
    std::ofstream(preset, std::ios::binary) << c.text;
    EXPECT_EQ(ResolveGlslpFirstPass(preset.string()), c.expected) << c.name;
  }
  EXPECT_EQ(ResolveGlslpFirstPass((root / "none.glslp").string()), "");

  // A preset named without a folder resolves against the working folder and stays relative.
  const fs::path previous = fs::current_path();
  // Changes the process-wide working folder; it is restored before the tree is removed.
  fs::current_path(root / "P");
  std::ofstream("bare.glslp") << "shader0 = b.glsl\n";
  EXPECT_EQ(ResolveGlslpFirstPass("bare.glslp"), "b.glsl");
  fs::current_path(previous);
  fs::remove_all(root);
}

// Expected results are ordered name-value pairs; a repeated name keeps its first position but
// takes its last value.
TEST(ShaderFiles, PragmaParameterDefaults) {
  using Params = std::vector<std::pair<std::string, float>>;
  struct Case {
    const char* name;
    std::string source;
    Params expected;
  };
  const Case cases[] = {
      {"repeated name keeps its place",
       "#pragma parameter A \"a\" 0.5 0 1 0.1\n#pragma parameter Z \"z\" 3 0 9 1\n"
       "#pragma parameter A \"a\" 0.7 0 1 0.1\n",
       {{"A", 0.7f}, {"Z", 3.0f}}},
      {"empty label, initial value only", "#pragma parameter B \"\" 2\n", {{"B", 2.0f}}},
      {"no space after parameter", "#pragma parameterC \"c\" 1\n", {{"C", 1.0f}}},
      {"no space after pragma", "#pragmaparameter D \"d\" 1\n", {{"D", 1.0f}}},
      {"no label", "#pragma parameter E 1 0 2 1\n", {}},
      {"label without number", "#pragma parameter F \"f\"\n", {}},
      {"beyond float range", "#pragma parameter G \"g\" 1e40 0 1 1\n", {}},
      {"below float range", "#pragma parameter T \"t\" 1e-50\n", {{"T", 0.0f}}},
      {"letters after the number", "#pragma parameter H \"h\" 0.25abc\n", {{"H", 0.25f}}},
      {"carriage return line ends", "#pragma parameter I \"i\" -1.5e1 0 1 1\r\n",
       {{"I", -15.0f}}},
      {"indented", "  \t#pragma parameter J \"j\" 4\n", {{"J", 4.0f}}},
      {"behind a comment", "// #pragma parameter K \"k\" 4\n", {}},
      {"name at the end of the line", "#pragma parameter L\n", {}},
      {"other pragma", "#pragma optimize(on)\n#pragma parameter M \"m\" 1\n", {{"M", 1.0f}}},
      {"hexadecimal is not a number", "#pragma parameter N \"n\" 0x10\n", {{"N", 0.0f}}},
      {"infinity is not a number", "#pragma parameter O \"o\" inf\n", {}},
      {"quote as the last byte", "#pragma parameter P \"\n", {}},
      {"label with spaces and text before it", "#pragma parameter Q junk \"a b c\" 0.125\n",
       {{"Q", 0.125f}}},
  };
  // Each source is parsed on its own, so no case depends on another.
  for (const Case& c : cases) EXPECT_EQ(ParsePragmaParameterDefaults(c.source), c.expected) << c.name;
}

// Only the six ASCII whitespace bytes are trimmed, and only on the left.
TEST(ShaderFiles, TrimLeft) {
  EXPECT_EQ(TrimLeft(" \t\r\n\v\fx y "), "x y ");
  EXPECT_EQ(TrimLeft("   "), "");
  EXPECT_EQ(TrimLeft(""), "");
  EXPECT_EQ(TrimLeft("\xA0x"), "\xA0x");  // bytes from 80h up are not whitespace
}

}  // namespace
}  // namespace quarnix::frontend::gui::shader_files
