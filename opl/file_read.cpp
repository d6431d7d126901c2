/*
 * Reads a whole regular file into a byte vector in 64 KiB blocks, stops at a size limit, and
 * replaces the caller's vector only when the whole read succeeds.
 */
#include "opl/file_read.h"

#include <filesystem>
#include <fstream>
#include <system_error>

namespace quarnix::opl {

FileReadResult ReadRegularFile(const std::string& path, std::uint64_t max_bytes,
                               std::vector<std::uint8_t>& bytes) {
  namespace fs = std::filesystem;
  const fs::path native(path);
  std::error_code ec;
  if (!fs::is_regular_file(native, ec)) return FileReadResult::kNotOpen;
  std::ifstream in(native, std::ios::binary);
  if (!in.is_open()) return FileReadResult::kNotOpen;
  const std::uint64_t reported = fs::file_size(native, ec);
  // If the size query fails, this early rejection is skipped, and the limit check in the read loop
  // still applies.
  if (!ec && reported > max_bytes) return FileReadResult::kTooLarge;

  std::vector<std::uint8_t> buffer;
  constexpr std::size_t kBlock = 64 * 1024;
  while (true) {
    const std::size_t old = buffer.size();
    buffer.resize(old + kBlock);
    in.read(reinterpret_cast<char*>(buffer.data() + old), kBlock);
    const std::size_t got = static_cast<std::size_t>(in.gcount());
    buffer.resize(old + got);
    // Checked after each block, so at most one block past the limit is ever buffered.
    if (buffer.size() > max_bytes) return FileReadResult::kTooLarge;
    if (in.eof()) break;
    if (!in) return FileReadResult::kReadFailed;
  }
  bytes = std::move(buffer);
  return FileReadResult::kOk;
}

}  // namespace quarnix::opl
