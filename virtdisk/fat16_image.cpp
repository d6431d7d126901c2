/*
 * Lays out and fills a FAT16 hard-disk image in memory. Sector 0 holds the MBR, and one partition
 * starts at sector 1 with a single reserved boot sector, two FAT copies, a fixed root directory
 * and the data clusters. ComputeFat16Geometry derives every position from the byte size. Init must
 * run before the other Fat16Image members, which all read geometry_ and image_; the allocator then
 * hands out clusters from a roving hint while the directory and file writers fill them. SaveToFile
 * writes a hidden temporary file beside the target and renames it over it.
 */
#include "virtdisk/fat16_image.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>

namespace quarnix::virtdisk::internal {
namespace {

namespace fs = std::filesystem;

constexpr uint32_t kMbrSignatureOffset = 510;
constexpr uint32_t kPartitionEntryOffset = 446;
constexpr uint8_t kPartitionTypeFat16Small = 0x04;
constexpr uint32_t kHeads = 16;
constexpr uint32_t kSectorsPerTrack = 63;
// The first sector CHS cannot reach with 16 heads and 63 sectors a track: 1024 cylinders of 1008
// sectors, 1032192 sectors in all.
constexpr uint32_t kMaxChsSector = 1024 * kHeads * kSectorsPerTrack;
// Boot record, two FATs and the root directory besides the MBR: 1 + 2F + 32 sectors.
constexpr uint32_t kFixedMetaSectors = 1 + kRootDirSectors;

void Put16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
}

void Put32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

char AsciiUpper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

// Letters of either case, digits and the punctuation DOS allows in short names and labels.
bool IsShortNameChar(char c) {
  if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) return true;
  // The NUL test is needed because strchr finds its string's own terminator, so 0 would otherwise
  // pass.
  return c != 0 && std::strchr("!#$%&'()-@^_`{}~", c) != nullptr;
}

// The label field: the first 11 bytes, ASCII upper-cased, padded with spaces.
void LabelField(std::string_view label, uint8_t* out11) {
  // Characters are not filtered here; anything past 11 is cut.
  for (size_t i = 0; i < 11; ++i) {
    out11[i] = i < label.size() ? static_cast<uint8_t>(AsciiUpper(label[i])) : ' ';
  }
}

// The first class that holds the partition decides. A 100 MiB partition falls in the 128 MiB class
// and gets 8 sectors per cluster; past 1 GiB it is 128.
uint32_t SectorsPerClusterFor(uint32_t partition_sectors) {
  const uint64_t bytes = static_cast<uint64_t>(partition_sectors) * kSectorBytes;
  constexpr uint64_t kMiB = 1024 * 1024;
  const struct {
    uint64_t up_to;
    uint32_t sectors;
  } classes[] = {{8 * kMiB, 1},    {32 * kMiB, 2},   {64 * kMiB, 4},   {128 * kMiB, 8},
                 {256 * kMiB, 16}, {512 * kMiB, 32}, {1024 * kMiB, 64}};
  for (const auto& c : classes) {
    if (bytes <= c.up_to) return c.sectors;
  }
  return 128;
}

// FAT sectors for a partition and cluster size, by fixed-point iteration. The FAT holds two
// reserved entries besides one per cluster. The iteration can alternate between two values;
// the larger one is then the one that covers every cluster.
uint32_t FatSectorsFor(uint32_t partition_sectors, uint32_t sectors_per_cluster) {
  // With 512-byte sectors, 33 fixed sectors, 20000 partition sectors and 2 sectors per cluster:
  // f=1 leaves 9982 clusters needing 39 sectors, and f=39 leaves 9944, again needing 39, so 39 is
  // returned. If the metadata alone fills the partition, f comes back as is and LayOut refuses the
  // size.
  uint32_t f = 1;
  for (int round = 0; round < 16; ++round) {
    const uint32_t meta = 2 * f + kFixedMetaSectors;
    if (meta >= partition_sectors) return f;
    const uint32_t clusters = (partition_sectors - meta) / sectors_per_cluster;
    const uint32_t next = (2 * (clusters + 2) + kSectorBytes - 1) / kSectorBytes;
    if (next == f) return f;
    if (round == 15) return std::max(f, next);
    f = next;
  }
  return f;
}

// Counts GenerateVolumeId calls across threads, giving each call its own n.
std::atomic<uint32_t> g_volume_sequence{0};

}  // namespace

