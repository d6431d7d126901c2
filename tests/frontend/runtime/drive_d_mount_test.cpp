// Drive D from a host folder: where its image is kept, and the watch that attaches the image
// again while the synchroniser replaces it, on a real machine.

#include "frontend/runtime/drive_d_mount.h"

#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/spdlog.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "machine/machine.h"
#include "virtdisk/fat16_builder.h"
#include "virtdisk/fat16_fs.h"
#include "virtdisk/folder_sync.h"

namespace quarnix::frontend::gui {
namespace {

namespace fs = std::filesystem;

TEST(DriveDImagePath, BesideTheHardDiskImageOrBesideTheFolderNeverInsideIt) {
  const fs::path cwd = fs::current_path();
  struct Case {
    const char* folder;
    const char* hdimg;
    fs::path image;
  };
  const Case cases[] = {
      {"games", "", "games.img"},
      {"data/games", "", "data/games.img"},
      {"data/games/", "", "data/games.img"},
      {"data/games//", "", "data/games.img"},
      {"data/./games/.", "", "data/games.img"},
      {"/srv/share/", "", "/srv/share.img"},
      {".", "", cwd.parent_path() / (cwd.filename().string() + ".img")},
      {"./", "", cwd.parent_path() / (cwd.filename().string() + ".img")},
      {"data/games", "vm/c.img", "vm/drive_d.img"},
      {"data/games/", "c.img", "drive_d.img"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.folder) + " with hdimg '" + c.hdimg + "'");
    EXPECT_EQ(DriveDImagePath(c.folder, c.hdimg), c.image);
  }
}

class DriveDWatchTest : public ::testing::Test {
 protected:
  static constexpr uint64_t kImageBytes = 4 * 1024 * 1024;

  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("quarnix_drive_d_" + std::to_string(getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_ / "share");
    previous_ = fs::current_path();
    fs::current_path(dir_);  // the machine keeps its CMOS state in the working folder
    machine_ = std::make_unique<machine::Machine>(1024 * 1024, 256 * 1024);
    logger_ = std::make_shared<spdlog::logger>(
        "drive_d_test", std::make_shared<spdlog::sinks::ostream_sink_mt>(log_));
    image_ = dir_ / "share.img";
  }
  void TearDown() override {
    machine_.reset();
    fs::current_path(previous_);
    fs::remove_all(dir_);
  }

  void WriteHostFile(const std::string& name, const std::string& text) const {
    std::ofstream(dir_ / "share" / name, std::ios::binary) << text;
  }
  void BuildAndAttach() {
    ASSERT_TRUE(virtdisk::CreateFat16Builder()->Build(dir_ / "share", image_, kImageBytes));
    ASSERT_TRUE(machine_->AttachSecondHardDiskImage(image_.string(), false));
  }
  std::string AttachedImage() const {
    std::vector<uint8_t> bytes;
    EXPECT_TRUE(machine_->ReadHardDiskBytes(1, 0, kImageBytes, bytes));
    return std::string(bytes.begin(), bytes.end());
  }
  static std::string FileOf(const std::string& image, const std::string& name) {
    virtdisk::Fat16FsImage fs_image;
    std::string error;
    std::vector<uint8_t> data;
    if (!fs_image.LoadFromBytes(std::vector<uint8_t>(image.begin(), image.end()), error) ||
        !fs_image.ReadFile(name, data, error)) {
      return "(" + error + ")";
    }
    return std::string(data.begin(), data.end());
  }
  static std::string ReadAll(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }
  // The guest gives the existing file `name` new contents of its old size, writing only the
  // sectors that change, into the image the machine has attached.
  void GuestRewrites(const std::string& name, const std::string& contents) {
    const std::string before = AttachedImage();
    virtdisk::Fat16FsImage fs_image;
    std::string error;
    ASSERT_TRUE(fs_image.LoadFromBytes(std::vector<uint8_t>(before.begin(), before.end()), error))
        << error;
    ASSERT_TRUE(fs_image.WriteExistingFile(
        name, std::vector<uint8_t>(contents.begin(), contents.end()), error))
        << error;
    const std::vector<uint8_t>& after = fs_image.ImageBytes();
    size_t first = 0;
    while (first < before.size() && static_cast<uint8_t>(before[first]) == after[first]) ++first;
    size_t end = before.size();
    while (end > first && static_cast<uint8_t>(before[end - 1]) == after[end - 1]) --end;
    ASSERT_LT(first, end);
    ASSERT_TRUE(machine_->WriteHardDiskBytes(
        1, first, std::vector<uint8_t>(after.begin() + first, after.begin() + end), error))
        << error;
  }
  // Puts a host file in place at once, as an editor's save does: a pass never reads it half
  // written.
  void SaveHostFile(const std::string& name, const std::string& text) const {
    std::ofstream(dir_ / "host-save.tmp", std::ios::binary) << text;
    fs::rename(dir_ / "host-save.tmp", dir_ / "share" / name);
  }
  // Puts `bytes` in place of the image the way the synchroniser does: a finished file renamed
  // over it.
  void ReplaceImage(const std::string& bytes) const {
    std::ofstream(dir_ / ".share.img.tmp", std::ios::binary) << bytes;
    fs::rename(dir_ / ".share.img.tmp", image_);
  }
  // A long file's contents as a failure shows them: its ends and its size.
  static std::string Shown(const std::string& data) {
    if (data.size() <= 40) return data;
    return data.substr(0, 16) + "..." + data.substr(data.size() - 16) + " (" +
           std::to_string(data.size()) + " bytes)";
  }
  size_t Count(const std::string& text) const {
    const std::string log = log_.str();
    size_t n = 0;
    for (size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) ++n;
    return n;
  }

