// Guest RAM, the parity table and the bus: A20, memory-mapped regions, ports and the I/O trace.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/bus.h"
#include "core/cpu286_parity.h"
#include "core/memory.h"

namespace {

using quarnix::core::Bus;
using quarnix::core::gParityTable;
using quarnix::core::InitParityTable;
using quarnix::core::PhysicalMemory;

// The boundary above which A20 decides wrapping and construction writes its pattern.
constexpr uint64_t kOneMiB = 0x100000;

// The size is capped at 16 MiB, and construction clears the bytes it keeps. Above 1 MiB it writes
// ((address >> 1) ^ 0xA5) & 0xFF into at most 256 bytes, or up to the end of RAM if that comes
// sooner. For example, 0x100002 gives 0x01 ^ 0xA5 = 0xA4, and 0x1000FF gives 0x7F ^ 0xA5 = 0xDA.
TEST(PhysicalMemory, SizeClearingAndPowerOnPattern) {
  struct Case {
    const char* name;
    uint64_t requested;
    uint64_t size;
    uint32_t pattern_end;  // first address above 1 MiB without the pattern
  };
  const Case cases[] = {
      {"empty", 0, 0, 0x100000},
      {"one MiB", kOneMiB, kOneMiB, 0x100000},
      {"one MiB and 128 bytes", kOneMiB + 128, kOneMiB + 128, 0x100080},
      {"16 MiB", 0x1000000, 0x1000000, 0x100100},
      {"32 MiB is cut to 16", 0x2000000, 0x1000000, 0x100100},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Junk everywhere first: construction clears only the RAM it keeps.
    PhysicalMemory::data_[0] = 0x5A;
    PhysicalMemory::data_[0x100100] = 0x5A;
    PhysicalMemory::data_[0xFFFFFF] = 0x5A;
    PhysicalMemory memory(c.requested);
    EXPECT_EQ(memory.size_, c.size);
    EXPECT_EQ(PhysicalMemory::data_[0], c.size == 0 ? 0x5A : 0x00);
    EXPECT_EQ(PhysicalMemory::data_[0xFFFFFF], c.size == 0x1000000 ? 0x00 : 0x5A);
    if (c.pattern_end > 0x100000) {
      EXPECT_EQ(PhysicalMemory::data_[0x100000], 0xA5);
      EXPECT_EQ(PhysicalMemory::data_[0x100001], 0xA5);
      EXPECT_EQ(PhysicalMemory::data_[0x100002], 0xA4);
      EXPECT_EQ(PhysicalMemory::data_[c.pattern_end - 1], ((c.pattern_end - 1) >> 1 ^ 0xA5) & 0xFF);
    }
    if (c.size == 0x1000000) {
      EXPECT_EQ(PhysicalMemory::data_[0x1000FF], 0xDA);
      EXPECT_EQ(PhysicalMemory::data_[0x100100], 0x00);
    }
  }
}

// The smaller memory leaves the bytes above its size alone, yet a bus over it treats them as
// beyond RAM and reads 0xFF.
TEST(PhysicalMemory, SmallerSecondMemoryKeepsBytesAboveItOutsideRam) {
  PhysicalMemory big(0x200000);
  PhysicalMemory::data_[0x150000] = 0x77;
  PhysicalMemory small(kOneMiB);
  EXPECT_EQ(PhysicalMemory::data_[0x150000], 0x77);
  Bus bus(small);
  bus.a20_mask_ = Bus::kA20OnMask;
  EXPECT_EQ(bus.Read8(0x150000), 0xFF);
}

// A byte with an even number of set bits gives 1, so 0x03 gives 1 and 0x07 gives 0.
TEST(ParityTable, EvenBitCountsGiveOne) {
  InitParityTable();
  for (int i = 0; i < 256; ++i) {
    EXPECT_EQ(gParityTable[i], __builtin_popcount(i) % 2 == 0 ? 1 : 0) << i;
  }
}

// A memory-mapped device that records its accesses.
struct Device {
  uint8_t value = 0x42;
  std::vector<std::string> log;

