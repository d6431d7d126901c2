#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "freedos_boot.h"
#include "machine/bios_services.h"
#include "machine_fixture.h"
#include "virtdisk/fat16_builder.h"
#include "virtdisk/fat16_fs.h"

// A hard-disk image replaced by another file while FreeDOS, booted by the project's ROM, holds a
// file open on it: DOS's file table keeps the old image's cluster numbers, so the new image is
// switched in only once the file is closed, and every write before that goes into the old file.
// The DOS program (held_file.asm) steps on when the test says so.

namespace quarnix::machine {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using testing::TempFolderTest;

constexpr uint64_t kRamBytes = 2 * 1024 * 1024;
constexpr uint64_t kImageBytes = 8 * 1024 * 1024;
constexpr uint64_t kTickLimit = 400000000;
constexpr uint64_t kTicksPerLook = 200000;
constexpr uint32_t kStepByte = 0x4F0;
constexpr size_t kBlock = 16384;
constexpr int kNewFiles = 20;
// The change check looks at an image file at most every 400 ms of host time.
constexpr auto kPastChangeCheck = 450ms;

std::string NewFileName(int i) { return "P" + std::to_string(i) + ".DAT"; }
std::string NewFileText(int i) {
  return std::string(3000 + 1500 * static_cast<size_t>(i), static_cast<char>('a' + i));
}

class DosDiskSwitchTest : public TempFolderTest {
 protected:
  static bool ToolsPresent() {
    return std::system("command -v mcopy >/dev/null 2>&1") == 0;
  }
  static std::string ReadText(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }
  void WriteText(const fs::path& path, const std::string& text) const {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
  }
  // A FAT16 image of the files in `folder`.
  void BuildImage(const std::string& folder, const std::string& image) const {
    fs::create_directories(dir_ / folder);
    ASSERT_TRUE(virtdisk::CreateFat16Builder()->Build(dir_ / folder, dir_ / image, kImageBytes));
  }
  // The floppy, whose AUTOEXEC.BAT runs the program on `file` and then writes DONE.TXT beside it.
  fs::path FloppyRunning(const std::string& file) const {
    const fs::path floppy = testing::CopyFreeDosFloppy(dir_);
    const std::string drive = file.substr(0, 2);
    WriteText(dir_ / "AUTOEXEC.BAT",
              "@ECHO OFF\r\nA:\\HELD.COM " + file + "\r\nECHO done>" + drive + "\\DONE.TXT\r\n");
    fs::copy_file(QUARNIX_HELD_FILE_PROGRAM, dir_ / "HELD.COM", fs::copy_options::overwrite_existing);
    for (const char* name : {"AUTOEXEC.BAT", "HELD.COM"}) {
      const std::string command = "mcopy -o -i '" + floppy.string() + "' '" +
                                  (dir_ / name).string() + "' :: >/dev/null 2>&1";
      EXPECT_EQ(std::system(command.c_str()), 0) << command;
    }
    return floppy;
  }
  static std::string FileIn(const std::string& image_bytes, const std::string& name) {
    virtdisk::Fat16FsImage image;
    std::string error;
    std::vector<uint8_t> data;
    if (!image.LoadFromBytes(std::vector<uint8_t>(image_bytes.begin(), image_bytes.end()),
                             error) ||
        !image.ReadFile(name, data, error)) {
      return "(" + error + ")";
    }
    return std::string(data.begin(), data.end());
  }
  // Runs until the program has reached `step` (or the guest's prompt when `step` is 0).
  static bool RunUntil(Machine& m, uint8_t step) {
    for (uint64_t ticks = 0; ticks < kTickLimit; ticks += kTicksPerLook) {
      if (step == 0 ? testing::FreeDosPromptOnScreen(m) : m.ReadMemory(kStepByte) == step)
        return true;
      m.RunTicks(kTicksPerLook);
    }
    return false;
  }
  static std::string Joined(const std::vector<std::string>& lines) {
    std::string all;
    for (const std::string& line : lines) all += line + "\n";
    return all;
  }
};

// Either hard disk: the first, which the machine switches itself at the start of the first DOS
// call after the file was closed, and the second attached by its caller (drive D kept in step
// with a folder), which the machine tells when attaching is safe.
TEST_F(DosDiskSwitchTest, AnImageReplacedUnderAnOpenFileIsSwitchedInOnlyAfterTheClose) {
  const fs::path rom = testing::ProjectRomImage();
  if (!fs::exists(testing::FreeDosFloppyImage())) GTEST_SKIP() << "no FreeDOS floppy";
  if (!fs::exists(rom)) GTEST_SKIP() << "the BIOS ROM is not built: " << rom;
  if (!ToolsPresent()) GTEST_SKIP() << "no mtools";

  struct Case {
    const char* name;
    uint8_t unit;
    const char* file;
    uint8_t dos_drive;
  };
  for (const Case& c : {Case{"first disk, C:", 0x80, "C:\\LOG.DAT", 2},
                        Case{"second disk attached by the caller, D:", 0x81, "D:\\LOG.DAT", 3}}) {
    SCOPED_TRACE(c.name);
    const bool second = c.unit == kSecondHardDiskUnit;
    for (const char* name : {"c.img", "d.img", "old.img", "next.img", "freedos.img"})
      fs::remove(dir_ / name);
    WriteText(dir_ / "old" / "OLD.TXT", "the image DOS read first");
    BuildImage("old", "c.img");
    if (second) BuildImage("old", "d.img");
    for (int i = 1; i <= kNewFiles; ++i) WriteText(dir_ / "new" / NewFileName(i), NewFileText(i));
    BuildImage("new", "next.img");
    const std::string next = ReadText(dir_ / "next.img");
    const fs::path image = dir_ / (second ? "d.img" : "c.img");
    const fs::path floppy = FloppyRunning(c.file);

    std::vector<std::string> notices;
    {
      Machine m(kRamBytes, 256 * 1024);
      m.SetDiskNoticeHandler([&](const std::string& line) { notices.push_back(line); });
      ASSERT_TRUE(m.LoadBIOS(rom.string()));
      ASSERT_TRUE(m.AttachFloppyImage(floppy.string(), false));
      ASSERT_TRUE(m.AttachHardDiskImage((dir_ / "c.img").string(), false));
      if (second) {
        ASSERT_TRUE(m.AttachSecondHardDiskImage(image.string(), false));
        m.SetSecondHardDiskAttachedByCaller(true);
      }
      m.Reset();
      Machine::Impl& impl = *m.impl();
      ASSERT_TRUE(RunUntil(m, 1)) << "the program did not open its file";
      EXPECT_EQ(FindDosDrivesOnUnit(&impl.memory, &impl.dos_cds, c.unit),
                std::vector<uint8_t>{c.dos_drive});
      EXPECT_EQ(CountDosOpenFilesOnDrive(&impl.memory, &impl.dos_cds, c.dos_drive), 1u);
      EXPECT_EQ(CountDosOpenFilesOnDrive(&impl.memory, &impl.dos_cds, 0), 0u);

      // Another image renamed over the file; the old one stays reachable for the test.
      fs::create_hard_link(image, dir_ / "old.img");
      fs::rename(dir_ / "next.img", image);
      if (second) {
        EXPECT_EQ(m.CheckSecondHardDiskImage(0ns), Machine::SecondDiskChange::kFilesOpen);
      }
      std::this_thread::sleep_for(kPastChangeCheck);
      m.WriteMemory(kStepByte, 2);
      ASSERT_TRUE(RunUntil(m, 3));
      // The second block went into the image DOS knows; the new image is untouched.
      EXPECT_TRUE(ReadText(image) == next);
      EXPECT_TRUE(FileIn(ReadText(dir_ / "old.img"), "LOG.DAT") ==
                  std::string(kBlock, 'A') + std::string(kBlock, 'B'));
      if (second) {
        EXPECT_EQ(m.CheckSecondHardDiskImage(0ns), Machine::SecondDiskChange::kFilesOpen);
      } else {
        ASSERT_EQ(notices.size(), 1u) << Joined(notices);
        EXPECT_EQ(notices[0], "hard disk 80h: " + image.string() +
                                  " was replaced by another file; the guest keeps using the "
                                  "image it knows while DOS holds 1 file open on it, and the "
                                  "file found there is switched in once DOS has closed and "
                                  "written them");
      }

      std::this_thread::sleep_for(kPastChangeCheck);
      m.WriteMemory(kStepByte, 4);
      ASSERT_TRUE(RunUntil(m, 5));
      EXPECT_EQ(CountDosOpenFilesOnDrive(&impl.memory, &impl.dos_cds, c.dos_drive), 0u);
      EXPECT_TRUE(ReadText(image) == next);
      if (second) {
        EXPECT_EQ(m.CheckSecondHardDiskImage(0ns), Machine::SecondDiskChange::kReady);
        ASSERT_TRUE(m.AttachSecondHardDiskImage(image.string(), false));
      }
      std::this_thread::sleep_for(kPastChangeCheck);
      m.WriteMemory(kStepByte, 6);
      ASSERT_TRUE(RunUntil(m, 0)) << "no prompt after the batch";
      if (second) {
        EXPECT_TRUE(notices.empty()) << Joined(notices);
      } else {
        ASSERT_EQ(notices.size(), 2u) << Joined(notices);
        EXPECT_EQ(notices[1], "hard disk 80h: " + image.string() +
                                  " was replaced by another file; the guest now uses the file "
                                  "found there");
      }
      // The new image keeps every one of its files, and DOS wrote its next file into it.
      const std::string now = ReadText(image);
      for (int i = 1; i <= kNewFiles; ++i) {
        SCOPED_TRACE(NewFileName(i));
        EXPECT_TRUE(FileIn(now, NewFileName(i)) == NewFileText(i));
      }
      EXPECT_EQ(FileIn(now, "DONE.TXT"), "done\r\n");
      EXPECT_EQ(FileIn(now, "LOG.DAT").substr(0, 1), "(");  // not in the new image
      if (second) continue;

      // At the prompt DOS makes no call but its idle call while it waits for a key: an image
      // replaced now is switched in there.
      BuildImage("old", "third.img");
      const std::string third = ReadText(dir_ / "third.img");
      fs::rename(dir_ / "third.img", image);
      std::this_thread::sleep_for(kPastChangeCheck);
      m.RunTicks(20 * kTicksPerLook);
      std::vector<uint8_t> attached;
      ASSERT_TRUE(m.ReadHardDiskBytes(0, 0, static_cast<uint32_t>(kImageBytes), attached));
      EXPECT_TRUE(std::string(attached.begin(), attached.end()) == third);
      EXPECT_EQ(notices.size(), 3u) << Joined(notices);
    }
  }
}

}  // namespace
}  // namespace quarnix::machine
