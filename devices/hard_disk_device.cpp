#include "devices/hard_disk_device.h"

#include <algorithm>
#include <system_error>

#include "utils/file_io.h"

namespace quarnix::devices {
namespace {

bool ValidImageSize(uint64_t size) { return size >= kSectorBytes && size % kSectorBytes == 0; }

// Regular files only: a device or a FIFO named as an image would never end or never answer.
bool ReadImageFile(const std::filesystem::path& path, std::vector<uint8_t>& out) {
  return utils::ReadRegularFile(path, utils::kAnyFileSize, out) == utils::FileRead::kRead;
}

}  // namespace

DiskGeometry HardDiskDevice::ComputeGeometry(uint64_t sectors) {
  if (sectors == 0) return {kSectorBytes, 0, 1, 1};
  const uint64_t cylinders = (sectors + kSectorsPerCylinder - 1) / kSectorsPerCylinder;
  return {kSectorBytes, kSectorsPerTrack, kHeads,
          static_cast<uint32_t>(std::min<uint64_t>(cylinders, 65535))};
}

bool HardDiskDevice::ApplyImage(std::vector<uint8_t>& bytes) {
  if (!ValidImageSize(bytes.size())) return false;
  const DiskGeometry g = ComputeGeometry(bytes.size() / kSectorBytes);
  data_.swap(bytes);
  bytes_per_sector_ = kSectorBytes;
  sectors_per_track_ = g.sectors_per_track;
  heads_ = g.heads;
  cylinders_ = g.cylinders;
  return true;
}

void HardDiskDevice::RecordFileState() {
  std::error_code ec;
  file_time_ = std::filesystem::last_write_time(path_, ec);
  if (ec) file_time_ = {};
  const auto size = std::filesystem::file_size(path_, ec);
  file_size_ = ec ? 0 : size;
  last_check_ = std::chrono::steady_clock::now();
}

bool HardDiskDevice::LoadImage(const std::string& path, bool read_only) {
  std::vector<uint8_t> bytes;
  if (!ReadImageFile(path, bytes) || !ValidImageSize(bytes.size())) return false;
  ApplyImage(bytes);
  path_ = path;
  read_only_ = read_only;
  dirty_sectors_.clear();
  RecordFileState();
  return true;
}

void HardDiskDevice::Eject() {
  ClearImage();
  file_time_ = {};
  file_size_ = 0;
  last_check_ = {};
}

bool HardDiskDevice::ReloadIfChanged(bool* reloaded) {
  if (reloaded) *reloaded = false;
  if (path_.empty()) return true;
  const auto now = std::chrono::steady_clock::now();
  if (now - last_check_ < kChangeCheckInterval) return true;
  last_check_ = now;
  std::error_code ec;
  const auto time = std::filesystem::last_write_time(path_, ec);
  if (ec) return false;
  const auto size = std::filesystem::file_size(path_, ec);
  if (ec) return false;
  if (time == file_time_ && size == file_size_) return true;
  // Our own unsaved sectors go into the changed file first, so both survive the reload.
  if (IsDirty() && !FlushIfDirty()) return false;
  std::vector<uint8_t> bytes;
  if (!ReadImageFile(path_, bytes) || !ApplyImage(bytes)) return false;
  file_time_ = time;
  file_size_ = size;
  if (reloaded) *reloaded = true;
  return true;
}

}  // namespace quarnix::devices
