#include "devices/hard_disk_device.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstring>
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

// Sectors the guest wrote since the change, and those that waited for a comparison, were
// computed from the disk the guest knew: none of them goes into the file any more.
void HardDiskDevice::HoldWrites() {
  writes_held_ = true;
  if (seen_change_ == FileCheck::kUnchanged) seen_change_ = FileCheck::kChanged;
  held_sectors_.insert(dirty_sectors_.begin(), dirty_sectors_.end());
  dirty_sectors_.clear();
}

void HardDiskDevice::BeforeWrite(uint64_t first, uint32_t count) {
  for (uint64_t sector = first; sector < first + count; ++sector) {
    const auto [it, added] = file_sectors_.try_emplace(sector);
    if (added) std::memcpy(it->second.data(), data_.data() + sector * kSectorBytes, kSectorBytes);
  }
}

// The file's state is recorded right after the device's own writes (OnWritten), before the sync:
// another program's write during the sync, which takes long on a busy disk, moves it. The check
// interval is not restarted here: a guest that writes without pause must not keep the check
// from ever looking.
void HardDiskDevice::OnFlushed() {
  last_write_ = std::chrono::steady_clock::now();
  // Writes within the image never change the file's length: another program cut or grew it
  // between the check before the write and the record after it.
  if (file_state_.size != data_.size()) HoldWrites();
}

bool HardDiskDevice::HoldsExpected(uint64_t offset, const uint8_t* bytes, uint64_t n) const {
  const uint64_t end = offset + n;
  uint64_t at = offset;
  for (auto it = file_sectors_.lower_bound(offset / kSectorBytes);
       it != file_sectors_.end() && it->first * kSectorBytes < end; ++it) {
    const uint64_t sector_at = it->first * kSectorBytes;
    if (std::memcmp(bytes + (at - offset), data_.data() + at, sector_at - at) != 0 ||
        std::memcmp(bytes + (sector_at - offset), it->second.data(), kSectorBytes) != 0) {
      return false;
    }
    at = sector_at + kSectorBytes;
  }
  return std::memcmp(bytes + (at - offset), data_.data() + at, end - at) == 0;
}

bool HardDiskDevice::SectorUnchangedInFile(uint64_t sector) const {
  const uint64_t offset = sector * kSectorBytes;
  if (offset + kSectorBytes > data_.size()) return true;
  std::array<uint8_t, kSectorBytes> bytes{};
  const ssize_t n = utils::ReadAllAt(file_.get(), bytes.data(), kSectorBytes, offset);
  // A read that fails is left to the write to fail on; a short one found the file cut.
  return n < 0 || (n == kSectorBytes && HoldsExpected(offset, bytes.data(), kSectorBytes));
}

HardDiskDevice::Verdict HardDiskDevice::CompareStep(uint64_t budget) {
  const auto end = [this](Verdict verdict) {
    comparison_.active = false;
    compare_buffer_.clear();
    compare_buffer_.shrink_to_fit();
    return verdict;
  };
  FileState now;
  if (!utils::ReadFileStamp(file_.get(), now)) return end(Verdict::kDiffers);
  if (!comparison_.active || !(now == comparison_.file)) comparison_ = {true, now, 0};
  const uint64_t size = data_.size();
  if (now.size != size) return end(Verdict::kDiffers);
  compare_buffer_.resize(static_cast<size_t>(std::min(size, kCompareBytesPerCall)));
  for (uint64_t left = budget; left > 0 && comparison_.done < size;) {
    const uint64_t n = std::min({uint64_t{compare_buffer_.size()}, size - comparison_.done, left});
    // Shorter than its state said: being cut or rewritten.
    if (utils::ReadAllAt(file_.get(), compare_buffer_.data(), n, comparison_.done) !=
            static_cast<ssize_t>(n) ||
        !HoldsExpected(comparison_.done, compare_buffer_.data(), n)) {
      return end(Verdict::kDiffers);
    }
    comparison_.done += n;
    left -= n;
  }
  if (comparison_.done < size) return Verdict::kPending;
  // The pieces were read at different moments: they show one file only when it did not change
  // in between.
  FileState after;
  if (!utils::ReadFileStamp(file_.get(), after)) return end(Verdict::kDiffers);
  if (!(after == comparison_.file)) {
    comparison_ = {true, after, 0};
    return Verdict::kPending;
  }
  return end(Verdict::kSame);
}

void HardDiskDevice::Conclude(Verdict verdict) {
  if (verdict == Verdict::kDiffers) {
    differs_known_ = true;
    differs_ = comparison_.file;
    if (!writes_held_) HoldWrites();
    return;
  }
  // The same disk: its new state is no change, and what the guest wrote since a change was seen
  // (a copy of this very image over it) belongs in it.
  file_state_ = comparison_.file;
  if (writes_held_) {
    dirty_sectors_.insert(held_sectors_.begin(), held_sectors_.end());
    ForgetChange();
  }
}

