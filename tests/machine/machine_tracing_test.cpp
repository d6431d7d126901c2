#include "machine/machine_tracing.h"

#include <gtest/gtest.h>

#include "bios_fixture.h"

// The readers of guest text behind the machine's trace points.

namespace quarnix::machine {
namespace {

using testing::BiosTest;

TEST(MachineTracing, ContainsAsciiNoCase) {
  struct Case {
    const char* text;
    const char* needle;
    bool found;
  };
  const Case cases[] = {{"C:\\FREEDOS\\BIN\\MEM.EXE", "mem.exe", true},
                        {"command.com", "MAND.C", true},
                        {"abc", "abcd", false},
                        {"abc", "", false},
                        {nullptr, "a", false},
                        {"abc", nullptr, false}};
  for (const Case& c : cases)
    EXPECT_EQ(ContainsAsciiNoCase(c.text, c.needle), c.found) << (c.needle ? c.needle : "null");
  EXPECT_FALSE(TraceInt10Enabled());
  EXPECT_EQ(TraceInt21GetCurrentPspOr(0x1234), 0x1234);
}

TEST_F(BiosTest, TraceReadersOfDosStructures) {
  // PSP at 2000h: command tail at 80h, environment at segment 3000h, then the program path.
  Poke(0x20080, {5, ' ', 'A', ':', 0x01, 'x'});
  PokeWord(0x2002C, 0x3000);
  const char env[] = "PATH=A:\\\0\0\x01\0A:\\MEM.EXE";
  Poke(0x30000, std::vector<uint8_t>(env, env + sizeof env));
  EXPECT_EQ(ReadTraceDosCommandTail(impl().memory, 0x2000, 0x0080), " A:.x");
  EXPECT_EQ(ReadTracePspImagePath(impl().memory, 0x2000), "A:\\MEM.EXE");
  EXPECT_EQ(ReadTraceAsciiz(impl().memory, 0x3000, 0, 4), "PATH");
}

}  // namespace
}  // namespace quarnix::machine