void EncodeDirEntry(const DirEntry& entry, uint8_t* slot) {
  // Zeroing first leaves every byte that no field covers at 0.
  std::memset(slot, 0, kDirEntryBytes);
  std::memcpy(slot, entry.name, 11);
  slot[11] = entry.attributes;
  Put16(slot + 22, entry.write_time);
  Put16(slot + 24, entry.write_date);
  Put16(slot + 26, entry.first_cluster);
  Put32(slot + 28, entry.size);
}

DirEntry DecodeDirEntry(const uint8_t* slot) {
  DirEntry entry;
  std::memcpy(entry.name, slot, 11);
  entry.attributes = slot[11];
  entry.write_time = Le16(slot + 22);
  entry.write_date = Le16(slot + 24);
  entry.first_cluster = Le16(slot + 26);
  entry.size = Le32(slot + 28);
  return entry;
}

namespace {

// The layout for a size, with every check but the FAT16 minimum cluster count.
bool LayOut(uint64_t image_bytes, Fat16Geometry& g, std::string& error) {
  g = Fat16Geometry{};
  if (image_bytes < kMinImageBytes) {
    error = "Image too small (minimum 64 KB)";
    return false;
  }
  // Whole sectors only, so a partial last sector is dropped; sector 0 is the MBR and the partition
  // gets the rest.
  const uint64_t whole_sectors = image_bytes / kSectorBytes;
  if (whole_sectors > UINT32_MAX) {
    error = "Volume too large for FAT16 (max ~2 GB)";
    return false;
  }
  g.sectors = static_cast<uint32_t>(whole_sectors);
  if (g.sectors < 2) {
    error = "Image too small to hold MBR";
    return false;
  }
  g.partition_sectors = g.sectors - 1;
  if (g.partition_sectors <= 2 + kFixedMetaSectors) {
    error = "Image too small to hold FAT16 metadata";
    return false;
  }
  uint32_t spc = SectorsPerClusterFor(g.partition_sectors);
  uint32_t fat = FatSectorsFor(g.partition_sectors, spc);
  // Doubles the cluster size, up to 128 sectors, while the FAT would exceed 64 sectors.
  while (fat > 64 && spc < 128) {
    spc *= 2;
    fat = FatSectorsFor(g.partition_sectors, spc);
  }
  if (fat == 0) fat = 1;
  // MBR, boot sector and root area plus both FATs; kept as a lambda because fat may still grow
  // below.
  auto data_sector = [&] { return 1 + kFixedMetaSectors + 2 * fat; };
  if (data_sector() >= g.sectors) {
    error = "Image too small to hold FAT16 metadata";
    return false;
  }
  // Whatever the iteration settled on, every cluster's entry must lie inside the FAT.
  while (static_cast<uint64_t>(fat) * (kSectorBytes / 2) < (g.sectors - data_sector()) / spc + 2 &&
         data_sector() + 2 < g.sectors) {
    // Each extra FAT sector moves the data start and can only shrink the cluster count. The loop
    // ends once the FAT holds cluster count + 2 entries, or once the data area would fall to two
    // sectors.
    ++fat;
  }
  g.sectors_per_cluster = spc;
  g.sectors_per_fat = fat;
  // MBR and boot sector precede the two FATs, so with 39 FAT sectors the root starts at sector 80.
  g.root_dir_sector = 2 + 2 * fat;
  g.data_sector = data_sector();
  g.data_sectors = g.sectors - g.data_sector;
  g.cluster_count = g.data_sectors / spc;
  if (g.cluster_count > kMaxFat16Clusters) {
    error = "Volume too large for FAT16 (max ~2 GB)";
    return false;
  }
  return true;
}

}  // namespace

bool ComputeFat16Geometry(uint64_t image_bytes, Fat16Geometry& g, std::string& error) {
  if (!LayOut(image_bytes, g, error)) return false;
  // Checked after the layout, which alone knows the cluster count. MinFat16ImageBytes calls LayOut
  // directly, so building this message does not recurse.
  if (g.cluster_count < kMinFat16Clusters) {
    error = "Image too small for FAT16 (fewer than 4085 clusters; minimum " +
            std::to_string(MinFat16ImageBytes()) + " bytes)";
    return false;
  }
  return true;
}

