/*
 * Loads a FAT16 image into memory and indexes it once. Parse finds the volume through the first
 * FAT-type MBR partition entry, or else at byte 0, and turns the boot record's BPB into sector
 * positions. It then walks the fixed root area and each folder's cluster chain depth first,
 * recording every entry with lower-cased keys for its own path and its parent's. Listing, search
 * and lookup scan that flat index, and only reading a file follows its chain. WriteExistingFile
 * patches clusters and the size field in place, then parses again so the index matches the bytes.
 */
#include "virtdisk/fat16_fs.h"

#include <algorithm>
#include <cstring>
#include <unordered_set>

#include "virtdisk/fat16_image.h"

namespace quarnix::virtdisk {
namespace {

using internal::ChainStatus;
using internal::Le16;
using internal::Le32;

// DOS paths stop at 64 characters, so real trees are shallow; the bound keeps a crafted image
// whose folders nest through thousands of clusters from exhausting the stack.
constexpr int kMaxDirDepth = 256;

// Turns any caller path into the index's key form. Backslashes become slashes, ASCII is lowered,
// runs of slashes collapse, a leading slash is added and trailing ones are dropped. So
// GAMES\\ReadMe.TXT/ gives /games/readme.txt, and an empty or all-slash path gives "/".
std::string NormalizePath(const std::string& raw) {
  std::string out;
  out.reserve(raw.size() + 1);
  for (char c : raw) {
    if (c == '\\') c = '/';
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c == '/' && !out.empty() && out.back() == '/') continue;
    if (out.empty() && c != '/') out.push_back('/');
    out.push_back(c);
  }
  if (out.empty()) return "/";
  while (out.size() > 1 && out.back() == '/') out.pop_back();
  return out;
}

// Stops at the first NUL within n bytes, then drops trailing padding spaces but keeps leading
// ones.
std::string TrimPaddedAscii(const uint8_t* p, size_t n) {
  size_t len = 0;
  while (len < n && p[len] != 0) ++len;
  while (len > 0 && p[len - 1] == ' ') --len;
  return std::string(reinterpret_cast<const char*>(p), len);
}

// An empty query matches everything; only ASCII letters are folded, so other bytes must match
// exactly.
bool ContainsCaseInsensitive(const std::string& text, const std::string& query) {
  if (query.empty()) return true;
  auto lower = [](std::string s) {
    for (char& c : s) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return s;
  };
  return lower(text).find(lower(query)) != std::string::npos;
}

const char* ChainError(ChainStatus status) {
  return status == ChainStatus::kLoop ? "cluster loop detected" : "cluster offset out of range";
}

}  // namespace

struct Fat16FsImage::Impl {
  // One indexed slot: norm_path is what FindFile compares, norm_parent what ListDirectory
  // compares.
  struct EntryRecord {
    Fat16FsEntry entry;
    std::string norm_path;
    std::string norm_parent;
    // Absolute byte offset of the 32-byte slot within bytes, where WriteExistingFile patches the
    // size.
    uint32_t slot_offset = 0;
    // Whole chain length at parse time. It is 0 when the first cluster is below 2 or the chain
    // could not be collected, and it bounds what WriteExistingFile may store.
    uint64_t allocated_bytes = 0;
  };

  std::vector<uint8_t> bytes;
  Fat16FsInfo info;
  uint64_t vbr_offset = 0;
  // Absolute sectors from the start of bytes, partition start included; Layout turns them into
  // byte offsets.
  uint32_t fat_sector = 0;
  uint32_t root_sector = 0;
  uint32_t data_sector = 0;
  uint32_t root_sectors = 0;
  std::vector<EntryRecord> entries;
  // Every folder's key, "/" included, so a missing folder can be told from an empty one.
  std::unordered_set<std::string> folders;

  internal::ChainLayout Layout() const {
    internal::ChainLayout layout;
    layout.cluster_bytes = static_cast<uint64_t>(info.sectors_per_cluster) * info.bytes_per_sector;
    layout.data_offset = static_cast<uint64_t>(data_sector) * info.bytes_per_sector;
    layout.fat_offset = static_cast<uint64_t>(fat_sector) * info.bytes_per_sector;
    return layout;
  }

