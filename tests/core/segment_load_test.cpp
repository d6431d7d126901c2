// Segment-register loading with the descriptor checks, the non-faulting lookups, the ENTER
// preflight and the LOADALL table readers.

#include <gtest/gtest.h>

#include "cpu_fixture.h"

namespace quarnix::core::testing {
namespace {

class SegmentTest : public CpuTest {};

TEST_F(SegmentTest, RealModeCachesComeFromTheSelector) {
  Cache c;
  EXPECT_TRUE(cpu.LoadDataSegCacheForSelectorStep(0x1234, c, "DS", 0, 0, 0x8E));
  EXPECT_EQ(c.base, 0x12340u);
  EXPECT_EQ(c.limit, 0xFFFF);
  EXPECT_EQ(c.access, 0x93);
  EXPECT_TRUE(c.valid);
  EXPECT_TRUE(cpu.LoadCodeSegCacheForSelectorStep(0xF000, c, "JMP FAR imm16", 0, 0, 0xEA));
  EXPECT_EQ(c.base, 0xF0000u);
  EXPECT_EQ(c.access, 0x9B);
  EXPECT_TRUE(cpu.LoadStackSegCacheForSelectorStep(0x0003, c, "SS", 0, 0, 0x8E));
  EXPECT_EQ(c.base, 0x30u);
}

TEST_F(SegmentTest, ProtectedModeLoaderChecks) {
  enum Loader { kData, kStack, kCode };
  struct Case {
    const char* name;
    Loader loader;
    uint16_t selector;
    uint8_t access;  // of the descriptor at kSelSpare
    bool cpl3;
    uint8_t fault;  // 0: loads
    uint16_t error_code;
  };
  const Case cases[] = {
      {"DS null loads", kData, 0x0002, kData0, false, 0, 0},
      {"SS null", kStack, 0x0000, kData0, false, 13, 0},
      {"CS null", kCode, 0x0003, kCode0, false, 13, 0},
      {"beyond the GDT", kData, 0x1008, kData0, false, 13, 0x1008},
      {"RPL is not part of the code", kData, 0x100B, kData0, false, 13, 0x1008},
      {"system descriptor absent: #NP first", kData, kSelSpare, 0x02, false, 11, kSelSpare},
      {"data absent into SS: #SS", kStack, kSelSpare, 0x13, false, 12, kSelSpare},
      {"execute-only code into DS", kData, kSelSpare, 0x99, false, 13, kSelSpare},
      {"DPL 0 data at CPL 3", kData, kSelSpare | 3, kData0, true, 13, kSelSpare},
      {"readable conforming code at CPL 3", kData, kSelSpare | 3, kConforming0, true, 0, 0},
      {"read-only data into DS", kData, kSelSpare, 0x91, false, 0, 0},
      {"SS through RPL 3 at CPL 0", kStack, kSelSpare | 3, kData0, false, 13, kSelSpare},
      {"SS read-only", kStack, kSelSpare, 0x91, false, 13, kSelSpare},
      {"SS writable DPL 0", kStack, kSelSpare, kData0, false, 0, 0},
      {"data into CS", kCode, kSelSpare, kData0, false, 13, kSelSpare},
      {"code absent into CS", kCode, kSelSpare, 0x1B, false, 11, kSelSpare},
      {"DPL 3 code has no privilege test in the code loader", kCode, kSelSpare, kCode3, false, 0,
       0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EnterProtectedMode();
    if (c.cpl3) RunAtCpl3();
    SetGdt(kSelSpare, 0x123456, 0x0FFF, c.access);
    Cache out = CacheOf(0xABCD, 0x1111, 0x55);
    const Cache before = out;
    const uint64_t faults = cpu.state().fault_count;
    const uint16_t cs = cpu.cs;
    const uint16_t ip = cpu.ip;
    bool ok = false;
    switch (c.loader) {
      case kData:
        ok = cpu.LoadDataSegCacheForSelectorStep(c.selector, out, "DS", cs, ip, 0x8E);
        break;
      case kStack:
        ok = cpu.LoadStackSegCacheForSelectorStep(c.selector, out, "SS", cs, ip, 0x8E);
        break;
      case kCode:
        ok = cpu.LoadCodeSegCacheForSelectorStep(c.selector, out, "RETF", cs, ip, 0xCB);
        break;
    }
    EXPECT_EQ(ok, c.fault == 0);
    if (c.fault != 0) {
      EXPECT_EQ(cpu.state().fault_count, faults + 1);
      EXPECT_EQ(cpu.state().last_fault_vector, c.fault);
      EXPECT_EQ(cpu.state().last_fault_error_code, c.error_code);
      EXPECT_EQ(out.base, before.base);
      EXPECT_EQ(out.access, before.access);
    } else if (c.selector <= 3) {
      EXPECT_EQ(out.base, 0u);
      EXPECT_EQ(out.access, 0);
      EXPECT_TRUE(out.valid);
    } else {
      EXPECT_EQ(out.base, 0x123456u);
      EXPECT_EQ(out.limit, 0x0FFF);
      EXPECT_EQ(out.access, c.access | 1);
      EXPECT_TRUE(out.valid);
    }
  }
}

TEST_F(SegmentTest, AccessedBitIsWrittenOnceOnTheFirstLoad) {
  EnterProtectedMode();
  SetGdt(kSelSpare, 0x1000, 0xFFFF, 0x92);
  Cache c;
  ASSERT_TRUE(cpu.LoadDataSegCacheForSelectorStep(kSelSpare, c, "ES", cpu.cs, cpu.ip, 0x8E));
  EXPECT_EQ(AccessByte(kGdtBase, kSelSpare), 0x93);
  EXPECT_EQ(c.access, 0x93);
  // A second load writes nothing: a write-watching device over the table sees no access.
  struct Watch {
    int writes = 0;
    static uint8_t Read(uint32_t a, void*) { return PhysicalMemory::data_[a]; }
    static void Write(uint32_t, uint8_t, void* ctx) { ++static_cast<Watch*>(ctx)->writes; }
  } watch;
  bus.RegisterMMIO(kGdtBase, kGdtBase + kGdtLimit, Watch::Read, Watch::Write, &watch);
  ASSERT_TRUE(cpu.LoadDataSegCacheForSelectorStep(kSelSpare, c, "ES", cpu.cs, cpu.ip, 0x8E));
  EXPECT_EQ(watch.writes, 0);
}

TEST_F(SegmentTest, GdtLimitDecidesWhichEntriesExist) {
  EnterProtectedMode();
  cpu.gdtr.limit = 0x17;
  Cache c;
  EXPECT_TRUE(cpu.LoadDataSegCacheForSelectorStep(0x10, c, "DS", cpu.cs, cpu.ip, 0x8E));
  EXPECT_FALSE(cpu.LoadDataSegCacheForSelectorStep(0x1B, c, "DS", cpu.cs, cpu.ip, 0x8E));
  EXPECT_EQ(cpu.state().last_fault_error_code, 0x18);
}

TEST_F(SegmentTest, UsableDataSegmentAfterAnOuterReturn) {
  struct Case {
    const char* name;
    uint16_t selector;
    uint8_t access;
    uint8_t cpl;
    bool usable;
  };
  const Case cases[] = {
      {"null", 0x0000, kData3, 3, false},
      {"DPL 3 data at CPL 3", kSelSpare | 3, kData3, 3, true},
      {"DPL 0 data at CPL 3", kSelSpare | 3, kData0, 3, false},
      {"read-only data", kSelSpare, 0x91, 0, false},
      {"conforming readable code", kSelSpare | 3, kConforming0, 3, true},
      {"execute-only code", kSelSpare, 0x99, 0, false},
      {"not present", kSelSpare, 0x13, 0, false},
      {"RPL 3 above DPL 2", kSelSpare | 3, 0xD3, 2, false},
  };
  EnterProtectedMode();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetGdt(kSelSpare, 0, 0xFFFF, c.access);
    // Without a valid cache the descriptor is read; with one, its access byte is used.
    EXPECT_EQ(cpu.IsDataSegmentUsableAtCpl(c.selector, nullptr, c.cpl), c.usable);
    const Cache cached = CacheOf(0, 0xFFFF, c.access);
    EXPECT_EQ(cpu.IsDataSegmentUsableAtCpl(c.selector, &cached, c.cpl), c.usable);
  }
}

TEST_F(SegmentTest, NonFaultingLookupAndDirectTransferRule) {
  EnterProtectedMode();
  Cache c;
  uint32_t address = 0;
  EXPECT_FALSE(cpu.LoadDescForNonfaultingVisibilityCheckStep(0x0104, c, "LAR", &address));
  EXPECT_FALSE(cpu.LoadDescForNonfaultingVisibilityCheckStep(0x2000, c, "LSL", &address));
  EXPECT_TRUE(cpu.LoadDescForNonfaultingVisibilityCheckStep(kSelTss, c, "LAR", &address));
  EXPECT_EQ(c.access, kBusyTss);
  EXPECT_EQ(address, kGdtBase + kSelTss);
  EXPECT_EQ(cpu.state().fault_count, 0u);

  const Cache conforming = CacheOf(0, 0xFFFF, kConforming0);
  EXPECT_FALSE(cpu.ValidateDirectCodeTransferStep(kSelConforming0 | 3, conforming, "JMP", kSelCode0,
                                                  0x100, 0xEA));
  EXPECT_EQ(cpu.state().last_fault_error_code, kSelConforming0);
  RunAtCpl0();
  EXPECT_TRUE(cpu.ValidateDirectCodeTransferStep(kSelConforming0, conforming, "JMP", kSelCode0,
                                                 0x100, 0xEA));
  const Cache dpl3 = CacheOf(0, 0xFFFF, kCode3);
  EXPECT_FALSE(cpu.ValidateDirectCodeTransferStep(kSelCode3, dpl3, "JMP", kSelCode0, 0x100, 0xEA));
}

TEST_F(SegmentTest, EnterPreflightTestsEveryStackWord) {
  struct Case {
    const char* name;
    uint16_t limit;
    bool expand_down;
    uint16_t sp, bp;
    uint16_t frame;
    uint8_t level;
    bool ok;
  };
  const Case cases[] = {
      {"ENTER 0,0 with SP 0", 0xFFFF, false, 0x0000, 0, 0, 0, true},
      {"ENTER 0,0 with SP 0 and limit FFFDh", 0xFFFD, false, 0x0000, 0, 0, 0, false},
      {"expand-down, area above the limit", 0x1000, true, 0x1014, 0, 0x10, 0, true},
      {"expand-down, area reaching the limit", 0x1000, true, 0x1010, 0, 0x10, 0, false},
      {"level 3 reads outer frames below BP", 0x0FFF, false, 0x0800, 0x1002, 0, 3, false},
      {"level 3 inside the segment", 0x0FFF, false, 0x0800, 0x0900, 4, 3, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EnterProtectedMode();
    cpu.ss_cache = CacheOf(kStack0Base, c.limit, c.expand_down ? 0x97 : kData0);
    cpu.sp = c.sp;
    cpu.bp = c.bp;
    const uint64_t faults = cpu.state().fault_count;
    EXPECT_EQ(cpu.PreflightEnterStackStep(c.frame, c.level, kSelCode0, 0x100, 0xC8), c.ok);
    EXPECT_EQ(cpu.state().fault_count, faults + (c.ok ? 0 : 1));
    if (!c.ok) {
      EXPECT_EQ(cpu.state().last_fault_vector, 12);
    }
  }
}

TEST_F(SegmentTest, LoadallEntriesReadTheirBytesInOrder) {
  Poke8(0x836, 0x00);
  Poke8(0x837, 0x00);
  Poke8(0x838, 0x10);
  Poke8(0x839, 0x00);  // access 0 still gives a valid cache
  Poke16(0x83A, 0x1234);
  Cache c = CacheOf(0xFFFFFFFF, 0, 0xFF);
  cpu.ReadLoadallDescEntry(&bus, 0x836, c);
  EXPECT_EQ(c.base, 0x100000u);
  EXPECT_EQ(c.access, 0);
  EXPECT_EQ(c.limit, 0x1234);
  EXPECT_TRUE(c.valid);

  // Byte 3 of a table entry is never read: a device there would see it.
  struct Counter {
    int reads = 0;
    static uint8_t Read(uint32_t, void* ctx) {
      ++static_cast<Counter*>(ctx)->reads;
      return 0xEE;
    }
  } counter;
  bus.RegisterMMIO(0x857, 0x857, Counter::Read, nullptr, &counter);
  Poke16(0x854, 0x5678);
  Poke8(0x856, 0x09);
  Poke16(0x858, 0x00FF);
  CPU286::DescTableReg ldt;
  cpu.ReadLoadallDtReg(&bus, 0x854, ldt);
  EXPECT_EQ(ldt.base, 0x095678u);
  EXPECT_EQ(ldt.limit, 0x00FF);
  EXPECT_EQ(counter.reads, 0);
  EXPECT_EQ(ReadWord(&bus, 0x858), 0x00FF);
  EXPECT_EQ(ReadWord(nullptr, 0x858), 0);
}

}  // namespace
}  // namespace quarnix::core::testing
