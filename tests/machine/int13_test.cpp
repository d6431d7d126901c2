#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "machine/bios_services.h"
#include "machine/bios_tables.h"
#include "machine_fixture.h"
#include "tests/support/bounded_child.h"
#include "tests/support/other_program.h"
#include "tests/support/unprivileged.h"
#include "utils/file_io.h"

namespace quarnix::machine {
namespace {

using testing::MachineTest;
namespace fs = std::filesystem;
using testing_support::RunUntilTheHostLetsItRun;

constexpr uint64_t kFloppyBytes = 1474560;
// What follows why a start of the guest cannot take the file found at a disk's path.
constexpr const char* kStartsAgain =
    ", so the guest starts again on the image it knows: the file is switched in once it can be, "
    "under a DOS started now only if it is laid out as the disk that DOS reads, and otherwise at "
    "a later reset of the machine";

// Another program copying `bytes` over the file at `path` in place as cp does (the file cut,
// then written from its start), a sector every 50 ms: never done within a test. The file is cut
// when the constructor returns; the copy stops with the object. Where a busy host holding its
// thread back would change what the machine finds, the test writes the next sector itself just
// before the machine looks (WriteNext), or asks how long the copy stood still (LongestPause).
class SlowCopy {
 public:
  using Clock = testing_support::ChangeTimes::Clock;

  SlowCopy(const std::string& path, const std::vector<uint8_t>& bytes)
      : bytes_(bytes), out_(path, std::ios::binary | std::ios::trunc) {
    changes_.Note(Clock::now(), Clock::now());  // the cut
    thread_ = std::thread([this] {
      const auto limit = Clock::now() + std::chrono::seconds(60);
      while (!stop_ && Clock::now() < limit && WriteNext())
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    });
  }
  ~SlowCopy() { Stop(); }

  // The next sector, now; false once the copy is done.
  bool WriteNext() {
    const std::lock_guard<std::mutex> lock(mutex_);
    if (at_ >= bytes_.size()) return false;
    Write(512);
    return true;
  }
  // The copy stops, and the rest goes in at once: the file then holds all of `bytes`.
  void Finish() {
    Stop();
    const std::lock_guard<std::mutex> lock(mutex_);
    Write(bytes_.size() - at_);
  }
  Clock::duration LongestPause(Clock::time_point from, Clock::time_point to) const {
    return changes_.LongestPause(from, to);
  }
  bool MayHaveStoppedBy(Clock::time_point deadline, Clock::time_point judged) const {
    return changes_.MayHaveStoppedBy(deadline, judged);
  }

 private:
  void Stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  // Called with the mutex held.
  void Write(size_t n) {
    const Clock::time_point begun = Clock::now();
    out_.write(reinterpret_cast<const char*>(bytes_.data()) + at_, static_cast<std::streamsize>(n));
    out_.flush();
    at_ += n;
    changes_.Note(begun, Clock::now());
  }