  bool CollectClusterChain(uint16_t first, std::vector<uint16_t>& chain, std::string& error) const {
    error.clear();
    const ChainStatus status = internal::CollectClusterChain(bytes, Layout(), first, chain);
    if (status == ChainStatus::kOk) return true;
    error = ChainError(status);
    return false;
  }

  // Copies clusters in chain order until limit bytes; a limit of 0 keeps the whole chain. With
  // 2048-byte clusters, 3 clusters and a limit of 5000, it takes 2048, 2048, then 904 bytes. The
  // chain walker already refused clusters whose data runs past the image.
  bool ReadClusterChain(uint16_t first, std::vector<uint8_t>& out, uint64_t limit,
                        std::string& error) const {
    out.clear();
    std::vector<uint16_t> chain;
    if (!CollectClusterChain(first, chain, error)) return false;
    const internal::ChainLayout layout = Layout();
    uint64_t count = chain.size() * layout.cluster_bytes;
    if (limit != 0) count = std::min(count, limit);
    out.reserve(static_cast<size_t>(count));
    for (uint16_t c : chain) {
      if (out.size() >= count) break;
      const uint64_t at = layout.data_offset + (c - 2) * layout.cluster_bytes;
      const uint64_t take = std::min(layout.cluster_bytes, count - out.size());
      out.insert(out.end(), bytes.begin() + at, bytes.begin() + at + take);
    }
    return true;
  }

  // Reads past the end give 0, so a truncated boot record fails the BPB check instead of reading
  // out of range.
  uint32_t Field32(uint64_t at) const { return at + 4 <= bytes.size() ? Le32(&bytes[at]) : 0; }
  uint16_t Field16(uint64_t at) const { return at + 2 <= bytes.size() ? Le16(&bytes[at]) : 0; }
  uint8_t Field8(uint64_t at) const { return at < bytes.size() ? bytes[at] : 0; }

  // All state is reset first, so after a failure the index holds only what this walk added before
  // it failed.
  bool Parse(std::string& error) {
    error.clear();
    entries.clear();
    folders.clear();
    folders.insert("/");
    info = Fat16FsInfo{};
    vbr_offset = 0;
    fat_sector = root_sector = data_sector = root_sectors = 0;

    if (bytes.size() < internal::kSectorBytes) {
      error = "image too small";
      return false;
    }
    // A bare volume's boot record carries the same signature, so its bytes are read as a partition
    // table too. Only an entry with a FAT type and a start inside the image counts, and the first
    // one wins. With none, the volume starts at byte 0.
    if (bytes[510] == 0x55 && bytes[511] == 0xAA) {
      for (int i = 0; i < 4; ++i) {
        const uint8_t* e = &bytes[446 + 16 * i];
        const uint8_t type = e[4];
        const uint32_t start = Le32(e + 8);
        const bool fat_type = type == 0x01 || type == 0x04 || type == 0x06 || type == 0x0E;
        if (!fat_type || start == 0 ||
            static_cast<uint64_t>(start) * internal::kSectorBytes >= bytes.size()) {
          continue;
        }
        info.has_mbr = true;
        info.partition_type = type;
        info.partition_lba = start;
        info.partition_sectors = Le32(e + 12);
        vbr_offset = static_cast<uint64_t>(start) * internal::kSectorBytes;
        if (bytes.size() < vbr_offset + internal::kSectorBytes) {
          error = "vbr offset out of range";
          return false;
        }
        break;
      }
    }

    const uint64_t b = vbr_offset;
    info.bytes_per_sector = Field16(b + 11);
    info.sectors_per_cluster = Field8(b + 13);
    info.reserved_sectors = Field16(b + 14);
    info.num_fats = Field8(b + 16);
    info.root_entry_count = Field16(b + 17);
    info.sectors_per_fat = Field16(b + 22);
    const uint16_t total16 = Field16(b + 19);
    // The 16-bit total is 0 when the count does not fit, and the 32-bit field then holds it.
    info.total_sectors = total16 != 0 ? total16 : Field32(b + 32);
    if (b + 62 <= bytes.size()) {
      info.fs_type = TrimPaddedAscii(&bytes[b + 54], 8);
      info.volume_label = TrimPaddedAscii(&bytes[b + 43], 11);
    }
    // The zero checks guard the sums and divisions below, which also assume kSectorBytes sectors.
    if (info.bytes_per_sector != internal::kSectorBytes || info.sectors_per_cluster == 0 ||
        info.num_fats == 0 || info.sectors_per_fat == 0 || info.root_entry_count == 0) {
      error = "unsupported or invalid FAT16 BPB";
      return false;
    }
    // The BPB counts from the partition start. For images Fat16Image writes (partition at sector
    // 1, one reserved sector), the FAT starts at sector 2.
    fat_sector = info.partition_lba + info.reserved_sectors;
    root_sector = fat_sector + info.num_fats * info.sectors_per_fat;
    // Rounded up to whole sectors: 512 entries of 32 bytes take 32 sectors.
    root_sectors = (info.root_entry_count * 32u + 511) / 512;
    data_sector = root_sector + root_sectors;

    // Folder clusters already walked. A second slot pointing at one is listed but not walked
    // again, which ends loops through cross-linked folders.
    std::unordered_set<uint16_t> visited;
    return WalkDirectory(0, "/", visited, 0, error);
  }

