// Multiply, divide, shifts and rotates, and the divide error. (The hardware tests check the
// same routines against the captured processor when ../shared/testdata is present.)

#include <gtest/gtest.h>

#include "cpu_fixture.h"

namespace quarnix::core::testing {
namespace {

// Runs single arithmetic methods on the fixture's cpu directly and writes the five flags O, S, Z,
// P, C as letters, upper case when set, so each case states them in one string.
class ArithmeticTest : public CpuTest {
 protected:
  // Flags as "OSZPC" letters for compact expectations; lower case is clear.
  std::string Flags() const {
    // AF is left out of the letters; the tests set it to 1 beforehand and check it on its own.
    std::string f;
    f += cpu.of ? 'O' : 'o';
    f += cpu.sf ? 'S' : 's';
    f += cpu.zf ? 'Z' : 'z';
    f += cpu.pf ? 'P' : 'p';
    f += cpu.cf ? 'C' : 'c';
    return f;
  }
  // Reads the first five characters; only an upper-case letter in its place sets the flag,
  // anything else clears it.
  void SetFlags(const char* f) {
    cpu.of = f[0] == 'O';
    cpu.sf = f[1] == 'S';
    cpu.zf = f[2] == 'Z';
    cpu.pf = f[3] == 'P';
    cpu.cf = f[4] == 'C';
  }
};

// S, Z and P start set and stay so: only OF and CF change, and together. Example: IMUL -2 * 3 = -6
// gives DX:AX FFFF:FFFAh, where DX merely extends the sign, so both stay clear; 4000h * 2 = +8000h
// does not fit in 16 signed bits, so both are set.
TEST_F(ArithmeticTest, MultiplySetsOnlyCarryAndOverflow) {
  struct Case {
    const char* name;
    int op;  // 0 MUL8, 1 MUL16, 2 IMUL8, 3 IMUL16
    uint16_t ax, dx, operand;
    uint16_t want_ax, want_dx;
    bool carry;
  };
  const Case cases[] = {
      {"MUL 10h * 10h", 0, 0x0010, 0, 0x10, 0x0100, 0, true},
      {"MUL 10h * 0Fh", 0, 0xFF10, 0, 0x0F, 0x00F0, 0, false},
      {"MUL16 high word", 1, 0x8000, 0, 0x0004, 0x0000, 0x0002, true},
      {"IMUL -1 * -1", 2, 0x00FF, 0, 0xFF, 0x0001, 0, false},
      {"IMUL -128 * -1", 2, 0x0080, 0, 0xFF, 0x0080, 0, true},
      {"IMUL16 -2 * 3", 3, 0xFFFE, 0, 0x0003, 0xFFFA, 0xFFFF, false},
      {"IMUL16 out of range", 3, 0x4000, 0, 0x0002, 0x8000, 0x0000, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    cpu.ax = c.ax;
    cpu.dx = c.dx;
    SetFlags("oSZPc");
    cpu.af = 1;
    switch (c.op) {
      case 0:
        cpu.Mul8(static_cast<uint8_t>(c.operand));
        break;
      case 1:
        cpu.Mul16(c.operand);
        break;
      case 2:
        cpu.Imul8(static_cast<uint8_t>(c.operand));
        break;
      default:
        cpu.Imul16(c.operand);
        break;
    }
    EXPECT_EQ(cpu.ax, c.want_ax);
    // The 8-bit forms take AL and leave the whole product in AX, so DX is only checked for the
    // 16-bit ones.
    if (c.op == 1 || c.op == 3) {
      EXPECT_EQ(cpu.dx, c.want_dx);
    }
    EXPECT_EQ(Flags(), c.carry ? "OSZPC" : "oSZPc");
    EXPECT_EQ(cpu.af, 1);
  }
}

TEST_F(ArithmeticTest, DivideResultsAndDivideErrors) {
  struct Case {
    const char* name;
    int op;  // 0 DIV8, 1 DIV16, 2 IDIV8, 3 IDIV16
    uint16_t ax, dx, operand;
    bool error;
    uint16_t want_ax, want_dx;
  };
  // IDIV truncates toward zero with AH the remainder: -7 / 2 gives quotient -3 (FDh) and remainder
  // -1 (FFh), so AX is FFFDh. -128 / 1 fits in AL, +128 / 1 does not.
  const Case cases[] = {
      {"DIV 100h / 1 does not fit", 0, 0x0100, 0, 0x01, true, 0, 0},
      {"DIV 100h / 2", 0, 0x0100, 0, 0x02, false, 0x0080, 0},
      {"DIV by zero", 0, 0x0005, 0, 0x00, true, 0, 0},
      {"DIV16 remainder", 1, 0x0007, 0x0001, 0x0010, false, 0x1000, 0x0007},
      {"DIV16 quotient 10000h", 1, 0x0000, 0x0001, 0x0001, true, 0, 0},
      {"IDIV -128 / 1 fits", 2, 0xFF80, 0, 0x01, false, 0x0080, 0},
      {"IDIV +128 / 1", 2, 0x0080, 0, 0x01, true, 0, 0},
      {"IDIV -7 / 2", 2, 0xFFF9, 0, 0x02, false, 0xFFFD, 0},
      {"IDIV16 -32768 / -1", 3, 0x8000, 0xFFFF, 0xFFFF, true, 0, 0},
      // 80000000h / -1 has no 32-bit quotient; a host division would trap.
      {"IDIV16 80000000h / -1", 3, 0x0000, 0x8000, 0xFFFF, true, 0, 0},
      {"IDIV16 -7 / 2", 3, 0xFFF9, 0xFFFF, 0x0002, false, 0xFFFD, 0xFFFF},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetRealMode(0x1000, 0x0020, 0x2000, 0x0100);
    // Vector 0 points at F000:1234, where a divide error must land.
    SetVector(0, 0xF000, 0x1234);
    // last_cs:last_ip mark the start of the instruction; the error pushes this, not the current
    // IP.
    cpu.state_.last_cs = 0x1000;
    cpu.state_.last_ip = 0x001F;  // a prefix before the division
    cpu.ax = c.ax;
    cpu.dx = c.dx;
    // Cleared so the 23 cycles expected below come from this delivery alone.
    cpu.step_delivery_cycles = 0;
    const uint64_t faults = cpu.state().fault_count;
    switch (c.op) {
      case 0:
        cpu.Div8(static_cast<uint8_t>(c.operand));
        break;
      case 1:
        cpu.Div16(c.operand);
        break;
      case 2:
        cpu.Idiv8(static_cast<uint8_t>(c.operand));
        break;
      default:
        cpu.Idiv16(c.operand);
        break;
    }
    if (c.error) {
      // A failed division leaves AX and DX untouched.
      EXPECT_EQ(cpu.ax, c.ax);
      EXPECT_EQ(cpu.dx, c.dx);
      EXPECT_EQ(cpu.state().fault_count, faults + 1);
      EXPECT_EQ(cpu.state().last_fault_vector, 0);
      EXPECT_EQ(cpu.cs, 0xF000);
      EXPECT_EQ(cpu.ip, 0x1234);
      EXPECT_EQ(cpu.step_delivery_cycles, 23u);
      // FLAGS, then CS and IP of the division's first byte.
      EXPECT_EQ(cpu.sp, 0x00FA);
      EXPECT_EQ(StackWord(0), 0x001F);
      EXPECT_EQ(StackWord(1), 0x1000);
    } else {
      EXPECT_EQ(cpu.ax, c.want_ax);
      if (c.op == 1 || c.op == 3) {
        EXPECT_EQ(cpu.dx, c.want_dx);
      }
      EXPECT_EQ(cpu.state().fault_count, faults);
    }
  }
}

// In protected mode the error reaches handler 0 through the IDT in 40 delivery cycles and, as in
// real mode, pushes no error code, so the top word is the faulting IP.
TEST_F(ArithmeticTest, DivideErrorInProtectedModeGoesThroughTheIdt) {
  EnterProtectedMode();
  cpu.state_.last_cs = kSelCode0;
  cpu.state_.last_ip = 0x0100;
  cpu.ax = 0x1234;
  cpu.Div8(0);
  EXPECT_TRUE(AtHandler(0));
  EXPECT_EQ(cpu.state().last_fault_opcode, 0);
  EXPECT_EQ(cpu.step_delivery_cycles, 40u);
  EXPECT_EQ(StackWord(0), 0x0100);  // no error code
}

// Shifts and rotates as the captured 80286 executes them: the count is masked to 5 bits, and
// for every non-zero count OF is set from the result (MSB XOR CF after a left shift or rotate,
// MSB XOR the next bit after a right one, 0 after SAR).
TEST_F(ArithmeticTest, ShiftsAndRotates) {
  struct Case {
    const char* name;
    const char* op;
    uint16_t value;
    uint8_t count;
    const char* flags_in;  // OSZPC
    uint16_t result;
    const char* flags_out;
  };
  // Worked case: SHL8 81h by 1 gives 02h, CF is the old bit 7 (1) and OF = MSB 0 XOR CF 1 = 1; one
  // set bit gives odd parity, so P is clear.
  const Case cases[] = {
      {"SHL8 by 1", "shl8", 0x81, 1, "oszpc", 0x02, "OszpC"},
      {"SHL8 by 8 shifts bit 0 into CF", "shl8", 0x01, 8, "oszpc", 0x00, "OsZPC"},
      {"SHL8 by 9 leaves nothing", "shl8", 0xFF, 9, "OSzpC", 0x00, "osZPc"},
      {"SHR8 by 1", "shr8", 0x81, 1, "oszpc", 0x40, "OszpC"},
      {"SHR8 by 8 shifts bit 7 into CF", "shr8", 0x80, 8, "oszpc", 0x00, "osZPC"},
      {"SHR8 by 9", "shr8", 0xFF, 9, "oszpC", 0x00, "osZPc"},
      {"SHR8 by 2 sets OF from the result", "shr8", 0xC0, 2, "Oszpc", 0x30, "oszPc"},
      {"SAR8 by 8 of 80h", "sar8", 0x80, 8, "Oszpc", 0xFF, "oSzPC"},
      {"SAR8 by 1", "sar8", 0x81, 1, "Oszpc", 0xC0, "oSzPC"},
      {"SHR16 by 16", "shr16", 0x8000, 16, "oszpc", 0x0000, "osZPC"},
      {"SAR16 by 20", "sar16", 0x7FFF, 20, "oszpC", 0x0000, "osZPc"},
      {"count 32 changes nothing", "shl8", 0x81, 0x20, "OSZPC", 0x81, "OSZPC"},
      {"count 33 acts as 1", "shr8", 0x81, 0x21, "oszpc", 0x40, "OszpC"},
      {"ROL8 by 1", "rol8", 0x81, 1, "oszpc", 0x03, "OszpC"},
      {"ROL8 by 8 keeps the value, CF from bit 0", "rol8", 0x81, 8, "Oszpc", 0x81, "oszpC"},
      {"ROR8 by 16 keeps the value, CF from bit 7", "ror8", 0x01, 16, "oszpC", 0x01, "oszpc"},
      {"ROL8 by 9 acts as 1", "rol8", 0x40, 9, "oszpc", 0x80, "Oszpc"},
      {"ROR16 by 4", "ror16", 0x1234, 4, "oszpC", 0x4123, "Oszpc"},
      {"RCL8 by 9 keeps value and CF", "rcl8", 0x80, 9, "oszpC", 0x80, "oszpC"},
      {"RCL8 by 10 acts as 1", "rcl8", 0x80, 10, "oszpc", 0x00, "OszpC"},
      {"RCR8 by 1 brings CF in", "rcr8", 0x01, 1, "oszpC", 0x80, "OszpC"},
      {"RCR16 by 17 keeps value and CF", "rcr16", 0x0001, 17, "oszpC", 0x0001, "oszpC"},
      {"RCL16 by 3", "rcl16", 0x4001, 3, "OszpC", 0x000D, "oszpc"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // AF starts at 1 and must stay 1 after any shift or rotate here.
    SetFlags(c.flags_in);
    cpu.af = 1;
    const std::string op = c.op;
    const uint8_t v8 = static_cast<uint8_t>(c.value);
    uint16_t r = 0;
    // Counts reach these methods unmasked, so each applies the 5-bit mask itself: 20h becomes 0
    // and leaves value and flags alone, 21h acts as 1.
    if (op == "shl8") r = cpu.Shl8(v8, c.count);
    if (op == "shr8") r = cpu.Shr8(v8, c.count);
    if (op == "sar8") r = cpu.Sar8(v8, c.count);
    if (op == "shr16") r = cpu.Shr16(c.value, c.count);
    if (op == "sar16") r = cpu.Sar16(c.value, c.count);
    // Rotates keep S, Z and P as they came in; RCL and RCR rotate through CF, so 9 bits for a byte
    // and 17 for a word make a full turn.
    if (op == "rol8") r = cpu.Rol8Step(v8, c.count);
    if (op == "ror8") r = cpu.Ror8Step(v8, c.count);
    if (op == "ror16") r = cpu.Ror16Step(c.value, c.count);
    if (op == "rcl8") r = cpu.Rcl8Step(v8, c.count);
    if (op == "rcr8") r = cpu.Rcr8Step(v8, c.count);
    if (op == "rcr16") r = cpu.Rcr16Step(c.value, c.count);
    if (op == "rcl16") r = cpu.Rcl16Step(c.value, c.count);
    EXPECT_EQ(r, c.result);
    EXPECT_EQ(Flags(), c.flags_out);
    EXPECT_EQ(cpu.af, 1);
  }
}

}  // namespace
}  // namespace quarnix::core::testing
