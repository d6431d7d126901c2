#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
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
constexpr uint32_t kWrittenWord = 0x4F2;
constexpr uint32_t kAllowedWord = 0x4F4;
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
  // Why FreeDOS cannot be run on the project's ROM with mtools and fsck.fat as oracles; empty
  // when it can.
  static std::string MissingForFsckTests() {
    if (!fs::exists(testing::FreeDosFloppyImage())) return "no FreeDOS floppy";
    const fs::path rom = testing::ProjectRomImage();
    if (!fs::exists(rom)) return "the BIOS ROM is not built: " + rom.string();
    if (!ToolsPresent() || std::system("command -v fsck.fat >/dev/null 2>&1") != 0)
      return "no mtools or fsck.fat";
    return "";
  }
  static std::string ReadText(const fs::path& path) {
    std::ifstream in(path, std::ios::binary | std::ios::ate);
    std::string text(in ? static_cast<size_t>(in.tellg()) : 0, '\0');
    in.seekg(0).read(text.data(), static_cast<std::streamsize>(text.size()));
    return text;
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
    return FloppyRunning(QUARNIX_HELD_FILE_PROGRAM, "HELD.COM", file);
  }
  // The same with the DOS program `program` copied onto the floppy as `name`, and the batch's
  // lines `then` after it instead of DONE.TXT.
  fs::path FloppyRunning(const fs::path& program, const std::string& name, const std::string& file,
                         const std::string& then = "") const {
    const fs::path floppy = testing::CopyFreeDosFloppy(dir_);
    const std::string drive = file.substr(0, 2);
    WriteText(dir_ / "AUTOEXEC.BAT",
              "@ECHO OFF\r\nA:\\" + name + " " + file + "\r\n" +
                  (then.empty() ? "ECHO done>" + drive + "\\DONE.TXT\r\n" : then));
    fs::copy_file(program, dir_ / name, fs::copy_options::overwrite_existing);
    for (const std::string& copied : {std::string("AUTOEXEC.BAT"), name}) {
      const std::string command = "mcopy -o -i '" + floppy.string() + "' '" +
                                  (dir_ / copied).string() + "' :: >/dev/null 2>&1";
      EXPECT_EQ(std::system(command.c_str()), 0) << command;
    }
    return floppy;
  }
  static std::string FileIn(const std::string& image_bytes, const std::string& name) {
    return FilesIn(image_bytes, {name})[0];
  }
  // Each of `names` read from one look at the image (a large one is parsed once).
  static std::vector<std::string> FilesIn(const std::string& image_bytes,
                                          const std::vector<std::string>& names) {
    virtdisk::Fat16FsImage image;
    std::string error;
    std::vector<std::string> files;
    const bool loaded =
        image.LoadFromBytes(std::vector<uint8_t>(image_bytes.begin(), image_bytes.end()), error);
    for (const std::string& name : names) {
      std::vector<uint8_t> data;
      files.push_back(loaded && image.ReadFile(name, data, error)
                          ? std::string(data.begin(), data.end())
                          : "(" + error + ")");
    }
    return files;
  }
  // Starts `m` on the project's ROM with `floppy` in drive A and `image` as the first hard disk;
  // the disk notices go into `notices`.
  static bool Boot(Machine& m, const fs::path& floppy, const fs::path& image,
                   std::vector<std::string>& notices) {
    m.SetDiskNoticeHandler([&](const std::string& line) { notices.push_back(line); });
    if (!m.LoadBIOS(testing::ProjectRomImage().string()) ||
        !m.AttachFloppyImage(floppy.string(), false) ||
        !m.AttachHardDiskImage(image.string(), false)) {
      return false;
    }
    m.Reset();
    return true;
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
  static bool AnyContains(const std::vector<std::string>& lines, const std::string& part) {
    return std::any_of(lines.begin(), lines.end(), [&](const std::string& line) {
      return line.find(part) != std::string::npos;
    });
  }
  // file_writer.asm's count of the files it wrote.
  static uint16_t Written(const Machine& m) {
    return static_cast<uint16_t>(m.ReadMemory(kWrittenWord) | m.ReadMemory(kWrittenWord + 1) << 8);
  }
  // Runs file_writer.asm, letting it write a file every 100 ms of host time, until `done` (asked
  // before each slice of ticks) holds or a minute passed.
  static bool RunWriter(Machine& m, const std::function<bool()>& done) {
    const auto start = std::chrono::steady_clock::now();
    auto next_file = start;
    while (std::chrono::steady_clock::now() - start < 60s) {
      if (done()) return true;
      if (std::chrono::steady_clock::now() >= next_file) {
        const uint16_t allowed = static_cast<uint16_t>(Written(m) + 1);
        m.WriteMemory(kAllowedWord,
                      {static_cast<uint8_t>(allowed), static_cast<uint8_t>(allowed >> 8)});
        next_file += 100ms;
      }
      m.RunTicks(kTicksPerLook);
    }
    return done();
  }
  // What cp and dd do: the file opened truncated and written from its start, here in `pieces`
  // pieces `gap` apart; `written` (when given) counts the pieces in the file.
  static void CopyInPlace(const std::string& bytes, const fs::path& to, size_t pieces,
                          std::chrono::milliseconds gap, std::atomic<size_t>* written = nullptr) {
    std::ofstream out(to, std::ios::binary | std::ios::trunc);
    const size_t piece = bytes.size() / pieces;
    for (size_t i = 0; i < pieces; ++i) {
      if (i > 0) std::this_thread::sleep_for(gap);
      out.write(bytes.data() + i * piece,
                static_cast<std::streamsize>(i + 1 == pieces ? bytes.size() - i * piece : piece));
      out.flush();
      if (written != nullptr) ++*written;
    }
  }
  // fsck.fat's verdict on the image's first partition, checked without changes.
  bool PartitionClean(const std::string& image_bytes, std::string& report) const {
    uint32_t lba = 0;
    std::memcpy(&lba, image_bytes.data() + 446 + 8, 4);
    WriteText(dir_ / "partition.img", image_bytes.substr(uint64_t{lba} * 512));
    const std::string command = "fsck.fat -n '" + (dir_ / "partition.img").string() + "' >'" +
                                (dir_ / "fsck.out").string() + "' 2>&1";
    const bool clean = std::system(command.c_str()) == 0;
    report = ReadText(dir_ / "fsck.out");
    return clean;
  }
  // A disk laid out otherwise put at c.img under FreeDOS (defined beside its tests).
  struct LaidOutOtherwise;
  void PutADiskLaidOutOtherwise(const LaidOutOtherwise& c);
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
                                  "written them; what the guest writes from now on goes into "
                                  "the replaced file, which is no longer at the path: it will "
                                  "not be in the file found there");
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
        // The second block, its directory entry and its FAT entries, in old.img only.
        EXPECT_TRUE(notices[1].starts_with("hard disk 80h: " + image.string() +
                                           " was replaced by another file; the guest now uses "
                                           "the file found there; "))
            << notices[1];
        EXPECT_TRUE(
            notices[1].ends_with(" sectors the guest wrote after the change went into the "
                                 "replaced file, which is no longer at the path, and are "
                                 "not in the file found there"))
            << notices[1];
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

