#pragma once

// The hard-disk image as the file operations read it. Internal to the remote-control handlers.

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "frontend/remote/runtime_http_env.h"
#include "machine/machine.h"
#include "virtdisk/fat16_fs.h"

namespace quarnix::frontend::gui {

inline constexpr const char kMustBePausedForHddWrites[] = "machine must be paused for HDD writes";
inline constexpr const char kMustBePausedForFilePatching[] =
    "machine must be paused for file patching";

// Holds the write lock of `drive` (none for a drive that does not exist) for one request.
std::unique_lock<std::mutex> LockDriveWrites(const RuntimeHttpEnv& env, uint8_t drive);

// Writes the drive's pending sectors into its image file (on the GUI thread), then reads that
// file whole on the calling thread, without the machine lock. `info` describes the drive.
// False with "machine not ready", "drive not present", the flush's error, "cannot open image
// file" or "cannot read image file".
bool ReadHardDiskImageFile(const RuntimeHttpEnv& env, uint8_t drive,
                           machine::Machine::HardDiskInfo& info, std::vector<uint8_t>& bytes,
                           std::string& error);

// ReadHardDiskImageFile, then the bytes parsed as a FAT16 disk into `fs`.
bool LoadHardDiskFat16Image(const RuntimeHttpEnv& env, uint8_t drive,
                            machine::Machine::HardDiskInfo& info, virtdisk::Fat16FsImage& fs,
                            std::string& error);

}  // namespace quarnix::frontend::gui
