// The dialogs library's own readers of shader sources and ".glslp" presets.

#include <gtest/gtest.h>

#include <cmath>

#include "sdl_ui/sdl_shader_param_dialog.h"
#include "sdl_ui/sdl_shader_param_dialog_internal.h"
#include "tests/sdl_ui/dialog_driver.h"

namespace quarnix::frontend::gui::test {
namespace {

// Prints each spec as name|label|initial|min|max|step, one line each, using %g. A whole list then
// compares as one string, and %g keeps values short, for example 0.05 rather than 0.050000.
std::string Specs(const std::vector<ShaderParameterSpec>& specs) {
  std::string out;
  char line[256];
  for (const ShaderParameterSpec& s : specs) {
    std::snprintf(line, sizeof(line), "%s|%s|%g|%g|%g|%g\n", s.name.c_str(), s.label.c_str(),
                  s.initial, s.minimum, s.maximum, s.step);
    out += line;
  }
  return out;
}

// Same idea for override values: one name=value line per entry.
std::string Values(const std::vector<ShaderParameterValue>& values) {
  std::string out;
  char line[128];
  for (const ShaderParameterValue& v : values) {
    std::snprintf(line, sizeof(line), "%s=%g\n", v.name.c_str(), v.value);
    out += line;
  }
  return out;
}

TEST(ShaderParameterFiles, DeclarationsOfASource) {
  struct Case {
    const char* name;
    std::string source;
    std::string expected;
  } cases[] = {
      {"all four numbers", "#pragma parameter X \"Label X\" 0.5 0 1 0.05\n",
       "X|Label X|0.5|0|1|0.05\n"},
      {"three numbers are not enough", "#pragma parameter X \"L\" 0.5 0 1\n", ""},
      {"range swapped, negative step 0, initial kept", "#pragma parameter R \"R\" 7 2 1 -0.1\n",
       "R|R|7|1|2|0\n"},
      {"empty label refused", "#pragma parameter E \"\" 1 0 2 0.1\n", ""},
      {"word anywhere after #pragma", "#pragma something parameter Y \"Y\" 1 0 2 0.5\n",
       "Y|Y|1|0|2|0.5\n"},
      {"duplicates kept in order",
       "#pragma parameter Z \"a\" 1 0 2 0\n"
       "#pragma parameter Z \"b\" 2 0 2 0\n",
       "Z|a|1|0|2|0\nZ|b|2|0|2|0\n"},
      {"indented, CRLF, label kept as written", "   #pragma parameter C \" spaced \" 1 0 2 0\r\n",
       "C| spaced |1|0|2|0\n"},
      {"number beyond float range", "#pragma parameter B \"B\" 1e40 0 1 0\n", ""},
      {"hex and inf are not numbers here",
       "#pragma parameter H \"H\" inf 0 1 0\n"
       "#pragma parameter G \"G\" 0x1p3 0 1 0\n",
       ""},
      {"name at end of line", "#pragma parameter N", ""},
      {"no closing quote", "#pragma parameter N \"open 1 0 1 0\n", ""},
      {"commented out", "// #pragma parameter X \"X\" 1 0 1 0\n", ""},
      {"text after the numbers ignored", "#pragma parameter T \"T\" 1 0 2 0.5 trailing\n",
       "T|T|1|0|2|0.5\n"},
  };
  // One folder serves all cases, and each case overwrites s.glsl before parsing it.
  TempFolder dir;
  for (const Case& c : cases) {
    dir.File("s.glsl", c.source);
    EXPECT_EQ(Specs(ParseShaderParameterSpecs((dir.path() / "s.glsl").string())), c.expected)
        << c.name;
  }
  // An unreadable path yields an empty list rather than an error.
  EXPECT_TRUE(ParseShaderParameterSpecs((dir.path() / "missing.glsl").string()).empty());
}

// A preset resolves to its first "shader0" entry with a non-empty value, taken relative to the
// preset's own folder. The ".glslp" extension matches in any case, but the key must be lower-case
// "shader0". A missing target gives an empty string.
TEST(ShaderParameterFiles, PresetsResolveToTheirFirstPass) {
  TempFolder dir;
  dir.File("shaders/crt.glsl", "#pragma parameter CURV \"Curvature\" 0.1 0 0.5 0.01\n");
  dir.File("x.GLSLP", "# comment\nshader0 = \"shaders/crt.glsl\"\nshader1 = other.glsl\n");
  dir.File("sub/up.glslp", "  shader0=../shaders/crt.glsl\r\n");
  dir.File("empty_first.glslp", "shader0 =\nshader0 = shaders/crt.glsl\n");
  dir.File("missing.glslp", "shader0 = nothing.glsl\n");
  dir.File("only_second.glslp", "shader1 = shaders/crt.glsl\n");
  dir.File("capital.glslp", "Shader0 = shaders/crt.glsl\n");
  const std::string crt = (dir.path() / "shaders/crt.glsl").string();
  struct Case {
    const char* preset;
    std::string expected;
  } cases[] = {
      {"x.GLSLP", crt},      {"sub/up.glslp", crt},     {"empty_first.glslp", crt},
      {"missing.glslp", ""}, {"only_second.glslp", ""}, {"capital.glslp", ""},
      {"absent.glslp", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ResolveShaderGlslPath((dir.path() / c.preset).string()), c.expected) << c.preset;
  }
  // A non-preset path comes back as given.
  EXPECT_EQ(ResolveShaderGlslPath("plain/x.glsl"), "plain/x.glsl");
  // Given a preset, the spec reader parses the shader its first pass resolves to.
  EXPECT_EQ(Specs(ParseShaderParameterSpecs((dir.path() / "x.GLSLP").string())),
            "CURV|Curvature|0.1|0|0.5|0.01\n");
  EXPECT_TRUE(ParseShaderParameterSpecs((dir.path() / "missing.glslp").string()).empty());
}

TEST(ShaderParameterFiles, PresetOverrides) {
  struct Case {
    const char* name;
    std::string preset;
    std::string expected;
  } cases[] = {
      {"listed names only", "parameters = \"a;b\"\na = 0.5\nb = 2\nc = 3\n", "a=0.5\nb=2\n"},
      {"list without quotes, empty piece dropped", "parameters = a ; b ;\na=1\nb=2\n",
       "a=1\nb=2\n"},
      {"text before the quotes dropped", "parameters = x\"a;b\"\nx = 9\na = 1\n", "a=1\n"},
      {"quoted value", "parameters = a\na = \"0.25\"\n", "a=0.25\n"},
      {"bad values skipped", "parameters = a\na = 1e60\na = letters\na =\na = inf\n", "a=inf\n"},
      {"hex value", "parameters = a\na = 0x1p2\n", "a=4\n"},
      {"line starting with =", "parameters = a\n= 5\na = 1\n", "a=1\n"},
      {"duplicates in line order", "parameters = a\na = 1\na = 2\n", "a=1\na=2\n"},
      {"no parameters line", "a = 1\nb = 2\n", ""},
      {"case matters", "Parameters = a\na = 1\n", ""},
      {"prefix after value", "parameters = a\na = 0.5xyz\n", "a=0.5\n"},
      {"the list line itself when listed", "parameters = parameters;a\na = 3\n", "a=3\n"},
      {"CRLF lines", "parameters = \"a\"\r\na = 0.75\r\n", "a=0.75\n"},
  };
  TempFolder dir;
  for (const Case& c : cases) {
    dir.File("p.glslp", c.preset);
    EXPECT_EQ(Values(ParseGlslpParameterOverrides((dir.path() / "p.glslp").string())), c.expected)
        << c.name;
  }
  // The same text in a ".glsl" file gives nothing, since only presets carry overrides.
  dir.File("p.glsl", "parameters = a\na = 1\n");
  EXPECT_TRUE(ParseGlslpParameterOverrides((dir.path() / "p.glsl").string()).empty());
  EXPECT_TRUE(ParseGlslpParameterOverrides((dir.path() / "absent.glslp").string()).empty());
}

}  // namespace
}  // namespace quarnix::frontend::gui::test
