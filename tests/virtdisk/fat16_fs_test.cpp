/*
 * Checks the read and patch layer over FAT16 disk images. Sample images come from the project's
 * builder or from mkfs.fat and mtools, and are loaded into Fat16FsImage with LoadFromBytes. Tests
 * then check Info, ListDirectory, Search, ReadFile and WriteExistingFile, each of which reports
 * failure through a bool and an error string that the tests compare exactly. Layout helpers turn
 * Info into byte offsets of the FAT and the data area. Tests use those offsets to damage chosen
 * FAT entries and folder slots in the byte vector before loading, and then check that loops,
 * truncation, deep nesting and random damage all end with a result.
 */
#include "virtdisk/fat16_fs.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include "tests/virtdisk/virtdisk_test_support.h"
#include "virtdisk/fat16_builder.h"
#include "virtdisk/fat16_image.h"

namespace quarnix::virtdisk {
namespace {

namespace fs = std::filesystem;
using internal::Le16;
using test::TempDir;
using test::WriteBytes;

// Keeps only the path of each entry, in the order given, so comparisons also check the listing
// order.
std::vector<std::string> Paths(const std::vector<Fat16FsEntry>& entries) {
  std::vector<std::string> out;
  for (const Fat16FsEntry& e : entries) out.push_back(e.path);
  return out;
}

// Copies byte by byte, so zero bytes inside the data are kept in the string.
std::string AsText(const std::vector<uint8_t>& bytes) {
  return std::string(bytes.begin(), bytes.end());
}

// A small image built from a host folder "games": GAMES and DOCS folders, A.TXT and B.TXT.
std::vector<uint8_t> BuildSample(const TempDir& dir, uint64_t size = 8 << 20) {
  // At 8 MiB each cluster is 512 bytes, so the 5000-byte manual spans ten clusters, a.txt fills
  // part of one and empty.txt needs none.
  const fs::path src = dir / "games";
  WriteBytes(src / "b.txt", "bee");
  WriteBytes(src / "a.txt", "0123456789");
  WriteBytes(src / "games/readme.txt", "readme text");
  WriteBytes(src / "docs/manual.doc", std::string(5000, 'm'));
  WriteBytes(src / "empty.txt", "");
  auto builder = CreateFat16Builder();
  // EXPECT rather than ASSERT, because gtest's fatal assertions can only be used in functions
  // returning void.
  EXPECT_TRUE(builder->Build(src, dir / "sample.img", size)) << builder->LastError();
  return test::ReadImage(dir / "sample.img");
}

// Byte offset of the folder slot holding the 11-character short name.
size_t FolderSlotOf(const std::vector<uint8_t>& image, const std::string& name11) {
  // A short-name slot is 11 name bytes followed by the attribute byte, and 0x10 is the directory
  // attribute. The first match anywhere in the image is taken, so the name must not appear
  // elsewhere followed by that byte.
  const std::string slot_start = name11 + '\x10';
  const auto it = std::search(image.begin(), image.end(), slot_start.begin(), slot_start.end());
  EXPECT_NE(it, image.end()) << name11;
  return static_cast<size_t>(it - image.begin());
}

struct Layout {
  size_t fat;
  size_t data;
  size_t cluster_bytes;
};

// The FAT starts after the reserved sectors of the partition, the root follows every FAT copy, and
// the data area follows the root rounded up to whole sectors. For example, 512 root entries of 32
// bytes are 16384 bytes, exactly 32 sectors.
Layout LayoutOf(const Fat16FsInfo& info) {
  const size_t fat = (info.partition_lba + info.reserved_sectors) * 512ull;
  const size_t root = fat + info.num_fats * info.sectors_per_fat * 512ull;
  return Layout{fat, root + (info.root_entry_count * 32 + 511) / 512 * 512,
                info.sectors_per_cluster * 512ull};
}

// Writes a two-byte little-endian FAT16 entry at offset 2 * cluster, in the first FAT copy only.
void SetFat(std::vector<uint8_t>& image, const Layout& l, uint16_t cluster, uint16_t value) {
  image[l.fat + 2 * cluster] = static_cast<uint8_t>(value);
  image[l.fat + 2 * cluster + 1] = static_cast<uint8_t>(value >> 8);
}

TEST(Fat16FsImage, BuilderImageInfoListingAndSearch) {
  TempDir dir;
  Fat16FsImage fs_image;
  std::string error;
  ASSERT_TRUE(fs_image.LoadFromBytes(BuildSample(dir), error)) << error;
  const Fat16FsInfo& info = fs_image.Info();
  EXPECT_TRUE(info.has_mbr);
  EXPECT_EQ(info.partition_type, 4);
  EXPECT_EQ(info.partition_lba, 1u);
  EXPECT_EQ(info.fs_type, "FAT16");
  EXPECT_EQ(info.volume_label, "GAMES");
  EXPECT_EQ(info.bytes_per_sector, 512);
  EXPECT_EQ(info.root_entry_count, 512);

  std::vector<Fat16FsEntry> list;
  // Every spelling of the root gives the same listing: folders come first, then files, each group
  // by name.
  for (const char* root : {"", "/", "\\", "//"}) {
    ASSERT_TRUE(fs_image.ListDirectory(root, list, error)) << root;
    EXPECT_EQ(Paths(list),
              (std::vector<std::string>{"/DOCS", "/GAMES", "/A.TXT", "/B.TXT", "/EMPTY.TXT"}))
        << root;
  }
  EXPECT_TRUE(list[0].is_directory);
  EXPECT_EQ(list[2].name, "A.TXT");
  EXPECT_EQ(list[2].size, 10u);
  // Lookups ignore case, accept either slash and tolerate leading, trailing and doubled
  // separators.
  for (const char* games : {"games/", "\\GAMES", "Games", "//games//"}) {
    ASSERT_TRUE(fs_image.ListDirectory(games, list, error)) << games;
    EXPECT_EQ(Paths(list), std::vector<std::string>{"/GAMES/README.TXT"});
  }
  EXPECT_FALSE(fs_image.ListDirectory("/nowhere", list, error));
  EXPECT_EQ(error, "directory not found");
  // A failed listing leaves the output vector empty rather than holding the previous result.
  EXPECT_TRUE(list.empty());

  ASSERT_TRUE(fs_image.Search("txt", list, error));
  EXPECT_EQ(Paths(list),
            (std::vector<std::string>{"/A.TXT", "/B.TXT", "/EMPTY.TXT", "/GAMES/README.TXT"}));
  // README.TXT does not contain GAM, so it matches through its path /GAMES/README.TXT: the query
  // is tested against full paths.
  ASSERT_TRUE(fs_image.Search("GAM", list, error));
  EXPECT_EQ(Paths(list), (std::vector<std::string>{"/GAMES", "/GAMES/README.TXT"}));
  EXPECT_FALSE(fs_image.Search("", list, error));
  EXPECT_EQ(error, "empty query");

  std::vector<uint8_t> bytes;
  ASSERT_TRUE(fs_image.ReadFile("games\\readme.txt", bytes, error));
  EXPECT_EQ(AsText(bytes), "readme text");
  ASSERT_TRUE(fs_image.ReadFile("/docs/manual.doc", bytes, error));
  EXPECT_EQ(AsText(bytes), std::string(5000, 'm'));
  ASSERT_TRUE(fs_image.ReadFile("/EMPTY.TXT", bytes, error));
  EXPECT_TRUE(bytes.empty());
  // A folder path is refused by ReadFile with its own message, distinct from a missing file.
  EXPECT_FALSE(fs_image.ReadFile("/GAMES", bytes, error));
  EXPECT_EQ(error, "path is a directory");
  EXPECT_FALSE(fs_image.ReadFile("/C.TXT", bytes, error));
  EXPECT_EQ(error, "file not found");
}

TEST(Fat16FsImage, EmptyAndTinyImages) {
  Fat16FsImage fresh;
  std::vector<Fat16FsEntry> list;
  std::vector<uint8_t> bytes;
  std::string error;
  // A default-constructed image has nothing to walk, so even the root is not found.
  EXPECT_FALSE(fresh.ListDirectory("/", list, error));
  EXPECT_EQ(error, "directory not found");
  EXPECT_FALSE(fresh.ReadFile("/A", bytes, error));
  EXPECT_EQ(error, "file not found");

  EXPECT_FALSE(fresh.LoadFromBytes(std::vector<uint8_t>(511, 0), error));
  EXPECT_EQ(error, "image too small");
  EXPECT_EQ(fresh.Info().bytes_per_sector, 0);
  // After this failed load, Info is reset to zero and the root lists as empty, unlike the fresh
  // object above.
  EXPECT_TRUE(fresh.ListDirectory("/", list, error));
  EXPECT_TRUE(list.empty());

  // A partition table whose only entry is not FAT16: the first sector is read as a boot record.
  std::vector<uint8_t> mbr(4096, 0);
  // Partition entry 0 starts at byte 446: byte 4 is the type and bytes 8 to 11 the starting LBA,
  // and 55h AAh at 510 is the sector signature. The rest of the sector is zero, so reading it as a
  // boot record fails the BPB check.
  mbr[446 + 4] = 0x0B;
  mbr[446 + 8] = 1;
  mbr[510] = 0x55;
  mbr[511] = 0xAA;
  EXPECT_FALSE(fresh.LoadFromBytes(mbr, error));
  EXPECT_EQ(error, "unsupported or invalid FAT16 BPB");
  EXPECT_FALSE(fresh.Info().has_mbr);
}

// Images made by the standard tools, as a volume at byte 0 and behind a partition table.
TEST(Fat16FsImage, ReadsAndPatchesImagesOfTheStandardTools) {
  VIRTDISK_REQUIRE_TOOL("mkfs.fat");
  VIRTDISK_REQUIRE_TOOL("mcopy");
  TempDir dir;
  const fs::path volume = dir / "volume.img";
  // -C creates the file and -s 4 gives 2048-byte clusters. The count 16384 is in mkfs.fat's 1 KiB
  // blocks, making a 16 MiB volume.
  ASSERT_EQ(
      test::Run({"mkfs.fat", "-C", "-F", "16", "-s", "4", "-n", "TOOLS", volume.string(), "16384"})
          .status,
      0);
  WriteBytes(dir / "ten.txt", "0123456789");
  WriteBytes(dir / "long.bin", std::string(9000, 'L'));
  ::setenv("MTOOLSRC", "/dev/null", 1);
  ::setenv("MTOOLS_SKIP_CHECK", "1", 1);
  // mmd creates the SUB folder that TEN.TXT is copied into.
  ASSERT_EQ(test::Run({"mmd", "-i", volume.string(), "::SUB"}).status, 0);
  ASSERT_EQ(test::Run({"mcopy", "-i", volume.string(), (dir / "ten.txt").string(), "::SUB/TEN.TXT"})
                .status,
            0);
  // A long name: mtools writes long-name slots before the short one.
  ASSERT_EQ(test::Run({"mcopy", "-i", volume.string(), (dir / "long.bin").string(),
                       "::A rather long name.bin"})
                .status,
            0);

  const std::vector<uint8_t> volume_bytes = test::ReadImage(volume);
  // Builds a partitioned disk: a one-sector MBR and then the volume, with a single entry of type 6
  // starting at LBA 1.
  std::vector<uint8_t> disk(512 + volume_bytes.size(), 0);
  std::copy(volume_bytes.begin(), volume_bytes.end(), disk.begin() + 512);
  disk[446 + 4] = 0x06;
  disk[446 + 8] = 1;
  const uint32_t sectors = static_cast<uint32_t>(volume_bytes.size() / 512);
  // The entry's sector count sits at bytes 12 to 15, little-endian.
  for (int i = 0; i < 4; ++i) disk[446 + 12 + i] = static_cast<uint8_t>(sectors >> (8 * i));
  disk[510] = 0x55;
  disk[511] = 0xAA;

  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
    bool has_mbr;
  };
  const Case cases[] = {{"volume at byte 0", volume_bytes, false}, {"partitioned", disk, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fat16FsImage fs_image;
    std::string error;
    ASSERT_TRUE(fs_image.LoadFromBytes(c.bytes, error)) << error;
    EXPECT_EQ(fs_image.Info().has_mbr, c.has_mbr);
    // A bare volume has no partition table, and Info reports its type as 0.
    EXPECT_EQ(fs_image.Info().partition_type, c.has_mbr ? 6 : 0);
    EXPECT_EQ(fs_image.Info().volume_label, "TOOLS");
    std::vector<Fat16FsEntry> list;
    ASSERT_TRUE(fs_image.ListDirectory("/", list, error));
    // The long file is listed under its generated short name, and its long-name slots do not show
    // as entries.
    EXPECT_EQ(Paths(list), (std::vector<std::string>{"/SUB", "/ARATHE~1.BIN"}));
    std::vector<uint8_t> bytes;
    // Ten bytes from a 2,048-byte cluster.
    ASSERT_TRUE(fs_image.ReadFile("/sub/ten.txt", bytes, error)) << error;
    EXPECT_EQ(AsText(bytes), "0123456789");

    // Patches that fit the file's clusters; the standard tools read the result.
    EXPECT_FALSE(
        fs_image.WriteExistingFile("/SUB/TEN.TXT", std::vector<uint8_t>(2049, 'x'), error));
    // 2049 is one byte more than the single 2048-byte cluster TEN.TXT owns.
    EXPECT_EQ(error, "new file content exceeds allocated cluster chain");
    const std::string shorter = "patched";
    ASSERT_TRUE(fs_image.WriteExistingFile(
        "/SUB/TEN.TXT", std::vector<uint8_t>(shorter.begin(), shorter.end()), error))
        << error;
    // long.bin is 9000 bytes, so it holds five 2048-byte clusters, and 10240 bytes fill that chain
    // exactly.
    ASSERT_TRUE(
        fs_image.WriteExistingFile("/ARATHE~1.BIN", std::vector<uint8_t>(10240, 'W'), error))
        << error;
    const fs::path patched = dir / "patched.img";
    test::WriteImage(patched, fs_image.ImageBytes());
    // The @@512 suffix tells mtools that the volume starts 512 bytes into the file.
    const std::string at = patched.string() + (c.has_mbr ? "@@512" : "");
    const fs::path out = dir / "out.bin";
    // Removing the output first keeps a file left by the previous case from passing the check.
    fs::remove(out);
    ASSERT_EQ(test::Run({"mcopy", "-n", "-i", at, "::SUB/TEN.TXT", out.string()}).status, 0);
    EXPECT_EQ(test::ReadBytes(out), "patched");
    fs::remove(out);
    ASSERT_EQ(test::Run({"mcopy", "-n", "-i", at, "::A rather long name.bin", out.string()}).status,
              0);
    EXPECT_EQ(test::ReadBytes(out), std::string(10240, 'W'));
    // fsck.fat is run only on the bare volume, whose boot record is at byte 0.
    if (!c.has_mbr) {
      EXPECT_EQ(test::Run({"fsck.fat", "-n", patched.string()}).status, 0);
    }
  }
}

TEST(Fat16FsImage, WriteExistingFileStaysInsideTheChain) {
  TempDir dir;
  Fat16FsImage fs_image;
  std::string error;
  ASSERT_TRUE(fs_image.LoadFromBytes(BuildSample(dir), error)) << error;
  // The snapshot shows that a refused write leaves every byte of the image as it was.
  const std::vector<uint8_t> before = fs_image.ImageBytes();

  // A.TXT owns one 512-byte cluster.
  EXPECT_FALSE(fs_image.WriteExistingFile("/A.TXT", std::vector<uint8_t>(513, 'x'), error));
  EXPECT_EQ(error, "new file content exceeds allocated cluster chain");
  EXPECT_TRUE(fs_image.ImageBytes() == before);

  ASSERT_TRUE(fs_image.WriteExistingFile("/A.TXT", {'h', 'i'}, error)) << error;
  std::vector<uint8_t> bytes;
  ASSERT_TRUE(fs_image.ReadFile("/A.TXT", bytes, error));
  EXPECT_EQ(AsText(bytes), "hi");
  // The rest of the cluster is zeroed: nothing of the old contents remains.
  const Layout l = LayoutOf(fs_image.Info());
  std::vector<Fat16FsEntry> list;
  ASSERT_TRUE(fs_image.Search("A.TXT", list, error));
  // Data clusters are numbered from 2, so cluster 3 with 512-byte clusters starts at l.data + 512.
  const size_t at = l.data + (list[0].first_cluster - 2) * l.cluster_bytes;
  EXPECT_TRUE(std::all_of(fs_image.ImageBytes().begin() + at + 2,
                          fs_image.ImageBytes().begin() + at + l.cluster_bytes,
                          [](uint8_t b) { return b == 0; }));

  // EMPTY.TXT has no chain, so only empty content fits it.
  ASSERT_TRUE(fs_image.WriteExistingFile("/EMPTY.TXT", {}, error)) << error;
  EXPECT_FALSE(fs_image.WriteExistingFile("/EMPTY.TXT", {'x'}, error));
  EXPECT_EQ(error, "new file content exceeds allocated cluster chain");
  // WriteExistingFile refuses folders with the same message ReadFile uses.
  EXPECT_FALSE(fs_image.WriteExistingFile("/DOCS", {}, error));
  EXPECT_EQ(error, "path is a directory");
}

TEST(Fat16FsImage, DamagedImagesEndWithoutHangingOrCrashing) {
  TempDir dir;
  const std::vector<uint8_t> good = BuildSample(dir);
  Fat16FsImage probe;
  std::string error;
  ASSERT_TRUE(probe.LoadFromBytes(good, error));
  const Layout l = LayoutOf(probe.Info());
  std::vector<Fat16FsEntry> root;
  ASSERT_TRUE(probe.ListDirectory("/", root, error));
  // Returns 0 for a path that is not in the root listing.
  auto first_cluster = [&](const std::string& path) {
    for (const auto& e : root) {
      if (e.path == path) return e.first_cluster;
    }
    return uint16_t{0};
  };
  const uint16_t docs = first_cluster("/DOCS");
  const uint16_t b_txt = first_cluster("/B.TXT");

  struct Case {
    const char* name;
    std::vector<uint8_t> image;
    bool loads;
    std::string error;
  };
  std::vector<Case> cases;
  {
    std::vector<uint8_t> img = good;
    // Folders are walked during loading, so a folder loop makes the load fail, while the file loop
    // below only shows when the file is read.
    SetFat(img, l, docs, docs);  // the folder's chain returns to itself
    cases.push_back({"folder chain loop", img, false, "cluster loop detected"});
  }
  {
    std::vector<uint8_t> img = good;
    SetFat(img, l, b_txt, b_txt);
    cases.push_back({"file chain loop", img, true, ""});
  }
  {
    // A folder slot pointing at cluster 0 would name the root again, endlessly.
    std::vector<uint8_t> img = good;
    // The first-cluster word of a slot is at bytes 26 and 27.
    const size_t slot = FolderSlotOf(img, "DOCS       ");
    img[slot + 26] = 0;
    img[slot + 27] = 0;
    cases.push_back({"folder at cluster 0", img, true, ""});
  }
  {
    // Two folder slots share one cluster: the second is listed empty.
    std::vector<uint8_t> img = good;
    const size_t games = FolderSlotOf(img, "GAMES      ");
    // GAMES now points at the DOCS cluster; the folder walk reads it once, for DOCS.
    img[games + 26] = static_cast<uint8_t>(docs);
    img[games + 27] = static_cast<uint8_t>(docs >> 8);
    cases.push_back({"shared folder cluster", img, true, ""});
  }
  {
    // Keeps only two data clusters, so a later cluster lies past the end of the image.
    std::vector<uint8_t> img(good.begin(), good.begin() + l.data + l.cluster_bytes * 2);
    cases.push_back({"truncated", img, false, "cluster offset out of range"});
  }
  {
    // Keeps one sector of the FAT, so the root directory lies past the end.
    std::vector<uint8_t> img(good.begin(), good.begin() + l.fat + 512);
    cases.push_back({"cut inside the FAT", img, false, "directory block out of range"});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fat16FsImage fs_image;
    EXPECT_EQ(fs_image.LoadFromBytes(c.image, error), c.loads) << error;
    if (!c.loads) {
      EXPECT_EQ(error, c.error);
      continue;
    }
    std::vector<Fat16FsEntry> list;
    ASSERT_TRUE(fs_image.ListDirectory("/", list, error));
    // Each damaged image that loads still lists all five root entries.
    EXPECT_EQ(list.size(), 5u);
  }

  // The looping file is listed but neither read nor written.
  Fat16FsImage looped;
  ASSERT_TRUE(looped.LoadFromBytes(cases[1].image, error));
  std::vector<uint8_t> bytes;
  EXPECT_FALSE(looped.ReadFile("/B.TXT", bytes, error));
  EXPECT_EQ(error, "cluster loop detected");
  EXPECT_FALSE(looped.WriteExistingFile("/B.TXT", {'x'}, error));
  // The looped chain counts as having no usable room, so even one byte is refused.
  EXPECT_EQ(error, "new file content exceeds allocated cluster chain");

  Fat16FsImage zero;
  ASSERT_TRUE(zero.LoadFromBytes(cases[2].image, error));
  std::vector<Fat16FsEntry> list;
  ASSERT_TRUE(zero.ListDirectory("/DOCS", list, error));
  // The folder slot naming cluster 0 loads, but its listing is empty.
  EXPECT_TRUE(list.empty());

  Fat16FsImage shared;
  ASSERT_TRUE(shared.LoadFromBytes(cases[3].image, error));
  ASSERT_TRUE(shared.ListDirectory("/DOCS", list, error));
  EXPECT_EQ(Paths(list), std::vector<std::string>{"/DOCS/MANUAL.DOC"});
  ASSERT_TRUE(shared.ListDirectory("/GAMES", list, error));
  EXPECT_TRUE(list.empty());
}

TEST(Fat16FsImage, NestingIsBounded) {
  TempDir dir;
  fs::path deep = dir / "deep";
  // 300 nested folders, more than the loader's nesting limit allows.
  for (int i = 0; i < 300; ++i) deep /= "d";
  WriteBytes(deep / "bottom.txt", "b");
  auto builder = CreateFat16Builder();
  ASSERT_TRUE(builder->Build(dir / "deep", dir / "deep.img", 8 << 20)) << builder->LastError();
  Fat16FsImage fs_image;
  std::string error;
  EXPECT_FALSE(fs_image.LoadFromBytes(test::ReadImage(dir / "deep.img"), error));
  EXPECT_EQ(error, "directory nesting too deep");
}

// Random damage to the FAT, the directories and the boot record: every call ends with a result.
TEST(Fat16FsImage, RandomDamage) {
  TempDir dir;
  // Uses the smallest size that FAT16 geometry accepts.
  const std::vector<uint8_t> good = BuildSample(dir, internal::MinFat16ImageBytes());
  Fat16FsImage probe;
  std::string error;
  ASSERT_TRUE(probe.LoadFromBytes(good, error));
  const Layout l = LayoutOf(probe.Info());
  const size_t metadata_end = l.data + 8 * l.cluster_bytes;  // boot record to the first folders
  // A fixed seed makes every round's damage the same on each run.
  std::mt19937 gen(12345);
  for (int round = 0; round < 400; ++round) {
    std::vector<uint8_t> img = good;
    const int flips = 1 + static_cast<int>(gen() % 40);
    for (int i = 0; i < flips; ++i)
      img[512 + gen() % (metadata_end - 512)] = static_cast<uint8_t>(gen());
    // Every seventh round also cuts the image to between 512 bytes and one byte short of its size.
    if (round % 7 == 0) img.resize(512 + gen() % (img.size() - 512));
    Fat16FsImage fs_image;
    // Results are ignored, because the test only requires that each call returns.
    fs_image.LoadFromBytes(img, error);
    std::vector<Fat16FsEntry> all;
    // Every path contains "/", so this query returns every entry the search reaches.
    fs_image.Search("/", all, error);
    for (const Fat16FsEntry& e : all) {
      std::vector<uint8_t> bytes;
      if (e.is_directory) {
        std::vector<Fat16FsEntry> list;
        fs_image.ListDirectory(e.path, list, error);
      } else if (fs_image.ReadFile(e.path, bytes, error)) {
        // A read never returns more than the recorded size, and writing the same bytes back must
        // fit the chain it came from.
        EXPECT_LE(bytes.size(), e.size);
        fs_image.WriteExistingFile(e.path, bytes, error);
      }
    }
  }
}

}  // namespace
}  // namespace quarnix::virtdisk