// Another FAT16 disk of 20 files copied over the first disk's image file in place, as cp or dd
// do, at once or slowly (from a slow disk), while FreeDOS writes files on C: or holds one open
// there. From the copy's first byte nothing of the old disk goes into the file: the guest's
// writes stay in memory, the file is switched in once it has stayed unchanged for a second and
// DOS holds nothing of the old disk, and what the guest wrote meanwhile is dropped, as the notice
// says. The new disk keeps every file, fsck.fat finds it clean, and the files the guest writes
// after the switch go into it.
TEST_F(DosDiskSwitchTest, AnImageCopiedInPlaceGetsNothingOfTheOldDiskAndIsSwitchedInWhole) {
  if (const std::string missing = MissingForFsckTests(); !missing.empty()) GTEST_SKIP() << missing;

  struct Case {
    const char* name;
    bool holds_file;  // held_file.asm on C:\LOG.DAT instead of file_writer.asm
    size_t pieces;
    std::chrono::milliseconds gap;
  };
  const Case cases[] = {
      {"copied at once while the guest writes files", false, 1, 0ms},
      {"copied at once while a program holds a file open", true, 1, 0ms},
      {"copied in 16 pieces over 4 s while the guest writes files", false, 16, 250ms},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const char* name : {"c.img", "next.img", "freedos.img"}) fs::remove(dir_ / name);
    WriteText(dir_ / "old" / "OLD.TXT", "the image DOS read first");
    BuildImage("old", "c.img");
    for (int i = 1; i <= kNewFiles; ++i) WriteText(dir_ / "new" / NewFileName(i), NewFileText(i));
    BuildImage("new", "next.img");
    const std::string next = ReadText(dir_ / "next.img");
    const fs::path image = dir_ / "c.img";
    const fs::path floppy = c.holds_file
                                ? FloppyRunning("C:\\LOG.DAT")
                                : FloppyRunning(QUARNIX_FILE_WRITER_PROGRAM, "WRITER.COM", "C:");

    std::vector<std::string> notices;
    const auto switched = [&] {
      return AnyContains(notices, "the guest now uses the file found there");
    };
    std::atomic<bool> copied{false};
    uint16_t before_copy = 0, after_switch = 0, written = 0;
    {
      Machine m(kRamBytes, 256 * 1024);
      ASSERT_TRUE(Boot(m, floppy, image, notices));
      if (c.holds_file) {
        ASSERT_TRUE(RunUntil(m, 1)) << "the program did not open its file";
        CopyInPlace(next, image, c.pieces, c.gap);
        std::this_thread::sleep_for(kPastChangeCheck);
        m.WriteMemory(kStepByte, 2);
        ASSERT_TRUE(RunUntil(m, 3));
        EXPECT_TRUE(ReadText(image) == next) << "the second block went into the copied disk";
        std::this_thread::sleep_for(kPastChangeCheck);
        m.WriteMemory(kStepByte, 4);
        ASSERT_TRUE(RunUntil(m, 5));
        EXPECT_TRUE(ReadText(image) == next);
        EXPECT_FALSE(switched()) << Joined(notices);
        // The copy counts as finished a second after it ended: the program's end and the
        // batch's next line are the DOS calls that switch it in.
        std::this_thread::sleep_for(devices::HardDiskDevice::kSettleTime);
        m.WriteMemory(kStepByte, 6);
        ASSERT_TRUE(RunUntil(m, 0)) << "no prompt after the batch";
        EXPECT_TRUE(switched()) << Joined(notices);
      } else {
        ASSERT_TRUE(RunWriter(m, [&] { return Written(m) >= 3; })) << "the program writes nothing";
        before_copy = Written(m);
        std::thread copier([&] {
          CopyInPlace(next, image, c.pieces, c.gap);
          copied = true;
        });
        // Each slice starts after the look at the copy: a switch in a slice that began before
        // the copy ended took a file still being written.
        bool copied_before_slice = false, switched_early = false;
        const bool ok = RunWriter(m, [&] {
          if (switched()) {
            switched_early = !copied_before_slice;
            return true;
          }
          copied_before_slice = copied.load();
          return false;
        });
        copier.join();
        ASSERT_TRUE(ok) << "no switch: " << Joined(notices);
        EXPECT_FALSE(switched_early) << "switched in while it was being copied";
        after_switch = Written(m);
        ASSERT_TRUE(RunWriter(m, [&] { return Written(m) >= after_switch + 5; }));
        written = Written(m);
        m.WriteMemory(kStepByte, 2);
        ASSERT_TRUE(RunUntil(m, 0)) << "no prompt after the batch";
      }
    }

    const std::string held = "hard disk 80h: " + image.string() +
                             " was changed by another program; from now on the guest's writes to "
                             "the disk it knows stay in memory and are not written into the file";
    const std::string now_uses = "hard disk 80h: " + image.string() +
                                 " was changed by another program; the guest now uses the file "
                                 "found there; ";
    EXPECT_TRUE(AnyContains(notices, held)) << Joined(notices);
    EXPECT_TRUE(AnyContains(notices, now_uses)) << Joined(notices);
    EXPECT_TRUE(AnyContains(notices,
                            " the guest wrote after the change were kept from the file, "
                            "which holds another disk, and are dropped"))
        << Joined(notices);
    if (c.holds_file) {
      EXPECT_TRUE(AnyContains(notices,
                              "the guest keeps using the image it knows while DOS holds 1 "
                              "file open on it"))
          << Joined(notices);
    }
    if (c.pieces > 1) {
      EXPECT_TRUE(AnyContains(notices,
                              "it is still being written, and is switched in once it has "
                              "stayed unchanged for a second"))
          << Joined(notices);
    }

    const std::string disk = ReadText(image);
    ASSERT_EQ(disk.size(), next.size());
    for (int i = 1; i <= kNewFiles; ++i) {
      SCOPED_TRACE(NewFileName(i));
      EXPECT_TRUE(FileIn(disk, NewFileName(i)) == NewFileText(i));
    }
    EXPECT_EQ(FileIn(disk, "DONE.TXT"), "done\r\n");
    EXPECT_EQ(FileIn(disk, "OLD.TXT").substr(0, 1), "(");
    EXPECT_EQ(FileIn(disk, "LOG.DAT").substr(0, 1), "(");
    for (uint16_t k = 1; k <= before_copy; ++k)
      EXPECT_EQ(FileIn(disk, "W" + std::to_string(k) + ".DAT").substr(0, 1), "(") << k;
    for (uint16_t k = after_switch + 1; k <= written; ++k)
      EXPECT_TRUE(FileIn(disk, "W" + std::to_string(k) + ".DAT") ==
                  std::string(1000, static_cast<char>(k)))
          << k;
    std::string report;
    EXPECT_TRUE(PartitionClean(disk, report)) << report;
  }
}

