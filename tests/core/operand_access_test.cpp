// Instruction fetch, effective addresses and operand reads and writes with the protected-mode
// segment checks.

#include <gtest/gtest.h>

#include "cpu_fixture.h"

namespace quarnix::core::testing {
namespace {

class OperandTest : public CpuTest {
 protected:
  // Places code bytes at CS:IP.
  void Code(std::initializer_list<uint8_t> bytes) {
    uint32_t a = cpu.code_base + cpu.ip;
    for (uint8_t b : bytes) Poke8(a++, b);
  }

  ModRM Fetch() {
    ModRM m;
    EXPECT_TRUE(cpu.FetchModrmCheckedStep(m, nullptr, cpu.cs, cpu.ip, 0x8B));
    return m;
  }
};

TEST_F(OperandTest, RealModeAddressesWrapTheOffsetButNotTheWord) {
  SetRealMode(0x1000, 0x0000, 0x3000, 0x0100);
  cpu.ds = 0x2000;
  cpu.ds_cache = CacheOf(0x20000, 0xFFFF, 0x93);
  // [BX+SI] with BX F000h and SI 2000h wraps to offset 1000h.
  cpu.bx = 0xF000;
  cpu.si = 0x2000;
  Code({0x00});  // mod 0 rm 0
  ModRM m = Fetch();
  Poke8(0x21000, 0x5E);
  EXPECT_EQ(cpu.ReadRM8ForStep(m, CPU286::kSegNone, cpu.cs, 0, 0x8A), 0x5E);

  // A word at offset FFFFh: high byte at base + 10000h, not at base + 0; no fault.
  cpu.ea_cache.valid = false;
  cpu.bx = 0xFFFF;
  cpu.si = 0;
  Poke8(0x2FFFF, 0x34);
  Poke8(0x30000, 0x12);
  EXPECT_EQ(cpu.ReadRM16ForStep(m, CPU286::kSegNone, cpu.cs, 0, 0x8B), 0x1234);
  EXPECT_EQ(cpu.state().fault_count, 0u);
}

TEST_F(OperandTest, EffectiveAddressFormsAndDefaultSegments) {
  SetRealMode(0x1000, 0x0000, 0x3000, 0x0100);
  cpu.ds = 0x2000;
  cpu.ds_cache = CacheOf(0x20000, 0xFFFF, 0x93);
  cpu.es = 0x4000;
  cpu.es_cache = Cache{};  // an invalid cache: selector * 16
  cpu.bx = 0x0100;
  cpu.bp = 0x0200;
  cpu.si = 0x0010;
  cpu.di = 0x0020;
  struct Case {
    const char* name;
    std::initializer_list<uint8_t> bytes;  // ModRM and displacement
    int override_index;
    uint32_t linear;
    uint16_t length;
  };
  const Case cases[] = {
      {"[bx+si]", {0x00}, -1, 0x20110, 1},
      {"[bp+di] defaults to SS", {0x03}, -1, 0x30220, 1},
      {"[bp+8] defaults to SS", {0x46, 0x08}, -1, 0x30208, 2},
      {"[bp-128] sign-extends 80h", {0x46, 0x80}, -1, 0x30180, 2},
      {"[1234h] is DS without registers", {0x06, 0x34, 0x12}, -1, 0x21234, 3},
      {"[bx+1000h]", {0x87, 0x00, 0x10}, -1, 0x21100, 3},
      {"ES override with an invalid cache", {0x07}, CPU286::kSegES, 0x40100, 1},
      {"CS override uses code_base", {0x04}, CPU286::kSegCS, 0x10010, 1},
      {"DS override of [bp+si]", {0x02}, CPU286::kSegDS, 0x20210, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    cpu.ip = 0;
    cpu.step_fetched_bytes = 0;
    cpu.ea_cache.valid = false;
    Code(c.bytes);
    const ModRM m = Fetch();
    const CPU286::EffectiveAddressInfo info = cpu.ComputeEffectiveAddressInfo(m, c.override_index);
    EXPECT_EQ(info.linear, c.linear);
    EXPECT_EQ(cpu.ip, c.length);
    EXPECT_EQ(cpu.step_fetched_bytes, c.length);
  }
}

TEST_F(OperandTest, TheAddressIsFormedOncePerStepBeforeAnImmediate) {
  SetRealMode(0x1000, 0x0000, 0x3000, 0x0100);
  cpu.ds = 0x2000;
  cpu.ds_cache = CacheOf(0x20000, 0xFFFF, 0x93);
  // MOV word [bx+si+0300h], 0ABCDh: ModRM 80h, disp16, imm16.
  cpu.bx = 0x0010;
  cpu.si = 0x0001;
  Code({0x80, 0x00, 0x03, 0xCD, 0xAB});
  const ModRM m = Fetch();
  cpu.ComputeEffectiveAddressInfo(m, CPU286::kSegNone);
  uint16_t imm = 0;
  ASSERT_TRUE(cpu.FetchCode16CheckedStep(imm, cpu.cs, 0, 0xC7));
  EXPECT_EQ(imm, 0xABCD);
  // The registers change, the operand does not move (XCHG BX, [BX+SI] relies on it).
  cpu.bx = 0x7777;
  cpu.WriteRM16ForStep(m, imm, CPU286::kSegNone, cpu.cs, 0, 0xC7);
  EXPECT_EQ(Peek16(0x20311), 0xABCD);
  EXPECT_EQ(cpu.ip, 5);
  EXPECT_EQ(cpu.step_fetched_bytes, 5);
}

TEST_F(OperandTest, RegisterOperandsFollowTheEncodingOrder) {
  cpu.ax = 0x1122;
  cpu.cx = 0x3344;
  cpu.dx = 0x5566;
  cpu.bx = 0x7788;
  const uint8_t expected8[] = {0x22, 0x44, 0x66, 0x88, 0x11, 0x33, 0x55, 0x77};
  for (uint8_t rm = 0; rm < 8; ++rm) {
    EXPECT_EQ(cpu.ReadRM8ForStep(ModRM{3, 0, rm}, -1, 0, 0, 0), expected8[rm]) << int{rm};
  }
  cpu.WriteRM8ForStep(ModRM{3, 0, 7}, 0xEE, -1, 0, 0, 0);  // BH
  EXPECT_EQ(cpu.bx, 0xEE88);
  cpu.WriteRM16ForStep(ModRM{3, 0, 4}, 0xBEEF, -1, 0, 0, 0);  // SP
  EXPECT_EQ(cpu.sp, 0xBEEF);
  EXPECT_FALSE(cpu.ea_cache.valid);
}

// Protected mode: which accesses fault, and with what.
TEST_F(OperandTest, ProtectedModeSegmentChecks) {
  EnterProtectedMode();
  struct Case {
    const char* name;
    uint8_t modrm;
    int override_index;
    uint16_t bx, bp, si;
    Cache ds;
    uint16_t ds_selector;
    Cache ss;
    bool word;
    bool write;
    uint8_t fault;  // 0: none
  };
  const Cache ds_limit_fff = CacheOf(kData0Base, 0x0FFF, kData0);
  const Cache down_fff = CacheOf(kData0Base, 0x0FFF, 0x97);  // expand-down writable data
  const Cache ss_small = CacheOf(kStack0Base, 0x0FFF, kData0);
  const Cache full = CacheOf(kData0Base, 0xFFFF, kData0);
  const Cache invalid{};
  const Cache read_only = CacheOf(kData0Base, 0xFFFF, 0x91);
  const Cache down_read_only = CacheOf(kData0Base, 0x0FFF, 0x95);
  const Cache readable_code = CacheOf(kData0Base, 0xFFFF, 0x9B);
  const Cache execute_only = CacheOf(kData0Base, 0xFFFF, 0x99);
  const Case cases[] = {
      {"byte at the limit", 0x07, -1, 0x0FFF, 0, 0, ds_limit_fff, kSelData0, full, false, false, 0},
      {"word at the limit", 0x07, -1, 0x0FFF, 0, 0, ds_limit_fff, kSelData0, full, true, false, 13},
      {"word below the limit", 0x07, -1, 0x0FFE, 0, 0, ds_limit_fff, kSelData0, full, true, true,
       0},
      {"expand-down: byte at the limit", 0x07, -1, 0x0FFF, 0, 0, down_fff, kSelData0, full, false,
       false, 13},
      {"expand-down: byte above it", 0x07, -1, 0x1000, 0, 0, down_fff, kSelData0, full, false, true,
       0},
      {"expand-down: word at FFFEh", 0x07, -1, 0xFFFE, 0, 0, down_fff, kSelData0, full, true, false,
       0},
      {"expand-down: word at FFFFh", 0x07, -1, 0xFFFF, 0, 0, down_fff, kSelData0, full, true, false,
       13},
      {"word at FFFFh of a full segment", 0x07, -1, 0xFFFF, 0, 0, full, kSelData0, full, true,
       false, 13},
      {"[bp+si] beyond SS", 0x02, -1, 0, 0x1000, 0, full, kSelData0, ss_small, false, false, 12},
      {"[bp+si] with a DS override", 0x02, CPU286::kSegDS, 0, 0x1000, 0, ds_limit_fff, kSelData0,
       full, false, false, 13},
      {"[bx+si] with an SS override", 0x00, CPU286::kSegSS, 0x1000, 0, 0, full, kSelData0, ss_small,
       false, true, 12},
      {"null DS with a valid cache", 0x07, -1, 0, 0, 0, CacheOf(0, 0xFFFF, 0), 0x0003, full, false,
       false, 13},
      {"DS with an invalid cache", 0x07, -1, 0x8000, 0, 0, invalid, 0x0000, full, true, true, 0},
      // The segment type: only writable data takes a write; execute-only code refuses a read.
      {"CS override read of readable code", 0x07, CPU286::kSegCS, 0x0010, 0, 0, full, kSelData0,
       full, true, false, 0},
      {"CS override write inside the limit", 0x07, CPU286::kSegCS, 0x0010, 0, 0, full, kSelData0,
       full, true, true, 13},
      {"read of read-only data", 0x07, -1, 0x0010, 0, 0, read_only, kSelData0, full, true, false,
       0},
      {"write to read-only data", 0x07, -1, 0x0010, 0, 0, read_only, kSelData0, full, false, true,
       13},
      {"write to expand-down read-only data", 0x07, -1, 0x1000, 0, 0, down_read_only, kSelData0,
       full, false, true, 13},
      {"read of readable code through DS", 0x07, -1, 0x0010, 0, 0, readable_code, kSelData0, full,
       false, false, 0},
      {"write to readable code through DS", 0x07, -1, 0x0010, 0, 0, readable_code, kSelData0, full,
       true, true, 13},
      {"read of execute-only code through DS", 0x07, -1, 0x0010, 0, 0, execute_only, kSelData0,
       full, false, false, 13},
      {"write to read-only data through SS: #SS", 0x02, -1, 0, 0x0010, 0, full, kSelData0,
       read_only, true, true, 12},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RunAtCpl0();
    cpu.ds = c.ds_selector;
    cpu.ds_cache = c.ds;
    cpu.ss_cache = c.ss;
    cpu.bx = c.bx;
    cpu.bp = c.bp;
    cpu.si = c.si;
    cpu.ea_cache.valid = false;
    const uint64_t faults = cpu.state().fault_count;
    const ModRM m{static_cast<uint8_t>(c.modrm >> 6), 0, static_cast<uint8_t>(c.modrm & 7)};
    const uint16_t start_ip = cpu.ip;
    const bool aborted = Aborts([&] {
      if (c.write) {
        if (c.word) {
          cpu.WriteRM16ForStep(m, 0x4321, c.override_index, kSelCode0, start_ip, 0x89);
        } else {
          cpu.WriteRM8ForStep(m, 0x43, c.override_index, kSelCode0, start_ip, 0x88);
        }
      } else if (c.word) {
        cpu.ReadRM16ForStep(m, c.override_index, kSelCode0, start_ip, 0x8B);
      } else {
        cpu.ReadRM8ForStep(m, c.override_index, kSelCode0, start_ip, 0x8A);
      }
    });
    EXPECT_EQ(aborted, c.fault != 0);
    if (c.fault != 0) {
      const CPUState s = cpu.state();
      EXPECT_EQ(s.fault_count, faults + 1);
      EXPECT_EQ(s.last_fault_vector, c.fault);
      EXPECT_EQ(s.last_fault_error_code, 0);
      EXPECT_TRUE(AtHandler(c.fault));
      // The pushed return address is the faulting instruction, after the error code.
      EXPECT_EQ(StackWord(1), start_ip);
    }
  }
}

TEST_F(OperandTest, AFailedWriteWritesNothing) {
  EnterProtectedMode();
  cpu.ds_cache.limit = 0x0FFF;
  cpu.bx = 0x0FFF;
  Poke16(kData0Base + 0x0FFF, 0x1111);
  EXPECT_TRUE(Aborts([&] {
    cpu.WriteRM16ForStep(ModRM{0, 0, 7}, 0x2222, -1, kSelCode0, 0x100, 0x89);
  }));
  EXPECT_EQ(Peek16(kData0Base + 0x0FFF), 0x1111);
}

TEST_F(OperandTest, ProtectedModeCodeFetchesStayInsideCs) {
  EnterProtectedMode();
  cpu.cs_cache.limit = 0x0100;
  uint8_t byte = 0;
  uint16_t word = 0;

  cpu.ip = 0x0101;
  EXPECT_FALSE(cpu.FetchCode8CheckedStep(byte, kSelCode0, 0x00FC, 0x90));
  EXPECT_EQ(cpu.state().last_fault_vector, 13);
  EXPECT_EQ(StackWord(1), 0x00FC);  // reported at the instruction's first byte

  RunAtCpl0();
  cpu.cs_cache.limit = 0x0100;
  cpu.ip = 0x0100;
  cpu.step_fetched_bytes = 0;
  EXPECT_FALSE(cpu.FetchCode16CheckedStep(word, kSelCode0, 0x00FE, 0xB8));
  EXPECT_EQ(cpu.step_fetched_bytes, 0);

  // A ModRM byte inside the limit whose 16-bit displacement is not.
  RunAtCpl0();
  cpu.cs_cache.limit = 0x0100;
  cpu.ip = 0x0100;
  Poke8(kCode0Base + 0x0100, 0x87);
  ModRM m;
  EXPECT_FALSE(cpu.FetchModrmCheckedStep(m, nullptr, kSelCode0, 0x00FF, 0x8B));
  EXPECT_EQ(cpu.state().last_fault_vector, 13);

  // IP FFFFh: no word fits, even with a limit of FFFFh.
  RunAtCpl0();
  cpu.ip = 0xFFFF;
  EXPECT_FALSE(cpu.FetchCode16CheckedStep(word, kSelCode0, 0xFFFE, 0xB8));

  // A ModRM byte at FFFFh with a displacement: the displacement lies at 10000h, not at 0.
  for (const uint8_t modrm : {0x47, 0x87, 0x06}) {
    SCOPED_TRACE(modrm);
    RunAtCpl0();
    cpu.ip = 0xFFFF;
    Poke8(kCode0Base + 0xFFFF, modrm);
    const uint64_t faults = cpu.state().fault_count;
    EXPECT_FALSE(cpu.FetchModrmCheckedStep(m, nullptr, kSelCode0, 0xFFFE, 0x8B));
    EXPECT_EQ(cpu.state().fault_count, faults + 1);
    EXPECT_EQ(cpu.state().last_fault_vector, 13);
  }
}

TEST_F(OperandTest, ExplicitLimitCheckOfSizeZeroStillRefusesANullSelector) {
  EnterProtectedMode();
  cpu.ds = 0;
  cpu.ds_cache = CacheOf(0, 0xFFFF, 0);
  const CPU286::StepDataSegmentInfo null_ds = cpu.ResolveDataSegmentForRmStep(-1, false);
  EXPECT_TRUE(Aborts([&] {
    cpu.EnforceDataAccessLimitForRmStep(null_ds, 0, 0, CPU286::DataAccess::Read, kSelCode0, 0x100,
                                        0xD7);
  }));
  RunAtCpl0();
  const CPU286::StepDataSegmentInfo ds = cpu.ResolveDataSegmentForRmStep(-1, false);
  EXPECT_FALSE(Aborts([&] {
    cpu.EnforceDataAccessLimitForRmStep(ds, 0xFFFF, 0, CPU286::DataAccess::Read, kSelCode0, 0x100,
                                        0xD7);
  }));
  const CPU286::StepDataSegmentInfo ss = cpu.ResolveDataSegmentForRmStep(CPU286::kSegSS, false);
  EXPECT_TRUE(ss.is_stack);
  EXPECT_EQ(ss.base, kStack0Base);
}

}  // namespace
}  // namespace quarnix::core::testing
