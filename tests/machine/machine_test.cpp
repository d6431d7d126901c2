#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <thread>

#include "machine/bios_tables.h"
#include "machine_fixture.h"
#include "tests/support/bounded_child.h"

namespace quarnix::machine {
namespace {

using testing::MachineTest;
namespace fs = std::filesystem;
using testing::TempFolderTest;

struct ScopedEnv {
  std::string name;
  ScopedEnv(const char* n, const char* value) : name(n) { setenv(n, value, 1); }
  ~ScopedEnv() { unsetenv(name.c_str()); }
};

TEST_F(MachineTest, ResetBuildsBiosDataArea) {
  machine_->Reset();
  EXPECT_EQ(Word(0x40E), 0x9FC0);  // extended BIOS data area advertised
  EXPECT_EQ(Word(0x413), 639);
  EXPECT_EQ(machine_->ReadMemory(0x9FC00), 1u);
  EXPECT_EQ(Word(0x400), 0x3F8);
  EXPECT_EQ(Word(0x402), 0x2F8);
  EXPECT_EQ(Word(0x410), 0x0400);  // two serial ports
  EXPECT_EQ(machine_->ReadMemory(0x475), 0u);
  EXPECT_EQ(machine_->tick_count, 0u);
  EXPECT_EQ(machine_->GetPicMask(), 0xFF);
  EXPECT_EQ(machine_->GetSlavePicMask(), 0xFF);
  EXPECT_EQ(machine_->GetPitReload(), 100u);
  EXPECT_FALSE(machine_->GetA20Enabled());
  EXPECT_EQ(machine_->GetKbcOutputPort(), 0x01);
  EXPECT_EQ(machine_->GetRegister(0), 0xF000);
  EXPECT_EQ(machine_->GetRegister(1), 0xFFF0);
  EXPECT_EQ(machine_->GetRegister(13), 0);
  EXPECT_EQ(machine_->GetRegister(-1), 0);
}

// Tables the guest uses after boot live inside the extended BIOS data area, so DOS, which
// owns low memory, cannot overwrite them; their vectors follow.
TEST_F(MachineTest, HostTablesLiveInTheExtendedBiosDataArea) {
  ASSERT_TRUE(machine_->AttachHardDiskImage(MakeImage("c.img", 1008 * 3 * 512 + 512), false));
  machine_->Reset();
  const BiosTableLayout t = BiosTables(true);
  EXPECT_EQ(Word(0x1E * 4), t.floppy_params.offset);
  EXPECT_EQ(Word(0x1E * 4 + 2), 0x9FC0);
  EXPECT_EQ(Word(0x41 * 4), t.fixed_disk[0].offset);
  EXPECT_EQ(Word(0x41 * 4 + 2), 0x9FC0);
  EXPECT_EQ(Word(0x46 * 4 + 2), 0x9FC0);
  EXPECT_GT(t.floppy_params.Linear(), kEbdaBase);
  EXPECT_EQ(machine_->ReadMemory(t.floppy_params.Linear()), 0xDFu);
  // Three whole cylinders; the extra sector of a fourth is not offered to the guest.
  const uint32_t fdpt = t.fixed_disk[0].Linear();
  EXPECT_EQ(Word(fdpt), 2);
  EXPECT_EQ(machine_->ReadMemory(fdpt + 2), 16u);
  EXPECT_EQ(Word(fdpt + 7), 2);
  EXPECT_EQ(machine_->ReadMemory(fdpt + 9), 63u);
  for (int i = 0; i < 16; ++i) EXPECT_EQ(machine_->ReadMemory(t.fixed_disk[1].Linear() + i), 0u);
  EXPECT_EQ(machine_->ReadMemory(0x475), 1u);
  for (uint32_t a = 0x800; a < 0x840; ++a) EXPECT_EQ(machine_->ReadMemory(a), 0u) << a;
}

TEST_F(TempFolderTest, SmallMemoryKeepsClassicTableAddresses) {
  Machine m(512 * 1024, 0);
  m.Reset();
  EXPECT_EQ(m.ReadMemory(0x40E) | m.ReadMemory(0x40F) << 8, 0u);
  EXPECT_EQ(m.ReadMemory(0x413) | m.ReadMemory(0x414) << 8, 640u);
  EXPECT_EQ(m.ReadMemory(0x78) | m.ReadMemory(0x79) << 8, 0x800u);
  EXPECT_EQ(m.ReadMemory(0x800), 0xDFu);
  EXPECT_FALSE(m.LoadBIOS(std::vector<uint8_t>(16, 0)));  // needs 1 MiB of RAM
  m.WriteMemory(0xA0000, 0x12);                           // beyond RAM: dropped
  EXPECT_EQ(m.ReadMemory(0xA0000), 0xFFFFFFFFu);
  EXPECT_EQ(m.ReadMemory(512 * 1024 - 1), 0u);
  EXPECT_EQ(m.impl()->bus.Read8(0xA0000), 0xFF);  // no video windows without video memory
}

TEST_F(MachineTest, EnvironmentSwitchesOfReset) {
  {
    ScopedEnv no_serial("QUARNIX_DISABLE_SERIAL_PORTS", "1");
    machine_->Reset();
    EXPECT_EQ(Word(0x400), 0);
    EXPECT_EQ(Word(0x410) & 0x0E00, 0);
  }
  {
    ScopedEnv equipment("QUARNIX_BDA_EQUIPMENT", "0x27");
    ScopedEnv flags("QUARNIX_BDA_KB_FLAGS3", "0x10");
    machine_->Reset();
    EXPECT_EQ(Word(0x410), 0x27);
    EXPECT_EQ(machine_->ReadMemory(0x496), 0x10u);
  }
  {
    ScopedEnv hide("QUARNIX_PORT92_A20", "0");
    machine_->Reset();
    Out(0x92, 0x02);
    EXPECT_EQ(In(0x92), 0x00);
    EXPECT_FALSE(machine_->GetA20Enabled());
  }
}

TEST_F(MachineTest, ResetKeepsThreeVideoWindows) {
  for (int i = 0; i < 100; ++i) machine_->Reset();
  EXPECT_EQ(core::Bus::mmio_region_count_, 3u);
}

TEST_F(MachineTest, LoadBiosPlacesImageAndPatchesSpeed) {
  struct Case {
    size_t size;
    uint32_t first;
  };
  for (const Case& c : {Case{0x10000, 0xF0000}, Case{0x20000, 0xE0000}, Case{0x100000, 0}}) {
    std::vector<uint8_t> image(c.size, 0xAB);
    image[0] = 0x11;
    ASSERT_TRUE(machine_->LoadBIOS(image));
    EXPECT_EQ(machine_->ReadMemory(c.first), 0x11u);
    EXPECT_EQ(machine_->ReadMemory(0xFFFFF), 0xABu);
  }
  EXPECT_FALSE(machine_->LoadBIOS(std::vector<uint8_t>(0x100001, 0)));
  EXPECT_FALSE(machine_->LoadBIOS(std::vector<uint8_t>{}));
  EXPECT_FALSE(machine_->LoadBIOS(std::string("missing.bin")));

  const std::string text = "CPU: Intel 80286 @ 8 MHz";
  std::vector<uint8_t> image(0x10000, 0);
  std::copy(text.begin(), text.end(), image.begin() + 0x100);
  ASSERT_TRUE(machine_->LoadBIOS(image));
  std::string shown;
  for (uint32_t a = 0xF0100; machine_->ReadMemory(a) != 0; ++a)
    shown += static_cast<char>(machine_->ReadMemory(a));
  EXPECT_EQ(shown, "CPU: Intel 80286 @8MHz");
  for (uint32_t a = 0xF0116; a < 0xF0119; ++a) EXPECT_EQ(machine_->ReadMemory(a), 0u);

  // The image survives resets, guest changes included.
  machine_->WriteMemory(0xF0000, 0x99);
  machine_->Reset();
  EXPECT_EQ(machine_->ReadMemory(0xF0000), 0x99u);
}

// Only regular files are loaded as disk or ROM images, and never more of them than the largest
// image of their kind: a folder, /proc/self/mem, /dev/zero, a FIFO nobody writes or a huge
// sparse file is refused at once with the machine as it was. Each case runs in a child with a
// time limit, since a faulty loader waits for ever or fills memory.
TEST_F(MachineTest, ImagesMustBeRegularFilesOfPossibleSizes) {
  struct Case {
    const char* name;
    std::string path;
    const char* floppy_message;  // on standard error, after the path; null: the size line
    bool hard_disk_refused;
  };
  fs::create_directories(dir_ / "folder");
  ASSERT_EQ(::mkfifo((dir_ / "fifo").c_str(), 0600), 0);
  {
    std::ofstream(dir_ / "huge.img").close();
    fs::resize_file(dir_ / "huge.img", uint64_t{64} << 30);  // sparse: takes no room
  }
  const Case cases[] = {
      {"folder", (dir_ / "folder").string(), " is not a regular file", true},
      {"process memory", "/proc/self/mem", " cannot be read", true},
      {"endless device", "/dev/zero", " is not a regular file", true},
      {"FIFO without a writer", (dir_ / "fifo").string(), " is not a regular file", true},
      {"64 GiB file", (dir_ / "huge.img").string(), nullptr, false},
  };
  const std::string floppy = MakeImage("a.img", 368640);
  const std::string disk = MakeImage("c.img", 512 * 1008);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ::testing::AssertionResult child = testing_support::RunsInChildWithin(20, [&] {
      ASSERT_TRUE(machine_->AttachFloppyImage(floppy, false));
      ASSERT_TRUE(machine_->AttachHardDiskImage(disk, false));
      ::testing::internal::CaptureStderr();
      EXPECT_FALSE(machine_->AttachFloppyImage(c.path, false));
      const std::string message = ::testing::internal::GetCapturedStderr();
      EXPECT_EQ(message, c.floppy_message != nullptr
                             ? "FloppyDevice::LoadImage: " + c.path + c.floppy_message + "\n"
                             : "FloppyDevice::LoadImage: Unrecognized image size 68719476736 "
                               "bytes, cannot determine geometry\n");
      Machine::FloppyInfo info;
      ASSERT_TRUE(machine_->GetFloppyInfo(info));
      EXPECT_EQ(info.path, floppy);
      if (c.hard_disk_refused) {
        EXPECT_FALSE(machine_->AttachHardDiskImage(c.path, false));
        Machine::HardDiskInfo disk_info;
        ASSERT_TRUE(machine_->GetHardDiskInfo(0, disk_info));
        EXPECT_EQ(disk_info.path, disk);
      }
      EXPECT_FALSE(machine_->LoadBIOS(c.path));
    });
    EXPECT_TRUE(child);
  }
}

TEST(BiosRom, SpeedText) {
  struct Case {
    double mhz;
    const char* text;
  };
  const Case cases[] = {{8.0, "CPU: Intel 80286 @8MHz"},    {12.5, "CPU: Intel 80286 @13MHz"},
                        {0.2, "CPU: Intel 80286 @1MHz"},    {0, "CPU: Intel 80286 @MAXMHz"},
                        {2000, "CPU: Intel 80286 @999MHz"}, {-1, "CPU: Intel 80286 @MAXMHz"}};
  for (const Case& c : cases) {
    const auto bytes = BuildPostCpuString(c.mhz);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(bytes.data())), c.text) << c.mhz;
  }
}

