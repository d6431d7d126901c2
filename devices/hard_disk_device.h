#pragma once

#include <array>
#include <chrono>
#include <deque>
#include <filesystem>
#include <map>
#include <optional>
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
// What the file holds decides, never its time alone. Before each burst of writes the device
// looks at the file's size and time and at the file its path names; when either moved since its
// own last write, it compares the file (or the new one at the path) with the disk the guest
// knows before any sector goes in, and it reads back every sector before writing it. A file that
// holds that disk, as it is or as it stood a moment before the guest's latest writes (a copy taken
// while the guest wrote: cp, rsync, a backup put back), is no change: the device writes on into
// it, after bringing it up to date. Only a differing byte makes it another disk: from then on no
// sector computed from the old disk goes into it, and the guest's writes stay in memory (held)
// until the file found at the path is loaded, which drops them, or the file settles holding the
// disk the guest knows, which takes them. While a comparison has no verdict yet (a large image is
// read a piece per call, a copy is still being written, a file cut short holds the beginning of
// the disk and no more), the guest's writes wait in memory; another file put at the path ends
// that wait, whatever its size, and is judged as any file put there (a file cut short that is
// no longer at the path keeps the guest's writes out, as another disk does).
class HardDiskDevice : public DiskImage {
 public:
  static constexpr uint32_t kHeads = 16;
  static constexpr uint32_t kSectorsPerTrack = 63;
  static constexpr uint32_t kSectorsPerCylinder = kHeads * kSectorsPerTrack;
  static constexpr std::chrono::nanoseconds kChangeCheckInterval = std::chrono::milliseconds(400);
  // How long the file found at the path must have stayed the same before it is taken: a copy in
  // progress changes it more often than that.
  static constexpr std::chrono::nanoseconds kSettleTime = std::chrono::seconds(1);
  // How long a file being compared must have stayed unchanged to be said to have stopped changing
  // (WhyNoVerdict) rather than to be still written by another program: a copy whose writes wait
  // on a busy disk may stand still for longer than the settle time between two of them.
  static constexpr std::chrono::nanoseconds kStoppedChangingAfter = std::chrono::seconds(3);
  // How much of the file one step of a comparison reads: a fraction of a millisecond from the
  // page cache, so that the guest runs on while a large image is compared.
  static constexpr uint64_t kCompareBytesPerCall = uint64_t{1} << 20;
  // How far back a copy of the disk may have been taken, while the guest wrote, and still count
  // as the disk the guest knows: what the file held before each of the guest's writes of that
  // long is kept (at most kRecentSectorBytes of it). A copy of the image made and put back within
  // that time is brought up to date instead of being taken for another disk.
  static constexpr std::chrono::nanoseconds kRecentWrites = std::chrono::seconds(30);
  static constexpr uint64_t kRecentSectorBytes = uint64_t{32} << 20;

  void Reset() override {}
  uint64_t SectorCount() const override { return IsPresent() ? data_.size() / kSectorBytes : 0; }

  bool LoadImage(const std::string& path, bool read_only);
  void Eject();