// What is put at c.img, and what comes before it (DosDiskSwitchTest::PutADiskLaidOutOtherwise).
struct DosDiskSwitchTest::LaidOutOtherwise {
  // What comes to c.img before the disk laid out otherwise.
  enum class Before {
    kNothing,
    kSameLayoutSwitched,  // another disk of the old one's layout, renamed over it
    kLoadedAgain,         // loaded again into the drive, as Drives > HDD: Load Image does it
    kReadAnew,            // the image read anew from its file (ReloadHardDiskImage)
  };
  const char* name;
  bool cut_first;     // c.img cut to 1 MiB while DOS runs, before the new disk comes
  bool in_place;      // copied over c.img in place, not renamed over it
  bool same_layout;   // the new disk has the old one's partitions and a tail after them
  bool ctrl_alt_del;  // the guest restarts itself instead of the machine's reset
  Before before = Before::kNothing;
  bool ends = false;  // the machine ends before a reset, the replaced file keeping no name
};

// Another FAT16 disk of 20 files put at the first disk's path while FreeDOS runs, has read C:
// and holds nothing on it (its program keeps a file open on A:): renamed over c.img or copied
// over it in place, each also after the file was cut short. DOS lays out C: from the partition
// table and boot sector it read at its start and keeps that layout while it runs, whatever is
// switched in or loaded after, so a disk laid out otherwise (65 MiB for 8: other partitions,
// another FAT and root) is not switched in: the user is told once, the batch's next file goes
// into the image DOS knows (into the old file when another took its name, into memory when the
// file itself was written or cut), and the new disk stays as it was put there, byte for byte.
// So too when a disk of the same layout was switched in before it, or the image loaded again
// as the menu loads it or read anew from its file, which have the guest read nothing anew.
// A reset of the machine (or the guest's own restart) switches it in, dropping what stayed in
// memory and telling how many sectors went into the replaced file: DOS's next start lists its
// files and writes into it by its own layout. A machine that ends before that tells them as it
// goes. A disk of another size that keeps the layout (the same partitions, a tail after them) is
// switched in under DOS as before, at once.
void DosDiskSwitchTest::PutADiskLaidOutOtherwise(const LaidOutOtherwise& c) {
  using Before = LaidOutOtherwise::Before;
  // Above 64 MiB the builder gives a disk larger clusters and a smaller FAT: its root directory
  // and clusters lie where the 8 MiB disk has its FAT, root and first files.
  constexpr uint64_t kOtherBytes = 65 * 1024 * 1024;
  const std::string layout_notice =
      "; the file found there is laid out otherwise than the disk the guest knows (other "
      "partitions, or other parameters of their file systems), which a running DOS cannot take: "
      "the guest keeps using the image it knows, nothing it writes goes into the file found "
      "there, and a reset of the machine switches that file in";
  const auto has = [](const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
  };
  const auto count = [](const std::vector<std::string>& lines, const std::string& part) {
    return std::count_if(lines.begin(), lines.end(), [&](const std::string& line) {
      return line.find(part) != std::string::npos;
    });
  };
  // Every file of the new disk whole, read by its own file system, and fsck.fat finds it clean.
  std::vector<std::string> new_names;
  for (int i = 1; i <= kNewFiles; ++i) new_names.push_back(NewFileName(i));
  const auto expect_new_disk_whole = [&](const std::string& disk) {
    const std::vector<std::string> files = FilesIn(disk, new_names);
    for (int i = 1; i <= kNewFiles; ++i) {
      SCOPED_TRACE(NewFileName(i));
      EXPECT_TRUE(files[i - 1] == NewFileText(i));
    }
    std::string report;
    EXPECT_TRUE(PartitionClean(disk, report)) << report;
  };
  SCOPED_TRACE(c.name);
  for (const char* name : {"c.img", "old.img", "next.img", "same.img", "freedos.img"})
    fs::remove(dir_ / name);
  WriteText(dir_ / "old" / "OLD.TXT", "the image DOS read first");
  BuildImage("old", "c.img");
  WriteText(dir_ / "same" / "SAME.TXT", "another disk of the same layout");
  BuildImage("same", "same.img");
  for (int i = 1; i <= kNewFiles; ++i) WriteText(dir_ / "new" / NewFileName(i), NewFileText(i));
  ASSERT_TRUE(virtdisk::CreateFat16Builder()->Build(dir_ / "new", dir_ / "next.img",
                                                    c.same_layout ? kImageBytes : kOtherBytes));
  if (c.same_layout) {
    std::ofstream(dir_ / "next.img", std::ios::binary | std::ios::app)
        << std::string(1024 * 1024, '\0');
  }
  const std::string next = ReadText(dir_ / "next.img");
  const fs::path image = dir_ / "c.img";
  const fs::path floppy = FloppyRunning(QUARNIX_HELD_FILE_PROGRAM, "HELD.COM", "A:\\LOG.DAT",
                                        "ECHO two>C:\\TWO.TXT\r\nDIR C: >A:\\DIR.TXT\r\n");
  const auto listed = [&] {
    const std::string command =
        "mtype -i '" + floppy.string() + "' ::DIR.TXT >'" + (dir_ / "dir.out").string() + "' 2>&1";
    return std::system(command.c_str()) == 0 ? ReadText(dir_ / "dir.out") : std::string();
  };
  const bool renamed = !c.in_place && !c.cut_first && !c.same_layout;
  // Before the reset: the disk of the same layout switched in first.
  const int switched_first = c.same_layout || c.before == Before::kSameLayoutSwitched ? 1 : 0;

  std::vector<std::string> notices;
  {
    Machine m(kRamBytes, 256 * 1024);
    ASSERT_TRUE(Boot(m, floppy, image, notices));
    // The batch's program steps on when told; its DOS calls between the steps are where the
    // machine may switch the disk.
    const auto run_batch = [&](const std::function<void()>& at_start,
                               const std::function<void()>& at_middle) {
      ASSERT_TRUE(RunUntil(m, 1)) << "the program did not open its file";
      at_start();
      std::this_thread::sleep_for(kPastChangeCheck);
      m.WriteMemory(kStepByte, 2);
      ASSERT_TRUE(RunUntil(m, 3));
      at_middle();
      // A file copied in place is switched in once it has stood still for a second.
      std::this_thread::sleep_for(devices::HardDiskDevice::kSettleTime + kPastChangeCheck);
      m.WriteMemory(kStepByte, 4);
      ASSERT_TRUE(RunUntil(m, 5));
      m.WriteMemory(kStepByte, 6);
      ASSERT_TRUE(RunUntil(m, 0)) << "no prompt after the batch";
    };
    run_batch(
        [&] {
          if (c.cut_first) fs::resize_file(image, 1024 * 1024);
          std::string error;
          switch (c.before) {
            case Before::kNothing:
              break;
            case Before::kSameLayoutSwitched:
              fs::rename(dir_ / "same.img", image);
              break;
            case Before::kLoadedAgain:
              EXPECT_TRUE(m.AttachHardDiskImage(image.string(), false));
              break;
            case Before::kReadAnew:
              EXPECT_TRUE(m.ReloadHardDiskImage(0, error)) << error;
              break;
          }
        },
        [&] {
          if (!c.ends) fs::create_hard_link(image, dir_ / "old.img");
          if (c.in_place) {
            CopyInPlace(next, image, 1, 0ms);
          } else {
            fs::rename(dir_ / "next.img", image);
          }
        });
    if (c.same_layout) {
      EXPECT_EQ(count(notices, "; the guest now uses the file found there"), 1) << Joined(notices);
      EXPECT_EQ(FileIn(ReadText(image), "TWO.TXT"), "two\r\n");
    } else {
      EXPECT_EQ(count(notices, layout_notice), 1) << Joined(notices);
      EXPECT_EQ(count(notices, "now uses"), switched_first) << Joined(notices);
      // The user is told at once that what DOS writes now goes into no file at the path.
      if (renamed) {
        EXPECT_EQ(count(notices, layout_notice +
                                     "; what the guest writes from now on goes "
                                     "into the replaced file, which " +
                                     (c.ends ? std::string("no longer has a name: it will be in "
                                                           "no file")
                                             : std::string("is no longer at the path: it will "
                                                           "not be in the file found there"))),
                  1)
            << Joined(notices);
      }
      const std::string disk = ReadText(image);
      EXPECT_TRUE(disk == next) << "the guest wrote into the disk put there";
      expect_new_disk_whole(disk);
      // DOS wrote its file into the disk it knows.
      std::vector<uint8_t> known;
      EXPECT_TRUE(m.ReadHardDiskBytes(0, 0, static_cast<uint32_t>(kImageBytes), known));
      EXPECT_EQ(FileIn(std::string(known.begin(), known.end()), "TWO.TXT"), "two\r\n");
      if (renamed && !c.ends) {
        EXPECT_EQ(FileIn(ReadText(dir_ / "old.img"), "TWO.TXT"), "two\r\n");
      }
      EXPECT_TRUE(has(listed(), "OLD      TXT") || has(listed(), "SAME     TXT")) << listed();
    }
    // The machine's reset, or the guest's own restart: the batch runs again on the disk put
    // there. Or the machine ends, and tells what it leaves.
    if (c.ctrl_alt_del) {
      for (const uint8_t scan : {0x1D, 0x38, 0x53}) m.InjectKeyboardScancodeMake(scan);
      m.RunTicks(kTicksPerLook);
      for (const uint8_t scan : {0x53, 0x38, 0x1D}) m.InjectKeyboardScancodeBreak(scan);
    } else if (!c.ends) {
      m.Reset();
    }
    if (!c.ends) run_batch([] {}, [] {});
  }
  // What DOS wrote after the change, TWO.TXT among it, went into the replaced file: told at
  // the reset that took the new disk in, or as the machine went.
  const std::string lost =
      " sectors the guest wrote after the change went into the replaced "
      "file, which " +
      std::string(c.ends ? "no longer has a name, and are lost"
                         : "is no longer at the path, and are not in the "
                           "file found there");
  EXPECT_EQ(count(notices, lost), renamed ? 1 : 0) << Joined(notices);
  if (c.ends) {
    EXPECT_TRUE(notices.back().starts_with("hard disk 80h: " + image.string() +
                                           " was replaced by another file; "))
        << Joined(notices);
    EXPECT_TRUE(notices.back().ends_with(lost)) << Joined(notices);
    EXPECT_TRUE(ReadText(image) == next);
    return;
  }
  EXPECT_EQ(count(notices, "; the guest now uses the file found there"),
            switched_first + (c.same_layout ? 0 : 1))
      << Joined(notices);
  EXPECT_EQ(count(notices, "laid out otherwise"), c.same_layout ? 0 : 1) << Joined(notices);
  EXPECT_EQ(count(notices, "which holds another disk, and are dropped"),
            c.in_place || c.cut_first ? 1 : 0)
      << Joined(notices);
  const std::string dir = listed();
  EXPECT_TRUE(has(dir, "P1       DAT")) << dir;
  EXPECT_TRUE(has(dir, "TWO      TXT")) << dir;
  EXPECT_FALSE(has(dir, "OLD      TXT")) << dir;
  const std::string disk = ReadText(image);
  EXPECT_EQ(disk.size(), next.size());
  expect_new_disk_whole(disk);
  EXPECT_EQ(FileIn(disk, "TWO.TXT"), "two\r\n");
}