HardDiskDevice::Verdict HardDiskDevice::VerifyFile(bool finish) {
  // The device's own writes leave the file in the state recorded after them; another state is
  // another program's doing, which may have changed nothing but the time.
  FileState now;
  if (!comparison_.active && (!utils::ReadFileStamp(file_.get(), now) || now == file_state_)) {
    return Verdict::kSame;  // a file that cannot be looked at is left to the write to fail on
  }
  Verdict verdict = Verdict::kPending;
  constexpr int kWholePasses = 3;
  for (int pass = 0; pass < (finish ? kWholePasses : 1) && verdict == Verdict::kPending; ++pass)
    verdict = CompareStep(finish ? utils::kAnyFileSize : kCompareBytesPerCall);
  // Changing under every pass: another program is writing it.
  if (finish && verdict == Verdict::kPending) {
    comparison_.active = false;
    verdict = Verdict::kDiffers;
  }
  if (verdict != Verdict::kPending) Conclude(verdict);
  return verdict;
}

bool HardDiskDevice::ComparePiece() {
  const Verdict verdict = CompareStep(kCompareBytesPerCall);
  if (verdict == Verdict::kPending) return true;
  Conclude(verdict);
  return writes_held_ || !IsDirty() || FlushGuestWrites();
}

bool HardDiskDevice::ContinueComparison() { return !comparison_.active || ComparePiece(); }

bool HardDiskDevice::FlushGuestWrites() {
  flushing_guest_writes_ = true;
  const bool ok = FlushIfDirty();
  flushing_guest_writes_ = false;
  return ok;
}

bool HardDiskDevice::FileWrittenByAnother(uint64_t first, uint32_t count) {
  if (!writes_held_) VerifyFile(true);
  for (uint64_t sector = first; !writes_held_ && sector < first + count; ++sector) {
    if (!SectorUnchangedInFile(sector)) HoldWrites();
  }
  return writes_held_;
}

bool HardDiskDevice::KeepFromFile() {
  if (!writes_held_) {
    const Verdict verdict = VerifyFile(!flushing_guest_writes_);
    if (verdict == Verdict::kPending) return true;  // dirty until the comparison is done
    // Another program's write into a sector about to be written shows in what the file holds
    // there even when its state does not (a write within the same tick of the file system's
    // clock as the device's last one).
    if (verdict == Verdict::kSame &&
        !std::all_of(dirty_sectors_.begin(), dirty_sectors_.end(),
                     [this](uint64_t sector) { return SectorUnchangedInFile(sector); })) {
      HoldWrites();
    }
  }
  if (!writes_held_) return false;
  HoldWrites();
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
  file_sectors_.clear();
  comparison_ = {};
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
  file_sectors_.clear();
  comparison_ = {};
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
  differs_known_ = false;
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
  ContinueComparison();
  const auto now = std::chrono::steady_clock::now();
  if (now - last_check_ < kChangeCheckInterval) return FileCheck::kNotDue;
  last_check_ = now;
  FileState at_path;
  if (!StateAtPath(at_path)) {
    path_unreadable_ = true;
    return FileCheck::kUnreadable;
  }
  if (seen_change_ == FileCheck::kUnchanged && !(at_path == file_state_)) {
    // Remembered: the guest's writes into a replaced image's old file record its state anew,
    // and the change would no longer show. The file itself written into, or only its time
    // changed: what it holds tells which.
    const bool other_file =
        at_path.device != file_state_.device || at_path.inode != file_state_.inode;
    if (other_file) {
      seen_change_ = FileCheck::kReplaced;
    } else if (!comparison_.active) {
      ComparePiece();
    }
  }
  if (seen_change_ != FileCheck::kUnchanged) {
    FollowPath(at_path);
    if (!comparison_.active && MayHoldTheSameDisk()) ComparePiece();
  }
  return seen_change_;
}

bool HardDiskDevice::PathSettled() const {
  // A file renamed into place was finished before it got the name, unless it is seen changing
  // after that.
  const bool renamed_whole = seen_change_ == FileCheck::kReplaced && !path_seen_moved_;
  return path_seen_old_ || renamed_whole ||
         std::chrono::steady_clock::now() - path_seen_since_ >= kSettleTime;
}

bool HardDiskDevice::MayHoldTheSameDisk() const {
  return seen_change_ == FileCheck::kChanged && path_seen_valid_ &&
         path_seen_.device == file_state_.device && path_seen_.inode == file_state_.inode &&
         path_seen_.size == data_.size() && !(differs_known_ && differs_ == path_seen_) &&
         PathSettled();
}

HardDiskDevice::NewFile HardDiskDevice::ExamineNewFile(std::string* why_not) const {
  if (why_not) why_not->clear();
  if (path_unreadable_) return NewFile::kUnreadable;
  if (!path_seen_valid_) return NewFile::kChanging;
  // What a file being written holds says nothing yet.
  if (!PathSettled()) return NewFile::kChanging;
  if ((seen_change_ == FileCheck::kChanged && comparison_.active) || MayHoldTheSameDisk())
    return NewFile::kComparing;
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
    case NewFile::kComparing:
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