  const std::vector<uint8_t> bytes_;
  std::mutex mutex_;
  std::ofstream out_;
  size_t at_ = 0;
  testing_support::ChangeTimes changes_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

class Int13Test : public MachineTest {
 protected:
  // Calls the service as the direct hook path does, with these registers.
  void Call(uint16_t ax, uint16_t cx, uint16_t dx, uint16_t es = 0, uint16_t bx = 0x7C00,
            bool through_rom = false) {
    core::CPU286& c = cpu();
    c.ax = ax;
    c.cx = cx;
    c.dx = dx;
    LoadRealModeSegment(c, core::CPU286::kSegES, es);
    c.bx = bx;
    c.cf = 0;
    Int13HandleDisk(&c, &impl().bios, through_rom);
  }
  uint8_t Ah() { return cpu().ax >> 8; }
  // A new machine whose disk notices go into `notices`.
  void NewMachine(std::vector<std::string>& notices) {
    machine_ = std::make_unique<Machine>(0x100000, 256 * 1024);
    machine_->SetDiskNoticeHandler(
        [&notices](const std::string& line) { notices.push_back(line); });
  }
  // A new machine with c.img of `bytes` as its first hard disk, reset: the image's path.
  std::string NewMachineWithDisk(std::vector<std::string>& notices, uint64_t bytes) {
    NewMachine(notices);
    const std::string path = MakeImage("c.img", bytes);
    EXPECT_TRUE(machine_->AttachHardDiskImage(path, false));
    machine_->Reset();
    return path;
  }
  // The guest's write of `sector` (below 63) of hard disk `dl` filled with `fill`, answered as
  // done.
  void GuestWrite(uint8_t dl, uint8_t sector, uint8_t fill) {
    machine_->WriteMemory(0x8000, std::vector<uint8_t>(512, fill));
    Call(0x0301, static_cast<uint16_t>(sector + 1), dl, 0x0800, 0x0000);
    ASSERT_EQ(Ah(), 0);
  }
  bool Cf() { return cpu().cf; }
  std::vector<uint8_t> Guest(uint32_t a, size_t n) {
    std::vector<uint8_t> v(n);
    for (size_t i = 0; i < n; ++i)
      v[i] = static_cast<uint8_t>(machine_->ReadMemory(a + static_cast<uint32_t>(i)));
    return v;
  }
  static std::vector<uint8_t> Slice(const std::vector<uint8_t>& v, size_t at, size_t n) {
    return {v.begin() + at, v.begin() + at + n};
  }
};

TEST_F(Int13Test, FloppyFunctions) {
  const std::string path = MakeImage("a.img", kFloppyBytes);
  const auto image = ReadFile(path);
  ASSERT_TRUE(machine_->AttachFloppyImage(path, false));
  machine_->Reset();
  struct Case {
    const char* name;
    uint16_t ax, cx, dx, es, bx;
    uint8_t status;
  };
  const Case cases[] = {
      {"read sector 1", 0x0201, 0x0001, 0x0000, 0x0000, 0x7C00, 0x00},
      {"drive 01h is the same image", 0x0201, 0x0001, 0x0001, 0x0000, 0x7C00, 0x00},
      {"drive 02h absent", 0x0201, 0x0001, 0x0002, 0x0000, 0x7C00, 0x80},
      {"crosses 64 KiB", 0x0212, 0x0001, 0x0000, 0x1000, 0xF000, 0x09},
      {"18 sectors aligned", 0x0212, 0x0001, 0x0000, 0x1000, 0x0000, 0x00},
      {"zero sectors", 0x0200, 0x0001, 0x0000, 0x0000, 0x7C00, 0x01},
      {"sector 0", 0x0201, 0x0000, 0x0000, 0x0000, 0x7C00, 0x04},
      {"unknown function", 0x1901, 0x0001, 0x0000, 0x0000, 0x7C00, 0x01},
  };
  for (const Case& c : cases) {
    Call(c.ax, c.cx, c.dx, c.es, c.bx);
    EXPECT_EQ(Ah(), c.status) << c.name;
    EXPECT_EQ(Cf(), c.status != 0) << c.name;
  }
  Call(0x0201, 0x0001, 0x0000);
  EXPECT_EQ(cpu().ax & 0xFF, 0x01);
  EXPECT_EQ(Guest(0x7C00, 512), Slice(image, 0, 512));
  EXPECT_EQ(machine_->GetInt13LastStatus(), 0x00);
  EXPECT_EQ(machine_->GetInt13LastDL(), 0x00);

  // Parameters point at the table wherever it lives.
  Call(0x0800, 0, 0x0000);
  EXPECT_EQ(cpu().cx, 0x4F12);
  EXPECT_EQ(cpu().dx, 0x0101);
  EXPECT_EQ(cpu().bx & 0xFF, 4);
  EXPECT_EQ(cpu().es, BiosTables(true).floppy_params.segment);
  EXPECT_EQ(cpu().di, BiosTables(true).floppy_params.offset);

  // The change line reports a replaced diskette once.
  ASSERT_TRUE(machine_->AttachFloppyImage(MakeImage("b.img", 737280), false));
  Call(0x1600, 0, 0);
  EXPECT_EQ(Ah(), 0x06);
  Call(0x1600, 0, 0);
  EXPECT_EQ(Ah(), 0x00);
  EXPECT_FALSE(Cf());
}

TEST_F(Int13Test, HardDiskGeometryAndPresence) {
  // 20 MiB: 40,960 sectors = 40 whole cylinders and a part of a 41st.
  ASSERT_TRUE(machine_->AttachHardDiskImage(MakeImage("c.img", 40960 * 512), false));
  machine_->Reset();
  Call(0x0800, 0, 0x0080);
  EXPECT_EQ(Ah(), 0);
  EXPECT_EQ(cpu().cx, 0x273F);  // maximum cylinder 39: whole cylinders only
  EXPECT_EQ(cpu().dx, 0x0F01);
  Call(0x1500, 0, 0x0080);
  EXPECT_EQ(Ah(), 0x03);
  EXPECT_EQ(cpu().cx, 0x0000);
  EXPECT_EQ(cpu().dx, 40960);
  // No second disk: DL 81h and above name no drive, not an alias of C.
  Call(0x1500, 0, 0x0081);
  EXPECT_EQ(Ah(), 0x00);
  EXPECT_FALSE(Cf());
  for (uint16_t dl : {0x81, 0x82, 0xFF}) {
    Call(0x0201, 0x0001, dl);
    EXPECT_EQ(Ah(), 0x01) << dl;
    EXPECT_TRUE(Cf());
    Call(0x0800, 0, dl);
    EXPECT_EQ(Ah(), 0x01) << dl;
  }
}

TEST_F(Int13Test, ParametersCapAt1024Cylinders) {
  std::ofstream("big.img").close();
  fs::resize_file("big.img", uint64_t{1025} * 1008 * 512);  // sparse
  ASSERT_TRUE(machine_->AttachHardDiskImage((dir_ / "big.img").string(), false));
  machine_->Reset();
  Call(0x0800, 0, 0x0080);
  EXPECT_EQ(cpu().cx >> 8, 0xFF);
  EXPECT_EQ(cpu().cx & 0xC0, 0xC0);  // cylinder 1023, not 1024 wrapped to 0
}

TEST_F(Int13Test, HardDiskReadWriteReachTheFile) {
  const std::string path = MakeImage("c.img", 1008 * 512);
  auto image = ReadFile(path);
  ASSERT_TRUE(machine_->AttachHardDiskImage(path, false));
  machine_->Reset();
  Call(0x0202, 0x0003, 0x0180);  // head 1, sector 3: LBA 65, two sectors
  EXPECT_EQ(Ah(), 0);
  EXPECT_EQ(Guest(0x7C00, 1024), Slice(image, 65 * 512, 1024));
  machine_->WriteMemory(0x8000, std::vector<uint8_t>(512, 0xC3));
  Call(0x0301, 0x0005, 0x0080, 0x0800, 0x0000);
  EXPECT_EQ(Ah(), 0);
  std::fill(image.begin() + 4 * 512, image.begin() + 5 * 512, 0xC3);
  EXPECT_EQ(ReadFile(path), image);  // on disk when the call returns
}

TEST_F(Int13Test, ReadOnlyAndFailedHostWrites) {
  const std::string ro = MakeImage("ro.img", 1008 * 512);
  const auto before = ReadFile(ro);
  ASSERT_TRUE(machine_->AttachHardDiskImage(ro, true));
  machine_->Reset();
  Call(0x0301, 0x0001, 0x0080);
  EXPECT_EQ(Ah(), 0x03);
  EXPECT_TRUE(Cf());
  EXPECT_EQ(ReadFile(ro), before);

  // A write whose host flush fails is an error, not a success, and the front end hears of it.
  const std::string rw = MakeImage("rw.img", 1008 * 512);
  ASSERT_TRUE(machine_->AttachHardDiskImage(rw, false));
  fs::remove(rw);
  Call(0x0301, 0x0001, 0x0080);
  EXPECT_EQ(Ah(), 0xCC);
  EXPECT_TRUE(Cf());
  EXPECT_EQ(machine_->GetInt13LastCfAfter(), 1);
  EXPECT_EQ(machine_->GetDiskWriteFailureCount(), 1u);
  EXPECT_NE(machine_->GetLastDiskWriteError().find("rw.img"), std::string::npos);
  Call(0x0100, 0, 0x0080);
  EXPECT_EQ(Ah(), 0xCC);
}

TEST_F(Int13Test, RomPortPathPatchesTheInterruptFrame) {
  const std::string path = MakeImage("a.img", kFloppyBytes);
  const auto image = ReadFile(path);
  ASSERT_TRUE(machine_->AttachFloppyImage(path, false));
  machine_->Reset();
  core::CPU286& c = cpu();
  // The ROM entry F000:1000 is OUT B2h, AL; the guest's INT pushed FLAGS (CF set), CS, IP.
  machine_->WriteMemory(0xF1000, std::vector<uint8_t>{0xE6, 0xB2, 0xCF});
  LoadRealModeSegment(c, core::CPU286::kSegCS, 0xF000);
  c.ip = 0x1002;
  LoadRealModeSegment(c, core::CPU286::kSegSS, 0x0000);
  c.sp = 0x6000;
  machine_->WriteMemory(0x6000, std::vector<uint8_t>{0x34, 0x12, 0x70, 0x00, 0x03, 0x02});
  machine_->WriteMemory(0x7B8, std::vector<uint8_t>{1, 2, 3, 4});
  c.ax = 0x0201;
  c.cx = 0x0002;
  c.dx = 0x0000;
  LoadRealModeSegment(c, core::CPU286::kSegES, 0x0000);
  c.bx = 0x9000;
  Out(0xB2, 0);
  EXPECT_EQ(Guest(0x9000, 512), Slice(image, 512, 512));
  EXPECT_EQ(Word(0x6004), 0x0202);  // CF cleared in the frame's FLAGS
  EXPECT_EQ(Word(0x7B4), 0x1000);   // the caller in segment 0070h learns the OUT's address
  EXPECT_EQ(Word(0x7B6), 0xF000);
  EXPECT_EQ(Guest(0x7B8, 4), (std::vector<uint8_t>{1, 2, 3, 4}));
  EXPECT_EQ(machine_->GetInt13CallCount(), 1u);

  // The same OUT from outside the ROM segment does nothing.
  machine_->WriteMemory(0x11000, std::vector<uint8_t>{0xE6, 0xB2});
  LoadRealModeSegment(c, core::CPU286::kSegCS, 0x1000);
  c.ip = 0x1002;
  Out(0xB2, 0);
  EXPECT_EQ(machine_->GetInt13CallCount(), 1u);
}

// Delayed transfers: the port path gets its data with IRQ 14 in guest time; a second request
// completes the first instead of dropping it.
TEST_F(Int13Test, DelayedTransfersCompleteInOrder) {
  const std::string path = MakeImage("c.img", 4 * 1008 * 512);
  const auto image = ReadFile(path);
  ASSERT_TRUE(machine_->AttachHardDiskImage(path, false));
  machine_->ConfigureHardDiskPerformance(5, 1000, 80, 0);
  machine_->Reset();
  Machine::Impl& m = impl();
  m.slave.WriteData(0x00);
  Call(0x0201, 0x0001, 0x0080, 0x0000, 0x7000, true);
  EXPECT_EQ(Ah(), 0);
  EXPECT_TRUE(machine_->IsHddIoBusy());
  EXPECT_EQ(machine_->ReadMemory(0x48E), 1u);
  EXPECT_NE(Guest(0x7000, 512), Slice(image, 0, 512));  // not there yet
  Call(0x0201, 0x0011, 0x0380, 0x0000, 0x7400, true);   // a second request before completion
  EXPECT_EQ(Guest(0x7000, 512), Slice(image, 0, 512));  // the first one was completed
  EXPECT_EQ(m.slave.irr() | m.slave.isr(), 0x40);       // and signalled IRQ 14
  EXPECT_TRUE(machine_->IsHddIoBusy());
  EXPECT_EQ(machine_->GetLastHddTimingInfo().request_count, 2u);

  // The direct path cannot wait: its data is there when the call returns.
  Call(0x0201, 0x0002, 0x0080, 0x0000, 0x7800, false);
  EXPECT_EQ(Guest(0x7800, 512), Slice(image, 512, 512));
  EXPECT_FALSE(machine_->IsHddIoBusy());
}

// A disk read aimed at the BIOS ROM leaves the ROM as it is, as the board's ROM ignores the
// writes of a disk transfer: on the direct path and for a delayed transfer completed later in
// guest time.
TEST_F(Int13Test, ReadsIntoTheRomLeaveItUnchanged) {
  std::vector<uint8_t> rom(0x10000);
  for (size_t i = 0; i < rom.size(); ++i) rom[i] = static_cast<uint8_t>(i * 7 + 3);
  ASSERT_TRUE(machine_->LoadBIOS(rom));
  const std::string path = MakeImage("c.img", 1008 * 512);
  ASSERT_TRUE(machine_->AttachHardDiskImage(path, false));
  machine_->Reset();
  auto rom_intact = [&] {
    for (uint32_t i = 0; i < rom.size(); ++i) {
      if (machine_->ReadMemory(0xF0000 + i) != rom[i])
        return ::testing::AssertionFailure() << "at " << i;
    }
    return ::testing::AssertionSuccess();
  };

  Call(0x0202, 0x0001, 0x0080, 0xF000, 0x0000);
  EXPECT_EQ(Ah(), 0);
  EXPECT_TRUE(rom_intact());

  machine_->ConfigureHardDiskPerformance(5, 1000, 80, 0);
  Call(0x0201, 0x0002, 0x0080, 0xF000, 0x0400, true);
  EXPECT_TRUE(machine_->IsHddIoBusy());
  Call(0x0201, 0x0003, 0x0080, 0x0000, 0x7000, true);  // completes the first one
  EXPECT_TRUE(rom_intact());
}

TEST_F(Int13Test, DiskByteAccess) {
  const std::string path = MakeImage("c.img", 8 * 512);
  auto image = ReadFile(path);
  ASSERT_TRUE(machine_->AttachHardDiskImage(path, false));
  std::vector<uint8_t> got;
  ASSERT_TRUE(machine_->ReadHardDiskBytes(0, 511, 2, got));
  EXPECT_EQ(got, Slice(image, 511, 2));
  std::string error;
  ASSERT_TRUE(machine_->WriteHardDiskBytes(0, 1022, {7, 8, 9}, error)) << error;
  image[1022] = 7;
  image[1023] = 8;
  image[1024] = 9;
  EXPECT_EQ(ReadFile(path), image);
  EXPECT_TRUE(machine_->WriteHardDiskBytes(0, 8 * 512 - 1, {1}, error));
  EXPECT_FALSE(machine_->WriteHardDiskBytes(0, 8 * 512 - 1, {1, 2}, error));
  EXPECT_EQ(error, "write range out of bounds");
  EXPECT_FALSE(machine_->WriteHardDiskBytes(0, 0, {}, error));
  EXPECT_EQ(error, "empty write body");
  EXPECT_FALSE(machine_->FlushHardDiskImage(2, error));
  EXPECT_EQ(error, "drive not present");
  EXPECT_FALSE(machine_->ReadHardDiskBytes(1, 0, 1, got));
  Machine::HardDiskInfo info;
  ASSERT_TRUE(machine_->GetHardDiskInfo(0, info));
  EXPECT_EQ(info.sector_count, 8u);
  EXPECT_EQ(info.cylinders, 1u);
}

// A write from the control port into an image another program wrote into in place (a disk
// copied over it) is refused instead of answered as done: it could only stay in memory and be
// dropped when the new disk is switched in.
TEST_F(Int13Test, ByteWritesIntoAFileAnotherProgramWroteIntoAreRefused) {
  const std::string path = MakeImage("c.img", 8 * 512);
  ASSERT_TRUE(machine_->AttachHardDiskImage(path, false));
  std::string error;
  ASSERT_TRUE(machine_->WriteHardDiskBytes(0, 1024, {1}, error)) << error;
  // Later than the file system's clock step, so that the copy's time differs from the write's.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  const std::vector<uint8_t> other(8 * 512, 0x5A);
  WriteFile("c.img", other);
  for (const uint64_t offset : {2048u, 1024u}) {
    EXPECT_FALSE(machine_->WriteHardDiskBytes(0, offset, {7, 8}, error));
    EXPECT_EQ(error,
              "the image file was changed by another program: nothing is written into it until "
              "the disk found there is switched in");
  }
  EXPECT_EQ(ReadFile(path), other);
}

// Control-port writes after the file's time alone changed (a touch) reach the file as before;
// after another program wrote into the very sector, with the file's time left as the machine's
// last write recorded it, they are refused, changing nothing: the other program's bytes stay.
TEST_F(Int13Test, ByteWritesGoOnAfterATouchAndAreRefusedOverAnotherProgramsWrite) {
  const std::string path = MakeImage("c.img", 8 * 512);
  ASSERT_TRUE(machine_->AttachHardDiskImage(path, false));
  std::string error;
  ASSERT_TRUE(machine_->WriteHardDiskBytes(0, 1024, {1}, error)) << error;
  const auto set_modified = [&](int64_t ns) {
    const timespec times[2] = {{0, UTIME_OMIT}, {ns / 1'000'000'000, ns % 1'000'000'000}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
  };
  utils::FileStamp stamp;
  ASSERT_TRUE(utils::ReadFileStamp(fs::path(path), stamp));
  set_modified(stamp.modified_ns + 3'000'000'000);
  ASSERT_TRUE(machine_->WriteHardDiskBytes(0, 2048, {7, 8}, error)) << error;
  EXPECT_EQ(Slice(ReadFile(path), 2048, 2), (std::vector<uint8_t>{7, 8}));

  ASSERT_TRUE(utils::ReadFileStamp(fs::path(path), stamp));
  std::vector<uint8_t> other = ReadFile(path);
  other[2049] = 0x5A;
  WriteFile("c.img", other);
  set_modified(stamp.modified_ns);
  EXPECT_FALSE(machine_->WriteHardDiskBytes(0, 2048, {9}, error));
  EXPECT_EQ(error,
            "the image file was changed by another program: nothing is written into it until "
            "the disk found there is switched in");
  EXPECT_EQ(ReadFile(path), other);
  std::vector<uint8_t> held;
  ASSERT_TRUE(machine_->ReadHardDiskBytes(0, 2048, 2, held));
  EXPECT_EQ(held, (std::vector<uint8_t>{7, 8})) << "the refused write changed the machine's copy";
}

// A copy over the image file in place (cp: the file cut to nothing, then written from its start)
// while the guest writes, and the run ending at once, before the copy has stayed unchanged for
// a second: the end decides the guest's writes since the copy began by what the file holds. A
// copy of the disk the guest knows, as it is or as it stood a moment before the guest's last
// writes, takes every write, also when the copy is still being written as the end begins; only
// another disk, whose bytes differ, keeps them out, as the notice says.
TEST_F(Int13Test, TheEndOfARunDecidesTheWritesMadeDuringACopyByWhatTheFileHolds) {
  enum class Copied { kTheDiskAsItIs, kTheDiskAMomentBefore, kAnotherDisk };
  struct Case {
    const char* name;
    Copied copied;
    bool finished_after_the_end_began;
  };
  const Case cases[] = {
      {"the disk as it is", Copied::kTheDiskAsItIs, false},
      {"the disk as it stood before the guest's last write", Copied::kTheDiskAMomentBefore, false},
      {"the disk as it is, finished after the end began", Copied::kTheDiskAsItIs, true},
      {"another disk", Copied::kAnotherDisk, false},
  };
  constexpr uint64_t kBytes = 2 * 1008 * 512;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> notices;
    NewMachine(notices);
    const std::string path = MakeImage("c.img", kBytes);
    std::vector<uint8_t> expected = ReadFile(path);
    ASSERT_TRUE(machine_->AttachHardDiskImage(path, false));
    machine_->Reset();
    // The guest's write of `sector` (below 63) filled with `fill`, answered as done.
    const auto guest_write = [&](uint8_t sector, uint8_t fill) {
      machine_->WriteMemory(0x8000, std::vector<uint8_t>(512, fill));
      Call(0x0301, static_cast<uint16_t>(sector + 1), 0x0080, 0x0800, 0x0000);
      ASSERT_EQ(Ah(), 0);
      std::fill(expected.begin() + sector * 512, expected.begin() + (sector + 1) * 512, fill);
    };
    guest_write(1, 0x11);
    std::vector<uint8_t> copy = ReadFile(path);
    guest_write(2, 0x22);
    if (c.copied == Copied::kTheDiskAsItIs) copy = ReadFile(path);
    if (c.copied == Copied::kAnotherDisk) copy.assign(kBytes, 0x5A);
    // Later than the file system's clock step, so that the copy's time differs from the write's.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(copy.data()), kBytes / 2);
    out.flush();
    guest_write(3, 0x33);
    std::thread rest;
    std::atomic<std::chrono::steady_clock::rep> rest_written{0};
    const auto write_rest = [&] {
      out.write(reinterpret_cast<const char*>(copy.data()) + kBytes / 2, kBytes / 2);
      out.close();
      rest_written = std::chrono::steady_clock::now().time_since_epoch().count();
    };
    if (c.finished_after_the_end_began) {
      rest = std::thread([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        write_rest();
      });
    } else {
      write_rest();
      guest_write(4, 0x44);
    }
    std::string error;
    const auto flushed = std::chrono::steady_clock::now();
    const bool written = machine_->FlushHardDiskImageAtEnd(0, error);
    const auto waited = std::chrono::steady_clock::now();
    if (rest.joinable()) rest.join();
    machine_.reset();
    // On a disk so busy that the rest of the copy went in only once the end had waited all it
    // waits, the writes are rightly left undecided. An end that did not wait is no such case.
    if (!written && c.finished_after_the_end_began &&
        waited - flushed >= kFlushWaitForAFileBeingWritten &&
        rest_written >= waited.time_since_epoch().count()) {
      continue;
    }
    EXPECT_TRUE(written) << error;

    std::string told;
    for (const std::string& line : notices) told += line + "\n";
    if (c.copied == Copied::kAnotherDisk) {
      EXPECT_EQ(ReadFile(path), copy);
      EXPECT_NE(told.find("which holds another disk, and are dropped"), std::string::npos) << told;
    } else {
      EXPECT_EQ(ReadFile(path), expected);
      EXPECT_EQ(told.find("another"), std::string::npos) << told;
    }
  }
}

// Another program that keeps rewriting the image file, never done (a copy of the disk the guest
// knows growing a sector every 50 ms): no verdict comes. The guest's write, answered as done,
// waits in memory instead of being dropped; the notice handler says so after five seconds. A
// flush while the run goes on (the control port's) fails at once with what is undecided instead
// of holding the machine while it waits for the other program. The end of the run waits for the
// file once, for the front end's write-back and the machine's destruction together (the copy
// finished after that wait is not looked at again), writes nothing into it and says which writes
// are not in it, never that the file holds another disk.
TEST_F(Int13Test, WritesThatAVerdictNeverComesForAreKeptAndTold) {
  std::vector<std::string> notices;
  RunUntilTheHostLetsItRun([&](bool& held_back) {
    NewMachine(notices);
    notices.clear();
    const std::string path = MakeImage("c.img", 2 * 1008 * 512);
    ASSERT_TRUE(machine_->AttachHardDiskImage(path, false));
    machine_->Reset();
    const std::vector<uint8_t> copy = ReadFile(path);
    SlowCopy other(path, copy);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    machine_->WriteMemory(0x8000, std::vector<uint8_t>(512, 0x22));
    Call(0x0301, 0x0003, 0x0080, 0x0800, 0x0000);
    EXPECT_EQ(Ah(), 0);
    // The copy writes a sector before each of the machine's looks, however long the host holds
    // its own pace back. A bound only, for a notice that never comes.
    const auto start = std::chrono::steady_clock::now();
    while (notices.empty() && std::chrono::steady_clock::now() - start < std::chrono::seconds(60)) {
      other.WriteNext();
      impl().ContinueDiskComparisons();
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_GE(std::chrono::steady_clock::now() - start, kTellUndecidedAfter);
    ASSERT_EQ(notices.size(), 1u);
    EXPECT_EQ(notices[0], "hard disk 80h: " + path +
                              " keeps being changed by another program: until it is known "
                              "whether it holds the disk the guest knows, what the guest writes "
                              "waits in memory (1 sector the guest wrote is not in it yet)");
    const char* const kUndecided =
        "the image file is still being changed by another program: 1 sector the guest wrote is "
        "not in it";
    std::string error;
    other.WriteNext();
    const auto flushed = std::chrono::steady_clock::now();
    EXPECT_FALSE(machine_->FlushHardDiskImage(0, error));
    const auto returned = std::chrono::steady_clock::now();
    EXPECT_EQ(error, kUndecided);
    // One that waited would keep the machine until its deadline, five seconds, the copy going on
    // meanwhile. The time the host held the test back (the copy stood still then too) does not
    // count, and what is left stays far below that.
    EXPECT_LT(returned - flushed - other.LongestPause(flushed, returned),
              kFlushWaitForAFileBeingWritten / 2)
        << "waited for the other program";
    const bool written = machine_->FlushHardDiskImageAtEnd(0, error);
    // What the end's wait found at its close is what it says: a copy the host kept from writing
    // for seconds had stopped changing.
    if (other.MayHaveStoppedBy(*impl().end_deadline, std::chrono::steady_clock::now())) {
      held_back = true;
      machine_.reset();
      return;
    }
    EXPECT_FALSE(written);
    EXPECT_EQ(error, kUndecided);
    other.Finish();
    machine_.reset();
    ASSERT_EQ(notices.size(), 2u);
    EXPECT_EQ(notices[1], "hard disk 80h: " + path +
                              " was still being changed by another program when the run ended: "
                              "1 sector the guest wrote is not in it");
    EXPECT_TRUE(ReadFile(path) == copy) << "written into, or looked at again after the end's wait";
  });
}

// A copy of the same image over the file still being written as the run ends, longer than the
// end's wait, while everything the guest wrote is in the file already (or the guest wrote
// nothing): nothing of the guest's is missing, so the write-back succeeds, and the notice handler
// only says that the file was still being changed. The copy writes its next sector just before
// the machine's destruction looks, however long the host held it back during the wait.
TEST_F(Int13Test, AFileStillBeingCopiedAsTheRunEndsFailsNothingWhenTheGuestsWritesAreInIt) {
  const struct {
    const char* name;
    bool guest_wrote;
  } cases[] = {{"the guest wrote nothing", false}, {"the guest's write long since in it", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> notices;
    NewMachine(notices);
    const std::string path = MakeImage("c.img", 2 * 1008 * 512);
    ASSERT_TRUE(machine_->AttachHardDiskImage(path, false));
    machine_->Reset();
    if (c.guest_wrote) GuestWrite(0x80, 3, 0x33);
    const std::vector<uint8_t> image = ReadFile(path);
    SlowCopy copy(path, image);
    std::string error;
    EXPECT_TRUE(machine_->FlushHardDiskImageAtEnd(0, error)) << error;
    EXPECT_EQ(error, "");
    copy.WriteNext();
    machine_.reset();
    ASSERT_EQ(notices.size(), 1u);
    EXPECT_EQ(notices[0], "hard disk 80h: " + path +
                              " was still being changed by another program when the run ended");
    EXPECT_TRUE(
        std::equal(image.begin(), image.begin() + fs::file_size(path), ReadFile(path).begin()))
        << "written into";
  }
}

// A file without a verdict that nothing changes any more is not said to be still being changed:
// one cut short and left so (a copy stopped half way) holds only the beginning of the disk, and
// a comparison that the end's deadline came before (the other disk used the wait) could not be
// compared within it. Said by the flush while the run goes on, the notice after five seconds,
// the write-back as the run ends (failed: the guest's write is not in the file) and the notice
// as the machine goes.
TEST_F(Int13Test, AFileWithoutAVerdictIsToldForWhatHappenedToIt) {
  struct Case {
    const char* name;
    uint64_t bytes;
    bool cut;           // to 16 sectors, else only its time moved
    const char* error;  // of every flush, after "the image file "
    const char* told;   // as the machine goes, after the disk's name
    const char* waits;  // the notice while the run goes on, after the disk's name; none if empty
  };
  const Case cases[] = {
      {"cut short and left so", 1008 * 512, true,
       "holds only the beginning of the disk (its first 8192 of 516096 bytes): 1 sector the "
       "guest wrote is not in it",
       " held only the beginning of the disk when the run ended (its first 8192 of 516096 bytes): "
       "1 sector the guest wrote is not in it",
       " holds only the beginning of the disk (its first 8192 of 516096 bytes): until it is "
       "known whether it holds the disk the guest knows, what the guest writes waits in memory "
       "(1 sector the guest wrote is not in it yet)"},
      {"not read to its end by the end's deadline", 4 << 20, false,
       "could not be compared with the disk the guest knows within the end's five seconds: 1 "
       "sector the guest wrote is not in it",
       " could not be compared with the disk the guest knows within the end's five seconds: 1 "
       "sector the guest wrote is not in it",
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> notices;
    NewMachine(notices);
    const std::string path = MakeImage("c.img", c.bytes);
    ASSERT_TRUE(machine_->AttachHardDiskImage(path, false));
    machine_->Reset();
    if (c.cut) fs::resize_file(path, 16 * 512);
    // Changed long before: nothing is writing it now.
    fs::last_write_time(path, fs::last_write_time(path) - std::chrono::seconds(10));
    GuestWrite(0x80, 40, 0x44);
    const std::string name = "hard disk 80h: " + path;
    std::string error;
    if (*c.waits != 0) {
      // A bound only, for a notice that never comes.
      const auto start = std::chrono::steady_clock::now();
      while (notices.empty() &&
             std::chrono::steady_clock::now() - start < std::chrono::seconds(60)) {
        impl().ContinueDiskComparisons();
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
      ASSERT_EQ(notices.size(), 1u);
      EXPECT_EQ(notices[0], name + c.waits);
      notices.clear();
      EXPECT_FALSE(machine_->FlushHardDiskImage(0, error));
      EXPECT_EQ(error, std::string("the image file ") + c.error);
    } else {
      impl().end_deadline = std::chrono::steady_clock::now();
    }
    EXPECT_FALSE(machine_->FlushHardDiskImageAtEnd(0, error));
    EXPECT_EQ(error, std::string("the image file ") + c.error);
    machine_.reset();
    ASSERT_EQ(notices.size(), 1u);
    EXPECT_EQ(notices[0], name + c.told);
  }
}

// Another disk written into the image in place (the guest's write after it is kept from the
// file), then a copy of the disk the guest knows copied back over it in place and stopped after 16
// sectors, which a flush (the menu's load or eject does one) starts to compare. The reset reads
// that comparison to its end in no time and finds no verdict: it says what it found, that the
// file holds only the beginning of the disk, not that five seconds ran out, and the guest starts
// again on the image it knows, its write included. The copy, once whole, holds the disk the guest
// knows and takes the write.
TEST_F(Int13Test, AResetSaysThatACopyCutShortHoldsOnlyTheBeginningOfTheDisk) {
  std::vector<std::string> notices;
  const std::string path = NewMachineWithDisk(notices, 1008 * 512);
  const std::vector<uint8_t> image = ReadFile(path);
  const auto long_since = [&] {
    fs::last_write_time(path, fs::last_write_time(path) - std::chrono::seconds(10));
  };
  WriteFile("c.img", std::vector<uint8_t>(image.size(), 0x5A));
  long_since();
  GuestWrite(0x80, 40, 0x44);
  ASSERT_TRUE(impl().hdd0.WritesHeld());
  WriteFile("c.img", Slice(image, 0, 16 * 512));
  long_since();
  std::string error;
  EXPECT_FALSE(machine_->FlushHardDiskImage(0, error));
  EXPECT_EQ(error,
            "the image file holds only the beginning of the disk (its first 8192 of 516096 "
            "bytes): 1 sector the guest wrote is not in it");

  impl().AtBootstrap();
  ASSERT_FALSE(notices.empty());
  EXPECT_EQ(notices.back(),
            "hard disk 80h: " + path +
                " was changed by another program; the file found there holds only the beginning "
                "of the disk (its first 8192 of 516096 bytes)" +
                kStartsAgain);
  Call(0x0201, 41, 0x0080);
  EXPECT_EQ(Guest(0x7C00, 512), std::vector<uint8_t>(512, 0x44));

  WriteFile("c.img", image);
  long_since();
  EXPECT_TRUE(machine_->FlushHardDiskImage(0, error)) << error;
  std::vector<uint8_t> expected = image;
  std::fill(expected.begin() + 40 * 512, expected.begin() + 41 * 512, 0x44);
  EXPECT_TRUE(ReadFile(path) == expected) << "the guest's write is not in the copy";
}

// A file of the disk's size renamed over the image that the machine may not open: it may hold
// the disk the guest knows, but nothing of it can be compared. A reset says so, not that five
// seconds ran out, and the guest starts again on the image it knows.
TEST_F(Int13Test, AResetSaysThatAFileItCannotOpenCouldNotBeCompared) {
  EXPECT_TRUE(testing_support::RunsInChildWithin(20, [&] {
    ASSERT_TRUE(testing_support::DropRootPrivileges(dir_));
    std::vector<std::string> notices;
    const std::string path = NewMachineWithDisk(notices, 1008 * 512);
    WriteFile("other.img", ReadFile(path));
    ::chmod("other.img", 0);
    fs::rename("other.img", path);
    impl().AtBootstrap();
    ASSERT_EQ(notices.size(), 1u);
    EXPECT_EQ(notices[0],
              "hard disk 80h: " + path +
                  " was replaced by another file; the file found there could not be compared "
                  "with the disk the guest knows" +
                  kStartsAgain +
                  "; what the guest writes from now on goes into the replaced file, which no "
                  "longer has a name: it will be in no file");
    machine_.reset();
  }));
}

// Under a DOS that read the disk (the guest read it, then made a DOS call), another disk renamed
// over the image is switched in only when it is laid out as the disk that DOS read. One whose
// layout is known to differ (a partition table where the old disk has none) is said to be laid
// out otherwise. One whose partition table names a sector past the file's end (its logical
// drive's boot sector), while the partitions of its master boot record fit in it, has a layout
// that cannot be known: it is said so, not said to be laid out otherwise. Either waits, as told,
// for a reset, which switches it in.
TEST_F(Int13Test, UnderDosAFileWhoseLayoutCannotBeKnownIsToldSoAndWaitsForAReset) {
  constexpr uint32_t kSectors = 1008;
  const std::string waits =
      "the guest keeps using the image it knows, nothing it writes goes into the file found "
      "there, and a reset of the machine switches that file in";
  struct Case {
    const char* name;
    uint32_t drive_at;  // the logical drive's start, from its link at sector 1
    std::string told;   // after "; the file found there "
  };
  const Case cases[] = {
      {"a logical drive inside the file", 1,
       "is laid out otherwise than the disk the guest knows (other partitions, or other "
       "parameters of their file systems), which a running DOS cannot take: " +
           waits},
      {"a logical drive past the file's end", 2 * kSectors,
       "names sectors past its end in its partition table, so it is not known whether it is "
       "laid out as the disk the guest knows, as a running DOS needs: " +
           waits},
  };
  // Entry `i` of the partition table at `table`: `type`, from `start` (relative as the table
  // says), `count` sectors.
  const auto entry = [](std::vector<uint8_t>& d, uint32_t table, int i, uint8_t type,
                        uint32_t start, uint32_t count) {
    uint8_t* e = d.data() + table * 512 + 446 + 16 * i;
    e[4] = type;
    for (int b = 0; b < 4; ++b) {
      e[8 + b] = static_cast<uint8_t>(start >> (8 * b));
      e[12 + b] = static_cast<uint8_t>(count >> (8 * b));
    }
    d[table * 512 + 510] = 0x55;
    d[table * 512 + 511] = 0xAA;
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> notices;
    const std::string path = NewMachineWithDisk(notices, kSectors * 512);
    Call(0x0201, 0x0001, 0x0080);
    ASSERT_EQ(Ah(), 0);
    impl().AtDosSafePoint();

    // An extended partition over the rest of the disk, its one link at sector 1.
    std::vector<uint8_t> other(kSectors * 512, 0);
    entry(other, 0, 0, 0x05, 1, kSectors - 1);
    entry(other, 1, 0, 0x06, c.drive_at, 16);
    WriteFile("other.img", other);
    fs::rename("other.img", path);
    std::this_thread::sleep_for(devices::HardDiskDevice::kChangeCheckInterval);
    impl().AtDosSafePoint();
    const std::string name = "hard disk 80h: " + path + " was replaced by another file";
    ASSERT_EQ(notices.size(), 1u);
    EXPECT_EQ(notices[0], name + "; the file found there " + c.told +
                              "; what the guest writes from now on goes into the replaced file, "
                              "which no longer has a name: it will be in no file");
    Call(0x0201, 0x0001, 0x0080);
    EXPECT_NE(Guest(0x7C00, 512), Slice(other, 0, 512)) << "switched in under DOS";

    impl().AtBootstrap();
    ASSERT_EQ(notices.size(), 2u);
    EXPECT_EQ(notices[1], name + "; the guest now uses the file found there");
    Call(0x0201, 0x0001, 0x0080);
    EXPECT_EQ(Guest(0x7C00, 512), Slice(other, 0, 512)) << "not switched in at the reset";
  }
}

// The image file cut short in place and left so while a write of the guest's waits for it, then
// removed and written anew at the path by a slow copy that the end's wait does not see finish:
// the write-back fails, the guest's write being in no file, and the notice says the file was
// still being changed, not that it holds another disk that the write was dropped for.
TEST_F(Int13Test, AFileStillBeingWrittenInThePlaceOfOneLeftCutShortFailsTheEnd) {
  std::vector<std::string> notices;
  RunUntilTheHostLetsItRun([&](bool& held_back) {
    NewMachine(notices);
    notices.clear();
    const std::string path = MakeImage("c.img", 1008 * 512);
    ASSERT_TRUE(machine_->AttachHardDiskImage(path, false));
    machine_->Reset();
    const std::vector<uint8_t> image = ReadFile(path);
    fs::resize_file(path, 16 * 512);
    fs::last_write_time(path, fs::last_write_time(path) - std::chrono::seconds(10));
    GuestWrite(0x80, 40, 0x44);
    fs::remove(path);
    SlowCopy copy(path, image);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(1);
    impl().end_deadline = deadline;
    std::string error;
    const bool written = machine_->FlushHardDiskImageAtEnd(0, error);
    // A copy the host kept from writing for seconds had stopped changing as the wait closed.
    if (copy.MayHaveStoppedBy(deadline, std::chrono::steady_clock::now())) {
      held_back = true;
      machine_.reset();
      return;
    }
    EXPECT_FALSE(written);
    EXPECT_EQ(error,
              "the image file is still being changed by another program: 1 sector the guest "
              "wrote is not in it");
    copy.WriteNext();
    machine_.reset();
    ASSERT_EQ(notices.size(), 1u);
    EXPECT_EQ(notices[0], "hard disk 80h: " + path +
                              " was still being changed by another program when the run ended: "
                              "1 sector the guest wrote is not in it");
  });
}

// The image file cut short in place and left so while a write of the guest's waits for it, then
// another disk renamed over it, of another size or of the same: the file is no longer said to be
// still being changed. A flush goes through at once (the HTTP reads of the disk, the menu's load
// and eject), the guest is switched to the new disk at its next disk call with its write since
// the cut dropped and told, nothing of the old disk goes into the new one, and the run ends
// without a failure.
TEST_F(Int13Test, AFileLeftCutShortThenReplacedByAnotherDiskIsSwitchedIn) {
  constexpr uint64_t kDisk = 1008 * 512;
  for (const uint64_t other_bytes : {2 * kDisk, kDisk / 2, kDisk}) {
    SCOPED_TRACE(std::to_string(other_bytes) + " bytes");
    std::vector<std::string> notices;
    NewMachine(notices);
    const std::string path = MakeImage("c.img", kDisk);
    ASSERT_TRUE(machine_->AttachHardDiskImage(path, false));
    machine_->Reset();
    GuestWrite(0x80, 3, 0x33);
    fs::resize_file(path, 16 * 512);
    fs::last_write_time(path, fs::last_write_time(path) - std::chrono::seconds(10));
    GuestWrite(0x80, 40, 0x44);
    std::string error;
    EXPECT_FALSE(machine_->FlushHardDiskImage(0, error));

    const std::vector<uint8_t> other(other_bytes, 0x5A);
    WriteFile("other.img", other);
    fs::rename("other.img", path);
    EXPECT_TRUE(machine_->FlushHardDiskImage(0, error)) << error;
    // The guest reads sector 1 at its disk calls until it finds the new disk there (a bound only,
    // for a switch that never comes).
    const auto start = std::chrono::steady_clock::now();
    while (Guest(0x7C00, 512) != std::vector<uint8_t>(512, 0x5A) &&
           std::chrono::steady_clock::now() - start < std::chrono::seconds(60)) {
      Call(0x0201, 0x0001, 0x0080);
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_EQ(Guest(0x7C00, 512), std::vector<uint8_t>(512, 0x5A)) << "not switched in";
    ASSERT_FALSE(notices.empty());
    EXPECT_EQ(notices.back(), "hard disk 80h: " + path +
                                  " was replaced by another file; the guest now uses the file "
                                  "found there; 1 sector the guest wrote after the change was "
                                  "kept from the file, which holds another disk, and is dropped "
                                  "(no DOS drive on it was found to refresh)");
    EXPECT_EQ(ReadFile(path), other);
    EXPECT_TRUE(machine_->FlushHardDiskImageAtEnd(0, error)) << error;
    machine_.reset();
    EXPECT_EQ(ReadFile(path), other);
  }
}

// The image file emptied in place while a write of the guest's waits for it, then a whole copy of
// the disk taken before renamed over it and found by the guest's next disk call: the copy is
// compared a piece at a time, and the write waits for its verdict. When the end's deadline comes
// before the copy is read to its end, the write is in no file: the write-back fails and says how
// many of the guest's writes are not in it, and nothing says that the copy holds another disk,
// nor that the write was dropped for it. Within the end's wait the copy is read to its end and
// takes the write.
TEST_F(Int13Test, WritesWaitingForACopyRenamedOverTheImageAreMissingUntilItIsCompared) {
  for (const bool deadline_come : {true, false}) {
    SCOPED_TRACE(deadline_come ? "the end's deadline come" : "within the end's wait");
    std::vector<std::string> notices;
    NewMachine(notices);
    const std::string path = MakeImage("c.img", 4 << 20);
    ASSERT_TRUE(machine_->AttachHardDiskImage(path, false));
    machine_->Reset();
    // Taken a while before, as a backup is.
    fs::copy_file(path, "copy.img", fs::copy_options::overwrite_existing);
    fs::last_write_time("copy.img", fs::last_write_time("copy.img") - std::chrono::seconds(10));
    const std::vector<uint8_t> copy = ReadFile("copy.img");
    fs::resize_file(path, 0);
    fs::last_write_time(path, fs::last_write_time(path) - std::chrono::seconds(10));
    GuestWrite(0x80, 40, 0x44);
    fs::rename("copy.img", path);
    std::this_thread::sleep_for(devices::HardDiskDevice::kChangeCheckInterval);
    Call(0x0201, 0x0001, 0x0080);
    ASSERT_TRUE(impl().hdd0.Comparing());
    if (deadline_come) impl().end_deadline = std::chrono::steady_clock::now();
    std::string error;
    const bool written = machine_->FlushHardDiskImageAtEnd(0, error);
    machine_.reset();

    std::string told;
    for (const std::string& line : notices) told += line + "\n";
    EXPECT_EQ(told.find("which holds another disk"), std::string::npos) << told;
    if (deadline_come) {
      EXPECT_FALSE(written);
      EXPECT_EQ(error,
                "the image file could not be compared with the disk the guest knows within the "
                "end's five seconds: 1 sector the guest wrote is not in it");
      ASSERT_FALSE(notices.empty());
      EXPECT_EQ(notices.back(),
                "hard disk 80h: " + path +
                    " could not be compared with the disk the guest knows within "
                    "the end's five seconds: 1 sector the guest wrote is not in it");
      EXPECT_TRUE(ReadFile(path) == copy) << "written into";
    } else {
      EXPECT_TRUE(written) << error;
      std::vector<uint8_t> expected = copy;
      std::fill(expected.begin() + 40 * 512, expected.begin() + 41 * 512, 0x44);
      EXPECT_TRUE(ReadFile(path) == expected) << "the guest's write is not in the copy";
    }
  }
}

// Both disks as the run ends: the first one's file still being copied over (a write of the
// guest's waits for it, so the end waits its whole five seconds), the second one's a copy taken
// before the guest's latest write to it, put back: renamed back over it just before the end, or
// renamed over it a second into the end's wait after it was emptied in place while another write
// of the guest's waits for it. The end looks at both disks before it waits for either, and at
// both on every round of its wait, whether the second disk's own flush comes from the front end's
// write-back after the first's or only with the machine's destruction: the copy is brought up to
// date and takes the write that waited. The end waits once: the first disk's copy, finished right
// after that wait, is looked at by none of the flushes after it, which write what it decided.
TEST_F(Int13Test, TheEndLooksAtBothDisksBeforeItWaitsAndOnEveryRoundOfItsWait) {
  using Clock = std::chrono::steady_clock;
  struct Case {
    const char* name;
    bool emptied_and_renamed_late;
    bool second_written_back;  // by the front end after the first; else by the destruction
  };
  const Case cases[] = {
      {"renamed back before the end, written back after the first", false, true},
      {"renamed back before the end, written back by the destruction", false, false},
      {"emptied, renamed over it a second into the wait", true, true},
      {"emptied, renamed over it a second into the wait, written back by the destruction", true,
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> notices;
    RunUntilTheHostLetsItRun([&](bool& held_back) {
      NewMachine(notices);
      notices.clear();
      const std::string c_img = MakeImage("c.img", 2 * 1008 * 512);
      const std::string d_img = MakeImage("d.img", 1008 * 512);
      ASSERT_TRUE(machine_->AttachHardDiskImage(c_img, false));
      ASSERT_TRUE(machine_->AttachSecondHardDiskImage(d_img, false));
      machine_->Reset();
      GuestWrite(0x81, 2, 0x21);
      fs::copy_file(d_img, "d.copy", fs::copy_options::overwrite_existing);
      GuestWrite(0x81, 2, 0x22);
      std::vector<uint8_t> second = ReadFile(d_img);
      const std::vector<uint8_t> first = ReadFile(c_img);
      SlowCopy copy(c_img, first);
      GuestWrite(0x80, 3, 0x33);
      std::thread rename;
      std::atomic<Clock::time_point> renamed{};
      if (c.emptied_and_renamed_late) {
        fs::resize_file(d_img, 0);
        fs::last_write_time(d_img, fs::last_write_time(d_img) - std::chrono::seconds(10));
        GuestWrite(0x81, 4, 0x44);
        std::fill(second.begin() + 4 * 512, second.begin() + 5 * 512, 0x44);
        rename = std::thread([&] {
          std::this_thread::sleep_for(std::chrono::seconds(1));
          fs::rename("d.copy", d_img);
          renamed = Clock::now();
        });
      } else {
        fs::rename("d.copy", d_img);
      }
      std::string error;
      EXPECT_FALSE(machine_->FlushHardDiskImageAtEnd(0, error));
      const Clock::time_point waited = *impl().end_deadline;
      copy.Finish();
      if (c.second_written_back) {
        EXPECT_TRUE(machine_->FlushHardDiskImageAtEnd(1, error)) << error;
      }
      machine_.reset();
      if (rename.joinable()) rename.join();
      // The rename is to come within the wait, with rounds of it to follow: not once the host let
      // the test's thread in only in the wait's last second, nor when it held the test back in
      // the second after (the copy stood still then too).
      const Clock::time_point at = renamed;
      if (c.emptied_and_renamed_late &&
          (at < waited - kFlushWaitForAFileBeingWritten || waited - at < std::chrono::seconds(1) ||
           copy.LongestPause(at, at + std::chrono::seconds(1)) >= std::chrono::milliseconds(500))) {
        held_back = true;
        return;
      }
      EXPECT_TRUE(ReadFile(d_img) == second) << "not brought up to date";
      EXPECT_NE(std::find(notices.begin(), notices.end(),
                          "hard disk 81h: " + d_img +
                              " held the disk the guest knows as it stood before some of the "
                              "guest's latest writes (a copy put back): it was brought up to "
                              "date, 1 sector the guest wrote since was written back into it"),
                notices.end());
      EXPECT_TRUE(ReadFile(c_img) == first) << "looked at again after the end's wait";
      EXPECT_NE(std::find(notices.begin(), notices.end(),
                          "hard disk 80h: " + c_img +
                              " was still being changed by another program when the run ended: "
                              "1 sector the guest wrote is not in it"),
                notices.end());
    });
  }
}

// Floppy writes go back to the file when the image is replaced, ejected, flushed or the
// machine ends, and an unchanged image is never rewritten.
TEST_F(Int13Test, FloppyWritesAreKept) {
  const std::string a = MakeImage("a.img", kFloppyBytes);
  const std::string b = MakeImage("b.img", kFloppyBytes);
  auto image_a = ReadFile(a);
  ASSERT_TRUE(machine_->AttachFloppyImage(a, false));
  machine_->Reset();
  machine_->WriteMemory(0x8000, std::vector<uint8_t>(512, 0x77));
  Call(0x0301, 0x0001, 0x0000, 0x0800, 0x0000);
  ASSERT_EQ(Ah(), 0);
  ASSERT_TRUE(machine_->AttachFloppyImage(b, false));  // attach-over writes a back
  std::fill(image_a.begin(), image_a.begin() + 512, 0x77);
  EXPECT_EQ(ReadFile(a), image_a);

  const auto b_time = fs::last_write_time(b);
  machine_->EjectFloppy();  // nothing was written to b: its file is not touched
  EXPECT_EQ(fs::last_write_time(b), b_time);

  ASSERT_TRUE(machine_->AttachFloppyImage(b, false));
  Call(0x0301, 0x0002, 0x0000, 0x0800, 0x0000);
  std::string error;
  ASSERT_TRUE(machine_->FlushFloppyImage(error)) << error;
  auto image_b = ReadFile(b);
  EXPECT_EQ(Slice(image_b, 512, 512), std::vector<uint8_t>(512, 0x77));
}

// A diskette write is in the image file when the call returns, as a hard-disk write is: what
// the guest wrote outlives the process however it ends.
TEST_F(Int13Test, FloppyWritesReachTheFileAtOnce) {
  const std::string a = MakeImage("a.img", kFloppyBytes);
  auto image = ReadFile(a);
  ASSERT_TRUE(machine_->AttachFloppyImage(a, false));
  machine_->Reset();
  machine_->WriteMemory(0x8000, std::vector<uint8_t>(1024, 0x6B));
  Call(0x0302, 0x0103, 0x0100, 0x0800, 0x0000);  // cylinder 1, head 1, sectors 3-4: LBA 56
  ASSERT_EQ(Ah(), 0);
  EXPECT_FALSE(Cf());
  std::fill(image.begin() + 56 * 512, image.begin() + 58 * 512, 0x6B);
  EXPECT_EQ(ReadFile(a), image);
}

// Another program changed or replaced the image file since the drive read it: sectors computed
// from the old contents are not written into it. The guest's write fails (general failure,
// 20h) and the front end hears of it once; an image loaded again takes writes again.
TEST_F(Int13Test, FloppyWritesIntoAFileChangedOnTheHostAreRefused) {
  const std::string a = MakeImage("a.img", kFloppyBytes);
  ASSERT_TRUE(machine_->AttachFloppyImage(a, false));
  machine_->Reset();
  machine_->WriteMemory(0x8000, std::vector<uint8_t>(512, 0x6B));
  Call(0x0301, 0x0001, 0x0000, 0x0800, 0x0000);
  ASSERT_EQ(Ah(), 0);
  const std::vector<uint8_t> replacement(kFloppyBytes, 0xF6);
  WriteFile("new.img", replacement);
  fs::rename(dir_ / "new.img", a);
  for (int attempt = 0; attempt < 3; ++attempt) {  // DOS retries
    Call(0x0301, 0x0002, 0x0000, 0x0800, 0x0000);
    EXPECT_EQ(Ah(), 0x20);
    EXPECT_TRUE(Cf());
  }
  EXPECT_EQ(ReadFile(a), replacement);
  EXPECT_EQ(machine_->GetDiskWriteFailureCount(), 1u);
  EXPECT_NE(machine_->GetLastDiskWriteError().find("floppy image " + a +
                                                   " was changed or replaced by another program"),
            std::string::npos)
      << machine_->GetLastDiskWriteError();
  Call(0x0201, 0x0001, 0x0000);  // reads still come from the diskette the guest knows
  EXPECT_EQ(Ah(), 0);
  EXPECT_EQ(Guest(0x7C00, 512), std::vector<uint8_t>(512, 0x6B));

  ASSERT_TRUE(machine_->AttachFloppyImage(a, false));
  Call(0x0301, 0x0002, 0x0000, 0x0800, 0x0000);
  EXPECT_EQ(Ah(), 0);
  EXPECT_EQ(Slice(ReadFile(a), 512, 512), std::vector<uint8_t>(512, 0x6B));
}

// An image the user may not write is attached write-protected: the guest's write gets the
// write-protect error and the file stays as it is.
TEST_F(Int13Test, AFloppyTheUserMayNotWriteIsWriteProtected) {
  const std::string a = MakeImage("a.img", kFloppyBytes);
  const auto image = ReadFile(a);
  ::chmod(a.c_str(), 0444);
  EXPECT_TRUE(testing_support::RunsInChildWithin(20, [&] {
    ASSERT_TRUE(testing_support::DropRootPrivileges(dir_));
    ASSERT_TRUE(machine_->AttachFloppyImage(a, false));
    Machine::FloppyInfo info;
    ASSERT_TRUE(machine_->GetFloppyInfo(info));
    EXPECT_TRUE(info.read_only);
    machine_->Reset();
    Call(0x0301, 0x0001, 0x0000, 0x0800, 0x0000);
    EXPECT_EQ(Ah(), 0x03);
    EXPECT_TRUE(Cf());
    machine_.reset();
  }));
  EXPECT_EQ(ReadFile(a), image);
}

// The machine never corrupts or truncates an image: sectors written through INT 13h are in
// the files, byte for byte, once the machine is gone.
TEST_F(Int13Test, ImagesIntactAfterDestruction) {
  const std::string a = MakeImage("a.img", kFloppyBytes);
  const std::string c = MakeImage("c.img", 2 * 1008 * 512);
  const std::string d = MakeImage("d.img", 1008 * 512);
  auto image_a = ReadFile(a), image_c = ReadFile(c), image_d = ReadFile(d);
  ASSERT_TRUE(machine_->AttachFloppyImage(a, false));
  ASSERT_TRUE(machine_->AttachHardDiskImage(c, false));
  ASSERT_TRUE(machine_->AttachSecondHardDiskImage(d, false));
  machine_->Reset();
  struct Write {
    uint16_t cx, dx;
    uint8_t fill;
    std::vector<uint8_t>* image;
    size_t lba;
  };
  const Write writes[] = {{0x0001, 0x0000, 0x11, &image_a, 0},
                          {0x4F12, 0x0100, 0x22, &image_a, 2879},
                          {0x0001, 0x0080, 0x33, &image_c, 0},
                          {0x013F, 0x0F80, 0x44, &image_c, 2015},
                          {0x0001, 0x0181, 0x55, &image_d, 63}};
  for (const Write& w : writes) {
    machine_->WriteMemory(0x8000, std::vector<uint8_t>(512, w.fill));
    Call(0x0301, w.cx, w.dx, 0x0800, 0x0000);
    ASSERT_EQ(Ah(), 0) << int(w.fill);
    std::fill(w.image->begin() + w.lba * 512, w.image->begin() + (w.lba + 1) * 512, w.fill);
  }
  machine_.reset();
  EXPECT_EQ(ReadFile(a), image_a);
  EXPECT_EQ(ReadFile(c), image_c);
  EXPECT_EQ(ReadFile(d), image_d);
}

}  // namespace
}  // namespace quarnix::machine