uint64_t MinFat16ImageBytes() {
  // Each cluster needs at least one sector, so no smaller count can qualify. The search starts
  // there and steps one sector at a time; the static keeps the answer for the process.
  static const uint64_t bytes = [] {
    for (uint64_t sectors = kMinFat16Clusters;; ++sectors) {
      Fat16Geometry g;
      std::string ignored;
      if (LayOut(sectors * kSectorBytes, g, ignored) && g.cluster_count >= kMinFat16Clusters) {
        return sectors * kSectorBytes;
      }
    }
  }();
  return bytes;
}

uint64_t LargestFileBytes(uint64_t image_bytes) {
  Fat16Geometry g;
  std::string ignored;
  // A size that cannot be laid out caps nothing: UINT64_MAX rules out no file.
  if (!ComputeFat16Geometry(image_bytes, g, ignored)) return UINT64_MAX;
  const uint64_t clusters_bytes =
      static_cast<uint64_t>(g.cluster_count) * g.sectors_per_cluster * kSectorBytes;
  return std::min<uint64_t>(clusters_bytes, UINT32_MAX);  // the size field has 32 bits
}

// Sector 1 gives head 0, sector 2, cylinder 0; sector 1008 starts cylinder 1 at head 0, sector 1.
void EncodeChs(uint32_t sector, uint8_t* out) {
  if (sector >= kMaxChsSector) {
    // Past cylinder 1023 CHS cannot address the sector: the entry holds the largest value.
    out[0] = kHeads - 1;
    out[1] = 0xFF;
    out[2] = 0xFF;
    return;
  }
  const uint32_t cylinder = sector / (kHeads * kSectorsPerTrack);
  const uint32_t head = (sector % (kHeads * kSectorsPerTrack)) / kSectorsPerTrack;
  const uint32_t s = sector % kSectorsPerTrack + 1;
  out[0] = static_cast<uint8_t>(head);
  // Cylinder bits 8 and 9 go to the top of the sector byte: cylinder 300 puts 40h there and 44 in
  // the last byte.
  out[1] = static_cast<uint8_t>(s | ((cylinder >> 2) & 0xC0));
  out[2] = static_cast<uint8_t>(cylinder & 0xFF);
}

// The zeroed image leaves every FAT entry free and the root empty. Entries 0 and 1 get reserved
// values, so allocation starts at cluster 2.
bool Fat16Image::Init(uint64_t image_bytes, std::string& error) {
  if (!ComputeFat16Geometry(image_bytes, geometry_, error)) return false;
  partition_start_ = 1;
  fat_sector_ = 2;
  image_.assign(static_cast<size_t>(geometry_.sectors) * kSectorBytes, 0);
  WriteFat(0, 0xFFF8);
  WriteFat(1, 0xFFFF);
  next_free_hint_ = 2;
  return true;
}

// Moves the starting point to a cluster from 2 to cluster_count + 1; with 5000 clusters, seed
// 12345 starts at 2347. AllocCluster wraps around, so earlier clusters are still reachable.
void Fat16Image::SeedClusterAllocator(uint32_t seed) {
  next_free_hint_ =
      geometry_.cluster_count == 0 ? 2 : static_cast<uint16_t>(seed % geometry_.cluster_count + 2);
}

void Fat16Image::WriteBootSector(std::string_view label, uint32_t volume_id) {
  // The boot record sits at the partition start, with one reserved sector, two FATs and the
  // partition's own sector count.
  uint8_t* b = image_.data() + static_cast<size_t>(partition_start_) * kSectorBytes;
  const uint8_t jump[3] = {0xEB, 0x58, 0x90};
  std::memcpy(b, jump, 3);
  std::memcpy(b + 3, "QUARNIX ", 8);
  Put16(b + 11, kSectorBytes);
  b[13] = static_cast<uint8_t>(geometry_.sectors_per_cluster);
  Put16(b + 14, 1);
  b[16] = 2;
  Put16(b + 17, kRootEntries);
  const uint32_t p = geometry_.partition_sectors;
  // The total goes in the 16-bit field when it fits, else in the 32-bit field, with the other left
  // 0; the reader picks it the same way.
  Put16(b + 19, p <= 0xFFFF ? static_cast<uint16_t>(p) : 0);
  b[21] = 0xF8;
  Put16(b + 22, static_cast<uint16_t>(geometry_.sectors_per_fat));
  Put16(b + 24, kSectorsPerTrack);
  Put16(b + 26, kHeads);
  Put32(b + 28, partition_start_);
  Put32(b + 32, p > 0xFFFF ? p : 0);
  b[36] = 0x80;
  b[37] = 0;
  // 29h marks the serial, label and type fields that follow as present.
  b[38] = 0x29;
  Put32(b + 39, volume_id);
  LabelField(label, b + 43);
  std::memcpy(b + 54, "FAT16   ", 8);
  b[kMbrSignatureOffset] = 0x55;
  b[kMbrSignatureOffset + 1] = 0xAA;
}

