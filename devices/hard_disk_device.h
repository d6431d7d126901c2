#pragma once

#include <array>
#include <chrono>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "devices/disk_image.h"

namespace quarnix::devices {

// A hard disk whose whole image file is held in memory, with a fixed 16-head, 63-sector
// geometry. Written sectors are put back into the attached file in place by FlushIfDirty; a
// change of that file by another program, or another file put at its path, is noticed and
// loaded by ReloadIfChanged, however often the guest writes.
//
// The file must still hold what the device last loaded or wrote before each write: once another
// program has written into it (cp or dd over it, a copy from a slow disk), it holds another disk,
// and no sector computed from the old one goes into it any more. The guest's later writes stay in
// memory (held) until the file found at the path is loaded, which drops them, or the file settles
// holding the disk the guest knows again, which takes them.
//
// What the file holds decides, not its time: before each sector goes into the file the device
// reads back what the file holds there, and a file whose time or size moved is compared with
// what it should hold. A file whose time alone changed (touch, a backup tool restoring times, the
// same image copied over) holds the same disk: no change. That comparison reads a large image a
// piece per call (ContinueComparison), and the guest's writes meanwhile wait in memory, dirty,
// until it is done.
class HardDiskDevice : public DiskImage {
 public:
  static constexpr uint32_t kHeads = 16;
  static constexpr uint32_t kSectorsPerTrack = 63;
  static constexpr uint32_t kSectorsPerCylinder = kHeads * kSectorsPerTrack;
  static constexpr std::chrono::nanoseconds kChangeCheckInterval = std::chrono::milliseconds(400);
  // How long the file found at the path must have stayed the same before it is taken: a copy in
  // progress changes it more often than that.
  static constexpr std::chrono::nanoseconds kSettleTime = std::chrono::seconds(1);
  // How much of the file one step of a comparison reads: a fraction of a millisecond from the
  // page cache, so that the guest runs on while a large image is compared.
  static constexpr uint64_t kCompareBytesPerCall = uint64_t{1} << 20;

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
  // path. A change once seen stays seen until an image is loaded, or until the file, settled,
  // holds the disk the guest knows again. Each look also follows the file now at the path
  // (ExamineNewFile). Every call first compares a piece of a file being compared.
  FileCheck CheckFile();
  // CheckFile, or a write, has seen a change since the image was loaded.
  bool ChangeSeen() const { return seen_change_ != FileCheck::kUnchanged; }
  // Another program wrote into the attached file itself: the guest's writes since then are held.
  bool WritesHeld() const { return writes_held_; }
  // Sectors the guest wrote after that, kept from the file; loading an image drops them.
  size_t HeldSectorCount() const { return held_sectors_.size(); }
  // Looks at the attached file now: true when another program has written into it since the
  // device's last load or write (from then on writes are held, as WritesHeld says). A file whose
  // time moved is compared whole first, and the `count` sectors from `first` (about to be
  // written) are read back.
  bool FileWrittenByAnother(uint64_t first = 0, uint32_t count = 0);
  // A comparison of the attached file with what it should hold is under way: its time or size
  // moved, and the guest's writes since wait in memory.
  bool Comparing() const { return comparison_.active; }
  // Compares the next piece of a file being compared; when it turns out to hold what it should,
  // the writes that waited go into it. False when they could not be written (they stay dirty).
  bool ContinueComparison();
  // FlushIfDirty for the guest's own writes, which must not wait for a whole comparison: while
  // the file is compared, the sectors stay dirty and in memory, and go into the file once it is
  // known to hold what it should. FlushIfDirty itself finishes the comparison first.
  bool FlushGuestWrites();

  // Whether the file found at the path, as the last look saw it, can take the image's place.
  enum class NewFile {
    kReady,
    kChanging,    // written within the settle time (or not looked at since the change was seen);
                  // a file renamed into place counts as finished unless it changes after
    kComparing,   // settled in place at the image's size: being compared with the disk the guest
                  // knows, which it may hold again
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
  enum class Verdict { kPending, kSame, kDiffers };

  void BeforeWrite(uint64_t first, uint32_t count) override;
  void OnSectorWritten(uint64_t sector) override { file_sectors_.erase(sector); }
  void OnWritten() override { RecordFileState(); }
  void OnFlushed() override;
  bool KeepFromFile() override;
  // Before a write: whether the attached file still holds what it should, from its state and,
  // when that moved, from a comparison (finished now when `finish`, else a piece of it).
  Verdict VerifyFile(bool finish);
  // The next `budget` bytes of the comparison of the attached file with what it should hold
  // (started when none is under way); starts again when the file changes meanwhile.
  Verdict CompareStep(uint64_t budget);
  // A piece of the comparison, and what follows from its verdict. False when writes that waited
  // for it could not be written.
  bool ComparePiece();
  // What follows from a comparison's verdict on the file as comparison_ found it.
  void Conclude(Verdict verdict);
  // `n` bytes read from the file at `offset` (whole sectors) are what it should hold there.
  bool HoldsExpected(uint64_t offset, const uint8_t* bytes, uint64_t n) const;
  // The file holds at `sector` what the device last loaded or wrote there (or the guest's write
  // there is left to fail).
  bool SectorUnchangedInFile(uint64_t sector) const;
  // The file at the path, as the last look found it, has stayed unchanged for the settle time.
  bool PathSettled() const;
  // A file written into in place that settled at the image's size, whose bytes are not known
  // to differ: it may hold the disk the guest knows again.
  bool MayHoldTheSameDisk() const;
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
  bool guest_read_ = false;
  FileCheck seen_change_ = FileCheck::kUnchanged;  // kChanged or kReplaced once seen
  bool writes_held_ = false;
  std::set<uint64_t> held_sectors_;
  // What the file holds where data_ differs from it (every dirty or held sector): the sector as
  // the device last loaded or wrote it. Elsewhere the file holds data_.
  std::map<uint64_t, std::array<uint8_t, kSectorBytes>> file_sectors_;
  struct Comparison {
    bool active = false;
    FileState file;     // the attached file's state the comparison is of
    uint64_t done = 0;  // bytes found as they should be so far
  };
  Comparison comparison_;
  std::vector<uint8_t> compare_buffer_;
  bool flushing_guest_writes_ = false;  // within FlushGuestWrites
  // The file's state that a comparison found holding something else.
  bool differs_known_ = false;
  FileState differs_;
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
