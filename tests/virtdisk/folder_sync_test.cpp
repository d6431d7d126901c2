#include "virtdisk/folder_sync.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <thread>

#include "tests/virtdisk/virtdisk_test_support.h"
#include "virtdisk/fat16_builder.h"
#include "virtdisk/fat16_fs.h"
#include "virtdisk/fat16_image.h"
#include "virtdisk/folder_sync_internal.h"

namespace quarnix::virtdisk {
namespace {

namespace fs = std::filesystem;
using test::ReadTree;
using test::TempDir;
using test::WriteBytes;
using Tree = std::map<std::string, std::string>;

constexpr uint64_t kImageBytes = 8ull << 20;
constexpr uint32_t kNeverMs = 3600 * 1000;  // passes run only through SyncNow

// The host folder data/shared mirrored into data/shared.img, with a sibling folder data/canary
// that no pass may touch. mtools plays the guest on the image.
class FolderSync : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!test::HaveTool("mcopy")) GTEST_SKIP() << "mtools not installed";
    WriteBytes(canary_ / "keep.txt", "canary");
    WriteBytes(canary_ / "README.TXT", "canary readme");
  }

  void TearDown() override {
    if (!fs::exists(canary_)) return;
    EXPECT_EQ(ReadTree(canary_), (Tree{{"keep.txt", "canary"}, {"README.TXT", "canary readme"}}));
    for (const auto& entry : fs::recursive_directory_iterator(dir_.path())) {
      EXPECT_EQ(entry.path().string().find(".quarnix_tmp"), std::string::npos) << entry.path();
    }
    // Only the three entries the test made sit beside the host folder.
    std::vector<std::string> beside;
    for (const auto& entry : fs::directory_iterator(dir_ / "data")) {
      beside.push_back(entry.path().filename().string());
    }
    std::sort(beside.begin(), beside.end());
    EXPECT_EQ(beside, (std::vector<std::string>{"canary", "shared", "shared.img"}));
  }

  void BuildAndStart(uint64_t bytes = kImageBytes) {
    auto builder = CreateFat16Builder();
    ASSERT_TRUE(builder->Build(host_, image_, bytes)) << builder->LastError();
    sync_.Start(image_, host_, kNeverMs);
    sync_.SyncNow();
    ASSERT_EQ(Report().error, "");
  }

  void Guest(const std::string& tool, const std::vector<std::string>& args) {
    const test::ToolResult r = test::Mtools(tool, image_, args);
    ASSERT_EQ(r.status, 0) << tool << ": " << r.output;
    LetSettle(image_);
  }

  // The guest wrote its last sector a while ago: a pass may take what the image holds.
  static void LetSettle(const fs::path& image) {
    fs::last_write_time(image, fs::file_time_type::clock::now() - std::chrono::seconds(2));
  }

  void GuestWrite(const std::string& dos_path, const std::string& content) {
    const fs::path local = dir_ / "guest-upload";
    WriteBytes(local, content);
    Guest("mcopy", {"-o", local.string(), "::" + dos_path});
    fs::remove(local);
  }

  std::string ImageFile(const std::string& dos_path) { return test::McopyOut(image_, dos_path); }

  // Gives the directory entry named `slot_name` (11 bytes as stored) the FAT time of `time`.
  void SetGuestTime(const std::string& slot_name, fs::file_time_type time) {
    std::vector<uint8_t> image = test::ReadImage(image_);
    const auto slot = std::search(image.begin(), image.end(), slot_name.begin(), slot_name.end());
    ASSERT_NE(slot, image.end()) << slot_name;
    const uint16_t dos_time = internal::ToDosTime(time);
    const uint16_t dos_date = internal::ToDosDate(time);
    slot[22] = static_cast<uint8_t>(dos_time);
    slot[23] = static_cast<uint8_t>(dos_time >> 8);
    slot[24] = static_cast<uint8_t>(dos_date);
    slot[25] = static_cast<uint8_t>(dos_date >> 8);
    test::WriteImage(image_, image);
    LetSettle(image_);
  }

  FolderSyncReport Report() const { return sync_.LastReport(); }

  // keep.txt, edit.txt and gone.txt built into an image that the returned guest attaches; then
  // the host adds host.txt and a pass rebuilds the image, while the guest keeps the old one.
  // The guest then typically creates NEW.TXT, edits EDIT.TXT and deletes GONE.TXT there, which
  // both sides should end up with: kGuestEditsInHost, kGuestEditsInImage.
  std::unique_ptr<test::GuestDisk> RebuildUnderTheGuest() {
    WriteBytes(host_ / "keep.txt", "keep");
    WriteBytes(host_ / "edit.txt", "before");
    WriteBytes(host_ / "gone.txt", "gone");
    BuildAndStart(internal::MinFat16ImageBytes());
    auto guest = std::make_unique<test::GuestDisk>(image_);
    WriteBytes(host_ / "host.txt", "from the host");
    sync_.SyncNow();
    EXPECT_EQ(ImageFile("HOST.TXT"), "from the host");
    return guest;
  }
  static inline const Tree kGuestEditsInHost = {{"keep.txt", "keep"},
                                                {"edit.txt", "edited by the guest"},
                                                {"NEW.TXT", "created by the guest"},
                                                {"host.txt", "from the host"}};
  static inline const Tree kGuestEditsInImage = {{"/KEEP.TXT", "keep"},
                                                 {"/EDIT.TXT", "edited by the guest"},
                                                 {"/NEW.TXT", "created by the guest"},
                                                 {"/HOST.TXT", "from the host"}};

  TempDir dir_;
  const fs::path host_ = dir_ / "data/shared";
  const fs::path canary_ = dir_ / "data/canary";
  const fs::path image_ = dir_ / "data/shared.img";
  FolderSyncManager sync_;
};

TEST_F(FolderSync, FirstPassMatchesLongNamesToTheirShortNames) {
  const Tree tree = {{"Long Name.txt", "long"},
                     {"Another Long Name.txt", "another"},
                     {"My Documents", "<dir>"},
                     {"My Documents/Quarterly Report.doc", "report"},
                     {"My Documents/a b.txt", "space"},
                     {"My Documents/a_b.txt", "underscore"},
                     {"plain.txt", "plain"}};
  for (const auto& [path, content] : tree) {
    if (content != "<dir>") WriteBytes(host_ / path, content);
  }
  BuildAndStart();
  const std::string image_before = test::ReadBytes(image_);
  sync_.SyncNow();
  // Nothing changed on either side: no short-name copies on the host, and no rebuild.
  EXPECT_EQ(ReadTree(host_), tree);
  EXPECT_TRUE(test::ReadBytes(image_) == image_before);

  // On an image that no build of this process made, the names are paired the same way.
  const fs::path copy = dir_ / "copy.img";
  fs::copy_file(image_, copy);
  LetSettle(copy);
  FolderSyncManager other;
  other.Start(copy, host_, kNeverMs);
  other.SyncNow();
  EXPECT_EQ(ReadTree(host_), tree);
  EXPECT_TRUE(test::ReadBytes(copy) == image_before);
}

