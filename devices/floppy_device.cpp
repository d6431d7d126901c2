/*
 * Attaches raw diskette images to drive A. The file is read whole, and its exact byte count picks
 * a geometry from a fixed table of diskette sizes. Only then is the device's state replaced, so a
 * failed load leaves any attached image untouched. Loading or ejecting while a disk is present
 * sets media_changed_, and the file stamp recorded at load lets ChangedOnHost tell whether the
 * file at the path has since changed.
 */
#include "devices/floppy_device.h"

#include <fcntl.h>

#include <algorithm>
#include <iostream>

#include "utils/file_io.h"

namespace quarnix::devices {
namespace {

struct KnownLayout {
  uint64_t size;
  uint16_t cylinders;
  uint8_t heads;
  uint8_t sectors_per_track;
};

// Each size is cylinders × heads × sectors per track × 512, for example 80 × 2 × 18 × 512 =
// 1474560.
constexpr KnownLayout kKnownLayouts[] = {
    {163840, 40, 1, 8},   {184320, 40, 1, 9},   {327680, 40, 2, 8},   {368640, 40, 2, 9},
    {737280, 80, 2, 9},   {1228800, 80, 2, 15}, {1474560, 80, 2, 18}, {2949120, 80, 2, 36},
};

// Computed at compile time from the table, giving 2949120, and passed to the reader as the size
// cap.
constexpr uint64_t kLargestImageBytes = [] {
  uint64_t largest = 0;
  for (const KnownLayout& l : kKnownLayouts) largest = std::max(largest, l.size);
  return largest;
}();

}  // namespace

std::optional<DiskGeometry> FloppyDevice::DetectGeometry(uint64_t size_bytes) {
  for (const KnownLayout& l : kKnownLayouts)
    if (l.size == size_bytes) return DiskGeometry{kSectorBytes, l.sectors_per_track, l.heads, l.cylinders};
  return std::nullopt;
}

bool FloppyDevice::LoadImage(const std::string& path, bool read_only) {
  const bool had_disk = IsPresent();
  std::vector<uint8_t> bytes;
  uint64_t size = 0;
  // Never more than the largest diskette: a larger file has no floppy size anyway.
  utils::UniqueFd file;
  const utils::FileRead read = ReadImageFile(path, read_only, kLargestImageBytes, bytes, file, &size);
  if (read == utils::FileRead::kCannotOpen) return false;
  if (read == utils::FileRead::kNotRegularFile || read == utils::FileRead::kReadFailed) {
    std::cerr << "FloppyDevice::LoadImage: " << path << " " << utils::DescribeFileRead(read)
              << std::endl;
    return false;
  }
  // Only a full read takes the size from the buffer; for any other result the size reported by the
  // reader is checked, and zero is refused.
  if (read == utils::FileRead::kRead) size = bytes.size();
  if (size == 0) return false;
  const auto geometry = DetectGeometry(size);
  if (!geometry) {
    std::cerr << "FloppyDevice::LoadImage: Unrecognized image size " << size
              << " bytes, cannot determine geometry" << std::endl;
    return false;
  }
  // Opened for reading only although writing was asked for: the host keeps the file from being
  // written, so the guest must not believe its writes are kept.
  const int access = ::fcntl(file.get(), F_GETFL);
  // A failed F_GETFL is also treated as protected by the host.
  const bool host_protects = !read_only && (access < 0 || (access & O_ACCMODE) != O_RDWR);
  path_ = path;
  file_ = std::move(file);
  data_.swap(bytes);
  bytes_per_sector_ = kSectorBytes;
  cylinders_ = geometry->cylinders;
  heads_ = geometry->heads;
  sectors_per_track_ = geometry->sectors_per_track;
  read_only_ = read_only || host_protects;
  write_protected_by_host_ = host_protects;
  host_change_noticed_ = false;
  dirty_sectors_.clear();
  // The flag stays set until Reset or clear_media_changed; loading into an empty drive keeps its
  // previous value.
  media_changed_ = media_changed_ || had_disk;
  RecordFileState();
  return true;
}

void FloppyDevice::Eject() {
  const bool had_disk = IsPresent();
  ClearImage();
  write_protected_by_host_ = host_change_noticed_ = false;
  media_changed_ = had_disk;
}

bool FloppyDevice::ChangedOnHost() const {
  if (!IsPresent()) return false;
  FileState at_path;
  // A path whose state can no longer be read also counts as changed.
  return !StateAtPath(at_path) || at_path != file_state_;
}

}  // namespace quarnix::devices
