#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "bios_fixture.h"
#include "freedos_boot.h"

// The tables the host builds for the guest live in the extended BIOS data area, where DOS
// does not allocate: after FreeDOS has booted with our ROM, asking for the configuration table
// (INT 15h AH=C0h) changes no byte of the memory below it.

namespace quarnix::machine {
namespace {

namespace fs = std::filesystem;
using testing::TempFolderTest;

constexpr uint64_t kRamBytes = 2 * 1024 * 1024;  // the probe's default
constexpr uint64_t kBootTickLimit = 200000000;
constexpr uint64_t kTicksPerLook = 1000000;

TEST_F(TempFolderTest, ConfigurationTableAfterFreeDosBootLeavesDosMemoryAlone) {
  const fs::path image = testing::FreeDosFloppyImage();
  const fs::path rom = testing::ProjectRomImage();
  if (!fs::exists(image)) GTEST_SKIP() << "no FreeDOS floppy at " << image;
  if (!fs::exists(rom)) GTEST_SKIP() << "the BIOS ROM is not built: " << rom;
  const fs::path floppy = testing::CopyFreeDosFloppy(dir_);

  Machine m(kRamBytes, 256 * 1024);
  ASSERT_TRUE(m.LoadBIOS(rom.string()));
  ASSERT_TRUE(m.AttachFloppyImage(floppy.string(), false));
  m.Reset();
  uint64_t ticks = 0;
  while (!testing::FreeDosPromptOnScreen(m) && ticks < kBootTickLimit) {
    m.RunTicks(kTicksPerLook);
    ticks += kTicksPerLook;
  }
  ASSERT_TRUE(testing::FreeDosPromptOnScreen(m)) << "no A:\\> prompt after " << ticks << " ticks";
  ASSERT_EQ(m.ReadMemory(0x40E) | m.ReadMemory(0x40F) << 8, kEbdaSegment);

  Machine::Impl& impl = *m.impl();
  core::CPU286& cpu = impl.cpu;
  const std::vector<uint8_t> before(core::PhysicalMemory::data_,
                                    core::PhysicalMemory::data_ + kEbdaBase);
  const uint16_t ax = cpu.ax, bx = cpu.bx, es = cpu.es;
  const core::CPU286::SegDescCache es_cache = cpu.es_cache;
  for (int call = 0; call < 2; ++call) {
    cpu.ax = 0xC000;
    ASSERT_TRUE(BiosInterruptHook(0x15, &cpu, &impl.bios));
    EXPECT_EQ(cpu.cf, 0);
    const uint32_t table = (uint32_t{cpu.es} << 4) + cpu.bx;
    EXPECT_GT(table, kEbdaBase);
    EXPECT_EQ(m.ReadMemory(table), 0x08u);
    EXPECT_EQ(m.ReadMemory(table + 2), 0xFCu);
  }
  const auto changed = std::mismatch(before.begin(), before.end(), core::PhysicalMemory::data_);
  EXPECT_EQ(changed.first, before.end())
      << "byte " << std::hex << (changed.first - before.begin()) << " changed";
  cpu.ax = ax;
  cpu.bx = bx;
  cpu.es = es;
  cpu.es_cache = es_cache;
}

}  // namespace
}  // namespace quarnix::machine
