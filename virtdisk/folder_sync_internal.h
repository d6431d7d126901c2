#pragma once

// The synchroniser's class and the pieces of a pass that tests reach directly. Internal to
// libquarnix_virtdisk.

#include <atomic>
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
  std::filesystem::file_time_type mtime{};
  uint64_t bytes = 0;
};

struct HostScan {
  std::unordered_map<std::string, HostFile> files;              // by key
  std::unordered_set<std::string> unreadable;                   // keys whose contents are unknown
  std::unordered_map<std::string, std::filesystem::path> dirs;  // by key
  ImageRecord plan_record;  // the short names a build of the folder as it is would give
  uint64_t signature = 0;
  std::string error;
};

// Scans the host folder as the builder sees it. A file whose size and last-write time are what
// they were at the previous scan keeps its hash without being read again; others are hashed
// while streaming.
class HostScanner {
 public:
  bool Scan(const std::filesystem::path& folder, HostScan& out);
  void Forget() { cache_.clear(); }

 private:
  struct Cached {
    uint64_t bytes = 0;
    std::filesystem::file_time_type mtime{};
    uint64_t hash = 0;
  };
  std::unordered_map<std::string, Cached> cache_;  // by host relative path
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

  // What the last pass could not do: an error text (empty when it ran to its end) and notes on
  // files it left alone or the builder left out.
  struct PassReport {
    std::string error;
    std::vector<std::string> notes;
  };
  PassReport LastPassReport() const;

 private:
  struct PassState;

  void Worker();
  void RunPass();
  void DoSync(PassReport& report);
  void Remember(const internal::BuildRecord& build);

  std::filesystem::path image_path_;
  std::filesystem::path host_folder_;
  uint32_t interval_ms_ = 5000;
  std::atomic<bool> stop_{false};
  std::thread worker_;
  std::mutex wait_mutex_;
  std::condition_variable wake_;
  std::mutex sync_mutex_;

  // Remembered between passes, under sync_mutex_.
  std::unordered_map<std::string, internal::FileVersion> remembered_;
  std::unordered_set<std::string> last_image_files_;
  std::unordered_set<std::string> last_image_dirs_;
  internal::ImageRecord record_;
  bool have_record_ = false;
  std::filesystem::file_time_type last_image_time_ = std::filesystem::file_time_type::min();
  uint64_t last_image_size_ = 0;
  uint64_t last_signature_ = 0;
  bool merge_next_ = false;  // the last pass changed the host folder itself
  internal::HostScanner scanner_;

  mutable std::mutex report_mutex_;
  PassReport report_;
};

}  // namespace quarnix::virtdisk