  // Reads the slots of one directory block; folders found are walked before the next slot.
  // False ends the scan of the block: at a 00h slot (`end` set) or on a nested failure.
  bool ScanSlots(uint64_t at, uint64_t length, const std::string& path,
                 std::unordered_set<uint16_t>& visited, int depth, bool& end, std::string& error) {
    for (uint64_t off = at; off + 32 <= at + length; off += 32) {
      const uint8_t* slot = &bytes[off];
      if (slot[0] == 0x00) {
        end = true;
        return true;
      }
      if (slot[0] == internal::kDeletedMark) continue;
      // Long-name slots carry all the long-name attribute bits; only short-name slots are indexed.
      if ((slot[11] & internal::kAttrLongName) == internal::kAttrLongName) continue;
      if (!AddEntry(slot, off, path)) continue;
      const EntryRecord& added = entries.back();
      if (!added.entry.is_directory) continue;
      // A folder slot whose first cluster is 0 (or any other non-cluster) would name the root
      // again; it is listed as an empty folder.
      if (added.entry.first_cluster < 2) continue;
      std::string nested_error;
      // Copied before recursing, because the nested walk appends to entries, which can reallocate
      // and leave `added` dangling.
      const uint16_t child = added.entry.first_cluster;
      const std::string child_path = added.entry.path;
      if (!WalkDirectory(child, child_path, visited, depth + 1, nested_error)) {
        error = nested_error;
        return false;
      }
    }
    return true;
  }

  bool WalkDirectory(uint16_t cluster, const std::string& path,
                     std::unordered_set<uint16_t>& visited, int depth, std::string& error) {
    if (depth > kMaxDirDepth) {
      error = "directory nesting too deep";
      return false;
    }
    bool end = false;
    // Cluster 0 names the root, a fixed area between the FATs and the data with no chain.
    if (cluster == 0) {
      const uint64_t at = static_cast<uint64_t>(root_sector) * internal::kSectorBytes;
      const uint64_t length = static_cast<uint64_t>(root_sectors) * internal::kSectorBytes;
      if (at + length > bytes.size()) {
        error = "directory block out of range";
        return false;
      }
      return ScanSlots(at, length, path, visited, depth, end, error);
    }
    if (!visited.insert(cluster).second) return true;
    std::vector<uint16_t> chain;
    if (!CollectClusterChain(cluster, chain, error)) return false;
    const internal::ChainLayout layout = Layout();
    for (uint16_t c : chain) {
      const uint64_t at = layout.data_offset + (c - 2) * layout.cluster_bytes;
      if (at + layout.cluster_bytes > bytes.size()) {
        error = "directory block out of range";
        return false;
      }
      end = false;
      if (!ScanSlots(at, layout.cluster_bytes, path, visited, depth, end, error)) return false;
    }
    return true;
  }

