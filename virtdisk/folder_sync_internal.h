#pragma once

// The synchroniser's class and the pieces of a pass that tests reach directly. Internal to
// libquarnix_virtdisk.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <span>
#include <string>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "virtdisk/fat16_builder_internal.h"
#include "virtdisk/folder_sync.h"
#include "virtdisk/host_files.h"

namespace quarnix::virtdisk {
namespace internal {

// One file on one side of the merge.
struct FileVersion {
  uint64_t content_hash = 0;
  int64_t time = 0;  // packed FAT date and time (PackDosStamp), local time, 2-second steps
  uint32_t size = 0;
  uint16_t first_cluster = 0;
};

uint64_t Combine(uint64_t seed, uint64_t value);

// Host path (relative) of an image path: its deepest recorded prefix as the host names it, the
// rest as the image stores it.
std::filesystem::path ResolveHostRel(const std::string& image_rel, const ImageRecord& record);

struct HostFile {
  FileVersion version;
  std::filesystem::path rel;
  FileIdentity identity;
};

struct HostScan {
  std::unordered_map<std::string, HostFile> files;              // by key
  std::unordered_set<std::string> unreadable;                   // keys whose contents are unknown
  std::unordered_map<std::string, std::filesystem::path> dirs;  // by key
  ImageRecord plan_record;          // the short names a build of the folder as it is would give
  std::vector<std::string> notes;   // host entries a build would leave out
  uint64_t signature = 0;
  int64_t started_ns = 0;           // when the scan began (NowNs)
  std::string error;
};

// A file changed just before a scan may change again without its time moving: its size and time
// prove nothing, only its bytes do.
inline bool Racy(const FileIdentity& id, int64_t scan_started_ns) {
  return utils::RacyStamp(id, scan_started_ns);
}

// Scans the host folder as the builder sees it. A file whose inode, size and last-write time are
// what they were at the previous scan, and that did not change just before it, keeps its hash
// without being read again; others are hashed while streaming.
class HostScanner {
 public:
  // Files larger than `largest_file` bytes are left out as the builder leaves them out.
  bool Scan(const std::filesystem::path& folder, uint64_t largest_file, HostScan& out);
  void Forget() { cache_.clear(); }

 private:
  struct Cached {
    FileIdentity identity;
    uint64_t hash = 0;
  };
  std::unordered_map<std::string, Cached> cache_;  // by host relative path
};

// What a merge compares each side against: the versions both sides held at the end of the last
// pass, and what the image held then.
struct Baseline {
  std::unordered_map<std::string, FileVersion> versions;  // by key
  std::unordered_set<std::string> image_files;            // keys
  std::unordered_set<std::string> image_dirs;             // keys, the root ("") included
  ImageRecord record;                                     // image path -> host path
  bool have_record = false;
};

// A host file the synchroniser wrote itself, as it wrote it: while the host file is still this,
// its time is the time of the copy, not of a change on the host.
struct OwnCopy {
  FileIdentity identity;
  uint64_t hash = 0;
};

}  // namespace internal

class FolderSyncManager final : public IFolderSyncManager {
 public:
  FolderSyncManager() = default;
  ~FolderSyncManager() override;

  void Start(const std::filesystem::path& image_path, const std::filesystem::path& host_folder,
             uint32_t interval_ms) override;
  void Stop() override;
  void SyncNow() override;
  bool IsRunning() const override;
  FolderSyncReport LastReport() const override;
  void HoldRebuilds(bool held) override { rebuilds_held_.store(held); }
  void MergeReleasedImage() override;
  bool WantsImageCopy() const override { return copy_wanted_.load(); }
  void SetImageCopyReader(ImageCopyReader reader) override;

 private:
  struct ImageView;
  struct MergeOutcome;
  enum class PassEnd { kReported, kQuiet };
  enum class ReplacedState { kNone, kHeld, kWait, kMerged };

  void Worker();
  void RunPass();
  PassEnd DoSync(FolderSyncReport& report);
  bool Settled(const internal::FileIdentity& identity, bool stable, int64_t started_ns);
  bool HostChanged(const internal::HostScan& host) const;
  // The owner's copy that stands for the file `at_path` now, into `bytes` with its state in
  // `copied`, when it is newer than what was merged last; false otherwise.
  bool ReadCopyOf(const internal::FileIdentity& at_path, std::vector<uint8_t>& bytes,
                  internal::FileIdentity& copied);
  ReplacedState CheckReplacedImage(const internal::HostScan& host, int64_t started_ns,
                                   FolderSyncReport& report);
  MergeOutcome Merge(const ImageView& image, const internal::HostScan& host,
                     internal::Baseline& base, bool remember);
  void Remember(const internal::BuildRecord& build);

  std::filesystem::path image_path_;
  std::filesystem::path host_folder_;
  uint32_t interval_ms_ = 5000;
  std::chrono::nanoseconds settle_{std::chrono::seconds(1)};
  std::atomic<bool> stop_{false};
  std::atomic<bool> rebuilds_held_{false};
  std::thread worker_;
  std::mutex wait_mutex_;
  std::condition_variable wake_;
  std::mutex sync_mutex_;

  // Remembered between passes, under sync_mutex_.
  internal::Baseline agreed_;
  std::unordered_map<std::string, internal::OwnCopy> own_copies_;  // by key
  internal::FileIdentity last_image_;  // the image as the last pass that merged saw it
  uint64_t last_signature_ = 0;
  bool merge_next_ = false;  // the last pass changed the host folder itself, or waited
  internal::HostScanner scanner_;
  // An image the guest may still be writing: seen first at `quiet_since_`, unchanged since.
  internal::FileIdentity quiet_image_;
  std::chrono::steady_clock::time_point quiet_since_{};

  // The image a rebuild replaced. A write that reached it after the pass read it is in no other
  // file; the next pass merges it from here.
  struct Replaced {
    internal::Fd fd;
    internal::FileIdentity identity;   // when it was read
    internal::FileIdentity last_seen;  // at the last look
    internal::Baseline base;           // what it held when it was read
  };
  Replaced replaced_;
  // The owner vouches that nothing writes to the replaced image and that no file is open on the
  // drive (MergeReleasedImage): it is merged however recently it was written, and rebuilds are
  // not held.
  bool released_ = false;

  // Where the owner's copies are read, and whether passes want one.
  std::mutex copy_mutex_;
  ImageCopyReader copy_reader_;
  std::atomic<bool> copy_wanted_{false};

  mutable std::mutex report_mutex_;
  FolderSyncReport report_;
};

}  // namespace quarnix::virtdisk
