#pragma once

#include <chrono>
#include <filesystem>
#include <string>

#include "devices/disk_image.h"

namespace quarnix::devices {

// A hard disk whose whole image file is held in memory, with a fixed 16-head, 63-sector
// geometry. Written sectors are put back into the attached file in place by FlushIfDirty; a
// change of that file by another program, or another file put at its path, is noticed and
// loaded by ReloadIfChanged, however often the guest writes.
class HardDiskDevice : public DiskImage {
 public:
  static constexpr uint32_t kHeads = 16;
  static constexpr uint32_t kSectorsPerTrack = 63;
  static constexpr uint32_t kSectorsPerCylinder = kHeads * kSectorsPerTrack;
  static constexpr std::chrono::nanoseconds kChangeCheckInterval = std::chrono::milliseconds(400);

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
  // old one meanwhile (into its own file: FlushIfDirty).
  FileCheck CheckFile();
  // CheckFile has seen a change since the image was loaded.
  bool ChangeSeen() const { return seen_change_ != FileCheck::kUnchanged; }
  // Reads the file at the path anew; the guest's unsaved sectors go into the old file first
  // (false, and nothing loaded, when they cannot).
  bool Reload();
  // CheckFile, and Reload when the file changed. `replaced` tells whether another file took the
  // old one's place.
  bool ReloadIfChanged(bool* reloaded = nullptr, bool* replaced = nullptr);
  // What CheckFile looks at, without waiting for its interval: true when another program
  // changed the file or put another file at its path (false when the path cannot be read).
  bool ChangedOutside(bool* replaced = nullptr) const;
  // Since the device last wrote the guest's sectors into its file (a large value before any).
  std::chrono::nanoseconds SinceLastWrite() const;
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
  bool LoadFile(const std::filesystem::path& path, bool read_only);
  bool ApplyImage(std::vector<uint8_t>& bytes);

  std::chrono::steady_clock::time_point last_check_{};
  std::chrono::steady_clock::time_point last_write_{};
  bool guest_read_ = false;
  FileCheck seen_change_ = FileCheck::kUnchanged;  // kChanged or kReplaced once seen
};

}  // namespace quarnix::devices