// Takes the first free or deleted root slot; with none, no label slot is written. The reader uses
// such a slot only when the boot record has no label.
void Fat16Image::SetVolumeLabel(std::string_view label) {
  const size_t root = static_cast<size_t>(geometry_.root_dir_sector) * kSectorBytes;
  for (uint32_t i = 0; i < kRootEntries; ++i) {
    uint8_t* slot = image_.data() + root + i * kDirEntryBytes;
    if (slot[0] != 0 && slot[0] != kDeletedMark) continue;
    DirEntry entry;
    LabelField(label, reinterpret_cast<uint8_t*>(entry.name));
    entry.attributes = kAttrVolumeLabel;
    EncodeDirEntry(entry, slot);
    return;
  }
}

// Fills one active partition entry from partition_start_ to the last sector; the other entries
// stay zero from Init.
void Fat16Image::WriteMbr() {
  uint8_t* m = image_.data();
  m[0] = 0xEB;
  m[1] = 0xFE;
  m[2] = 0x90;
  uint8_t* e = m + kPartitionEntryOffset;
  e[0] = 0x80;
  EncodeChs(partition_start_, e + 1);
  e[4] = kPartitionTypeFat16Small;
  // Past the CHS limit an end takes the largest CHS value, and the LBA fields carry the real
  // extent.
  EncodeChs(geometry_.sectors - 1, e + 5);
  Put32(e + 8, partition_start_);
  Put32(e + 12, geometry_.partition_sectors);
  m[kMbrSignatureOffset] = 0x55;
  m[kMbrSignatureOffset + 1] = 0xAA;
}

// Clusters are numbered from 2, so the last is cluster_count + 1, unless the FAT has fewer
// entries. With 5000 clusters and 20 FAT sectors of 256 entries: min(5001, 5119) = 5001.
uint32_t Fat16Image::LastUsableCluster() const {
  const uint32_t fat_entries = geometry_.sectors_per_fat * (kSectorBytes / 2);
  return std::min(geometry_.cluster_count + 1, fat_entries - 1);
}

// Scans from the hint to the last cluster, then from 2 up to the hint, returning 0 when every
// entry is taken. The cluster found is marked end of chain at once, and the hint moves past it.
uint16_t Fat16Image::AllocCluster() {
  const uint32_t last = LastUsableCluster();
  uint32_t hint = next_free_hint_ < 2 ? 2 : next_free_hint_;
  auto take = [&](uint32_t k) {
    WriteFat(static_cast<uint16_t>(k), kEndOfChain);
    next_free_hint_ = static_cast<uint16_t>(k + 1);
    return static_cast<uint16_t>(k);
  };
  for (uint32_t k = hint; k <= last; ++k) {
    if (ReadFat(static_cast<uint16_t>(k)) == 0) return take(k);
  }
  // A hint of 2 means the first pass already covered every cluster.
  if (hint <= 2) return 0;
  for (uint32_t k = 2; k < hint && k <= last; ++k) {
    if (ReadFat(static_cast<uint16_t>(k)) == 0) return take(k);
  }
  return 0;
}

// Links only on success; on 0 the old cluster stays the end of its chain.
uint16_t Fat16Image::AppendCluster(uint16_t cluster) {
  const uint16_t next = AllocCluster();
  if (next != 0) WriteFat(cluster, next);
  return next;
}

// Both FAT copies get the value; indexes past the FAT are ignored.
void Fat16Image::WriteFat(uint16_t cluster, uint16_t value) {
  if (cluster >= geometry_.sectors_per_fat * (kSectorBytes / 2)) return;
  for (uint32_t copy = 0; copy < 2; ++copy) {
    const size_t at =
        (static_cast<size_t>(fat_sector_) + copy * geometry_.sectors_per_fat) * kSectorBytes +
        2u * cluster;
    Put16(image_.data() + at, value);
  }
}

