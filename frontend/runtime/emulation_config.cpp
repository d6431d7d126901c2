#include "frontend/runtime/emulation_config.h"

#include <cstdlib>
#include <iostream>

#include "utils/file_io.h"

namespace quarnix::frontend::gui {
namespace {

// Four numbers and their keys; a file far larger is not an emulation configuration.
constexpr uint64_t kMaxFileBytes = 1024 * 1024;

// The file is scanned, not parsed: the value of "key" is the text after the first ':' that
// follows the key's first occurrence, up to the next ',' (or the next '}' when no ',' follows),
// read as a number as far as one goes. A field keeps its value when there is no such text.
void TryParseDoubleFromJsonField(const std::string& text, const std::string& key, double* out) {
  const size_t at = text.find("\"" + key + "\"");
  if (at == std::string::npos) return;
  const size_t colon = text.find(':', at);
  if (colon == std::string::npos) return;
  size_t end = text.find(',', colon + 1);
  if (end == std::string::npos) end = text.find('}', colon + 1);
  if (end == std::string::npos) return;
  constexpr const char* kBlanks = " \t\n\r";
  const size_t first = text.find_first_not_of(kBlanks, colon + 1);
  if (first == std::string::npos || first >= end) return;
  const size_t last = text.find_last_not_of(kBlanks, end - 1);
  const std::string value = text.substr(first, last + 1 - first);
  *out = std::strtod(value.c_str(), nullptr);
}

}  // namespace

EmulationConfig LoadEmulationConfig(const std::string& path) {
  EmulationConfig config;
  if (path.empty()) return config;
  // A regular file only, never waited for: a FIFO, a folder or a device such as /dev/zero can
  // neither hold up the start nor fill the memory.
  std::string text;
  uint64_t size = 0;
  const utils::FileRead read = utils::ReadRegularFile(path, kMaxFileBytes, text, &size);
  if (read == utils::FileRead::kTooLarge) {
    std::cerr << "Warning: emulation config " << path << " is " << size
              << " bytes, larger than the 1 MiB (" << kMaxFileBytes << " bytes) allowed; not read\n";
    return config;
  }
  if (read != utils::FileRead::kRead) {
    std::cerr << "Warning: could not open emulation config: " << path << "\n";
    return config;
  }
  TryParseDoubleFromJsonField(text, "latency_ms", &config.latency_ms);
  TryParseDoubleFromJsonField(text, "transfer_kbps", &config.transfer_kbps);
  TryParseDoubleFromJsonField(text, "full_stroke_ms", &config.full_stroke_ms);
  TryParseDoubleFromJsonField(text, "jitter_full_stroke_pct", &config.jitter_full_stroke_pct);
  return config;
}

}  // namespace quarnix::frontend::gui