  // What the file at the path is, against the one the device last loaded or wrote.
  enum class FileCheck {
    kNotDue,      // looked less than 400 ms ago: nothing looked at
    kUnchanged,
    kChanged,     // another program wrote another disk into the file
    kReplaced,    // another file, holding another disk, was put at the path
    kUnreadable,  // nothing can be read at the path
  };
  // At most every 400 ms: whether another program changed the file or put another file at its
  // path; a file whose size or time moved, or a new file at the path, is compared first. A change
  // once seen stays seen until an image is loaded, or until the file found at the path, settled,
  // holds the disk the guest knows. Each look also follows the file now at the path
  // (ExamineNewFile). Every call first compares a piece of a file being compared. `look_now`:
  // looks whenever it was last looked at.
  FileCheck CheckFile(bool look_now = false);
  // CheckFile, or a write, has seen a change since the image was loaded.
  bool ChangeSeen() const { return seen_change_ != FileCheck::kUnchanged; }
  // Another program wrote another disk into the attached file itself: the guest's writes since
  // then are held.
  bool WritesHeld() const { return writes_held_; }
  // Sectors the guest wrote after that, kept from the file; loading an image drops them.
  size_t HeldSectorCount() const { return held_sectors_.size(); }
  // Whether the `count` sectors from `first` can go into the file now, for a write that must be
  // answered only once they are there: a comparison under way is finished first, and the sectors
  // are read back.
  enum class WriteOutlook {
    kWritable,
    kAnotherDisk,  // another program wrote another disk into the file (WritesHeld)
    kUndecided,    // the file is being written by another program: no verdict yet
  };
  WriteOutlook LookBeforeWrite(uint64_t first, uint32_t count);
  // A comparison of a file with the disk the guest knows is under way: the attached file's time
  // or size moved, or another file was put at its path. The guest's writes since wait in memory.
  bool Comparing() const { return comparison_.active; }
  // How long the comparison under way has been (zero without one).
  std::chrono::nanoseconds ComparingFor() const;
  // How long the guest's writes wait for another program that has the file open and leaves it
  // unchanged (a reader, most likely) before they go in regardless.
  static constexpr std::chrono::nanoseconds kWaitForAnOpenerAtMost = kStoppedChangingAfter;
  // Compares the next piece of a file being compared; when it turns out to hold the disk the
  // guest knows, the writes that waited go into it. Without a comparison, writes that waited for
  // another program that had the file open go in once it no longer has (FlushGuestWrites). False
  // when they could not be written (they stay dirty).
  bool ContinueComparison();
  // FlushIfDirty for the guest's own writes, which must not wait for a whole comparison: while
  // a file is compared, the sectors stay dirty and in memory, and go into the file once it is
  // known to hold the disk the guest knows. FlushIfDirty itself finishes the comparison first.
  // They wait in memory too while another program has the file open and has not left it
  // unchanged for kWaitForAnOpenerAtMost (TakeLease), and go in at a later ContinueComparison.
  bool FlushGuestWrites();
  // Everything the guest wrote, into the file now, for a caller that must know where it stands
  // (a run that ends, a reader of the file): the file is looked at first, whether or not a write
  // waits (its size and time, and which file the path names), and what moved is compared and
  // decided as the running machine decides it, a copy of the disk put back a moment before
  // included. Writes held since another program wrote the file are decided anew by what the file
  // holds now, without waiting for it to settle. Comparing stops at `deadline`; a file another
  // program is still writing (read to its end without a verdict) is waited for until then only
  // when `wait_for_writer` (the run's end), and the path is looked at again on every round of
  // that wait; the end also compares another file at the path whatever its size (a copy being
  // written in the place of one removed). False when a write into the file failed. What is then
  // still not in the file is held (HeldSectorCount: the file at the path holds another disk) or
  // still undecided (Comparing, UndecidedSectorCount, WhyNoVerdict).
  bool FlushNow(std::chrono::steady_clock::time_point deadline, bool wait_for_writer);
  // FlushNow in rounds, for a caller that flushes both disks at once as the run ends, so that
  // neither keeps the other from being looked at: each round first looks at the path of every
  // disk (LookNow; `at_end` as FlushNow's `wait_for_writer`), then compares at most `budget`
  // bytes of each and writes what is decided (FlushRound). What is left to do after a round:
  enum class Flushed {
    kDone,              // everything decided is in the file, or the deadline came
    kReading,           // a comparison has more of the file to read
    kWaitingForWriter,  // a file another program is still writing, read to its end
    kFailed,            // a write into the file failed
  };
  void LookNow(bool at_end);
  Flushed FlushRound(std::chrono::steady_clock::time_point deadline, bool wait_for_writer,
                     uint64_t budget);
  // Between two rounds that wait for another program's writes.
  static constexpr std::chrono::milliseconds kFlushRoundPause{20};
  // Why the comparison under way has no verdict (after FlushNow: why it left writes undecided).
  enum class NoVerdict {
    kNone,           // no comparison under way
    kBeingWritten,   // the file changed lately: another program is writing it
    kCutShort,       // it holds the beginning of the disk and no more, and has stopped changing
    kNotReadInTime,  // a flush's deadline came before it was read to its end
  };
  NoVerdict WhyNoVerdict() const;
  // The size of the file being compared, as the comparison last saw it.
  uint64_t ComparedFileBytes() const { return comparison_.file.size; }
  // Sectors the guest wrote that a comparison under way has no verdict for: those that wait for
  // it, those held (they go into the file compared if it holds the disk the guest knows), and
  // those the file was found holding as they stood before the guest's recent writes; with
  // `replaced_file`, also those written into the attached file after another file took its place
  // (ReplacedFileSectorCount), which the file compared takes too if it holds the disk the guest
  // knows as it stood before them.
  size_t UndecidedSectorCount(bool replaced_file = false) const;
  // How many of the guest's sectors went back into a file that held them as they stood before
  // the guest's recent writes (a copy put back, brought up to date), since the last call.
  size_t TakeSectorsBroughtUpToDate();

