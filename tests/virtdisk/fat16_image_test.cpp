/*
 * Checks the FAT16 image-building pieces: size-to-geometry choice, CHS encoding, boot record and
 * partition table fields, 8.3 short names and collision tails, the cluster allocator, folder and
 * file creation, full-root and full-disk errors, replacing a saved file, DOS timestamps and
 * short-name validation. A Fat16Image is given a size with Init before anything else. It is then
 * filled with WriteBootSector, WriteMbr, AddDirectory and AddFile, and read back through ReadFat,
 * ReadClusterChain and VisitRootDir. Expected values are fixed tables that pin the computed
 * layout.
 */
#include "virtdisk/fat16_image.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <ctime>

#include "tests/virtdisk/virtdisk_test_support.h"

namespace quarnix::virtdisk::internal {
namespace {

namespace fs = std::filesystem;
using test::TempDir;
constexpr uint64_t kMiB = 1024 * 1024;

TEST(Fat16Geometry, DocumentedSizesAndLimits) {
  struct Case {
    const char* name;
    uint64_t bytes;
    uint32_t spc, fat, clusters, root, data;
  };
  // Sector numbers count from the start of the image, and data is always root + 32, the sectors of
  // 512 root entries. For 8 MiB, (16384 - 162) / 1 = 16222 clusters; for 16 MiB, (32768 - 162) / 2
  // = 16303.
  const Case cases[] = {
      {"8 MiB", 8 * kMiB, 1, 64, 16222, 130, 162},
      {"16 MiB", 16 * kMiB, 2, 64, 16303, 130, 162},
      {"32 MiB", 32 * kMiB, 4, 64, 16343, 130, 162},
      {"2 GiB", 2048 * kMiB, 128, 128, 32765, 258, 290},
      {"largest", 8387745ull * 512, 128, 256, 65524, 514, 546},
  };
  for (const Case& c : cases) {
    Fat16Geometry g;
    std::string error;
    ASSERT_TRUE(ComputeFat16Geometry(c.bytes, g, error)) << c.name << ": " << error;
    EXPECT_EQ(g.sectors_per_cluster, c.spc) << c.name;
    EXPECT_EQ(g.sectors_per_fat, c.fat) << c.name;
    EXPECT_EQ(g.cluster_count, c.clusters) << c.name;
    EXPECT_EQ(g.root_dir_sector, c.root) << c.name;
    EXPECT_EQ(g.data_sector, c.data) << c.name;
  }
}

TEST(Fat16Geometry, RefusedSizesSayWhy) {
  const std::string too_small_fat16 = "Image too small for FAT16";
  struct Case {
    const char* name;
    uint64_t bytes;
    std::string error_prefix;
  };
  // Both refused FAT16 sizes fail on the cluster count, not on the byte size alone.
  const Case cases[] = {
      {"below 64 KiB", 65535, "Image too small (minimum 64 KB)"},
      // 92 and 1,998 clusters: a FAT12 volume by definition, whatever the boot record says.
      {"64 KiB", 64 * 1024, too_small_fat16},
      {"1 MiB", 1 * kMiB, too_small_fat16},
      {"one sector below the minimum", MinFat16ImageBytes() - 512, too_small_fat16},
      {"one sector past the largest", 8387746ull * 512, "Volume too large for FAT16 (max ~2 GB)"},
      {"past 32-bit sectors", (1ull << 32) * 512 + 512, "Volume too large for FAT16 (max ~2 GB)"},
  };
  for (const Case& c : cases) {
    Fat16Geometry g;
    std::string error;
    EXPECT_FALSE(ComputeFat16Geometry(c.bytes, g, error)) << c.name;
    // rfind at position 0 returns 0 only when the message starts with the expected prefix.
    EXPECT_EQ(error.rfind(c.error_prefix, 0), 0u) << c.name << ": " << error;
  }
  EXPECT_EQ(MinFat16ImageBytes(), 4151u * 512);
  Fat16Geometry g;
  std::string error;
  ASSERT_TRUE(ComputeFat16Geometry(MinFat16ImageBytes() + 100, g, error)) << error;
  EXPECT_EQ(g.cluster_count, kMinFat16Clusters);
  // MinFat16ImageBytes + 100 still holds exactly 4151 whole sectors, because the leftover bytes
  // are dropped.
  EXPECT_EQ(g.sectors, 4151u);  // a size that is not a multiple of 512 is cut down
}

// Every accepted size must give a FAT with an entry for each cluster plus the two reserved
// ones, and no more than one spare sector. Counting only the clusters left about 0.8% of sizes
// with a FAT that fsck.fat rejects.
TEST(Fat16Geometry, FatCoversEveryClusterForEverySize) {
  // Checks, for each sector count, that a 256-entry-per-sector FAT covers the clusters plus two
  // and is at most one sector bigger than needed. For 16222 clusters, (16224 + 255) / 256 = 64
  // sectors.
  auto check_range = [](uint32_t from, uint32_t to) {
    for (uint32_t sectors = from; sectors <= to; ++sectors) {
      Fat16Geometry g;
      std::string error;
      ASSERT_TRUE(ComputeFat16Geometry(uint64_t{sectors} * 512, g, error)) << sectors;
      const uint64_t entries_needed = uint64_t{g.cluster_count} + 2;
      ASSERT_GE(uint64_t{g.sectors_per_fat} * 256, entries_needed) << "sectors " << sectors;
      ASSERT_LE(g.sectors_per_fat, (entries_needed + 255) / 256 + 1) << "sectors " << sectors;
      // The data clusters must end inside the image.
      ASSERT_EQ(g.data_sector + g.cluster_count * g.sectors_per_cluster <= sectors, true);
    }
  };
  // Covers the smallest accepted sizes and the last 100000 sectors below the largest.
  check_range(4151, 200000);
  check_range(8387745 - 100000, 8387745);
}

TEST(Fat16Image, ChsEncoding) {
  struct Case {
    uint32_t sector;
    uint8_t bytes[3];
  };
  // Tracks have 63 sectors and cylinders 16 heads, so 1008 sectors each, and sector numbers start
  // at 1. The third case is cylinder 300, head 2, sector 5. The cylinder's bit 8 goes to the top
  // of byte 1 (0x40), and its low byte goes to byte 2.
  const Case cases[] = {
      {1, {0x00, 0x02, 0x00}},
      {1007, {0x0F, 0x3F, 0x00}},  // last sector of cylinder 0
      {1008 * 300 + 63 * 2 + 4, {2, 5 | 0x40, 300 & 0xFF}},
      {1032191, {0x0F, 0xFF, 0xFF}},  // cylinder 1023, head 15, sector 63
      {1032192, {0x0F, 0xFF, 0xFF}},  // past what CHS can reach
  };
  // Values past the last CHS address are clamped to cylinder 1023, head 15, sector 63.
  for (const Case& c : cases) {
    uint8_t out[3] = {};
    EncodeChs(c.sector, out);
    EXPECT_EQ(out[0], c.bytes[0]) << c.sector;
    EXPECT_EQ(out[1], c.bytes[1]) << c.sector;
    EXPECT_EQ(out[2], c.bytes[2]) << c.sector;
  }
}

TEST(Fat16Image, BootRecordAndMbrFields) {
  struct Case {
    const char* name;
    uint64_t bytes;
    bool small_total;
  };
  // 32 MiB is 65536 sectors, which leaves a 65535-sector partition that fits the 16-bit total. One
  // more sector needs the 32-bit field.
  const Case cases[] = {{"32 MiB", 32 * kMiB, true}, {"32 MiB + 512", 32 * kMiB + 512, false}};
  for (const Case& c : cases) {
    Fat16Image image;
    std::string error;
    ASSERT_TRUE(image.Init(c.bytes, error)) << error;
    image.WriteBootSector("games", 0x12345678);
    image.WriteMbr();
    const auto& b = image.Bytes();
    const uint32_t p = image.Geometry().partition_sectors;
    // The MBR entry at 446 holds the boot flag, then the type at 450, the start LBA at 454 and the
    // count at 458. The boot record at 512 holds the OEM name at +3, the totals at +19 and +32,
    // the serial at +39 and the label at +43.
    EXPECT_EQ(b[446], 0x80) << c.name;
    EXPECT_EQ(b[450], 0x04) << c.name;
    EXPECT_EQ(Le32(&b[454]), 1u) << c.name;
    EXPECT_EQ(Le32(&b[458]), p) << c.name;
    EXPECT_EQ(Le16(&b[512 + 19]), c.small_total ? p : 0u) << c.name;
    EXPECT_EQ(Le32(&b[512 + 32]), c.small_total ? 0u : p) << c.name;
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(&b[512 + 43]), 11), "GAMES      ");
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(&b[512 + 3]), 8), "QUARNIX ");
    EXPECT_EQ(Le32(&b[512 + 39]), 0x12345678u);
    EXPECT_EQ(b[510], 0x55);
    // Byte 1023 is the last byte of the boot record, sector 1.
    EXPECT_EQ(b[1023], 0xAA);
    // The two reserved FAT entries are set when the boot sector is written.
    EXPECT_EQ(image.ReadFat(0), 0xFFF8);
    EXPECT_EQ(image.ReadFat(1), 0xFFFF);
  }
}

