#pragma once

// File-level access to a FAT16 hard-disk image held in memory: list, search, read, and overwrite
// a file's contents within the clusters it already owns.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "utils/export.h"

#ifndef QUARNIX_VIRTDISK_API
#define QUARNIX_VIRTDISK_API QUARNIX_EXPORT
#endif

namespace quarnix::virtdisk {

struct Fat16FsEntry {
  std::string name;  // "README.TXT" as stored
  std::string path;  // "/GAMES/README.TXT"
  bool is_directory = false;
  uint8_t attributes = 0;
  uint32_t size = 0;
  uint16_t first_cluster = 0;
  uint16_t write_time = 0;
  uint16_t write_date = 0;
};

struct Fat16FsInfo {
  bool has_mbr = false;  // a partition entry located the volume
  uint8_t partition_type = 0;
  uint32_t partition_lba = 0;
  uint32_t partition_sectors = 0;
  uint16_t bytes_per_sector = 0;
  uint8_t sectors_per_cluster = 0;
  uint16_t reserved_sectors = 0;
  uint8_t num_fats = 0;
  uint16_t root_entry_count = 0;
  uint16_t sectors_per_fat = 0;
  uint32_t total_sectors = 0;
  std::string fs_type;
  std::string volume_label;
};

// Paths ignore ASCII case and accept "/" or "\" ("games\readme.txt" names /GAMES/README.TXT).
// Every failing call returns false with a short lower-case error text.
class QUARNIX_VIRTDISK_API Fat16FsImage {
 public:
  Fat16FsImage();
  ~Fat16FsImage();
  Fat16FsImage(const Fat16FsImage&) = delete;
  Fat16FsImage& operator=(const Fat16FsImage&) = delete;

  // Copies the image (a partitioned disk, or a volume starting at byte 0) and indexes it.
  bool LoadFromBytes(const std::vector<uint8_t>& bytes, std::string& error);
  // The same, taking the bytes over instead of copying them: an image may be hundreds of MiB.
  bool LoadFromBytes(std::vector<uint8_t>&& bytes, std::string& error);
  const Fat16FsInfo& Info() const;
  const std::vector<uint8_t>& ImageBytes() const;  // patches included

  // Direct children, folders first, each group by path.
  bool ListDirectory(const std::string& path, std::vector<Fat16FsEntry>& out,
                     std::string& error) const;
  // Every entry whose name or path contains `query` (ASCII case ignored), by path.
  bool Search(const std::string& query, std::vector<Fat16FsEntry>& out, std::string& error) const;
  // The entry of the file at `path` (its size among it), without reading the file.
  bool FindFile(const std::string& path, Fat16FsEntry& out, std::string& error) const;
  bool ReadFile(const std::string& path, std::vector<uint8_t>& out, std::string& error) const;
  // Replaces the file's contents without allocating or freeing clusters; the FAT, name,
  // attributes and times stay. Fails when the contents do not fit the file's chain.
  bool WriteExistingFile(const std::string& path, const std::vector<uint8_t>& contents,
                         std::string& error);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace quarnix::virtdisk