  // Whether the file found at the path, as the last look saw it, can take the image's place.
  enum class NewFile {
    kReady,
    kChanging,    // written within the settle time (or not looked at since the change was seen);
                  // a file renamed into place counts as finished unless it changes after
    kComparing,   // settled at the image's size: being compared with the disk the guest knows,
                  // which it may hold
    kNotADisk,    // finished, but empty, not whole sectors, or shorter than its own partition
                  // table describes
    kUnreadable,  // nothing could be read at the path at the last look
  };
  // `why_not` gets the reason of kNotADisk ("is empty", ...).
  NewFile ExamineNewFile(std::string* why_not = nullptr) const;
  // How the file found at the path, as the last look saw it, lays out its partitions and their
  // file systems (DiskLayout) against the disk as the guest first read it since
  // ForgetLayoutReadByGuest, and against the disk the guest knows now (which the guest may have
  // laid out anew itself): a DOS that read the one can be given the other only when they are the
  // same.
  enum class LayoutMatch {
    kSame,
    kOther,
    kUnknown,  // some of the sectors its layout names were not in the file: a copy in
               // progress, or a partition table that names sectors past the file's end
  };
  LayoutMatch NewFileLayout() const;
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
  // The guest read a sector of this image: from then on it may hold a copy of what it read. The
  // first read since ForgetLayoutReadByGuest records the disk's layout as the guest found it.
  void NoteGuestRead();
  bool GuestReadSinceLoad() const { return guest_read_; }
  // Whether the guest read the disk since ForgetLayoutReadByGuest, and so recorded its layout.
  // Loading an image keeps that record: a system that read the disk keeps the layout it read,
  // whatever image is put in after, until it starts anew, which is the caller's to tell.
  bool LayoutReadByGuest() const { return read_layout_.has_value(); }
  void ForgetLayoutReadByGuest() { read_layout_.reset(); }

  // Sectors the guest wrote into the attached file after another file took its place at the
  // path, which the file there then does not hold; loading an image, or the file at the path
  // found holding the disk the guest knows, ends the count.
  size_t ReplacedFileSectorCount() const { return replaced_file_sectors_.size(); }
  // The attached file still has a name (at the path or elsewhere); false once it was removed or
  // renamed over, and what is written into it is gone with the device's hold on it.
  bool AttachedFileHasName() const;

  // The device addresses every sector of the image, so its cylinder count covers a last,
  // incomplete cylinder.
  static DiskGeometry ComputeGeometry(uint64_t sectors);
  // Whole cylinders only: the geometry given to the guest must not reach past the image end.
  uint32_t GuestCylinders() const {
    return IsPresent() ? static_cast<uint32_t>(std::min<uint64_t>(SectorCount() / kSectorsPerCylinder, 65535))
                       : 0;
  }

 private:
  using Sector = std::array<uint8_t, kSectorBytes>;
  using Clock = std::chrono::steady_clock;
  enum class Verdict { kPending, kSame, kDiffers };

  void BeforeWrite(uint64_t first, uint32_t count) override;
  WriteNow CompareFileBeforeWrite() override;
  bool BeforeSectorWrite(uint64_t sector) override;
  void OnSectorWritten(uint64_t sector) override;
  void OnWritten(bool all_written) override;
  void OnFlushed() override;

