#include "frontend/render/shader_files.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <locale>
#include <sstream>

namespace quarnix::frontend::gui::shader_files {

namespace {

// isspace in the "C" locale; bytes from 80h up are never whitespace.
bool IsSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

std::string Trim(const std::string& text) {
  std::string t = TrimLeft(text);
  while (!t.empty() && IsSpace(t.back())) t.pop_back();
  return t;
}

// The value of a "shader0" line, or "" when the line does not name a first pass.
std::string FirstPassValue(const std::string& line) {
  constexpr std::string_view kKey = "shader0";
  // Whatever follows the key up to "=" is not examined: "shader00" matches as well.
  if (line.size() <= kKey.size() || line.compare(0, kKey.size(), kKey) != 0) return {};
  const size_t equals = line.find('=', kKey.size());
  if (equals == std::string::npos) return {};
  std::string value = Trim(line.substr(equals + 1));
  if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
    value = value.substr(1, value.size() - 2);
  }
  return value;
}

}  // namespace

std::string TrimLeft(const std::string& text) {
  size_t i = 0;
  while (i < text.size() && IsSpace(text[i])) ++i;
  return text.substr(i);
}

std::string ResolveGlslpFirstPass(const std::string& preset_path) {
  std::ifstream in(preset_path);
  if (!in) return {};
  std::string line;
  std::string value;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    value = FirstPassValue(TrimLeft(line));
    if (!value.empty()) break;
  }
  if (value.empty()) return {};
  namespace fs = std::filesystem;
  const fs::path resolved = (fs::path(preset_path).parent_path() / fs::path(value)).lexically_normal();
  std::error_code error;
  if (!fs::exists(resolved, error) || error) return {};
  return resolved.string();
}

std::vector<std::pair<std::string, float>> ParsePragmaParameterDefaults(const std::string& source) {
  std::vector<std::pair<std::string, float>> parameters;
  std::istringstream lines(source);
  std::string line;
  while (std::getline(lines, line)) {
    const std::string t = TrimLeft(line);
    if (t.size() < 7 || t.compare(0, 7, "#pragma") != 0) continue;
    size_t i = 7;
    while (i < t.size() && IsSpace(t[i])) ++i;
    if (i >= t.size() || t.compare(i, 9, "parameter") != 0) continue;
    i += 9;
    while (i < t.size() && IsSpace(t[i])) ++i;
    if (i >= t.size()) continue;
    size_t name_end = i;
    while (name_end < t.size() && !IsSpace(t[name_end])) ++name_end;
    if (name_end >= t.size()) continue;  // a declaration needs more than its name
    const std::string name = t.substr(i, name_end - i);
    const size_t open = t.find('"', name_end);
    if (open == std::string::npos || open + 1 >= t.size()) continue;
    const size_t close = t.find('"', open + 1);
    if (close == std::string::npos) continue;
    std::istringstream number(t.substr(close + 1));
    number.imbue(std::locale::classic());
    float value = 0.0f;
    // Out-of-range values fail the extraction; values too small for a float are accepted.
    if (!(number >> value)) continue;
    auto existing = std::find_if(parameters.begin(), parameters.end(),
                                 [&](const auto& p) { return p.first == name; });
    if (existing != parameters.end()) {
      existing->second = value;
    } else {
      parameters.emplace_back(name, value);
    }
  }
  return parameters;
}

}  // namespace quarnix::frontend::gui::shader_files
