#include "devices/hard_disk_device.h"

#include <sys/stat.h>

#include <algorithm>
#include <system_error>

#include "utils/file_io.h"

namespace quarnix::devices {
namespace {

bool ValidImageSize(uint64_t size) { return size >= kSectorBytes && size % kSectorBytes == 0; }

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

// The check interval is not restarted here: a guest that writes without pause must not keep the
// check from ever looking.
void HardDiskDevice::OnFlushed() {
  RecordFileState();
  last_write_ = std::chrono::steady_clock::now();
}

bool HardDiskDevice::ChangedOutside(bool* replaced) const {
  if (replaced) *replaced = seen_change_ == FileCheck::kReplaced;
  if (seen_change_ != FileCheck::kUnchanged) return true;
  FileState at_path;
  if (!StateAtPath(at_path) || at_path == file_state_) return false;
  if (replaced)
    *replaced = at_path.device != file_state_.device || at_path.inode != file_state_.inode;
  return true;
}

std::chrono::nanoseconds HardDiskDevice::SinceLastWrite() const {
  if (last_write_ == std::chrono::steady_clock::time_point{}) return std::chrono::hours(24);
  return std::chrono::steady_clock::now() - last_write_;
}

bool HardDiskDevice::LoadFile(const std::filesystem::path& path, bool read_only) {
  // Regular files only: a device or a FIFO named as an image would never end or never answer.
  std::vector<uint8_t> bytes;
  utils::UniqueFd file;
  if (ReadImageFile(path, read_only, utils::kAnyFileSize, bytes, file) != utils::FileRead::kRead ||
      !ValidImageSize(bytes.size())) {
    return false;
  }
  // What the guest wrote to the image it leaves goes into that image's own file first.
  if (IsDirty()) FlushIfDirty();
  ApplyImage(bytes);
  file_ = std::move(file);
  read_only_ = read_only;
  dirty_sectors_.clear();
  RecordFileState();
  last_check_ = std::chrono::steady_clock::now();
  guest_read_ = false;
  seen_change_ = FileCheck::kUnchanged;
  return true;
}

bool HardDiskDevice::LoadImage(const std::string& path, bool read_only) {
  if (!LoadFile(path, read_only)) return false;
  path_ = path;
  return true;
}

void HardDiskDevice::Eject() {
  ClearImage();
  last_check_ = {};
  last_write_ = {};
  guest_read_ = false;
  seen_change_ = FileCheck::kUnchanged;
}

HardDiskDevice::FileCheck HardDiskDevice::CheckFile() {
  if (path_.empty()) return FileCheck::kUnchanged;
  const auto now = std::chrono::steady_clock::now();
  if (now - last_check_ < kChangeCheckInterval) return FileCheck::kNotDue;
  last_check_ = now;
  FileState at_path;
  if (!StateAtPath(at_path)) return FileCheck::kUnreadable;
  if (seen_change_ == FileCheck::kUnchanged && !(at_path == file_state_)) {
    // Remembered: once the guest writes the old file again its state is recorded anew, and a
    // change made in place would no longer show.
    const bool other_file =
        at_path.device != file_state_.device || at_path.inode != file_state_.inode;
    seen_change_ = other_file ? FileCheck::kReplaced : FileCheck::kChanged;
  }
  return seen_change_;
}

bool HardDiskDevice::Reload() {
  if (IsDirty() && !FlushIfDirty()) return false;
  return LoadFile(path_, read_only_);
}

bool HardDiskDevice::ReloadIfChanged(bool* reloaded, bool* replaced) {
  if (reloaded) *reloaded = false;
  if (replaced) *replaced = false;
  const FileCheck check = CheckFile();
  if (check == FileCheck::kUnreadable) return false;
  if (check != FileCheck::kChanged && check != FileCheck::kReplaced) return true;
  // Changed in place or replaced by another file: the guest's unsaved sectors go into the file
  // they were computed from (in place, both survive the reload), then the path is read anew.
  if (!Reload()) return false;
  if (reloaded) *reloaded = true;
  if (replaced) *replaced = check == FileCheck::kReplaced;
  return true;
}

}  // namespace quarnix::devices
