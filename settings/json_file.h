#pragma once

// File handling shared by the settings store and the shader presets store.

#include <nlohmann/json.hpp>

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

}  // namespace quarnix::settings