TEST_F(DosDiskSwitchTest, ADiskLaidOutOtherwiseWaitsForAResetAndKeepsEveryFile) {
  if (const std::string missing = MissingForFsckTests(); !missing.empty()) GTEST_SKIP() << missing;
  for (const LaidOutOtherwise& c : {
           LaidOutOtherwise{"renamed over", false, false, false, false},
           LaidOutOtherwise{"copied over in place", false, true, false, false},
           LaidOutOtherwise{"cut short, then renamed over", true, false, false, false},
           LaidOutOtherwise{"cut short, then copied over in place", true, true, false, false},
           LaidOutOtherwise{"renamed over, then Ctrl+Alt+Del in the guest", false, false, false,
                            true},
           LaidOutOtherwise{"another size with the same layout, renamed over", false, false, true,
                            false},
       }) {
    PutADiskLaidOutOtherwise(c);
  }
}

// The same after a disk of the same layout was switched in, or the image loaded again as the menu
// loads it or read anew from its file, none of which has the guest read the disk anew; and
// with the machine ending before a reset, the replaced file keeping no name.
TEST_F(DosDiskSwitchTest, ADiskLaidOutOtherwiseWaitsWhateverWasSwitchedInOrLoadedBefore) {
  if (const std::string missing = MissingForFsckTests(); !missing.empty()) GTEST_SKIP() << missing;
  using Before = LaidOutOtherwise::Before;
  for (const LaidOutOtherwise& c : {
           LaidOutOtherwise{"a disk of the same layout switched in first, then renamed over", false,
                            false, false, false, Before::kSameLayoutSwitched},
           LaidOutOtherwise{"the image loaded again first, then renamed over", false, false, false,
                            false, Before::kLoadedAgain},
           LaidOutOtherwise{"the image read anew from its file first, then renamed over", false,
                            false, false, false, Before::kReadAnew},
           LaidOutOtherwise{"renamed over, the machine ending before a reset", false, false, false,
                            false, Before::kNothing, true},
       }) {
    PutADiskLaidOutOtherwise(c);
  }
}

