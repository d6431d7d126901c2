// With QUARNIX_POISON_EMPTY_BIOS_STUBS the host overwrites an empty handler that a program
// calls with an invalid opcode. Every unserved vector has a stub of its own, so only the one
// called is hit, and the vectors the ROM calls itself never look empty.

#include <cstdlib>

#include "tests/bios/rom_fixture.h"

namespace quarnix::bios::testing {
namespace {

using RomPoison = RomTest;

TEST_F(RomPoison, OnlyTheCalledStubIsPoisoned) {
  // Read once per process, at the first interrupt the host looks at.
  setenv("QUARNIX_POISON_EMPTY_BIOS_STUBS", "1", 1);
  BootFromFloppy(R"(
        xor ax, ax
        mov ds, ax
        sti
        mov cx, 3                       ; timer ticks: INT 1Ch goes through the host's check
sleep:  hlt
        loop sleep
        mov byte [RESULTS], 1
        int 0x60
        mov byte [RESULTS], 2           ; not reached: the poisoned stub faults for ever
        STOP
)");
  ASSERT_TRUE(RunUntil([&] { return Byte(kResults) == 1; }, 20'000'000));
  Run(200'000);
  const RomSymbols& symbols = RomSymbols::Get();
  auto rom = [&](const std::string& name, int i) { return Byte(0xF0000 + symbols[name] + i); };
  EXPECT_EQ(Byte(kResults), 1);
  EXPECT_EQ(rom("stub_96", 0), 0x0F);
  EXPECT_EQ(rom("stub_96", 1), 0x0B);
  EXPECT_GT(machine_->GetCPUState().invalid_fault_count, 0u);
  for (const char* intact : {"stub_95", "stub_97"}) {
    EXPECT_EQ(rom(intact, 0), 0x90) << intact;
    EXPECT_EQ(rom(intact, 1), 0xCF) << intact;
  }
  EXPECT_EQ(rom("int1c_user_tick", 0), 0x90);
  EXPECT_EQ(rom("int1c_user_tick", 2), 0xCF);
}

}  // namespace
}  // namespace quarnix::bios::testing