// Reads the first copy only; past the FAT it answers end of chain, so walkers stop.
uint16_t Fat16Image::ReadFat(uint16_t cluster) const {
  if (cluster >= geometry_.sectors_per_fat * (kSectorBytes / 2)) return kEndOfChain;
  return Le16(image_.data() + static_cast<size_t>(fat_sector_) * kSectorBytes + 2u * cluster);
}

// Data begins with cluster 2; callers pass 2 or more.
uint64_t Fat16Image::ClusterOffset(uint16_t cluster) const {
  return (static_cast<uint64_t>(geometry_.data_sector) +
          static_cast<uint64_t>(cluster - 2) * geometry_.sectors_per_cluster) *
         kSectorBytes;
}

void Fat16Image::ZeroCluster(uint16_t cluster) {
  std::memset(image_.data() + ClusterOffset(cluster), 0,
              static_cast<size_t>(geometry_.sectors_per_cluster) * kSectorBytes);
}

// Returns the absolute offset of a free or deleted slot, or -1 with error. The root cannot grow,
// but a folder chain grows by one zeroed cluster once every slot is used, and that cluster's first
// slot is returned.
int64_t Fat16Image::FindFreeDirSlot(uint32_t dir_cluster, std::string& error) {
  if (dir_cluster == 0) {
    const size_t root = static_cast<size_t>(geometry_.root_dir_sector) * kSectorBytes;
    for (uint32_t i = 0; i < kRootEntries; ++i) {
      const size_t at = root + i * kDirEntryBytes;
      if (image_[at] == 0 || image_[at] == kDeletedMark) return static_cast<int64_t>(at);
    }
    error = "Root directory is full";
    return -1;
  }
  uint16_t cluster = static_cast<uint16_t>(dir_cluster);
  // A chain never holds more clusters than the volume; the bound keeps a damaged FAT finite.
  for (uint32_t steps = 0; steps <= geometry_.cluster_count; ++steps) {
    const uint64_t base = ClusterOffset(cluster);
    for (uint32_t i = 0; i < DirClusterSlots(); ++i) {
      const size_t at = static_cast<size_t>(base) + i * kDirEntryBytes;
      if (image_[at] == 0 || image_[at] == kDeletedMark) return static_cast<int64_t>(at);
    }
    const uint16_t next = ReadFat(cluster);
    if (next < 2 || next >= kFirstEndMark) {
      const uint16_t grown = AppendCluster(cluster);
      if (grown == 0) {
        error = "Disk full, cannot extend directory";
        return -1;
      }
      ZeroCluster(grown);
      return static_cast<int64_t>(ClusterOffset(grown));
    }
    cluster = next;
  }
  error = "Disk full, cannot extend directory";
  return -1;
}

bool Fat16Image::WriteDirEntry(uint32_t dir_cluster, const DirEntry& entry, std::string& error) {
  const int64_t at = FindFreeDirSlot(dir_cluster, error);
  if (at < 0) return false;
  EncodeDirEntry(entry, image_.data() + at);
  return true;
}

// The new cluster starts zeroed, with "." pointing at itself and ".." at the parent (0 for the
// root), before the parent gets its slot.
uint16_t Fat16Image::AddDirectory(uint32_t parent_cluster, std::string_view short_name,
                                  std::string& error) {
  const uint16_t cluster = AllocCluster();
  if (cluster == 0) {
    error = "Disk full";
    return 0;
  }
  ZeroCluster(cluster);
  uint8_t* first = image_.data() + ClusterOffset(cluster);
  DirEntry dot;
  dot.name[0] = '.';
  dot.attributes = kAttrDirectory;
  dot.first_cluster = cluster;
  EncodeDirEntry(dot, first);
  DirEntry dotdot;
  dotdot.name[0] = '.';
  dotdot.name[1] = '.';
  dotdot.attributes = kAttrDirectory;
  dotdot.first_cluster = static_cast<uint16_t>(parent_cluster);
  EncodeDirEntry(dotdot, first + kDirEntryBytes);

  DirEntry own;
  std::memcpy(own.name, short_name.data(), std::min<size_t>(short_name.size(), 11));
  own.attributes = kAttrDirectory;
  own.first_cluster = cluster;
  return WriteDirEntry(parent_cluster, own, error) ? cluster : 0;
}

