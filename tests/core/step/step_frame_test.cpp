// The step frame: interrupt acceptance and inhibit, the halted state, prefixes, counting, the
// clock charge after a control transfer, the single-step trap and the code-limit fault.

#include <utility>
#include <vector>

#include "tests/core/step/step_fixture.h"

namespace quarnix::core::testing {
namespace {

using FrameTest = StepTest;

TEST_F(FrameTest, HaltedCpuIdlesUntilAQueuedInterruptIsAccepted) {
  Code({0xF4});  // HLT
  cpu.if_flag = 0;
  EXPECT_EQ(StepClocks(), 2u);
  EXPECT_TRUE(cpu.halted);
  cpu.InjectInterrupt(0x08);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(StepClocks(), 1u);  // IF clear: stays halted
  EXPECT_TRUE(cpu.halted);

  cpu.if_flag = 1;
  const uint64_t instructions = cpu.state_.instruction_seq;
  EXPECT_EQ(StepClocks(), 23u);
  EXPECT_FALSE(cpu.halted);
  EXPECT_TRUE(AtRealVector(0x08));
  EXPECT_EQ(StackWord(0), kCodeOffset + 1);             // returns after the HLT
  EXPECT_EQ(cpu.state_.instruction_seq, instructions);  // an acceptance is no instruction
  EXPECT_FALSE(cpu.has_pending_irq);
  // The handler's first instruction pays its fetched bytes after the delivery.
  EXPECT_EQ(StepClocks(), 2u + 1u);
}

TEST_F(FrameTest, StiMovSsAndPopSsHoldOffInterruptsForOneInstruction) {
  struct Case {
    const char* name;
    std::initializer_list<uint8_t> code;  // the inhibiting instruction, then two NOPs
  };
  const Case cases[] = {
      {"STI", {0xFB, 0x90, 0x90}},
      {"MOV SS,AX", {0x8E, 0xD0, 0x90, 0x90}},
      {"POP SS", {0x17, 0x90, 0x90}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Restart();
    cpu.ax = kStackSegment;
    Poke16(StackLinear(kStackTop), kStackSegment);
    Code(c.code);
    cpu.if_flag = 1;
    cpu.Step();  // the inhibiting instruction
    cpu.InjectInterrupt(0x09);
    cpu.Step();  // the first NOP still runs before the interrupt
    EXPECT_EQ(cpu.cs, kCodeSegment);
    cpu.Step();  // now it is accepted
    EXPECT_TRUE(AtRealVector(0x09));
  }
}

TEST_F(FrameTest, PrefixesLastOverrideAndLastRepeatWin) {
  // 2Eh 26h 8Bh 07h: MOV AX,[BX] through ES.
  const uint16_t es = 0x4000;
  cpu.es = es;
  cpu.es_cache = Cache{uint32_t{es} << 4, 0xFFFF, 0x93, true};
  cpu.bx = 0x10;
  Poke16((uint32_t{es} << 4) + 0x10, 0xBEEF);
  Code({0x2E, 0x26, 0x8B, 0x07});
  EXPECT_EQ(StepClocks(), 5u);
  EXPECT_EQ(cpu.ax, 0xBEEF);
  EXPECT_EQ(cpu.state_.last_opcode, 0x8B);
  EXPECT_EQ(cpu.state_.last_ip, kCodeOffset);

  // F3h F2h A6h is REPNE CMPSB: equal bytes stop it after one element.
  Restart();
  cpu.es = kDataSegment;
  cpu.es_cache = cpu.ds_cache;
  cpu.cx = 5;
  cpu.si = cpu.di = 0;
  Code({0xF3, 0xF2, 0xA6});
  cpu.Step();
  EXPECT_EQ(cpu.cx, 4);
  EXPECT_EQ(cpu.zf, 1);
  EXPECT_EQ(cpu.ip, kCodeOffset + 3);

  // LOCK changes nothing.
  Code({0xF0, 0x90});
  EXPECT_EQ(StepClocks(), 3u);
}

// An instruction longer than 10 bytes, counting its prefixes and everything after them, raises
// #GP (vector 13, in real mode too) at its first byte.
TEST_F(FrameTest, InstructionsLongerThanTenBytesRaiseGeneralProtection) {
  struct Case {
    const char* name;
    std::initializer_list<uint8_t> code;
    bool too_long;
  };
  const Case cases[] = {
      {"10 prefixes, NOP",
       {0x26, 0x26, 0x26, 0x26, 0x26, 0x26, 0x26, 0x26, 0x26, 0x26, 0x90},
       true},
      {"8 prefixes, ADD AX,imm16",
       {0x2E, 0x2E, 0x2E, 0x2E, 0x2E, 0x2E, 0x2E, 0x2E, 0x05, 0x34, 0x12},
       true},
      {"7 prefixes, ADD [BX+disp16],AX",
       {0x26, 0x26, 0x26, 0x26, 0x26, 0x26, 0x26, 0x01, 0x87, 0x10, 0x00},
       true},
      {"5 prefixes, ADD WORD [BP+SI+disp16],imm16",
       {0x36, 0x26, 0x36, 0x2E, 0x36, 0x81, 0x82, 0x1E, 0x20, 0x0A, 0x33},
       true},
      {"6 prefixes, MOV WORD [disp16],imm16",
       {0x26, 0x26, 0x26, 0x26, 0x26, 0x26, 0xC7, 0x06, 0x10, 0x00, 0x34, 0x12},
       true},
      {"9 prefixes, NOP", {0x26, 0x26, 0x26, 0x26, 0x26, 0x26, 0x26, 0x26, 0x26, 0x90}, false},
      {"7 prefixes, ADD AX,imm16",
       {0x26, 0x26, 0x26, 0x26, 0x26, 0x26, 0x26, 0x05, 0x01, 0x00},
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Restart();
    CodeAt(cpu.code_base + cpu.ip, c.code);
    cpu.ax = 1;
    Poke16(DataLinear(0x10), 0x5555);
    cpu.Step();
    if (!c.too_long) {
      EXPECT_EQ(cpu.ip, kCodeOffset + 10);
      continue;
    }
    EXPECT_TRUE(AtRealVector(13));
    EXPECT_EQ(StackWord(0), kCodeOffset);
    EXPECT_EQ(cpu.ax, 1);
    EXPECT_EQ(Peek16(DataLinear(0x10)), 0x5555);
  }
}

// Where a step ends: at the HLT after the instruction (kNoFault), or at the HLT of the vector
// its fault raised; at most a few steps, counted.
constexpr int kNoFault = -1;

int RunToHalt(CPU286& cpu) {
  for (int steps = 0; steps < 4 && !cpu.halted; ++steps) cpu.Step();
  if (!cpu.halted) return -2;
  if (cpu.cs == kVectorSegment && cpu.ip % 4 == 1) return static_cast<int>(cpu.ip / 4);
  return kNoFault;
}

// The 80286 takes in an instruction whole, displacement and immediate included, before it
// runs it: an encoding with no instruction (C6h and C7h with a reg field other than 0, the other
// groups' undefined reg fields, MOV to CS, a register operand where only memory is allowed) that is
// longer than 10 bytes with its prefixes raises #GP, not #UD. Every prefix count from 0 to 10
// before each shape, on the plain path and the general frame; the first rows are the hardware
// captures, at their own CS:IP and SS:SP.
TEST_F(FrameTest, LengthLimitComesBeforeUndefinedEncodings) {
  struct Case {
    const char* name;
    std::vector<uint8_t> code;
    int vector;  // kNoFault: the instruction runs
    uint16_t cs = kCodeSegment, ip = kCodeOffset, ss = kStackSegment, sp = kStackTop;
  };
  std::vector<Case> cases = {
      {"capture: MOV r/m8,imm8 behind six prefixes",
       {0x2E, 0x26, 0x2E, 0x36, 0x26, 0x3E, 0xC6, 0x06, 0x05, 0xE8, 0x6A},
       13,
       0x6FBB,
       0xC3A0,
       0x2F4F,
       0x3AB2},
      {"capture: C7 /7 behind five prefixes with disp16 and imm16",
       {0x2E, 0x3E, 0x26, 0x3E, 0x26, 0xC7, 0xB9, 0x10, 0x00, 0x34, 0x12},
       13},
  };
  struct Shape {
    const char* name;
    std::vector<uint8_t> bytes;
    bool defined;
  };
  const Shape shapes[] = {
      {"MOV byte [disp16],imm8", {0xC6, 0x06, 0x10, 0x00, 0x5A}, true},
      {"ADD word [BX+SI+disp16],imm16", {0x81, 0x80, 0x10, 0x00, 0x34, 0x12}, true},
      {"C6 /1 with a register", {0xC6, 0xC8, 0x5A}, false},
      {"C6 /7 with disp8", {0xC6, 0x78, 0x10, 0x5A}, false},
      {"C7 /5 with disp16", {0xC7, 0xA8, 0x10, 0x00, 0x34, 0x12}, false},
      {"C7 /2 with disp16 alone", {0xC7, 0x16, 0x10, 0x00, 0x34, 0x12}, false},
      {"FE /3 with disp8", {0xFE, 0x58, 0x10}, false},
      {"FE /5 with disp16", {0xFE, 0x2E, 0x10, 0x00}, false},
      {"8F /2 with disp16", {0x8F, 0x90, 0x10, 0x00}, false},
      {"8C /6 with disp16", {0x8C, 0x36, 0x10, 0x00}, false},
      {"8E /1 with disp8", {0x8E, 0x48, 0x10}, false},
      {"LES with a register", {0xC4, 0xC0}, false},
      {"0F 01 /5 with disp16", {0x0F, 0x01, 0xAE, 0x10, 0x00}, false},
  };
  for (const Shape& shape : shapes) {
    for (unsigned prefixes = 0; prefixes <= 10; ++prefixes) {
      Case c{shape.name, {}, shape.defined ? kNoFault : 6};
      for (unsigned i = 0; i < prefixes; ++i) c.code.push_back(i % 2 ? 0x26 : 0x3E);
      c.code.insert(c.code.end(), shape.bytes.begin(), shape.bytes.end());
      if (c.code.size() > CPU286::kMaxInstructionBytes) c.vector = 13;
      cases.push_back(c);
    }
  }
  for (const Case& c : cases) {
    for (const bool general : {false, true}) {
      SCOPED_TRACE(::testing::Message() << c.name << ", " << c.code.size() << " bytes"
                                        << (general ? ", general frame" : ", plain path"));
      SetRealMode(c.cs, c.ip, c.ss, c.sp);
      cpu.step_control_transfer = false;
      cpu.halted = false;
      cpu.general_steps_only = general;
      uint32_t at = cpu.code_base + c.ip;
      for (uint8_t b : c.code) Poke8(at++, b);
      Poke8(at, 0xF4);
      EXPECT_EQ(RunToHalt(cpu), c.vector);
      if (c.vector != kNoFault) {
        EXPECT_EQ(StackWord(0), c.ip);  // reported at the first prefix
        EXPECT_EQ(StackWord(1), c.cs);
        EXPECT_EQ(cpu.sp, static_cast<uint16_t>(c.sp - 6));
      }
    }
  }
}

TEST_F(FrameTest, FirstInstructionAfterATransferPaysItsBytes) {
  Code({0xEB, 0x00, 0xB8, 0x34, 0x12, 0x74, 0x00, 0xB8, 0x00, 0x00});
  cpu.zf = 1;
  EXPECT_EQ(StepClocks(), 7u);       // JMP $+2
  EXPECT_EQ(StepClocks(), 2u + 3u);  // MOV AX,1234h after the JMP: + its 3 bytes
  EXPECT_EQ(StepClocks(), 7u);       // JZ taken is no control transfer ...
  EXPECT_EQ(StepClocks(), 2u);       // ... so the MOV after it pays nothing more
}

TEST_F(FrameTest, SingleStepTrapFollowsEachInstructionThatBeganWithTf) {
  Code({0x90, 0x90});
  cpu.tf = 1;
  EXPECT_EQ(StepClocks(), 3u);  // the trap charges nothing
  EXPECT_TRUE(AtRealVector(1));
  EXPECT_EQ(StackWord(0), kCodeOffset + 1);
  EXPECT_EQ(cpu.tf, 0);
  EXPECT_EQ(StackWord(2) & kTf, kTf);  // the pushed FLAGS still hold TF
}

TEST_F(FrameTest, TrapIsDeferredAfterPopfAndSkippedInTheShadowAndAfterInt) {
  // POPF that sets TF: no trap after it, one after the next instruction.
  Poke16(StackLinear(kStackTop), kTf | 0x0002);
  Code({0x9D, 0x90});
  cpu.Step();
  EXPECT_EQ(cpu.ip, kCodeOffset + 1);
  cpu.Step();
  EXPECT_TRUE(AtRealVector(1));
  EXPECT_EQ(StackWord(0), kCodeOffset + 2);

  // An instruction that starts inside the interrupt shadow (after MOV SS, POP SS or STI) is
  // not followed by a trap, although TF is set.
  Restart();
  Code({0x90});
  cpu.tf = 1;
  cpu.interrupt_inhibit = 1;
  cpu.Step();
  EXPECT_EQ(cpu.ip, kCodeOffset + 1);
  EXPECT_EQ(cpu.cs, kCodeSegment);

  // INT n with TF set: no trap after it.
  Restart();
  cpu.tf = 1;
  Code({0xCD, 0x21});
  cpu.Step();
  EXPECT_TRUE(AtRealVector(0x21));
}

TEST_F(FrameTest, FaultWithTfDeliversTheTrapOnTopOfTheFault) {
  Code({0xF6, 0xF3});  // DIV BL with BL = 0
  cpu.bx = 0;
  cpu.tf = 1;
  EXPECT_EQ(StepClocks(), 13u + 23u);
  // The trap's return address is the divide-error handler's first instruction.
  EXPECT_TRUE(AtRealVector(1));
  EXPECT_EQ(StackWord(0), 0u * 4);
  EXPECT_EQ(StackWord(1), kVectorSegment);
  EXPECT_EQ(StackWord(3), kCodeOffset);  // the divide error returns to the DIV
}

TEST_F(FrameTest, CodeByteBeyondTheLimitFaultsAtTheFirstPrefix) {
  EnterProtectedMode();
  cpu.cs_cache.limit = 0x0101;
  cpu.ip = 0x0100;
  CodeAt(kCode0Base + 0x100, {0x26, 0x26, 0x90});
  const uint64_t instructions = cpu.state_.instruction_seq;
  cpu.Step();
  EXPECT_TRUE(AtHandler(13));
  EXPECT_EQ(StackWord(1), 0x0100);  // error code 0, then IP of the first prefix
  EXPECT_EQ(StackWord(0), 0u);
  EXPECT_EQ(cpu.state_.instruction_seq, instructions + 1);
}

// A plain real-mode step reads the instruction's bytes from RAM at once where it can; each byte
// must still be the one the bus serves at its place: a byte fetch wraps IP at 64 KiB (a word
// immediate at FFFFh takes its high byte from base + 10000h), a memory-mapped region answers for
// its own bytes, and an instruction sees what the previous one stored.
uint8_t RegionByte(uint32_t address, void*) { return static_cast<uint8_t>(0xA0 + (address & 0xF)); }

TEST_F(FrameTest, InstructionBytesAreTheOnesTheBusServesAtTheirPlace) {
  const uint32_t region = 0x50000;
  const uint16_t below_region = static_cast<uint16_t>((region - 0x10) >> 4);
  bus.RegisterMMIO(region, region + 0xFFF, RegionByte, nullptr, nullptr);
  struct Case {
    const char* name;
    uint16_t segment;
    uint16_t offset;
    uint8_t opcode;  // MOV AL, 34h (B0h) or MOV AX, 1234h (B8h)
    uint16_t ax;
  };
  const Case cases[] = {
      {"in RAM", kCodeSegment, 0x0100, 0xB8, 0x1234},
      {"ends at the segment end", kCodeSegment, 0xFFFD, 0xB8, 0x1234},
      {"byte immediate at offset 0", kCodeSegment, 0xFFFF, 0xB0, 0x0056},
      {"word immediate at FFFFh", kCodeSegment, 0xFFFE, 0xB8, 0x7834},
      {"last byte in a region", below_region, 0x000E, 0xB8, 0xA034},
      {"opcode before a region", below_region, 0x000F, 0xB0, 0x00A0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Restart();
    cpu.cs = c.segment;
    cpu.cs_cache.base = cpu.code_base = uint32_t{c.segment} << 4;
    cpu.ip = c.offset;
    Poke8(cpu.code_base, 0x56);
    Poke8(cpu.code_base + 0x10000, 0x78);
    CodeAt(cpu.code_base + c.offset, {c.opcode, 0x34});
    if (c.offset < 0xFFFE) Poke8(cpu.code_base + c.offset + 2, 0x12);
    cpu.ax = 0;
    cpu.Step();
    EXPECT_EQ(cpu.ax, c.ax);
    EXPECT_EQ(cpu.ip, static_cast<uint16_t>(c.offset + (c.opcode == 0xB8 ? 3 : 2)));
  }

  // MOV BYTE [0101h + 6], 77h through CS, then MOV AL, 11h whose immediate it replaced.
  Restart();
  Code({0x2E, 0xC6, 0x06, 0x07, 0x01, 0x77, 0xB0, 0x11});
  cpu.Step();
  cpu.Step();
  EXPECT_EQ(cpu.ax & 0xFF, 0x77);
}

// A plain real-mode step checks its ModRM operand and its stack word before it runs and, when
// one lies outside plain RAM, leaves the whole step to the bus: a memory-mapped region must see
// every access, and the instruction must still count once.
struct RegionLog {
  std::vector<std::pair<uint32_t, uint8_t>> writes;
};
void RegionWrite(uint32_t address, uint8_t value, void* context) {
  static_cast<RegionLog*>(context)->writes.emplace_back(address, value);
}

TEST_F(FrameTest, OperandsInARegionGoThroughTheBus) {
  const uint32_t region = 0x50000;
  RegionLog log;
  bus.RegisterMMIO(region, region + 0xFFF, RegionByte, RegionWrite, &log);
  const uint16_t region_segment = static_cast<uint16_t>(region >> 4);
  struct Case {
    const char* name;
    std::initializer_list<uint8_t> code;
    bool stack_in_region;                              // else DS:BX = the byte before the region
    uint16_t ax;                                       // after the step
    std::vector<std::pair<uint32_t, uint8_t>> writes;  // into the region (the low byte: RAM)
  };
  const uint32_t before = region - 1;
  const Case cases[] = {
      {"MOV AX,[BX] across the start", {0x8B, 0x07}, false, 0xA055, {}},
      {"ADD [BX],AX", {0x01, 0x07}, false, 0x0102, {{region, 0xA1}}},
      {"INC WORD [BX]", {0xFF, 0x07}, false, 0x0102, {{region, 0xA0}}},
      {"MOV WORD [BX],1234h", {0xC7, 0x07, 0x34, 0x12}, false, 0x0102, {{region, 0x12}}},
      {"PUSH AX", {0x50}, true, 0x0102, {{region + 0xE, 0x02}, {region + 0xF, 0x01}}},
      {"PUSH WORD [BX]", {0xFF, 0x37}, true, 0x0102, {{region + 0xE, 0x55}, {region + 0xF, 0xA0}}},
      {"POP AX", {0x58}, true, 0xA1A0, {}},
      {"CALL near", {0xE8, 0x00, 0x00}, true, 0x0102, {{region + 0xE, 0x03}, {region + 0xF, 0x01}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Restart();
    log.writes.clear();
    Code(c.code);
    cpu.ax = 0x0102;
    cpu.ds = static_cast<uint16_t>(region_segment - 1);
    cpu.ds_cache.base = uint32_t{cpu.ds} << 4;
    cpu.bx = 0x000F;
    Poke8(before, 0x55);
    if (c.stack_in_region) {
      cpu.ss = region_segment;
      cpu.ss_cache.base = region;
      cpu.sp = c.ax == 0xA1A0 ? 0x0000 : 0x0010;
    }
    const uint64_t instructions = cpu.state_.instruction_seq;
    cpu.Step();
    EXPECT_EQ(cpu.state_.instruction_seq, instructions + 1);
    EXPECT_EQ(cpu.ax, c.ax);
    EXPECT_EQ(log.writes, c.writes);
  }
}

TEST_F(FrameTest, QueuedInterruptsAreAcceptedOldestFirst) {
  Code({0x90});
  cpu.if_flag = 1;
  cpu.InjectInterrupt(0x30);
  cpu.InjectInterrupt(0x31);
  cpu.Step();
  EXPECT_TRUE(AtRealVector(0x30));
  EXPECT_TRUE(cpu.has_pending_irq);
  cpu.if_flag = 1;
  cpu.Step();
  EXPECT_TRUE(AtRealVector(0x31));
  EXPECT_FALSE(cpu.has_pending_irq);
}

}  // namespace
}  // namespace quarnix::core::testing
