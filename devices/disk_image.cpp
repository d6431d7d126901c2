/*
 * Implements the in-memory disk image: guest reads and writes copy whole sectors between the
 * caller and data_, and each write marks its sectors dirty. CHS addresses are first turned into a
 * sector number, and then the same checks apply. FlushIfDirty later writes only the dirty sectors
 * back into the attached file with pwrite, calling the subclass hooks around each step. SaveImage
 * instead writes the whole buffer to a temporary file that is renamed over the target.
 */
#include "devices/disk_image.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <system_error>

namespace quarnix::devices {

bool DiskImage::ReadSectors(uint64_t first, uint32_t count, uint8_t* out) const {
  if (!IsPresent() || out == nullptr || count == 0) return false;
  const uint64_t total = SectorCount();
  // A range running past the end is refused whole: with 2880 sectors, first 2879 and count 2 fails
  // because 2881 > 2880.
  if (first >= total || first + count > total) return false;
  const uint64_t offset = first * bytes_per_sector_;
  const uint64_t bytes = static_cast<uint64_t>(count) * bytes_per_sector_;
  // The byte range is also checked against the buffer itself, as SectorCount comes from the
  // geometry and not from data_'s length.
  if (data_.size() < offset + bytes) return false;
  std::memcpy(out, data_.data() + offset, bytes);
  return true;
}

bool DiskImage::WriteSectors(uint64_t first, uint32_t count, const uint8_t* in) {
  if (!IsPresent() || in == nullptr || count == 0 || read_only_) return false;
  const uint64_t total = SectorCount();
  if (first >= total || first + count > total) return false;
  const uint64_t offset = first * bytes_per_sector_;
  const uint64_t bytes = static_cast<uint64_t>(count) * bytes_per_sector_;
  if (data_.size() < offset + bytes) return false;
  // BeforeWrite runs while data_ still holds the old bytes, so a subclass can see them before they
  // are replaced.
  BeforeWrite(first, count);
  std::memcpy(data_.data() + offset, in, bytes);
  // The set is ordered and unique: a sector written twice is marked once, and FlushIfDirty visits
  // sectors in ascending order.
  for (uint32_t i = 0; i < count; ++i) dirty_sectors_.insert(first + i);
  return true;
}

bool DiskImage::ChsToLba(uint16_t cylinder, uint8_t head, uint8_t sector, uint64_t& lba) const {
  if (!IsPresent() || bytes_per_sector_ == 0) return false;
  if (cylinder >= cylinders_ || head >= heads_ || sector == 0 || sector > sectors_per_track_)
    return false;
  // Sectors are numbered from 1 within a track, hence the minus one: with 18 sectors per track and
  // 2 heads, cylinder 1, head 0, sector 1 gives (1*2+0)*18+0 = 36.
  const uint64_t n =
      (static_cast<uint64_t>(cylinder) * heads_ + head) * sectors_per_track_ + sector - 1;
  if (n >= AddressableSectors()) return false;
  lba = n;
  return true;
}

bool DiskImage::ReadSectorCHS(uint16_t cylinder, uint8_t head, uint8_t sector,
                              uint8_t* out) const {
  uint64_t lba;
  return ChsToLba(cylinder, head, sector, lba) && ReadSectors(lba, 1, out);
}

bool DiskImage::WriteSectorCHS(uint16_t cylinder, uint8_t head, uint8_t sector,
                               const uint8_t* in) {
  uint64_t lba;
  return ChsToLba(cylinder, head, sector, lba) && WriteSectors(lba, 1, in);
}

bool DiskImage::FlushIfDirty() {
  if (dirty_sectors_.empty()) return true;
  if (!IsPresent() || read_only_ || !file_) return false;
  // kLater counts as success, because the subclass has already removed the dirty sectors or kept
  // them for later.
  if (CompareFileBeforeWrite() == WriteNow::kLater) return true;
  // Update in place: the file is never truncated, and anything that is no longer a regular file
  // is not written. An image whose path names no regular file any more (deleted, moved away,
  // a folder in its place) is not written either: the sectors stay dirty and the failure shows,
  // instead of going into a file nobody will find. One replaced by another file at its path is
  // written.
  struct stat at_path {}, st {};
  bool ok = ::stat(path_.c_str(), &at_path) == 0 && S_ISREG(at_path.st_mode) &&
            ::fstat(file_.get(), &st) == 0 && S_ISREG(st.st_mode);
  // written advances past each sector that went into the file or lay beyond data_, so a break
  // leaves it pointing at the first sector still owed.
  auto written = dirty_sectors_.begin();  // the sectors before it went into the file
  for (; ok && written != dirty_sectors_.end(); ++written) {
    const uint64_t offset = *written * bytes_per_sector_;
    // A sector past the end of data_ is skipped, but it still leaves the dirty set below.
    if (offset + bytes_per_sector_ > data_.size()) continue;
    if (!BeforeSectorWrite(*written)) break;
    ok = ::pwrite(file_.get(), data_.data() + offset, bytes_per_sector_,
                  static_cast<off_t>(offset)) == static_cast<ssize_t>(bytes_per_sector_);
    if (ok) OnSectorWritten(*written);
  }
  OnWritten(ok);
  // OnWritten has already run, so it sees the outcome of the writes but not of the sync; a failed
  // sync keeps every sector dirty.
  if (ok && ::fsync(file_.get()) != 0) ok = false;
  if (!ok) return false;
  // Sectors held back by BeforeSectorWrite lie at or after `written` and stay dirty for a later
  // flush.
  dirty_sectors_.erase(dirty_sectors_.begin(), written);
  OnFlushed();
  return true;
}

utils::FileRead DiskImage::ReadImageFile(const std::filesystem::path& path, bool read_only,
                                         uint64_t max_bytes, std::vector<uint8_t>& out,
                                         utils::UniqueFd& file, uint64_t* size) {
  utils::UniqueFd fd = utils::OpenWithoutWaiting(path, !read_only);
  if (!fd) return utils::FileRead::kCannotOpen;
  const utils::FileRead read = utils::ReadRegularFd(fd.get(), max_bytes, out, size);
  // The open descriptor goes to `file` only after a full read; on any other result `file` is left
  // as it was.
  if (read == utils::FileRead::kRead) file = std::move(fd);
  return read;
}

bool DiskImage::SaveImage(const std::string& path) const {
  if (!IsPresent() || read_only_) return false;
  // An empty argument means the image's own file; if there is no own file either, nothing is
  // written.
  const std::filesystem::path target = path.empty() ? path_ : std::filesystem::path(path);
  if (target.empty()) return false;
  std::filesystem::path temp = target;
  temp += ".quarnix-tmp";
  std::FILE* f = std::fopen(temp.c_str(), "wb");
  if (f == nullptr) return false;
  bool ok = std::fwrite(data_.data(), 1, data_.size(), f) == data_.size();
  if (std::fflush(f) != 0) ok = false;
  // Flushing and syncing before the rename means the target is only ever replaced by complete
  // contents; on any failure the temporary file is removed and the target is left untouched.
  if (ok && fsync(fileno(f)) != 0) ok = false;
  if (std::fclose(f) != 0) ok = false;
  std::error_code ec;
  if (ok) std::filesystem::rename(temp, target, ec);
  if (!ok || ec) {
    std::filesystem::remove(temp, ec);
    return false;
  }
  return true;
}

void DiskImage::RecordFileState() {
  // If the stamp cannot be read, the state is left empty, just as when no file is attached.
  if (!file_ || !utils::ReadFileStamp(file_.get(), file_state_)) file_state_ = {};
}

bool DiskImage::StateAtPath(FileState& out) const {
  return !path_.empty() && utils::ReadFileStamp(path_, out);
}

void DiskImage::ClearImage() {
  path_.clear();
  data_.clear();
  data_.shrink_to_fit();
  read_only_ = false;
  // The sector size goes back to its default while the geometry drops to zero, which alone is
  // enough to make IsPresent false.
  bytes_per_sector_ = kSectorBytes;
  sectors_per_track_ = heads_ = cylinders_ = 0;
  dirty_sectors_.clear();
  file_.reset();
  file_state_ = {};
}

}  // namespace quarnix::devices
