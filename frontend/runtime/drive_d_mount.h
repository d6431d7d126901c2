#pragma once

// Drive D from a host folder: at start-up the folder becomes a FAT16 image attached as the
// machine's second hard disk, and, unless the mount is static, the folder synchroniser keeps
// folder and image in step while the main loop attaches the image again after every change.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include "frontend/runtime/runtime_logging.h"
#include "frontend/runtime/runtime_state.h"
#include "machine/machine.h"

namespace quarnix::virtdisk {
class IFolderSyncManager;
}

namespace quarnix::frontend::gui {

// The options of a run that say what drive D is.
struct DriveDRequest {
  std::string folder;         // --mount-folder
  uint64_t mounted_size = 0;  // --mounted-size; 0 when not given
  bool static_mount = false;  // --mount-folder-static
  std::string hdimg_path;     // --hdimg: the drive-D image goes beside it
};

// DOS 3.3 reads FAT16 drives of at most 32 MiB; the command line accepts more.
inline constexpr uint64_t kMaxDriveDBytes = 33554432;
inline constexpr uint64_t kDriveDPollMs = 500;
inline constexpr uint32_t kFolderSyncIntervalMs = 5000;
// How long the synchroniser wants the image untouched before it takes the guest's changes from
// it: its interval, at most a second.
inline constexpr std::chrono::milliseconds kFolderSyncSettle{1000};
// How long the guest may write the drive with no such moment before the log says that its
// writes wait.
inline constexpr uint64_t kCopyWaitTellMs = 10000;

// Where the image of `folder` is kept: "drive_d.img" in the folder of the --hdimg image when
// one is given, otherwise beside the folder, named after it with ".img" appended. A trailing
// separator or a "." in the folder's path never puts the image inside the folder.
std::filesystem::path DriveDImagePath(const std::string& folder, const std::string& hdimg_path);

// Keeps the machine's second hard disk in step with an image file that the synchroniser
// replaces: at most every 500 ms it asks the machine whether the file at the path is still the
// one the machine last loaded or wrote (the guest's own writes change the file too, and are no
// reason to attach it again) and, when another writer replaced or changed it, attaches it again
// under the machine lock. It waits while DOS has files open on the drive (told once in the log:
// their cluster numbers are the old image's), while the guest wrote the drive within the
// synchroniser's settle time or DOS holds sectors of it not written yet, and while no DOS drive
// on the disk can be found to make DOS forget the old image (told once on standard error and in
// the log): the old image stays attached meanwhile, and the synchroniser takes the guest's writes
// from it once the machine lets it go. When the guest wrote the old image after the
// synchroniser replaced it, the image at the path lacks those writes: the synchroniser merges
// them into the folder and rebuilds the image before it is attached, under the machine lock, so
// that the guest never sees an older copy of a file it has just written. A failed attachment
// keeps the old image attached and is tried again at the next check.
class DriveDImageWatch {
 public:
  // Watches `image`, attached just now, which `folder_sync` (when given) keeps in step with the
  // folder; the first check is 500 ms after `now_ms`.
  void Watch(const std::filesystem::path& image, uint64_t now_ms,
             virtdisk::IFolderSyncManager* folder_sync = nullptr);
  // Once per main-loop iteration; true when it attached the image again.
  bool Poll(uint64_t now_ms, machine::Machine& machine, MachineMutex& machine_mutex,
            const RuntimeLogger& logger);
  // Attaches a replaced image whatever the guest did last: for when the guest has stopped.
  // True when it attached one.
  bool AttachPending(machine::Machine& machine, const RuntimeLogger& logger);
  bool watching() const { return !image_.empty(); }
  void Clear() {
    image_.clear();
    folder_sync_ = nullptr;
  }

 private:
  bool Attach(machine::Machine& machine, const RuntimeLogger& logger);

  std::filesystem::path image_;  // empty: nothing is watched
  virtdisk::IFolderSyncManager* folder_sync_ = nullptr;
  uint64_t next_poll_ms_ = 0;
  bool told_no_dos_drive_ = false;
  bool told_files_open_ = false;  // this wait's reason is in the log
};

class DriveDMount {
 public:
  DriveDMount();
  ~DriveDMount();  // as Release
  DriveDMount(const DriveDMount&) = delete;
  DriveDMount& operator=(const DriveDMount&) = delete;

  // Checks the size and the folder before anything is built, so that a start refused here has
  // made no file: 0, or the exit code after the failure was reported on standard error and in
  // the log: 2 (no or too large size, no such folder), 3 (the folder's files do not fit), 14 (a
  // size FAT16 cannot lay out, as a failed build says it).
  int Check(const DriveDRequest& request, const RuntimeLogger& logger);
  // Start-up with a mounted folder: checks the request (unless Check passed it), builds the
  // image, attaches it as the second hard disk and, unless the mount is static, starts the
  // synchroniser and the watch. 0, or an exit code of Check, 14 (the build failed) or 15 (the
  // image does not attach). Runs before the emulation thread exists.
  int Start(const DriveDRequest& request, machine::Machine& machine, const RuntimeLogger& logger,
            uint64_t now_ms);

  // The watch of the image; the synchroniser's rebuilds held while DOS has files open on the
  // drive (told once in the log); a guest that writes the drive without pause and never gives a
  // moment to bring the machine's copy of it up to date for the synchroniser (told once in the
  // log); what the synchroniser could not do, told once on standard error and in the log.
  // Nothing for a static mount.
  void Poll(uint64_t now_ms, machine::Machine& machine, MachineMutex& machine_mutex,
            const RuntimeLogger& logger);
  // Ends the mount after the guest has stopped: a replaced image the guest was too busy to take
  // is attached to `machine` (when given), one last pass of the synchroniser carries the guest's
  // latest changes to the folder and tells what it could not do, then "fat-sync" ends and the
  // watch stops.
  void Release(machine::Machine* machine = nullptr);

 private:
  void TellSyncReport(const RuntimeLogger& logger);
  // Says once when the guest has written the drive for kCopyWaitTellMs with no moment to bring
  // the copy up to date (`waits`: none since the last look).
  void TellCopyWait(bool waits, uint64_t now_ms, const RuntimeLogger& logger);

  DriveDImageWatch watch_;
  std::unique_ptr<virtdisk::IFolderSyncManager> folder_sync_;
  std::filesystem::path image_;
  RuntimeLogger logger_;
  uint64_t next_report_ms_ = 0;
  std::string told_error_;
  std::set<std::string> told_notes_;  // the build's skipped files included
  std::optional<uint64_t> checked_used_bytes_;  // what the folder's files need, once checked
  bool told_rebuild_held_ = false;
  uint64_t copy_waiting_since_ms_ = 0;  // 0: no copy waits
  bool told_copy_waits_ = false;
};

}  // namespace quarnix::frontend::gui
