#pragma once

// Reading a JSON file a user names (the settings, the presets, the sound profile). Header-only
// like utils/file_io.h; its includers link nlohmann-json themselves.

#include <nlohmann/json.hpp>

#include <exception>
#include <filesystem>
#include <sstream>
#include <string>

#include "utils/file_io.h"

namespace quarnix::utils {

// Reads one JSON value from the start of the file; what follows it is not examined. False when
// the file cannot be opened, is not a regular file or holds no valid JSON value.
inline bool ReadJsonFile(const std::filesystem::path& path, nlohmann::json* out) {
  std::string text;
  if (ReadRegularFile(path, kAnyFileSize, text) != FileRead::kRead) return false;
  std::istringstream in(text);
  try {
    in >> *out;
  } catch (const std::exception&) {
    // Syntax errors and numbers beyond the double range.
    return false;
  }
  return true;
}

}  // namespace quarnix::utils
