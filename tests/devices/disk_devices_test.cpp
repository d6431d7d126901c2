#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdarg>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include "devices/floppy_device.h"
#include "devices/hard_disk_device.h"
#include "tests/support/bounded_child.h"
#include "tests/support/other_program.h"
#include "tests/support/unprivileged.h"
#include "utils/file_io.h"

namespace quarnix::devices {
namespace {

// Another program's write, run while one of the device's writes into its file waits: before the
// write that many writes on (counted down to -1), once.
int other_program_before_write = -1;
std::function<void()> other_program;
// The file system gives no leases (a network file system), as for a file of another user's.
bool no_leases = false;

}  // namespace
}  // namespace quarnix::devices

// The file system's write as the devices call it, with the other program's turn before it.
extern "C" ssize_t pwrite(int fd, const void* bytes, size_t n, off_t offset) {
  using namespace quarnix::devices;
  if (other_program_before_write >= 0 && other_program_before_write-- == 0) other_program();
  return ::syscall(SYS_pwrite64, fd, bytes, n, offset);
}

extern "C" int fcntl(int fd, int command, ...) {
  va_list args;
  va_start(args, command);
  const unsigned long argument = va_arg(args, unsigned long);
  va_end(args);
  if (quarnix::devices::no_leases && command == F_SETLEASE && argument != F_UNLCK) {
    errno = EINVAL;
    return -1;
  }
  return static_cast<int>(::syscall(SYS_fcntl, fd, command, argument));
}

namespace quarnix::devices {
namespace {

namespace fs = std::filesystem;

class DiskDevicesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() /
           ("quarnix_disk_" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) +
            "_" + ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(dir_);
  }
  void TearDown() override {
    no_leases = false;
    fs::remove_all(dir_);
  }

  // A patterned image; large ones are sparse zeros, which is all the geometry tests need.
  std::string MakeImage(const std::string& name, uint64_t size) {
    const fs::path p = dir_ / name;
    if (size > (4u << 20)) {
      std::ofstream(p, std::ios::binary).close();
      fs::resize_file(p, size);
      return p.string();
    }
    std::vector<uint8_t> bytes(size);
    for (uint64_t i = 0; i < size; ++i) bytes[i] = static_cast<uint8_t>(i / 512 + i);
    std::ofstream(p, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), size);
    return p.string();
  }
  static std::vector<uint8_t> ReadFile(const std::string& path) {
    std::vector<uint8_t> bytes(fs::file_size(path));
    std::ifstream(path, std::ios::binary)
        .read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    return bytes;
  }

  static std::vector<uint8_t> Slice(const std::vector<uint8_t>& v, size_t at, size_t n) {
    return {v.begin() + at, v.begin() + at + n};
  }
  // Another program's write into the file, in place.
  static void WriteInPlace(const std::string& path, uint64_t at,
                           const std::vector<uint8_t>& bytes) {
    std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(static_cast<std::streamoff>(at));
    f.write(reinterpret_cast<const char*>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
  }
  // Sets the file's modification time, as touch -d, touch -r or a tool restoring times does.
  static void SetModified(const std::string& path, int64_t ns) {
    const timespec times[2] = {{0, UTIME_OMIT}, {ns / 1'000'000'000, ns % 1'000'000'000}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
  }
  // The guest's write of `sector` filled with `fill`, put into the file as the machine puts it,
  // and into `expected`.
  static void GuestWrite(HardDiskDevice& hd, uint64_t sector, uint8_t fill,
                         std::vector<uint8_t>& expected) {
    const std::vector<uint8_t> bytes(512, fill);
    ASSERT_TRUE(hd.WriteSectors(sector, 1, bytes.data()));
    ASSERT_TRUE(hd.FlushGuestWrites());
    std::copy(bytes.begin(), bytes.end(), expected.begin() + sector * 512);
  }
  // Whether the file system of the test's folder gives write leases, which keep another
  // program's open from coming between the device's looks at its file and its writes.
  bool LeasesGiven() const {
    const std::string path = (dir_ / "lease_probe").string();
    std::ofstream(path).close();
    const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
    const bool given = fd >= 0 && ::fcntl(fd, F_SETSIG, SIGURG) == 0 &&
                       ::fcntl(fd, F_SETLEASE, F_WRLCK) == 0;
    if (fd >= 0) ::close(fd);
    fs::remove(path);
    return given;
  }
  static utils::FileStamp StampOf(const std::string& path) {
    utils::FileStamp stamp;
    EXPECT_TRUE(utils::ReadFileStamp(fs::path(path), stamp));
    return stamp;
  }

  fs::path dir_;
};

TEST_F(DiskDevicesTest, FloppyGeometryFromSize) {
  struct Case {
    uint64_t size;
    uint32_t cylinders, heads, sectors;
  };
  const Case cases[] = {{163840, 40, 1, 8},   {368640, 40, 2, 9},   {737280, 80, 2, 9},
                        {1228800, 80, 2, 15}, {1474560, 80, 2, 18}, {2949120, 80, 2, 36}};
  for (const Case& c : cases) {
    FloppyDevice fd;
    ASSERT_TRUE(fd.LoadImage(MakeImage("f.img", c.size), false)) << c.size;
    const DiskGeometry g = fd.geometry();
    EXPECT_EQ(g.cylinders, c.cylinders);
    EXPECT_EQ(g.heads, c.heads);
    EXPECT_EQ(g.sectors_per_track, c.sectors);
    EXPECT_EQ(fd.SectorCount(), c.size / 512);
  }
}

TEST_F(DiskDevicesTest, FloppyRefusesUnknownSizeAndKeepsDisk) {
  FloppyDevice fd;
  ASSERT_TRUE(fd.LoadImage(MakeImage("a.img", 1474560), false));
  testing::internal::CaptureStderr();
  EXPECT_FALSE(fd.LoadImage(MakeImage("b.img", 1474561), false));
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "FloppyDevice::LoadImage: Unrecognized image size 1474561 bytes, cannot determine "
            "geometry\n");
  EXPECT_TRUE(fd.IsPresent());
  EXPECT_FALSE(fd.LoadImage((dir_ / "missing.img").string(), false));
  EXPECT_FALSE(fd.LoadImage(MakeImage("empty.img", 0), false));
  EXPECT_EQ(fd.SectorCount(), 2880u);
}

TEST_F(DiskDevicesTest, FloppyChsRangesAndChangeLine) {
  FloppyDevice fd;
  EXPECT_FALSE(fd.LoadImage((dir_ / "none").string(), false));
  ASSERT_TRUE(fd.LoadImage(MakeImage("a.img", 1474560), false));
  EXPECT_FALSE(fd.media_changed());  // loaded into an empty drive
  struct Case {
    uint16_t c;
    uint8_t h, s;
    bool ok;
    uint64_t lba;
  };
  const Case cases[] = {{0, 0, 1, true, 0},   {0, 1, 1, true, 18},     {0, 0, 0, false, 0},
                        {0, 0, 19, false, 0}, {79, 1, 18, true, 2879}, {80, 0, 1, false, 0}};
  for (const Case& c : cases) {
    uint64_t lba = 12345;
    EXPECT_EQ(fd.ChsToLba(c.c, c.h, c.s, lba), c.ok);
    if (c.ok) {
      EXPECT_EQ(lba, c.lba);
    }
  }
  std::vector<uint8_t> buf(1024, 0xEE);
  EXPECT_TRUE(fd.ReadSectors(2879, 1, buf.data()));
  EXPECT_FALSE(fd.ReadSectors(2879, 2, buf.data()));
  ASSERT_TRUE(fd.LoadImage(MakeImage("b.img", 737280), false));
  EXPECT_TRUE(fd.media_changed());
  fd.Eject();
  EXPECT_EQ(fd.SectorSize(), 512u);
  EXPECT_EQ(fd.SectorCount(), 0u);
  EXPECT_FALSE(fd.IsPresent());
  EXPECT_TRUE(fd.media_changed());
  EXPECT_FALSE(fd.SaveImage(""));
}