TEST_F(MachineTest, SystemControlPorts) {
  machine_->Reset();
  Out(0x61, 0x03);
  EXPECT_EQ(In(0x61) & 0xCF, 0x03);
  Out(0x61, 0xFF);
  EXPECT_EQ(machine_->GetPort61() & 0xCF, 0xCF);
  Out(0x92, 0x02);
  EXPECT_TRUE(machine_->GetA20Enabled());
  EXPECT_EQ(In(0x92), 0x02);
  impl().bus.Write8(0x100000, 0x5A);
  EXPECT_EQ(impl().bus.Read8(0x000000), 0x00);  // no longer wraps
  Out(0x92, 0x01);                              // fast reset is only stored
  EXPECT_FALSE(machine_->GetA20Enabled());
  EXPECT_EQ(machine_->GetRegister(1), 0xFFF0);
  Out(0x80, 0x42);
  EXPECT_EQ(In(0x80), 0x42);
  EXPECT_EQ(machine_->GetPostPort80Value(), 0x42);
  Out(0x3F2, 0x0C);
  EXPECT_EQ(In(0x3F2), 0x0C);
  EXPECT_EQ(In(0x1F0), 0xFF);
  Out(0x23C, 0x11);
  EXPECT_EQ(In(0x23C), 0xFF);
  EXPECT_EQ(In(0x43), 0xFF);
  Out(0x70, 0x8F);
  EXPECT_EQ(In(0x70), 0x8F);
  // The guest turned A20 on; Reset turns it off again everywhere.
  Out(0x64, 0xD1);
  Out(0x60, 0xDF);
  EXPECT_TRUE(machine_->GetA20Enabled());
  machine_->Reset();
  EXPECT_FALSE(machine_->GetA20Enabled());
  EXPECT_EQ(In(0x92) & 0x02, 0);
  EXPECT_EQ(machine_->GetKbcOutputPort(), 0x01);
}

