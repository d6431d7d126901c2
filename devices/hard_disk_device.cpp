#include "devices/hard_disk_device.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <system_error>
#include <thread>
#include <utility>

#include "devices/disk_layout.h"
#include "utils/file_io.h"

namespace quarnix::devices {
namespace {

// How often a comparison starts again from the file's first byte when the file's time moves
// while it is read: another program that writes the file then shows in what is read anew. One
// that only moves the time, again and again (a touch in a loop), would keep it from ever ending:
// after these restarts what was read stands, as every sector is read back anyway before the
// device writes it.
constexpr int kRestartsForAMovedTime = 2;

bool ValidImageSize(uint64_t size) { return size >= kSectorBytes && size % kSectorBytes == 0; }

int64_t SystemNowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

int64_t Nanoseconds(const timespec& t) { return int64_t{t.tv_sec} * 1'000'000'000 + t.tv_nsec; }

// The system clock as the file system reads it to stamp a write: it moves in steps (of a few
// milliseconds), and a write's time is one of them, or a little past the last one.
int64_t FileClockNowNs() {
  timespec t{};
  ::clock_gettime(CLOCK_REALTIME_COARSE, &t);
  return Nanoseconds(t);
}

int64_t FileClockStepNs() {
  static const int64_t step = [] {
    timespec t{};
    return ::clock_getres(CLOCK_REALTIME_COARSE, &t) == 0 && Nanoseconds(t) > 0 ? Nanoseconds(t)
                                                                                : 10'000'000;
  }();
  return step;
}

// Why the file at `path`, of `size` bytes, cannot hold a hard disk; empty when it can. A file
// still being copied in is cut short of the partitions its master boot record describes, when it
// has one (HoldsPartitionTable).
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
  const uint64_t end = PartitionsEndSector(mbr.data()) * kSectorBytes;
  if (end > size) {
    return "is " + bytes + ", shorter than the " + std::to_string(end) +
           " bytes its partition table describes";
  }
  return "";
}

std::string LayoutOfFile(const std::filesystem::path& path, bool& whole) {
  const utils::UniqueFd fd = utils::OpenWithoutWaiting(path, false);
  return DiskLayout(
      [&](uint64_t sector, uint8_t* bytes) {
        return fd && utils::ReadAllAt(fd.get(), bytes, kSectorBytes, sector * kSectorBytes) ==
                         static_cast<ssize_t>(kSectorBytes);
      },
      &whole);
}

bool SameFile(const utils::FileStamp& a, const utils::FileStamp& b) {
  return a.device == b.device && a.inode == b.inode;
}

enum class Lease { kTaken, kOpenElsewhere, kUnavailable };

// A write lease on the open file `fd`: while it is held, another open of the file waits until
// it is given back. Refused while another open of the file exists (any process's, this one's
// included), and where the file system has no leases or the file is another user's.
Lease TakeWriteLease(int fd) {
  // Another open tells the holder by a signal, SIGIO unless set otherwise, which would end the
  // process; SIGURG is ignored unless handled. Giving a lease back resets it, hence each time.
  if (::fcntl(fd, F_SETSIG, SIGURG) != 0) return Lease::kUnavailable;
  if (::fcntl(fd, F_SETLEASE, F_WRLCK) == 0) return Lease::kTaken;
  return errno == EAGAIN ? Lease::kOpenElsewhere : Lease::kUnavailable;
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

// ---- what the file held before the device's recent writes ----

void HardDiskDevice::RememberRecent(uint64_t sector, const Sector& bytes) {
  const Clock::time_point now = Clock::now();
  recent_.push_back({sector, now, bytes});
  recent_by_sector_.emplace(sector, &recent_.back().bytes);
  ForgetRecentBefore(now - kRecentWrites);
}

void HardDiskDevice::ForgetRecentBefore(Clock::time_point limit) {
  while (!recent_.empty() &&
         (recent_.front().replaced < limit || recent_.size() * kSectorBytes > kRecentSectorBytes)) {
    // Versions of one sector keep their order in the index: the first is the oldest (find may
    // give any of them).
    recent_by_sector_.erase(recent_by_sector_.lower_bound(recent_.front().sector));
    recent_.pop_front();
  }
}

// ---- comparing a file with the disk the guest knows ----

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

bool HardDiskDevice::HoldsTheDisk(uint64_t offset, const uint8_t* bytes, uint64_t n,
                                  std::map<uint64_t, Sector>& behind) const {
  const uint64_t first = offset / kSectorBytes;
  const uint64_t end = first + n / kSectorBytes;
  const auto at = [&](uint64_t sector) { return bytes + (sector - first) * kSectorBytes; };
  // A sector the file should hold otherwise: what it held before one of the device's recent
  // writes there is the disk the guest knows as a copy taken meanwhile has it.
  const auto held_before = [&](uint64_t sector) {
    const auto [begin, stop] = recent_by_sector_.equal_range(sector);
    for (auto it = begin; it != stop; ++it) {
      if (std::memcmp(at(sector), it->second->data(), kSectorBytes) == 0) {
        std::memcpy(behind[sector].data(), at(sector), kSectorBytes);
        return true;
      }
    }
    return false;
  };
  auto known = file_sectors_.lower_bound(first);
  for (uint64_t sector = first; sector < end;) {
    // A run of sectors where the file should hold what memory holds, compared at once.
    const uint64_t run_end =
        known != file_sectors_.end() && known->first < end ? known->first : end;
    if (run_end > sector && std::memcmp(at(sector), data_.data() + sector * kSectorBytes,
                                        (run_end - sector) * kSectorBytes) != 0) {
      for (uint64_t s = sector; s < run_end; ++s) {
        if (std::memcmp(at(s), data_.data() + s * kSectorBytes, kSectorBytes) != 0 &&
            !held_before(s)) {
          return false;
        }
      }
    }
    sector = run_end;
    if (sector < end) {
      if (std::memcmp(at(sector), known->second.data(), kSectorBytes) != 0 && !held_before(sector))
        return false;
      ++known;
      ++sector;
    }
  }
  return true;
}

bool HardDiskDevice::PartHoldsTheDisk(uint64_t offset, const uint8_t* bytes, uint64_t n) const {
  const uint64_t sector = offset / kSectorBytes;
  const auto known = file_sectors_.find(sector);
  const uint8_t* expected =
      known != file_sectors_.end() ? known->second.data() : data_.data() + offset;
  if (std::memcmp(bytes, expected, n) == 0) return true;
  const auto [begin, stop] = recent_by_sector_.equal_range(sector);
  return std::any_of(begin, stop, [&](const auto& version) {
    return std::memcmp(bytes, version.second->data(), n) == 0;
  });
}

HardDiskDevice::ReadBack HardDiskDevice::ReadBackSector(uint64_t sector) const {
  const uint64_t offset = sector * kSectorBytes;
  if (offset + kSectorBytes > data_.size()) return ReadBack::kUnchanged;
  Sector bytes{};
  const ssize_t n = utils::ReadAllAt(file_.get(), bytes.data(), kSectorBytes, offset);
  // A read that fails is left to the write to fail on.
  if (n < 0) return ReadBack::kUnchanged;
  if (n != kSectorBytes) return ReadBack::kCut;
  return HoldsExpected(offset, bytes.data(), kSectorBytes) ? ReadBack::kUnchanged
                                                           : ReadBack::kChanged;
}

HardDiskDevice::ReadBack HardDiskDevice::ReadBackBeforeWrite(uint64_t sector) {
  const ReadBack found = ReadBackSector(sector);
  if (found == ReadBack::kChanged) {
    HoldWrites();
  } else if (found == ReadBack::kCut) {
    compare_before_write_ = true;
    FileState now;
    if (!utils::ReadFileStamp(file_.get(), now) || !KeepWritesFromACutFileLeftBehind(now))
      StartComparison(false);
  }
  return found;
}

bool HardDiskDevice::KeepWritesFromACutFileLeftBehind(const FileState& attached) {
  if (seen_change_ != FileCheck::kReplaced || attached.size >= data_.size()) return false;
  HoldWrites();
  held_for_path_ = true;
  return true;
}

void HardDiskDevice::EndComparison() {
  comparison_ = {};
  compare_buffer_.clear();
  compare_buffer_.shrink_to_fit();
}

bool HardDiskDevice::StartComparison(bool at_path) {
  Comparison c;
  if (at_path) {
    c.other = utils::OpenWithoutWaiting(path_, !read_only_);
    struct stat st {};
    if (!c.other || ::fstat(c.other.get(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  }
  if (!utils::ReadFileStamp(at_path ? c.other.get() : file_.get(), c.file)) return false;
  c.active = true;
  c.started = c.moved = Clock::now();
  // Whoever has the file open is changing it: a wait for it starts anew after the verdict.
  open_elsewhere_ = false;
  c.old_time = c.file.modified_ns <= SystemNowNs() - kSettleTime.count();
  comparison_ = std::move(c);
  ForgetRecentBefore(comparison_.started - kRecentWrites);
  return true;
}

bool HardDiskDevice::StartComparisonAtPath(const FileState& at_path) {
  if (SameFile(at_path, file_state_)) return StartComparison(false);
  return at_path.size == data_.size() && StartComparison(true);
}

void HardDiskDevice::NoteComparedFileMoved(const FileState& now) {
  Comparison& c = comparison_;
  // Cut: being written again from its start (cp). Grown, or only its time moved: what was read
  // is read anew, up to kRestartsForAMovedTime times, then it stands.
  const bool cut = now.size < c.file.size;
  if (cut || (c.done > 0 && c.restarts < kRestartsForAMovedTime)) {
    if (!cut) ++c.restarts;
    c.done = 0;
    c.behind.clear();
  }
  c.file = now;
  c.moved = Clock::now();
  c.old_time = false;
}

HardDiskDevice::Verdict HardDiskDevice::CompareStep(uint64_t budget) {
  Comparison& c = comparison_;
  const int fd = c.other ? c.other.get() : file_.get();
  FileState now;
  if (!utils::ReadFileStamp(fd, now)) return Verdict::kPending;
  if (!(now == c.file)) NoteComparedFileMoved(now);
  const uint64_t size = data_.size();
  compare_buffer_.resize(static_cast<size_t>(std::min(size, kCompareBytesPerCall)));
  for (uint64_t left = budget;
       left > 0 && c.done < ComparableBytes() && Clock::now() < finish_by_;) {
    const uint64_t n =
        std::min({uint64_t{compare_buffer_.size()}, ComparableBytes() - c.done, left});
    // Shorter than its state said: being cut, or written again.
    if (utils::ReadAllAt(fd, compare_buffer_.data(), n, c.done) != static_cast<ssize_t>(n))
      return Verdict::kPending;
    if (!HoldsTheDisk(c.done, compare_buffer_.data(), n, c.behind)) return Verdict::kDiffers;
    c.done += n;
    left -= n;
  }
  if (c.done < ComparableBytes()) return Verdict::kPending;
  // Read to its end: the verdict is of the state the file has now, which the device's next
  // write must find.
  if (!utils::ReadFileStamp(fd, now)) return Verdict::kPending;
  if (!(now == c.file)) {
    NoteComparedFileMoved(now);
    if (c.done < ComparableBytes()) return Verdict::kPending;
  }
  if (c.file.size == size) return Verdict::kSame;
  if (c.file.size < size) {
    // Cut within a sector: its bytes there may differ already.
    const uint64_t part = c.file.size - c.done;
    if (part != 0) {
      if (utils::ReadAllAt(fd, compare_buffer_.data(), part, c.done) != static_cast<ssize_t>(part))
        return Verdict::kPending;
      if (!PartHoldsTheDisk(c.done, compare_buffer_.data(), part)) return Verdict::kDiffers;
    }
    // The beginning of the disk the guest knows and no more: a copy still being written, or one
    // cut short and left so. Nothing tells yet which disk it will hold, however long it stays
    // so: only a differing byte makes another disk.
    return Verdict::kPending;
  }
  // All of the disk and more: another disk once it has stayed so for the settle time.
  return c.old_time || Clock::now() - c.moved >= kSettleTime ? Verdict::kDiffers
                                                             : Verdict::kPending;
}

uint64_t HardDiskDevice::ComparableBytes() const {
  return std::min(comparison_.file.size, uint64_t{data_.size()}) / kSectorBytes * kSectorBytes;
}

HardDiskDevice::Verdict HardDiskDevice::FinishComparison() {
  // Each step reads what the file holds to its end; another follows only when the file's state
  // moved meanwhile and what was read is to be read anew.
  Verdict verdict = CompareStep(utils::kAnyFileSize);
  for (int step = 0; step <= kRestartsForAMovedTime && verdict == Verdict::kPending &&
                     comparison_.done < ComparableBytes() && Clock::now() < finish_by_;
       ++step) {
    verdict = CompareStep(utils::kAnyFileSize);
  }
  return verdict;
}

void HardDiskDevice::Conclude(Verdict verdict) {
  Comparison c = std::move(comparison_);
  EndComparison();
  if (verdict == Verdict::kDiffers) {
    differs_known_ = true;
    differs_ = c.file;
    // A byte of another disk in the file at the path: what was kept from a file left cut short
    // waits for nothing any more.
    held_for_path_ = false;
    // Another file at the path holds another disk: the guest's writes go on into the attached
    // file until it is switched in. The attached file itself: none goes in any more.
    if (c.other) {
      if (seen_change_ == FileCheck::kUnchanged) seen_change_ = FileCheck::kReplaced;
    } else if (!writes_held_) {
      HoldWrites();
    }
    return;
  }
  // The disk the guest knows: no change. Where the file holds what it held before a recent
  // write of the guest's, that write goes in again, with what waited or was held meanwhile.
  if (c.other) file_ = std::move(c.other);
  file_state_ = c.file;
  for (const auto& [sector, bytes] : c.behind) {
    file_sectors_[sector] = bytes;
    dirty_sectors_.insert(sector);
    bringing_up_to_date_.insert(sector);
  }
  dirty_sectors_.insert(held_sectors_.begin(), held_sectors_.end());
  compare_before_write_ = false;
  ForgetChange();
}

HardDiskDevice::Verdict HardDiskDevice::LookAtFile(bool finish) {
  if (!comparison_.active) {
    // The device's own writes leave the file in the state recorded after them; another state is
    // another program's doing, which may have changed nothing but the time.
    FileState now;
    if (!utils::ReadFileStamp(file_.get(), now)) return Verdict::kSame;  // left to the write
    if (seen_change_ == FileCheck::kUnchanged) {
      // Another file at the path: one of the disk's size is compared before anything is
      // written; another is a replaced image (it may be compared once it has that size).
      FileState at_path;
      if (StateAtPath(at_path) && !SameFile(at_path, now) && !StartComparisonAtPath(at_path))
        seen_change_ = FileCheck::kReplaced;
    }
    if (!comparison_.active) {
      if (!compare_before_write_ && now == file_state_) return Verdict::kSame;
      if (KeepWritesFromACutFileLeftBehind(now)) return Verdict::kDiffers;
      if (!StartComparison(false)) return Verdict::kSame;
    }
  }
  const Verdict verdict = finish ? FinishComparison() : CompareStep(kCompareBytesPerCall);
  if (verdict != Verdict::kPending) Conclude(verdict);
  return verdict;
}

bool HardDiskDevice::ComparePiece() {
  const Verdict verdict = CompareStep(kCompareBytesPerCall);
  if (verdict == Verdict::kPending) return true;
  Conclude(verdict);
  return writes_held_ || !IsDirty() || FlushGuestWrites();
}

bool HardDiskDevice::ContinueComparison() {
  if (comparison_.active) return ComparePiece();
  return !open_elsewhere_ || !IsDirty() || FlushGuestWrites();
}

std::chrono::nanoseconds HardDiskDevice::ComparingFor() const {
  return comparison_.active ? Clock::now() - comparison_.started : std::chrono::nanoseconds{};
}

size_t HardDiskDevice::UndecidedSectorCount(bool replaced_file) const {
  if (!comparison_.active) return held_undecided_ ? held_sectors_.size() : 0;
  // What waits for the verdict; what was held, which goes into the file compared too if it holds
  // the disk the guest knows; and what the file was found holding as it stood before the guest's
  // recent writes.
  const auto counted = [&](uint64_t sector) {
    return dirty_sectors_.count(sector) != 0 || held_sectors_.count(sector) != 0;
  };
  size_t count = dirty_sectors_.size();
  for (const uint64_t sector : held_sectors_) count += dirty_sectors_.count(sector) == 0;
  for (const auto& [sector, bytes] : comparison_.behind) count += !counted(sector);
  if (!replaced_file) return count;
  for (const uint64_t sector : replaced_file_sectors_)
    count += !counted(sector) && comparison_.behind.count(sector) == 0;
  return count;
}

size_t HardDiskDevice::TakeSectorsBroughtUpToDate() {
  return std::exchange(brought_up_to_date_, 0);
}

// ---- writing ----

DiskImage::WriteNow HardDiskDevice::CompareFileBeforeWrite() {
  if (!writes_held_ && LookAtFile(!flushing_guest_writes_) == Verdict::kPending)
    return WriteNow::kLater;  // dirty until the comparison is done
  if (writes_held_) {
    HoldWrites();
    return WriteNow::kLater;
  }
  if (!TakeLease()) return WriteNow::kLater;
  // Another program's write into a sector about to be written shows in what the file holds
  // there even when its state does not (a write within the same step of the file system's clock
  // as the device's last one).
  for (const uint64_t sector : dirty_sectors_) {
    if (ReadBackBeforeWrite(sector) != ReadBack::kUnchanged) {
      GiveBackLease();
      return WriteNow::kLater;
    }
  }
  burst_state_ = file_state_;
  moved_by_another_ = false;
  return WriteNow::kNow;
}

// Each write of the burst must find the file as the device's write before it left it: a look
// just before it leaves only the microseconds up to the write.
bool HardDiskDevice::BeforeSectorWrite(uint64_t /*sector*/) {
  if (moved_by_another_) return false;
  FileState now;
  if (utils::ReadFileStamp(file_.get(), now) && !(now == burst_state_)) {
    moved_by_another_ = true;
    return false;
  }
  write_started_ns_ = FileClockNowNs();
  return true;
}

// A write sets the file's time as it starts, to the file system's clock then: a time later than
// that by more than the clock's step is another program's write during the device's own (which
// may wait long on a busy disk). The file's state is recorded right after the device's writes,
// before the sync: another program's write during the sync moves it.
void HardDiskDevice::OnSectorWritten(uint64_t sector) {
  if (seen_change_ == FileCheck::kReplaced) replaced_file_sectors_.insert(sector);
  const auto it = file_sectors_.find(sector);
  if (it != file_sectors_.end()) {
    RememberRecent(sector, it->second);
    file_sectors_.erase(it);
  }
  brought_up_to_date_ += bringing_up_to_date_.erase(sector);
  FileState now;
  if (!utils::ReadFileStamp(file_.get(), now)) return;
  if (SameFile(now, burst_state_) && now.size == burst_state_.size &&
      now.modified_ns <= write_started_ns_ + 2 * FileClockStepNs()) {
    burst_state_ = now;
  } else {
    moved_by_another_ = true;
  }
}

// The lease is given back before the sync, which may take long on a busy disk: another
// program's write after this shows in the file's state.
void HardDiskDevice::OnWritten(bool all_written) {
  GiveBackLease();
  if (!all_written) return;
  file_state_ = burst_state_;
  if (moved_by_another_) compare_before_write_ = true;
}

// The check interval is not restarted here: a guest that writes without pause must not keep the
// check from ever looking. Sectors a write found moved by another program wait for the
// comparison, which starts now.
void HardDiskDevice::OnFlushed() {
  last_write_ = Clock::now();
  if (compare_before_write_ && !comparison_.active) StartComparison(false);
}

bool HardDiskDevice::FlushGuestWrites() { return FlushWrites(true); }

bool HardDiskDevice::FlushWrites(bool may_wait_for_opener) {
  flushing_guest_writes_ = true;
  may_wait_for_opener_ = may_wait_for_opener;
  waited_for_opener_ = false;
  const bool ok = FlushIfDirty();
  flushing_guest_writes_ = false;
  may_wait_for_opener_ = false;
  return ok;
}

bool HardDiskDevice::TakeLease() {
  switch (TakeWriteLease(file_.get())) {
    case Lease::kTaken:
      lease_held_ = true;
      open_elsewhere_ = false;
      return true;
    case Lease::kUnavailable:
      // Nothing keeps another program's open from coming between the looks and the writes:
      // the looks alone decide, as they must on such a file system.
      open_elsewhere_ = false;
      return true;
    case Lease::kOpenElsewhere:
      break;
  }
  if (!may_wait_for_opener_) return true;
  const Clock::time_point now = Clock::now();
  if (!open_elsewhere_) {
    open_elsewhere_ = true;
    open_elsewhere_since_ = now;
  }
  // A program that keeps the file open and leaves it as it is only reads it.
  waited_for_opener_ = now - open_elsewhere_since_ < kWaitForAnOpenerAtMost;
  return !waited_for_opener_;
}

void HardDiskDevice::GiveBackLease() {
  if (!lease_held_) return;
  ::fcntl(file_.get(), F_SETLEASE, F_UNLCK);
  lease_held_ = false;
}

void HardDiskDevice::LookNow(bool at_end) {
  FileState at_path;
  if (!StateAtPath(at_path)) return;
  LookAtPath(at_path, false);
  if (!ChangeSeen() || comparison_.active || (differs_known_ && differs_ == at_path)) return;
  if (at_end && !SameFile(at_path, file_state_)) {
    // As the run ends another file at the path is compared whatever its size, whether or not a
    // write waits: a copy being written in the place of one removed (rm, then cp) holds the
    // beginning of the disk the guest knows until it is whole, and takes what waited or was held,
    // and what the guest wrote since the copy was taken, as a copy renamed in does. A differing
    // byte makes it another disk; none, however long it stands still, leaves it undecided.
    StartComparison(true);
  } else if (IsDirty() || writes_held_) {
    // A file found holding another disk is decided anew: a copy of the disk the guest knows, in
    // place or of the disk's size in its place, that has not yet stayed unchanged for the settle
    // time takes what waited or was held.
    StartComparisonAtPath(at_path);
  }
}

HardDiskDevice::Flushed HardDiskDevice::FlushRound(Clock::time_point deadline, bool wait_for_writer,
                                                   uint64_t budget) {
  if (!IsPresent()) return Flushed::kDone;
  finish_by_ = deadline;
  if (comparison_.active) {
    const Verdict verdict =
        budget == utils::kAnyFileSize ? FinishComparison() : CompareStep(budget);
    if (verdict != Verdict::kPending) Conclude(verdict);
  }
  // While a comparison has no verdict nothing goes into the file anyway. A write that finds the
  // file's time moved again right after a verdict (a touch in a loop) starts another, compared a
  // piece at once and on in the next rounds.
  const bool ok =
      comparison_.active || FlushWrites(wait_for_writer && Clock::now() < deadline);
  finish_by_ = Clock::time_point::max();
  // Writes kept from a file left cut short wait for the file at the path: as the run ends, one
  // that could not be compared leaves them undecided, not dropped.
  held_undecided_ =
      wait_for_writer && !comparison_.active && held_for_path_ && !held_sectors_.empty();
  if (!ok) return Flushed::kFailed;
  if (waited_for_opener_) return Flushed::kWaitingForWriter;
  if (Clock::now() >= deadline || !comparison_.active) return Flushed::kDone;
  if (comparison_.done < ComparableBytes()) return Flushed::kReading;
  // Read to its end without a verdict: a file another program is still writing.
  return wait_for_writer ? Flushed::kWaitingForWriter : Flushed::kDone;
}

bool HardDiskDevice::FlushNow(Clock::time_point deadline, bool wait_for_writer) {
  // Each round looks at the path first, whether or not a write waits: a copy of the disk put
  // back a moment ago holds it as it stood before the guest's latest writes, which go back into
  // it now, and one renamed over a file still being written or left cut short while the flush
  // waits is taken as soon as it is there. Past the deadline (a flush after one that waited)
  // nothing new is looked at: what was decided is written.
  for (;;) {
    if (Clock::now() < deadline) LookNow(wait_for_writer);
    switch (FlushRound(deadline, wait_for_writer, utils::kAnyFileSize)) {
      case Flushed::kDone:
        return true;
      case Flushed::kFailed:
        return false;
      case Flushed::kReading:
        break;
      case Flushed::kWaitingForWriter:
        std::this_thread::sleep_for(kFlushRoundPause);
        break;
    }
  }
}

HardDiskDevice::NoVerdict HardDiskDevice::WhyNoVerdict() const {
  const Comparison& c = comparison_;
  if (!c.active) return held_undecided_ ? NoVerdict::kBeingWritten : NoVerdict::kNone;
  // Changed lately, as the comparison's steps saw it or as the file's own time says (one ahead of
  // the clock proves nothing).
  const bool moved = c.moved != c.started && Clock::now() - c.moved < kStoppedChangingAfter;
  if (moved || SystemNowNs() - c.file.modified_ns < kStoppedChangingAfter.count())
    return NoVerdict::kBeingWritten;
  if (c.done < ComparableBytes()) return NoVerdict::kNotReadInTime;
  // Longer than the disk, it is another disk once it has stayed so for the settle time.
  return c.file.size < data_.size() ? NoVerdict::kCutShort : NoVerdict::kBeingWritten;
}

HardDiskDevice::WriteOutlook HardDiskDevice::LookBeforeWrite(uint64_t first, uint32_t count) {
  if (!writes_held_ && LookAtFile(true) == Verdict::kPending) return WriteOutlook::kUndecided;
  for (uint64_t sector = first; !writes_held_ && sector < first + count; ++sector) {
    if (ReadBackBeforeWrite(sector) == ReadBack::kCut) return WriteOutlook::kUndecided;
  }
  return writes_held_ ? WriteOutlook::kAnotherDisk : WriteOutlook::kWritable;
}

// ---- the file at the path ----

bool HardDiskDevice::ChangedOutside(bool* replaced) const {
  if (replaced) *replaced = seen_change_ == FileCheck::kReplaced;
  if (seen_change_ != FileCheck::kUnchanged) return true;
  FileState at_path;
  if (!StateAtPath(at_path) || at_path == file_state_) return false;
  if (replaced) *replaced = !SameFile(at_path, file_state_);
  return true;
}

std::chrono::nanoseconds HardDiskDevice::SinceLastWrite() const {
  if (last_write_ == Clock::time_point{}) return std::chrono::hours(24);
  return Clock::now() - last_write_;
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
  recent_.clear();
  recent_by_sector_.clear();
  comparison_ = {};
  compare_before_write_ = false;
  bringing_up_to_date_.clear();
  open_elsewhere_ = false;
  RecordFileState();
  last_check_ = Clock::now();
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
  recent_.clear();
  recent_by_sector_.clear();
  comparison_ = {};
  compare_before_write_ = false;
  bringing_up_to_date_.clear();
  open_elsewhere_ = false;
  last_check_ = {};
  last_write_ = {};
  guest_read_ = false;
  ForgetChange();
}

void HardDiskDevice::ForgetChange() {
  seen_change_ = FileCheck::kUnchanged;
  writes_held_ = false;
  held_sectors_.clear();
  replaced_file_sectors_.clear();
  held_for_path_ = false;
  held_undecided_ = false;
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
  path_seen_since_ = Clock::now();
  // A time ahead of the clock (the clock was set back) proves nothing; the wait then does.
  path_seen_old_ = at_path.modified_ns <= SystemNowNs() - kSettleTime.count();
  path_not_a_disk_ = WhyNotADisk(path_, at_path.size);
  path_layout_ = LayoutOfFile(path_, path_layout_whole_);
}

HardDiskDevice::FileCheck HardDiskDevice::CheckFile(bool look_now) {
  if (path_.empty()) return FileCheck::kUnchanged;
  ContinueComparison();
  const auto now = Clock::now();
  if (!look_now && now - last_check_ < kChangeCheckInterval) return FileCheck::kNotDue;
  last_check_ = now;
  // Kept for a copy that may arrive; once nothing is pending, not longer than that.
  if (!comparison_.active && !ChangeSeen()) ForgetRecentBefore(now - kRecentWrites);
  FileState at_path;
  if (!StateAtPath(at_path)) {
    path_unreadable_ = true;
    return FileCheck::kUnreadable;
  }
  LookAtPath(at_path, true);
  return seen_change_;
}

void HardDiskDevice::LookAtPath(const FileState& at_path, bool compare_a_piece) {
  const auto compare = [&] {
    if (compare_a_piece) ComparePiece();
  };
  if (comparison_.active && !SameFile(at_path, comparison_.file)) {
    // Another file put at the path while the one there before was compared (a copy in place
    // left cut short, then another disk or a whole copy renamed over it), whatever its size: the
    // file compared is no longer the one found there, and the new one is judged as any file put
    // at the path is. The attached file, cut short, would never get a verdict: nothing more of
    // the guest's goes into it.
    const bool attached = !comparison_.other;
    EndComparison();
    FileState now;
    if (attached && utils::ReadFileStamp(file_.get(), now) && now.size < data_.size()) {
      if (seen_change_ == FileCheck::kUnchanged) seen_change_ = FileCheck::kReplaced;
      KeepWritesFromACutFileLeftBehind(now);
    }
  }
  if (!comparison_.active && seen_change_ == FileCheck::kUnchanged && !(at_path == file_state_)) {
    // Remembered: the guest's writes into a replaced image's old file record its state anew,
    // and the change would no longer show. What the file at the path holds tells whether it is
    // a change at all.
    if (StartComparisonAtPath(at_path)) {
      compare();
    } else if (!SameFile(at_path, file_state_)) {
      seen_change_ = FileCheck::kReplaced;
    }
  }
  if (seen_change_ != FileCheck::kUnchanged) {
    FollowPath(at_path);
    if (!comparison_.active && MayHoldTheSameDisk() && StartComparisonAtPath(at_path)) compare();
  }
}

bool HardDiskDevice::PathSettled() const {
  // A file renamed into place was finished before it got the name, unless it is seen changing
  // after that.
  const bool renamed_whole = seen_change_ == FileCheck::kReplaced && !path_seen_moved_;
  return path_seen_old_ || renamed_whole || Clock::now() - path_seen_since_ >= kSettleTime;
}

bool HardDiskDevice::MayHoldTheSameDisk() const {
  return seen_change_ != FileCheck::kUnchanged && path_seen_valid_ &&
         path_seen_.size == data_.size() && !(differs_known_ && differs_ == path_seen_) &&
         PathSettled();
}

HardDiskDevice::NewFile HardDiskDevice::ExamineNewFile(std::string* why_not) const {
  if (why_not) why_not->clear();
  if (path_unreadable_) return NewFile::kUnreadable;
  if (!path_seen_valid_) return NewFile::kChanging;
  // What a file being written holds says nothing yet.
  if (!PathSettled()) return NewFile::kChanging;
  if ((ChangeSeen() && comparison_.active) || MayHoldTheSameDisk()) return NewFile::kComparing;
  if (!path_not_a_disk_.empty()) {
    if (why_not) *why_not = path_not_a_disk_;
    return NewFile::kNotADisk;
  }
  return NewFile::kReady;
}

std::string HardDiskDevice::Layout() const {
  return DiskLayout([&](uint64_t sector, uint8_t* bytes) { return ReadSectors(sector, 1, bytes); });
}

void HardDiskDevice::NoteGuestRead() {
  guest_read_ = true;
  if (!read_layout_) read_layout_ = Layout();
}

HardDiskDevice::LayoutMatch HardDiskDevice::NewFileLayout() const {
  if (!path_layout_whole_) return LayoutMatch::kUnknown;
  const bool as_read = !read_layout_ || path_layout_ == *read_layout_;
  return as_read && path_layout_ == Layout() ? LayoutMatch::kSame : LayoutMatch::kOther;
}

bool HardDiskDevice::AttachedFileHasName() const {
  struct stat st {};
  return !file_ || ::fstat(file_.get(), &st) != 0 || st.st_nlink > 0;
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