// Copies data cluster by cluster, padding the last with zeros: 5000 bytes in 2048-byte clusters
// fill 2048, 2048, then 904 bytes plus 1144 zeros. Returns 0 on failure.
uint16_t Fat16Image::AddFile(uint32_t parent_cluster, std::string_view short_name,
                             const uint8_t* data, uint32_t length, std::string& error) {
  uint16_t first = 0;
  if (length > 0) {
    const size_t cluster_bytes = static_cast<size_t>(geometry_.sectors_per_cluster) * kSectorBytes;
    first = AllocCluster();
    if (first == 0) {
      error = "Disk full";
      return 0;
    }
    uint16_t cluster = first;
    size_t done = 0;
    for (;;) {
      const size_t part = std::min<size_t>(cluster_bytes, length - done);
      uint8_t* dst = image_.data() + ClusterOffset(cluster);
      std::memcpy(dst, data + done, part);
      std::memset(dst + part, 0, cluster_bytes - part);
      done += part;
      if (done >= length) break;
      const uint16_t next = AppendCluster(cluster);
      if (next == 0) {
        error = "Disk full while writing file";
        return 0;
      }
      cluster = next;
    }
  }
  DirEntry entry;
  std::memcpy(entry.name, short_name.data(), std::min<size_t>(short_name.size(), 11));
  entry.attributes = kAttrArchive;
  entry.first_cluster = first;
  entry.size = length;
  if (!WriteDirEntry(parent_cluster, entry, error)) return 0;
  // An empty file owns no cluster and stores first cluster 0, so kEndOfChain is returned as its
  // nonzero success value.
  return length == 0 ? kEndOfChain : first;
}

// The temporary file is written in the target's own folder through a descriptor, so renameat
// replaces the target within that folder in one step. The path never holds a partly written image.
bool Fat16Image::SaveToFile(const fs::path& path, std::string& error,
                            const ReplaceCheck& before_replace, const fs::file_time_type* modified,
                            FileIdentity* written) const {
  // The output is named by the user: its folder may be reached through links.
  const fs::path parent = path.parent_path().empty() ? fs::path(".") : path.parent_path();
  const std::string name = path.filename().string();
  std::string why;
  Fd dir = OpenHostRoot(parent, why);
  if (!dir || name.empty()) {
    error = "Cannot open output image: " + path.string();
    return false;
  }
  TempFile temp;
  int err = 0;
  switch (WriteHiddenTemp(dir.get(), name, image_, modified, temp, err)) {
    case TempWrite::kOk:
      break;
    case TempWrite::kCannotCreate:
      error = "Cannot open output image: " + path.string();
      return false;
    case TempWrite::kWriteFailed:
      error = "Write failed for: " + path.string();
      return false;
  }
  std::string reason;
  // Runs after the temporary file is written and before the swap. A refusal removes the temporary
  // file, keeps the old image and returns the given reason.
  if (before_replace && !before_replace(reason)) {
    ::unlinkat(dir.get(), temp.name.c_str(), 0);
    error = reason;
    return false;
  }
  if (::renameat(dir.get(), temp.name.c_str(), dir.get(), name.c_str()) != 0) {
    ::unlinkat(dir.get(), temp.name.c_str(), 0);
    error = "Write failed for: " + path.string();
    return false;
  }
  if (written != nullptr) *written = temp.identity;
  return true;
}

// Stops at the first never-used slot or when the callback returns false; deleted and long-name
// slots reach the callback unfiltered.
void Fat16Image::VisitRootDir(bool (*callback)(const DirEntry&, void*), void* context) const {
  const size_t root = static_cast<size_t>(geometry_.root_dir_sector) * kSectorBytes;
  for (uint32_t i = 0; i < kRootEntries; ++i) {
    const uint8_t* slot = image_.data() + root + i * kDirEntryBytes;
    if (slot[0] == 0) return;
    if (!callback(DecodeDirEntry(slot), context)) return;
  }
}

// Appends whole clusters, slack included, and returns the value that ended the walk: below 2,
// above 0xFFF7, past the volume, or whatever followed the step bound.
uint16_t Fat16Image::ReadClusterChain(uint16_t first_cluster, std::vector<uint8_t>& out) const {
  uint16_t cluster = first_cluster;
  const size_t cluster_bytes = static_cast<size_t>(geometry_.sectors_per_cluster) * kSectorBytes;
  for (uint32_t steps = 0; steps <= geometry_.cluster_count; ++steps) {
    if (cluster < 2 || cluster > 0xFFF7 || cluster > geometry_.cluster_count + 1) return cluster;
    const uint8_t* src = image_.data() + ClusterOffset(cluster);
    out.insert(out.end(), src, src + cluster_bytes);
    cluster = ReadFat(cluster);
  }
  return cluster;  // a chain longer than the volume loops: stop rather than read for ever
}