  bool AddEntry(const uint8_t* slot, uint64_t offset, const std::string& parent_path) {
    const std::string name = internal::DecodeShortName(slot);
    // Free slots decode to an empty name; "." and ".." point back at folders already indexed.
    if (name.empty() || name == "." || name == "..") return false;
    const uint8_t attributes = slot[11];
    // A label slot fills the label only when the boot record gave none, and is not indexed.
    if ((attributes & internal::kAttrVolumeLabel) && !(attributes & internal::kAttrDirectory)) {
      if (info.volume_label.empty()) info.volume_label = TrimPaddedAscii(slot, 11);
      return false;
    }
    EntryRecord record;
    Fat16FsEntry& e = record.entry;
    e.name = name;
    e.path = parent_path == "/" ? "/" + name : parent_path + "/" + name;
    e.is_directory = (attributes & internal::kAttrDirectory) != 0;
    e.attributes = attributes;
    e.size = Le32(slot + 28);
    e.first_cluster = Le16(slot + 26);
    e.write_time = Le16(slot + 22);
    e.write_date = Le16(slot + 24);
    record.norm_path = NormalizePath(e.path);
    record.norm_parent = NormalizePath(parent_path);
    record.slot_offset = static_cast<uint32_t>(offset);
    std::vector<uint16_t> chain;
    std::string ignored;
    // A chain error is ignored so one damaged file does not stop the listing; allocated_bytes
    // stays 0, so writes to that file are refused.
    if (CollectClusterChain(e.first_cluster, chain, ignored)) {
      record.allocated_bytes = chain.size() * Layout().cluster_bytes;
    }
    if (e.is_directory) folders.insert(record.norm_path);
    entries.push_back(std::move(record));
    return true;
  }

  // The first record of the file at `path`; null with the error text when there is none.
  const EntryRecord* FindFile(const std::string& path, std::string& error) const {
    error.clear();
    const std::string wanted = NormalizePath(path);
    // The first match in walk order decides; if that match is a folder, the lookup fails.
    for (const EntryRecord& r : entries) {
      if (r.norm_path != wanted) continue;
      if (!r.entry.is_directory) return &r;
      error = "path is a directory";
      return nullptr;
    }
    error = "file not found";
    return nullptr;
  }
};

Fat16FsImage::Fat16FsImage() : impl_(std::make_unique<Impl>()) {}
Fat16FsImage::~Fat16FsImage() = default;

bool Fat16FsImage::LoadFromBytes(const std::vector<uint8_t>& bytes, std::string& error) {
  return LoadFromBytes(std::vector<uint8_t>(bytes), error);
}

bool Fat16FsImage::LoadFromBytes(std::vector<uint8_t>&& bytes, std::string& error) {
  impl_->bytes = std::move(bytes);
  return impl_->Parse(error);
}

const Fat16FsInfo& Fat16FsImage::Info() const { return impl_->info; }

const std::vector<uint8_t>& Fat16FsImage::ImageBytes() const { return impl_->bytes; }

bool Fat16FsImage::ListDirectory(const std::string& path, std::vector<Fat16FsEntry>& out,
                                 std::string& error) const {
  out.clear();
  error.clear();
  const std::string wanted = NormalizePath(path);
  // The folder set holds empty folders too, so an empty listing differs from a missing folder.
  if (impl_->folders.count(wanted) == 0) {
    error = "directory not found";
    return false;
  }
  for (const Impl::EntryRecord& r : impl_->entries) {
    if (r.norm_parent == wanted) out.push_back(r.entry);
  }
  // Folders before files; within each group the stored paths compare byte by byte.
  std::sort(out.begin(), out.end(), [](const Fat16FsEntry& a, const Fat16FsEntry& b) {
    if (a.is_directory != b.is_directory) return a.is_directory;
    return a.path < b.path;
  });
  return true;
}

