#include <gtest/gtest.h>

#include "bios_fixture.h"
#include "machine/machine_tracing.h"
#include "machine/shutdown_resume.h"

// Nothing the guest passes to a host service reaches host memory unchecked: far pointers,
// lengths, counts, pages and drive numbers at their extremes, on a machine with 512 KiB of RAM
// so that most of them point beyond it. Run under the address sanitizer this shows the host
// stays within its buffers; the expectations show the services still answer sensibly.

namespace quarnix::machine {
namespace {

using testing::BiosTest;

class GuestBoundsTest : public BiosTest {
 protected:
  void SetUp() override {
    BiosTest::SetUp();
    Rebuild(512 * 1024);
  }
  void Regs(uint16_t ax, uint16_t bx, uint16_t cx, uint16_t dx, uint16_t es, uint16_t si = 0) {
    cpu().ax = ax;
    cpu().bx = bx;
    cpu().cx = cx;
    cpu().dx = dx;
    cpu().si = si;
    cpu().di = si;
    Seg(core::CPU286::kSegES, es);
  }
};

TEST_F(GuestBoundsTest, ExtremeRegistersReachNoHostMemory) {
  struct Case {
    const char* name;
    uint8_t vector;
    uint16_t ax, bx, cx, dx, es, si;
  };
  const Case cases[] = {
      {"video cursor of page FFh", 0x10, 0x0200, 0xFF00, 0, 0xFFFF, 0, 0},
      {"video show page FFh", 0x10, 0x05FF, 0, 0, 0, 0, 0},
      {"video read on page FFh", 0x10, 0x0800, 0xFF00, 0, 0, 0, 0},
      {"video write 65535 cells", 0x10, 0x0941, 0xFF1F, 0xFFFF, 0, 0, 0},
      {"video palette table at FFFF:FFFF", 0x10, 0x1002, 0, 0, 0xFFFF, 0xFFFF, 0},
      {"block move table beyond RAM", 0x15, 0x8700, 0, 0xFFFF, 0, 0xFFFF, 0xFFF0},
      {"mouse state saved to FFFF:FFF0", 0x33, 0x0016, 0, 0, 0xFFF0, 0xFFFF, 0},
      {"mouse state read from FFFF:FFF0", 0x33, 0x0017, 0, 0, 0xFFF0, 0xFFFF, 0},
      {"disk read from drive FFh", 0x13, 0x0201, 0, 0x0001, 0x00FF, 0, 0},
      {"disk parameters of drive 82h", 0x13, 0x0800, 0, 0, 0x0082, 0, 0},
      {"floppy read of 127 sectors beyond RAM", 0x13, 0x027F, 0x0010, 0x0001, 0x0000, 0xFFFF, 0},
      {"DOS exit of PSP FFFFh", 0x21, 0x4C00, 0, 0, 0, 0, 0},
      {"INT 2Fh with its vector at FFFF:FFFF", 0x2F, 0x1607, 0x0015, 0, 0, 0, 0},
  };
  WriteFile("a.img", std::vector<uint8_t>(1474560, 0xE5));
  ASSERT_TRUE(machine_->AttachFloppyImage((dir_ / "a.img").string(), true));
  SetVector(0x13, 0xF000, 0xE3FE);  // the disk service in the host
  SetVector(0x2F, 0xFFFF, 0xFFFF);  // chain pointer beyond RAM
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ParkCpu();
    Seg(core::CPU286::kSegDS, 0xFFFF);
    Regs(c.ax, c.bx, c.cx, c.dx, c.es, c.si);
    Int(c.vector);
  }
  // Drive numbers without a disk answer "no such drive".
  Regs(0x0201, 0, 1, 0x00FF, 0);
  ASSERT_TRUE(Int(0x13));
  EXPECT_EQ(cpu().cf, 1);
  Regs(0x1500, 0, 0, 0x0081, 0);
  ASSERT_TRUE(Int(0x13));
  EXPECT_EQ(cpu().ax >> 8, 0);  // AH=15h: no such drive
}

TEST_F(GuestBoundsTest, HandlerStackAndFramesBeyondRam) {
  // A mouse handler call whose stack lies beyond RAM pushes nothing into the host.
  MouseState& ms = impl().mouse;
  ms.user_callback_seg = 0x1000;
  ms.user_callback_mask = 0x0002;
  Seg(core::CPU286::kSegSS, 0xFFFF);
  cpu().sp = 0x0001;
  machine_->InjectMouseButtons(0x01);
  EXPECT_TRUE(InvokeMouseUserCallback(&ctx()));
  EXPECT_EQ(cpu().cs, 0x1000);

  // A shutdown frame named beyond RAM is refused.
  machine_->WriteMemory(0x467, {0xFF, 0xFF, 0xFF, 0xFF});
  impl().cmos.WriteRegister(0x0F, 0x09);
  EXPECT_FALSE(MachineShutdownHook(&cpu(), &impl().shutdown));

  // DOS structures are searched and never written outside RAM.
  EXPECT_FALSE(RefreshDosDriveState(&impl().memory, &impl().dos_cds, 0x81));
  EXPECT_TRUE(FindDosDrivesOnUnit(&impl().memory, &impl().dos_cds, 0x81).empty());
  impl().dos_cds = DosCdsCache{true, 0x7FFF0, 88, 26, 0x7FFF0};
  EXPECT_FALSE(InvalidateCachedDosDriveCds(&impl().memory, &impl().dos_cds, 3));

  // Trace readers stop at RAM's end.
  Poke(0x7FFFE, {'h', 'i'});
  EXPECT_EQ(ReadTraceAsciiz(impl().memory, 0x7FFF, 0x000E, 8), "hi......");
  EXPECT_EQ(ReadTraceDosCommandTail(impl().memory, 0xFFFF, 0x0000), "");
}

}  // namespace
}  // namespace quarnix::machine