// Keeps upper-cased short-name characters and spaces after the first kept character, and drops the
// rest. It stops at 11, trims trailing spaces and pads to 11. "my.games" gives "MYGAMES", and a
// name with nothing usable gives "NO NAME".
std::string VolumeLabelFor(std::string_view folder_name) {
  std::string label;
  for (const char raw : folder_name) {
    if (label.size() == 11) break;
    const char c = AsciiUpper(raw);
    if (IsShortNameChar(c) || (c == ' ' && !label.empty())) label.push_back(c);
  }
  while (!label.empty() && label.back() == ' ') label.pop_back();
  if (label.empty()) label = "NO NAME";
  label.resize(11, ' ');
  return label;
}

// Splits at the last dot, keeps up to 8 and 3 characters, and maps anything not allowed (dot and
// space included) to '_'. "archive.tar.gz" is stored as "ARCHIVE_" followed by "GZ ". An empty
// result means no name.
std::string ToFat83Name(std::string_view host_name) {
  if (host_name.empty() || host_name == ".") return {};
  std::string_view base = host_name;
  std::string_view ext;
  const size_t dot = host_name.rfind('.');
  if (dot != std::string_view::npos) {
    base = host_name.substr(0, dot);
    ext = host_name.substr(dot + 1);
  }
  auto map = [](char raw) -> char {
    const char c = AsciiUpper(raw);
    return IsShortNameChar(c) ? c : '_';
  };
  std::string out(11, ' ');
  for (size_t i = 0; i < base.size() && i < 8; ++i) out[i] = map(base[i]);
  for (size_t i = 0; i < ext.size() && i < 3; ++i) out[8 + i] = map(ext[i]);
  return out;
}

// On a clash, the base trimmed of padding is cut so a ~n tail fits in 8. If "LONGNAME TXT" is
// taken it becomes "LONGNA~1TXT", and n=10 gives "LONGN~10TXT". used holds stored 11-character
// names, and an empty result means ~1 to ~99 were all taken.
std::string UniqueFat83Name(std::string_view host_name, const std::vector<std::string>& used) {
  const std::string plain = ToFat83Name(host_name);
  if (plain.empty()) return {};
  auto taken = [&](const std::string& name) {
    return std::find(used.begin(), used.end(), name) != used.end();
  };
  if (!taken(plain)) return plain;
  std::string_view base(plain.data(), 8);
  while (!base.empty() && base.back() == ' ') base.remove_suffix(1);
  for (int n = 1; n <= 99; ++n) {
    // The tail follows the base directly ("A_B~1"), as DOS writes it, never after padding.
    const std::string tail = "~" + std::to_string(n);
    std::string candidate(base.substr(0, std::min(base.size(), 8 - tail.size())));
    candidate += tail;
    candidate.resize(8, ' ');
    candidate.append(plain, 8, 3);
    if (!taken(candidate)) return candidate;
  }
  return {};
}

namespace {

bool LocalTime(fs::file_time_type time, std::tm& out) {
  const auto sys = std::chrono::file_clock::to_sys(time);
  const std::time_t seconds =
      std::chrono::system_clock::to_time_t(std::chrono::floor<std::chrono::seconds>(sys));
  return localtime_r(&seconds, &out) != nullptr;
}

}  // namespace

// Local date with the year since 1980 from bit 9, the month from bit 5 and the day in the low five
// bits. A failed conversion or a year before 1980 gets the fixed fallback.
uint16_t ToDosDate(fs::file_time_type time) {
  std::tm tm{};
  if (!LocalTime(time, tm)) return 0x0021;
  const int year = tm.tm_year + 1900;
  if (year < 1980) return 0x0021;
  return static_cast<uint16_t>(((year - 1980) << 9) | ((tm.tm_mon + 1) << 5) | tm.tm_mday);
}

// Seconds are halved, so 13:45:31 packs as (13 << 11) | (45 << 5) | 15 = 28079.
uint16_t ToDosTime(fs::file_time_type time) {
  std::tm tm{};
  if (!LocalTime(time, tm)) return 0;
  return static_cast<uint16_t>((tm.tm_hour << 11) | (tm.tm_min << 5) | (tm.tm_sec / 2));
}

