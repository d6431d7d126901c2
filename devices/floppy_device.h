#pragma once

#include <optional>
#include <string>

#include "devices/disk_image.h"

namespace quarnix::devices {

// Drive A: a raw diskette image whose geometry follows from its exact size. Guest writes stay
// in memory until the image is flushed; only the sectors written are put back into the file.
class FloppyDevice : public DiskImage {
 public:
  void Reset() override { media_changed_ = false; }
  uint64_t SectorCount() const override {
    if (data_.empty() || bytes_per_sector_ == 0) return 0;
    return static_cast<uint64_t>(sectors_per_track_) * heads_ * cylinders_;
  }

  bool LoadImage(const std::string& path, bool read_only);
  void Eject();

  static std::optional<DiskGeometry> DetectGeometry(uint64_t size_bytes);

  bool media_changed() const { return media_changed_; }
  void clear_media_changed() { media_changed_ = false; }

 private:
  bool media_changed_ = false;
};

}  // namespace quarnix::devices