TEST_F(MachineTest, VideoWindowsAndDebugConsole) {
  machine_->Reset();
  impl().bus.Write8(0xB8001, 0x1F);
  EXPECT_EQ(machine_->GetVgaTextVram()[1], 0x1F);
  Out(0xE9, 'A');
  EXPECT_EQ(machine_->GetVgaTextVram()[0], 'A');
  EXPECT_EQ(machine_->GetVgaTextCursor().offset, 1);
  EXPECT_EQ(machine_->GetVgaTextColumns(), 80);
  EXPECT_EQ(machine_->GetVgaTextRows(), 25);
  EXPECT_EQ(machine_->GetVgaDacRegs()[3 * 7], 0x2A);
  machine_->WriteMemory(0x449, 0x03);
  EXPECT_EQ(machine_->GetBdaVideoMode(), 3);
}

TEST_F(MachineTest, InspectionOfDescriptorsAndPrivilege) {
  machine_->Reset();
  core::CPU286& c = cpu();
  c.gdtr = {0x1000, 0x17};
  // Descriptor 1: limit FFFFh, base 123456h, access 93h.
  machine_->WriteMemory(0x1008, std::vector<uint8_t>{0xFF, 0xFF, 0x56, 0x34, 0x12, 0x93, 0, 0});
  Machine::CpuDescriptorInfo d;
  ASSERT_TRUE(machine_->GetCpuDescriptorBySelector(0x0008, d));
  EXPECT_EQ(d.base, 0x123456u);
  EXPECT_EQ(d.limit, 0xFFFF);
  EXPECT_EQ(d.access, 0x93);
  EXPECT_FALSE(machine_->GetCpuDescriptorBySelector(0x0004, d));  // LDT index 0
  EXPECT_FALSE(machine_->GetCpuDescriptorBySelector(0x0018, d));  // past the GDT limit
  c.cs = 0x0003;
  EXPECT_EQ(machine_->GetCPL(), 0);  // real mode
  machine_->SetRegister(11, 0x1234);
  EXPECT_EQ(machine_->GetCpuEsBase(), 0x12340u);
  EXPECT_TRUE(machine_->GetCpuEsDescriptor().valid);
  EXPECT_EQ(machine_->ReadMemory(0x100000), 0xFFFFFFFFu);
  EXPECT_EQ(machine_->ReadMemory(0xFFFFF), 0u);
}

