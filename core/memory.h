#pragma once

#include <cstdint>

#include "core/export.h"

namespace quarnix::core {

// Guest RAM. The bytes live in one process-wide static array, so every PhysicalMemory object
// built in a process shares them; the object only records how many of them are RAM.
class QUARNIX_FRONTEND_API PhysicalMemory {
 public:
  // The full 24-bit physical address space of the 80286.
  static constexpr uint64_t kMaxBytes = 0x1000000;

  // Clears the first `size` bytes (cut to 16 MiB) and writes the fixed pattern that the first
  // 256 bytes above 1 MiB hold at power-on.
  explicit PhysicalMemory(uint64_t size);

  // RAM size in bytes; read-only after construction.
  uint64_t size_ = 0;

  // Guest physical address a is data_[a]. Zero at process start, never freed.
  alignas(4096) static uint8_t data_[kMaxBytes];
};

}  // namespace quarnix::core