  static uint8_t Read(uint32_t address, void* context) {
    auto* d = static_cast<Device*>(context);
    d->log.push_back("r" + std::to_string(address));
    return d->value;
  }
  static void Write(uint32_t address, uint8_t value, void* context) {
    static_cast<Device*>(context)->log.push_back("w" + std::to_string(address) + "=" +
                                                 std::to_string(value));
  }
};

// 2 MiB of RAM; A20 starts off here, as the first test shows.
class BusTest : public ::testing::Test {
 protected:
  PhysicalMemory memory{0x200000};
  Bus bus{memory};
};

// With A20 off, 0x100000 masks to 0, so the write lands at address 0 and the pattern byte stays.
TEST_F(BusTest, A20MaskWrapsAtOneMiB) {
  bus.Write8(0x100000, 0x11);
  EXPECT_EQ(PhysicalMemory::data_[0x00000], 0x11);
  EXPECT_EQ(PhysicalMemory::data_[0x100000], 0xA5);  // untouched pattern

  bus.a20_enabled_ = true;
  bus.a20_mask_ = Bus::kA20OnMask;
  bus.Write8(0x100000, 0x22);
  EXPECT_EQ(PhysicalMemory::data_[0x100000], 0x22);
  EXPECT_EQ(PhysicalMemory::data_[0x00000], 0x11);

  // A word at FFFFFh with A20 off takes its high byte from address 0.
  bus.a20_mask_ = Bus::kA20OffMask;
  PhysicalMemory::data_[0xFFFFF] = 0x34;
  // The low byte 0x34 comes from 0xFFFFF and the high byte from the wrapped address 0, which holds
  // 0x11.
  EXPECT_EQ(bus.Read16(0xFFFFF), 0x1134);
}

// Reads past the end of RAM give 0xFF and writes are dropped; a word straddling the end splits the
// same way byte by byte.
TEST_F(BusTest, BeyondRamReadsFFAndDropsWrites) {
  bus.a20_mask_ = Bus::kA20OnMask;
  EXPECT_EQ(bus.Read8(0x200000), 0xFF);
  EXPECT_EQ(bus.Read8(0xFFFFFF), 0xFF);
  bus.Write8(0x200000, 0x12);
  EXPECT_EQ(PhysicalMemory::data_[0x200000], 0x00);
  // A word at the last RAM byte: the RAM byte low, FFh high.
  PhysicalMemory::data_[0x1FFFFF] = 0x5C;
  EXPECT_EQ(bus.Read16(0x1FFFFF), 0xFF5C);
  bus.Write16(0x1FFFFF, 0xABCD);
  EXPECT_EQ(PhysicalMemory::data_[0x1FFFFF], 0xCD);
  EXPECT_EQ(PhysicalMemory::data_[0x200000], 0x00);
}

// Overlapping registrations resolve to the earlier one, and handlers get the full physical
// address: 0xA8000 is 688128, 0xA1234 is 660020 and 0xB0000 is 720896 in the logs.
TEST_F(BusTest, FirstRegisteredRegionWinsAndGetsTheFullAddress) {
  Device first;
  Device second;
  first.value = 0x01;
  second.value = 0x02;
  bus.RegisterMMIO(0xA0000, 0xAFFFF, Device::Read, Device::Write, &first);
  bus.RegisterMMIO(0xA8000, 0xBFFFF, Device::Read, Device::Write, &second);
  EXPECT_EQ(bus.Read8(0xA8000), 0x01);
  EXPECT_EQ(bus.Read8(0xB0000), 0x02);
  bus.Write8(0xA1234, 9);
  EXPECT_EQ(first.log, (std::vector<std::string>{"r688128", "w660020=9"}));
  EXPECT_EQ(second.log, (std::vector<std::string>{"r720896"}));
  // The write to 0xA1234 went to the device, so the RAM beneath stays 0.
  EXPECT_EQ(PhysicalMemory::data_[0xA1234], 0x00);
}

// A region with null handlers still hides RAM: reads give 0xFF and writes are lost.
TEST_F(BusTest, RegionsWithoutHandlersHideRam) {
  PhysicalMemory::data_[0xC0000] = 0x77;
  bus.RegisterMMIO(0xC0000, 0xC0FFF, nullptr, nullptr, nullptr);
  EXPECT_EQ(bus.Read8(0xC0000), 0xFF);
  bus.Write8(0xC0000, 0x11);
  EXPECT_EQ(PhysicalMemory::data_[0xC0000], 0x77);
}

// mmio_min_ and mmio_max_ only bound the window that is searched; the gap at 0xB0000 inside it is
// still RAM.
TEST_F(BusTest, GapsInTheRegionWindowAndBesideARegionAreRam) {
  Device vga;
  bus.RegisterMMIO(0xA0000, 0xAFFFF, Device::Read, Device::Write, &vga);
  bus.RegisterMMIO(0xB8000, 0xBFFFF, Device::Read, Device::Write, &vga);
  EXPECT_EQ(bus.mmio_min_, 0xA0000u);
  EXPECT_EQ(bus.mmio_max_, 0xBFFFFu);
  PhysicalMemory::data_[0xB0000] = 0x33;
  EXPECT_EQ(bus.Read8(0xB0000), 0x33);
  // A one-byte region: its neighbours in the same 4 KiB page stay RAM.
  Device tiny;
  bus.RegisterMMIO(0xD0010, 0xD0010, Device::Read, Device::Write, &tiny);
  bus.Write8(0xD000F, 0x44);
  bus.Write8(0xD0011, 0x55);
  EXPECT_EQ(PhysicalMemory::data_[0xD000F], 0x44);
  EXPECT_EQ(PhysicalMemory::data_[0xD0011], 0x55);
  // The low byte 0x44 is RAM at 0xD000F, and the high byte is tiny's default value 0x42 from the
  // region at 0xD0010.
  EXPECT_EQ(bus.Read16(0xD000F), 0x4244);
  EXPECT_TRUE(vga.log.empty());
}

// Below 1 MiB the accessors go straight to RAM up to the first page that is not plain RAM; the
// end of a RAM smaller than 1 MiB and a region registered low stop that, also for a word that
// straddles them.
TEST(BusDirectAccess, StopsAtTheRamEndAndAtALowRegion) {
  // A RAM size of 0x9080: the word at 0x907F takes 0x34 from RAM and 0xFF past its end, and its
  // high write byte is dropped.
  PhysicalMemory small(0x9080);  // ends inside a page
  Bus bus(small);
  PhysicalMemory::data_[0x9080] = 0x00;
  PhysicalMemory::data_[0x907F] = 0x34;
  EXPECT_EQ(bus.Read16(0x907F), 0xFF34);
  bus.Write16(0x907F, 0xABCD);
  EXPECT_EQ(PhysicalMemory::data_[0x907F], 0xCD);
  EXPECT_EQ(PhysicalMemory::data_[0x9080], 0x00);

  Device d;
  d.value = 0x5A;
  bus.RegisterMMIO(0x4000, 0x4000, Device::Read, Device::Write, &d);
  PhysicalMemory::data_[0x3FFF] = 0x12;
  PhysicalMemory::data_[0x4000] = 0x00;
  // The byte at 0x3FFF comes from RAM (0x12) and the one at 0x4000 from the device (0x5A). On
  // writing 0xBEEF, 0xEF goes to RAM and 0xBE (190) to the device.
  EXPECT_EQ(bus.Read16(0x3FFF), 0x5A12);
  bus.Write16(0x3FFF, 0xBEEF);
  EXPECT_EQ(PhysicalMemory::data_[0x3FFF], 0xEF);
  EXPECT_EQ(PhysicalMemory::data_[0x4000], 0x00);  // the region took the high byte
  EXPECT_EQ(d.log, (std::vector<std::string>{"r16384", "w16384=190"}));
  // RAM below the region's page and beside the region in its page stays RAM.
  bus.Write8(0x4001, 0x66);
  EXPECT_EQ(bus.Read8(0x4001), 0x66);
  EXPECT_EQ(bus.Read16(0x1000), PhysicalMemory::data_[0x1000] | (PhysicalMemory::data_[0x1001] << 8));
}

// The MMIO and port tables are process-wide (mmio_region_count_ is static), so constructing any
// Bus clears earlier registrations. An unhandled port then reads 0xFF.
TEST_F(BusTest, ConstructingABusEmptiesTheProcessWideTables) {
  Device d;
  bus.RegisterMMIO(0xA0000, 0xAFFFF, Device::Read, Device::Write, &d);
  bus.RegisterPIORead(
      0x60, [](uint16_t, void*) -> uint8_t { return 1; }, nullptr);
  Bus again(memory);
  EXPECT_EQ(Bus::mmio_region_count_, 0u);
  EXPECT_EQ(again.Read8(0xA0000), PhysicalMemory::data_[0xA0000]);
  EXPECT_EQ(again.PioRead(0x60), 0xFF);
}

// EXPECT_DEATH runs the 65th registration in a child process, which must exit with the message
// matched here.
TEST_F(BusTest, SixtyFourRegionsFitAndTheNextEndsTheProcess) {
  for (uint32_t i = 0; i < 64; ++i)
    bus.RegisterMMIO(0xE0000 + i, 0xE0000 + i, nullptr, nullptr, nullptr);
  EXPECT_EQ(Bus::mmio_region_count_, 64u);
  EXPECT_DEATH(bus.RegisterMMIO(0xF0000, 0xF0000, nullptr, nullptr, nullptr),
               "Error: Maximum number of MMIO regions \\(64\\) exceeded");
}

// Port handlers and the trace hook, recording the order of calls.
struct PortLog {
  std::vector<std::string> events;
  // All three hooks receive the context, so one PortLog can record handler calls and trace calls
  // in the same sequence.
  static uint8_t Read(uint16_t port, void* context) {
    static_cast<PortLog*>(context)->events.push_back("read " + std::to_string(port));
    return 0x5A;
  }
  static void Write(uint16_t port, uint8_t value, void* context) {
    static_cast<PortLog*>(context)->events.push_back("write " + std::to_string(port) + "=" +
                                                     std::to_string(value));
  }
  static void Trace(bool is_write, bool unhandled, uint16_t port, uint8_t value, uint8_t width,
                    uint16_t cs, uint16_t ip, uint8_t opcode, uint64_t tick,
                    void* context) noexcept {
    static_cast<PortLog*>(context)->events.push_back(
        std::string("trace ") + (is_write ? "w" : "r") + (unhandled ? " unhandled" : "") + " " +
        std::to_string(port) + "=" + std::to_string(value) + " width " + std::to_string(width) +
        " at " + std::to_string(cs) + ":" + std::to_string(ip) + " op " + std::to_string(opcode) +
        " tick " + std::to_string(tick));
  }
};

// A port has one shared context: the later write registration replaced it, so the read handler
// logs into write_side. Port 0x3F8 appears as 1016 in the logs.
TEST_F(BusTest, PortsShareOneContextAndTraceInOrder) {
  PortLog read_side;
  PortLog write_side;
  bus.RegisterPIORead(0x3F8, PortLog::Read, &read_side);
  bus.RegisterPIOWrite(0x3F8, PortLog::Write, &write_side);
  EXPECT_EQ(bus.PioRead(0x3F8), 0x5A);
  EXPECT_TRUE(read_side.events.empty());  // the write registration set the shared context
  EXPECT_EQ(write_side.events, (std::vector<std::string>{"read 1016"}));

  PortLog trace;
  bus.ConfigureIoTrace(PortLog::Trace, &trace);
  bus.io_trace_tick_ = 7;
  // Configuring a hook does not enable tracing; until SetIoTraceEnabled(true), accesses are not
  // traced.
  EXPECT_FALSE(bus.IsIoTraceEnabled());
  bus.PioWrite(0x3F8, 3);
  EXPECT_TRUE(trace.events.empty());

  bus.SetIoTraceEnabled(true);
  write_side.events.clear();
  // The trace hook sees a write before the device does; a read after it.
  PortLog& shared = write_side;
  bus.ConfigureIoTrace(PortLog::Trace, &shared);
  bus.PioWrite(0x3F8, 3);
  bus.PioRead(0x3F8);
  // The CS:IP, opcode and tick come from the bus's trace state; no CPU sets them here, so they
  // read 0:0 and opcode 0, with tick 7 as set above. The read value 0x5A shows as 90.
  EXPECT_EQ(shared.events, (std::vector<std::string>{
                               "trace w 1016=3 width 8 at 0:0 op 0 tick 7",
                               "write 1016=3",
                               "read 1016",
                               "trace r 1016=90 width 8 at 0:0 op 0 tick 7",
                           }));
  shared.events.clear();
  // Port 0x61 (97) has no handlers: the read gives 0xFF (255), and both accesses are traced as
  // unhandled.
  EXPECT_EQ(bus.PioRead(0x61), 0xFF);
  bus.PioWrite(0x61, 1);
  EXPECT_EQ(shared.events, (std::vector<std::string>{
                               "trace r unhandled 97=255 width 8 at 0:0 op 0 tick 7",
                               "trace w unhandled 97=1 width 8 at 0:0 op 0 tick 7",
                           }));
}

// Passes if neither access calls a hook while tracing is on and this bus has no hook configured;
// the read still gives 0xFF.
TEST_F(BusTest, TraceSwitchedOnWithoutAHookDoesNothing) {
  bus.SetIoTraceEnabled(true);
  EXPECT_EQ(bus.PioRead(0x80), 0xFF);
  bus.PioWrite(0x80, 1);
}

}  // namespace
