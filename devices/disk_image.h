#pragma once

#include <cstdint>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "devices/block_device.h"
#include "utils/file_io.h"

namespace quarnix::devices {

constexpr uint32_t kSectorBytes = 512;

// What the floppy and the hard disk share: a whole image file held in memory, a CHS geometry,
// and the set of sectors the guest changed, which are written back into the file in place (the
// file is never truncated or rewritten whole, so a failed write cannot shorten it).
class DiskImage : public BlockDevice {
 public:
  bool IsPresent() const override {
    return !data_.empty() && bytes_per_sector_ && sectors_per_track_ && heads_ && cylinders_;
  }
  bool IsReadOnly() const override { return read_only_; }
  uint32_t SectorSize() const override { return bytes_per_sector_; }
  bool ReadSectors(uint64_t first, uint32_t count, uint8_t* out) const override;
  bool WriteSectors(uint64_t first, uint32_t count, const uint8_t* in) override;

  bool ChsToLba(uint16_t cylinder, uint8_t head, uint8_t sector, uint64_t& lba) const;
  bool ReadSectorCHS(uint16_t cylinder, uint8_t head, uint8_t sector, uint8_t* out) const;
  bool WriteSectorCHS(uint16_t cylinder, uint8_t head, uint8_t sector, const uint8_t* in);

  // Writes the dirty sectors into the image file the device attached; true when nothing failed.
  // That is the file opened when the image was read, even when another file has been put at its
  // path since: sectors the guest computed from that image belong in it. A device may keep them
  // from a file that another program wrote into, or hold them back while it cannot tell yet
  // (CompareFileBeforeWrite, BeforeSectorWrite): then they are not written now, and that counts
  // as no failure.
  bool FlushIfDirty();
  // Writes the whole image to `path` (or its own file when empty) through a temporary file,
  // so the target is either the old file or the complete new one.
  bool SaveImage(const std::string& path) const;

  bool IsDirty() const { return !dirty_sectors_.empty(); }
  const std::filesystem::path& path() const { return path_; }
  const std::vector<uint8_t>& data() const { return data_; }
  DiskGeometry geometry() const {
    return {bytes_per_sector_, sectors_per_track_, heads_, cylinders_};
  }

 protected:
  // Which file the path named when the device last read or wrote it, and its state then: after
  // the device's own writes that is what the path must still show, or another program wrote
  // the file or put another one in its place.
  using FileState = utils::FileStamp;
  // The attached file's state into file_state_ (empty without a file).
  void RecordFileState();
  // What the path names now; false when nothing can be found there.
  bool StateAtPath(FileState& out) const;

  // Bytes of sectors that CHS and the sector operations may reach.
  virtual uint64_t AddressableSectors() const { return SectorCount(); }
  // Before the guest's bytes replace `count` sectors from `first` in data_.
  virtual void BeforeWrite(uint64_t /*first*/, uint32_t /*count*/) {}
  // Before the dirty sectors are written, the device reads and compares what the file holds:
  // kLater when none of them may go into it now (the device took them out of dirty_sectors_, or
  // keeps them there for a later flush).
  enum class WriteNow { kNow, kLater };
  virtual WriteNow CompareFileBeforeWrite() { return WriteNow::kNow; }
  // Just before each dirty sector goes into the file: false keeps it and the ones after it
  // dirty, for a later flush.
  virtual bool BeforeSectorWrite(uint64_t /*sector*/) { return true; }
  // After each dirty sector went into the file; after the last one, before the file is synced
  // (OnWritten, also when a write failed: `all_written` false); after the sync, once the sectors
  // written left the dirty set (OnFlushed).
  virtual void OnSectorWritten(uint64_t /*sector*/) {}
  virtual void OnWritten(bool /*all_written*/) {}
  virtual void OnFlushed() {}
  void ClearImage();
  // Opens the image file at `path` (for writing too unless `read_only`), reads it whole into
  // `out` when it is a regular file of at most `max_bytes`, and hands the open file back in
  // `file` for the device to keep while the image is attached.
  static utils::FileRead ReadImageFile(const std::filesystem::path& path, bool read_only,
                                       uint64_t max_bytes, std::vector<uint8_t>& out,
                                       utils::UniqueFd& file, uint64_t* size = nullptr);

  std::filesystem::path path_;
  std::vector<uint8_t> data_;
  uint32_t bytes_per_sector_ = kSectorBytes;
  uint32_t sectors_per_track_ = 0;
  uint32_t heads_ = 0;
  uint32_t cylinders_ = 0;
  bool read_only_ = false;
  std::set<uint64_t> dirty_sectors_;
  utils::UniqueFd file_;  // the attached image file
  FileState file_state_;
};

}  // namespace quarnix::devices
