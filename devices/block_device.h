/*
 * Sector-level interface that disk devices implement, with the CHS geometry they report; each
 * geometry field stays zero until a disk sets it.
 */
#pragma once

#include <cstdint>

namespace quarnix::devices {

struct DiskGeometry {
  uint32_t bytes_per_sector = 0;
  uint32_t sectors_per_track = 0;
  uint32_t heads = 0;
  uint32_t cylinders = 0;
};

// A device addressed by sectors.
class BlockDevice {
 public:
  virtual ~BlockDevice() = default;
  virtual void Reset() = 0;
  virtual bool IsPresent() const = 0;
  virtual bool IsReadOnly() const = 0;
  virtual uint32_t SectorSize() const = 0;
  virtual uint64_t SectorCount() const = 0;
  // Both move `count` whole sectors starting at sector `first`; false means nothing was
  // transferred.
  virtual bool ReadSectors(uint64_t first, uint32_t count, uint8_t* out) const = 0;
  virtual bool WriteSectors(uint64_t first, uint32_t count, const uint8_t* in) = 0;
};

}  // namespace quarnix::devices