// Host changes between the build and the first pass can give the short names to other files;
// what the build placed is still never copied back as a new host file.
TEST_F(FolderSync, FirstPassAfterHostChangesCopiesNothingBack) {
  WriteBytes(host_ / "long name 1.txt", "one");
  WriteBytes(host_ / "long name 2.txt", "two");
  auto builder = CreateFat16Builder();
  ASSERT_TRUE(builder->Build(host_, image_, kImageBytes));
  EXPECT_EQ(ImageFile("LONG_N~1.TXT"), "two");
  fs::remove(host_ / "long name 1.txt");
  sync_.Start(image_, host_, kNeverMs);
  sync_.SyncNow();
  EXPECT_EQ(ReadTree(host_), (Tree{{"long name 2.txt", "two"}}));
  EXPECT_EQ(ImageFile("LONG_NAM.TXT"), "two");
}

TEST_F(FolderSync, GuestChangesReachTheHost) {
  WriteBytes(host_ / "docs/ReadMe.txt", "v1");
  WriteBytes(host_ / "Long Name.txt", "long");
  WriteBytes(host_ / "gone.txt", "to be deleted");
  WriteBytes(host_ / "olddir/x.txt", "x");
  WriteBytes(host_ / "keep/a.txt", "a");
  BuildAndStart();

  GuestWrite("DOCS/README.TXT", "v2 from the guest");
  GuestWrite("NEW.TXT", "new");
  Guest("mmd", {"::NEWDIR"});
  GuestWrite("NEWDIR/IN.TXT", "inside");
  Guest("mmd", {"::EMPTYDIR"});
  Guest("mdel", {"::GONE.TXT"});
  Guest("mren", {"::LONG_NAM.TXT", "::RENAMED.TXT"});
  Guest("mdel", {"::OLDDIR/X.TXT"});
  Guest("mrd", {"::OLDDIR"});
  sync_.SyncNow();
  EXPECT_EQ(Report().error, "");

  const Tree expected = {{"docs", "<dir>"},
                         {"docs/ReadMe.txt", "v2 from the guest"},  // the host's name stays
                         {"NEW.TXT", "new"},
                         {"NEWDIR", "<dir>"},
                         {"NEWDIR/IN.TXT", "inside"},
                         {"EMPTYDIR", "<dir>"},
                         {"RENAMED.TXT", "long"},
                         {"keep", "<dir>"},
                         {"keep/a.txt", "a"}};
  EXPECT_EQ(ReadTree(host_), expected);

  // Both sides agree now: further passes change nothing.
  const std::string image_now = test::ReadBytes(image_);
  sync_.SyncNow();
  sync_.SyncNow();
  EXPECT_EQ(ReadTree(host_), expected);
  EXPECT_TRUE(test::ReadBytes(image_) == image_now);
}

