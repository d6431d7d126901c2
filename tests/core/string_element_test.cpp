// One element of MOVS, CMPS, LODS, STOS, SCAS, INS and OUTS: data movement, flags, the index
// step, the protected-mode checks and the port and trace order.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cpu_fixture.h"

namespace quarnix::core::testing {
namespace {

// Calls the one-element string helpers directly instead of through Step, so each test sets
// segments and indices itself. The arguments after the override are 1000h, 0 and the opcode in
// real mode, and kSelCode0, 100h and the opcode in protected mode.
class StringTest : public CpuTest {
 protected:
  void RealModeSegments() {
    SetRealMode(0x1000, 0x0000, 0x3000, 0x0100);
    // DS and ES sit at bases 20000h and 40000h, so a peek at 2xxxxh or 4xxxxh shows which segment
    // an access used.
    cpu.ds = 0x2000;
    cpu.ds_cache = CacheOf(0x20000, 0xFFFF, 0x93);
    cpu.es = 0x4000;
    cpu.es_cache = CacheOf(0x40000, 0xFFFF, 0x93);
  }

  // The callbacks are registered with a null context, so they share this function-local log. It
  // outlives each test, which is why TracePorts clears it.
  static std::vector<std::string>& Log() {
    static std::vector<std::string> log;
    return log;
  }
  static uint8_t PortRead(uint16_t port, void*) {
    Log().push_back("in " + std::to_string(port));
    // Low byte of the port XOR 80h: port FFFFh gives 7Fh and port 0 gives 80h.
    return static_cast<uint8_t>(port & 0xFF) ^ 0x80;
  }
  static void PortWrite(uint16_t port, uint8_t value, void*) {
    Log().push_back("out " + std::to_string(port) + "=" + std::to_string(value));
  }
  static void Trace(bool is_write, bool, uint16_t port, uint8_t value, uint8_t, uint16_t, uint16_t,
                    uint8_t, uint64_t, void*) noexcept {
    // Port and value are in decimal, as the expected strings show ("in 65535").
    Log().push_back(std::string("trace ") + (is_write ? "out " : "in ") + std::to_string(port) +
                    "=" + std::to_string(value));
  }
  void TracePorts() {
    Log().clear();
    bus.ConfigureIoTrace(Trace, nullptr);
    bus.SetIoTraceEnabled(true);
  }
};

TEST_F(StringTest, MovsCopiesAndStepsBothIndicesByTheDirectionFlag) {
  RealModeSegments();
  Poke8(0x20000, 0xAB);
  cpu.df = 1;
  cpu.si = 0;
  cpu.di = 0;
  // With DF set both indices fall, and 0 wraps to FFFFh within 16 bits; an override of -1 reads
  // the source through DS at 20000h.
  cpu.Movs8CheckedStep(-1, 0x1000, 0, 0xA4);
  EXPECT_EQ(Peek8(0x40000), 0xAB);
  EXPECT_EQ(cpu.si, 0xFFFF);
  EXPECT_EQ(cpu.di, 0xFFFF);

  // A word at SI FFFFh: its high byte comes from base + 10000h.
  cpu.df = 0;
  // The low byte comes from 2FFFFh and the high byte from 30000h, not wrapped back to 20000h; SI
  // then rises by 2 to 0001h.
  cpu.si = 0xFFFF;
  cpu.di = 0x0010;
  Poke8(0x2FFFF, 0x34);
  Poke8(0x30000, 0x12);
  cpu.Movs16CheckedStep(CPU286::kSegNone, 0x1000, 0, 0xA5);
  EXPECT_EQ(Peek16(0x40010), 0x1234);
  EXPECT_EQ(cpu.si, 0x0001);
  EXPECT_EQ(cpu.di, 0x0012);

  // An SS override moves the source; the destination stays ES.
  Poke8(0x30005, 0x77);
  cpu.si = 5;
  cpu.di = 0x20;
  // The source lands at 30005h, so the SS that RealModeSegments leaves has base 30000h.
  cpu.Movs8CheckedStep(CPU286::kSegSS, 0x1000, 0, 0xA4);
  EXPECT_EQ(Peek8(0x40020), 0x77);
}

TEST_F(StringTest, LodsAndStosUseTheAccumulator) {
  RealModeSegments();
  Poke16(0x20000, 0xBEEF);
  cpu.ax = 0x1100;
  cpu.si = 0;
  cpu.Lods8CheckedStep(-1, 0x1000, 0, 0xAC);
  // LODSB replaces only AL: 1100h with EFh loaded gives 11EFh.
  EXPECT_EQ(cpu.ax, 0x11EF);
  EXPECT_EQ(cpu.si, 1);
  cpu.si = 0;
  cpu.Lods16CheckedStep(-1, 0x1000, 0, 0xAD);
  EXPECT_EQ(cpu.ax, 0xBEEF);
  EXPECT_EQ(cpu.si, 2);
  cpu.di = 0x30;
  cpu.Stos16CheckedStep(0x1000, 0, 0xAB);
  // STOSW writes EFh BEh at 30h and 31h, STOSB writes EFh at 32h; DI goes 30h, 32h, 33h and SI is
  // not touched.
  cpu.Stos8CheckedStep(0x1000, 0, 0xAA);
  EXPECT_EQ(Peek16(0x40030), 0xBEEF);
  EXPECT_EQ(Peek8(0x40032), 0xEF);
  EXPECT_EQ(cpu.di, 0x33);
  EXPECT_EQ(cpu.si, 2);
}

TEST_F(StringTest, CompareFlagsAreThoseOfTheSubtraction) {
  struct Case {
    const char* name;
    bool scas;
    bool word;
    uint16_t a;  // source or accumulator
    uint16_t b;  // destination
    uint8_t cf, zf, sf, of, af, pf;
  };
  // CMPSW 8000h - 0001h = 7FFFh: sign flips, so OF; low nibble 0 - 1 borrows, so AF; low byte FFh
  // has eight ones, so PF. SCASB 10h - 20h = F0h borrows (CF, SF) with four ones (PF) and no
  // nibble borrow.
  const Case cases[] = {
      {"SCASB 10h - 20h", true, false, 0x10, 0x20, 1, 0, 1, 0, 0, 1},
      {"CMPSW 8000h - 0001h", false, true, 0x8000, 0x0001, 0, 0, 0, 1, 1, 1},
      {"CMPSB equal", false, false, 0x5A, 0x5A, 0, 1, 0, 0, 0, 1},
      {"SCASW borrow", true, true, 0x0001, 0x0002, 1, 0, 1, 0, 1, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RealModeSegments();
    cpu.si = 0x10;
    cpu.di = 0x20;
    Poke16(0x20010, c.a);
    Poke16(0x40020, c.b);
    // Putting the same value in AX and at DS:SI lets one table serve SCAS, which compares AX, and
    // CMPS, which compares DS:SI, both against ES:DI.
    cpu.ax = c.a;
    cpu.tf = cpu.if_flag = cpu.df = 0;
    if (c.scas) {
      c.word ? cpu.Scas16CheckedStep(0x1000, 0, 0xAF) : cpu.Scas8CheckedStep(0x1000, 0, 0xAE);
      // SCAS reads only ES:DI, so SI stays.
      EXPECT_EQ(cpu.si, 0x10);
    } else {
      c.word ? cpu.Cmps16CheckedStep(-1, 0x1000, 0, 0xA7)
             : cpu.Cmps8CheckedStep(-1, 0x1000, 0, 0xA6);
      EXPECT_EQ(cpu.si, c.word ? 0x12 : 0x11);
    }
    EXPECT_EQ(cpu.di, c.word ? 0x22 : 0x21);
    EXPECT_EQ(cpu.cf, c.cf);
    EXPECT_EQ(cpu.zf, c.zf);
    EXPECT_EQ(cpu.sf, c.sf);
    EXPECT_EQ(cpu.of, c.of);
    EXPECT_EQ(cpu.af, c.af);
    EXPECT_EQ(cpu.pf, c.pf);
  }
}

TEST_F(StringTest, PortElementsReadAndWriteLowByteFirstWithTheirTraces) {
  RealModeSegments();
  bus.RegisterPIORead(0xFFFF, PortRead, nullptr);
  bus.RegisterPIORead(0x0000, PortRead, nullptr);
  bus.RegisterPIOWrite(0x0300, PortWrite, nullptr);
  bus.RegisterPIOWrite(0x0301, PortWrite, nullptr);
  TracePorts();
  cpu.dx = 0xFFFF;
  cpu.di = 0x40;
  // A word input at DX FFFFh reads FFFFh, then port 0 as the next port, low byte first: 7Fh and
  // 80h make 807Fh.
  cpu.Ins16CheckedStep(0x1000, 0, 0x6D);
  EXPECT_EQ(Peek16(0x40040), 0x807F);
  EXPECT_EQ(cpu.di, 0x42);

  cpu.dx = 0x0300;
  cpu.si = 0x50;
  Poke16(0x20050, 0x2211);
  cpu.Outs16CheckedStep(-1, 0x1000, 0, 0x6F);
  EXPECT_EQ(cpu.si, 0x52);
  // On input the handler runs before its trace; on output the trace comes first.
  EXPECT_EQ(Log(), (std::vector<std::string>{"in 65535", "trace in 65535=127", "in 0",
                                             "trace in 0=128", "trace out 768=17", "out 768=17",
                                             "trace out 769=34", "out 769=34"}));

  // A port without a handler reads FFh.
  cpu.dx = 0x1234;
  cpu.di = 0x60;
  cpu.Ins8CheckedStep(0x1000, 0, 0x6C);
  EXPECT_EQ(Peek8(0x40060), 0xFF);
}

// Protected mode: the checks come before any access, the source's first; a fault leaves the
// indices, the flags, memory and the ports untouched.
TEST_F(StringTest, ProtectedModeChecksBeforeAnyAccess) {
  EnterProtectedMode();
  struct Case {
    const char* name;
    uint8_t opcode;
    int override_index;
    uint16_t si, di;
    uint16_t es_selector;
    uint8_t fault;
  };
  // With SS and DS both limited to 0FFFh, the CMPSW word at 0FFFh needs byte 1000h and faults 13.
  // The MOVSB case expects 12, the SS source's vector, not 13 for ES.
  const Case cases[] = {
      {"CMPSW with SI at the limit", 0xA7, -1, 0x0FFF, 0x0000, kSelData0, 13},
      {"LODSB beyond SS", 0xAC, CPU286::kSegSS, 0x1000, 0, kSelData0, 12},
      {"LODSB beyond DS", 0xAC, -1, 0x1000, 0, kSelData0, 13},
      {"STOSB through a null ES", 0xAA, -1, 0, 0, 0x0000, 13},
      {"MOVSB both out of range reports the source", 0xA4, CPU286::kSegSS, 0x1000, 0x1000,
       kSelData0, 12},
      {"INSB beyond ES", 0x6C, -1, 0, 0x1000, kSelData0, 13},
      {"OUTSB beyond DS", 0x6E, -1, 0x1000, 0, kSelData0, 13},
  };
  bus.RegisterPIORead(0x0060, PortRead, nullptr);
  bus.RegisterPIOWrite(0x0060, PortWrite, nullptr);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RunAtCpl0();
    cpu.ds_cache.limit = 0x0FFF;
    cpu.es = c.es_selector;
    // Selectors 0 to 3 get an empty cache with access 0, the rest the data cache at kData0Base
    // limited to 0FFFh.
    cpu.es_cache = c.es_selector <= 3 ? CacheOf(0, 0xFFFF, 0) : CacheOf(kData0Base, 0x0FFF, kData0);
    cpu.ss_cache.limit = 0x0FFF;
    cpu.si = c.si;
    cpu.di = c.di;
    cpu.dx = 0x0060;
    // ZF set and 99h at the last byte in range are markers: if either changes after a fault, a
    // compare ran or a store went through.
    cpu.zf = 1;
    Poke8(kData0Base + 0x0FFF, 0x99);
    TracePorts();
    const bool aborted = Aborts([&] {
      switch (c.opcode) {
        case 0xA4:
          cpu.Movs8CheckedStep(c.override_index, kSelCode0, 0x100, c.opcode);
          break;
        case 0xA7:
          cpu.Cmps16CheckedStep(c.override_index, kSelCode0, 0x100, c.opcode);
          break;
        case 0xAA:
          cpu.Stos8CheckedStep(kSelCode0, 0x100, c.opcode);
          break;
        case 0xAC:
          cpu.Lods8CheckedStep(c.override_index, kSelCode0, 0x100, c.opcode);
          break;
        case 0x6C:
          cpu.Ins8CheckedStep(kSelCode0, 0x100, c.opcode);
          break;
        default:
          cpu.Outs8CheckedStep(c.override_index, kSelCode0, 0x100, c.opcode);
          break;
      }
    });
    // The case passes only if the helper call aborts with the expected vector in
    // last_fault_vector.
    EXPECT_TRUE(aborted);
    EXPECT_EQ(cpu.state().last_fault_vector, c.fault);
    EXPECT_EQ(cpu.si, c.si);
    EXPECT_EQ(cpu.di, c.di);
    EXPECT_EQ(cpu.zf, 1);
    EXPECT_TRUE(Log().empty());
    EXPECT_EQ(Peek8(kData0Base + 0x0FFF), 0x99);
  }
  // Turns tracing off again, since Trace writes into the shared static log.
  bus.SetIoTraceEnabled(false);
}

}  // namespace
}  // namespace quarnix::core::testing
