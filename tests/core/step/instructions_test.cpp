// Real-mode instructions against the 80286's results, flags and clock counts, one line per case;
// and the encodings that have no instruction.

#include <vector>

#include "tests/core/step/step_fixture.h"

namespace quarnix::core::testing {
namespace {

// Checks the emulated 80286 in real mode one instruction at a time, comparing results, status
// flags, clock counts and the final IP against fixed values. Case and Regs hold one table row, and
// InstructionTest::Run places the row's bytes, loads AX to DX and the flags, steps once and
// compares. The remaining tests drive the fixture directly for faults and control transfers,
// checking the vector reached, the words pushed on the stack, the fault counters and the clocks.
// Every case begins with Restart, so rows do not see each other's registers.
struct Regs {
  uint16_t ax = 0, bx = 0, cx = 0, dx = 0;
  uint16_t flags = 0;
};

// One table row for Run. Aggregate initialisation fills Regs in the order ax, bx, cx, dx, flags,
// so {0x0080, 0x0002} sets AX and BX only, and a row that names no flags expects every status flag
// clear.
struct Case {
  const char* name;
  std::vector<uint8_t> code;
  Regs in;
  Regs out;         // ax bx cx dx and the status flags after the instruction
  uint64_t clocks;  // of the step
};

// Short aliases keep each row's flag set on one line.
constexpr uint16_t kC = kCf, kP = kPf, kA = kAf, kZ = kZf, kS = kSf, kO = kOf;

class InstructionTest : public StepTest {
 protected:
  // Restart comes first so that no row inherits the previous row's state. The bytes go at
  // code_base + ip, where the next fetch reads. The final IP check expects kCodeOffset plus the
  // encoding length, so a row also fails if its instruction faulted, jumped or was decoded with
  // the wrong length.
  void Run(const Case& c) {
    // All rows of a table share one test, so the row's name is attached to every failure reported
    // below.
    SCOPED_TRACE(c.name);
    Restart();
    uint32_t at = cpu.code_base + cpu.ip;
    for (uint8_t b : c.code) Poke8(at++, b);
    cpu.ax = c.in.ax;
    cpu.bx = c.in.bx;
    cpu.cx = c.in.cx;
    cpu.dx = c.in.dx;
    cpu.ApplyFlagsImage(c.in.flags);
    // StepClocks performs the single step, and every later check reads the state it leaves.
    EXPECT_EQ(StepClocks(), c.clocks);
    EXPECT_EQ(cpu.ax, c.out.ax);
    EXPECT_EQ(cpu.bx, c.out.bx);
    EXPECT_EQ(cpu.cx, c.out.cx);
    EXPECT_EQ(cpu.dx, c.out.dx);
    // Bits outside kStatusFlags are masked off, so control flags in the result are never compared.
    EXPECT_EQ(Flags() & kStatusFlags, c.out.flags);
    EXPECT_EQ(cpu.ip, kCodeOffset + c.code.size());
  }
};

// Worked example, ADD AL,1 of FFh: FFh + 1 = 100h, so AL becomes 00h with a carry out. The carry
// out of bit 3 sets AF, and zero set bits count as even parity, which gives CF, ZF, AF and PF. The
// 83h row adds the byte 80h sign-extended to FF80h, so 0001h + FF80h = FF81h with no carry.
TEST_F(InstructionTest, ArithmeticAndLogic) {
  const Case cases[] = {
      {"ADD AL,1 of FFh", {0x04, 0x01}, {0x00FF}, {0x0000, 0, 0, 0, kC | kZ | kA | kP}, 3},
      {"ADD AX,1 of 7FFFh", {0x05, 0x01, 0x00}, {0x7FFF}, {0x8000, 0, 0, 0, kO | kS | kA | kP}, 3},
      {"SUB AL,1 of 0", {0x2C, 0x01}, {0x0000}, {0x00FF, 0, 0, 0, kC | kA | kS | kP}, 3},
      {"SUB AL,1 of 80h", {0x2C, 0x01}, {0x0080}, {0x007F, 0, 0, 0, kO | kA}, 3},
      {"SBB AL,FFh with CF",
       {0x1C, 0xFF},
       {0x0000, 0, 0, 0, kC},
       {0x0000, 0, 0, 0, kC | kZ | kA | kP},
       3},
      {"ADC AL,FFh with CF",
       {0x14, 0xFF},
       {0x0000, 0, 0, 0, kC},
       {0x0000, 0, 0, 0, kC | kZ | kA | kP},
       3},
      {"XOR AX,AX clears AF", {0x31, 0xC0}, {0x1234, 0, 0, 0, kA | kC}, {0, 0, 0, 0, kZ | kP}, 2},
      {"PF looks at the low byte", {0x05, 0xFF, 0x00}, {0x0001}, {0x0100, 0, 0, 0, kA | kP}, 3},
      {"83h /0 sign-extends", {0x83, 0xC0, 0x80}, {0x0001}, {0xFF81, 0, 0, 0, kS | kP}, 3},
      {"CMP BX,AX writes nothing",
       {0x39, 0xC3},
       {0x0002, 0x0001},
       {0x0002, 0x0001, 0, 0, kC | kS | kA | kP},
       2},
      {"INC AX of 7FFFh keeps CF",
       {0x40},
       {0x7FFF, 0, 0, 0, kC},
       {0x8000, 0, 0, 0, kC | kO | kS | kA | kP},
       2},
      {"DEC byte of 0 sets AF", {0xFE, 0xC8}, {0x0000}, {0x00FF, 0, 0, 0, kA | kS | kP}, 2},
      {"NEG AL of 80h", {0xF6, 0xD8}, {0x0080}, {0x0080, 0, 0, 0, kC | kO | kS}, 2},
      {"NEG AX of 0", {0xF7, 0xD8}, {0x0000, 0, 0, 0, kC}, {0x0000, 0, 0, 0, kZ | kP}, 2},
      {"NOT AX keeps the flags", {0xF7, 0xD0}, {0x00FF, 0, 0, 0, kZ}, {0xFF00, 0, 0, 0, kZ}, 2},
      {"TEST AL,imm (F6 /1 is /0)", {0xF6, 0xC8, 0x80}, {0x0080}, {0x0080, 0, 0, 0, kS}, 3},
      {"CBW", {0x98}, {0x017F}, {0x007F}, 2},
      {"CWD", {0x99}, {0x8000}, {0x8000, 0, 0, 0xFFFF}, 2},
  };
  for (const Case& c : cases) Run(c);
}

// Counts are not cut to the operand width. SHL AL,9 of 01h pushes the bit past CF and leaves CF
// clear, while SHL AL,8 leaves that bit in CF. SHL AX,17 shifts, so the count keeps five bits, and
// CL = 20h gives a count of zero that changes nothing yet still costs 5 clocks.
TEST_F(InstructionTest, ShiftsAndRotates) {
  const Case cases[] = {
      {"SHL AL,1 of 80h", {0xD0, 0xE0}, {0x0080}, {0x0000, 0, 0, 0, kC | kZ | kP | kO}, 2},
      {"SHL AL,8 of 01h", {0xC0, 0xE0, 0x08}, {0x0001}, {0x0000, 0, 0, 0, kC | kZ | kP | kO}, 5},
      {"SHL AL,9 of 01h", {0xC0, 0xE0, 0x09}, {0x0001}, {0x0000, 0, 0, 0, kZ | kP}, 5},
      // The last bit shifted out of a byte shifted by 8 is its top bit.
      {"SHR AL,8 of 80h", {0xC0, 0xE8, 0x08}, {0x0080}, {0x0000, 0, 0, 0, kC | kZ | kP}, 5},
      {"SHR AX,16 of 8000h", {0xC1, 0xE8, 0x10}, {0x8000}, {0x0000, 0, 0, 0, kC | kZ | kP}, 5},
      {"SHR AL,1 of 81h", {0xD0, 0xE8}, {0x0081}, {0x0040, 0, 0, 0, kC | kO}, 2},
      {"SAR AL,9 of 80h", {0xC0, 0xF8, 0x09}, {0x0080}, {0x00FF, 0, 0, 0, kC | kS | kP}, 5},
      {"SAR AL,1 of 81h", {0xD0, 0xF8}, {0x0081}, {0x00C0, 0, 0, 0, kC | kS | kP}, 2},
      // A rotate all the way round leaves the value but CF takes the last bit rotated.
      {"ROL AL,8 of 81h", {0xC0, 0xC0, 0x08}, {0x0081}, {0x0081, 0, 0, 0, kC}, 5},
      {"ROR AL,16 of 80h", {0xC0, 0xC8, 0x10}, {0x0080}, {0x0080, 0, 0, 0, kC | kO}, 5},
      {"ROL AL,1 of 80h", {0xD0, 0xC0}, {0x0080}, {0x0001, 0, 0, 0, kC | kO}, 2},
      {"RCL AL,9 keeps value and CF",
       {0xC0, 0xD0, 0x09},
       {0x0055, 0, 0, 0, kC},
       {0x0055, 0, 0, 0, kC | kO},
       5},
      {"RCR AL,1 of 01h with CF",
       {0xD0, 0xD8},
       {0x0001, 0, 0, 0, kC},
       {0x0080, 0, 0, 0, kC | kO},
       2},
      {"SHL AX,17", {0xC1, 0xE0, 0x11}, {0xFFFF}, {0x0000, 0, 0, 0, kZ | kP}, 5},
      {"D3h with CL = 20h changes nothing", {0xD3, 0xE0}, {0x1234, 0, 0x20}, {0x1234, 0, 0x20}, 5},
  };
  for (const Case& c : cases) Run(c);
}

// IDIV rounds toward zero and gives the remainder the dividend's sign. For -7 / 2, AL = FDh (-3)
// and AH = FFh (-1). For 7 / -2, AL = FDh and AH = 01h. DIV BX divides DX:AX = 10005h by 2, giving
// AX = 8002h and a remainder of 1 in DX. AAD 10 of 0105h gives AL = 1 × 10 + 5 = 0Fh and clears
// AH.
TEST_F(InstructionTest, MultiplyDivideAndDecimalAdjust) {
  const Case cases[] = {
      {"MUL BL: 80h * 2",
       {0xF6, 0xE3},
       {0x0080, 0x0002, 0, 0, kZ},
       {0x0100, 0x0002, 0, 0, kC | kO | kZ},
       13},
      {"IMUL BL: -1 * -1", {0xF6, 0xEB}, {0x00FF, 0x00FF}, {0x0001, 0x00FF}, 13},
      {"IDIV BL: -7 / 2", {0xF6, 0xFB}, {0xFFF9, 0x0002}, {0xFFFD, 0x0002}, 17},
      {"IDIV BL: 7 / -2", {0xF6, 0xFB}, {0x0007, 0x00FE}, {0x01FD, 0x00FE}, 17},
      {"DIV BX", {0xF7, 0xF3}, {0x0005, 0x0002, 0, 0x0001}, {0x8002, 0x0002, 0, 0x0001}, 22},
      {"IMUL AX,AX,-1 of 8000h", {0x6B, 0xC0, 0xFF}, {0x8000}, {0x8000, 0, 0, 0, kC | kO}, 21},
      {"DAA of 9Ah", {0x27}, {0x009A}, {0x0000, 0, 0, 0, kC | kA | kZ | kP}, 3},
      // The borrow of AL - 6 sets CF.
      {"DAS of 03h with AF", {0x2F}, {0x0003, 0, 0, 0, kA}, {0x00FD, 0, 0, 0, kC | kA | kS}, 3},
      // The 80286 adds 106h to AX: the carry of AL + 6 reaches AH.
      {"AAA of 00FAh", {0x37}, {0x00FA}, {0x0200, 0, 0, 0, kA | kC}, 3},
      {"AAA of 000Ah", {0x37}, {0x000A}, {0x0100, 0, 0, 0, kA | kC}, 3},
      {"AAS of 0200h with AF", {0x3F}, {0x0200, 0, 0, 0, kA}, {0x000A, 0, 0, 0, kA | kC}, 3},
      {"AAM 10 of 0Ah", {0xD4, 0x0A}, {0x000A}, {0x0100, 0, 0, 0, kZ | kP}, 16},
      {"AAD 10 of 0105h", {0xD5, 0x0A}, {0x0105}, {0x000F, 0, 0, 0, kP}, 14},
      {"AAD 0 keeps AL", {0xD5, 0x00}, {0x0105}, {0x0005, 0, 0, 0, kP}, 14},
      {"SALC with CF", {0xD6}, {0x1200, 0, 0, 0, kC}, {0x12FF, 0, 0, 0, kC}, 1},
      {"LAHF", {0x9F}, {0x0000, 0, 0, 0, kS | kZ | kC}, {0xC300, 0, 0, 0, kS | kZ | kC}, 2},
  };
  for (const Case& c : cases) Run(c);
}

// The quotient 100h / 1 = 100h does not fit in AL, so the division enters vector 0. The step costs
// 13 clocks for the division plus 23 for the interrupt, and AX keeps its value.
TEST_F(InstructionTest, DivideErrorReturnsToTheDivision) {
  Code({0x26, 0xF6, 0xF3});  // ES: DIV BL, quotient 100h does not fit
  cpu.ax = 0x0100;
  cpu.bx = 0x0001;
  EXPECT_EQ(StepClocks(), 13u + 23u);
  EXPECT_TRUE(AtRealVector(0));
  EXPECT_EQ(cpu.ax, 0x0100);
  // The return address points back at the segment prefix, so a handler that returns restarts the
  // whole prefixed instruction.
  EXPECT_EQ(StackWord(0), kCodeOffset);  // the prefix byte
  EXPECT_EQ(cpu.state_.fault_count, 1u);
  // Execution continues at the handler instead of after the instruction, so the step is marked as
  // a control transfer.
  EXPECT_TRUE(cpu.step_control_transfer);

  // AAM 0: vector 0 at the AAM, one clock, nothing recorded.
  Restart();
  Code({0xD4, 0x00});
  EXPECT_EQ(StepClocks(), 1u);
  EXPECT_TRUE(AtRealVector(0));
  EXPECT_EQ(StackWord(0), kCodeOffset);
  EXPECT_EQ(cpu.state_.fault_count, 1u);
}

// Encodings without an instruction on the 80286: #UD at the instruction, nothing else changes.
TEST_F(InstructionTest, UndefinedEncodingsRaiseInvalidOpcode) {
  // A row is only an encoding: every row must fault in the same way, so no expected state is
  // stored.
  struct UdCase {
    const char* name;
    std::vector<uint8_t> code;
  };
  const UdCase cases[] = {
      {"FE /2", {0xFE, 0xD0}},
      {"FE /7", {0xFE, 0x3F}},
      {"C6 /1", {0xC6, 0xC8, 0x00}},
      {"C7 /7", {0xC7, 0x3F, 0x00, 0x00}},
      {"FF /3 register", {0xFF, 0xD8}},
      {"FF /5 register", {0xFF, 0xE8}},
      {"MOV CS,AX", {0x8E, 0xC8}},
      {"8C /4", {0x8C, 0xE0}},
      {"8E /6", {0x8E, 0xF0}},
      {"0F 00 /6", {0x0F, 0x00, 0xF0}},
      {"0F 01 /5", {0x0F, 0x01, 0xE8}},
      {"0F 01 /7", {0x0F, 0x01, 0xF8}},
      {"BOUND register", {0x62, 0xC0}},
      {"LEA register", {0x8D, 0xC0}},
      {"LES register", {0xC4, 0xC0}},
      {"POP r/m /1", {0x8F, 0xC8}},
      {"ARPL in real mode", {0x63, 0xC0}},
      {"66h", {0x66, 0x90}},
      {"F1h", {0xF1}},
      {"0F FF", {0x0F, 0xFF}},
      {"0F 22 C1", {0x0F, 0x22, 0xC1}},
      // The protected-mode instructions do not exist in real mode.
      {"SLDT AX", {0x0F, 0x00, 0xC0}},
      {"STR AX", {0x0F, 0x00, 0xC8}},
      {"LLDT AX", {0x0F, 0x00, 0xD0}},
      {"LTR AX", {0x0F, 0x00, 0xD8}},
      {"VERR AX", {0x0F, 0x00, 0xE0}},
      {"VERW [BX]", {0x0F, 0x00, 0x2F}},
      {"LAR AX,BX", {0x0F, 0x02, 0xC3}},
      {"LSL AX,[BX]", {0x0F, 0x03, 0x07}},
      // The descriptor-table registers have no register operand.
      {"SGDT AX", {0x0F, 0x01, 0xC0}},
      {"SIDT AX", {0x0F, 0x01, 0xC8}},
      {"LGDT AX", {0x0F, 0x01, 0xD0}},
      {"LIDT AX", {0x0F, 0x01, 0xD8}},
  };
  // The counter is read once, before the loop, and must rise by exactly one per row. A row that
  // faults twice or not at all fails, and the check also expects Restart to leave this counter
  // alone.
  uint64_t count = cpu.state_.invalid_fault_count;
  for (const UdCase& c : cases) {
    SCOPED_TRACE(c.name);
    Restart();
    uint32_t at = cpu.code_base + cpu.ip;
    for (uint8_t b : c.code) Poke8(at++, b);
    // Many of these encodings name AX as their operand, so a known value here shows that none of
    // them wrote AX before faulting.
    cpu.ax = 0x1234;
    cpu.Step();
    EXPECT_TRUE(AtRealVector(6));
    // The pushed IP is the start of the encoding and the pushed CS is the original one, so #UD
    // returns to the faulting instruction, unlike INTO below.
    EXPECT_EQ(StackWord(0), kCodeOffset);
    EXPECT_EQ(StackWord(1), kCodeSegment);
    EXPECT_EQ(cpu.ax, 0x1234);
    EXPECT_EQ(cpu.state_.invalid_fault_count, ++count);
  }
}

// With OF clear, INTO costs 3 clocks and falls through to the next byte. With OF set, it takes 24
// clocks and enters vector 4.
TEST_F(InstructionTest, IntoDeliversVectorFourOnlyWithOverflow) {
  Code({0xCE});
  cpu.of = 0;
  EXPECT_EQ(StepClocks(), 3u);
  EXPECT_EQ(cpu.ip, kCodeOffset + 1);

  Restart();
  cpu.of = 1;
  EXPECT_EQ(StepClocks(), 24u);
  EXPECT_TRUE(AtRealVector(4));
  EXPECT_EQ(StackWord(0), kCodeOffset + 1);  // a trap: returns after INTO
}

// The bounds are signed and inclusive: -5 and 10 pass, -6 and 11 fault. The bounds are poked once
// before the loop, so every row relies on Restart keeping data memory.
TEST_F(InstructionTest, BoundRaisesVectorFiveAtItselfOutsideTheRange) {
  Poke16(DataLinear(0x10), static_cast<uint16_t>(-5));  // lower bound
  Poke16(DataLinear(0x12), 10);                         // upper bound
  const struct {
    int16_t value;
    bool inside;
  } cases[] = {{-5, true}, {10, true}, {0, true}, {-6, false}, {11, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    Restart();
    Code({0x62, 0x06, 0x10, 0x00});  // BOUND AX,[0010h]
    cpu.ax = static_cast<uint16_t>(c.value);
    cpu.Step();
    if (c.inside) {
      EXPECT_EQ(cpu.ip, kCodeOffset + 4);
      EXPECT_EQ(cpu.cs, kCodeSegment);
    } else {
      EXPECT_TRUE(AtRealVector(5));
      EXPECT_EQ(StackWord(0), kCodeOffset);
    }
  }
}

// The upper bound is the word at offset + 2 within the segment: for an operand at FFFEh it
// comes from offset 0, as with a far pointer (the hardware captures show it).
TEST_F(InstructionTest, BoundTakesItsUpperBoundInsideTheSegment) {
  Poke16(DataLinear(0xFFFE), 0);      // lower bound
  Poke16(DataLinear(0x0000), 10);     // upper bound
  // If the read did not wrap, it would find an upper bound of 0 here, and AX = 5 would be out of
  // range and fault. A clean fall-through therefore proves the wrapped read.
  Poke16(DataLinear(0xFFFF) + 1, 0);  // what a read across the segment end would find
  Code({0x62, 0x06, 0xFE, 0xFF});     // BOUND AX,[FFFEh]
  cpu.ax = 5;
  cpu.Step();
  EXPECT_EQ(cpu.ip, kCodeOffset + 4);
  EXPECT_EQ(cpu.cs, kCodeSegment);
}

// The indirect far call reads the offset word and then the segment word from DS:0020h. It pushes
// CS and then IP, so StackWord(0) is the return IP just past the four-byte instruction and
// StackWord(1) is the old CS.
TEST_F(InstructionTest, FarCallsCostThePublishedRealModeClocks) {
  Poke16(DataLinear(0x20), 0x0010);  // offset
  Poke16(DataLinear(0x22), 0x4000);  // segment
  Code({0xFF, 0x1E, 0x20, 0x00});    // CALL FAR [0020h]
  EXPECT_EQ(StepClocks(), 16u);
  EXPECT_EQ(cpu.cs, 0x4000);
  EXPECT_EQ(cpu.ip, 0x0010);
  EXPECT_EQ(StackWord(0), kCodeOffset + 4);
  EXPECT_EQ(StackWord(1), kCodeSegment);

  Restart();
  Code({0x9A, 0x78, 0x56, 0x34, 0x12});  // CALL 1234:5678
  EXPECT_EQ(StepClocks(), 13u);
  // For the direct form, the new code base is the segment times 16: 1234h << 4 = 12340h.
  EXPECT_EQ(cpu.code_base, 0x12340u);
}

// Stack words of a far return wrap at 64 KiB like SP, as the hardware reads them.
TEST_F(InstructionTest, FarReturnStackWordsWrapAtTheSegmentEnd) {
  // IRET pops IP from FFFCh, CS from FFFEh and FLAGS from 0000h, so SP ends at FFFCh + 6 = 0002h
  // modulo 10000h.
  Restart(0xFFFC);
  Poke16(StackLinear(0xFFFC), 0x0040);     // IP
  Poke16(StackLinear(0xFFFE), 0x4000);     // CS
  Poke16(StackLinear(0x0000), kCf | kZf);  // FLAGS at SP + 4, wrapped
  Code({0xCF});
  EXPECT_EQ(StepClocks(), 17u);
  EXPECT_EQ(cpu.cs, 0x4000);
  EXPECT_EQ(cpu.ip, 0x0040);
  EXPECT_EQ(Flags() & kStatusFlags, kCf | kZf);
  EXPECT_EQ(cpu.sp, 0x0002);

  // RETF pops two words, so SP ends at FFFEh + 4 = 0002h modulo 10000h.
  Restart(0xFFFE);
  Poke16(StackLinear(0xFFFE), 0x0044);
  Poke16(StackLinear(0x0000), 0x4100);  // CS at SP + 2, wrapped
  Code({0xCB});
  EXPECT_EQ(StepClocks(), 15u);
  EXPECT_EQ(cpu.cs, 0x4100);
  EXPECT_EQ(cpu.ip, 0x0044);
  EXPECT_EQ(cpu.sp, 0x0002);
}

// With BX = FFFEh, the offset comes from FFFEh and the segment word from offset 0000h, not from
// past the segment end.
TEST_F(InstructionTest, FarPointerSelectorWrapsInsideTheSegment) {
  cpu.bx = 0xFFFE;
  Poke16(DataLinear(0xFFFE), 0x0050);  // offset
  Poke16(DataLinear(0x0000), 0x4200);  // selector at offset + 2 = 0000h
  Code({0xFF, 0x2F});                  // JMP FAR [BX]
  EXPECT_EQ(StepClocks(), 15u);
  EXPECT_EQ(cpu.cs, 0x4200);
  EXPECT_EQ(cpu.ip, 0x0050);
}

// In these rows, escapes enter vector 7 whenever EM or TS is set, while WAIT does so only when MP
// and TS are both set. A WAIT that goes on costs 3 clocks; every other row costs 1.
TEST_F(InstructionTest, CoprocessorEscapesFollowTheStatusWord) {
  struct Case {
    const char* name;
    uint16_t msw;
    std::vector<uint8_t> code;
    bool interrupt7;
    uint64_t clocks;
  };
  const Case cases[] = {
      {"ESC with EM", 0xFFF4, {0xD9, 0x06, 0x00, 0x00}, true, 1},
      {"ESC without a coprocessor flag", 0xFFF0, {0xD9, 0x06, 0x00, 0x00}, false, 1},
      {"ESC register form", 0xFFF0, {0xDB, 0xE3}, false, 1},
      {"WAIT with MP and TS", 0xFFFA, {0x9B}, true, 1},
      {"WAIT with TS alone", 0xFFF8, {0x9B}, false, 3},
      {"ESC with TS alone", 0xFFF8, {0xD8, 0xC0}, true, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Restart();
    cpu.msw = c.msw;
    uint32_t at = cpu.code_base + cpu.ip;
    for (uint8_t b : c.code) Poke8(at++, b);
    EXPECT_EQ(StepClocks(), c.clocks);
    // When vector 7 is taken, the pushed IP is the start of the instruction so it can be retried.
    // Otherwise IP moves past the whole encoding, including any displacement.
    EXPECT_EQ(AtRealVector(7), c.interrupt7);
    if (c.interrupt7) {
      EXPECT_EQ(StackWord(0), kCodeOffset);
    } else {
      EXPECT_EQ(cpu.ip, kCodeOffset + c.code.size());
    }
  }
}

// ENTER 4,3 pushes the old BP and copies level − 1 = 2 words from below the old BP, at 0EFEh and
// 0EFCh. It then pushes the new frame pointer and reserves 4 bytes for locals, so SP drops by 2 +
// 6 + 4 = 12 from kStackTop. It costs 4 × 3 + 12 = 24 clocks.
TEST_F(InstructionTest, EnterCopiesOuterFramePointersAndLeaveUndoesIt) {
  cpu.bp = 0x0F00;
  Poke16(StackLinear(0x0EFE), 0x1111);  // the outer frames' pointers below the old BP
  Poke16(StackLinear(0x0EFC), 0x2222);
  Code({0xC8, 0x04, 0x00, 0x03, 0xC9});  // ENTER 4,3; LEAVE
  EXPECT_EQ(StepClocks(), 4u * 3 + 12);
  EXPECT_EQ(cpu.bp, kStackTop - 2);
  EXPECT_EQ(cpu.sp, kStackTop - 2 - 6 - 4);
  EXPECT_EQ(Peek16(StackLinear(kStackTop - 2)), 0x0F00);  // old BP
  EXPECT_EQ(Peek16(StackLinear(kStackTop - 4)), 0x1111);
  EXPECT_EQ(Peek16(StackLinear(kStackTop - 6)), 0x2222);
  EXPECT_EQ(Peek16(StackLinear(kStackTop - 8)), kStackTop - 2);  // the new frame pointer
  // The LEAVE sits right after the ENTER in the same code, so this second step runs it with no
  // Restart. It restores SP from BP and pops the old BP in 5 clocks.
  EXPECT_EQ(StepClocks(), 5u);
  EXPECT_EQ(cpu.sp, kStackTop);
  EXPECT_EQ(cpu.bp, 0x0F00);
}

}  // namespace
}  // namespace quarnix::core::testing
