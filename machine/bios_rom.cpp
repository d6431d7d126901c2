/*
 * Loads a BIOS image so that it ends at the top of the first megabyte and makes that span
 * read-only on the bus. Before copying, the POST banner's CPU line is rewritten with the speed
 * stored by ConfigureBiosPostCpuMhz, so that speed must be set before LoadBIOS runs.
 */
#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>

#include "machine/machine_impl.h"
#include "utils/file_io.h"

namespace quarnix::machine {
namespace {

constexpr char kPostCpuText[] = "CPU: Intel 80286 @ 8 MHz";
constexpr size_t kPostCpuTextLength = sizeof kPostCpuText - 1;  // 24
constexpr uint32_t kFirstMegabyte = 0x100000;

}  // namespace

// Yields 25 bytes, zero-padded. For example, 12.5 rounds to 13, giving "CPU: Intel 80286 @13MHz"
// (23 bytes). A non-finite or non-positive speed gives "MAX".
std::array<uint8_t, 25> BuildPostCpuString(double mhz) {
  std::string speed = "MAX";
  if (std::isfinite(mhz) && mhz > 0) {
    const double n = std::clamp(std::round(mhz), 1.0, 999.0);  // halves away from zero
    speed = std::to_string(static_cast<int>(n));
  }
  const std::string text = "CPU: Intel 80286 @" + speed + "MHz";
  std::array<uint8_t, 25> out{};
  std::memcpy(out.data(), text.data(), std::min(text.size(), out.size()));
  return out;
}

void Machine::ConfigureBiosPostCpuMhz(double mhz) { impl_->post_cpu_mhz = mhz; }

bool Machine::LoadBIOS(const std::vector<uint8_t>& image) {
  Impl& m = *impl_;
  if (image.empty() || image.size() > kFirstMegabyte || m.memory.size_ < kFirstMegabyte)
    return false;
  std::vector<uint8_t> copy = image;
  const auto it = std::search(copy.begin(), copy.end(), kPostCpuText, kPostCpuText + kPostCpuTextLength);
  // The 25-byte replacement overwrites one byte past the 24-byte text, so more than 24 bytes must
  // follow the match.
  if (it != copy.end() && static_cast<size_t>(copy.end() - it) > kPostCpuTextLength) {
    const auto text = BuildPostCpuString(m.post_cpu_mhz);
    std::copy(text.begin(), text.end(), it);
  }
  // The image ends at FFFFFh. For example, a 64 KiB image starts at F0000h.
  const uint32_t first = static_cast<uint32_t>(kFirstMegabyte - copy.size());
  std::memcpy(core::PhysicalMemory::data_ + first, copy.data(), copy.size());
  // ROM on the board: what the guest writes there is lost.
  m.bus.SetReadOnlyRange(first, kFirstMegabyte - 1);
  return true;
}

bool Machine::LoadBIOS(const std::string& path) {
  std::vector<uint8_t> bytes;
  return utils::ReadRegularFile(path, kFirstMegabyte, bytes) == utils::FileRead::kRead &&
         LoadBIOS(bytes);
}

}  // namespace quarnix::machine
