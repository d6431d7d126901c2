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
// the file cannot be opened, is not a regular file, is larger than `max_bytes` (no file of its
// kind is: it is not read at all) or holds no valid JSON value. `read`, when given, tells how
// the file's reading went (kRead for a file read whole that holds no JSON value).
inline bool ReadJsonFile(const std::filesystem::path& path, uint64_t max_bytes,
                         nlohmann::json* out, FileRead* read = nullptr) {
  std::string text;
  const FileRead result = ReadRegularFile(path, max_bytes, text);
  if (read != nullptr) *read = result;
  if (result != FileRead::kRead) return false;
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