TEST_F(FolderSync, HostChangesRebuildTheImage) {
  WriteBytes(host_ / "docs/ReadMe.txt", "v1");
  WriteBytes(host_ / "keep/a.txt", "a");
  WriteBytes(host_ / "b.txt", "b");
  BuildAndStart();

  WriteBytes(host_ / "docs/ReadMe.txt", "v2 from the host");
  WriteBytes(host_ / "added file.txt", "added");
  fs::remove(host_ / "keep/a.txt");
  const Tree host_before = ReadTree(host_);
  // The rebuilt image replaces the old file by a rename: a reader of the old one keeps it whole.
  const std::string image_before = test::ReadBytes(image_);
  const int old_fd = ::open(image_.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(old_fd, 0);
  sync_.SyncNow();
  EXPECT_TRUE(test::ReadBytes("/proc/self/fd/" + std::to_string(old_fd)) == image_before);
  ::close(old_fd);
  EXPECT_EQ(Report().error, "");
  EXPECT_EQ(ReadTree(host_), host_before);
  EXPECT_EQ(ImageFile("DOCS/README.TXT"), "v2 from the host");
  EXPECT_EQ(ImageFile("ADDED_FI.TXT"), "added");
  EXPECT_EQ(ImageFile("B.TXT"), "b");
  EXPECT_NE(test::Mtools("mdir", image_, {"::KEEP/A.TXT"}).status, 0);
  EXPECT_EQ(test::FsckPartition(image_).status, 0);

  // Then the guest edits the rebuilt image, and the host gets it.
  GuestWrite("ADDED_FI.TXT", "guest edit");
  sync_.SyncNow();
  EXPECT_EQ(test::ReadBytes(host_ / "added file.txt"), "guest edit");
}

// Rebuilds held (the guest has files open on the drive): host changes wait and the image is not
// replaced, while the guest's changes still reach the folder; let go, the next pass rebuilds.
TEST_F(FolderSync, HeldRebuildsLetHostChangesWaitButNotGuestChanges) {
  WriteBytes(host_ / "a.txt", "a");
  BuildAndStart();
  sync_.HoldRebuilds(true);
  // The guest is still writing: its change is not taken yet, but the host's waits and says so.
  WriteBytes(host_ / "added.txt", "from the host");
  GuestWrite("LOG.DAT", "written by the guest, file still open");
  fs::last_write_time(image_, fs::file_time_type::clock::now());
  sync_.SyncNow();
  EXPECT_TRUE(Report().rebuild_held);
  EXPECT_FALSE(fs::exists(host_ / "LOG.DAT"));

  LetSettle(image_);
  const fs::file_time_type image_time = fs::last_write_time(image_);
  const std::string image_before = test::ReadBytes(image_);
  sync_.SyncNow();
  EXPECT_TRUE(Report().rebuild_held);
  EXPECT_EQ(Report().error, "");
  EXPECT_EQ(test::ReadBytes(host_ / "LOG.DAT"), "written by the guest, file still open");
  EXPECT_TRUE(test::ReadBytes(image_) == image_before);
  EXPECT_EQ(fs::last_write_time(image_), image_time);

  sync_.HoldRebuilds(false);
  sync_.SyncNow();
  EXPECT_FALSE(Report().rebuild_held);
  EXPECT_EQ(ImageFile("ADDED.TXT"), "from the host");
  EXPECT_EQ(ImageFile("LOG.DAT"), "written by the guest, file still open");
  EXPECT_EQ(test::FsckPartition(image_).status, 0);
}

// Names that differ only in case are one FAT name: only the first is imaged, and neither host
// file ever receives the other's contents.
TEST_F(FolderSync, CaseTwinsOnTheHostStaySeparate) {
  WriteBytes(host_ / "Notes.txt", "upper");
  WriteBytes(host_ / "notes.txt", "lower");
  WriteBytes(host_ / "Dir/a.txt", "a");
  WriteBytes(host_ / "dir/b.txt", "b on the host");
  BuildAndStart();
  EXPECT_EQ(ImageFile("NOTES.TXT"), "upper");

  GuestWrite("NOTES.TXT", "guest notes");
  GuestWrite("DIR/B.TXT", "guest b");
  sync_.SyncNow();
  const Tree expected = {{"Notes.txt", "guest notes"},
                         {"notes.txt", "lower"},
                         {"Dir", "<dir>"},
                         {"Dir/a.txt", "a"},
                         {"Dir/B.TXT", "guest b"},
                         {"dir", "<dir>"},
                         {"dir/b.txt", "b on the host"}};
  EXPECT_EQ(ReadTree(host_), expected);
  sync_.SyncNow();
  EXPECT_EQ(ReadTree(host_), expected);
}

// When both sides changed a file before the first pass, the later change wins, compared as FAT
// times: the host's clock count and the image's date words are brought to one scale.
TEST_F(FolderSync, BothSidesChangedTheLaterWins) {
  WriteBytes(host_ / "host newer.txt", "original");
  WriteBytes(host_ / "guest newer.txt", "original");
  auto builder = CreateFat16Builder();
  ASSERT_TRUE(builder->Build(host_, image_, kImageBytes));
  GuestWrite("HOST_NEW.TXT", "guest version");
  GuestWrite("GUEST_NE.TXT", "guest version");
  const auto now = fs::file_time_type::clock::now();
  WriteBytes(host_ / "host newer.txt", "host version");
  fs::last_write_time(host_ / "host newer.txt", now + std::chrono::hours(1));
  WriteBytes(host_ / "guest newer.txt", "host version");
  fs::last_write_time(host_ / "guest newer.txt", now - std::chrono::hours(1));

  sync_.Start(image_, host_, kNeverMs);
  sync_.SyncNow();
  EXPECT_EQ(test::ReadBytes(host_ / "host newer.txt"), "host version");
  EXPECT_EQ(test::ReadBytes(host_ / "guest newer.txt"), "guest version");
  EXPECT_EQ(ImageFile("HOST_NEW.TXT"), "host version");
  EXPECT_EQ(ImageFile("GUEST_NE.TXT"), "guest version");
}

// Directory slots whose names are no 8.3 name (path separators, dots, bytes beyond ASCII) never
// become host paths, and nothing is written through a symbolic link.
TEST_F(FolderSync, CraftedNamesStayInsideTheHostFolder) {
  WriteBytes(host_ / "kept.txt", "kept");
  fs::create_directories(host_);
  fs::create_directory_symlink(canary_, host_ / "LINK");
  BuildAndStart();

  const std::vector<std::string> crafted = {
      std::string("..      TXT"), std::string(".       ..."),  std::string("../CANARY  "),
      std::string("A/B     TXT"), std::string("..\\CANARTXT"), std::string("\xFF\xFE/.    TXT"),
      std::string("CANARY/KEEP"), std::string("/ETC    PWD")};
  for (size_t i = 0; i < crafted.size(); ++i) {
    GuestWrite("EVIL" + std::to_string(i) + ".TXT", "evil " + std::to_string(i));
  }
  // A folder whose slot is renamed "..": the walk must not take it for the parent.
  Guest("mmd", {"::UP"});
  GuestWrite("UP/KEEP.TXT", "evil up");
  // The guest writes below the host's symbolic link.
  Guest("mmd", {"::LINK"});
  GuestWrite("LINK/PWN.TXT", "through the link");

  std::vector<uint8_t> image = test::ReadImage(image_);
  auto rename_slot = [&](const std::string& from, const std::string& to) {
    const auto it = std::search(image.begin(), image.end(), from.begin(), from.end());
    ASSERT_NE(it, image.end()) << from;
    std::copy(to.begin(), to.end(), it);
  };
  for (size_t i = 0; i < crafted.size(); ++i) {
    std::string from = "EVIL" + std::to_string(i);
    from.resize(8, ' ');
    rename_slot(from + "TXT", crafted[i]);
  }
  rename_slot(std::string("UP         \x10"), std::string("..         \x10"));
  test::WriteImage(image_, image);
  LetSettle(image_);

  sync_.SyncNow();
  const auto notes = Report().notes;
  EXPECT_NE(std::find(notes.begin(), notes.end(),
                      "LINK/PWN.TXT [not written: symbolic link in the path]"),
            notes.end());
  EXPECT_NE(std::find(notes.begin(), notes.end(), "A/B.TXT [name not valid in 8.3, left alone]"),
            notes.end());
  sync_.SyncNow();
  const Tree host = ReadTree(host_);
  EXPECT_EQ(host.count("kept.txt"), 1u);
  EXPECT_EQ(host.at("LINK"), "<link>");
  for (const auto& [path, content] : host) {
    EXPECT_EQ(content.find("evil"), std::string::npos) << path;
    EXPECT_EQ(content.find("through the link"), std::string::npos) << path;
  }
  EXPECT_EQ(test::ReadBytes(host_ / "kept.txt"), "kept");
}

// A folder or file chain in the image that cannot be read is no evidence that its files were
// deleted.
TEST_F(FolderSync, UnreadableImagePartsDeleteNothing) {
  WriteBytes(host_ / "docs/ReadMe.txt", "readme");
  WriteBytes(host_ / "docs/other.txt", "other");
  WriteBytes(host_ / "looped.txt", "looped file");
  WriteBytes(host_ / "zero/inside.txt", "inside");
  WriteBytes(host_ / "top.txt", "top");
  BuildAndStart();
  const Tree before = ReadTree(host_);

  std::vector<uint8_t> image = test::ReadImage(image_);
  Fat16FsImage reader;
  std::string error;
  ASSERT_TRUE(reader.LoadFromBytes(image, error));
  const Fat16FsInfo& info = reader.Info();
  const size_t fat = (info.partition_lba + info.reserved_sectors) * 512ull;
  std::vector<Fat16FsEntry> root;
  ASSERT_TRUE(reader.ListDirectory("/", root, error));
  auto find = [&](const std::string& path) {
    return *std::find_if(root.begin(), root.end(), [&](const auto& e) { return e.path == path; });
  };
  auto set_fat = [&](uint16_t cluster, uint16_t value) {
    image[fat + 2 * cluster] = static_cast<uint8_t>(value);
    image[fat + 2 * cluster + 1] = static_cast<uint8_t>(value >> 8);
  };
  set_fat(find("/DOCS").first_cluster, find("/DOCS").first_cluster);  // folder chain loop
  set_fat(find("/LOOPED.TXT").first_cluster, find("/LOOPED.TXT").first_cluster);  // file loop
  const std::string zero_slot = std::string("ZERO       ") + '\x10';
  const auto slot = std::search(image.begin(), image.end(), zero_slot.begin(), zero_slot.end());
  ASSERT_NE(slot, image.end());
  slot[26] = 0;  // a folder at cluster 0 names the root again
  slot[27] = 0;
  test::WriteImage(image_, image);
  LetSettle(image_);
  // The guest deletes another file meanwhile: that deletion still reaches the host.
  Guest("mdel", {"::TOP.TXT"});

  sync_.SyncNow();
  Tree expected = before;
  expected.erase("top.txt");
  EXPECT_EQ(ReadTree(host_), expected);
}

// Only folders that the guest removed go; the user's own empty folders stay.
TEST_F(FolderSync, OnlyFoldersTheGuestRemovedAreRemoved) {
  fs::create_directories(host_ / "empty at build");
  fs::create_directories(host_ / "guest removes");
  WriteBytes(host_ / "a.txt", "a");
  WriteBytes(host_ / "b.txt", "b");
  BuildAndStart();
  fs::create_directories(host_ / "made later/nested");

  Guest("mdel", {"::A.TXT"});
  Guest("mrd", {"::GUEST_RE"});
  sync_.SyncNow();
  EXPECT_EQ(ReadTree(host_), (Tree{{"b.txt", "b"},
                                   {"empty at build", "<dir>"},
                                   {"made later", "<dir>"},
                                   {"made later/nested", "<dir>"}}));
}

// The synchroniser's temporary files are hidden, unique, and never take an existing name.
TEST_F(FolderSync, TemporaryFilesNeverClobberHostFiles) {
  WriteBytes(host_ / "data.txt", "data");
  WriteBytes(host_ / "data.txt.quarnix_tmp", "the user's own file");
  BuildAndStart();
  GuestWrite("DATA.TXT", "guest data");
  sync_.SyncNow();
  EXPECT_EQ(test::ReadBytes(host_ / "data.txt"), "guest data");
  // TearDown checks that no temporary is left; this one is the user's and must be as it was.
  const fs::path users = host_ / "data.txt.quarnix_tmp";
  const std::string content = test::ReadBytes(users);
  fs::rename(users, dir_ / "users-file");
  EXPECT_EQ(content, "the user's own file");
}

// A rebuild that cannot hold the folder is reported through the interface and changes nothing,
// but what both sides agreed on in that pass is kept: a guest save copied to the host is not
// taken for a host change at the next pass, even when the guest saves again within the same
// two-second step of the FAT clock.
TEST_F(FolderSync, FailedRebuildKeepsWhatBothSidesAgreed) {
  WriteBytes(host_ / "a.txt", "a");
  WriteBytes(host_ / "b.txt", "b");
  BuildAndStart(internal::MinFat16ImageBytes());
  const IFolderSyncManager& sync = sync_;
  const std::string image_before = test::ReadBytes(image_);

  // Each fits, both together do not.
  const size_t half = internal::LargestFileBytes(internal::MinFat16ImageBytes()) * 3 / 5;
  WriteBytes(host_ / "big1.bin", std::string(half, '1'));
  WriteBytes(host_ / "big2.bin", std::string(half, '2'));
  sync_.SyncNow();
  EXPECT_EQ(sync.LastReport().error, "Disk full while writing file");
  EXPECT_TRUE(test::ReadBytes(image_) == image_before);

  GuestWrite("A.TXT", "V1");
  Guest("mdel", {"::B.TXT"});
  sync_.SyncNow();
  EXPECT_EQ(sync.LastReport().error, "Disk full while writing file");
  EXPECT_EQ(test::ReadBytes(host_ / "a.txt"), "V1");
  EXPECT_FALSE(fs::exists(host_ / "b.txt"));

  // V2 carries the FAT time of the moment the synchroniser wrote V1 to the host.
  GuestWrite("A.TXT", "V2");
  SetGuestTime("A       TXT", fs::last_write_time(host_ / "a.txt"));
  sync_.SyncNow();
  EXPECT_EQ(test::ReadBytes(host_ / "a.txt"), "V2");

  fs::remove(host_ / "big2.bin");
  sync_.SyncNow();
  EXPECT_EQ(sync.LastReport().error, "");
  test::ExpectSameTree(ReadTree(host_), {{"a.txt", "V2"}, {"big1.bin", std::string(half, '1')}});
  EXPECT_EQ(ImageFile("A.TXT"), "V2");
}

// A host file that can never fit is left out by its size: it is noted once, never read, and
// never stops other host changes from reaching the image.
TEST_F(FolderSync, FilesTooLargeForTheImageAreLeftOut) {
  WriteBytes(host_ / "a.txt", "a");
  BuildAndStart(internal::MinFat16ImageBytes());
  const IFolderSyncManager& sync = sync_;
  WriteBytes(host_ / "huge.bin", "");
  fs::resize_file(host_ / "huge.bin", 64ull << 20);
  fs::create_directories(dir_ / "outside");
  fs::create_symlink(dir_ / "outside", host_ / "alink");
  const std::vector<std::string> notes = {
      (host_ / "alink").string() + " [symbolic link skipped]",
      (host_ / "huge.bin").string() + " [too large for the image: 67108864 bytes, room for " +
          std::to_string(internal::LargestFileBytes(internal::MinFat16ImageBytes())) + "]"};

  const std::string image_before = test::ReadBytes(image_);
  sync_.SyncNow();
  EXPECT_EQ(sync.LastReport().error, "");
  EXPECT_EQ(sync.LastReport().notes, notes);
  EXPECT_TRUE(test::ReadBytes(image_) == image_before);  // nothing to rebuild for

  WriteBytes(host_ / "a.txt", "a changed on the host");
  sync_.SyncNow();
  EXPECT_EQ(sync.LastReport().error, "");
  EXPECT_EQ(sync.LastReport().notes, notes);  // once, though the rebuild noted it as well
  EXPECT_EQ(ImageFile("A.TXT"), "a changed on the host");
  sync_.SyncNow();  // nothing changed: the report stays
  EXPECT_EQ(sync.LastReport().notes, notes);
  fs::remove(host_ / "alink");
  fs::remove_all(dir_ / "outside");
}

// A pass that comes while the guest is in the middle of a save (the directory entry and the FAT
// written, half the data sectors not yet) takes nothing from the image; the save reaches the
// host whole once the guest's writes have ended.
TEST_F(FolderSync, HalfWrittenGuestSaveIsNotCopied) {
  WriteBytes(host_ / "a.txt", "the old version");
  BuildAndStart(internal::MinFat16ImageBytes());
  test::GuestDisk guest(image_);
  std::string saved;
  for (int i = 0; saved.size() < 20000; ++i) saved += "line " + std::to_string(i) + " of the new one\n";
  const std::vector<uint32_t> sectors = guest.Save("A.TXT", saved);
  std::vector<uint32_t> meta;
  std::vector<uint32_t> data;
  for (uint32_t sector : sectors) {
    (sector < guest.FirstDataSector() ? meta : data).push_back(sector);
  }
  ASSERT_FALSE(meta.empty());
  ASSERT_GT(data.size(), 10u);
  const std::vector<uint32_t> first_half(data.begin(), data.begin() + data.size() / 2);
  const std::vector<uint32_t> second_half(data.begin() + data.size() / 2, data.end());

  guest.Write(meta);
  guest.Write(first_half);
  sync_.SyncNow();
  EXPECT_EQ(test::ReadBytes(host_ / "a.txt"), "the old version");
  guest.Write(second_half);
  sync_.SyncNow();
  EXPECT_EQ(test::ReadBytes(host_ / "a.txt"), "the old version");
  LetSettle(image_);
  sync_.SyncNow();
  EXPECT_EQ(test::ReadBytes(host_ / "a.txt"), saved);
}

// A guest that never stops writing leaves no quiet second to take its changes from the file.
// The owner's copy, taken when no write was half done, stands for the file then: read by the
// pass, it reaches the host when it is newer than what was merged; an older copy, or one of
// another file, does not.
TEST_F(FolderSync, CopiesTheOwnerTookStandForAnImageStillBeingWritten) {
  WriteBytes(host_ / "a.txt", "host file");
  BuildAndStart(internal::MinFat16ImageBytes());
  struct Copy {
    std::shared_ptr<const std::vector<uint8_t>> bytes;
    utils::FileStamp file;
  };
  // The guest saves LOG.DAT and goes on writing at once: the image is never quiet.
  const auto save = [&](const std::string& content) {
    GuestWrite("LOG.DAT", content);
    fs::last_write_time(image_, fs::file_time_type::clock::now());
    Copy copy{std::make_shared<const std::vector<uint8_t>>(test::ReadImage(image_)), {}};
    EXPECT_TRUE(utils::ReadFileStamp(image_, copy.file));
    return copy;
  };
  const auto write_on = [&] {
    std::vector<uint8_t> bytes = test::ReadImage(image_);
    bytes[bytes.size() - 1] ^= 0xFF;  // a sector no file owns, half a write of the next save
    test::WriteImage(image_, bytes);
    fs::last_write_time(image_, fs::file_time_type::clock::now());
  };
  // The owner's copy as the pass reads it.
  Copy offered;
  sync_.SetImageCopyReader([&](const std::function<bool(const utils::FileStamp&)>& wanted,
                               std::vector<uint8_t>& bytes, utils::FileStamp& file) {
    if (!offered.bytes || !wanted(offered.file)) return false;
    bytes = *offered.bytes;
    file = offered.file;
    return true;
  });
  EXPECT_FALSE(sync_.WantsImageCopy());
  const Copy first = save("first version");
  sync_.SyncNow();
  EXPECT_FALSE(fs::exists(host_ / "LOG.DAT"));
  EXPECT_TRUE(sync_.WantsImageCopy());

  const Copy second = save("second version");
  write_on();
  offered = second;
  sync_.SyncNow();
  EXPECT_EQ(test::ReadBytes(host_ / "LOG.DAT"), "second version");

  write_on();
  offered = first;
  sync_.SyncNow();
  EXPECT_EQ(test::ReadBytes(host_ / "LOG.DAT"), "second version") << "an older copy was merged";
  utils::FileStamp elsewhere = second.file;
  ++elsewhere.inode;
  elsewhere.modified_ns += 1'000'000'000;
  const Copy third = save("third version");
  offered = {third.bytes, elsewhere};
  sync_.SyncNow();
  EXPECT_EQ(test::ReadBytes(host_ / "LOG.DAT"), "second version") << "another file's copy";

  LetSettle(image_);
  sync_.SyncNow();
  EXPECT_EQ(test::ReadBytes(host_ / "LOG.DAT"), "third version");
  EXPECT_FALSE(sync_.WantsImageCopy());
  EXPECT_EQ(Report().error, "");
}

// Guest writes that go into the image file a rebuild has just replaced (the machine writes into
// the file it attached until it re-attaches) are in no other file: they reach the host once the
// machine has let go of that file, and the image with the next rebuild.
TEST_F(FolderSync, GuestWritesIntoTheReplacedImageAreKept) {
  const std::unique_ptr<test::GuestDisk> guest = RebuildUnderTheGuest();
  guest->Write(guest->Save("NEW.TXT", "created by the guest"));
  guest->Write(guest->Save("EDIT.TXT", "edited by the guest"));
  guest->Write(guest->Delete("GONE.TXT"));
  const Tree before = ReadTree(host_);

  // Still attached to the replaced file: the machine may write more into it.
  sync_.SyncNow();
  EXPECT_EQ(ReadTree(host_), before);
  guest->FollowReplacement();
  sync_.SyncNow();
  EXPECT_EQ(ReadTree(host_), kGuestEditsInHost);
  sync_.SyncNow();
  EXPECT_EQ(ReadTree(host_), kGuestEditsInHost);
  EXPECT_EQ(test::ImageFiles(image_), kGuestEditsInImage);
  EXPECT_EQ(Report().error, "");
}

// The owner is about to attach the rebuilt image while it still holds the replaced one, into
// which the guest wrote after the rebuild (the front end's watch, with the guest quiet and no file
// open on the drive): those writes reach the folder and a new image at once, even while rebuilds
// are still held, so that the image attached has them and the guest never sees an older copy of
// a file it has just written. Afterwards both sides agree, and a later guest write of the same
// file is taken as a change of the guest's.
TEST_F(FolderSync, ReleasedImageIsMergedAndRebuiltAtOnce) {
  const std::unique_ptr<test::GuestDisk> guest = RebuildUnderTheGuest();
  sync_.HoldRebuilds(true);  // the front end's last look, 500 ms ago, saw a file open
  guest->Write(guest->Save("NEW.TXT", "created by the guest"));
  guest->Write(guest->Save("EDIT.TXT", "edited by the guest"));
  sync_.SyncNow();  // still held: nothing is taken yet
  EXPECT_FALSE(fs::exists(host_ / "NEW.TXT"));
  guest->Write(guest->Delete("GONE.TXT"));

  // Written just now, but the owner vouches that nothing writes to it any more.
  sync_.MergeReleasedImage();
  EXPECT_EQ(ReadTree(host_), kGuestEditsInHost);
  EXPECT_EQ(test::ImageFiles(image_), kGuestEditsInImage);
  EXPECT_EQ(test::FsckPartition(image_).status, 0);
  EXPECT_EQ(Report().error, "");
  EXPECT_FALSE(Report().rebuild_held);

  guest->FollowReplacement();
  sync_.HoldRebuilds(false);
  const std::string image_now = test::ReadBytes(image_);
  sync_.SyncNow();
  sync_.SyncNow();
  EXPECT_EQ(ReadTree(host_), kGuestEditsInHost);
  EXPECT_TRUE(test::ReadBytes(image_) == image_now);

  guest->Write(guest->Save("EDIT.TXT", "edited again"));
  LetSettle(image_);
  sync_.SyncNow();
  EXPECT_EQ(test::ReadBytes(host_ / "edit.txt"), "edited again");
  EXPECT_EQ(ImageFile("EDIT.TXT"), "edited again");
}

// Nothing for MergeReleasedImage to do: no rebuild replaced the image, or the guest did not
// write the replaced one after the rebuild. The image at the path stays the file it was.
TEST_F(FolderSync, ReleasingAnUnwrittenImageChangesNothing) {
  WriteBytes(host_ / "a.txt", "a");
  BuildAndStart(internal::MinFat16ImageBytes());
  test::GuestDisk guest(image_);
  const auto identity = [&] {
    internal::FileIdentity id;
    EXPECT_TRUE(internal::IdentityOfPath(image_, id));
    return id;
  };
  const internal::FileIdentity built = identity();
  sync_.MergeReleasedImage();
  EXPECT_TRUE(identity() == built);

  WriteBytes(host_ / "b.txt", "b");
  sync_.SyncNow();
  const internal::FileIdentity rebuilt = identity();
  ASSERT_FALSE(rebuilt == built);
  sync_.MergeReleasedImage();
  EXPECT_TRUE(identity() == rebuilt);
  EXPECT_EQ(ReadTree(host_), (Tree{{"a.txt", "a"}, {"b.txt", "b"}}));
  EXPECT_EQ(Report().error, "");
}

// Host and guest edit at once for a few hundred rounds while the worker runs a pass every two
// milliseconds. The guest saves and deletes with its sectors written one by one in any order,
// re-attaching after each rebuild as the front end does; the host writes in place and through
// renames, renames and deletes. When both have stopped, every file on both sides is one whole
// version that one side wrote, or gone because one side deleted it, and a file that only one
// side touched is as that side left it.
TEST_F(FolderSync, ConcurrentEditsEndInWholeVersions) {
#ifdef __SANITIZE_THREAD__
  constexpr int kGuestRounds = 50;  // each round is many times slower under the race detector
#else
  constexpr int kGuestRounds = 250;
#endif
  struct History {
    std::set<std::string> versions;  // every whole content either side gave it
    bool deleted = false;            // some side deleted it or renamed it away
    std::optional<std::string> last;  // as the only side that touches it left it
  };
  std::map<std::string, History> history;
  std::mutex history_mutex;
  const std::vector<std::string> guest_only = {"G0.TXT", "G1.TXT", "G2.TXT", "G3.TXT"};
  const std::vector<std::string> host_only = {"H0.TXT", "H1.TXT", "H2.TXT", "H3.TXT"};
  const std::vector<std::string> shared = {"S0.TXT", "S1.TXT", "S2.TXT", "S3.TXT"};
  auto version = [](const std::string& name, const char* side, int n) {
    std::string text = name + " from the " + side + ", version " + std::to_string(n) + "\n";
    text.resize(text.size() + (n * 997) % 3000, static_cast<char>('a' + n % 26));
    return text;
  };
  auto wrote = [&](const std::string& name, const std::string& content, bool only_side) {
    std::lock_guard<std::mutex> lock(history_mutex);
    history[name].versions.insert(content);
    if (only_side) history[name].last = content;
  };
  auto deleted = [&](const std::string& name, bool only_side) {
    std::lock_guard<std::mutex> lock(history_mutex);
    history[name].deleted = true;
    if (only_side) history[name].last.reset();
  };
  auto is_host_only = [&](const std::string& name) {
    return std::find(host_only.begin(), host_only.end(), name) != host_only.end();
  };
  for (const auto& group : {host_only, shared}) {
    for (const std::string& name : group) {
      WriteBytes(host_ / name, version(name, "host", 0));
      wrote(name, version(name, "host", 0), is_host_only(name));
    }
  }
  BuildAndStart(internal::MinFat16ImageBytes());
  sync_.Start(image_, host_, 2);

  std::atomic<bool> guest_done{false};
  std::thread host([&] {
    std::mt19937 rng(2);
    for (int n = 1; !guest_done; ++n) {
      const auto& group = rng() % 2 ? host_only : shared;
      const std::string name = group[rng() % group.size()];
      const fs::path path = host_ / name;
      const std::string content = version(name, "host", n);
      const unsigned pick = rng() % 20;
      if (pick < 9) {  // in place, in two writes
        wrote(name, content, is_host_only(name));
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        ASSERT_GE(fd, 0);
        const size_t half = content.size() / 2;
        ASSERT_EQ(::write(fd, content.data(), half), static_cast<ssize_t>(half));
        std::this_thread::yield();
        ASSERT_EQ(::write(fd, content.data() + half, content.size() - half),
                  static_cast<ssize_t>(content.size() - half));
        ::close(fd);
      } else if (pick < 14) {  // through a rename
        wrote(name, content, is_host_only(name));
        WriteBytes(host_ / ".host-temp", content);
        fs::rename(host_ / ".host-temp", path);
      } else if (pick < 17) {
        if (::unlink(path.c_str()) == 0) deleted(name, is_host_only(name));
      } else {  // renamed over another file of the same group
        const std::string other = group[rng() % group.size()];
        std::lock_guard<std::mutex> lock(history_mutex);
        if (other == name || ::rename(path.c_str(), (host_ / other).c_str()) != 0) continue;
        History& from = history[name];
        History& to = history[other];
        to.versions.insert(from.versions.begin(), from.versions.end());
        to.last = from.last;
        from.deleted = true;
        from.last.reset();
      }
      std::this_thread::sleep_for(std::chrono::microseconds(rng() % 3000));
    }
  });

  {
    test::GuestDisk guest(image_);
    std::mt19937 rng(1);
    for (int round = 0; round < kGuestRounds; ++round) {
      guest.FollowReplacement();
      const auto& group = rng() % 2 ? guest_only : shared;
      const std::string name = group[rng() % group.size()];
      const bool only = !is_host_only(name) && group == guest_only;
      std::vector<uint32_t> sectors;
      if (rng() % 4 == 0) {
        sectors = guest.Delete(name);
        if (!sectors.empty()) deleted(name, only);
      } else {
        const std::string content = version(name, "guest", round);
        wrote(name, content, only);
        sectors = guest.Save(name, content);
        ASSERT_FALSE(sectors.empty());
      }
      std::shuffle(sectors.begin(), sectors.end(), rng);
      for (size_t i = 0; i < sectors.size(); ++i) {
        guest.Write({sectors[i]});
        if (rng() % 8 == 0) std::this_thread::yield();
      }
    }
    guest_done = true;
  }
  host.join();
  sync_.Stop();

  // Quiet passes until both sides hold the same files twice in a row.
  Tree host_files;
  Tree image_files;
  for (int pass = 0; pass < 20; ++pass) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    sync_.SyncNow();
    Tree now_host;
    for (const auto& [path, content] : ReadTree(host_)) now_host["/" + path] = content;
    const Tree now_image = test::ImageFiles(image_);
    const bool stable = now_host == host_files && now_image == image_files;
    host_files = now_host;
    image_files = now_image;
    if (stable && host_files == image_files) break;
  }
  EXPECT_EQ(Report().error, "");
  test::ExpectSameTree(image_files, host_files);
  for (const auto& [name, h] : history) {
    SCOPED_TRACE(name);
    const auto it = host_files.find("/" + name);
    if (it == host_files.end()) {
      EXPECT_TRUE(h.deleted) << "gone, though no side deleted it";
    } else {
      EXPECT_EQ(h.versions.count(it->second), 1u)
          << "not a whole version: " << it->second.substr(0, 60);
    }
    if (std::find(shared.begin(), shared.end(), name) != shared.end()) continue;
    EXPECT_EQ(it != host_files.end(), h.last.has_value());
    if (it != host_files.end() && h.last) {
      EXPECT_TRUE(it->second == *h.last) << "not the last one";
    }
  }
}

