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

// Reads one JSON value from the start of the file; what follows it is not examined. False when
// the file cannot be opened or holds no valid JSON value.
bool ReadJsonFile(const std::string& path, nlohmann::json* out);

// The file text: pretty-printed with an indent of 2, members sorted, no final line break.
// Empty when the document holds text that is not valid UTF-8.
std::optional<std::string> Serialize(const nlohmann::json& document);

// True when `text` is valid UTF-8, the only text the files can hold.
bool IsValidUtf8(const char* text);

// Puts `text` into the file at `path` so that a failure leaves the previous file whole: the text
// goes into a temporary file beside it, is flushed to disk and checked, and the temporary file
// is then renamed over the target. False when any step fails.
bool WriteFileReplacing(const std::string& path, const std::string& text);

}  // namespace quarnix::settings
