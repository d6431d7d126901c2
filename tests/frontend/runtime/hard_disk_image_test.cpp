// Hard-disk image creation before an image is attached: what is created, what is left alone,
// what is refused, and that a creation that fails midway leaves no file behind.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "frontend/runtime/gui_utils.h"
#include "tests/support/bounded_child.h"
#include "tests/support/unprivileged.h"

namespace quarnix::frontend::gui {
namespace {

namespace fs = std::filesystem;

constexpr uint64_t kCylinderBytes = 16 * 63 * 512;

class HardDiskImageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    dir_ = fs::temp_directory_path() /
           ("quarnix_hdimage_" + std::to_string(getpid()) + "_" + info->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  void WriteFile(const std::string& name, uint64_t bytes) const {
    std::ofstream(dir_ / name, std::ios::binary) << std::string(bytes, 'x');
  }
  // Names in the test folder, hidden ones included, so leftovers of a creation show.
  size_t EntryCount() const {
    size_t n = 0;
    for (const auto& entry : fs::recursive_directory_iterator(dir_)) {
      (void)entry;
      ++n;
    }
    return n;
  }

  fs::path dir_;
};

TEST_F(HardDiskImageTest, CreatesMissingImagesAndLeavesExistingOnesAlone) {
  WriteFile("cylinder.img", kCylinderBytes);
  fs::create_directories(dir_ / "folder.img");
  struct Case {
    const char* name;
    fs::path path;
    uint32_t size_mb;
    uint64_t bytes;  // of the file afterwards; 0 for the folder
    bool created;
  };
  const Case cases[] = {
      {"missing, 0 MiB", dir_ / "zero.img", 0, 1048576, true},
      {"missing, 3 MiB, two folders deep", dir_ / "a" / "b" / "three.img", 3, 3145728, true},
      {"existing image of one cylinder", dir_ / "cylinder.img", 50, kCylinderBytes, false},
      {"existing folder", dir_ / "folder.img", 50, 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string error;
    bool created = !c.created;
    EXPECT_TRUE(EnsureHardDiskImage(c.path.string(), c.size_mb, error, &created)) << error;
    EXPECT_TRUE(error.empty());
    EXPECT_EQ(created, c.created);
    if (c.bytes != 0) {
      EXPECT_EQ(fs::file_size(c.path), c.bytes);
    }
  }
  std::ifstream zero(dir_ / "zero.img", std::ios::binary);
  const std::string content((std::istreambuf_iterator<char>(zero)), {});
  EXPECT_EQ(content, std::string(1048576, '\0'));
  std::ifstream kept(dir_ / "cylinder.img", std::ios::binary);
  EXPECT_EQ(std::string((std::istreambuf_iterator<char>(kept)), {}),
            std::string(kCylinderBytes, 'x'));
  // Only the images and their folders: no temporary file stays beside them.
  EXPECT_EQ(EntryCount(), 6u);

  std::string error;
  ASSERT_TRUE(EnsureDefaultHardDiskImage((dir_ / "c.img").string(), error));
  EXPECT_EQ(fs::file_size(dir_ / "c.img"), 209715200u);
}

TEST_F(HardDiskImageTest, FailuresSayWhatFailed) {
  WriteFile("file", 1);
  WriteFile("ten.img", 10);
  WriteFile("short.img", kCylinderBytes - 1);
  fs::create_symlink(dir_ / "gone" / "disk.img", dir_ / "link.img");
  struct Case {
    const char* name;
    std::string path;
    std::string error;
  };
  const Case cases[] = {
      {"empty path", "", "empty path"},
      {"parent is a file", (dir_ / "file" / "sub" / "c.img").string(),
       "failed to create hdimg parent directories"},
      {"parent not creatable", "/proc/quarnix_test/c.img",
       "failed to create hdimg parent directories"},
      {"folder where no file can be created", "/proc/self/quarnix_c.img",
       "failed to create hdimg file"},
      {"existing file of 10 bytes", (dir_ / "ten.img").string(),
       "hdimg file is smaller than one cylinder (516096 bytes)"},
      {"existing file one byte short of a cylinder", (dir_ / "short.img").string(),
       "hdimg file is smaller than one cylinder (516096 bytes)"},
      {"symbolic link to a missing file", (dir_ / "link.img").string(),
       "hdimg path is a symbolic link to a missing file: " + (dir_ / "gone" / "disk.img").string()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string error;
    EXPECT_FALSE(EnsureHardDiskImage(c.path, 1, error));
    EXPECT_EQ(error, c.error);
  }
  EXPECT_FALSE(fs::exists(dir_ / "file" / "sub"));
  EXPECT_EQ(fs::file_size(dir_ / "ten.img"), 10u);  // refused, not repaired
  EXPECT_TRUE(fs::is_symlink(dir_ / "link.img"));   // the link stays a link
  EXPECT_FALSE(fs::exists(dir_ / "gone"));
}

TEST_F(HardDiskImageTest, AFolderThatCannotBeWrittenGetsNoImage) {
  fs::create_directories(dir_ / "locked");
  fs::permissions(dir_ / "locked", fs::perms::owner_read | fs::perms::owner_exec);
  EXPECT_TRUE(testing_support::RunsInChildWithin(20, [&] {
    ASSERT_TRUE(testing_support::DropRootPrivileges(dir_));
    std::string error;
    EXPECT_FALSE(EnsureHardDiskImage((dir_ / "locked" / "c.img").string(), 1, error));
    EXPECT_EQ(error, "failed to create hdimg file");
  }));
  EXPECT_TRUE(fs::is_empty(dir_ / "locked"));
}

// A file-size limit below the asked size makes the sizing fail the way a full disk does. The
// failed creation leaves nothing under the image's name, so the next start does not take a
// short file for an image; it creates the image anew once there is room.
TEST_F(HardDiskImageTest, AFailedSizingLeavesNoShortImage) {
  struct sigaction ignore {};
  struct sigaction previous {};
  ignore.sa_handler = SIG_IGN;
  sigaction(SIGXFSZ, &ignore, &previous);  // the write fails with EFBIG instead
  rlimit saved{};
  getrlimit(RLIMIT_FSIZE, &saved);
  rlimit limited = saved;
  limited.rlim_cur = 1024 * 1024;
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limited), 0);
  const std::string path = (dir_ / "c.img").string();
  std::string first_error;
  const bool first = EnsureHardDiskImage(path, 2, first_error);
  setrlimit(RLIMIT_FSIZE, &saved);
  sigaction(SIGXFSZ, &previous, nullptr);

  EXPECT_FALSE(first);
  EXPECT_EQ(first_error, "failed to size hdimg file");
  EXPECT_EQ(EntryCount(), 0u);
  std::string error;
  bool created = false;
  ASSERT_TRUE(EnsureHardDiskImage(path, 2, error, &created)) << error;
  EXPECT_TRUE(created);
  EXPECT_EQ(fs::file_size(path), 2u * 1024 * 1024);
}

}  // namespace
}  // namespace quarnix::frontend::gui