// Runs `work` on a thread of its own. When it has not returned within `limit` the test fails,
// and every FIFO in `fifos` is opened for writing until it returns, which lets a reader blocked
// on one go on.
void FinishWithin(std::chrono::seconds limit, const fs::path& fifos,
                  const std::function<void()>& work) {
  std::future<void> done = std::async(std::launch::async, work);
  if (done.wait_for(limit) == std::future_status::ready) return done.get();
  ADD_FAILURE() << "still running after " << limit.count() << " s: blocked on a FIFO?";
  while (done.wait_for(std::chrono::milliseconds(10)) != std::future_status::ready) {
    std::error_code ec;
    for (auto it = fs::directory_iterator(fifos, ec); !ec && it != fs::directory_iterator();
         it.increment(ec)) {
      const int fd = ::open(it->path().c_str(), O_WRONLY | O_NONBLOCK);
      if (fd >= 0) ::close(fd);
    }
  }
}

// Host files swapped for FIFOs and for links to files outside the folder, and a folder swapped
// for a link to an outside folder, while images are built and passes run: nothing hangs, Stop
// returns, and nothing from outside the folder ever reaches the image.
TEST_F(FolderSync, SwappedHostEntriesNeverHangNorLeak) {
  const std::string secret = "SECRET FROM OUTSIDE THE FOLDER";
  WriteBytes(dir_ / "outside/secret.txt", secret);
  WriteBytes(dir_ / "outside/sub/y.txt", secret);
  constexpr int kFiles = 8;
  auto file = [&](int i) { return host_ / ("f" + std::to_string(i) + ".txt"); };
  for (int i = 0; i < kFiles; ++i) WriteBytes(file(i), "plain");
  WriteBytes(host_ / "sub/y.txt", "inside");
  fs::create_directory_symlink(dir_ / "outside/sub", host_ / ".sublink");
  BuildAndStart(internal::MinFat16ImageBytes());

  const fs::path fifos = dir_ / "fifos";
  fs::create_directories(fifos);
  std::atomic<bool> swapping{true};
  std::thread swapper([&] {
    const fs::path temp = host_ / ".swap";
    for (int round = 0; swapping; ++round) {
      // Each file in turn: a regular file, a FIFO, a regular file, a link.
      switch ((round / kFiles) % 4) {
        case 1:
          // A second name for every FIFO, so that a reader blocked on one can be let go.
          ::mkfifo(temp.c_str(), 0600);
          ::link(temp.c_str(), (fifos / std::to_string(round)).c_str());
          break;
        case 3:
          fs::create_symlink(dir_ / "outside/secret.txt", temp);
          break;
        default:
          WriteBytes(temp, "plain " + std::to_string(round));
      }
      ::rename(temp.c_str(), file(round % kFiles).c_str());
      if (round % 4 == 0) {
        ::renameat2(AT_FDCWD, (host_ / "sub").c_str(), AT_FDCWD, (host_ / ".sublink").c_str(),
                    RENAME_EXCHANGE);
      }
    }
  });
  auto secret_in = [&](const fs::path& image) {
    return test::ReadBytes(image).find(secret) != std::string::npos;
  };

  // The builder, many times over.
  int leaks = 0;
  FinishWithin(std::chrono::seconds(60), fifos, [&] {
    auto builder = CreateFat16Builder();
    const fs::path built = dir_ / "built.img";
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(1500);
    for (int i = 0; i < 20 || std::chrono::steady_clock::now() < until; ++i) {
      if (builder->Build(host_, built, internal::MinFat16ImageBytes()) && secret_in(built)) {
        ++leaks;
      }
    }
    fs::remove(built);
  });
  EXPECT_EQ(leaks, 0);

  // The synchroniser's worker, a pass every millisecond, then Stop.
  sync_.Start(image_, host_, 1);
  FinishWithin(std::chrono::seconds(60), fifos, [&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    sync_.Stop();
  });
  swapping = false;
  swapper.join();
  EXPECT_FALSE(secret_in(image_));

  for (int i = 0; i < kFiles; ++i) {
    fs::remove(file(i));
    WriteBytes(file(i), "plain again");
  }
  if (fs::is_symlink(host_ / "sub")) {
    ::renameat2(AT_FDCWD, (host_ / "sub").c_str(), AT_FDCWD, (host_ / ".sublink").c_str(),
                RENAME_EXCHANGE);
  }
  fs::remove(host_ / ".sublink");
  sync_.SyncNow();
  EXPECT_EQ(Report().error, "");
  EXPECT_EQ(ImageFile("F3.TXT"), "plain again");
  EXPECT_EQ(ImageFile("SUB/Y.TXT"), "inside");
  EXPECT_FALSE(secret_in(image_));
  fs::remove_all(dir_ / "outside");
  fs::remove_all(fifos);
}

