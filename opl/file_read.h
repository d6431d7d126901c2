#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace quarnix::opl {

enum class FileReadResult { kOk, kNotOpen, kTooLarge, kReadFailed };

// Reads a whole regular file of at most `max_bytes`. Directories, devices and pipes count as
// not openable: their reported size is meaningless and a device can be endless. The buffer is
// sized by what was actually read, so a file that shrinks or grows meanwhile is still safe.
FileReadResult ReadRegularFile(const std::string& path, std::uint64_t max_bytes,
                               std::vector<std::uint8_t>& bytes);

}  // namespace quarnix::opl
