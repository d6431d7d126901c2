#include "devices/disk_layout.h"

#include <algorithm>
#include <array>

namespace quarnix::devices {
namespace {

constexpr size_t kSector = 512;
constexpr size_t kTableAt = 446;  // four 16-byte entries, then 55h AAh
constexpr size_t kEntryBytes = 16;
// A chain of extended partitions longer than this is taken for a loop.
constexpr int kMaxLogicalDrives = 64;

// The boot-sector parameters from bytes per sector up to the 32-bit sector count, and for FAT32
// (no 16-bit FAT size) its own FAT size, flags, version and root cluster.
constexpr size_t kParamsAt = 11;
constexpr size_t kParamsEnd = 36;
constexpr size_t kFat32ParamsEnd = 48;
constexpr size_t kFat16SizeAt = 22;

uint32_t Le32(const uint8_t* p) {
  return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}

bool IsExtended(uint8_t type) { return type == 0x05 || type == 0x0F || type == 0x85; }

// The partition types DOS makes drives of: FAT12, FAT16 (small, large, LBA) and FAT32.
bool IsFat(uint8_t type) {
  return type == 0x01 || type == 0x04 || type == 0x06 || type == 0x0E || type == 0x0B ||
         type == 0x0C;
}

class LayoutWriter {
 public:
  explicit LayoutWriter(const SectorReader& read) : read_(read) {}

  // Sector `at` into buffer_, or a mark that it is missing.
  bool Read(uint64_t at) {
    if (read_(at, buffer_.data())) return true;
    layout_ += "-";
    whole_ = false;
    return false;
  }
  void Take(size_t from, size_t to) {
    layout_.append(reinterpret_cast<const char*>(buffer_.data()) + from, to - from);
  }
  void TakeTable() { Take(kTableAt, kSector); }
  void TakeParams() {
    const bool fat32 = buffer_[kFat16SizeAt] == 0 && buffer_[kFat16SizeAt + 1] == 0;
    Take(kParamsAt, fat32 ? kFat32ParamsEnd : kParamsEnd);
  }
  void TakeParamsAt(uint64_t at) {
    if (Read(at)) TakeParams();
  }
  const uint8_t* Entry(int i) const { return buffer_.data() + kTableAt + kEntryBytes * i; }
  bool HoldsATable() const { return HoldsPartitionTable(buffer_.data()); }
  std::string Done(bool* whole) {
    if (whole != nullptr) *whole = whole_;
    return std::move(layout_);
  }

 private:
  const SectorReader& read_;
  std::array<uint8_t, kSector> buffer_{};
  std::string layout_;
  bool whole_ = true;
};

// Each link of an extended partition's chain: its table, and the parameters of its drive. The
// first entry of a link is the drive (relative to the link), the second the next link (relative
// to the extended partition's start).
void TakeLogicalDrives(LayoutWriter& w, uint64_t extended_start) {
  uint64_t link = extended_start;
  for (int n = 0; n < kMaxLogicalDrives && w.Read(link); ++n) {
    w.TakeTable();
    const uint8_t drive_type = w.Entry(0)[4];
    const uint64_t drive_at = link + Le32(w.Entry(0) + 8);
    const uint8_t next_type = w.Entry(1)[4];
    const uint64_t next_at = extended_start + Le32(w.Entry(1) + 8);
    if (IsFat(drive_type)) w.TakeParamsAt(drive_at);
    if (!IsExtended(next_type)) return;
    link = next_at;
  }
}

}  // namespace

bool HoldsPartitionTable(const uint8_t* sector) {
  if (sector[kSector - 2] != 0x55 || sector[kSector - 1] != 0xAA) return false;
  bool used = false;
  for (int i = 0; i < 4; ++i) {
    const uint8_t* e = sector + kTableAt + kEntryBytes * i;
    if (e[0] != 0x00 && e[0] != 0x80) return false;
    used = used || e[4] != 0;
  }
  return used;
}

uint64_t PartitionsEndSector(const uint8_t* sector) {
  if (!HoldsPartitionTable(sector)) return 0;
  uint64_t end = 0;
  for (int i = 0; i < 4; ++i) {
    const uint8_t* e = sector + kTableAt + kEntryBytes * i;
    const uint64_t first = Le32(e + 8);
    const uint64_t count = Le32(e + 12);
    if (e[4] != 0 && first != 0 && count != 0) end = std::max(end, first + count);
  }
  return end;
}

std::string DiskLayout(const SectorReader& read_sector, bool* whole) {
  LayoutWriter w(read_sector);
  if (!w.Read(0)) return w.Done(whole);
  if (!w.HoldsATable()) {
    w.TakeParams();
    return w.Done(whole);
  }
  w.TakeTable();
  std::array<std::array<uint8_t, kEntryBytes>, 4> entries{};
  for (int i = 0; i < 4; ++i) std::copy(w.Entry(i), w.Entry(i) + kEntryBytes, entries[i].begin());
  for (const auto& e : entries) {
    const uint8_t type = e[4];
    const uint64_t start = Le32(e.data() + 8);
    if (IsExtended(type)) {
      TakeLogicalDrives(w, start);
    } else if (IsFat(type)) {
      w.TakeParamsAt(start);
    }
  }
  return w.Done(whole);
}

}  // namespace quarnix::devices