TEST(HostScanner, UnchangedFilesAreNotReadAgain) {
  TempDir dir;
  WriteBytes(dir / "f/a.txt", "aaaa");
  WriteBytes(dir / "f/.hidden", "hidden");
  // Written long before the scan: a later write would have moved its time.
  const auto mtime = fs::file_time_type::clock::now() - std::chrono::hours(1);
  fs::last_write_time(dir / "f/a.txt", mtime);
  internal::HostScanner scanner;
  internal::HostScan first;
  ASSERT_TRUE(scanner.Scan(dir / "f", UINT64_MAX, first));
  ASSERT_EQ(first.files.size(), 1u);
  const uint64_t hash = first.files.at("a.txt").version.content_hash;
  const uint8_t aaaa[] = {'a', 'a', 'a', 'a'};
  EXPECT_EQ(hash, internal::ByteHash(aaaa));

  // Same size and time: the file is taken as unchanged without being read.
  WriteBytes(dir / "f/a.txt", "bbbb");
  fs::last_write_time(dir / "f/a.txt", mtime);
  internal::HostScan second;
  ASSERT_TRUE(scanner.Scan(dir / "f", UINT64_MAX, second));
  EXPECT_EQ(second.files.at("a.txt").version.content_hash, hash);
  EXPECT_EQ(second.signature, first.signature);

  fs::last_write_time(dir / "f/a.txt", mtime + std::chrono::seconds(3));
  internal::HostScan third;
  ASSERT_TRUE(scanner.Scan(dir / "f", UINT64_MAX, third));
  EXPECT_NE(third.files.at("a.txt").version.content_hash, hash);
  EXPECT_NE(third.signature, first.signature);
}