// Another FAT16 disk of 20 files, laid out otherwise (65 MiB for 8), copied over c.img in place
// slowly (16 pieces 0.4 s apart) while FreeDOS runs a batch. The machine's reset or the guest's
// own restart (Ctrl+Alt+Del) during the copy cannot take the disk, and says so: DOS starts again
// on the disk it knows, the copy's end is told to wait for a reset once more, and the next reset
// takes it. A program that holds a file open on C: during the copy is never told to hold up a
// switch that the layout forbids, nor is the copy said to be switched in once it stands still:
// the only promise made is the reset's, which keeps it. The new disk keeps every file, DOS writes
// into it by its own layout after that reset, and fsck.fat finds it clean.
TEST_F(DosDiskSwitchTest, ADiskStillBeingCopiedInAtAResetIsToldToWaitForTheNextOne) {
  if (const std::string missing = MissingForFsckTests(); !missing.empty()) GTEST_SKIP() << missing;

  constexpr uint64_t kOtherBytes = 65 * 1024 * 1024;
  enum class During { kMachineReset, kCtrlAltDel, kNothing };
  struct Case {
    const char* name;
    During during;
    const char* held;  // the file the batch's program keeps open
  };
  const Case cases[] = {
      {"the machine's reset during the copy", During::kMachineReset, "A:\\LOG.DAT"},
      {"Ctrl+Alt+Del during the copy", During::kCtrlAltDel, "A:\\LOG.DAT"},
      {"a program holding a file open on C: during the copy", During::kNothing, "C:\\LOG.DAT"},
  };
  const auto count = [](const std::vector<std::string>& lines, const std::string& part) {
    return std::count_if(lines.begin(), lines.end(), [&](const std::string& line) {
      return line.find(part) != std::string::npos;
    });
  };
  for (int i = 1; i <= kNewFiles; ++i) WriteText(dir_ / "new" / NewFileName(i), NewFileText(i));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const char* name : {"c.img", "next.img", "freedos.img"}) fs::remove(dir_ / name);
    WriteText(dir_ / "old" / "OLD.TXT", "the image DOS read first");
    BuildImage("old", "c.img");
    ASSERT_TRUE(
        virtdisk::CreateFat16Builder()->Build(dir_ / "new", dir_ / "next.img", kOtherBytes));
    const std::string next = ReadText(dir_ / "next.img");
    const fs::path image = dir_ / "c.img";
    const fs::path floppy = FloppyRunning(QUARNIX_HELD_FILE_PROGRAM, "HELD.COM", c.held,
                                          "ECHO two>C:\\TWO.TXT\r\nDIR C: >A:\\DIR.TXT\r\n");
    const std::string layout_notice = "hard disk 80h: " + image.string() +
                                      " was changed by another program; the file found there is "
                                      "laid out otherwise than the disk the guest knows";
    // Why it cannot be taken: still being written, or, when the copy stood still for a second
    // on a busy host, shorter than the disk its partition table describes.
    const std::string at_the_start =
        ", so the guest starts again on the image it knows: the file is switched in once it can "
        "be, under a DOS started now only if it is laid out as the disk that DOS reads, and "
        "otherwise at a later reset of the machine";

    std::vector<std::string> notices;
    {
      Machine m(kRamBytes, 256 * 1024);
      ASSERT_TRUE(Boot(m, floppy, image, notices));
      const auto step = [&](uint8_t to, uint8_t until) {
        m.WriteMemory(kStepByte, to);
        return RunUntil(m, until);
      };
      ASSERT_TRUE(RunUntil(m, 1)) << "the program did not open its file";
      // The copy's first piece, a disk of its own from its first sector, is there before the
      // guest goes on: on a busy host the copy's first write may wait long.
      std::atomic<size_t> pieces{0};
      std::thread copier([&] { CopyInPlace(next, image, 16, 400ms, &pieces); });
      for (int i = 0; i < 3000 && pieces == 0; ++i) std::this_thread::sleep_for(10ms);
      std::this_thread::sleep_for(kPastChangeCheck);
      ASSERT_TRUE(step(2, 3));
      if (c.during != During::kNothing) {
        if (c.during == During::kCtrlAltDel) {
          for (const uint8_t scan : {0x1D, 0x38, 0x53}) m.InjectKeyboardScancodeMake(scan);
          m.RunTicks(kTicksPerLook);
          for (const uint8_t scan : {0x53, 0x38, 0x1D}) m.InjectKeyboardScancodeBreak(scan);
        } else {
          m.Reset();
        }
        ASSERT_TRUE(RunUntil(m, 1)) << "the program did not open its file after the restart";
        EXPECT_EQ(count(notices, at_the_start), 1) << Joined(notices);
        EXPECT_EQ(count(notices, "now uses"), 0) << Joined(notices);
        ASSERT_TRUE(step(2, 3));
      }
      copier.join();
      std::this_thread::sleep_for(devices::HardDiskDevice::kSettleTime + kPastChangeCheck);
      ASSERT_TRUE(step(4, 5));
      ASSERT_TRUE(step(6, 0)) << "no prompt after the batch";
      EXPECT_EQ(count(notices, layout_notice), 1) << Joined(notices);
      EXPECT_EQ(count(notices, "now uses"), 0) << Joined(notices);
      EXPECT_TRUE(ReadText(image) == next) << "the guest wrote into the disk copied there";

      m.Reset();
      ASSERT_TRUE(RunUntil(m, 1)) << "the program did not open its file after the reset";
      ASSERT_TRUE(step(2, 3));
      ASSERT_TRUE(step(4, 5));
      ASSERT_TRUE(step(6, 0)) << "no prompt after the batch";
    }
    EXPECT_EQ(count(notices, "now uses"), 1) << Joined(notices);
    EXPECT_EQ(count(notices, "switched in once DOS has closed"), 0) << Joined(notices);
    EXPECT_EQ(count(notices, "is switched in once it has stayed unchanged"), 0) << Joined(notices);
    EXPECT_EQ(count(notices, at_the_start), c.during == During::kNothing ? 0 : 1)
        << Joined(notices);
    const std::string disk = ReadText(image);
    ASSERT_EQ(disk.size(), next.size());
    std::vector<std::string> names;
    for (int i = 1; i <= kNewFiles; ++i) names.push_back(NewFileName(i));
    const std::vector<std::string> files = FilesIn(disk, names);
    for (int i = 1; i <= kNewFiles; ++i) {
      SCOPED_TRACE(NewFileName(i));
      EXPECT_TRUE(files[i - 1] == NewFileText(i));
    }
    EXPECT_EQ(FileIn(disk, "TWO.TXT"), "two\r\n");
    std::string report;
    EXPECT_TRUE(PartitionClean(disk, report)) << report;
  }
}

}  // namespace
}  // namespace quarnix::machine
