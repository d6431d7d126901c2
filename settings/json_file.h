#pragma once

// File handling shared by the settings store and the shader presets store.

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>

namespace quarnix::settings {

// True when any file-system entry exists at `path`; false also when the query itself fails.
bool EntryExists(const std::string& path);

// Creates the folder part of `path` with every missing folder above it. True when it exists
// afterwards (or `path` has no folder part).
bool EnsureParentFolder(const std::string& path);

// The file text: pretty-printed with an indent of 2, members sorted, no final line break.
// Empty when the document holds text that is not valid UTF-8.
std::optional<std::string> Serialize(const nlohmann::json& document);

// True when `text` is valid UTF-8, the only text the files can hold.
bool IsValidUtf8(const char* text);

// How a store reads and writes its file. Only a regular file of at most `max_bytes` is read; a
// larger one is most likely another file named by mistake. Such a file, and one its owner made
// read-only (no write permission for anyone: root leaves it too), is left as it is for the rest
// of the process, and the first time that happens it is said on standard error, naming `what`.
class StoreFile {
 public:
  constexpr StoreFile(const char* what, uint64_t max_bytes) : what_(what), max_bytes_(max_bytes) {}

  // One JSON value read from the file into `out`; false when there is none.
  bool Read(const std::string& path, nlohmann::json* out);
  // 1 when `text` replaced the file whole, 0 when the file stays as it was.
  int Write(const std::string& path, const std::string& text);

 private:
  void Leave(const std::string& path, const char* why);

  const char* what_;
  uint64_t max_bytes_;
  bool left_ = false;
};

}  // namespace quarnix::settings