TEST_F(DiskDevicesTest, FloppyFlushWritesOnlyChangedSectorsAndNeverUnchangedFiles) {
  const std::string path = MakeImage("a.img", 368640);
  const auto original = ReadFile(path);
  const auto before = fs::last_write_time(path);
  FloppyDevice fd;
  ASSERT_TRUE(fd.LoadImage(path, false));
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_TRUE(fd.FlushIfDirty());
  EXPECT_EQ(fs::last_write_time(path), before);  // nothing written: the file is untouched
  std::vector<uint8_t> sector(512, 0x5A);
  ASSERT_TRUE(fd.WriteSectors(3, 1, sector.data()));
  EXPECT_EQ(ReadFile(path), original);  // still only in memory
  ASSERT_TRUE(fd.FlushIfDirty());
  auto expected = original;
  std::fill(expected.begin() + 3 * 512, expected.begin() + 4 * 512, 0x5A);
  EXPECT_EQ(ReadFile(path), expected);
  FloppyDevice ro;
  ASSERT_TRUE(ro.LoadImage(path, true));
  EXPECT_FALSE(ro.WriteSectors(0, 1, sector.data()));
  EXPECT_FALSE(ro.SaveImage(""));
}

// An image the host keeps from being written is attached write-protected, as a diskette with
// its tab open, even when writing was asked for; the drive says so.
TEST_F(DiskDevicesTest, FloppyTheHostKeepsFromBeingWrittenIsWriteProtected) {
  const std::string path = MakeImage("a.img", 368640);
  const auto original = ReadFile(path);
  ::chmod(path.c_str(), 0444);
  EXPECT_TRUE(testing_support::RunsInChildWithin(20, [&] {
    ASSERT_TRUE(testing_support::DropRootPrivileges(dir_));
    FloppyDevice fd;
    ASSERT_TRUE(fd.LoadImage(path, false));
    EXPECT_TRUE(fd.IsReadOnly());
    EXPECT_TRUE(fd.write_protected_by_host());
    std::vector<uint8_t> sector(512, 0x5A);
    EXPECT_FALSE(fd.WriteSectors(0, 1, sector.data()));
    EXPECT_FALSE(fd.IsDirty());
    FloppyDevice asked;  // asked for read-only: nothing for the host to say
    ASSERT_TRUE(asked.LoadImage(path, true));
    EXPECT_FALSE(asked.write_protected_by_host());
  }));
  EXPECT_EQ(ReadFile(path), original);
  FloppyDevice fd;  // this process may write the file
  ::chmod(path.c_str(), 0644);
  ASSERT_TRUE(fd.LoadImage(path, false));
  EXPECT_FALSE(fd.IsReadOnly());
  EXPECT_FALSE(fd.write_protected_by_host());
}