// Gives each field its own bit range, so comparing two stamps orders them by date, then time.
int64_t PackDosStamp(uint16_t date, uint16_t time) {
  const int64_t year = 1980 + (date >> 9);
  const int64_t month = (date >> 5) & 15;
  const int64_t day = date & 31;
  const int64_t hour = time >> 11;
  const int64_t minute = (time >> 5) & 63;
  const int64_t two_seconds = time & 31;
  return (year << 26) + (month << 22) + (day << 17) + (hour << 12) + (minute << 6) + two_seconds;
}

uint32_t GenerateVolumeId() {
  const uint32_t n = g_volume_sequence.fetch_add(1) + 1;
  const uint32_t v = n * 0x9E3779B9u;
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  const uint32_t t = static_cast<uint32_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch).count());
  // Equal halves would XOR to 0, so that case uses a value built from n alone.
  return v == t ? (n ^ 0xDA7E1234u) : (v ^ t);
}

// Each call in this process returns a stamp later than the last: the clock's reading if it has
// moved on, otherwise the previous stamp plus 1 ms.
fs::file_time_type NextImageStamp() {
  static std::mutex mutex;
  static bool given = false;
  static fs::file_time_type last;
  const auto now = fs::file_time_type::clock::now();
  std::lock_guard<std::mutex> lock(mutex);
  if (!given || now > last) {
    last = now;
  } else {
    last += std::chrono::milliseconds(1);
  }
  given = true;
  return last;
}

// First below 2 or an end value gives an empty chain, as for an empty file. A cluster met twice is
// a loop, and data past the image is out of range; a FAT entry past the image ends the chain as
// success.
ChainStatus CollectClusterChain(std::span<const uint8_t> image, const ChainLayout& layout,
                                uint16_t first, std::vector<uint16_t>& chain) {
  chain.clear();
  if (first < 2 || first >= kFirstEndMark) return ChainStatus::kOk;
  // One flag per 16-bit cluster number, so any loop is caught however long.
  std::vector<bool> seen(0x10000, false);
  uint32_t cluster = first;
  for (;;) {
    if (seen[cluster]) return ChainStatus::kLoop;
    seen[cluster] = true;
    const uint64_t end =
        layout.data_offset + (cluster - 2) * layout.cluster_bytes + layout.cluster_bytes;
    if (end > image.size()) return ChainStatus::kOutOfRange;
    chain.push_back(static_cast<uint16_t>(cluster));
    const uint64_t fat_at = layout.fat_offset + 2ull * cluster;
    if (fat_at + 2 > image.size()) return ChainStatus::kOk;
    const uint16_t next = Le16(image.data() + fat_at);
    if (next < 2 || next >= kFirstEndMark) return ChainStatus::kOk;
    cluster = next;
  }
}

namespace {

std::string TrimmedField(const uint8_t* p, size_t n) {
  size_t len = 0;
  while (len < n && p[len] != 0) ++len;
  while (len > 0 && p[len - 1] == ' ') --len;
  return std::string(reinterpret_cast<const char*>(p), len);
}

}  // namespace

// "README  TXT" gives "README.TXT" and "DOCS       " gives "DOCS"; a blank base gives an empty
// string.
std::string DecodeShortName(const uint8_t* slot) {
  const std::string base = TrimmedField(slot, 8);
  if (base.empty()) return {};
  const std::string ext = TrimmedField(slot + 8, 3);
  return ext.empty() ? base : base + "." + ext;
}

// Accepts a base of 1 to 8 and an optional 1 to 3 character extension after the first dot, letters
// of either case. "A.B" passes, while "A.", ".A" and a second dot fail.
bool IsValidShortName(std::string_view name) {
  const size_t dot = name.find('.');
  const std::string_view base = name.substr(0, dot);
  const std::string_view ext =
      dot == std::string_view::npos ? std::string_view{} : name.substr(dot + 1);
  if (base.empty() || base.size() > 8 || ext.size() > 3) return false;
  if (dot != std::string_view::npos && ext.empty()) return false;
  return std::all_of(base.begin(), base.end(), IsShortNameChar) &&
         std::all_of(ext.begin(), ext.end(), IsShortNameChar);
}

}  // namespace quarnix::virtdisk::internal