TEST(Fat16Names, ShortNames) {
  struct Case {
    const char* host;
    const char* short_name;
  };
  // Characters not allowed in a short name become _ and each non-ASCII byte becomes one _. The
  // base is cut to 8 and the extension comes from the last dot. A name of no characters, or just a
  // dot, gives an empty result.
  const Case cases[] = {
      {"readme.txt", "README  TXT"},
      {"My File.txt", "MY_FILE TXT"},
      {"archive.tar.gz", "ARCHIVE_GZ "},
      {"makefile", "MAKEFILE   "},
      {"\xCE\xA9.txt", "__      TXT"},
      {"name.", "NAME       "},
      {"a+b,c;d=e[f]", "A_B_C_D_   "},
      {"!#$%&'()-@^_`{}~.x", "!#$%&'()X  "},
      {".", ""},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(ToFat83Name(c.host), c.short_name) << c.host;
}

TEST(Fat16Names, CollisionTailsFollowTheBase) {
  std::vector<std::string> used;
  auto add = [&](const char* host) {
    std::string s = UniqueFat83Name(host, used);
    used.push_back(s);
    return s;
  };
  EXPECT_EQ(add("a b.txt"), "A_B     TXT");
  // DOS writes the tail right after the base; padding spaces before it would be read back
  // differently by different readers.
  EXPECT_EQ(add("a_b.txt"), "A_B~1   TXT");
  EXPECT_EQ(add("a+b.txt"), "A_B~2   TXT");
  for (int i = 0; i < 10; ++i) add("longfile name");
  // The fourth name added is the first longfile, so it takes the plain name; the next needs a ~1
  // tail and the base shrinks to six letters to fit it.
  EXPECT_EQ(used[3], "LONGFILE   ");
  EXPECT_EQ(used[4], "LONGFI~1   ");
  // A two-digit tail shrinks the base to five letters.
  EXPECT_EQ(add("longfile name"), "LONGF~10   ");
  used.clear();
  for (int i = 0; i < 101; ++i) add("same.txt");
  EXPECT_EQ(used[99], "SAME~99 TXT");
  // The tails stop at ~99, so the 101st copy, the hundredth collision, gets the empty name.
  EXPECT_EQ(used[100], "");  // the hundredth collision has no free short name
}

TEST(Fat16Image, AllocatorIsNextFitFromTheSeedAndWraps) {
  Fat16Image image;
  std::string error;
  ASSERT_TRUE(image.Init(MinFat16ImageBytes(), error)) << error;
  const uint32_t n = image.Geometry().cluster_count;
  // n - 2 + 7n reduces modulo n to n - 2; with data clusters numbered from 2, that is cluster n,
  // and the last cluster is n + 1.
  image.SeedClusterAllocator(n - 2 + n * 7);  // hint: the second-to-last cluster
  EXPECT_EQ(image.AllocCluster(), n);
  EXPECT_EQ(image.AllocCluster(), n + 1);
  EXPECT_EQ(image.AllocCluster(), 2);  // wraps to the first data cluster
  // A newly allocated cluster is marked as the end of a chain.
  EXPECT_EQ(image.ReadFat(2), kEndOfChain);
  image.SeedClusterAllocator(0);
  // Seed 0 points at cluster 2, which is taken, so next-fit moves on to 3.
  EXPECT_EQ(image.AllocCluster(), 3);
}

TEST(Fat16Image, DirectoriesAndFiles) {
  Fat16Image image;
  std::string error;
  ASSERT_TRUE(image.Init(4 * kMiB, error)) << error;
  // One-sector clusters make each folder cluster hold 512 / 32 = 16 slots.
  ASSERT_EQ(image.Geometry().sectors_per_cluster, 1u);

  // An empty file takes no cluster; the writer reports FFFFh for it.
  EXPECT_EQ(image.AddFile(0, "EMPTY   TXT", nullptr, 0, error), kEndOfChain);

  // A folder's 16 slots hold "." and ".." and 14 entries; the next entry extends it by one
  // zeroed cluster.
  const uint16_t dir = image.AddDirectory(0, "SUB        ", error);
  ASSERT_NE(dir, 0) << error;
  for (int i = 0; i < 14; ++i) {
    const std::string name =
        "F" + std::to_string(i) + std::string(10 - std::to_string(i).size(), ' ');
    ASSERT_EQ(image.AddFile(dir, name, nullptr, 0, error), kEndOfChain) << error;
  }
  EXPECT_EQ(image.ReadFat(dir), kEndOfChain);
  ASSERT_EQ(image.AddFile(dir, "LAST       ", nullptr, 0, error), kEndOfChain) << error;
  // The 15th entry needs a 17th slot, so the folder's FAT entry now links to a new cluster.
  const uint16_t grown = image.ReadFat(dir);
  ASSERT_GE(grown, 2);
  EXPECT_EQ(image.ReadFat(grown), kEndOfChain);

  // A file of three and a bit clusters gets a linked chain, its tail zero-filled.
  std::vector<uint8_t> data(3 * 512 + 10);
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 7 + 1);
  // 1546 bytes need four 512-byte clusters, and the read returns whole clusters, 2048 bytes.
  const uint16_t first = image.AddFile(0, "DATA    BIN", data.data(), data.size(), error);
  ASSERT_GE(first, 2) << error;
  std::vector<uint8_t> read;
  EXPECT_EQ(image.ReadClusterChain(first, read), kEndOfChain);
  ASSERT_EQ(read.size(), 4u * 512);
  EXPECT_TRUE(std::equal(data.begin(), data.end(), read.begin()));
  EXPECT_TRUE(
      std::all_of(read.begin() + data.size(), read.end(), [](uint8_t b) { return b == 0; }));

  // Root entries as the root visit sees them (the label slot is still free here).
  std::vector<std::string> names;
  // The callback returns true to keep visiting, and the context pointer carries the output vector.
  image.VisitRootDir(
      [](const DirEntry& e, void* ctx) {
        static_cast<std::vector<std::string>*>(ctx)->push_back(std::string(e.name, 11));
        return true;
      },
      &names);
  EXPECT_EQ(names, (std::vector<std::string>{"EMPTY   TXT", "SUB        ", "DATA    BIN"}));
}