// The drive tells its own writes from another program's: a change of the file in place or
// another file put at its path is seen, its own flushes are not.
TEST_F(DiskDevicesTest, FloppySeesItsFileChangedOrReplacedOnTheHost) {
  struct Case {
    const char* name;
    std::function<void(const std::string&)> change;
  };
  const Case cases[] = {
      {"written in place",
       [](const std::string& path) {
         std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
         f.seekp(100);
         f.put('x');
       }},
      {"replaced by another file",
       [&](const std::string& path) { fs::rename(MakeImage("other.img", 368640), path); }},
      {"removed", [](const std::string& path) { fs::remove(path); }},
      {"a folder in its place",
       [](const std::string& path) {
         fs::remove(path);
         fs::create_directories(path);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dir_ / "a.img");
    const std::string path = MakeImage("a.img", 368640);
    FloppyDevice fd;
    ASSERT_TRUE(fd.LoadImage(path, false));
    std::vector<uint8_t> sector(512, 0x5A);
    ASSERT_TRUE(fd.WriteSectors(3, 1, sector.data()));
    ASSERT_TRUE(fd.FlushIfDirty());
    EXPECT_FALSE(fd.ChangedOnHost()) << "its own write";
    // File times tick with the kernel's coarse clock: a change must come a tick later to show.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    c.change(path);
    EXPECT_TRUE(fd.ChangedOnHost());
    EXPECT_TRUE(fd.FirstNoticeOfHostChange());
    EXPECT_FALSE(fd.FirstNoticeOfHostChange());
  }
  FloppyDevice empty;
  EXPECT_FALSE(empty.ChangedOnHost());
}

TEST_F(DiskDevicesTest, HardDiskGeometry) {
  struct Case {
    uint64_t bytes;
    bool loads;
    uint32_t cylinders;  // the device's, covering a partial last cylinder
    uint32_t guest_cylinders;
  };
  const Case cases[] = {{209715200, true, 407, 406},
                        {512, true, 1, 0},
                        {1008 * 512, true, 1, 1},
                        {1000, false, 0, 0},
                        {0, false, 0, 0}};
  for (const Case& c : cases) {
    HardDiskDevice hd;
    EXPECT_EQ(hd.LoadImage(MakeImage("h.img", c.bytes), false), c.loads) << c.bytes;
    if (!c.loads) continue;
    EXPECT_EQ(hd.geometry().cylinders, c.cylinders);
    EXPECT_EQ(hd.geometry().heads, 16u);
    EXPECT_EQ(hd.geometry().sectors_per_track, 63u);
    EXPECT_EQ(hd.GuestCylinders(), c.guest_cylinders);
    EXPECT_EQ(hd.SectorCount(), c.bytes / 512);
    if (c.cylinders == 407) {
      uint64_t lba;
      EXPECT_FALSE(hd.ChsToLba(406, 15, 63, lba));  // past the image end
      EXPECT_TRUE(hd.ChsToLba(405, 15, 63, lba));
    }
  }
}

TEST_F(DiskDevicesTest, HardDiskFlushInPlaceAndFailures) {
  const std::string path = MakeImage("h.img", 64 * 512);
  auto expected = ReadFile(path);
  HardDiskDevice hd;
  ASSERT_TRUE(hd.LoadImage(path, false));
  std::vector<uint8_t> a(512, 0xA1), b(512, 0xB2);
  ASSERT_TRUE(hd.WriteSectors(9, 1, a.data()));
  ASSERT_TRUE(hd.WriteSectors(2, 1, b.data()));
  ASSERT_TRUE(hd.WriteSectors(9, 1, a.data()));
  ASSERT_TRUE(hd.FlushIfDirty());
  std::fill(expected.begin() + 9 * 512, expected.begin() + 10 * 512, 0xA1);
  std::fill(expected.begin() + 2 * 512, expected.begin() + 3 * 512, 0xB2);
  EXPECT_EQ(ReadFile(path), expected);
  EXPECT_FALSE(hd.IsDirty());

  fs::remove(path);
  ASSERT_TRUE(hd.WriteSectors(1, 1, a.data()));
  EXPECT_FALSE(hd.FlushIfDirty());  // a missing file is not created
  EXPECT_TRUE(hd.IsDirty());
  EXPECT_FALSE(fs::exists(path));

  HardDiskDevice ro;
  ASSERT_TRUE(ro.LoadImage(MakeImage("ro.img", 4 * 512), true));
  EXPECT_TRUE(ro.FlushIfDirty());
  EXPECT_FALSE(ro.WriteSectors(0, 1, a.data()));
}

// Another program writes into the image file in place (cp or dd over it) while the guest writes
// its disk more often than the 400 ms check looks: the change is seen at the guest's next write,
// and from then on none of the guest's sectors goes into the file, which holds another disk; the
// file is taken only once it has stayed unchanged for a second, and the guest's sectors written
// after the change are dropped with the old image.
TEST_F(DiskDevicesTest, HardDiskWritesNothingIntoAFileAnotherProgramWroteInPlace) {
  const std::string path = MakeImage("h.img", 64 * 512);
  HardDiskDevice hd;
  ASSERT_TRUE(hd.LoadImage(path, false));
  const std::vector<uint8_t> guest(512, 0x33);
  const auto write = [&](uint64_t sector) {
    ASSERT_TRUE(hd.WriteSectors(sector, 1, guest.data()));
    ASSERT_TRUE(hd.FlushIfDirty());
  };
  write(2);
  EXPECT_EQ(Slice(ReadFile(path), 2 * 512, 512), guest);

  // The other disk is copied over the file in four pieces, the guest writing between them.
  std::vector<uint8_t> other(64 * 512);
  for (size_t i = 0; i < other.size(); ++i) other[i] = static_cast<uint8_t>(0xA0 + i / 4096);
  {
    std::ofstream copy(path, std::ios::binary | std::ios::trunc);
    for (size_t piece = 0; piece < 4; ++piece) {
      copy.write(reinterpret_cast<const char*>(other.data()) + piece * 8192, 8192);
      copy.flush();
      write(3 + piece);
      EXPECT_TRUE(hd.WritesHeld());
      std::this_thread::sleep_for(std::chrono::milliseconds(150));
    }
  }
  EXPECT_TRUE(hd.ChangeSeen());
  EXPECT_EQ(ReadFile(path), other);
  EXPECT_EQ(hd.HeldSectorCount(), 4u);

  // Looked at while it was written; taken once it stayed unchanged for a second, not before: the
  // file's own time tells since when, however late a busy host let the test come round (the
  // loop's bound is only for a file never taken).
  const auto copied = std::chrono::steady_clock::now();
  bool reloaded = false;
  while (!reloaded && std::chrono::steady_clock::now() - copied < std::chrono::seconds(60)) {
    write(9);
    ASSERT_TRUE(hd.ReloadIfChanged(&reloaded));
    if (!reloaded) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_TRUE(reloaded);
  EXPECT_GE(fs::file_time_type::clock::now() - fs::last_write_time(path),
            HardDiskDevice::kSettleTime);
  EXPECT_EQ(ReadFile(path), other);
  EXPECT_EQ(hd.data(), other);  // the guest's sectors of the old disk are gone with it
  EXPECT_FALSE(hd.WritesHeld());
  EXPECT_EQ(hd.HeldSectorCount(), 0u);
  write(9);  // the guest's writes to the disk it now has reach the file again
  EXPECT_EQ(Slice(ReadFile(path), 9 * 512, 512), guest);
}

// A file that became something that holds no disk is never taken, and nothing is written into
// it; a whole disk put there later is. Written in place, its bytes differ from the disk's; an
// empty one can only have been put there (an empty file at the path in place holds no byte that
// differs: that one is undecided).
TEST_F(DiskDevicesTest, HardDiskTakesNoFileThatHoldsNoWholeDisk) {
  const std::string path = MakeImage("h.img", 64 * 512);
  // A disk whose partition table describes 63 sectors from sector 1.
  std::vector<uint8_t> partitioned(64 * 512, 0x44);
  std::fill(partitioned.begin() + 446, partitioned.begin() + 510, 0);
  partitioned[446 + 4] = 0x06;
  partitioned[446 + 8] = 1;
  partitioned[446 + 12] = 63;
  partitioned[510] = 0x55;
  partitioned[511] = 0xAA;
  struct Case {
    const char* name;
    size_t bytes;  // of the partitioned disk
    bool renamed;  // put at the path by a rename, instead of written in place
    const char* why;
  };
  const Case cases[] = {
      {"less than a sector", 300, false, "is 300 bytes, less than one 512-byte sector"},
      {"not whole sectors", 1000, false, "is 1000 bytes, not a whole number of 512-byte sectors"},
      {"cut short of its partition", 32 * 512, false,
       "is 16384 bytes, shorter than the 32768 bytes its partition table describes"},
      {"empty", 0, true, "is empty"},
  };
  HardDiskDevice hd;
  ASSERT_TRUE(hd.LoadImage(path, false));
  const std::vector<uint8_t> guest(512, 0x33);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string written = c.renamed ? (dir_ / "new.img").string() : path;
    std::ofstream(written, std::ios::binary | std::ios::trunc)
        .write(reinterpret_cast<const char*>(partitioned.data()), c.bytes);
    if (c.renamed) fs::rename(written, path);
    // Old enough to count as finished: only what it holds keeps it out.
    fs::last_write_time(path, fs::last_write_time(path) - std::chrono::seconds(5));
    std::this_thread::sleep_for(HardDiskDevice::kChangeCheckInterval +
                                std::chrono::milliseconds(20));
    bool reloaded = true;
    EXPECT_FALSE(hd.ReloadIfChanged(&reloaded));
    EXPECT_FALSE(reloaded);
    std::string why;
    EXPECT_EQ(hd.ExamineNewFile(&why), HardDiskDevice::NewFile::kNotADisk);
    EXPECT_EQ(why, c.why);
    ASSERT_TRUE(hd.WriteSectors(0, 1, guest.data()));
    EXPECT_TRUE(hd.FlushIfDirty());
    EXPECT_EQ(fs::file_size(path), c.bytes) << "written into";
  }
  std::ofstream(path, std::ios::binary | std::ios::trunc)
      .write(reinterpret_cast<const char*>(partitioned.data()), partitioned.size());
  fs::last_write_time(path, fs::last_write_time(path) - std::chrono::seconds(5));
  std::this_thread::sleep_for(HardDiskDevice::kChangeCheckInterval + std::chrono::milliseconds(20));
  bool reloaded = false;
  EXPECT_TRUE(hd.ReloadIfChanged(&reloaded));
  EXPECT_TRUE(reloaded);
  EXPECT_EQ(hd.data(), partitioned);
}

// Another file put at the image's path (a folder synchroniser renames a rebuilt image over it):
// sectors the guest wrote before the disk noticed belong to the image they were computed from,
// so they go into the attached file, flushed or not; only then is the new file loaded, and later
// writes go there.
TEST_F(DiskDevicesTest, HardDiskWritesGoToTheFileItAttached) {
  const std::string path = MakeImage("h.img", 16 * 512);
  const fs::path old_name = dir_ / "old.img";
  fs::create_hard_link(path, old_name);  // keeps the attached file reachable after the rename
  HardDiskDevice hd;
  ASSERT_TRUE(hd.LoadImage(path, false));

  const std::vector<uint8_t> replacement(16 * 512, 0x5E);
  const fs::path next = dir_ / "next.img";
  std::ofstream(next, std::ios::binary)
      .write(reinterpret_cast<const char*>(replacement.data()), replacement.size());
  fs::rename(next, path);

  const std::vector<uint8_t> flushed(512, 0xA1), unflushed(512, 0xB2), later(512, 0xC3);
  ASSERT_TRUE(hd.WriteSectors(3, 1, flushed.data()));
  ASSERT_TRUE(hd.FlushIfDirty());
  ASSERT_TRUE(hd.WriteSectors(4, 1, unflushed.data()));
  std::this_thread::sleep_for(HardDiskDevice::kChangeCheckInterval + std::chrono::milliseconds(20));
  bool reloaded = false;
  ASSERT_TRUE(hd.ReloadIfChanged(&reloaded));
  EXPECT_TRUE(reloaded);

  const auto old_bytes = ReadFile(old_name.string());
  EXPECT_EQ(Slice(old_bytes, 3 * 512, 512), flushed);
  EXPECT_EQ(Slice(old_bytes, 4 * 512, 512), unflushed);
  EXPECT_EQ(ReadFile(path), replacement);  // untouched by the old image's sectors

  std::vector<uint8_t> got(512);
  ASSERT_TRUE(hd.ReadSectors(4, 1, got.data()));
  EXPECT_EQ(got, std::vector<uint8_t>(512, 0x5E));
  ASSERT_TRUE(hd.WriteSectors(5, 1, later.data()));
  ASSERT_TRUE(hd.FlushIfDirty());
  EXPECT_EQ(Slice(ReadFile(path), 5 * 512, 512), later);
  EXPECT_EQ(Slice(ReadFile(old_name.string()), 5 * 512, 512), Slice(old_bytes, 5 * 512, 512));
}

// A guest that writes without pause: its own writes never count as another writer's, and an
// image replaced under it is still noticed at the next check, not only once the guest pauses.
TEST_F(DiskDevicesTest, HardDiskNoticesAReplacedImageWhileTheGuestKeepsWriting) {
  const std::string path = MakeImage("h.img", 16 * 512);
  HardDiskDevice hd;
  ASSERT_TRUE(hd.LoadImage(path, false));
  const std::vector<uint8_t> sector(512, 0x77);
  const auto write = [&] {
    ASSERT_TRUE(hd.WriteSectors(2, 1, sector.data()));
    ASSERT_TRUE(hd.FlushIfDirty());
  };
  const auto before = std::chrono::steady_clock::now();
  write();
  bool replaced = true;
  EXPECT_FALSE(hd.ChangedOutside(&replaced));
  EXPECT_FALSE(replaced);
  EXPECT_LE(hd.SinceLastWrite(), std::chrono::steady_clock::now() - before);

  const fs::path next = dir_ / "next.img";
  std::ofstream(next, std::ios::binary) << std::string(16 * 512, '\x5E');
  fs::rename(next, path);
  EXPECT_TRUE(hd.ChangedOutside(&replaced));
  EXPECT_TRUE(replaced);

  // A write every 5 ms at most: a busy host makes fewer of them in the check's 400 ms, never
  // more, so that their count bounds how long the guest wrote before the change was seen.
  constexpr int kTwoSecondsOfWrites = 400;
  int writes = 0;
  bool reloaded = false;
  while (!reloaded && writes < 3 * kTwoSecondsOfWrites / 2) {
    write();
    ++writes;
    replaced = false;
    ASSERT_TRUE(hd.ReloadIfChanged(&reloaded, &replaced));
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_TRUE(reloaded);
  EXPECT_TRUE(replaced);
  EXPECT_LT(writes, kTwoSecondsOfWrites);
  EXPECT_FALSE(hd.ChangedOutside());
  write();
  EXPECT_EQ(Slice(ReadFile(path), 2 * 512, 512), sector);  // later writes reach the new file
}

// A change seen is kept until the next image is loaded: a machine that lets the guest keep the
// old image for a while (DOS still holds files open there) keeps the guest's writes from the
// changed file, and the change stays in sight however the guest writes.
TEST_F(DiskDevicesTest, HardDiskKeepsAChangeItSawWhileTheGuestWritesOn) {
  const std::string path = MakeImage("h.img", 16 * 512);
  HardDiskDevice hd;
  ASSERT_TRUE(hd.LoadImage(path, false));
  EXPECT_EQ(hd.CheckFile(), HardDiskDevice::FileCheck::kNotDue);
  {
    std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(5 * 512);
    f.write(std::string(512, '\x22').data(), 512);
  }
  fs::last_write_time(path, fs::last_write_time(path) - std::chrono::seconds(2));
  const std::vector<uint8_t> changed = ReadFile(path);
  std::this_thread::sleep_for(HardDiskDevice::kChangeCheckInterval + std::chrono::milliseconds(20));
  EXPECT_EQ(hd.CheckFile(), HardDiskDevice::FileCheck::kChanged);
  EXPECT_TRUE(hd.WritesHeld());
  EXPECT_EQ(hd.ExamineNewFile(), HardDiskDevice::NewFile::kReady);  // written 2 s ago

  const std::vector<uint8_t> guest(512, 0x33);
  ASSERT_TRUE(hd.WriteSectors(2, 1, guest.data()));
  ASSERT_TRUE(hd.FlushIfDirty());
  EXPECT_EQ(ReadFile(path), changed);
  EXPECT_TRUE(hd.ChangedOutside());
  std::this_thread::sleep_for(HardDiskDevice::kChangeCheckInterval + std::chrono::milliseconds(20));
  EXPECT_EQ(hd.CheckFile(), HardDiskDevice::FileCheck::kChanged);

  ASSERT_TRUE(hd.Reload());
  EXPECT_FALSE(hd.ChangedOutside());
  EXPECT_EQ(hd.data(), changed);
  std::this_thread::sleep_for(HardDiskDevice::kChangeCheckInterval + std::chrono::milliseconds(20));
  EXPECT_EQ(hd.CheckFile(), HardDiskDevice::FileCheck::kUnchanged);
}

// Another program writes into sectors of the image in place at a moment that leaves the file's
// state (time, size) as the machine's last write recorded it: within the same tick of the file
// system's clock, or while that write was synced. The guest's next write of such a sector finds
// that the file holds something else there, and from then on nothing of the old disk goes into
// the file; a sector the guest does not write keeps what the other program wrote.
TEST_F(DiskDevicesTest, HardDiskNoticesAnotherProgramsWriteFromWhatTheFileHolds) {
  const std::string path = MakeImage("h.img", 64 * 512);
  HardDiskDevice hd;
  ASSERT_TRUE(hd.LoadImage(path, false));
  const std::vector<uint8_t> guest(512, 0x33), later(512, 0x44);
  const auto write = [&](uint64_t sector, const std::vector<uint8_t>& bytes) {
    ASSERT_TRUE(hd.WriteSectors(sector, 1, bytes.data()));
    ASSERT_TRUE(hd.FlushIfDirty());
  };
  write(5, guest);
  const utils::FileStamp recorded = hd.FileStamp();
  const std::vector<uint8_t> fat(512, 0xF5), data(512, 0xF9);
  WriteInPlace(path, 5 * 512, fat);
  WriteInPlace(path, 9 * 512, data);
  SetModified(path, recorded.modified_ns);
  ASSERT_TRUE(StampOf(path) == recorded);

  write(7, later);  // the file holds there what the machine last wrote or loaded
  EXPECT_EQ(Slice(ReadFile(path), 7 * 512, 512), later);
  EXPECT_FALSE(hd.ChangeSeen());
  write(5, later);
  const std::vector<uint8_t> file = ReadFile(path);
  EXPECT_EQ(Slice(file, 5 * 512, 512), fat);
  EXPECT_EQ(Slice(file, 9 * 512, 512), data);
  EXPECT_TRUE(hd.ChangeSeen());
  EXPECT_TRUE(hd.WritesHeld());
  EXPECT_EQ(hd.HeldSectorCount(), 1u);
  write(7, guest);
  EXPECT_EQ(Slice(ReadFile(path), 7 * 512, 512), later);
}

// A file whose time alone changed holds the disk the guest knows: no change, whether the next
// write or the next look finds it. The guest's writes go on reaching the file, nothing is held,
// and the file's new state is taken as the one to expect. One byte changed in place is another
// program's write.
TEST_F(DiskDevicesTest, HardDiskTakesAFileWhoseTimeAloneChangedForTheSameDisk) {
  struct Case {
    const char* name;
    std::function<void(const std::string& path, int64_t written_ns)> change;
    bool same_disk;
  };
  const int64_t kSecond = 1'000'000'000;
  const Case cases[] = {
      {"touch", [&](const std::string& p, int64_t at) { SetModified(p, at + 3 * kSecond); }, true},
      {"touch -r with an older file",
       [&](const std::string& p, int64_t) { SetModified(p, 1'577'836'800 * kSecond); }, true},
      {"the same image copied over it (cp)",
       [&](const std::string& p, int64_t at) {
         const std::vector<uint8_t> bytes = ReadFile(p);
         std::ofstream(p, std::ios::binary | std::ios::trunc)
             .write(reinterpret_cast<const char*>(bytes.data()), bytes.size());
         SetModified(p, at + 4 * kSecond);
       },
       true},
      {"the same image written over it in place (dd conv=notrunc)",
       [&](const std::string& p, int64_t at) {
         WriteInPlace(p, 0, ReadFile(p));
         SetModified(p, at + 5 * kSecond);
       },
       true},
      {"one byte changed in place",
       [&](const std::string& p, int64_t at) {
         std::vector<uint8_t> byte = Slice(ReadFile(p), 40 * 512 + 17, 1);
         byte[0] ^= 0x01;
         WriteInPlace(p, 40 * 512 + 17, byte);
         SetModified(p, at + 6 * kSecond);
       },
       false},
  };
  const std::vector<uint8_t> guest(512, 0x33);
  for (const Case& c : cases) {
    for (const bool look_first : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (look_first ? ", seen by a look" : ", seen by a write"));
      const std::string path = MakeImage("h.img", 64 * 512);
      HardDiskDevice hd;
      ASSERT_TRUE(hd.LoadImage(path, false));
      ASSERT_TRUE(hd.WriteSectors(2, 1, guest.data()));
      ASSERT_TRUE(hd.FlushIfDirty());
      const std::vector<uint8_t> before = ReadFile(path);
      c.change(path, hd.FileStamp().modified_ns);
      const std::vector<uint8_t> changed = ReadFile(path);
      if (look_first) {
        std::this_thread::sleep_for(HardDiskDevice::kChangeCheckInterval +
                                    std::chrono::milliseconds(20));
        EXPECT_EQ(hd.CheckFile(), c.same_disk ? HardDiskDevice::FileCheck::kUnchanged
                                              : HardDiskDevice::FileCheck::kChanged);
      }
      ASSERT_TRUE(hd.WriteSectors(3, 1, guest.data()));
      ASSERT_TRUE(hd.FlushIfDirty());
      EXPECT_EQ(hd.ChangeSeen(), !c.same_disk);
      EXPECT_EQ(hd.WritesHeld(), !c.same_disk);
      if (c.same_disk) {
        std::vector<uint8_t> expected = before;
        std::copy(guest.begin(), guest.end(), expected.begin() + 3 * 512);
        EXPECT_EQ(ReadFile(path), expected);
        EXPECT_EQ(hd.HeldSectorCount(), 0u);
        EXPECT_TRUE(hd.FileStamp() == StampOf(path));
        EXPECT_FALSE(hd.ChangedOutside());
      } else {
        EXPECT_EQ(ReadFile(path), changed);
        EXPECT_EQ(hd.HeldSectorCount(), 1u);
      }
    }
  }
}

// The same image copied over the file the way cp does it (cut to nothing, then written from its
// start) while the guest writes: while the copy runs the file holds the beginning of the disk the
// guest knows and no more, which tells nothing yet, so the guest's writes meanwhile wait in
// memory, neither written nor held, even through a flush that must happen now; once the copy holds
// the whole disk they go into it. Nothing is dropped, and no change is seen.
TEST_F(DiskDevicesTest, HardDiskTakesTheGuestsWritesIntoTheSameImageCopiedOverIt) {
  const std::string path = MakeImage("h.img", 64 * 512);
  HardDiskDevice hd;
  ASSERT_TRUE(hd.LoadImage(path, false));
  const std::vector<uint8_t> guest(512, 0x33), during(512, 0x55);
  ASSERT_TRUE(hd.WriteSectors(2, 1, guest.data()));
  ASSERT_TRUE(hd.FlushIfDirty());
  const std::vector<uint8_t> copy = ReadFile(path);
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(copy.data()), 16 * 512);
    out.flush();
    ASSERT_TRUE(hd.WriteSectors(6, 1, during.data()));
    ASSERT_TRUE(hd.FlushIfDirty());
    EXPECT_TRUE(hd.Comparing());
    EXPECT_TRUE(hd.IsDirty());
    EXPECT_FALSE(hd.WritesHeld());
    out.write(reinterpret_cast<const char*>(copy.data()) + 16 * 512, copy.size() - 16 * 512);
  }
  EXPECT_EQ(ReadFile(path), copy);
  for (int i = 0; i < 10 && hd.Comparing(); ++i) EXPECT_TRUE(hd.ReloadIfChanged());
  EXPECT_FALSE(hd.Comparing());
  EXPECT_FALSE(hd.IsDirty());
  EXPECT_FALSE(hd.ChangeSeen());
  EXPECT_EQ(hd.HeldSectorCount(), 0u);
  std::vector<uint8_t> expected = copy;
  std::copy(during.begin(), during.end(), expected.begin() + 6 * 512);
  EXPECT_EQ(ReadFile(path), expected);
  EXPECT_EQ(hd.data(), expected);
}

// The image file cut short in place and left so (a copy stopped after its first bytes, or one
// whose first write waits long on a busy disk): it holds the beginning of the disk the guest
// knows and no more. However long it stays so, that is no verdict: the guest's writes wait in
// memory, nothing goes into the file, no change is seen and nothing is held, and a flush that must
// happen now leaves them undecided. Once the file holds the whole disk again they go into it.
TEST_F(DiskDevicesTest, HardDiskLeavesAFileCutShortUndecidedHoweverLongItStaysSo) {
  struct Case {
    const char* name;
    uint64_t bytes;  // of the disk left in the file
    bool old_time;   // its time set back, as a file that stopped changing long ago
  };
  const Case cases[] = {
      {"emptied, its time old", 0, true},
      {"cut at a sector's end, its time old", 16 * 512, true},
      {"cut within a sector and left for longer than the settle time", 16 * 512 + 100, false},
  };
  const std::vector<uint8_t> guest(512, 0x33), waiting(512, 0x44);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = MakeImage("h.img", 64 * 512);
    HardDiskDevice hd;
    ASSERT_TRUE(hd.LoadImage(path, false));
    ASSERT_TRUE(hd.WriteSectors(2, 1, guest.data()));
    ASSERT_TRUE(hd.FlushGuestWrites());
    std::vector<uint8_t> expected = ReadFile(path);
    fs::resize_file(path, c.bytes);
    if (c.old_time) SetModified(path, hd.FileStamp().modified_ns - 5'000'000'000);
    // The looks of the machine, and the guest writing a sector past the cut between them.
    const auto cut = std::chrono::steady_clock::now();
    const auto left_for = 2 * HardDiskDevice::kChangeCheckInterval +
                          (c.old_time ? std::chrono::nanoseconds{} : HardDiskDevice::kSettleTime);
    bool written = false;
    // Until the write is done, however late a loaded host lets the loop come round.
    while (!written || std::chrono::steady_clock::now() - cut < left_for) {
      EXPECT_TRUE(hd.ReloadIfChanged());
      if (!written && std::chrono::steady_clock::now() - cut >= HardDiskDevice::kChangeCheckInterval) {
        ASSERT_TRUE(hd.WriteSectors(40, 1, waiting.data()));
        EXPECT_TRUE(hd.FlushGuestWrites());
        written = true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_TRUE(hd.FlushNow(std::chrono::steady_clock::now() + std::chrono::milliseconds(200), true));
    EXPECT_TRUE(hd.Comparing());
    EXPECT_FALSE(hd.ChangeSeen());
    EXPECT_FALSE(hd.WritesHeld());
    EXPECT_EQ(hd.HeldSectorCount(), 0u);
    EXPECT_EQ(hd.UndecidedSectorCount(), 1u);
    EXPECT_EQ(fs::file_size(path), c.bytes) << "written into";

    // The rest of the copy arrives.
    std::ofstream(path, std::ios::binary | std::ios::trunc)
        .write(reinterpret_cast<const char*>(expected.data()), expected.size());
    EXPECT_TRUE(hd.FlushNow(std::chrono::steady_clock::now() + std::chrono::seconds(5), true));
    EXPECT_FALSE(hd.Comparing());
    EXPECT_FALSE(hd.ChangeSeen());
    std::copy(waiting.begin(), waiting.end(), expected.begin() + 40 * 512);
    EXPECT_EQ(ReadFile(path), expected);
  }
}

// The image file cut short in place and left so while a write of the guest's waits for it (a cp
// stopped half way, a full host disk), then another file renamed over it: another disk of another
// size or of the same size, or a copy of the disk the guest knows taken before its latest writes.
// Whatever its size, the new file ends the wait for the old one and is judged as any file put at
// the path is, found by the running machine's looks or by a flush that waits for the file as a
// run ends. Another disk is a replaced image: nothing is written into it, the guest's writes since
// the cut are kept from it and dropped when it is switched in. The disk the guest knows takes
// them, and what it lacks of the guest's writes before the cut.
TEST_F(DiskDevicesTest, HardDiskJudgesAnyFileRenamedOverOneLeftCutShort) {
  enum class Found { kByTheLooks, kByAFlushThatWaits };
  struct Case {
    const char* name;
    uint64_t bytes;  // of the file renamed over; 0: the copy of the disk
    Found found;
  };
  constexpr uint64_t kDisk = 64 * 512;
  const Case cases[] = {
      {"another disk twice as large, by the looks", 2 * kDisk, Found::kByTheLooks},
      {"another disk half as large, by the looks", kDisk / 2, Found::kByTheLooks},
      {"another disk of the same size, by the looks", kDisk, Found::kByTheLooks},
      {"the disk the guest knows, by the looks", 0, Found::kByTheLooks},
      {"another disk twice as large, by a flush that waits", 2 * kDisk, Found::kByAFlushThatWaits},
      {"another disk of the same size, by a flush that waits", kDisk, Found::kByAFlushThatWaits},
      {"the disk the guest knows, by a flush that waits", 0, Found::kByAFlushThatWaits},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = MakeImage("h.img", kDisk);
    HardDiskDevice hd;
    ASSERT_TRUE(hd.LoadImage(path, false));
    const std::string copy = (dir_ / "copy.img").string();
    fs::copy_file(path, copy, fs::copy_options::overwrite_existing);
    std::vector<uint8_t> expected = ReadFile(path);
    const auto write = [&](uint64_t sector, uint8_t fill) {
      GuestWrite(hd, sector, fill, expected);
    };
    write(2, 0x22);
    fs::resize_file(path, 16 * 512);
    SetModified(path, hd.FileStamp().modified_ns - 5'000'000'000);
    write(40, 0x44);
    ASSERT_TRUE(hd.Comparing());
    ASSERT_EQ(hd.UndecidedSectorCount(), 1u);

    std::vector<uint8_t> other(c.bytes, 0x5A);
    if (c.bytes != 0) {
      std::ofstream(copy, std::ios::binary | std::ios::trunc)
          .write(reinterpret_cast<const char*>(other.data()), other.size());
    } else {
      other = expected;
    }
    if (c.found == Found::kByTheLooks) {
      fs::rename(copy, path);
      // A bound only, for a file never decided: a busy host may hold the looks back for seconds.
      const auto start = std::chrono::steady_clock::now();
      while (std::chrono::steady_clock::now() - start < std::chrono::seconds(60) &&
             (hd.Comparing() || hd.IsDirty())) {
        hd.CheckFile();
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
    } else {
      std::thread rename([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        fs::rename(copy, path);
      });
      // A bound only: the flush ends as soon as the file renamed over is decided.
      EXPECT_TRUE(hd.FlushNow(std::chrono::steady_clock::now() + std::chrono::seconds(20), true));
      rename.join();
    }
    EXPECT_FALSE(hd.Comparing());
    EXPECT_EQ(ReadFile(path), other) << "written into another disk, or not brought up to date";
    if (c.bytes != 0) {
      bool replaced = false;
      EXPECT_TRUE(hd.ChangedOutside(&replaced));
      EXPECT_TRUE(replaced);
      EXPECT_EQ(hd.HeldSectorCount(), 1u);
      bool reloaded = false;
      for (int look = 0; look < 10 && !reloaded; ++look) {
        EXPECT_TRUE(hd.ReloadIfChanged(&reloaded));
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
      }
      EXPECT_TRUE(reloaded);
      EXPECT_EQ(hd.data(), other);
    } else {
      EXPECT_FALSE(hd.ChangeSeen());
      EXPECT_FALSE(hd.IsDirty());
      EXPECT_EQ(hd.TakeSectorsBroughtUpToDate(), 1u);
      EXPECT_EQ(hd.data(), expected);
    }
  }
}

// A new file written at the path a piece at a time (rm and a slow cp) while a flush that waits
// for a writer runs, as the run ends: in the place of one left cut short while a write of the
// guest's waits for it, or of one that took the guest's write before it was removed (a copy of
// the disk taken before that write). The flush waits for the new file and compares it as it
// grows; a file shorter than the disk in which no byte differs has no verdict however long it
// stands still (a copy waiting on a busy disk). Once it holds the disk the guest knows it takes
// the guest's write, waiting or brought up to date. One still being written when the deadline
// comes has no verdict: the write is not in it, and it is not said to hold another disk.
TEST_F(DiskDevicesTest, HardDiskWaitsAtTheEndForANewFileStillBeingWrittenAtThePath) {
  struct Case {
    const char* name;
    bool write_waits;                 // for the file left cut short; else it went into the old file
    std::chrono::milliseconds pause;  // the copy stands still half way
    std::chrono::milliseconds wait;   // the flush's deadline
    bool decided;
  };
  const Case cases[] = {
      {"written whole within the wait", true, std::chrono::milliseconds(0),
       std::chrono::seconds(20), true},
      {"standing still half way for longer than a second", true, std::chrono::milliseconds(1600),
       std::chrono::seconds(20), true},
      {"still being written at the deadline", true, std::chrono::milliseconds(0),
       std::chrono::milliseconds(600), false},
      {"in the place of the file the guest's write went into", false, std::chrono::milliseconds(0),
       std::chrono::seconds(20), true},
  };
  constexpr uint64_t kDisk = 256 * 512;
  constexpr uint64_t kPiece = 8 * 512;
  using Clock = testing_support::ChangeTimes::Clock;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing_support::RunUntilTheHostLetsItRun([&](bool& held_back) {
      const std::string path = MakeImage("h.img", kDisk);
      HardDiskDevice hd;
      ASSERT_TRUE(hd.LoadImage(path, false));
      std::vector<uint8_t> expected = ReadFile(path);
      const std::vector<uint8_t> copy = expected;
      if (c.write_waits) {
        fs::resize_file(path, 16 * 512);
        SetModified(path, hd.FileStamp().modified_ns - 5'000'000'000);
        GuestWrite(hd, 40, 0x44, expected);
        ASSERT_TRUE(hd.Comparing());
      } else {
        GuestWrite(hd, 40, 0x44, expected);
        ASSERT_EQ(ReadFile(path), expected);
      }

      fs::remove(path);
      testing_support::ChangeTimes changes;
      const Clock::time_point start = Clock::now();
      std::ofstream(path, std::ios::binary).close();
      changes.Note(start, Clock::now());
      std::atomic<bool> stop{false};
      std::thread writer([&] {
        // Every 50 ms a piece; the third case's file stays far from whole until the flush is
        // over.
        const uint64_t pieces = c.decided ? kDisk / kPiece : 1000;
        for (uint64_t i = 0; i < pieces && !stop; ++i) {
          std::this_thread::sleep_for(std::chrono::milliseconds(50));
          if (i == pieces / 2) std::this_thread::sleep_for(c.pause);
          const Clock::time_point begun = Clock::now();
          std::ofstream(path, std::ios::binary | std::ios::app)
              .write(reinterpret_cast<const char*>(copy.data()) + (i * kPiece) % kDisk, kPiece);
          changes.Note(begun, Clock::now());
        }
      });
      const Clock::time_point deadline = Clock::now() + c.wait;
      EXPECT_TRUE(hd.FlushNow(deadline, true));
      const HardDiskDevice::NoVerdict why = hd.WhyNoVerdict();
      const Clock::time_point judged = Clock::now();
      stop = true;
      writer.join();
      if (c.decided) {
        EXPECT_EQ(why, HardDiskDevice::NoVerdict::kNone);
        EXPECT_EQ(ReadFile(path), expected) << "the guest's write is not in the new file";
        EXPECT_FALSE(hd.ChangeSeen());
        EXPECT_EQ(hd.HeldSectorCount(), 0u);
        EXPECT_EQ(hd.TakeSectorsBroughtUpToDate(), c.write_waits ? 0u : 1u);
      } else if (changes.MayHaveStoppedBy(deadline, judged)) {
        held_back = true;  // the file had stopped changing as it was judged
      } else {
        EXPECT_EQ(why, HardDiskDevice::NoVerdict::kBeingWritten);
        EXPECT_EQ(hd.UndecidedSectorCount(), 1u);
        EXPECT_LT(fs::file_size(path), kDisk);
      }
      fs::remove(path);
    });
  }
}

// A copy of the image taken while the guest wrote, put back over the file just before a flush
// that must happen now (the end of a run) while no write of the guest's waits: the flush looks at
// the file all the same, finds the disk the guest knows as it stood a moment before, and writes
// the guest's newer sectors back into it, counting them; copied in place or renamed over the file.
// What the file held before the guest's writes is kept for 32 MiB of sectors, the oldest going
// first: a copy that holds a sector as it stood before the newest 32 MiB of the guest's writes is
// another disk, and stays as it is.
TEST_F(DiskDevicesTest, HardDiskBringsACopyPutBackUpToDateWhenAFlushMustHappenNow) {
  constexpr uint64_t kRecordSectors = HardDiskDevice::kRecentSectorBytes / 512;
  struct Case {
    const char* name;
    bool renamed;
    uint64_t more_sectors;  // written once each after the copy, besides sectors 2 and 3
    bool kept;              // the copy is the disk the guest knows
  };
  const Case cases[] = {
      {"copied back in place", false, 0, true},
      {"renamed over the file", true, 0, true},
      // Three versions are in the record besides these: sector 2 before each of its writes, and
      // sector 3 before its one.
      {"copied back, its sector's older version just gone from the record", false,
       kRecordSectors - 2, true},
      {"copied back, its sector's version gone from the record", false, kRecordSectors - 1,
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = MakeImage("h.img", c.more_sectors == 0 ? 64 * 512 : 40 << 20);
    HardDiskDevice hd;
    ASSERT_TRUE(hd.LoadImage(path, false));
    // A write of many sectors that waits long on a busy disk is taken for another program's
    // write during it: the rest goes in once the file is compared. On a loaded host that can
    // happen many times over in 32 MiB of sectors; the bound is only for a write that never
    // gets there.
    const auto write = [&](uint64_t first, uint64_t count, uint8_t fill) {
      const std::vector<uint8_t> bytes(count * 512, fill);
      ASSERT_TRUE(hd.WriteSectors(first, static_cast<uint32_t>(count), bytes.data()));
      const auto start = std::chrono::steady_clock::now();
      while (hd.IsDirty() && std::chrono::steady_clock::now() - start < std::chrono::seconds(60))
        ASSERT_TRUE(hd.FlushIfDirty());
      ASSERT_FALSE(hd.IsDirty());
    };
    write(2, 1, 0x21);
    const std::string copy = (dir_ / "copy.img").string();
    fs::copy_file(path, copy, fs::copy_options::overwrite_existing);
    const std::vector<uint8_t> copied = ReadFile(copy);
    write(2, 1, 0x22);
    write(3, 1, 0x33);
    if (c.more_sectors != 0) write(100, c.more_sectors, 0x55);
    const std::vector<uint8_t> latest = ReadFile(path);
    ASSERT_EQ(hd.data(), latest);
    if (c.renamed) {
      fs::rename(copy, path);
    } else {
      std::ofstream(path, std::ios::binary | std::ios::trunc)
          .write(reinterpret_cast<const char*>(copied.data()), copied.size());
    }
    EXPECT_FALSE(hd.IsDirty());
    // A bound only, for a busy disk: the flush ends once the copy is up to date.
    EXPECT_TRUE(hd.FlushNow(std::chrono::steady_clock::now() + std::chrono::seconds(60), true));
    EXPECT_FALSE(hd.Comparing());
    if (c.kept) {
      EXPECT_TRUE(ReadFile(path) == latest) << "not brought up to date";
      EXPECT_EQ(hd.TakeSectorsBroughtUpToDate(), 2 + c.more_sectors);
      EXPECT_FALSE(hd.ChangeSeen());
    } else {
      EXPECT_TRUE(ReadFile(path) == copied) << "written into another disk";
      EXPECT_EQ(hd.TakeSectorsBroughtUpToDate(), 0u);
      EXPECT_TRUE(hd.WritesHeld());
    }
    EXPECT_EQ(hd.TakeSectorsBroughtUpToDate(), 0u) << "counted twice";
  }
}

// A large image whose time moved is compared a piece per call, so that the guest runs on
// meanwhile: its writes wait in memory, neither written nor held, until the file is known to hold
// what it should, and then reach it. A touch during the comparison starts it again, and loses
// nothing; one byte changed in the last piece is still found. A flush that must be done now (the
// machine ending) finishes the comparison at once.
TEST_F(DiskDevicesTest, HardDiskComparesALargeImageAPieceAtATimeWhileTheGuestWrites) {
  constexpr uint64_t kPieces = 8;
  const std::string path = MakeImage("h.img", kPieces * HardDiskDevice::kCompareBytesPerCall);
  HardDiskDevice hd;
  ASSERT_TRUE(hd.LoadImage(path, false));
  const std::vector<uint8_t> guest(512, 0x33);
  const auto guest_write = [&](uint64_t sector) {
    ASSERT_TRUE(hd.WriteSectors(sector, 1, guest.data()));
    ASSERT_TRUE(hd.FlushGuestWrites());
  };
  const auto in_file = [&](uint64_t sector) {
    std::vector<uint8_t> bytes(512);
    std::ifstream(path, std::ios::binary)
        .seekg(static_cast<std::streamoff>(sector * 512))
        .read(reinterpret_cast<char*>(bytes.data()), 512);
    return bytes == guest;
  };
  // Calls of CheckFile until the comparison is done; how many it took.
  const auto compare = [&] {
    uint64_t calls = 0;
    while (hd.Comparing() && calls < 4 * kPieces) {
      hd.CheckFile();
      ++calls;
    }
    EXPECT_FALSE(hd.Comparing());
    return calls;
  };
  guest_write(3);
  EXPECT_TRUE(in_file(3));
  const int64_t second = 1'000'000'000;
  SetModified(path, hd.FileStamp().modified_ns + 3 * second);

  guest_write(4);
  EXPECT_TRUE(hd.Comparing());
  EXPECT_FALSE(in_file(4));
  EXPECT_TRUE(hd.IsDirty());
  EXPECT_FALSE(hd.WritesHeld());
  std::vector<uint8_t> read(512);
  ASSERT_TRUE(hd.ReadSectors(4, 1, read.data()));
  EXPECT_EQ(read, guest);
  hd.CheckFile();
  SetModified(path, hd.FileStamp().modified_ns + 4 * second);
  EXPECT_GE(compare(), kPieces - 1);
  EXPECT_TRUE(in_file(4));
  EXPECT_FALSE(hd.IsDirty());
  EXPECT_FALSE(hd.ChangeSeen());
  EXPECT_TRUE(hd.FileStamp() == StampOf(path));

  SetModified(path, hd.FileStamp().modified_ns + 5 * second);
  guest_write(5);
  EXPECT_FALSE(in_file(5));
  ASSERT_TRUE(hd.FlushIfDirty());
  EXPECT_FALSE(hd.Comparing());
  EXPECT_TRUE(in_file(5));
  EXPECT_FALSE(hd.ChangeSeen());

  const uint64_t last = kPieces * HardDiskDevice::kCompareBytesPerCall - 1;
  WriteInPlace(path, last, {0x01});
  SetModified(path, hd.FileStamp().modified_ns + 6 * second);
  guest_write(6);
  compare();
  EXPECT_TRUE(hd.ChangeSeen());
  EXPECT_TRUE(hd.WritesHeld());
  EXPECT_EQ(hd.HeldSectorCount(), 1u);
  EXPECT_FALSE(in_file(6));
  EXPECT_EQ(ReadFile(path).back(), 0x01);
}


// The disk the guest knows put in place of the image file by a rename (cp c.img c.new && mv c.new
// c.img, or rsync's temporary file with the times kept), taken as it is or a moment before the
// guest's last writes: no change. The device takes the new file as its image and writes on into
// it, what the guest wrote after the copy was taken included; nothing is reloaded, held or
// dropped.
TEST_F(DiskDevicesTest, HardDiskTakesTheDiskItKnowsRenamedOverItsFileAsItsImage) {
  struct Case {
    const char* name;
    bool times_kept;
    bool written_after_the_copy;
  };
  const Case cases[] = {
      {"copied and renamed", false, false},
      {"copied with its times kept and renamed", true, false},
      {"copied before the guest's last write and renamed", false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = MakeImage("h.img", 64 * 512);
    std::vector<uint8_t> expected = ReadFile(path);
    HardDiskDevice hd;
    ASSERT_TRUE(hd.LoadImage(path, false));
    const auto write = [&](uint64_t sector, uint8_t fill) {
      GuestWrite(hd, sector, fill, expected);
    };
    write(2, 0x22);
    const std::string next = (dir_ / "next.img").string();
    fs::copy_file(path, next, fs::copy_options::overwrite_existing);
    if (c.times_kept) SetModified(next, StampOf(path).modified_ns);
    if (c.written_after_the_copy) write(3, 0x33);
    fs::rename(next, path);
    write(4, 0x44);
    // The looks of the next second find nothing to switch in.
    const auto start = std::chrono::steady_clock::now();
    while (std::chrono::steady_clock::now() - start < 3 * HardDiskDevice::kChangeCheckInterval) {
      bool reloaded = false;
      EXPECT_TRUE(hd.ReloadIfChanged(&reloaded));
      EXPECT_FALSE(reloaded);
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    write(5, 0x55);
    EXPECT_FALSE(hd.Comparing());
    EXPECT_FALSE(hd.ChangeSeen());
    EXPECT_FALSE(hd.WritesHeld());
    EXPECT_FALSE(hd.ChangedOutside());
    EXPECT_EQ(ReadFile(path), expected);
    EXPECT_EQ(hd.data(), expected);
  }
}

// A program that sets the image file's time again and again (a touch loop, a tool that polls
// and restores times) while the device compares the file: the comparison still ends, within a
// few passes over the file, and lets the guest's writes in, whether it goes a piece at a time or
// a flush must happen now. It never takes the file for another disk without a differing byte.
TEST_F(DiskDevicesTest, HardDiskComparisonEndsWhileTheFilesTimeKeepsMoving) {
  const std::vector<uint8_t> guest(512, 0x33);
  const auto in_file = [&](const std::string& path, uint64_t sector) {
    return Slice(ReadFile(path), sector * 512, 512) == guest;
  };
  const int64_t second = 1'000'000'000;
  {
    SCOPED_TRACE("a piece at a time, a touch before each");
    constexpr uint64_t kPieces = 8;
    const std::string path = MakeImage("h.img", kPieces * HardDiskDevice::kCompareBytesPerCall);
    HardDiskDevice hd;
    ASSERT_TRUE(hd.LoadImage(path, false));
    int64_t time = hd.FileStamp().modified_ns;
    SetModified(path, time += second);
    ASSERT_TRUE(hd.WriteSectors(4, 1, guest.data()));
    ASSERT_TRUE(hd.FlushGuestWrites());
    EXPECT_TRUE(hd.Comparing());
    uint64_t calls = 0;
    while (hd.Comparing() && calls < 10 * kPieces) {
      SetModified(path, time += second);
      hd.CheckFile();
      ++calls;
    }
    EXPECT_LE(calls, 4 * kPieces);
    EXPECT_TRUE(in_file(path, 4));
    EXPECT_FALSE(hd.IsDirty());
    EXPECT_FALSE(hd.ChangeSeen());
  }
  {
    SCOPED_TRACE("a flush that must happen now, a touch every millisecond");
    const std::string path = MakeImage("large.img", 64 << 20);
    HardDiskDevice hd;
    ASSERT_TRUE(hd.LoadImage(path, false));
    std::atomic<bool> stop{false};
    std::thread toucher([&] {
      for (int64_t time = hd.FileStamp().modified_ns; !stop; time += second) {
        const timespec times[2] = {{0, UTIME_OMIT}, {time / second, time % second}};
        ::utimensat(AT_FDCWD, path.c_str(), times, 0);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    });
    while (StampOf(path) == hd.FileStamp()) std::this_thread::yield();
    ASSERT_TRUE(hd.WriteSectors(4, 1, guest.data()));
    const bool waited = hd.FlushGuestWrites() && hd.IsDirty();
    const bool flushed =
        hd.FlushNow(std::chrono::steady_clock::now() + std::chrono::seconds(5), true);
    stop = true;
    toucher.join();
    EXPECT_TRUE(waited);
    EXPECT_TRUE(flushed);
    EXPECT_TRUE(in_file(path, 4));
    EXPECT_FALSE(hd.IsDirty());
    EXPECT_FALSE(hd.WritesHeld());
    EXPECT_FALSE(hd.ChangeSeen());
  }
}

// Another program writes into the image file while one of the device's own writes waits (on a
// busy disk, or behind the other program's write, which holds the file meanwhile): a FAT sector
// of another disk. The file's time, moved by then, is not taken for the device's own: the device
// writes nothing more of the burst, finds the change, and a later guest write into a sector that
// is zeros in both disks (a root-directory entry) does not go into the other disk. Where the file
// system gives leases, the other program's open would wait for the burst's end instead.
TEST_F(DiskDevicesTest, HardDiskNoticesAnotherProgramsWriteWhileItsOwnWriteWaits) {
  no_leases = true;
  constexpr uint64_t kBurstFirst = 8192;
  constexpr uint32_t kBurstSectors = 64;
  constexpr uint64_t kFatSector = 100;
  constexpr uint64_t kDirectorySector = 200;
  const std::string path = MakeImage("h.img", 32 << 20);
  HardDiskDevice hd;
  ASSERT_TRUE(hd.LoadImage(path, false));
  const std::vector<uint8_t> burst(size_t{kBurstSectors} * 512, 0x61);
  const std::vector<uint8_t> fat(512, 0xF8), entry(512, 0x45);
  other_program_before_write = 10;
  other_program = [&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    WriteInPlace(path, kFatSector * 512, fat);
  };
  ASSERT_TRUE(hd.WriteSectors(kBurstFirst, kBurstSectors, burst.data()));
  EXPECT_TRUE(hd.FlushGuestWrites());
  ASSERT_LT(other_program_before_write, 0) << "the other program never wrote";
  EXPECT_TRUE(hd.IsDirty()) << "the rest of the burst went into the changed file";
  ASSERT_TRUE(hd.WriteSectors(kDirectorySector, 1, entry.data()));
  EXPECT_TRUE(hd.FlushGuestWrites());
  for (int i = 0; i < 100 && hd.Comparing(); ++i) hd.ContinueComparison();
  EXPECT_TRUE(hd.FlushIfDirty());
  const std::vector<uint8_t> file = ReadFile(path);
  EXPECT_EQ(Slice(file, kFatSector * 512, 512), fat);
  EXPECT_TRUE(Slice(file, kDirectorySector * 512, 512) == std::vector<uint8_t>(512, 0))
      << "the guest's entry went into the other disk";
  EXPECT_TRUE(hd.ChangeSeen());
  EXPECT_TRUE(hd.WritesHeld());
}

// Another disk copied over the image file in place (cp: the file cut short as it is opened, then
// written whole) at any moment while the guest writes without pause. Cutting a 4 MiB file takes
// milliseconds, during which its size and time still show the old file and a write of the
// device's waits for it, and then lands after the copy's. The copy must get none of the guest's
// sectors, in every round.
TEST_F(DiskDevicesTest, HardDiskWritesNothingIntoACopyStartedWhileTheGuestWrites) {
  if (!LeasesGiven()) GTEST_SKIP() << "the test folder's file system gives no leases";
  constexpr uint64_t kBytes = 4 << 20;
  constexpr int kRounds = 100;
  const std::vector<uint8_t> old_disk(kBytes, 0x6F), new_disk(kBytes, 0x6E);
  const std::string path = (dir_ / "h.img").string();
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    std::ofstream(path, std::ios::binary | std::ios::trunc)
        .write(reinterpret_cast<const char*>(old_disk.data()), kBytes);
    HardDiskDevice hd;
    ASSERT_TRUE(hd.LoadImage(path, false));
    std::atomic<bool> copied{false};
    std::thread copier([&] {
      std::this_thread::sleep_for(std::chrono::microseconds(round * 37 % 3000));
      std::ofstream(path, std::ios::binary | std::ios::trunc)
          .write(reinterpret_cast<const char*>(new_disk.data()), kBytes);
      copied = true;
    });
    // Bursts of 8 sectors, as DOS writes a file's data, its FAT sectors and its entry.
    std::vector<uint8_t> sector(512, 0x67);
    for (uint64_t n = 0; !copied; ++n) {
      for (uint64_t i = 0; i < 8; ++i) {
        sector[0] = static_cast<uint8_t>(n);
        ASSERT_TRUE(hd.WriteSectors(100 + (n * 8 + i) * 7 % 64, 1, sector.data()));
      }
      ASSERT_TRUE(hd.FlushGuestWrites());
      hd.CheckFile();
    }
    copier.join();
    const std::vector<uint8_t> file = ReadFile(path);
    ASSERT_EQ(file.size(), kBytes);
    const size_t first_wrong =
        std::mismatch(file.begin(), file.end(), new_disk.begin()).first - file.begin();
    ASSERT_EQ(first_wrong, kBytes) << "a guest sector in the copy at sector " << first_wrong / 512;
  }
}

// Another program that has the image file open may be about to cut it short: the guest's writes
// wait in memory until it closes the file, or has kept it open without changing it for a while
// (a reader), and go in at the device's next look. A flush that must happen now writes at once;
// the end of a run waits, then writes.
TEST_F(DiskDevicesTest, HardDiskGuestWritesWaitForAnotherProgramThatHasTheFileOpen) {
  if (!LeasesGiven()) GTEST_SKIP() << "the test folder's file system gives no leases";
  const std::string path = MakeImage("h.img", 1 << 20);
  std::vector<uint8_t> expected = ReadFile(path);
  HardDiskDevice hd;
  ASSERT_TRUE(hd.LoadImage(path, false));
  const auto holds = [&](uint64_t sector, uint8_t fill) {
    return Slice(ReadFile(path), sector * 512, 512) == std::vector<uint8_t>(512, fill);
  };

  auto reader = std::make_unique<std::ifstream>(path, std::ios::binary);
  GuestWrite(hd, 10, 0x31, expected);
  EXPECT_TRUE(hd.IsDirty());
  EXPECT_FALSE(holds(10, 0x31));
  EXPECT_EQ(hd.CheckFile(true), HardDiskDevice::FileCheck::kUnchanged);
  EXPECT_TRUE(hd.IsDirty()) << "written while the other program still has the file open";
  reader.reset();
  hd.CheckFile(true);
  EXPECT_FALSE(hd.IsDirty());
  EXPECT_TRUE(holds(10, 0x31));

  reader = std::make_unique<std::ifstream>(path, std::ios::binary);
  const auto first_seen = std::chrono::steady_clock::now();
  GuestWrite(hd, 11, 0x32, expected);
  EXPECT_TRUE(hd.IsDirty());
  ASSERT_TRUE(hd.FlushNow(std::chrono::steady_clock::now() + std::chrono::seconds(5), false));
  EXPECT_FALSE(hd.IsDirty()) << "a flush that must happen now waited";
  EXPECT_TRUE(holds(11, 0x32));

  GuestWrite(hd, 12, 0x33, expected);
  EXPECT_TRUE(hd.IsDirty());
  ASSERT_TRUE(hd.FlushNow(std::chrono::steady_clock::now() + std::chrono::seconds(10), true));
  EXPECT_GE(std::chrono::steady_clock::now() - first_seen, HardDiskDevice::kWaitForAnOpenerAtMost)
      << "the end did not wait for the other program";
  EXPECT_FALSE(hd.IsDirty());
  EXPECT_TRUE(holds(12, 0x33));

  // It has left the file as it is for that long: it reads it, and the guest's writes go in.
  GuestWrite(hd, 13, 0x34, expected);
  EXPECT_FALSE(hd.IsDirty());
  EXPECT_EQ(ReadFile(path), expected);
  EXPECT_FALSE(hd.ChangeSeen());
}

}  // namespace
}  // namespace quarnix::devices