  fs::path dir_;
  fs::path previous_;
  fs::path image_;
  std::unique_ptr<machine::Machine> machine_;
  MachineMutex machine_mutex_;
  std::ostringstream log_;
  RuntimeLogger logger_;
};

// The synchroniser rebuilds the image again and again while the watch runs: every image the
// machine gets is one that the synchroniser finished, never one it was still writing.
TEST_F(DriveDWatchTest, OnlyWholeImagesAreAttachedWhileTheSynchroniserReplacesThem) {
  WriteHostFile("VERSION.TXT", "version 0");
  BuildAndAttach();
  std::unique_ptr<virtdisk::IFolderSyncManager> sync = virtdisk::CreateFolderSyncManager();
  sync->Start(image_, dir_ / "share", 3600 * 1000);  // passes only when asked
  DriveDImageWatch watch;
  watch.Watch(image_, 0);

  constexpr int kVersions = 10;
  std::vector<std::string> written = {ReadAll(image_)};
  std::atomic<bool> writing{true};
  std::thread writer([&] {
    for (int v = 1; v <= kVersions; ++v) {
      // Sizes differ from version to version, so a torn read cannot pass for a whole one.
      WriteHostFile("VERSION.TXT", "version " + std::to_string(v) + std::string(v * 700, '.'));
      sync->SyncNow();
      written.push_back(ReadAll(image_));
    }
    writing = false;
  });
  std::vector<std::string> attached;
  uint64_t now_ms = 0;
  while (writing) {
    now_ms += kDriveDPollMs;
    if (watch.Poll(now_ms, *machine_, machine_mutex_, logger_)) attached.push_back(AttachedImage());
    std::this_thread::sleep_for(std::chrono::microseconds(300));
  }
  writer.join();
  // The machine holds the image it attached until it takes the next one, and the synchroniser
  // postpones a rebuild while the image it replaced is still held (guest writes in flight may
  // still land there): the last version can need a pass after the last attachment.
  for (int round = 0; round < 20 && FileOf(written.back(), "VERSION.TXT").substr(0, 10) != "version 10";
       ++round) {
    now_ms += kDriveDPollMs;
    if (watch.Poll(now_ms, *machine_, machine_mutex_, logger_)) attached.push_back(AttachedImage());
    sync->SyncNow();
    written.push_back(ReadAll(image_));
  }
  now_ms += kDriveDPollMs;
  if (watch.Poll(now_ms, *machine_, machine_mutex_, logger_)) attached.push_back(AttachedImage());

  ASSERT_GE(attached.size(), 2u) << log_.str();
  const std::set<std::string> whole(written.begin(), written.end());
  for (size_t i = 0; i < attached.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_TRUE(whole.count(attached[i])) << FileOf(attached[i], "VERSION.TXT");
  }
  EXPECT_EQ(attached.back(), written.back());
  EXPECT_EQ(FileOf(attached.back(), "VERSION.TXT").substr(0, 10), "version 10");
  EXPECT_EQ(Count("Reattached drive D: after image update"), attached.size());
  EXPECT_EQ(Count("Failed to reattach"), 0u);
}

TEST_F(DriveDWatchTest, ChecksEveryHalfSecondAndKeepsTheOldImageUntilTheNewOneAttaches) {
  WriteHostFile("A.TXT", "first");
  BuildAndAttach();
  const std::string first = AttachedImage();
  DriveDImageWatch watch;
  watch.Watch(image_, 1000);

  // Not before 500 ms have passed, and not while the file is unchanged.
  WriteHostFile("A.TXT", "second");
  const std::string second = [&] {
    virtdisk::CreateFat16Builder()->Build(dir_ / "share", dir_ / "second.img", kImageBytes);
    return ReadAll(dir_ / "second.img");
  }();
  EXPECT_FALSE(watch.Poll(1499, *machine_, machine_mutex_, logger_));
  EXPECT_FALSE(watch.Poll(1500, *machine_, machine_mutex_, logger_));

  // A file the machine cannot take (not whole sectors) is not attached; the old image stays
  // and the next check, no sooner than 500 ms later, tries again.
  ReplaceImage(std::string(1000, 'x'));
  EXPECT_FALSE(watch.Poll(2000, *machine_, machine_mutex_, logger_));
  EXPECT_EQ(Count("Failed to reattach drive D: " + image_.string()), 1u);
  EXPECT_EQ(AttachedImage(), first);
  EXPECT_FALSE(watch.Poll(2499, *machine_, machine_mutex_, logger_));
  EXPECT_FALSE(watch.Poll(2500, *machine_, machine_mutex_, logger_));
  EXPECT_EQ(Count("Failed to reattach drive D: "), 2u);

  ReplaceImage(second);
  EXPECT_TRUE(watch.Poll(3000, *machine_, machine_mutex_, logger_));
  EXPECT_EQ(FileOf(AttachedImage(), "A.TXT"), "second");
  EXPECT_FALSE(watch.Poll(3500, *machine_, machine_mutex_, logger_));

  // A vanished file is not a change to attach.
  fs::remove(image_);
  EXPECT_FALSE(watch.Poll(4000, *machine_, machine_mutex_, logger_));
  EXPECT_EQ(FileOf(AttachedImage(), "A.TXT"), "second");
  EXPECT_EQ(Count("Reattached drive D: after image update " + image_.string()), 1u);
}

// The guest's own writes change the image file too: they are no reason to attach it again. An
// image the synchroniser put in place while the guest writes waits until the guest has left the
// drive alone for the settle time; meanwhile the guest's writes go on into the image it has.
TEST_F(DriveDWatchTest, TheGuestsOwnWritesNeverAttachTheImageAgainAndAReplacementWaitsForQuiet) {
  WriteHostFile("A.TXT", "first");
  BuildAndAttach();
  DriveDImageWatch watch;
  watch.Watch(image_, 0);
  uint64_t now_ms = 0;
  const auto poll = [&] {
    now_ms += kDriveDPollMs;
    return watch.Poll(now_ms, *machine_, machine_mutex_, logger_);
  };
  std::string error;
  const std::vector<uint8_t> guest(512, 0x47);
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(machine_->WriteHardDiskBytes(1, kImageBytes - 512, guest, error)) << error;
    EXPECT_FALSE(poll());
  }
  EXPECT_EQ(ReadAll(image_).substr(kImageBytes - 512), std::string(512, 0x47));

