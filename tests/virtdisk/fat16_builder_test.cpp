/*
 * Tests the FAT16 image builder by building images from host folders and checking them with
 * fsck.fat, with mtools and with the project's own reader. Cases cover image sizes at format
 * edges, files left out with the reason noted, a disk that fills up, bad source folders, volume
 * labels, repeated builds that differ only in the serial, and the replacement of an old image by
 * rename. Each check is made against what the guest should see: 8.3 paths and contents, or exact
 * bytes in the boot record.
 */
#include "virtdisk/fat16_builder.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <random>

#include "tests/virtdisk/virtdisk_test_support.h"
#include "virtdisk/fat16_builder_internal.h"
#include "virtdisk/fat16_fs.h"
#include "virtdisk/fat16_image.h"

namespace quarnix::virtdisk {
namespace {

namespace fs = std::filesystem;
using test::TempDir;
using test::WriteBytes;

// The same size and seed always give the same bytes, so an expected content can be rebuilt at
// will; each mt19937 output is cut to its low byte.
std::string Pattern(size_t size, uint32_t seed) {
  std::mt19937 gen(seed);
  std::string s(size, '\0');
  for (char& c : s) c = static_cast<char>(gen());
  return s;
}

struct TreeFile {
  std::string host;  // relative host path
  std::string dos;   // where the guest finds it; empty when it must not be in the image
  std::string content;
};

// A host folder with long names, short-name collisions, dot files, empty files, nesting, a
// folder that spans several directory clusters and files of several clusters.
std::vector<TreeFile> MixedTree() {
  // Long names that fold to a short name already taken get a numeric tail, e.g. the second "Long
  // File Name" file becomes LONG_F~1.TXT and "a+b" and "a_b" follow "a b" as A_B~1 and A_B~2. Dot
  // files and dot folders have an empty DOS path, so they must be missing from the image.
  std::vector<TreeFile> files = {
      {"My Document.txt", "MY_DOCUM.TXT", "letter"},
      {"my document.doc", "MY_DOCUM.DOC", "doc"},
      {"Long File Name One.txt", "LONG_FIL.TXT", "one"},
      {"Long File Name Two.txt", "LONG_F~1.TXT", "two"},
      {"a b.txt", "A_B.TXT", "space"},
      {"a+b.txt", "A_B~1.TXT", "plus"},
      {"a_b.txt", "A_B~2.TXT", "underscore"},
      {"README", "README", "no extension"},
      {"empty.txt", "EMPTY.TXT", ""},
      {"\xCE\xA9.txt", "__.TXT", "omega"},
      {"big.bin", "BIG.BIN", Pattern(100 * 1024 + 7, 1)},
      {"nest/a/b/c/deep.txt", "NEST/A/B/C/DEEP.TXT", "deep"},
      {".env", "", "secret"},
      {".git/config", "", "[core]"},
  };
  // Forty files in MANY, i x 700 bytes each, from 0 up to 27 300 for i = 39, each with its own
  // seed so no two share content.
  for (int i = 0; i < 40; ++i) {
    char host[32];
    char dos[32];
    std::snprintf(host, sizeof(host), "many/f%02d.bin", i);
    std::snprintf(dos, sizeof(dos), "MANY/F%02d.BIN", i);
    files.push_back({host, dos, Pattern(static_cast<size_t>(i) * 700, 100 + i)});
  }
  return files;
}

void MakeTree(const fs::path& root, const std::vector<TreeFile>& files) {
  fs::create_directories(root);
  for (const TreeFile& f : files) WriteBytes(root / f.host, f.content);
}

// For each size the image is built, checked by fsck.fat, copied out whole with mcopy and compared
// with the DOS view of the tree.
TEST(Fat16Builder, ImagesPassFsckAndHoldTheFolderAsMtoolsReadsIt) {
  VIRTDISK_REQUIRE_TOOL("fsck.fat");
  VIRTDISK_REQUIRE_TOOL("mcopy");
  TempDir dir;
  const std::vector<TreeFile> tree = MixedTree();
  MakeTree(dir / "shared", tree);
  fs::create_directories(dir / "shared/nest/empty dir");

  struct Case {
    const char* name;
    uint64_t bytes;
  };
  const Case cases[] = {
      {"smallest FAT16", internal::MinFat16ImageBytes()},
      // Sizes whose FAT came out one sector short when the reserved entries were not counted.
      {"4161 sectors", 4161 * 512},
      {"139379 sectors", 139379ull * 512},
      {"8 MiB", 8ull << 20},
      {"32 MiB, 16-bit sector count", 32ull << 20},
      {"32 MiB + 512, 32-bit sector count", (32ull << 20) + 512},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path image = dir / "drive_d.img";
    auto builder = CreateFat16Builder();
    ASSERT_TRUE(builder->Build(dir / "shared", image, c.bytes)) << builder->LastError();
    EXPECT_EQ(builder->LastError(), "");
    EXPECT_TRUE(builder->SkippedFiles().empty());
    // The image is the requested size rounded down to whole 512-byte sectors.
    EXPECT_EQ(fs::file_size(image), c.bytes / 512 * 512);

    const test::ToolResult fsck = test::FsckPartition(image);
    EXPECT_EQ(fsck.status, 0) << fsck.output;

    const fs::path out = dir / "out";
    fs::remove_all(out);
    fs::create_directories(out);
    const test::ToolResult copy = test::Mtools("mcopy", image, {"-s", "-n", "::*", out.string()});
    ASSERT_EQ(copy.status, 0) << copy.output;
    std::map<std::string, std::string> expected;
    for (const TreeFile& f : tree) {
      if (f.dos.empty()) continue;
      expected[f.dos] = f.content;
      // Every parent of a DOS path is expected as a folder, e.g. NEST/A/B/C/DEEP.TXT adds NEST,
      // NEST/A, NEST/A/B and NEST/A/B/C.
      for (fs::path p = fs::path(f.dos).parent_path(); !p.empty(); p = p.parent_path()) {
        expected[p.generic_string()] = "<dir>";
      }
    }
    // The empty folder holds no file and so is added by hand; "empty dir" shows up as EMPTY_DI,
    // its space made an underscore and the name cut to eight characters.
    expected["NEST/EMPTY_DI"] = "<dir>";
    test::ExpectSameTree(test::ReadTree(out), expected);
  }
}

TEST(Fat16Builder, FillsTheImageToTheLastClusterAndNoFurther) {
  VIRTDISK_REQUIRE_TOOL("fsck.fat");
  VIRTDISK_REQUIRE_TOOL("mdir");
  TempDir dir;
  const uint64_t size = internal::MinFat16ImageBytes();
  // A file of kMinFat16Clusters x 512 bytes, which the smallest image is expected to hold exactly.
  const std::string fill = Pattern(internal::kMinFat16Clusters * 512, 7);
  WriteBytes(dir / "full/fill.bin", fill);
  const fs::path image = dir / "full.img";
  auto builder = CreateFat16Builder();
  ASSERT_TRUE(builder->Build(dir / "full", image, size)) << builder->LastError();
  EXPECT_EQ(test::FsckPartition(image).status, 0);
  EXPECT_EQ(test::McopyOut(image, "FILL.BIN"), fill);

  // One byte more than the image holds: the file is left out by its size, before it is read.
  WriteBytes(dir / "full/fill.bin", fill + "x");
  ASSERT_TRUE(builder->Build(dir / "full", image, size)) << builder->LastError();
  // The build still succeeds; the note gives both sizes, e.g. for a fill of N bytes "N+1 bytes,
  // room for N".
  EXPECT_EQ(builder->SkippedFiles(),
            (std::vector<std::string>{(dir / "full/fill.bin").string() +
                                      " [too large for the image: " +
                                      std::to_string(fill.size() + 1) + " bytes, room for " +
                                      std::to_string(fill.size()) + "]"}));
  EXPECT_NE(test::Mtools("mdir", image, {"::FILL.BIN"}).status, 0);

  // Files that fit one by one but not together: the build fails and the image that is there
  // stays as it was.
  const std::string before = test::ReadBytes(image);
  // 512 bytes less plus 1024 new bytes is 512 bytes over the room in total, though each file fits
  // alone.
  WriteBytes(dir / "full/fill.bin", fill.substr(512));
  WriteBytes(dir / "full/more.bin", std::string(1024, 'm'));
  EXPECT_FALSE(builder->Build(dir / "full", image, size));
  EXPECT_EQ(builder->LastError(), "Disk full while writing file");
  EXPECT_TRUE(test::ReadBytes(image) == before);
  // A build that fails while aiming at a new path leaves no file there.
  EXPECT_FALSE(builder->Build(dir / "full", dir / "none.img", size));
  EXPECT_FALSE(fs::exists(dir / "none.img"));
}

TEST(Fat16Builder, SourceErrors) {
  TempDir dir;
  WriteBytes(dir / "file.txt", "x");
  auto builder = CreateFat16Builder();
  struct Case {
    fs::path source;
    std::string error;
  };
  // Both errors come before any output is written, and neither lists skipped files.
  const Case cases[] = {
      {dir / "missing", "Source folder does not exist: " + (dir / "missing").string()},
      {dir / "file.txt", "Source path is not a directory: " + (dir / "file.txt").string()},
  };
  for (const Case& c : cases) {
    EXPECT_FALSE(builder->Build(c.source, dir / "out.img", 4 << 20));
    EXPECT_EQ(builder->LastError(), c.error);
    EXPECT_TRUE(builder->SkippedFiles().empty());
    EXPECT_FALSE(fs::exists(dir / "out.img"));
  }
  fs::create_directories(dir / "ok");
  EXPECT_FALSE(builder->Build(dir / "ok", dir / "out.img", 1 << 20));
  // One MiB is below the FAT16 minimum; rfind at position 0 checks only that the message begins
  // with this prefix.
  EXPECT_EQ(builder->LastError().rfind("Image too small for FAT16", 0), 0u) << builder->LastError();
}

TEST(Fat16Builder, LeftOutEntriesAreNotedInTheOrderMet) {
  TempDir dir;
  const fs::path src = dir / "src";
  WriteBytes(src / "A.TXT", "upper");
  WriteBytes(src / "a.txt", "lower");  // the same name to FAT and to the synchroniser
  WriteBytes(src / "b.txt", "b");
  WriteBytes(dir / "outside/secret.txt", "outside");
  fs::create_directory_symlink(dir / "outside", src / "linkdir");
  fs::create_symlink(dir / "outside/secret.txt", src / "linkfile.txt");
  // 101 names, "same name 100" to "same name 200", that all fold to one short name; the expected
  // list shows only the last one met, "same name 200", left out.
  for (int i = 0; i <= 100; ++i) {
    WriteBytes(src / ("many/same name " + std::to_string(100 + i) + ".txt"), "");
  }

  auto builder = CreateFat16Builder();
  ASSERT_TRUE(builder->Build(src, dir / "d.img", 4 << 20)) << builder->LastError();
  EXPECT_EQ(builder->LastError(), "");
  // Notes keep the order the entries were met in: a.txt after A.TXT, then both links, so nothing
  // outside src gets into the image.
  const std::vector<std::string> expected = {
      (src / "a.txt").string() + " [name differs only in case from an earlier entry]",
      (src / "linkdir").string() + " [symbolic link skipped]",
      (src / "linkfile.txt").string() + " [symbolic link skipped]",
      (src / "many/same name 200.txt").string() + " [name not representable in 8.3]",
  };
  EXPECT_EQ(builder->SkippedFiles(), expected);

  std::vector<std::string> dos_names;
  // Plans the same folder with unlimited room; the placed root entries (parent < 0) show that
  // neither a.txt nor either link took a place.
  const auto plan = internal::PlanHostFolder(src, UINT64_MAX);
  for (const auto& e : plan.entries) {
    if (e.placed && e.parent < 0) dos_names.push_back(e.image_rel);
  }
  EXPECT_EQ(dos_names, (std::vector<std::string>{"A.TXT", "B.TXT", "MANY"}));
}

TEST(Fat16Builder, EmptyFileWithoutADirectorySlotIsNoted) {
  TempDir dir;
  const fs::path src = dir / "src";
  // 512 empty files in the root: only the last, f511, finds no slot left, and because an empty
  // file needs no cluster this is a note, not a failed build.
  for (int i = 0; i < 512; ++i) {
    char name[16];
    std::snprintf(name, sizeof(name), "f%03d", i);
    WriteBytes(src / name, "");
  }
  auto builder = CreateFat16Builder();
  ASSERT_TRUE(builder->Build(src, dir / "d.img", 4 << 20));
  EXPECT_EQ(builder->LastError(), "");
  ASSERT_EQ(builder->SkippedFiles().size(), 1u);
  EXPECT_EQ(builder->SkippedFiles()[0], (src / "f511").string() + " [Root directory is full]");
}

TEST(Fat16Builder, LabelsAndRepeatableLayout) {
  VIRTDISK_REQUIRE_TOOL("mdir");
  TempDir dir;
  MakeTree(dir / "games", MixedTree());
  auto builder = CreateFat16Builder();
  const fs::path first = dir / "first.img";
  const fs::path second = dir / "second.img";
  ASSERT_TRUE(builder->Build(dir / "games", first, 8 << 20));
  ASSERT_TRUE(builder->Build(dir / "games", second, 8 << 20));
  // The second image is written later, so it must carry the newer time.
  EXPECT_GT(fs::last_write_time(second), fs::last_write_time(first));

  std::string a = test::ReadBytes(first);
  std::string b = test::ReadBytes(second);
  ASSERT_EQ(a.size(), b.size());
  // The boot record sits in the image's second sector; its label lies at offset 43 and its volume
  // serial at 39, four bytes long, as FAT16 lays them out.
  EXPECT_EQ(a.substr(512 + 43, 11), "GAMES      ");
  // Only the volume serial differs: the same tree always lands on the same clusters.
  a.replace(512 + 39, 4, 4, '\0');
  b.replace(512 + 39, 4, 4, '\0');
  EXPECT_TRUE(a == b);
  EXPECT_NE(test::Mtools("mdir", first, {"::"}).output.find("Volume in drive : is GAMES"),
            std::string::npos);
}

// A new image replaces the old one by a rename, never by writing into it: whoever opened the old
// file still reads it whole, and a watcher of the path sees the old file or the new one.
TEST(Fat16Builder, ReplacesTheImageByRename) {
  TempDir dir;
  WriteBytes(dir / "src/a.txt", "first");
  const fs::path image = dir / "d.img";
  auto builder = CreateFat16Builder();
  ASSERT_TRUE(builder->Build(dir / "src", image, 4 << 20));
  const std::string first = test::ReadBytes(image);
  const int old_fd = ::open(image.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(old_fd, 0);
  struct stat old_st {};
  ASSERT_EQ(::fstat(old_fd, &old_st), 0);

  WriteBytes(dir / "src/a.txt", "second");
  ASSERT_TRUE(builder->Build(dir / "src", image, 4 << 20));
  struct stat new_st {};
  ASSERT_EQ(::stat(image.c_str(), &new_st), 0);
  EXPECT_NE(new_st.st_ino, old_st.st_ino);
  // Reading through /proc/self/fd opens the file the descriptor still holds, so the old image must
  // be whole even though its path now names the new one.
  EXPECT_TRUE(test::ReadBytes("/proc/self/fd/" + std::to_string(old_fd)) == first);
  EXPECT_EQ(test::McopyOut(image, "A.TXT"), "second");
  ::close(old_fd);
  // A temporary file left beside the image would show that the rename step did not complete.
  for (const auto& entry : fs::directory_iterator(dir.path())) {
    EXPECT_EQ(entry.path().string().find(".quarnix_tmp"), std::string::npos) << entry.path();
  }
}

// The label comes from the folder's name, but only in the characters a FAT label may hold; the
// standard checker is the judge.
TEST(Fat16Builder, VolumeLabelsAreValidWhateverTheFolderIsCalled) {
  VIRTDISK_REQUIRE_TOOL("fsck.fat");
  TempDir dir;
  struct Case {
    const char* name;
    std::string source;  // relative to the temporary folder
    std::string label;   // the 11 bytes in the boot record and the root's label entry
  };
  const Case cases[] = {
      {"plain", "games", "GAMES      "},
      {"cut to eleven", "a very long folder name", "A VERY LONG"},
      {"inner space kept", "my games", "MY GAMES   "},
      {"dot dropped", "my.games", "MYGAMES    "},
      {"leading spaces dropped", "  lead", "LEAD       "},
      {"letters beyond ASCII dropped", "\xCE\xA9mega", "MEGA       "},
      {"punctuation FAT refuses", "a+b,c;d=e[f]", "ABCDEF     "},
      {"punctuation FAT allows", "q$%&'()-@^_`{}~!#", "Q$%&'()-@^_"},
      {"control character", "tab\tx", "TABX       "},
      {"nothing left", "\xCE\xA9.+", "NO NAME    "},
      {"trailing separator", "games/", "NO NAME    "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Joined as a string rather than with operator/ so that "games/" keeps its trailing separator;
    // its last path component is then empty and the label falls back to NO NAME.
    const fs::path source = dir.path().string() + "/" + c.source;
    fs::create_directories(source);
    const fs::path image = dir / "label.img";
    auto builder = CreateFat16Builder();
    ASSERT_TRUE(builder->Build(source, image, internal::MinFat16ImageBytes()))
        << builder->LastError();
    const std::string bytes = test::ReadBytes(image);
    EXPECT_EQ(bytes.substr(512 + 43, 11), c.label);
    Fat16FsImage reader;
    std::string error;
    ASSERT_TRUE(reader.LoadFromBytes(std::vector<uint8_t>(bytes.begin(), bytes.end()), error));
    std::string trimmed = c.label;
    // The reader reports the label without its padding, e.g. "GAMES      " becomes "GAMES".
    trimmed.erase(trimmed.find_last_not_of(' ') + 1);
    EXPECT_EQ(reader.Info().volume_label, trimmed);
    const test::ToolResult fsck = test::FsckPartition(image);
    EXPECT_EQ(fsck.status, 0) << fsck.output;
  }
}

TEST(Fat16Builder, MeasureFolderSize) {
  TempDir dir;
  WriteBytes(dir / "m/a.bin", std::string(1000, 'a'));
  WriteBytes(dir / "m/.git/pack", std::string(300, 'p'));
  WriteBytes(dir / "m/sub/b.bin", std::string(24, 'b'));
  WriteBytes(dir / "elsewhere/big.bin", std::string(5000, 'e'));
  fs::create_directory_symlink(dir / "elsewhere", dir / "m/linked");
  auto builder = CreateFat16Builder();
  // 1324 = 1000 + 300 + 24: the file under .git counts though dot entries stay out of images, the
  // 5000 bytes behind the folder link do not, and a missing folder measures 0.
  EXPECT_EQ(builder->MeasureFolderSize(dir / "m"), 1324u);
  EXPECT_EQ(builder->MeasureFolderSize(dir / "missing"), 0u);
}

}  // namespace
}  // namespace quarnix::virtdisk
