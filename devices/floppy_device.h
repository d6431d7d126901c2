#pragma once

#include <optional>
#include <string>
#include <utility>

#include "devices/disk_image.h"

namespace quarnix::devices {

// Drive A: a raw diskette image whose geometry follows from its exact size. Only the sectors
// written are put back into the file, in place (the machine writes them through at once).
class FloppyDevice : public DiskImage {
 public:
  void Reset() override { media_changed_ = false; }
  uint64_t SectorCount() const override {
    if (data_.empty() || bytes_per_sector_ == 0) return 0;
    return static_cast<uint64_t>(sectors_per_track_) * heads_ * cylinders_;
  }

  // Asked for writing, an image whose file can only be read (no write permission, an immutable
  // file, a read-only file system) is attached write-protected, as a diskette with its tab
  // open: the guest's writes get the write-protect error. write_protected_by_host() tells so.
  bool LoadImage(const std::string& path, bool read_only);
  void Eject();

  // True when the file at the image's path is no longer the one the drive last read or wrote,
  // in the state it left it: another program changed it, or put another file (or anything
  // else) in its place. Sectors computed from the old contents must not go into it.
  bool ChangedOnHost() const;
  bool write_protected_by_host() const { return write_protected_by_host_; }
  // True the first time it is asked after an image was attached: one report per change.
  bool FirstNoticeOfHostChange() { return !std::exchange(host_change_noticed_, true); }

  static std::optional<DiskGeometry> DetectGeometry(uint64_t size_bytes);

  bool media_changed() const { return media_changed_; }
  void clear_media_changed() { media_changed_ = false; }

 private:
  void OnFlushed() override { RecordFileState(); }

  bool media_changed_ = false;
  bool write_protected_by_host_ = false;
  bool host_change_noticed_ = false;
};

}  // namespace quarnix::devices
