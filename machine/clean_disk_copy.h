#pragma once

// A copy of a hard disk's image as it stood at the latest moment its files were whole, which the
// machine keeps for a reader on another thread (drive D's folder synchroniser). Keeping it never
// holds the machine: at such a moment the machine copies only the sectors the guest wrote since
// the moment before, and never waits for the copy's own lock.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "core/export.h"
#include "devices/hard_disk_device.h"
#include "utils/file_io.h"

namespace quarnix::machine {

// The copy as its readers see it, shared by the machine and them.
class QUARNIX_FRONTEND_API CleanDiskCopy {
 public:
  // When a copy was taken and `wanted` accepts the state the image file had then (the file held
  // the same bytes): the copy into `bytes`, that state into `file`, true. Otherwise false, with
  // both untouched. Any thread; the machine's lock is not needed, and the machine does not wait
  // for the copy while it runs.
  bool ReadIf(const std::function<bool(const utils::FileStamp&)>& wanted,
              std::vector<uint8_t>& bytes, utils::FileStamp& file) const;

 private:
  friend class CleanDiskCopier;
  mutable std::mutex mutex_;
  std::vector<uint8_t> bytes_;
  utils::FileStamp file_;
  bool taken_ = false;  // bytes_ and file_ are a copy taken at such a moment
};

// The machine's side of the copy, under the machine lock: which sectors the guest changed since
// the copy last stood for the disk, and bringing it up to date.
class CleanDiskCopier {
 public:
  // Primes the copy with `image`, a disk image just loaded: every sector is copied now (or, when
  // a reader holds the copy, at the next update), but no copy counts as taken until an update.
  explicit CleanDiskCopier(const std::vector<uint8_t>& image);

  std::shared_ptr<const CleanDiskCopy> copy() const { return copy_; }
  // The guest wrote sectors `first` to `first + count - 1`.
  void NoteWrite(uint64_t first, uint32_t count);
  // Another image was loaded in the disk: as the constructor.
  void NoteLoad(const std::vector<uint8_t>& image);
  // The copy does not stand for the disk as it is: an update has something to do.
  bool Pending() const { return !taken_ || any_stale_ || all_stale_; }
  // The guest wrote sectors that are not in the copy yet.
  bool Behind() const { return any_stale_; }
  // At a moment the disk's files are whole, the image file holding `image` in the state `file`:
  // the sectors written since go into the copy, which then counts as taken with `file`. False
  // when a reader held the copy: nothing changed, and the next moment tries again.
  bool Update(const std::vector<uint8_t>& image, const utils::FileStamp& file);
  // Whether an update brought the copy up to date since the last call.
  bool UpdatedSinceAsked() {
    const bool updated = updated_since_asked_;
    updated_since_asked_ = false;
    return updated;
  }

 private:
  // The stale sectors of `image` into the copy (all of them when all_stale_); the copy's lock
  // held.
  void CopyStale(const std::vector<uint8_t>& image);
  void MarkAllStale();

  std::shared_ptr<CleanDiskCopy> copy_ = std::make_shared<CleanDiskCopy>();
  std::vector<uint64_t> stale_;  // a bit per sector written since the copy last stood for it
  bool any_stale_ = false;       // the guest wrote since, whether marked in stale_ or not
  bool all_stale_ = true;        // the copy holds another image, or none
  bool taken_ = false;           // as the copy's own flag, read without its lock
  bool updated_since_asked_ = false;
};

// A hard disk that tells its copier (when it has one) of every sector the guest writes, on any
// path: INT 13h, the delayed completion of the latency model, the control port's byte writes.
class CopiedHardDisk : public devices::HardDiskDevice {
 public:
  bool WriteSectors(uint64_t first, uint32_t count, const uint8_t* in) override {
    if (!devices::HardDiskDevice::WriteSectors(first, count, in)) return false;
    if (copier) copier->NoteWrite(first, count);
    return true;
  }
  std::unique_ptr<CleanDiskCopier> copier;  // none until a copy is asked for
};

}  // namespace quarnix::machine
