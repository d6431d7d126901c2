#include "devices/hard_disk_device.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <system_error>

#include "utils/file_io.h"

namespace quarnix::devices {
namespace {

bool ValidImageSize(uint64_t size) { return size >= kSectorBytes && size % kSectorBytes == 0; }

int64_t SystemNowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

uint32_t Le32(const uint8_t* p) {
  return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}

// Why the file at `path`, of `size` bytes, cannot hold a hard disk; empty when it can. A file
// still being copied in is cut short of the partitions its master boot record describes, when it
// has one (four entries, each marked active or not: boot code in their place would not be).
std::string WhyNotADisk(const std::filesystem::path& path, uint64_t size) {
  const std::string bytes = std::to_string(size) + " bytes";
  if (size == 0) return "is empty";
  if (size < kSectorBytes) return "is " + bytes + ", less than one 512-byte sector";
  if (size % kSectorBytes != 0) return "is " + bytes + ", not a whole number of 512-byte sectors";
  const utils::UniqueFd fd = utils::OpenWithoutWaiting(path, false);
  std::array<uint8_t, kSectorBytes> mbr{};
  if (!fd || ::pread(fd.get(), mbr.data(), mbr.size(), 0) != static_cast<ssize_t>(mbr.size())) {
    return "cannot be read";
  }
  if (mbr[510] != 0x55 || mbr[511] != 0xAA) return "";
  uint64_t end = 0;
  for (int i = 0; i < 4; ++i) {
    const uint8_t* e = &mbr[446 + 16 * i];
    if (e[0] != 0x00 && e[0] != 0x80) return "";
    const uint64_t first = Le32(e + 8);
    const uint64_t count = Le32(e + 12);
    if (e[4] != 0 && first != 0 && count != 0) end = std::max(end, (first + count) * kSectorBytes);
  }
  if (end > size) {
    return "is " + bytes + ", shorter than the " + std::to_string(end) +
           " bytes its partition table describes";
  }
  return "";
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

void HardDiskDevice::HoldWrites() {
  writes_held_ = true;
  if (seen_change_ == FileCheck::kUnchanged) seen_change_ = FileCheck::kChanged;
}

// The file's state after each write is what the next write expects to find. The check interval
// is not restarted here: a guest that writes without pause must not keep the check from ever
// looking.
void HardDiskDevice::OnFlushed() {
  RecordFileState();
  last_write_ = std::chrono::steady_clock::now();
  ++file_writes_;
  // Writes within the image never change the file's length: another program cut or grew it
  // between the check before the write and this look.
  if (file_state_.size != data_.size()) HoldWrites();
}

bool HardDiskDevice::FileWrittenByAnother() {
  if (!writes_held_) {
    // Our own writes leave the file in the state recorded after them; anything else is another
    // program's write. A file that cannot be looked at is left to the write to fail on.
    FileState now;
    if (!utils::ReadFileStamp(file_.get(), now) || now == file_state_) return false;
    HoldWrites();
  }
  return true;
}

bool HardDiskDevice::KeepFromFile() {
  if (!FileWrittenByAnother()) return false;
  held_sectors_.insert(dirty_sectors_.begin(), dirty_sectors_.end());
  dirty_sectors_.clear();
  return true;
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

bool HardDiskDevice::LoadFile(const std::filesystem::path& path, bool read_only,
                              const FileState* expected) {
  // Regular files only: a device or a FIFO named as an image would never end or never answer.
  std::vector<uint8_t> bytes;
  utils::UniqueFd file;
  if (ReadImageFile(path, read_only, utils::kAnyFileSize, bytes, file) != utils::FileRead::kRead ||
      !ValidImageSize(bytes.size())) {
    return false;
  }
  if (expected != nullptr) {
    FileState read;
    if (!utils::ReadFileStamp(file.get(), read) || !(read == *expected)) return false;
  }
  // What the guest wrote to the image it leaves goes into that image's own file first (unless
  // that file is another disk now).
  if (IsDirty()) FlushIfDirty();
  ApplyImage(bytes);
  file_ = std::move(file);
  read_only_ = read_only;
  dirty_sectors_.clear();
  RecordFileState();
  last_check_ = std::chrono::steady_clock::now();
  guest_read_ = false;
  ForgetChange();
  return true;
}

bool HardDiskDevice::LoadImage(const std::string& path, bool read_only) {
  if (!LoadFile(path, read_only, nullptr)) return false;
  path_ = path;
  return true;
}

void HardDiskDevice::Eject() {
  ClearImage();
  last_check_ = {};
  last_write_ = {};
  guest_read_ = false;
  ForgetChange();
}

void HardDiskDevice::ForgetChange() {
  seen_change_ = FileCheck::kUnchanged;
  writes_held_ = false;
  held_sectors_.clear();
  path_seen_valid_ = false;
  path_seen_moved_ = false;
}

void HardDiskDevice::FollowPath(const FileState& at_path) {
  path_unreadable_ = false;
  if (path_seen_valid_ && at_path == path_seen_) return;
  path_seen_moved_ = path_seen_valid_;
  path_seen_valid_ = true;
  path_seen_ = at_path;
  path_seen_since_ = std::chrono::steady_clock::now();
  // A time ahead of the clock (the clock was set back) proves nothing; the wait then does.
  path_seen_old_ = at_path.modified_ns <= SystemNowNs() - kSettleTime.count();
  path_not_a_disk_ = WhyNotADisk(path_, at_path.size);
}

HardDiskDevice::FileCheck HardDiskDevice::CheckFile() {
  if (path_.empty()) return FileCheck::kUnchanged;
  const auto now = std::chrono::steady_clock::now();
  if (now - last_check_ < kChangeCheckInterval) return FileCheck::kNotDue;
  last_check_ = now;
  FileState at_path;
  if (!StateAtPath(at_path)) {
    path_unreadable_ = true;
    return FileCheck::kUnreadable;
  }
  const bool differs = !(at_path == file_state_);
  if (seen_change_ == FileCheck::kUnchanged && differs) {
    // Remembered: the guest's writes into a replaced image's old file record its state anew,
    // and the change would no longer show.
    const bool other_file =
        at_path.device != file_state_.device || at_path.inode != file_state_.inode;
    seen_change_ = other_file ? FileCheck::kReplaced : FileCheck::kChanged;
    if (!other_file) HoldWrites();
  }
  if (seen_change_ != FileCheck::kUnchanged) FollowPath(at_path);
  return seen_change_;
}

HardDiskDevice::NewFile HardDiskDevice::ExamineNewFile(std::string* why_not) const {
  if (why_not) why_not->clear();
  if (path_unreadable_) return NewFile::kUnreadable;
  if (!path_seen_valid_) return NewFile::kChanging;
  // A file renamed into place was finished before it got the name, unless it is seen changing
  // after that. What a file being written holds says nothing yet.
  const bool renamed_whole = seen_change_ == FileCheck::kReplaced && !path_seen_moved_;
  const bool settled = path_seen_old_ || renamed_whole ||
                       std::chrono::steady_clock::now() - path_seen_since_ >= kSettleTime;
  if (!settled) return NewFile::kChanging;
  if (!path_not_a_disk_.empty()) {
    if (why_not) *why_not = path_not_a_disk_;
    return NewFile::kNotADisk;
  }
  return NewFile::kReady;
}

bool HardDiskDevice::Reload() {
  if (IsDirty() && !FlushIfDirty()) return false;
  // The file read must be the one the last look judged: one that changed since may be a copy in
  // progress again.
  return LoadFile(path_, read_only_, path_seen_valid_ ? &path_seen_ : nullptr);
}

bool HardDiskDevice::ReloadIfChanged(bool* reloaded, bool* replaced) {
  if (reloaded) *reloaded = false;
  if (replaced) *replaced = false;
  const FileCheck check = CheckFile();
  if (check == FileCheck::kUnreadable) return false;
  if (!ChangeSeen()) return true;
  switch (ExamineNewFile()) {
    case NewFile::kChanging:
      return true;
    case NewFile::kNotADisk:
    case NewFile::kUnreadable:
      return false;
    case NewFile::kReady:
      break;
  }
  // Replaced by another file: the guest's unsaved sectors go into the file they were computed
  // from. Changed in place: they are held, and dropped with the old image.
  const bool other_file = seen_change_ == FileCheck::kReplaced;
  if (!Reload()) return true;  // changed again since the look: the next look judges it anew
  if (reloaded) *reloaded = true;
  if (replaced) *replaced = other_file;
  return true;
}

}  // namespace quarnix::devices