  WriteHostFile("A.TXT", "second");
  ASSERT_TRUE(
      virtdisk::CreateFat16Builder()->Build(dir_ / "share", dir_ / "second.img", kImageBytes));
  const std::string second = ReadAll(dir_ / "second.img");
  ReplaceImage(second);
  ASSERT_TRUE(machine_->WriteHardDiskBytes(1, kImageBytes - 1024, guest, error)) << error;
  EXPECT_FALSE(poll());
  EXPECT_EQ(FileOf(AttachedImage(), "A.TXT"), "first");
  std::this_thread::sleep_for(kFolderSyncSettle + std::chrono::milliseconds(50));
  EXPECT_TRUE(poll());
  EXPECT_EQ(AttachedImage(), second);
  EXPECT_FALSE(poll());
  EXPECT_EQ(Count("Reattached drive D: after image update"), 1u);
}

// A rebuild replaced the image while the guest still had the old one, and the guest then wrote a
// file there (a logger that went on logging). The image attached once the guest is quiet holds
// the file as the guest wrote it, beside the host's change, and a later write of the guest to
// the same file reaches the folder: the rebuild made before the guest's write is never attached.
// The synchroniser's own thread runs its passes meanwhile.
TEST_F(DriveDWatchTest, AnImageTheGuestWroteAfterItsReplacementIsMergedBeforeTheAttach) {
  const std::string logged_before(16384, 'h');
  const std::string logged_after = std::string(8192, 'g') + std::string(8192, 'G');
  const std::string logged_again(16384, 'a');
  WriteHostFile("LOG.DAT", logged_before);
  BuildAndAttach();
  std::unique_ptr<virtdisk::IFolderSyncManager> sync = virtdisk::CreateFolderSyncManager();
  sync->Start(image_, dir_ / "share", 20);
  DriveDImageWatch watch;
  watch.Watch(image_, 0, sync.get());
  uint64_t now_ms = 0;
  const auto poll_until_attached = [&] {
    for (int i = 0; i < 2000; ++i) {
      now_ms += kDriveDPollMs;
      if (watch.Poll(now_ms, *machine_, machine_mutex_, logger_)) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  };

  SaveHostFile("ADDED.TXT", "from the host");
  for (int i = 0; i < 2000 && FileOf(ReadAll(image_), "ADDED.TXT") != "from the host"; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_EQ(FileOf(ReadAll(image_), "ADDED.TXT"), "from the host");
  ASSERT_EQ(FileOf(AttachedImage(), "ADDED.TXT").substr(0, 1), "(");  // still the old image
  GuestRewrites("LOG.DAT", logged_after);

  ASSERT_TRUE(poll_until_attached()) << log_.str();
  EXPECT_EQ(Shown(FileOf(AttachedImage(), "LOG.DAT")), Shown(logged_after));
  EXPECT_TRUE(FileOf(AttachedImage(), "LOG.DAT") == logged_after);
  EXPECT_EQ(FileOf(AttachedImage(), "ADDED.TXT"), "from the host");
  EXPECT_TRUE(ReadAll(dir_ / "share" / "LOG.DAT") == logged_after);

  GuestRewrites("LOG.DAT", logged_again);
  for (int i = 0; i < 2000 && ReadAll(dir_ / "share" / "LOG.DAT") != logged_again; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  sync->Stop();
  EXPECT_EQ(Shown(ReadAll(dir_ / "share" / "LOG.DAT")), Shown(logged_again));
  EXPECT_TRUE(ReadAll(dir_ / "share" / "LOG.DAT") == logged_again);
  EXPECT_EQ(ReadAll(dir_ / "share" / "ADDED.TXT"), "from the host");
  EXPECT_EQ(Count("Reattached drive D: after image update"), 1u);
}

// A guest that writes the drive without pause and never leaves a moment at which DOS has written
// out what it changed there (here no DOS at all): the synchroniser cannot take its changes, and
// the log says so once, with what waits, after ten seconds of it.
TEST_F(DriveDWatchTest, AGuestThatNeverLeavesTheDriveCleanIsToldOnce) {
  WriteHostFile("A.TXT", "first");
  DriveDMount mount;
  const DriveDRequest request{"share", kImageBytes, false, ""};
  ASSERT_EQ(mount.Start(request, *machine_, logger_, 0), 0) << log_.str();
  const std::string told = "drive D: the guest has been writing the drive for ";
  std::string error;
  uint64_t now_ms = 0;
  // Ten seconds of the mount's clock pass in two of the host's once the synchroniser has found
  // the image being written (its first pass, five seconds after the start).
  const auto start = std::chrono::steady_clock::now();
  while (Count(told) == 0 && std::chrono::steady_clock::now() - start < std::chrono::seconds(30)) {
    ASSERT_TRUE(
        machine_->WriteHardDiskBytes(1, kImageBytes - 512, std::vector<uint8_t>(512, 0x47), error))
        << error;
    now_ms += kDriveDPollMs;
    mount.Poll(now_ms, *machine_, machine_mutex_, logger_);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ASSERT_EQ(Count(told), 1u) << log_.str();
  EXPECT_EQ(Count("without a moment at which DOS had written out all it changed there (looked for "
                  "at the start of each DOS call): what it wrote since is not in the folder yet, "
                  "and reaches it at the first such moment or once the guest has not written the "
                  "drive for a second; host changes wait as well"),
            1u)
      << log_.str();
  for (int i = 0; i < 40; ++i) {
    ASSERT_TRUE(
        machine_->WriteHardDiskBytes(1, kImageBytes - 512, std::vector<uint8_t>(512, 0x48), error));
    now_ms += kDriveDPollMs;
    mount.Poll(now_ms, *machine_, machine_mutex_, logger_);
  }
  EXPECT_EQ(Count(told), 1u);
}

}  // namespace
}  // namespace quarnix::frontend::gui
