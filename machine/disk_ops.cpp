#include <algorithm>
#include <cstdio>
#include <thread>
#include <vector>

#include "machine/machine_impl.h"

// Attaching, ejecting, flushing and reloading disk images, and byte access to hard-disk
// images for the remote-control layer.

namespace quarnix::machine {
namespace {

constexpr uint32_t kBdaHardDiskCount = 0x475;
constexpr uint32_t kBdaDiskReady = 0x48F;

devices::HardDiskDevice* Drive(Machine::Impl* m, uint8_t drive) {
  if (drive == 0) return &m->hdd0;
  if (drive == 1) return &m->hdd1;
  return nullptr;
}

void WriteDiskCount(Machine::Impl* m) {
  RamWrite8(m->memory, kBdaHardDiskCount,
            static_cast<uint8_t>((m->hdd0.IsPresent() ? 1 : 0) + (m->hdd1.IsPresent() ? 1 : 0)));
}

template <typename Info>
void FillCommon(const devices::DiskImage& d, Info& out) {
  out.present = true;
  out.read_only = d.IsReadOnly();
  out.path = d.path().string();
  out.sector_count = d.SectorCount();
  out.bytes_per_sector = d.SectorSize();
  out.size_bytes = uint64_t{d.SectorSize()} * d.SectorCount();
}

// Puts the floppy's guest writes into its file; a failure is recorded for the front end.
bool WriteBackFloppy(Machine::Impl* m) {
  if (m->floppy.FlushIfDirty()) return true;
  m->RecordDiskWriteFailure("failed to write floppy image " + m->floppy.path().string());
  return false;
}

std::string UnitName(uint8_t unit) {
  char name[8];
  std::snprintf(name, sizeof name, "%02Xh", unit);
  return name;
}

// "12 sectors the guest wrote".
std::string SectorsTheGuestWrote(size_t count) {
  return std::to_string(count) + (count == 1 ? " sector" : " sectors") + " the guest wrote";
}

// "; 12 sectors the guest wrote ... are dropped"; nothing when none were held.
std::string DroppedWritesText(size_t held) {
  if (held == 0) return "";
  return "; " + SectorsTheGuestWrote(held) + " after the change " + (held == 1 ? "was" : "were") +
         " kept from the file, which holds another disk, and " + (held == 1 ? "is" : "are") +
         " dropped";
}

// Where the guest's writes go while another file is at the path of the one it knows: "the
// replaced file, which no longer has a name".
std::string ReplacedFileText(const devices::HardDiskDevice& disk) {
  return std::string("the replaced file, which ") +
         (disk.AttachedFileHasName() ? "is no longer at the path" : "no longer has a name");
}

// "; what the guest writes from now on goes into the replaced file ...": told with the first
// notice of a wait while the guest's writes go into a file that another took the place of.
std::string WritesIntoTheReplacedFileText(const devices::HardDiskDevice& disk) {
  return "; what the guest writes from now on goes into " + ReplacedFileText(disk) +
         (disk.AttachedFileHasName() ? ": it will not be in the file found there"
                                     : ": it will be in no file");
}

// "; 12 sectors the guest wrote after the change went into the replaced file ... are lost";
// nothing when none did.
std::string LostWritesText(const devices::HardDiskDevice& disk, size_t lost) {
  if (lost == 0) return "";
  const bool one = lost == 1;
  return "; " + SectorsTheGuestWrote(lost) + " after the change went into " +
         ReplacedFileText(disk) + ", and " + (one ? "is" : "are") +
         (disk.AttachedFileHasName() ? " not in the file found there" : " lost");
}

// "12 sectors the guest wrote are not in it": writes still waiting for a verdict on a file
// another program is changing.
std::string UndecidedWritesText(size_t undecided) {
  return SectorsTheGuestWrote(undecided) + (undecided == 1 ? " is" : " are") + " not in it";
}

// ": 12 sectors the guest wrote are not in it", or nothing when none are known to be missing.
std::string UndecidedWritesTail(size_t undecided) {
  return undecided == 0 ? "" : ": " + UndecidedWritesText(undecided);
}

// "(its first 8192 of 16777216 bytes)": how much of the disk a file cut short holds.
std::string FirstBytesText(const devices::HardDiskDevice& disk) {
  return "(its first " + std::to_string(disk.ComparedFileBytes()) + " of " +
         std::to_string(disk.data().size()) + " bytes)";
}

// Why the file at the end of a flush that must happen now, or at a start of the guest, is still
// undecided: "is still being changed by another program", ...
std::string NoVerdictText(const devices::HardDiskDevice& disk, bool at_end) {
  using NoVerdict = devices::HardDiskDevice::NoVerdict;
  switch (disk.WhyNoVerdict()) {
    case NoVerdict::kCutShort:
      return "holds only the beginning of the disk " + FirstBytesText(disk);
    case NoVerdict::kNotReadInTime:
      return std::string("could not be compared with the disk the guest knows within ") +
             (at_end ? "the end's five seconds" : "five seconds");
    case NoVerdict::kNone:
      // A file that may hold the disk the guest knows but could not be opened to be compared.
      return "could not be compared with the disk the guest knows";
    case NoVerdict::kBeingWritten:
      break;
  }
  return "is still being changed by another program";
}

}  // namespace


bool Machine::AttachFloppyImage(const std::string& path, bool read_only) {
  // The old image's changes go to its file first; if they cannot, it stays in the drive.
  if (impl_->floppy.IsPresent() && !WriteBackFloppy(impl_)) return false;
  return impl_->floppy.LoadImage(path, read_only);
}

void Machine::EjectFloppy() {
  if (impl_->floppy.IsPresent() && !WriteBackFloppy(impl_)) return;
  impl_->floppy.Eject();
}

bool Machine::FlushFloppyImage(std::string& error) {
  error.clear();
  if (!impl_->floppy.IsPresent()) {
    error = "drive not present";
    return false;
  }
  if (impl_->floppy.IsReadOnly()) return true;
  if (!WriteBackFloppy(impl_)) {
    error = "failed to flush disk image";
    return false;
  }
  return true;
}

bool Machine::HasFloppy() const { return impl_->floppy.IsPresent(); }

bool Machine::GetFloppyInfo(FloppyInfo& out) const {
  out = FloppyInfo{};
  if (!impl_->floppy.IsPresent()) return false;
  FillCommon(impl_->floppy, out);
  return true;
}

bool Machine::AttachHardDiskImage(const std::string& path, bool read_only) {
  // What the guest wrote to a file another program wrote into is dropped with the image.
  const std::string dropped = impl_->DroppedWrites(impl_->hdd0, kFirstHardDiskUnit);
  const bool ok = impl_->hdd0.LoadImage(path, read_only);
  WriteDiskCount(impl_);
  if (ok) {
    if (!dropped.empty()) impl_->TellDisk(dropped);
    impl_->pending_switch[0] = {};
    impl_->NoteHardDiskLoaded(impl_->hdd0);
    impl_->bios.hdd_spun_up = false;
    StartHddSpinupDelay(&impl_->bios);
    RefreshDosDriveState(&impl_->memory, &impl_->dos_cds, kFirstHardDiskUnit);
  }
  return ok;
}

bool Machine::AttachSecondHardDiskImage(const std::string& path, bool read_only) {
  // What the guest wrote to a file another program wrote into is dropped with the image.
  const std::string dropped = impl_->DroppedWrites(impl_->hdd1, kSecondHardDiskUnit);
  const bool ok = impl_->hdd1.LoadImage(path, read_only);
  WriteDiskCount(impl_);
  if (ok) {
    if (!dropped.empty()) impl_->TellDisk(dropped);
    impl_->pending_switch[1] = {};
    impl_->NoteHardDiskLoaded(impl_->hdd1);
    RefreshDosDriveState(&impl_->memory, &impl_->dos_cds, kSecondHardDiskUnit);
  }
  return ok;
}

Machine::SecondDiskChange Machine::CheckSecondHardDiskImage(std::chrono::nanoseconds settle) {
  devices::HardDiskDevice& disk = impl_->hdd1;
  if (!disk.IsPresent() || !disk.ChangedOutside()) return SecondDiskChange::kNone;
  const Impl::DosHold hold = impl_->DosHoldOnUnit(kSecondHardDiskUnit);
  if (hold.open_files != 0) return SecondDiskChange::kFilesOpen;
  if (disk.SinceLastWrite() < settle || hold.unwritten_sectors) return SecondDiskChange::kGuestBusy;
  if (!hold.dos_drive_found && disk.GuestReadSinceLoad()) return SecondDiskChange::kDosDriveUnknown;
  return SecondDiskChange::kReady;
}

uint32_t Machine::DosOpenFilesOnHardDisk(uint8_t drive) {
  if (drive > 1) return 0;
  return impl_->DosHoldOnUnit(drive == 0 ? kFirstHardDiskUnit : kSecondHardDiskUnit).open_files;
}

void Machine::SetSecondHardDiskAttachedByCaller(bool by_caller) {
  impl_->hdd1_attached_by_caller = by_caller;
}

void Machine::SetDiskNoticeHandler(std::function<void(const std::string&)> handler) {
  impl_->disk_notice = std::move(handler);
}

Machine::Impl::DosHold Machine::Impl::DosHoldOnUnit(uint8_t unit) {
  return DosHoldOnDrives(FindDosDrivesOnUnit(&memory, &dos_cds, unit));
}

Machine::Impl::DosHold Machine::Impl::DosHoldOnDrives(const std::vector<uint8_t>& drives) {
  DosHold hold;
  for (uint8_t drive : drives) {
    hold.dos_drive_found = true;
    hold.open_files += CountDosOpenFilesOnDrive(&memory, &dos_cds, drive);
    hold.unwritten_sectors =
        DosDriveHoldsUnwrittenBuffers(&memory, &dos_cds, drive) || hold.unwritten_sectors;
  }
  return hold;
}

namespace {

// Why the guest keeps the old image: "1 file open and unwritten sectors", ...
std::string HoldReasons(const Machine::Impl::DosHold& hold) {
  std::string why;
  if (hold.open_files != 0) {
    why = std::to_string(hold.open_files) + (hold.open_files == 1 ? " file" : " files") + " open";
  }
  if (hold.unwritten_sectors) why += std::string(why.empty() ? "" : " and ") + "unwritten sectors";
  return why;
}

}  // namespace

std::string Machine::Impl::DiskName(const devices::HardDiskDevice& disk, uint8_t unit) {
  return "hard disk " + UnitName(unit) + ": " + disk.path().string();
}

std::string Machine::Impl::DiskChangeText(const devices::HardDiskDevice& disk, uint8_t unit) const {
  bool replaced = false;
  disk.ChangedOutside(&replaced);
  return DiskName(disk, unit) +
         (replaced ? " was replaced by another file" : " was changed by another program");
}

std::string Machine::Impl::WritesNotInTheFile(const devices::HardDiskDevice& disk) const {
  return DroppedWritesText(disk.HeldSectorCount()) +
         LostWritesText(disk, SwitchedByMachine(disk) ? disk.ReplacedFileSectorCount() : 0);
}

std::string Machine::Impl::DroppedWrites(const devices::HardDiskDevice& disk, uint8_t unit) const {
  const std::string dropped = WritesNotInTheFile(disk);
  return dropped.empty() ? "" : DiskChangeText(disk, unit) + dropped;
}

size_t Machine::Impl::UndecidedSectors(const devices::HardDiskDevice& disk) const {
  return disk.UndecidedSectorCount(SwitchedByMachine(disk));
}

std::string Machine::Impl::UndecidedWrites(const devices::HardDiskDevice& disk,
                                           uint8_t unit) const {
  using NoVerdict = devices::HardDiskDevice::NoVerdict;
  std::string what;
  switch (disk.WhyNoVerdict()) {
    case NoVerdict::kNone:
      return "";
    case NoVerdict::kCutShort:
      what = " held only the beginning of the disk when the run ended " + FirstBytesText(disk);
      break;
    case NoVerdict::kNotReadInTime:
      what = " " + NoVerdictText(disk, true);
      break;
    case NoVerdict::kBeingWritten:
      what = " was still being changed by another program when the run ended";
      break;
  }
  return DiskName(disk, unit) + what + UndecidedWritesTail(UndecidedSectors(disk));
}

bool Machine::Impl::SwitchChangedHardDisk(devices::HardDiskDevice& disk, uint8_t unit,
                                          SwitchPoint at) {
  using FileCheck = devices::HardDiskDevice::FileCheck;
  using NewFile = devices::HardDiskDevice::NewFile;
  using LayoutMatch = devices::HardDiskDevice::LayoutMatch;
  const bool boot = at == SwitchPoint::kBootstrap;
  const FileCheck check = disk.CheckFile(boot);
  if (check == FileCheck::kUnreadable) return false;
  // The guest starts anew and waits a moment anyway: a file being compared with the disk the
  // guest knows is read to its end now, so that this start takes it if it holds another disk.
  if (boot && disk.Comparing()) {
    const auto deadline = std::chrono::steady_clock::now() + kFlushWaitForAFileBeingWritten;
    if (disk.FlushRound(deadline, false, utils::kAnyFileSize) ==
        devices::HardDiskDevice::Flushed::kFailed) {
      RecordDiskWriteFailure("failed to write " + disk.path().string());
    }
  }
  PendingSwitch& pending = pending_switch[unit == kFirstHardDiskUnit ? 0 : 1];
  if (!disk.ChangeSeen()) {
    // The file found there settled holding the very disk the guest knows (the same image copied
    // over it, or renamed in): the guest's writes held since went into it.
    if (pending.Told()) {
      TellDisk(DiskName(disk, unit) +
               " holds the disk the guest knows again; what the guest wrote since it changed is "
               "written into it");
    }
    pending = PendingSwitch{};
    return true;
  }
  if (check != FileCheck::kNotDue)
    pending.dos_drives = FindDosDrivesOnUnit(&memory, &dos_cds, unit);
  const std::string what = DiskChangeText(disk, unit);
  // Written into in place, the file holds another disk from the first byte the other program
  // wrote: nothing computed from the old one may go there any more.
  if (disk.WritesHeld() && !pending.told_held) {
    pending.told_held = true;
    TellDisk(what +
             "; from now on the guest's writes to the disk it knows stay in memory and "
             "are not written into the file, and they are dropped when the file found "
             "there is switched in");
  }
  // Another file put in the old one's place leaves the guest's writes meanwhile in the old file,
  // which is no longer at the path: the first line told of the wait says so.
  bool replaced = false;
  disk.ChangedOutside(&replaced);
  const bool into_replaced_file = replaced && !disk.WritesHeld();
  const auto tell = [&](const std::string& line) {
    const bool first = into_replaced_file && !pending.told_replaced_file;
    pending.told_replaced_file = pending.told_replaced_file || first;
    TellDisk(line + (first ? WritesIntoTheReplacedFileText(disk) : std::string()));
  };
  std::string why_not;
  const NewFile found = disk.ExamineNewFile(&why_not);
  // A DOS that read the disk made its drives of the partition table and the boot sectors it read
  // then, and keeps them for as long as it runs, whatever was switched in or loaded since: under
  // it, a disk laid out otherwise would get its next write where the old disk had its FAT, root
  // directory and clusters, inside the files of the new one. Such a file waits for the guest to
  // start anew; the guest's writes meanwhile go where they go while DOS holds the disk (below).
  const bool dos_holds_layout =
      !boot && disk.LayoutReadByGuest() && (dos_since_boot || !pending.dos_drives.empty());
  const LayoutMatch layout = dos_holds_layout ? disk.NewFileLayout() : LayoutMatch::kSame;
  if (layout != LayoutMatch::kSame && found == NewFile::kReady) {
    // A whole file whose layout is unknown has a partition table that names sectors past its end
    // (those of its master boot record fit in it, or it would be no whole disk): it is not known
    // to be laid out otherwise, only not known to be laid out as DOS read the disk.
    const bool other = layout == LayoutMatch::kOther;
    bool& told = other ? pending.told_other_layout : pending.told_unknown_layout;
    if (!told) {
      told = true;
      tell(what + "; the file found there " +
           (other ? "is laid out otherwise than the disk the guest knows (other partitions, or "
                    "other parameters of their file systems), which a running DOS cannot take"
                  : "names sectors past its end in its partition table, so it is not known "
                    "whether it is laid out as the disk the guest knows, as a running DOS needs") +
           ": the guest keeps using the image it knows, nothing it writes goes into the file "
           "found there, and a reset of the machine switches that file in");
    }
    return true;
  }
  // Under such a DOS a line that says when the file is switched in waits until the file is seen
  // laid out as the disk DOS read: one still being written may not show its layout yet, or show
  // one that forbids the switch.
  const bool may_promise = layout == LayoutMatch::kSame;
  // DOS's open files carry cluster numbers of the old image and its buffers sectors of it:
  // taken into another image they would write over its files. Until DOS has let go of them the
  // guest keeps the image it knows; its writes go into that image's own file when another file
  // took the old one's place, and stay in memory when the file itself was written into. At the
  // bootstrap nothing of DOS is left.
  const DosHold hold = boot ? DosHold{} : DosHoldOnDrives(pending.dos_drives);
  if (hold.Any()) {
    if (!pending.told_dos_hold && may_promise) {
      pending.told_dos_hold = true;
      tell(what + "; the guest keeps using the image it knows while DOS holds " +
           HoldReasons(hold) + " on it, and the file found there is switched in once DOS " +
           "has closed and written them");
    }
    return true;
  }
  // Inside a disk call DOS may be halfway through a file operation with sectors of the old
  // image in hand: the switch waits for the start of its next call or its idle call.
  if (!pending.dos_drives.empty() && at == SwitchPoint::kDiskCall) return true;
  // Only a whole disk is switched in: a copy in progress is not one yet, and an empty or cut
  // file never. A start of the guest that cannot take it says so, and what follows: the guest
  // starts again on the image it knows, and the waits are told anew under the system it starts.
  if (boot && found != NewFile::kReady) {
    std::string why = why_not;
    switch (found) {
      case NewFile::kChanging:
        why = "is still being written";
        break;
      case NewFile::kComparing:
        // This start read the comparison to its end: what it found there leaves it undecided
        // (a copy cut short holds only the beginning of the disk), or the five seconds ran out.
        why = NoVerdictText(disk, false);
        break;
      case NewFile::kNotADisk:
        why += ": it holds no whole disk";
        break;
      case NewFile::kUnreadable:
        why = "cannot be read";
        break;
      case NewFile::kReady:
        break;
    }
    pending.NewStart();
    tell(what + "; the file found there " + why +
         ", so the guest starts again on the image it knows: the file is switched in once it can "
         "be, under a DOS started now only if it is laid out as the disk that DOS reads, and "
         "otherwise at a later reset of the machine");
    return true;
  }
  switch (found) {
    case NewFile::kUnreadable:
      return true;  // said by the look that found nothing there; calls in between are served
    case NewFile::kComparing:
      return true;
    case NewFile::kChanging:
      if (!pending.told_changing && check != FileCheck::kNotDue && may_promise) {
        pending.told_changing = true;
        tell(what +
             "; it is still being written, and is switched in once it has stayed unchanged for "
             "a second");
      }
      return true;
    case NewFile::kNotADisk:
      if (!pending.told_not_a_disk) {
        pending.told_not_a_disk = true;
        tell(what + "; the file found there " + why_not +
             ": it holds no whole disk and is not switched in; nothing is written into it, and "
             "the guest keeps using the image it knows");
      }
      return true;
    case NewFile::kReady:
      break;
  }
  // The guest's unsaved sectors go into the old file first; what is not in the file found there
  // is told with the switch.
  if (disk.IsDirty() && !disk.FlushIfDirty()) return true;
  const std::string not_in_the_file = WritesNotInTheFile(disk);
  // A file that changed again since the last look is judged anew at the next one.
  if (!disk.Reload()) return true;
  NoteHardDiskLoaded(disk);
  pending = PendingSwitch{};
  const bool refreshed = boot || RefreshDosDriveState(&memory, &dos_cds, unit);
  TellDisk(what + "; the guest now uses the file found there" + not_in_the_file +
           (refreshed ? "" : " (no DOS drive on it was found to refresh)"));
  return true;
}

void Machine::Impl::ContinueDiskComparisons() {
  for (const uint8_t unit : {kFirstHardDiskUnit, kSecondHardDiskUnit}) {
    devices::HardDiskDevice& disk = unit == kFirstHardDiskUnit ? hdd0 : hdd1;
    bool& told = told_undecided[unit == kFirstHardDiskUnit ? 0 : 1];
    // What the guest's writes, its disk calls and DOS's calls of the last run of ticks decided.
    TellBroughtUpToDate(disk);
    if (!disk.ContinueComparison())
      RecordDiskWriteFailure("failed to write " + disk.path().string());
    if (!disk.Comparing()) {
      told = false;
      continue;
    }
    // A verdict that cannot be reached keeps the writes, and says so.
    if (!told && disk.ComparingFor() >= kTellUndecidedAfter && disk.UndecidedSectorCount() != 0) {
      told = true;
      const bool cut_short = disk.WhyNoVerdict() == devices::HardDiskDevice::NoVerdict::kCutShort;
      TellDisk(DiskName(disk, unit) +
               (cut_short ? " " + NoVerdictText(disk, false)
                          : std::string(" keeps being changed by another program")) +
               ": until it is known whether it holds the disk the guest knows, what the guest "
               "writes waits in memory (" +
               UndecidedWritesText(disk.UndecidedSectorCount()) + " yet)");
    }
  }
}

bool Machine::Impl::FlushHardDiskNow(devices::HardDiskDevice& disk, std::string& error,
                                     std::chrono::steady_clock::time_point deadline, bool at_end) {
  error.clear();
  const bool flushed = disk.FlushNow(deadline, at_end);
  TellBroughtUpToDate(disk);
  if (!flushed) {
    error = "failed to flush disk image";
    RecordDiskWriteFailure(error + " " + disk.path().string());
    return false;
  }
  // What the file holds is nobody's to vouch for while it is undecided: a reader would read half
  // a copy, and the guest's writes may be undone by it. As the run ends nobody reads it here any
  // more: only what the guest wrote and is not in the file fails the write-back, and the rest is
  // told as the machine goes (UndecidedWrites).
  if (disk.WhyNoVerdict() != devices::HardDiskDevice::NoVerdict::kNone) {
    const size_t missing = UndecidedSectors(disk);
    if (at_end && missing == 0) return true;
    error = "the image file " + NoVerdictText(disk, at_end) + UndecidedWritesTail(missing);
    return false;
  }
  return true;
}

std::chrono::steady_clock::time_point Machine::Impl::EndDeadline() {
  if (end_deadline) return *end_deadline;
  using Flushed = devices::HardDiskDevice::Flushed;
  const auto deadline = std::chrono::steady_clock::now() + kFlushWaitForAFileBeingWritten;
  end_deadline = deadline;
  std::vector<devices::HardDiskDevice*> disks;
  for (devices::HardDiskDevice* disk : {&hdd0, static_cast<devices::HardDiskDevice*>(&hdd1)}) {
    if (disk->IsPresent() && !disk->IsReadOnly()) disks.push_back(disk);
  }
  // The one wait, for both disks together: every round looks at both paths before either
  // comparison reads, and reads a piece of each, so that neither disk, waited for or compared
  // until the deadline, keeps the other from being looked at (a copy put back or renamed over it
  // during the wait is compared and brought up to date). A write that fails here fails again in
  // the disk's own flush after this, which tells it.
  while (std::chrono::steady_clock::now() < deadline) {
    for (devices::HardDiskDevice* disk : disks) disk->LookNow(true);
    bool reading = false;
    bool waiting = false;
    for (devices::HardDiskDevice* disk : disks) {
      const Flushed left =
          disk->FlushRound(deadline, true, devices::HardDiskDevice::kCompareBytesPerCall);
      reading = reading || left == Flushed::kReading;
      waiting = waiting || left == Flushed::kWaitingForWriter;
      TellBroughtUpToDate(*disk);
    }
    if (!reading && !waiting) break;
    if (!reading) std::this_thread::sleep_for(devices::HardDiskDevice::kFlushRoundPause);
  }
  // The wait is over: the disks' own flushes after it (the front end's write-back, the machine's
  // destruction) write what it decided and look at nothing new, so that what they report is what
  // the end found.
  end_deadline = std::min(deadline, std::chrono::steady_clock::now());
  return *end_deadline;
}

void Machine::Impl::TellBroughtUpToDate(devices::HardDiskDevice& disk) {
  const size_t sectors = disk.TakeSectorsBroughtUpToDate();
  if (sectors == 0) return;
  TellDisk(DiskName(disk, UnitOf(disk)) +
           " held the disk the guest knows as it stood before some of the guest's latest writes "
           "(a copy put back): it was brought up to date, " +
           std::to_string(sectors) + (sectors == 1 ? " sector" : " sectors") +
           " the guest wrote since " + (sectors == 1 ? "was" : "were") + " written back into it");
}

void Machine::Impl::AtDosSafePoint() {
  dos_since_boot = true;
  if (hdd0.IsPresent()) SwitchChangedHardDisk(hdd0, kFirstHardDiskUnit, SwitchPoint::kDosSafePoint);
  if (hdd1.IsPresent() && !hdd1_attached_by_caller)
    SwitchChangedHardDisk(hdd1, kSecondHardDiskUnit, SwitchPoint::kDosSafePoint);
  if (hdd1.copier) UpdateSecondDiskCopyIfClean();
}

void Machine::Impl::AtBootstrap() {
  dos_since_boot = false;
  hdd0.ForgetLayoutReadByGuest();
  hdd1.ForgetLayoutReadByGuest();
  if (hdd0.IsPresent()) SwitchChangedHardDisk(hdd0, kFirstHardDiskUnit, SwitchPoint::kBootstrap);
  if (hdd1.IsPresent() && !hdd1_attached_by_caller)
    SwitchChangedHardDisk(hdd1, kSecondHardDiskUnit, SwitchPoint::kBootstrap);
}

void Machine::Impl::UpdateSecondDiskCopyIfClean() {
  CopiedHardDisk& disk = hdd1;
  if (!disk.copier->Pending() || !disk.IsPresent() || disk.IsDirty() || disk.ChangeSeen()) return;
  const auto now = std::chrono::steady_clock::now();
  if (now - copy_drives_found >= std::chrono::seconds(1)) {
    copy_dos_drives = FindDosDrivesOnUnit(&memory, &dos_cds, kSecondHardDiskUnit);
    copy_drives_found = now;
  }
  // Without a DOS drive on the disk nothing tells whether a write is half done.
  if (copy_dos_drives.empty() || DosHoldOnDrives(copy_dos_drives).unwritten_sectors) return;
  // Every write of the guest reached the file at once: the file now holds what memory holds,
  // unless another writer changed it since the last look.
  if (disk.ChangedOutside()) return;
  disk.copier->Update(disk.data(), disk.FileStamp());
}

void Machine::Impl::NoteHardDiskLoaded(devices::HardDiskDevice& disk) {
  if (&disk == &hdd1 && hdd1.copier) hdd1.copier->NoteLoad(hdd1.data());
  if (disk.LayoutReadByGuest() && !dos_since_boot &&
      FindDosDrivesOnUnit(&memory, &dos_cds, UnitOf(disk)).empty()) {
    disk.ForgetLayoutReadByGuest();
  }
}

Machine::DiskCopyReader Machine::KeepCleanSecondDiskCopy() {
  CopiedHardDisk& disk = impl_->hdd1;
  if (!disk.IsPresent()) return {};
  if (!disk.copier) disk.copier = std::make_unique<CleanDiskCopier>(disk.data());
  return [copy = disk.copier->copy()](const std::function<bool(const utils::FileStamp&)>& wanted,
                                      std::vector<uint8_t>& bytes, utils::FileStamp& file) {
    return copy->ReadIf(wanted, bytes, file);
  };
}

bool Machine::SecondDiskCopyWaits() {
  CopiedHardDisk& disk = impl_->hdd1;
  if (!disk.IsPresent() || !disk.copier) return false;
  const bool updated = disk.copier->UpdatedSinceAsked();
  // A copy stands for the file at the path only while that is the file the guest writes.
  return !updated && disk.copier->Behind() && !disk.ChangedOutside();
}

void Machine::EjectHardDisk() {
  impl_->hdd0.Eject();
  BiosIntContext& b = impl_->bios;
  b.hdd_seek_test_active = b.hdd_settle_active = b.hdd_spinup_pending = false;
  b.hdd_spun_up = b.hdd_not_ready_reported = false;
  RamWrite8(impl_->memory, kBdaHardDiskCount, 0);
  RamWrite8(impl_->memory, kBdaDiskReady, 0);
}

bool Machine::HasHardDisk() const { return impl_->hdd0.IsPresent(); }

bool Machine::GetHardDiskInfo(uint8_t drive, HardDiskInfo& out) const {
  out = HardDiskInfo{};
  const devices::HardDiskDevice* d = Drive(impl_, drive);
  if (d == nullptr || !d->IsPresent()) return false;
  FillCommon(*d, out);
  const devices::DiskGeometry g = d->geometry();
  out.cylinders = g.cylinders;
  out.heads = g.heads;
  out.sectors_per_track = g.sectors_per_track;
  return true;
}

namespace {

bool FlushHardDisk(Machine::Impl* m, uint8_t drive, std::string& error, bool at_end) {
  error.clear();
  devices::HardDiskDevice* d = Drive(m, drive);
  if (d == nullptr || !d->IsPresent()) {
    error = "drive not present";
    return false;
  }
  if (d->IsReadOnly()) return true;
  // While the run goes on the caller holds the machine, and with it the guest and the window:
  // what the file holds now decides, and a file still being written is not waited for.
  const auto deadline =
      at_end ? m->EndDeadline() : std::chrono::steady_clock::now() + kFlushWaitForAFileBeingWritten;
  return m->FlushHardDiskNow(*d, error, deadline, at_end);
}

}  // namespace

bool Machine::FlushHardDiskImage(uint8_t drive, std::string& error) {
  return FlushHardDisk(impl_, drive, error, false);
}

bool Machine::FlushHardDiskImageAtEnd(uint8_t drive, std::string& error) {
  return FlushHardDisk(impl_, drive, error, true);
}

bool Machine::ReloadHardDiskImage(uint8_t drive, std::string& error) {
  error.clear();
  devices::HardDiskDevice* d = Drive(impl_, drive);
  if (d == nullptr || !d->IsPresent()) {
    error = "drive not present";
    return false;
  }
  if (d->path().empty()) {
    error = "drive has no image path";
    return false;
  }
  const std::string path = d->path().string();
  if (!d->LoadImage(path, d->IsReadOnly())) {
    error = "failed to reload disk image";
    return false;
  }
  impl_->NoteHardDiskLoaded(*d);
  return true;
}

bool Machine::ReadHardDiskBytes(uint8_t drive, uint64_t offset, uint32_t length,
                                std::vector<uint8_t>& out) const {
  out.clear();
  const devices::HardDiskDevice* d = Drive(impl_, drive);
  if (d == nullptr || !d->IsPresent() || length == 0) return false;
  const uint64_t capacity = d->SectorCount() * devices::kSectorBytes;
  if (offset >= capacity || length > capacity - offset) return false;
  const uint64_t first = offset / devices::kSectorBytes;
  const uint64_t last = (offset + length - 1) / devices::kSectorBytes;
  std::vector<uint8_t> sectors((last - first + 1) * devices::kSectorBytes);
  if (!d->ReadSectors(first, static_cast<uint32_t>(last - first + 1), sectors.data())) return false;
  const size_t skip = offset % devices::kSectorBytes;
  out.assign(sectors.begin() + skip, sectors.begin() + skip + length);
  return true;
}

bool Machine::WriteHardDiskBytes(uint8_t drive, uint64_t offset, const std::vector<uint8_t>& data,
                                 std::string& error) {
  error.clear();
  devices::HardDiskDevice* d = Drive(impl_, drive);
  if (d == nullptr || !d->IsPresent()) {
    error = "drive not present";
    return false;
  }
  if (d->IsReadOnly()) {
    error = "drive is read-only";
    return false;
  }
  if (data.empty()) {
    error = "empty write body";
    return false;
  }
  const uint64_t capacity = d->SectorCount() * devices::kSectorBytes;
  if (offset >= capacity || data.size() > capacity - offset) {
    error = "write range out of bounds";
    return false;
  }
  const uint64_t first = offset / devices::kSectorBytes;
  const uint64_t last = (offset + data.size() - 1) / devices::kSectorBytes;
  if (last - first > 0xFFFFFFFEull) {
    error = "invalid sector span";
    return false;
  }
  // The caller is told the bytes are on the disk only when they reach its file: one another
  // program wrote into holds another disk, and the write would only stay in memory until that
  // disk is switched in; one another program is still writing may hold either.
  const char* const kWrittenByAnother =
      "the image file was changed by another program: nothing is written into it until the disk "
      "found there is switched in";
  const char* const kBeingWritten =
      "the image file is being changed by another program: nothing is written into it until it "
      "is known whether it holds the disk the guest knows";
  const uint32_t count = static_cast<uint32_t>(last - first + 1);
  switch (d->LookBeforeWrite(first, count)) {
    case devices::HardDiskDevice::WriteOutlook::kWritable:
      break;
    case devices::HardDiskDevice::WriteOutlook::kAnotherDisk:
      error = kWrittenByAnother;
      return false;
    case devices::HardDiskDevice::WriteOutlook::kUndecided:
      error = kBeingWritten;
      return false;
  }
  std::vector<uint8_t> sectors(size_t{count} * devices::kSectorBytes);
  if (!d->ReadSectors(first, count, sectors.data())) {
    error = "failed to read target sectors";
    return false;
  }
  std::copy(data.begin(), data.end(), sectors.begin() + offset % devices::kSectorBytes);
  if (!d->WriteSectors(first, count, sectors.data())) {
    error = "failed to write target sectors";
    return false;
  }
  if (!d->FlushIfDirty()) {
    error = "failed to flush disk image";
    impl_->RecordDiskWriteFailure(error + " " + d->path().string());
    return false;
  }
  // Another program's write into these very sectors between the look above and the write.
  if (d->WritesHeld()) {
    error = kWrittenByAnother;
    return false;
  }
  if (d->IsDirty()) {
    error = kBeingWritten;
    return false;
  }
  return true;
}

uint64_t Machine::GetDiskWriteFailureCount() const { return impl_->disk_write_failures; }
std::string Machine::GetLastDiskWriteError() const { return impl_->last_disk_write_error; }

}  // namespace quarnix::machine
