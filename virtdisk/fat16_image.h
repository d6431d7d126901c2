#pragma once

// The drive-D image format and its in-memory writer: one MBR with a single FAT16 partition
// starting at sector 1, two FATs, a 512-entry root directory and the data area. Also the small
// readers' helpers that the image reader and the folder synchroniser share. Internal to
// libquarnix_virtdisk.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "virtdisk/host_files.h"

namespace quarnix::virtdisk::internal {

inline constexpr uint32_t kSectorBytes = 512;
inline constexpr uint32_t kDirEntryBytes = 32;
inline constexpr uint32_t kRootEntries = 512;
inline constexpr uint32_t kRootDirSectors = kRootEntries * kDirEntryBytes / kSectorBytes;
inline constexpr uint64_t kMinImageBytes = 65536;
// A FAT16 volume has 4,085 to 65,524 clusters; fewer make it FAT12 by definition, whatever the
// boot record says, and tools then read the FAT with 12-bit entries.
inline constexpr uint32_t kMinFat16Clusters = 4085;
inline constexpr uint32_t kMaxFat16Clusters = 65524;
inline constexpr uint16_t kEndOfChain = 0xFFFF;
inline constexpr uint16_t kFirstEndMark = 0xFFF8;

inline constexpr uint8_t kAttrVolumeLabel = 0x08;
inline constexpr uint8_t kAttrDirectory = 0x10;
inline constexpr uint8_t kAttrArchive = 0x20;
inline constexpr uint8_t kAttrLongName = 0x0F;
inline constexpr uint8_t kDeletedMark = 0xE5;

// One 32-byte directory slot, field by field (serialised explicitly, little-endian).
struct DirEntry {
  char name[11] = {' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' '};
  uint8_t attributes = 0;
  uint16_t write_time = 0;
  uint16_t write_date = 0;
  uint16_t first_cluster = 0;
  uint32_t size = 0;
};

void EncodeDirEntry(const DirEntry& entry, uint8_t* slot);
DirEntry DecodeDirEntry(const uint8_t* slot);

// Where everything lies in an image of `sectors` whole sectors.
struct Fat16Geometry {
  uint32_t sectors = 0;
  uint32_t partition_sectors = 0;
  uint32_t sectors_per_cluster = 0;
  uint32_t sectors_per_fat = 0;
  uint32_t root_dir_sector = 0;
  uint32_t data_sector = 0;
  uint32_t data_sectors = 0;
  uint32_t cluster_count = 0;
};

// Lays out an image of `image_bytes` (cut to whole sectors). False with the error text when the
// size cannot hold a FAT16 volume.
bool ComputeFat16Geometry(uint64_t image_bytes, Fat16Geometry& geometry, std::string& error);

// Smallest image size that ComputeFat16Geometry accepts.
uint64_t MinFat16ImageBytes();

// The largest file an image of `image_bytes` can hold (all its clusters); no bound when the size
// cannot hold a FAT16 volume at all.
uint64_t LargestFileBytes(uint64_t image_bytes);

// Cylinder/head/sector bytes of an MBR partition entry (16 heads, 63 sectors per track).
void EncodeChs(uint32_t sector, uint8_t* out3);

// Called with the finished temporary image just before it replaces the output file; false (with
// a reason) abandons the save and leaves the output file as it was.
using ReplaceCheck = std::function<bool(std::string& reason)>;

class Fat16Image {
 public:
  bool Init(uint64_t image_bytes, std::string& error);
  void SeedClusterAllocator(uint32_t seed);
  void WriteBootSector(std::string_view label, uint32_t volume_id);
  void SetVolumeLabel(std::string_view label);
  void WriteMbr();

  uint16_t AllocCluster();
  uint16_t AppendCluster(uint16_t cluster);
  void WriteFat(uint16_t cluster, uint16_t value);
  uint16_t ReadFat(uint16_t cluster) const;