TEST(Fat16Image, FullRootAndFullDisk) {
  Fat16Image image;
  std::string error;
  ASSERT_TRUE(image.Init(MinFat16ImageBytes(), error)) << error;
  image.SetVolumeLabel("LABEL");
  // The label takes one of the 512 root slots, so 511 files fill the root.
  for (int i = 0; i < 511; ++i) {
    char name[12];
    std::snprintf(name, sizeof(name), "F%07d   ", i);
    ASSERT_EQ(image.AddFile(0, name, nullptr, 0, error), kEndOfChain) << i << error;
  }
  EXPECT_EQ(image.AddFile(0, "ONEMORE    ", nullptr, 0, error), 0);
  EXPECT_EQ(error, "Root directory is full");

  Fat16Image small;
  ASSERT_TRUE(small.Init(MinFat16ImageBytes(), error)) << error;
  const uint32_t n = small.Geometry().cluster_count;
  // One cluster more than the volume holds.
  std::vector<uint8_t> big((n + 1) * 512, 0xAB);
  EXPECT_EQ(small.AddFile(0, "BIG     BIN", big.data(), big.size(), error), 0);
  EXPECT_EQ(error, "Disk full while writing file");
  // After the refused file, a one-byte file finds no free cluster and gets the shorter message.
  EXPECT_EQ(small.AddFile(0, "MORE    BIN", big.data(), 1, error), 0);
  EXPECT_EQ(error, "Disk full");
}

