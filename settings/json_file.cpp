#include "settings/json_file.h"

#include <filesystem>

namespace quarnix::settings {

namespace fs = std::filesystem;

bool EntryExists(const std::string& path) {
  std::error_code ec;
  return fs::exists(fs::path(path), ec);
}

bool EnsureParentFolder(const std::string& path) {
  const fs::path folder = fs::path(path).parent_path();
  if (folder.empty()) return true;
  std::error_code ec;
  if (fs::exists(folder, ec)) return true;
  if (ec) return false;
  fs::create_directories(folder, ec);
  return !ec;
}

std::optional<std::string> Serialize(const nlohmann::json& document) {
  try {
    return document.dump(2);
  } catch (const nlohmann::json::exception&) {
    return std::nullopt;
  }
}

bool IsValidUtf8(const char* text) {
  return Serialize(nlohmann::json(text)).has_value();
}

}  // namespace quarnix::settings