  int64_t FindFreeDirSlot(uint32_t dir_cluster, std::string& error);
  bool WriteDirEntry(uint32_t dir_cluster, const DirEntry& entry, std::string& error);
  uint16_t AddDirectory(uint32_t parent_cluster, std::string_view short_name, std::string& error);
  uint16_t AddFile(uint32_t parent_cluster, std::string_view short_name, const uint8_t* data,
                   uint32_t length, std::string& error);

  // Writes the image to a hidden temporary file beside `path`, then renames it over `path`, so
  // a reader of `path` sees either the old image or the new one, never a half-written file.
  // `modified` becomes the file's last-write time before the rename when it is set; `written`
  // receives the identity of the file now at `path`.
  bool SaveToFile(const std::filesystem::path& path, std::string& error,
                  const ReplaceCheck& before_replace = {},
                  const std::filesystem::file_time_type* modified = nullptr,
                  FileIdentity* written = nullptr) const;

  void VisitRootDir(bool (*callback)(const DirEntry&, void*), void* context) const;
  uint16_t ReadClusterChain(uint16_t first_cluster, std::vector<uint8_t>& out) const;

  const std::vector<uint8_t>& Bytes() const { return image_; }
  const Fat16Geometry& Geometry() const { return geometry_; }
  // Byte offset of cluster `cluster`'s first sector.
  uint64_t ClusterOffset(uint16_t cluster) const;

 private:
  uint32_t DirClusterSlots() const { return geometry_.sectors_per_cluster * kSectorBytes / 32; }
  // Highest cluster number whose FAT entry lies inside the FAT.
  uint32_t LastUsableCluster() const;
  void ZeroCluster(uint16_t cluster);

  std::vector<uint8_t> image_;
  uint32_t partition_start_ = 1;
  Fat16Geometry geometry_;
  uint32_t fat_sector_ = 2;
  uint16_t next_free_hint_ = 2;
};

// The 11-byte volume label for a folder name: ASCII letters upper-cased, digits, inner spaces and
// the short-name punctuation kept, everything else dropped; "NO NAME" when nothing is left.
std::string VolumeLabelFor(std::string_view folder_name);

// 11-character short name for a host name (UTF-8), or empty when it has none.
std::string ToFat83Name(std::string_view host_name);
// A short name not yet in `used`: the plain one, else with a "~n" tail (n up to 99), else empty.
std::string UniqueFat83Name(std::string_view host_name, const std::vector<std::string>& used);

uint16_t ToDosDate(std::filesystem::file_time_type time);
uint16_t ToDosTime(std::filesystem::file_time_type time);
// Packs a FAT write date and time into one ordered number (2-second resolution).
int64_t PackDosStamp(uint16_t date, uint16_t time);

uint32_t GenerateVolumeId();
// Gives each image written by this process a strictly later modification time than the last.
std::filesystem::file_time_type NextImageStamp();

// --- Reading helpers shared by the image reader and the folder synchroniser ---

inline uint16_t Le16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
inline uint32_t Le32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
         (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}

// Where a volume's clusters and first FAT lie in an image, in bytes from its start.
struct ChainLayout {
  uint64_t data_offset = 0;
  uint64_t cluster_bytes = 0;
  uint64_t fat_offset = 0;
};

enum class ChainStatus { kOk, kLoop, kOutOfRange };

// Follows a FAT chain from `first`: every cluster must lie wholly inside the image and none may
// come twice. A first cluster below 2 or from FFF8h on is an empty chain. The walk ends at an end
// mark, a free entry or a FAT entry outside the image; FFF7h is followed like a link.
ChainStatus CollectClusterChain(std::span<const uint8_t> image, const ChainLayout& layout,
                                uint16_t first, std::vector<uint16_t>& chain);

// "BASE.EXT" of a directory slot: each field up to its first NUL, trailing spaces removed.
std::string DecodeShortName(const uint8_t* slot);

// True for a name that DOS could have written as one 8.3 path component: a base of 1 to 8 and
// an extension of 0 to 3 characters from the short-name character set (letters of either case,
// digits and !#$%&'()-@^_`{}~). Nothing else may become part of a host path.
bool IsValidShortName(std::string_view name);

}  // namespace quarnix::virtdisk::internal