bool Fat16FsImage::Search(const std::string& query, std::vector<Fat16FsEntry>& out,
                          std::string& error) const {
  out.clear();
  error.clear();
  // Refused here, although the matcher would accept every entry for it. Finding nothing still
  // returns true.
  if (query.empty()) {
    error = "empty query";
    return false;
  }
  for (const Impl::EntryRecord& r : impl_->entries) {
    if (ContainsCaseInsensitive(r.entry.path, query) ||
        ContainsCaseInsensitive(r.entry.name, query)) {
      out.push_back(r.entry);
    }
  }
  std::sort(out.begin(), out.end(),
            [](const Fat16FsEntry& a, const Fat16FsEntry& b) { return a.path < b.path; });
  return true;
}

bool Fat16FsImage::FindFile(const std::string& path, Fat16FsEntry& out,
                            std::string& error) const {
  const Impl::EntryRecord* r = impl_->FindFile(path, error);
  if (r == nullptr) return false;
  out = r->entry;
  return true;
}

bool Fat16FsImage::ReadFile(const std::string& path, std::vector<uint8_t>& out,
                            std::string& error) const {
  out.clear();
  const Impl::EntryRecord* r = impl_->FindFile(path, error);
  if (r == nullptr) return false;
  // An empty file may have first cluster 0, so its chain is not followed.
  if (r->entry.size == 0) return true;
  // The size field bounds the copy, so the last cluster's slack is not returned.
  return impl_->ReadClusterChain(r->entry.first_cluster, out, r->entry.size, error);
}

bool Fat16FsImage::WriteExistingFile(const std::string& path, const std::vector<uint8_t>& contents,
                                     std::string& error) {
  const Impl::EntryRecord* r = impl_->FindFile(path, error);
  if (r == nullptr) return false;
  // Checked against the chain length seen at the last parse, since no clusters are ever added.
  if (contents.size() > r->allocated_bytes) {
    error = "new file content exceeds allocated cluster chain";
    return false;
  }
  const uint16_t first = r->entry.first_cluster;
  const uint64_t slot = r->slot_offset;
  std::vector<uint8_t>& bytes = impl_->bytes;
  if (first < 2) {
    if (!contents.empty()) {
      error = "file has no allocated cluster chain";
      return false;
    }
  } else {
    std::vector<uint16_t> chain;
    if (!impl_->CollectClusterChain(first, chain, error)) return false;
    const internal::ChainLayout layout = impl_->Layout();
    size_t done = 0;
    // Each cluster takes the next part of contents, then zeros; clusters past the end are zeroed
    // whole but stay in the chain. With 2048-byte clusters, 3 clusters and 3000 bytes: 2048 bytes,
    // then 952 bytes plus 1096 zeros, then 2048 zeros.
    for (uint16_t c : chain) {
      uint8_t* dst = bytes.data() + layout.data_offset + (c - 2) * layout.cluster_bytes;
      const size_t part = std::min<size_t>(layout.cluster_bytes, contents.size() - done);
      if (part > 0) std::memcpy(dst, contents.data() + done, part);
      std::memset(dst + part, 0, layout.cluster_bytes - part);
      done += part;
    }
  }
  // The new size goes little-endian into slot bytes 28 to 31; name, attributes, times and FAT
  // stay.
  if (slot + 32 <= bytes.size()) {
    const uint32_t size = static_cast<uint32_t>(contents.size());
    for (int i = 0; i < 4; ++i) bytes[slot + 28 + i] = static_cast<uint8_t>(size >> (8 * i));
  }
  // Parsing again refreshes sizes and allocated lengths; on failure the bytes stay patched and the
  // error is returned.
  return impl_->Parse(error);
}

}  // namespace quarnix::virtdisk