  // Before a write, or a piece of work between the guest's: whether the file the guest's writes
  // go into holds the disk the guest knows. Starts a comparison when the file's state or the file
  // at the path moved, and compares a piece of it (all of it when `finish`).
  Verdict LookAtFile(bool finish);
  // Starts comparing the attached file itself (`at_path` false) or the file the path names now
  // with the disk the guest knows. False when that file cannot be opened.
  bool StartComparison(bool at_path);
  // Starts comparing the file found at the path: the attached file itself, or another one put
  // there that has the disk's size. False when there is none to compare.
  bool StartComparisonAtPath(const FileState& at_path);
  // The next `budget` bytes of the comparison under way (less once finish_by_ has passed).
  Verdict CompareStep(uint64_t budget);
  // `n` bytes (less than a sector) read from the compared file at `offset`, the start of a
  // sector, hold what that sector holds in the disk the guest knows, now or before one of its
  // recent writes.
  bool PartHoldsTheDisk(uint64_t offset, const uint8_t* bytes, uint64_t n) const;
  // The compared file's state moved since the comparison last looked: what was read may be gone.
  void NoteComparedFileMoved(const FileState& now);
  // What the comparison can read of the compared file as its state was at the latest look.
  uint64_t ComparableBytes() const;
  // The comparison to its end, as far as the file lets it now and finish_by_ allows: kPending
  // for a file still being written, or one cut short.
  Verdict FinishComparison();
  // What a look finds at the path (`at_path`), for every caller that looks: a file whose state
  // moved since the device's last write, or another file at the path, is compared with the disk
  // the guest knows (a piece at once when `compare_a_piece`); another file put at the path, of
  // any size, ends a comparison under way and is judged as any file put there; after a change
  // the path is followed.
  void LookAtPath(const FileState& at_path, bool compare_a_piece);
  // A piece of the comparison, and what follows from its verdict. False when writes that waited
  // for it could not be written.
  bool ComparePiece();
  // What follows from a comparison's verdict.
  void Conclude(Verdict verdict);
  // FlushIfDirty as the guest's writes are flushed; `may_wait_for_opener`: they may be left to
  // wait for another program that has the file open.
  bool FlushWrites(bool may_wait_for_opener);
  // Before the looks that precede a burst of writes: a write lease on the attached file, so that
  // nothing another program starts after them lands before the burst's writes (its open, and a
  // truncation with it, waits until GiveBackLease). False when the burst is to wait: another
  // program has the file open, and may be cutting it short this moment (cp does as it opens it),
  // which a write of the device's would wait for and land after.
  bool TakeLease();
  void GiveBackLease();
  // Drops the comparison under way, verdict or not.
  void EndComparison();
  // The attached file (as `attached` finds it) cut short while another file has taken its place
  // at the path: nobody is to finish it, so it would never get a verdict. The guest's writes are
  // kept from it as from a file that holds another disk (dropped when the file found there is
  // switched in, taken by it if it holds the disk the guest knows). False when it is not so.
  bool KeepWritesFromACutFileLeftBehind(const FileState& attached);
  // `n` bytes read from the compared file at `offset` (whole sectors) hold the disk the guest
  // knows: at each sector what the file should hold there, or what it held there before one of
  // the guest's recent writes (noted in `behind`).
  bool HoldsTheDisk(uint64_t offset, const uint8_t* bytes, uint64_t n,
                    std::map<uint64_t, Sector>& behind) const;
  // `n` bytes at `offset` are exactly what the attached file should hold there.
  bool HoldsExpected(uint64_t offset, const uint8_t* bytes, uint64_t n) const;
  // What the attached file holds at `sector`, before the guest's write there.
  enum class ReadBack { kUnchanged, kChanged, kCut };
  ReadBack ReadBackSector(uint64_t sector) const;
  // ReadBackSector of a sector about to be written, and what follows: a changed sector holds
  // the guest's writes from the file, a cut file is compared before any goes in.
  ReadBack ReadBackBeforeWrite(uint64_t sector);
  // What the file held at `sector` before the device wrote it, for a copy taken meanwhile.
  void RememberRecent(uint64_t sector, const Sector& bytes);
  void ForgetRecentBefore(Clock::time_point limit);
  // The file at the path, as the last look found it, has stayed unchanged for the settle time.
  bool PathSettled() const;
  // A file found at the path after a change that settled at the image's size and was not found
  // to hold another disk as it is now: it may hold the disk the guest knows.
  bool MayHoldTheSameDisk() const;
  // `expected`: the state the file must have while it is read (nullptr: any).
  bool LoadFile(const std::filesystem::path& path, bool read_only, const FileState* expected);
  bool ApplyImage(std::vector<uint8_t>& bytes);
  void HoldWrites();
  // A new image, or none: no change seen, nothing held, no file followed at the path.
  void ForgetChange();
  // Notes the file found at the path at a look (`at_path`), and since when it has been so.
  void FollowPath(const FileState& at_path);
  // The DiskLayout of the image in memory.
  std::string Layout() const;

