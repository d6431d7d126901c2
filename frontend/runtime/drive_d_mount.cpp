#include "frontend/runtime/drive_d_mount.h"

#include <chrono>
#include <iostream>
#include <system_error>
#include <thread>

#include "machine/machine.h"
#include "virtdisk/fat16_builder.h"
#include "virtdisk/folder_sync.h"

namespace quarnix::frontend::gui {
namespace {

namespace fs = std::filesystem;

// The folder's path ending in its own name: "games/" and "games/." become "games", "." the
// absolute path of the working folder.
fs::path NamedFolder(const std::string& folder) {
  const auto named = [](fs::path p) {
    p = p.lexically_normal();
    if (!p.has_filename()) p = p.parent_path();
    return p;
  };
  fs::path p = named(folder);
  if (p.empty() || p.filename() == "." || p.filename() == "..") {
    std::error_code ec;
    p = named(fs::absolute(folder, ec));
  }
  return p;
}

}  // namespace

fs::path DriveDImagePath(const std::string& folder, const std::string& hdimg_path) {
  if (!hdimg_path.empty()) return fs::path(hdimg_path).parent_path() / "drive_d.img";
  const fs::path named = NamedFolder(folder);
  return named.parent_path() / (named.filename().string() + ".img");
}

DriveDMount::DriveDMount() = default;
DriveDMount::~DriveDMount() { Release(); }

void DriveDMount::Release(machine::Machine* machine) {
  if (folder_sync_) {
    // What the guest wrote since the last pass reaches the folder now: the next start builds
    // drive D from the folder alone. The synchroniser takes guest changes only from an image
    // that has been quiet for its settle time, so a write of the guest's last moments is waited
    // out first. An image the guest still held when the synchroniser replaced it is let go now,
    // so that its last writes are taken too.
    std::error_code ec;
    const auto age = fs::file_time_type::clock::now() - fs::last_write_time(image_, ec);
    if (machine != nullptr && watch_.watching() && watch_.AttachPending(*machine, logger_)) {
      std::this_thread::sleep_for(kFolderSyncSettle + std::chrono::milliseconds(20));
    } else if (!ec && age >= fs::file_time_type::duration::zero() && age < kFolderSyncSettle) {
      std::this_thread::sleep_for(kFolderSyncSettle - age + std::chrono::milliseconds(20));
    }
    folder_sync_->SyncNow();
    TellSyncReport(logger_);
    folder_sync_.reset();
  }
  watch_.Clear();
}

void DriveDMount::Poll(uint64_t now_ms, machine::Machine& machine, MachineMutex& machine_mutex,
                       const RuntimeLogger& logger) {
  if (!watch_.watching()) return;
  watch_.Poll(now_ms, machine, machine_mutex, logger);
  if (now_ms < next_report_ms_) return;
  next_report_ms_ = now_ms + kDriveDPollMs;
  // An image rebuilt while the guest has files open on the drive could not be attached before
  // they are closed, and would then lack what the guest wrote into them meanwhile: no image is
  // built then, and the guest's writes reach the folder from the image it has.
  uint32_t open_files = 0;
  const bool copy_wanted = folder_sync_->WantsImageCopy();
  bool copy_waits = false;
  {
    std::lock_guard lock(machine_mutex);
    open_files = machine.DosOpenFilesOnHardDisk(1);
    // While the guest writes the drive without pause, the synchroniser takes its changes from
    // the copy the machine keeps of it as it stood when DOS had last written out all it changed
    // there.
    if (copy_wanted) copy_waits = machine.SecondDiskCopyWaits();
  }
  folder_sync_->HoldRebuilds(open_files != 0);
  TellCopyWait(copy_waits, now_ms, logger);
  TellSyncReport(logger);
}

void DriveDMount::TellCopyWait(bool waits, uint64_t now_ms, const RuntimeLogger& logger) {
  if (!waits) {
    copy_waiting_since_ms_ = 0;
    return;
  }
  if (copy_waiting_since_ms_ == 0) copy_waiting_since_ms_ = now_ms;
  if (told_copy_waits_ || now_ms - copy_waiting_since_ms_ < kCopyWaitTellMs) return;
  told_copy_waits_ = true;
  LogInfo(logger,
          "drive D: the guest has been writing the drive for {} s without a moment at which DOS "
          "had written out all it changed there (looked for at the start of each DOS call): what "
          "it wrote since is not in the folder yet, and reaches it at the first such moment or "
          "once the guest has not written the drive for a second; host changes wait as well",
          (now_ms - copy_waiting_since_ms_) / 1000);
}

void DriveDMount::TellSyncReport(const RuntimeLogger& logger) {
  const virtdisk::FolderSyncReport report = folder_sync_->LastReport();
  if (report.rebuild_held != told_rebuild_held_) {
    told_rebuild_held_ = report.rebuild_held;
    if (told_rebuild_held_) {
      LogInfo(logger,
              "drive D: host changes wait while the guest holds files open on the drive: the "
              "image is rebuilt once it has closed them; what it writes meanwhile reaches the "
              "folder as before");
    }
  }
  if (report.error != told_error_) {
    told_error_ = report.error;
    if (!report.error.empty()) {
      std::cerr << "  WARNING: drive D: " << report.error << "\n";
      if (logger) logger->warn(FormatRuntimeLog("drive D: sync problem: {}", report.error));
    }
  }
  for (const std::string& note : report.notes) {
    if (!told_notes_.insert(note).second) continue;
    std::cerr << "  WARNING: not on drive D: " << note << "\n";
    if (logger) logger->warn(FormatRuntimeLog("drive D: file not in step: {}", note));
  }
}

int DriveDMount::Check(const DriveDRequest& request, const RuntimeLogger& logger) {
  const uint64_t size = request.mounted_size;
  if (size == 0) {
    std::cerr << "--mount-folder requires --mounted-size (e.g. --mounted-size 32M)\n";
    return 2;
  }
  if (size > kMaxDriveDBytes) {
    std::cerr << "--mounted-size exceeds DOS 3.3 limit for mounted FAT16 drive D: " << size
              << " bytes requested, max " << kMaxDriveDBytes << " bytes (32M).\n"
              << "Use --mounted-size 32M or smaller.\n";
    LogError(logger, "mounted-size {} exceeds DOS 3.3 limit {} for drive D:", size,
             kMaxDriveDBytes);
    return 2;
  }
  std::error_code ec;
  if (!fs::is_directory(request.folder, ec)) {
    std::cerr << "mount-folder does not exist or is not a directory: " << request.folder << "\n";
    return 2;
  }
  const std::unique_ptr<virtdisk::IFatImageBuilder> builder = virtdisk::CreateFat16Builder();
  const uint64_t used = builder->MeasureFolderSize(request.folder);
  if (used > size) {
    std::cerr << "mount-folder content (" << used << " bytes) exceeds --mounted-size (" << size
              << " bytes). Aborting.\n";
    LogError(logger, "mount-folder {} size {} > mounted-size {}", request.folder, used, size);
    return 3;
  }
  // A size FAT16 cannot lay out fails the build: said as the build says it, before any file is
  // made.
  std::string size_error;
  if (!builder->CheckImageSize(size, size_error)) {
    std::cerr << "Failed to build FAT16 image: " << size_error << "\n";
    LogError(logger, "FAT16 build failed: {}", size_error);
    return 14;
  }
  checked_used_bytes_ = used;
  return 0;
}

int DriveDMount::Start(const DriveDRequest& request, machine::Machine& machine,
                       const RuntimeLogger& logger, uint64_t now_ms) {
  if (!checked_used_bytes_) {
    if (const int code = Check(request, logger); code != 0) return code;
  }
  const uint64_t used = *checked_used_bytes_;
  const uint64_t size = request.mounted_size;
  std::unique_ptr<virtdisk::IFatImageBuilder> builder = virtdisk::CreateFat16Builder();
  const fs::path image = DriveDImagePath(request.folder, request.hdimg_path);
  LogInfo(logger, "Building FAT16 image from {} ({} bytes used / {} allocated) -> {}",
          request.folder, used, size, image.string());
  std::cout << "  Building FAT16 image: " << image << std::endl;
  if (!builder->Build(request.folder, image, size)) {
    std::cerr << "Failed to build FAT16 image: " << builder->LastError() << "\n";
    LogError(logger, "FAT16 build failed: {}", builder->LastError());
    return 14;
  }
  for (const std::string& skipped : builder->SkippedFiles()) {
    std::cerr << "  WARNING: skipped during FAT16 build: " << skipped << "\n";
    LogInfo(logger, "FAT16 build skipped file: {}", skipped);
    told_notes_.insert(skipped);
  }
  LogInfo(logger, "Attaching drive D: image {}", image.string());
  if (!machine.AttachSecondHardDiskImage(image.string(), false)) {
    std::cerr << "Failed to attach drive D: image: " << image << "\n";
    LogError(logger, "Failed to attach second HDD image: {}", image.string());
    return 15;
  }
  if (request.static_mount) {
    LogInfo(logger,
            "mount-folder-static enabled; drive D: reattach polling and background sync "
            "disabled");
    return 0;
  }
  image_ = image;
  logger_ = logger;
  machine.SetSecondHardDiskAttachedByCaller(true);
  folder_sync_ = virtdisk::CreateFolderSyncManager();
  // The synchroniser reads the machine's copy on its own thread, with no lock of the machine's.
  folder_sync_->SetImageCopyReader(machine.KeepCleanSecondDiskCopy());
  folder_sync_->Start(image, request.folder, kFolderSyncIntervalMs);
  watch_.Watch(image, now_ms, folder_sync_.get());
  return 0;
}

void DriveDImageWatch::Watch(const fs::path& image, uint64_t now_ms,
                             virtdisk::IFolderSyncManager* folder_sync) {
  image_ = image;
  folder_sync_ = folder_sync;
  next_poll_ms_ = now_ms + kDriveDPollMs;
  told_no_dos_drive_ = false;
  told_files_open_ = false;
}

bool DriveDImageWatch::Poll(uint64_t now_ms, machine::Machine& machine, MachineMutex& machine_mutex,
                            const RuntimeLogger& logger) {
  if (image_.empty() || now_ms < next_poll_ms_) return false;
  next_poll_ms_ = now_ms + kDriveDPollMs;
  std::lock_guard lock(machine_mutex);
  switch (machine.CheckSecondHardDiskImage(kFolderSyncSettle)) {
    case machine::Machine::SecondDiskChange::kNone:
    case machine::Machine::SecondDiskChange::kGuestBusy:
      return false;
    case machine::Machine::SecondDiskChange::kFilesOpen:
      if (!told_files_open_) {
        told_files_open_ = true;
        LogInfo(logger,
                "drive D: host changes wait while the guest holds files open on the drive: the "
                "rebuilt image is attached once it has closed them; meanwhile the guest keeps "
                "the image it knows, and what it writes there reaches the folder after that");
      }
      return false;
    case machine::Machine::SecondDiskChange::kDosDriveUnknown:
      if (!told_no_dos_drive_) {
        told_no_dos_drive_ = true;
        const std::string why =
            "the image changed, but no DOS drive on the second hard disk can be found to make "
            "DOS forget the old one: the new image waits, and what the guest writes meanwhile "
            "is not copied to the folder";
        std::cerr << "  WARNING: drive D: " << why << "\n";
        if (logger) logger->warn(FormatRuntimeLog("drive D: {}", why));
      }
      return false;
    case machine::Machine::SecondDiskChange::kReady:
      break;
  }
  // The guest cannot write while the lock is held: what it wrote into the old image after the
  // synchroniser replaced it goes into the folder and a new image now, not a few seconds after
  // the attach, when the guest may have written the same file again into the image attached.
  if (folder_sync_ != nullptr) folder_sync_->MergeReleasedImage();
  // The synchroniser replaces the image by renaming a finished file over it, so the file
  // read here is one whole image, the old one or the new one.
  return Attach(machine, logger);
}

bool DriveDImageWatch::AttachPending(machine::Machine& machine, const RuntimeLogger& logger) {
  if (image_.empty() || machine.CheckSecondHardDiskImage(std::chrono::nanoseconds::zero()) ==
                            machine::Machine::SecondDiskChange::kNone) {
    return false;
  }
  return Attach(machine, logger);
}

bool DriveDImageWatch::Attach(machine::Machine& machine, const RuntimeLogger& logger) {
  if (machine.AttachSecondHardDiskImage(image_.string(), false)) {
    told_files_open_ = false;
    LogInfo(logger, "Reattached drive D: after image update {}", image_.string());
    return true;
  }
  LogError(logger, "Failed to reattach drive D: {}", image_.string());
  return false;
}

}  // namespace quarnix::frontend::gui
