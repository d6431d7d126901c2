#pragma once

// The hard-disk image as the file operations read it. Internal to the remote-control handlers.

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "frontend/remote/runtime_http_env.h"
#include "machine/machine.h"
#include "utils/file_io.h"
#include "virtdisk/fat16_fs.h"

namespace quarnix::frontend::gui {

inline constexpr const char kMustBePausedForHddWrites[] = "machine must be paused for HDD writes";
inline constexpr const char kMustBePausedForFilePatching[] =
    "machine must be paused for file patching";

// The largest reply of a file read: a file whose reply would be larger is refused before its
// reply is made.
inline constexpr uint64_t kMaxFileReplyBytes = 64u << 20;

// What the file reads being answered at once may hold together: the file's bytes and its
// reply. A read counts what it may need while it reads the file, and what it does need once its
// reply is measured; a read whose share is not free waits for it.
class FileReadMemory {
 public:
  static constexpr uint64_t kBytes = 2 * kMaxFileReplyBytes;

  // One read's share, given back when it ends.
  class Share {
   public:
    explicit Share(FileReadMemory& memory) : memory_(memory) {}
    ~Share() { memory_.Give(taken_); }
    Share(const Share&) = delete;
    Share& operator=(const Share&) = delete;
    // Waits until `bytes` (at most kBytes) are free and takes them; false when `give_up` says so
    // first.
    bool Take(uint64_t bytes, const std::function<bool()>& give_up);
    // Keeps `bytes` of what was taken and gives the rest back.
    void Keep(uint64_t bytes);

   private:
    FileReadMemory& memory_;
    uint64_t taken_ = 0;
  };

 private:
  void Give(uint64_t bytes);

  std::mutex mutex_;
  std::condition_variable freed_;
  uint64_t taken_ = 0;
};

// Holds the write lock of `drive` (none for a drive that does not exist) for one request.
std::unique_lock<std::mutex> LockDriveWrites(const RuntimeHttpEnv& env, uint8_t drive);

// A hard disk's image file as loaded for the file routes: its FAT16 volume, or why it has none.
struct LoadedHardDisk {
  std::unique_ptr<virtdisk::Fat16FsImage> fs;  // null when the image holds no FAT16 volume
  std::string fat_error;                       // why fs is null
};

// The image files of the two hard disks as the file routes and the information route read them.
// A whole image is large (200 MiB by default), so each drive's file is loaded by one request at
// a time, and the loaded copy is shared: by the requests that waited for the load, and by every
// later request while the file keeps its device, inode, size and modification time. One copy
// per drive stays loaded for the next request.
class HardDiskImages {
 public:
  // Writes the drive's pending sectors into its image file (on the GUI thread), then gives the
  // image as that file holds it. False with "machine not ready" or "drive not present" when the
  // machine has no such drive; else true with `info` describing the drive and `image` loaded, or
  // null with `error` telling why: the flush's error, "cannot open image file" or "cannot read
  // image file".
  bool Load(const RuntimeHttpEnv& env, uint8_t drive, machine::Machine::HardDiskInfo& info,
            std::shared_ptr<const LoadedHardDisk>& image, std::string& error);

 private:
  struct Drive {
    std::mutex load;  // held by the request that loads the drive, and while its copy is taken
    std::shared_ptr<const LoadedHardDisk> image;  // the fields below under `load`
    std::string path;
    utils::FileStamp stamp;
    // The file was not written within the modification time's granularity before the load, so
    // the same stamp later means the same bytes.
    bool stamp_settled = false;
    std::chrono::steady_clock::time_point began;  // when the load began
  };

  std::array<Drive, 2> drives_;
};

// The loaded image's FAT16 volume: HardDiskImages::Load for `drive`, failing also when the
// image could not be loaded or holds no FAT16 volume.
bool LoadHardDiskFat16Image(const RuntimeHttpEnv& env, uint8_t drive,
                            machine::Machine::HardDiskInfo& info,
                            std::shared_ptr<const LoadedHardDisk>& image, std::string& error);

}  // namespace quarnix::frontend::gui