TEST(Fat16Image, SaveReplacesTheFileWholeThroughAHiddenTemporary) {
  TempDir dir;
  const fs::path out = dir / "drive_d.img";
  test::WriteBytes(out, "old image");
  struct stat before {};
  ASSERT_EQ(::stat(out.c_str(), &before), 0);

  Fat16Image image;
  std::string error;
  ASSERT_TRUE(image.Init(MinFat16ImageBytes(), error)) << error;

  // A save that is called off leaves the old file and no temporary behind.
  EXPECT_FALSE(image.SaveToFile(out, error, [](std::string& reason) {
    reason = "called off";
    return false;
  }));
  EXPECT_EQ(error, "called off");
  EXPECT_EQ(test::ReadBytes(out), "old image");
  // One directory entry means the old image is there and no temporary was left behind.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);

  const fs::file_time_type stamp = NextImageStamp();
  // The given stamp becomes the saved file's modification time.
  ASSERT_TRUE(image.SaveToFile(out, error, {}, &stamp)) << error;
  struct stat after {};
  ASSERT_EQ(::stat(out.c_str(), &after), 0);
  // A new file took the old one's name: a reader holding the old file never sees a mix.
  EXPECT_NE(after.st_ino, before.st_ino);
  EXPECT_EQ(static_cast<uint64_t>(after.st_size), image.Bytes().size());
  EXPECT_EQ(fs::last_write_time(out), stamp);
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);

  // A missing parent folder makes the output impossible to open.
  EXPECT_FALSE(image.SaveToFile(dir / "missing" / "x.img", error));
  EXPECT_EQ(error, "Cannot open output image: " + (dir / "missing" / "x.img").string());
}