TEST_F(TempFolderTest, ConstructionAndDestructionUseTheCmosStateFile) {
  { Machine m(0x100000, 0); }
  ASSERT_TRUE(fs::exists("quarnix_cmos.json"));
  {
    Machine m(0x100000, 0);
    m.Reset();
    m.impl()->bus.PioWrite(0x70, 0x2E);
    m.impl()->bus.PioWrite(0x71, 0x5C);
  }
  Machine m(0x100000, 0);
  m.Reset();
  m.impl()->bus.PioWrite(0x70, 0x2E);
  EXPECT_EQ(m.impl()->bus.PioRead(0x71), 0x5C);
}

// Sectors that could not be written at once stay dirty; the end of the machine tries each disk
// again, and a failure on drive C must not keep drive D's sectors from its file.
TEST_F(TempFolderTest, DestructionWritesEveryDiskThatCanBeWritten) {
  struct Case {
    const char* name;
    bool c_writable, d_writable;
  };
  const Case cases[] = {{"C fails, D written", false, true},
                        {"C written, D fails", true, false},
                        {"both fail", false, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string c_path = MakeImage("c.img", 1008 * 512);
    const std::string d_path = MakeImage("d.img", 1008 * 512);
    const std::vector<uint8_t> original = ReadFile(d_path);
    const std::vector<uint8_t> sector(512, 0xE5);
    ::testing::internal::CaptureStderr();
    {
      Machine m(0x100000, 0);
      ASSERT_TRUE(m.AttachHardDiskImage(c_path, false));
      ASSERT_TRUE(m.AttachSecondHardDiskImage(d_path, false));
      // A missing file is never recreated, so both writes stay pending.
      fs::rename(c_path, c_path + ".away");
      fs::rename(d_path, d_path + ".away");
      ASSERT_TRUE(m.impl()->hdd0.WriteSectors(3, 1, sector.data()));
      ASSERT_TRUE(m.impl()->hdd1.WriteSectors(3, 1, sector.data()));
      ASSERT_FALSE(m.impl()->hdd0.FlushIfDirty());
      if (c.c_writable) fs::rename(c_path + ".away", c_path);
      if (c.d_writable) fs::rename(d_path + ".away", d_path);
    }
    const std::string messages = ::testing::internal::GetCapturedStderr();
    for (const auto& [path, writable] : {std::pair{c_path, c.c_writable}, {d_path, c.d_writable}}) {
      const bool reported = messages.find("failed to write hard-disk sectors back to " + path) !=
                            std::string::npos;
      EXPECT_EQ(reported, !writable) << path << ": " << messages;
      if (!writable) continue;
      const std::vector<uint8_t> bytes = ReadFile(path);
      ASSERT_EQ(bytes.size(), original.size()) << path;
      EXPECT_TRUE(std::equal(sector.begin(), sector.end(), bytes.begin() + 3 * 512)) << path;
    }
    fs::remove(c_path + ".away");
    fs::remove(d_path + ".away");
  }
}

}  // namespace
}  // namespace quarnix::machine

