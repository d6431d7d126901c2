#pragma once

#include <chrono>
#include <filesystem>
#include <set>
#include <string>

#include "devices/disk_image.h"

namespace quarnix::devices {

// A hard disk whose whole image file is held in memory, with a fixed 16-head, 63-sector
// geometry. Written sectors are put back into the attached file in place by FlushIfDirty; a
// change of that file by another program, or another file put at its path, is noticed and
// loaded by ReloadIfChanged, however often the guest writes.
//
// The file must still be as the device's last write left it before each write: once another
// program has written into it (cp or dd over it, a copy from a slow disk), it holds another disk,
// and no sector computed from the old one goes into it any more. The guest's later writes stay in
// memory (held) until the file found at the path is loaded, which drops them.
class HardDiskDevice : public DiskImage {
 public:
  static constexpr uint32_t kHeads = 16;
  static constexpr uint32_t kSectorsPerTrack = 63;
  static constexpr uint32_t kSectorsPerCylinder = kHeads * kSectorsPerTrack;
  static constexpr std::chrono::nanoseconds kChangeCheckInterval = std::chrono::milliseconds(400);
  // How long the file found at the path must have stayed the same before it is taken: a copy in
  // progress changes it more often than that.
  static constexpr std::chrono::nanoseconds kSettleTime = std::chrono::seconds(1);

  void Reset() override {}
  uint64_t SectorCount() const override { return IsPresent() ? data_.size() / kSectorBytes : 0; }

  bool LoadImage(const std::string& path, bool read_only);
  void Eject();

  // What the file at the path is, against the one the device last loaded or wrote.
  enum class FileCheck {
    kNotDue,      // looked less than 400 ms ago: nothing looked at
    kUnchanged,
    kChanged,     // another program wrote the file
    kReplaced,    // another file was put at the path
    kUnreadable,  // nothing can be read at the path
  };
  // At most every 400 ms: whether another program changed the file or put another file at its
  // path. A change once seen stays seen until an image is loaded, however the guest writes the
  // old one meanwhile. Each look also follows the file now at the path (ExamineNewFile).
  FileCheck CheckFile();
  // CheckFile, or a write, has seen a change since the image was loaded.
  bool ChangeSeen() const { return seen_change_ != FileCheck::kUnchanged; }
  // Another program wrote into the attached file itself: the guest's writes since then are held.
  bool WritesHeld() const { return writes_held_; }
  // Sectors the guest wrote after that, kept from the file; loading an image drops them.
  size_t HeldSectorCount() const { return held_sectors_.size(); }
  // Looks at the attached file now: true when another program has written into it since the
  // device's last load or write (from then on writes are held, as WritesHeld says).
  bool FileWrittenByAnother();

  // Whether the file found at the path, as the last look saw it, can take the image's place.
  enum class NewFile {
    kReady,
    kChanging,    // written within the settle time (or not looked at since the change was seen);
                  // a file renamed into place counts as finished unless it changes after
    kNotADisk,    // finished, but empty, not whole sectors, or shorter than its own partition
                  // table describes
    kUnreadable,  // nothing could be read at the path at the last look
  };
  // `why_not` gets the reason of kNotADisk ("is empty", ...).
  NewFile ExamineNewFile(std::string* why_not = nullptr) const;
  // Reads the file at the path anew: the guest's unsaved sectors go into the old file first
  // (false, and nothing loaded, when they cannot), held ones are dropped. False too when the
  // file is not the one the last look saw, or changes while it is read.
  bool Reload();
  // CheckFile, and Reload once a changed file is ready (ExamineNewFile): true meanwhile, false
  // for a file that cannot be read or is no disk. `replaced` tells whether another file took
  // the old one's place.
  bool ReloadIfChanged(bool* reloaded = nullptr, bool* replaced = nullptr);
  // What CheckFile looks at, without waiting for its interval: true when another program
  // changed the file or put another file at its path (false when the path cannot be read).
  bool ChangedOutside(bool* replaced = nullptr) const;
  // Since the device last wrote the guest's sectors into its file (a large value before any).
  std::chrono::nanoseconds SinceLastWrite() const;
  // Writes of the guest's sectors into the attached file so far: a count that only grows, over
  // every image the device holds.
  uint64_t FileWriteCount() const { return file_writes_; }
  // The attached file as the device's last load or write left it.
  const utils::FileStamp& FileStamp() const { return file_state_; }
  // The guest read a sector of this image: from then on it may hold a copy of what it read.
  void NoteGuestRead() { guest_read_ = true; }
  bool GuestReadSinceLoad() const { return guest_read_; }

  // The device addresses every sector of the image, so its cylinder count covers a last,
  // incomplete cylinder.
  static DiskGeometry ComputeGeometry(uint64_t sectors);
  // Whole cylinders only: the geometry given to the guest must not reach past the image end.
  uint32_t GuestCylinders() const {
    return IsPresent() ? static_cast<uint32_t>(std::min<uint64_t>(SectorCount() / kSectorsPerCylinder, 65535))
                       : 0;
  }

 private:
  void OnFlushed() override;
  bool KeepFromFile() override;
  // `expected`: the state the file must have while it is read (nullptr: any).
  bool LoadFile(const std::filesystem::path& path, bool read_only, const FileState* expected);
  bool ApplyImage(std::vector<uint8_t>& bytes);
  void HoldWrites();
  // A new image, or none: no change seen, nothing held, no file followed at the path.
  void ForgetChange();
  // Notes the file found at the path at a look (`at_path`), and since when it has been so.
  void FollowPath(const FileState& at_path);

  std::chrono::steady_clock::time_point last_check_{};
  std::chrono::steady_clock::time_point last_write_{};
  uint64_t file_writes_ = 0;
  bool guest_read_ = false;
  FileCheck seen_change_ = FileCheck::kUnchanged;  // kChanged or kReplaced once seen
  bool writes_held_ = false;
  std::set<uint64_t> held_sectors_;
  // The file at the path as the last look found it, and what it is.
  bool path_seen_valid_ = false;
  FileState path_seen_;
  std::chrono::steady_clock::time_point path_seen_since_{};  // first look that found it so
  bool path_seen_old_ = false;    // last written a settle time or more before that look
  bool path_seen_moved_ = false;  // it changed after the first look that saw the change
  bool path_unreadable_ = false;
  std::string path_not_a_disk_;  // why it is no disk; empty when it can be one
};

}  // namespace quarnix::devices
