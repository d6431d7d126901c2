/*
 * Handles files and JSON text for the settings store. The existence and folder helpers absorb
 * their std::error_code. Serialize turns nlohmann's exception into an empty result. StoreFile sets
 * left_ the first time a file is too large to read or read-only to write; after that, Write
 * returns 0 without touching the file.
 */
#include "settings/json_file.h"

#include <cstdio>
#include <filesystem>
#include <string>

#include "utils/file_io.h"
#include "utils/json_file.h"

namespace quarnix::settings {

namespace fs = std::filesystem;

bool EntryExists(const std::string& path) {
  std::error_code ec;
  // A failing query, such as one into a folder that cannot be listed, also gives false.
  return fs::exists(fs::path(path), ec);
}

bool EnsureParentFolder(const std::string& path) {
  const fs::path folder = fs::path(path).parent_path();
  // A bare name such as "settings.json" has no folder part and needs none.
  if (folder.empty()) return true;
  std::error_code ec;
  if (fs::exists(folder, ec)) return true;
  // A failed query gives false without any attempt to create the folder.
  if (ec) return false;
  fs::create_directories(folder, ec);
  return !ec;
}

std::optional<std::string> Serialize(const nlohmann::json& document) {
  try {
    // dump throws for a string that is not valid UTF-8, and that case becomes nullopt.
    return document.dump(2);
  } catch (const nlohmann::json::exception&) {
    return std::nullopt;
  }
}

bool IsValidUtf8(const char* text) {
  // The text is wrapped in a JSON string and dumped, so it meets the same check as a save.
  return Serialize(nlohmann::json(text)).has_value();
}

bool StoreFile::Read(const std::string& path, nlohmann::json* out) {
  utils::FileRead read = utils::FileRead::kRead;
  if (utils::ReadJsonFile(path, max_bytes_, out, &read)) return true;
  if (read == utils::FileRead::kTooLarge) {
    // Shifting by 20 gives whole MiB: 1048576 bytes prints as "1 MiB".
    Leave(path, ("is larger than any such file (" + std::to_string(max_bytes_ >> 20) + " MiB)").c_str());
  }
  return false;
}

int StoreFile::Write(const std::string& path, const std::string& text) {
  if (left_) return 0;
  switch (utils::ReplaceRegularFile(path, text)) {
    case utils::FileWrite::kWritten:
      return 1;
    case utils::FileWrite::kReadOnly:
      Leave(path, "is read-only");
      return 0;
    // Other failures do not set left_, so the next Write tries again.
    default:
      return 0;
  }
}

void StoreFile::Leave(const std::string& path, const char* why) {
  // Only the first reason is printed.
  if (left_) return;
  left_ = true;
  std::fprintf(stderr, "%s %s %s: it is left as it is, and changes are not saved to it\n", what_,
               path.c_str(), why);
}

}  // namespace quarnix::settings