TEST(Fat16Image, ImageStampsAlwaysMoveForward) {
  // Each stamp is strictly later than the one before, even for calls made in quick succession.
  fs::file_time_type last = NextImageStamp();
  for (int i = 0; i < 1000; ++i) {
    const fs::file_time_type next = NextImageStamp();
    ASSERT_GT(next, last);
    last = next;
  }
}

TEST(Fat16Image, DosDateAndTime) {
  const char* old_tz = std::getenv("TZ");
  const std::string saved = old_tz ? old_tz : "";
  ::setenv("TZ", "UTC", 1);
  ::tzset();
  auto at = [](int y, int mo, int d, int h, int mi, int s) {
    std::tm tm{};
    tm.tm_year = y - 1900;
    tm.tm_mon = mo - 1;
    tm.tm_mday = d;
    tm.tm_hour = h;
    tm.tm_min = mi;
    tm.tm_sec = s;
    return std::chrono::file_clock::from_sys(std::chrono::system_clock::from_time_t(timegm(&tm)));
  };
  const auto t = at(2024, 3, 5, 13, 45, 31);
  // The date packs years since 1980 at bit 9, month at 5 and day at 0; the time packs hour at 11,
  // minute at 5 and seconds halved, so 31 s gives 15.
  EXPECT_EQ(ToDosDate(t), (44 << 9) | (3 << 5) | 5);
  EXPECT_EQ(ToDosTime(t), (13 << 11) | (45 << 5) | 15);
  // Dates before 1980 become 1980-01-01, year 0, month 1 and day 1.
  EXPECT_EQ(ToDosDate(at(1975, 6, 1, 0, 0, 0)), 0x0021);
  // Packed stamps order like the times they stand for, at two-second steps.
  const auto stamp = [&](auto tp) { return PackDosStamp(ToDosDate(tp), ToDosTime(tp)); };
  EXPECT_EQ(stamp(at(2024, 3, 5, 13, 45, 30)), stamp(at(2024, 3, 5, 13, 45, 31)));
  EXPECT_LT(stamp(at(2024, 3, 5, 13, 45, 31)), stamp(at(2024, 3, 5, 13, 45, 32)));
  EXPECT_LT(stamp(at(2024, 12, 31, 23, 59, 59)), stamp(at(2025, 1, 1, 0, 0, 0)));
  // The zero date and time pack to 1980 shifted left 26, so the stored year offset is added back.
  EXPECT_EQ(PackDosStamp(0, 0), int64_t{1980} << 26);
  if (old_tz) {
    ::setenv("TZ", saved.c_str(), 1);
  } else {
    ::unsetenv("TZ");
  }
  ::tzset();
}

TEST(Fat16Names, ValidShortNamesOnly) {
  for (const char* ok :
       {"A", "README.TXT", "LONGFI~1.TXT", "A_B~1", "x.y", "!#$%&'().@^_", "-`{}~"}) {
    EXPECT_TRUE(IsValidShortName(ok)) << ok;
  }
  // Names are refused when empty, made only of dots, with an empty base or extension, too long in
  // either part, with several dots, spaces, separators, colons, wildcards or non-ASCII bytes.
  for (const char* bad : {"", ".", "..", "...", "NAME.", ".TXT", "TOOLONGNA.TXT", "A.TEXT",
                          "A B.TXT", "A/B", "A\\B", "A.B.C", "\xC3\xA9.TXT", "A:B", "A*"}) {
    EXPECT_FALSE(IsValidShortName(bad)) << bad;
  }
}

}  // namespace
}  // namespace quarnix::virtdisk::internal
