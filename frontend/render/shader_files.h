#pragma once

#include <string>
#include <utility>
#include <vector>

// Readers of shader source files and ".glslp" presets, as the shader pass reads them.
namespace quarnix::frontend::gui::shader_files {

// The lexically normalised path of the preset's first pass ("shader0"), relative to the preset's
// folder unless absolute; "" when the preset cannot be read, names no first pass, or names
// nothing that exists.
std::string ResolveGlslpFirstPass(const std::string& preset_path);

// The "#pragma parameter" declarations of a shader source with their initial values, in the
// order of first declaration; a repeated name updates the earlier entry.
std::vector<std::pair<std::string, float>> ParsePragmaParameterDefaults(const std::string& source);

// The text without its leading whitespace (C-locale isspace).
std::string TrimLeft(const std::string& text);

}  // namespace quarnix::frontend::gui::shader_files
