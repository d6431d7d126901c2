// Repeated string instructions (one element per step, the rewind to the first prefix, the
// clocks of each case) and the port instructions (port tables, word halves, the I/O trace).

#include <string>
#include <vector>

#include "tests/core/step/step_fixture.h"

namespace quarnix::core::testing {
namespace {

using StringTest = StepTest;

TEST_F(StringTest, RepMovsbMovesOneElementPerStep) {
  for (uint16_t i = 0; i < 3; ++i) Poke8(DataLinear(0x10 + i), static_cast<uint8_t>(0xA0 + i));
  cpu.si = 0x10;
  cpu.di = 0x80;
  cpu.cx = 3;
  Code({0xF3, 0xA4});
  const uint64_t instructions = cpu.state_.instruction_seq;
  EXPECT_EQ(StepClocks(), 8u);
  EXPECT_EQ(cpu.ip, kCodeOffset);  // back at the prefix
  EXPECT_TRUE(cpu.rep_active);
  EXPECT_EQ(StepClocks(), 4u);
  EXPECT_EQ(cpu.ip, kCodeOffset);
  EXPECT_EQ(StepClocks(), 4u);
  EXPECT_EQ(cpu.ip, kCodeOffset + 2);
  EXPECT_FALSE(cpu.rep_active);
  EXPECT_EQ(cpu.cx, 0);
  EXPECT_EQ(cpu.state_.instruction_seq, instructions + 3);
  for (uint16_t i = 0; i < 3; ++i) EXPECT_EQ(Peek8(DataLinear(0x80 + i)), 0xA0 + i);
}

// Operands outside plain RAM below 1 MiB: a source that wraps at 1 MiB with A20 off and a
// destination in a memory-mapped region, through every step of the repetition.
TEST_F(StringTest, RepeatedElementsReachRegionsAndWrapAtOneMiB) {
  struct Device {
    std::vector<uint32_t> written;
    static uint8_t Read(uint32_t, void*) { return 0xEE; }
    static void Write(uint32_t address, uint8_t value, void* context) {
      static_cast<Device*>(context)->written.push_back(address << 8 | value);
    }
  } device;
  bus.RegisterMMIO(0xA0000, 0xAFFFF, Device::Read, Device::Write, &device);
  for (uint8_t i = 0; i < 3; ++i) Poke8(0x0000E + i, static_cast<uint8_t>(0x51 + i));
  cpu.ds = 0xFFFF;  // FFFF:001E is linear 10000Eh, 0000Eh with A20 off
  cpu.ds_cache = Cache{0xFFFF0, 0xFFFF, 0x93, true};
  cpu.es = 0xA000;
  cpu.es_cache = Cache{0xA0000, 0xFFFF, 0x93, true};
  cpu.si = 0x001E;
  cpu.di = 0x0010;
  cpu.cx = 3;
  Code({0xF3, 0xA4, 0xF3, 0xAC});  // REP MOVSB; REP LODSB
  EXPECT_EQ(StepClocks(), 8u);
  EXPECT_EQ(StepClocks(), 4u);
  EXPECT_EQ(StepClocks(), 4u);
  EXPECT_EQ(device.written, (std::vector<uint32_t>{0xA001051, 0xA001152, 0xA001253}));
  EXPECT_EQ(cpu.ip, kCodeOffset + 2);

  cpu.ds = cpu.es;
  cpu.ds_cache = cpu.es_cache;
  cpu.si = 0;
  cpu.cx = 2;
  EXPECT_EQ(StepClocks(), 4u);
  EXPECT_EQ(StepClocks(), 4u);
  EXPECT_EQ(cpu.ax & 0xFF, 0xEE);  // read through the region
  EXPECT_EQ(cpu.ip, kCodeOffset + 4);
}

TEST_F(StringTest, ClocksAndStopConditionsOfEachForm) {
  struct Case {
    const char* name;
    std::vector<uint8_t> code;
    uint16_t cx;
    uint8_t al;
    std::vector<uint64_t> clocks;  // per step until the instruction is done
    uint16_t cx_after;
  };
  // DS:0 holds 11h 22h 33h 44h 55h, ES = DS.
  const Case cases[] = {
      {"REP MOVSB, CX = 0", {0xF3, 0xA4}, 0, 0, {4}, 0},
      {"REP LODSB, CX = 0", {0xF3, 0xAC}, 0, 0, {1}, 0},
      {"REP LODSW, CX = 2", {0xF3, 0xAD}, 2, 0, {4, 4}, 0},
      {"REP STOSB, CX = 2", {0xF3, 0xAA}, 2, 0, {7, 3}, 0},
      {"MOVSB", {0xA4}, 9, 0, {5}, 9},
      {"REPNE SCASB finds AL first", {0xF2, 0xAE}, 5, 0x11, {13}, 4},
      {"REPE SCASB stops at a difference", {0xF3, 0xAE}, 5, 0x11, {13, 8}, 3},
      {"F2h repeats MOVS like F3h", {0xF2, 0xA4}, 2, 0, {8, 4}, 0},
      {"REPE CMPSB, CX = 0", {0xF3, 0xA6}, 0, 0, {5}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Restart();
    const uint8_t data[] = {0x11, 0x22, 0x33, 0x44, 0x55};
    for (unsigned i = 0; i < 5; ++i) Poke8(DataLinear(static_cast<uint16_t>(i)), data[i]);
    cpu.si = 0;
    cpu.di = 0;
    cpu.cx = c.cx;
    cpu.ax = c.al;
    uint32_t at = cpu.code_base + cpu.ip;
    for (uint8_t b : c.code) Poke8(at++, b);
    for (uint64_t expected : c.clocks) EXPECT_EQ(StepClocks(), expected);
    EXPECT_EQ(cpu.ip, kCodeOffset + c.code.size());
    EXPECT_EQ(cpu.cx, c.cx_after);
  }
}

TEST_F(StringTest, InterruptBetweenElementsResumesAtTheFirstPrefix) {
  // The handler of vector 9 is an IRET.
  SetVector(0x09, kVectorSegment, 0x0200);
  Poke8((uint32_t{kVectorSegment} << 4) + 0x0200, 0xCF);
  cpu.si = 0x10;
  cpu.di = 0x80;
  cpu.cx = 3;
  Code({0xF3, 0x2E, 0xA4});  // REP MOVSB from CS:SI
  Poke8(cpu.code_base + 0x10, 0x5A);
  Poke8(cpu.code_base + 0x11, 0x5B);
  cpu.if_flag = 1;
  EXPECT_EQ(StepClocks(), 8u);
  cpu.InjectInterrupt(0x09);
  EXPECT_EQ(StepClocks(), 23u);
  EXPECT_EQ(StackWord(0), kCodeOffset);  // the F3h byte
  EXPECT_EQ(StepClocks(), 17u + 1u);     // IRET, paying its byte after the delivery
  // Not a continuation any more: the first-iteration clocks again, plus the three bytes.
  EXPECT_EQ(StepClocks(), 8u + 3u);
  EXPECT_EQ(Peek8(DataLinear(0x81)), 0x5B);  // the CS override still applies
  EXPECT_EQ(cpu.cx, 1);
}

TEST_F(StringTest, SingleStepTrapsEveryIteration) {
  cpu.cx = 2;
  cpu.tf = 1;
  Code({0xF3, 0xAA});
  cpu.Step();
  EXPECT_TRUE(AtRealVector(1));
  EXPECT_EQ(StackWord(0), kCodeOffset);  // iterations remain: the prefix
}

class PortTest : public StepTest {
 protected:
  struct Event {
    bool write;
    bool traced;
    uint16_t port;
    uint8_t value;
    bool operator==(const Event&) const = default;
  };
  std::vector<Event> events;

  static uint8_t Read(uint16_t port, void* context) {
    auto* self = static_cast<PortTest*>(context);
    const auto value = static_cast<uint8_t>(port + 1);
    self->events.push_back({false, false, port, value});
    return value;
  }
  static void Write(uint16_t port, uint8_t value, void* context) {
    static_cast<PortTest*>(context)->events.push_back({true, false, port, value});
  }
  static void Trace(bool is_write, bool unhandled, uint16_t port, uint8_t value, uint8_t width,
                    uint16_t, uint16_t, uint8_t, uint64_t, void* context) noexcept {
    auto* self = static_cast<PortTest*>(context);
    EXPECT_EQ(width, 8);
    self->events.push_back({is_write, true, port, unhandled ? uint8_t(0xEE) : value});
  }

  PortTest() {
    bus.ConfigureIoTrace(Trace, this);
    bus.SetIoTraceEnabled(true);
  }
  void Handle(uint16_t port) {
    bus.RegisterPIORead(port, Read, this);
    bus.RegisterPIOWrite(port, Write, this);
  }
};

TEST_F(PortTest, UnhandledPortReadsFfAndIsTracedAsUnhandled) {
  Code({0xE4, 0x60});  // IN AL,60h
  EXPECT_EQ(StepClocks(), 5u);
  EXPECT_EQ(cpu.ax & 0xFF, 0xFF);
  EXPECT_EQ(events, (std::vector<Event>{{false, true, 0x60, 0xEE}}));
}

TEST_F(PortTest, WordTransfersAreTwoBytePortsTracedAroundTheDevice) {
  Handle(0xFFFF);
  Handle(0x0000);
  Handle(0x00FF);
  Handle(0x0100);
  cpu.dx = 0xFFFF;
  cpu.ax = 0x2211;
  Code({0xEF});  // OUT DX,AX: the trace before each write
  EXPECT_EQ(StepClocks(), 3u);
  EXPECT_EQ(events, (std::vector<Event>{{true, true, 0xFFFF, 0x11},
                                        {true, false, 0xFFFF, 0x11},
                                        {true, true, 0x0000, 0x22},
                                        {true, false, 0x0000, 0x22}}));
  events.clear();
  Code({0xE5, 0xFF});  // IN AX,FFh: ports FFh and 100h, the trace after each read
  EXPECT_EQ(StepClocks(), 5u);
  EXPECT_EQ(cpu.ax, 0x0100);
  EXPECT_EQ(events, (std::vector<Event>{{false, false, 0x00FF, 0x00},
                                        {false, true, 0x00FF, 0x00},
                                        {false, false, 0x0100, 0x01},
                                        {false, true, 0x0100, 0x01}}));
}

TEST_F(PortTest, ProtectedModeAboveIoplFaultsBeforeTouchingThePort) {
  Handle(0x0060);
  EnterProtectedMode();
  RunAtCpl3();
  cpu.dx = 0x60;
  CodeAt(kCode3Base + cpu.ip, {0xEC});  // IN AL,DX
  cpu.iopl = 0;
  cpu.Step();
  EXPECT_TRUE(AtHandler(13));
  EXPECT_TRUE(events.empty());

  RunAtCpl3();
  cpu.iopl = 3;
  cpu.Step();
  EXPECT_EQ(cpu.ax & 0xFF, 0x61);
  EXPECT_EQ(events.size(), 2u);
}

TEST_F(PortTest, RepeatedInsAboveIoplFaultsEvenWithCxZero) {
  EnterProtectedMode();
  RunAtCpl3();
  cpu.iopl = 0;
  cpu.cx = 0;
  CodeAt(kCode3Base + cpu.ip, {0xF3, 0x6C});
  cpu.Step();
  EXPECT_TRUE(AtHandler(13));
}

}  // namespace
}  // namespace quarnix::core::testing