TEST(FolderSyncManager, Lifecycle) {
  TempDir dir;
  WriteBytes(dir / "host/a.txt", "a");
  auto builder = CreateFat16Builder();
  ASSERT_TRUE(builder->Build(dir / "host", dir / "d.img", kImageBytes));

  auto manager = CreateFolderSyncManager();
  manager->Stop();  // never started: nothing to do
  EXPECT_FALSE(manager->IsRunning());
  manager->Start(dir / "d.img", dir / "host", kNeverMs);
  EXPECT_TRUE(manager->IsRunning());
  // The worker waits an hour for its first pass; a stop request ends the wait at once.
  manager->Stop();
  EXPECT_FALSE(manager->IsRunning());
  manager->Stop();
  manager->Start(dir / "d.img", dir / "host", kNeverMs);
  manager->Start(dir / "d.img", dir / "host", kNeverMs);
  EXPECT_TRUE(manager->IsRunning());
  manager.reset();  // the destructor stops and joins the worker
}

// The worker runs passes on its own, under the name "fat-sync", while SyncNow runs passes from
// another thread; run under ThreadSanitizer with -DQUARNIX_SANITIZE=thread.
TEST_F(FolderSync, WorkerAndSyncNowTogether) {
  WriteBytes(host_ / "a.txt", "a");
  auto builder = CreateFat16Builder();
  ASSERT_TRUE(builder->Build(host_, image_, kImageBytes));
  sync_.Start(image_, host_, 5);
  EXPECT_TRUE(sync_.IsRunning());

  bool named = false;
  for (int i = 0; i < 2000 && !named; ++i) {
    for (const auto& task : fs::directory_iterator("/proc/self/task")) {
      named = named || test::ReadBytes(task.path() / "comm") == "fat-sync\n";
    }
    if (!named) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_TRUE(named);

  std::thread other([&] {
    for (int i = 0; i < 20; ++i) sync_.SyncNow();
  });
  other.join();
  // The worker alone carries changes over, one side after the other.
  GuestWrite("FROMGST.TXT", "guest");
  for (int i = 0; i < 2000 && !fs::exists(host_ / "FROMGST.TXT"); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  WriteBytes(host_ / "fromhost.txt", "host");
  for (int i = 0; i < 2000 && ImageFile("FROMHOST.TXT") != "host"; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  sync_.Stop();
  EXPECT_FALSE(sync_.IsRunning());
  EXPECT_EQ(test::ReadBytes(host_ / "FROMGST.TXT"), "guest");
  EXPECT_EQ(ImageFile("FROMHOST.TXT"), "host");
  sync_.Start(image_, host_, 5);
  sync_.SyncNow();
}

}  // namespace
}  // namespace quarnix::virtdisk
