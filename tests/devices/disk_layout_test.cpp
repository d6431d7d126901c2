#include "devices/disk_layout.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <vector>

// What a running DOS keeps of a hard disk's layout, and what it does not: a disk of 200 sectors
// with a FAT16 partition and an extended partition whose chain holds a FAT16 and a FAT12 drive,
// compared with itself after one change.

namespace quarnix::devices {
namespace {

using Disk = std::vector<uint8_t>;
constexpr size_t kSector = 512;

void Put16(Disk& d, size_t at, uint16_t v) {
  d[at] = static_cast<uint8_t>(v);
  d[at + 1] = static_cast<uint8_t>(v >> 8);
}
void Put32(Disk& d, size_t at, uint32_t v) {
  Put16(d, at, static_cast<uint16_t>(v));
  Put16(d, at + 2, static_cast<uint16_t>(v >> 16));
}
// Entry `i` of the partition table in sector `table`.
void Entry(Disk& d, uint64_t table, int i, uint8_t type, uint32_t start, uint32_t count) {
  const size_t at = table * kSector + 446 + 16 * i;
  d[at + 4] = type;
  Put32(d, at + 8, start);
  Put32(d, at + 12, count);
  d[table * kSector + 510] = 0x55;
  d[table * kSector + 511] = 0xAA;
}
// A boot sector at `sector` with its parameters, a serial number and a label.
void BootSector(Disk& d, uint64_t sector, uint8_t cluster_sectors, uint16_t sectors) {
  const size_t at = sector * kSector;
  Put16(d, at + 11, 512);
  d[at + 13] = cluster_sectors;
  Put16(d, at + 14, 1);    // reserved
  d[at + 16] = 2;          // FATs
  Put16(d, at + 17, 512);  // root entries
  Put16(d, at + 19, sectors);
  d[at + 21] = 0xF8;
  Put16(d, at + 22, 4);  // FAT sectors
  Put32(d, at + 28, static_cast<uint32_t>(sector));
  Put32(d, at + 39, 0x12345678);
  std::memcpy(&d[at + 43], "DISK       ", 11);
}

Disk BaseDisk() {
  Disk d(200 * kSector, 0);
  std::memset(d.data(), 0xEB, 446);  // boot code
  Entry(d, 0, 0, 0x06, 1, 99);
  Entry(d, 0, 1, 0x05, 100, 100);
  Entry(d, 100, 0, 0x06, 1, 49);   // drive at 101
  Entry(d, 100, 1, 0x05, 50, 50);  // next link at 150
  Entry(d, 150, 0, 0x01, 1, 49);   // drive at 151
  BootSector(d, 1, 4, 99);
  BootSector(d, 101, 2, 49);
  BootSector(d, 151, 1, 49);
  return d;
}

std::string Layout(const Disk& d, bool* whole = nullptr) {
  return DiskLayout(
      [&](uint64_t sector, uint8_t* bytes) {
        if ((sector + 1) * kSector > d.size()) return false;
        std::memcpy(bytes, &d[sector * kSector], kSector);
        return true;
      },
      whole);
}

TEST(DiskLayoutTest, OnlyPartitionsAndTheirFileSystemsParametersMakeTheLayout) {
  struct Case {
    const char* name;
    std::function<void(Disk&)> change;
    bool same;
  };
  const Case cases[] = {
      {"other boot code", [](Disk& d) { d[10] = 0x90; }, true},
      {"another serial number and label",
       [](Disk& d) {
         Put32(d, kSector + 39, 0xCAFEF00D);
         d[kSector + 43] = 'X';
       },
       true},
      {"other files", [](Disk& d) { std::memset(&d[60 * kSector], 0x41, kSector); }, true},
      {"a tail after the partitions", [](Disk& d) { d.resize(d.size() + 64 * kSector, 0); }, true},
      {"a partition of another size", [](Disk& d) { Put32(d, 446 + 12, 98); }, false},
      {"another partition type", [](Disk& d) { d[446 + 4] = 0x04; }, false},
      {"other clusters in the first partition", [](Disk& d) { d[kSector + 13] = 8; }, false},
      {"another root directory in the last drive of the chain",
       [](Disk& d) { Put16(d, 151 * kSector + 17, 224); }, false},
      {"the chain cut after its first drive", [](Disk& d) { d[100 * kSector + 446 + 16 + 4] = 0; },
       false},
      {"no partition table", [](Disk& d) { d[511] = 0; }, false},
  };
  const Disk base = BaseDisk();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Disk other = base;
    c.change(other);
    EXPECT_EQ(Layout(other) == Layout(base), c.same);
  }
}

TEST(DiskLayoutTest, AFat32PartitionCountsItsRootClusterAndADiskWithoutATableItsFirstSector) {
  Disk fat32 = BaseDisk();
  fat32[446 + 4] = 0x0C;
  Put16(fat32, kSector + 22, 0);  // no 16-bit FAT size
  Put32(fat32, kSector + 36, 100);
  Put32(fat32, kSector + 44, 2);  // root cluster
  Disk moved_root = fat32;
  Put32(moved_root, kSector + 44, 3);
  EXPECT_NE(Layout(moved_root), Layout(fat32));

  Disk plain(40 * kSector, 0);
  BootSector(plain, 0, 4, 40);
  plain[510] = 0x55;
  plain[511] = 0xAA;
  Disk relabelled = plain;
  relabelled[43] = 'Y';
  Disk other_clusters = plain;
  other_clusters[13] = 8;
  EXPECT_EQ(Layout(relabelled), Layout(plain));
  EXPECT_NE(Layout(other_clusters), Layout(plain));
  EXPECT_NE(Layout(Disk{}), Layout(plain));
}

// A copy still being written holds the beginning of the disk: its layout is not known until
// every sector the layout names is there, the last drive's boot sector at the end of the chain
// included, however much of it matches already.
TEST(DiskLayoutTest, ADiskCutBeforeASectorItsLayoutNamesIsNotWhole) {
  const Disk base = BaseDisk();
  for (const size_t sectors : {size_t{0}, size_t{1}, size_t{101}, size_t{151}}) {
    SCOPED_TRACE(std::to_string(sectors) + " sectors");
    const Disk cut(base.begin(), base.begin() + sectors * kSector);
    bool whole = true;
    Layout(cut, &whole);
    EXPECT_FALSE(whole);
  }
  bool whole = false;
  Layout(Disk(base.begin(), base.begin() + 152 * kSector), &whole);
  EXPECT_TRUE(whole);
}

}  // namespace
}  // namespace quarnix::devices