namespace quarnix::machine {
namespace {

// The slave's vector waits in the cascade queue until the master acknowledges input 2.
TEST_F(MachineTest, CascadeDeliversTheSlaveVector) {
  machine_->Reset();
  Machine::Impl& m = impl();
  m.slave.WriteData(0x00);
  m.slave.RaiseIrq(6);
  EXPECT_EQ(machine_->GetSlavePicISR(), 0x40);
  EXPECT_EQ(machine_->GetPicIRR() & 0x04, 0x04);
  EXPECT_TRUE(cpu().pending_irqs.empty());
  Out(0x21, 0xFB);  // unmask master input 2
  ASSERT_EQ(cpu().pending_irqs.size(), 1u);
  EXPECT_EQ(cpu().pending_irqs.back(), 0x76);
  Out(0x20, 0x20);
  m.master.RaiseIrq(2);  // nothing queued: the master's own base + 2
  EXPECT_EQ(cpu().pending_irqs.back(), 0x0A);
}

// A request acknowledged while IF was clear and masked before the CPU took it is not delivered
// (the 8259 raises INT for unmasked requests only); it waits in IRR until its input is
// unmasked. The same holds for a slave input the slave masks.
TEST_F(MachineTest, RequestMaskedBeforeTheCpuTakesItIsNotDelivered) {
  struct Case {
    const char* name;
    bool slave;
    uint16_t mask_port;
    uint8_t vector;
  };
  const Case cases[] = {
      {"master input 0", false, 0x21, 0x08},
      {"slave input 6", true, 0xA1, 0x76},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    machine_->Reset();
    Machine::Impl& m = impl();
    Out(0x21, 0x00);
    Out(0xA1, 0x00);
    core::CPU286& p = cpu();
    p.LoadRealModeCodeSegment(0x1000);
    p.ip = 0;
    machine_->WriteMemory(0x10000, std::vector<uint8_t>{0x90, 0x90});
    p.if_flag = 0;
    if (c.slave) {
      m.slave.RaiseIrq(6);
    } else {
      m.master.RaiseIrq(0);
    }
    ASSERT_EQ(p.pending_irqs.size(), 1u);
    EXPECT_EQ(p.pending_irqs.front(), c.vector);
    Out(c.mask_port, 0xFF);
    p.if_flag = 1;
    p.Step();
    EXPECT_EQ(p.ip, 1);  // the NOP ran instead
    EXPECT_TRUE(p.pending_irqs.empty());
    EXPECT_EQ(machine_->GetPicISR(), 0);
    EXPECT_EQ(c.slave ? machine_->GetSlavePicISR() : machine_->GetPicISR(), 0);
    EXPECT_EQ(c.slave ? machine_->GetSlavePicIRR() : machine_->GetPicIRR(), c.slave ? 0x40 : 0x01);
    Out(c.mask_port, 0x00);  // unmasked: the request is raised again
    ASSERT_EQ(p.pending_irqs.size(), 1u);
    EXPECT_EQ(p.pending_irqs.front(), c.vector);
  }
}

TEST_F(MachineTest, BiosKeyInjection) {
  machine_->Reset();
  machine_->WriteMemory(0x41A, std::vector<uint8_t>{0x1E, 0, 0x1E, 0});
  ASSERT_TRUE(machine_->InjectKeyboardKey('a', 0x1E));
  EXPECT_EQ(Word(0x41E), 0x1E61);
  EXPECT_EQ(Word(0x41C), 0x20);
  EXPECT_EQ(machine_->GetKbcQueueCount(), 1);
  EXPECT_EQ(machine_->GetPicIRR() & 0x02, 0x02);      // IRQ 1 raised (masked after reset)
  ASSERT_TRUE(machine_->InjectKeyboardKey(0, 0x2A));  // left shift: flag only
  EXPECT_EQ(machine_->ReadMemory(0x417) & 0x02, 0x02);
  EXPECT_EQ(Word(0x41C), 0x20);
  ASSERT_TRUE(machine_->InjectKeyboardBreak(0x2A));
  EXPECT_EQ(machine_->ReadMemory(0x417) & 0x02, 0);
}

// Spin-up, then the seek test, then a second's settling: each phase begins at the poll that
// finds the one before it over, so a busy host only stretches them. The test waits for each
// phase to end and checks how long it lasted at least.
TEST_F(MachineTest, HardDiskReadinessPhases) {
  using Clock = std::chrono::steady_clock;
  using namespace std::chrono_literals;
  ASSERT_TRUE(machine_->AttachHardDiskImage(MakeImage("c.img", 1008 * 512), false));
  machine_->Reset();
  EXPECT_TRUE(machine_->IsHardDiskReady());  // the gate is off by default
  // Polls until `over` holds after a poll; every poll before finds the disk not ready. Returns
  // when the last poll began: the next phase began within it.
  const auto poll_until = [&](const std::function<bool(bool ready)>& over) {
    const Clock::time_point limit = Clock::now() + 20s;
    for (;;) {
      const Clock::time_point began = Clock::now();
      const bool ready = machine_->PollHardDiskReady();
      if (over(ready)) return began;
      EXPECT_FALSE(ready);
      EXPECT_EQ(machine_->ReadMemory(0x48F), 0u);
      if (Clock::now() > limit) {
        ADD_FAILURE() << "the phase did not end";
        return began;
      }
      std::this_thread::sleep_for(1ms);
    }
  };
  // As the window sets them up: the spin-up, then the seek test that follows it.
  const Clock::time_point configured = Clock::now();
  machine_->ConfigureHardDiskSpinupDelay(true, 0.05);
  machine_->ConfigureHardDiskSeekTestDelay(true, 0.05);
  EXPECT_FALSE(machine_->IsHardDiskReady());
  EXPECT_EQ(machine_->ReadMemory(0x48F), 0u);

  const Clock::time_point seek_test_began =
      poll_until([&](bool) { return machine_->IsHardDiskSeekTestPending(); });
  EXPECT_GE(Clock::now() - configured, 50ms);
  const Clock::time_point settle_began =
      poll_until([&](bool) { return !machine_->IsHardDiskSeekTestPending(); });
  EXPECT_GE(Clock::now() - seek_test_began, 50ms);
  poll_until([](bool ready) { return ready; });
  EXPECT_GE(Clock::now() - settle_began, 1s);
  EXPECT_EQ(machine_->ReadMemory(0x48F), 1u);
  // Spun up once, a second start is ready at once.
  machine_->ConfigureHardDiskSpinupDelay(true, 0.05);
  EXPECT_TRUE(machine_->PollHardDiskReady());
}

}  // namespace
}  // namespace quarnix::machine