  Clock::time_point last_check_{};
  Clock::time_point last_write_{};
  bool guest_read_ = false;
  FileCheck seen_change_ = FileCheck::kUnchanged;  // kChanged or kReplaced once seen
  bool writes_held_ = false;
  std::set<uint64_t> held_sectors_;
  // What the file holds where data_ differs from it (every dirty or held sector): the sector as
  // the device last loaded or wrote it. Elsewhere the file holds data_.
  std::map<uint64_t, Sector> file_sectors_;
  // What the file held at a sector before each of the device's writes there, in their order.
  struct Recent {
    uint64_t sector;
    Clock::time_point replaced;
    Sector bytes;
  };
  std::deque<Recent> recent_;
  std::multimap<uint64_t, const Sector*> recent_by_sector_;
  struct Comparison {
    bool active = false;
    utils::UniqueFd other;  // the new file at the path; not open: the attached file itself
    FileState file;         // the compared file's state at the latest step
    Clock::time_point started{};
    Clock::time_point moved{};          // when its state last moved, as the steps saw it
    bool old_time = false;              // its time was a settle time old when first seen so
    uint64_t done = 0;                  // bytes found to hold the disk so far, from the start
    int restarts = 0;                   // from the start, since its time moved while it was read
    std::map<uint64_t, Sector> behind;  // sectors that hold what they held before a recent
                                        // write of the guest's, and what
  };
  Comparison comparison_;
  std::vector<uint8_t> compare_buffer_;
  // The guest's writes are held because the file they went into was left cut short while
  // another file took its place: no byte has shown the file at the path to hold another disk,
  // and they go into it if it holds the disk the guest knows.
  bool held_for_path_ = false;
  // A flush that waits for a writer (the run's end) could not compare the file at the path that
  // those writes wait for: they have no verdict (WhyNoVerdict, UndecidedSectorCount), they are
  // not known to be kept from another disk.
  bool held_undecided_ = false;
  // Comparisons stop here without a verdict (FlushNow's deadline; otherwise never).
  Clock::time_point finish_by_ = Clock::time_point::max();
  // Sectors a comparison found holding what they held before the guest's recent writes, until
  // the guest's bytes are back in them; how many went back since TakeSectorsBroughtUpToDate.
  std::set<uint64_t> bringing_up_to_date_;
  size_t brought_up_to_date_ = 0;
  bool flushing_guest_writes_ = false;  // within FlushGuestWrites
  bool may_wait_for_opener_ = false;    // within a flush whose writes may wait (FlushWrites)
  bool lease_held_ = false;             // from TakeLease to the burst's end
  // The guest's writes last waited for another program that had the file open (TakeLease), which
  // was first found so then, with no change by another program since.
  bool waited_for_opener_ = false;
  bool open_elsewhere_ = false;
  Clock::time_point open_elsewhere_since_{};
  // The attached file must be compared before the next write, whatever its state: another
  // program wrote it during the device's own writes, or cut it under a read-back.
  bool compare_before_write_ = false;
  // Within a burst of writes: the file's state after the device's latest write, and the system
  // clock (in the file system's steps) just before it.
  FileState burst_state_;
  int64_t write_started_ns_ = 0;
  bool moved_by_another_ = false;
  // The state of the file at the path that a comparison found holding another disk.
  bool differs_known_ = false;
  FileState differs_;
  // The file at the path as the last look found it, and what it is.
  bool path_seen_valid_ = false;
  FileState path_seen_;
  Clock::time_point path_seen_since_{};  // first look that found it so
  bool path_seen_old_ = false;    // last written a settle time or more before that look
  bool path_seen_moved_ = false;  // it changed after the first look that saw the change
  bool path_unreadable_ = false;
  std::string path_not_a_disk_;  // why it is no disk; empty when it can be one
  std::string path_layout_;      // its DiskLayout
  bool path_layout_whole_ = false;
  // The disk's layout as the guest first read it since ForgetLayoutReadByGuest.
  std::optional<std::string> read_layout_;
  std::set<uint64_t> replaced_file_sectors_;
};

}  // namespace quarnix::devices
