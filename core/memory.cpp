#include "core/memory.h"

#include <algorithm>
#include <cstring>

namespace quarnix::core {

alignas(4096) uint8_t PhysicalMemory::data_[PhysicalMemory::kMaxBytes];

namespace {

constexpr uint64_t kOneMiB = 0x100000;
// Length of the power-on pattern above 1 MiB.
constexpr uint64_t kPatternBytes = 0x100;

}  // namespace

PhysicalMemory::PhysicalMemory(uint64_t size) : size_(std::min(size, kMaxBytes)) {
  if (size_ != 0) std::memset(data_, 0, size_);
  // The first 256 bytes above 1 MiB read A5 A5 A4 A4 A7 A7 ... DA DA after power-on.
  const uint64_t pattern_end = std::min(size_, kOneMiB + kPatternBytes);
  for (uint64_t a = kOneMiB; a < pattern_end; ++a) {
    data_[a] = static_cast<uint8_t>((a >> 1) ^ 0xA5);
  }
}

}  // namespace quarnix::core
