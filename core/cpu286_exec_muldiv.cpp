// Decimal adjustments and IMUL r16, r/m16, imm.

#include "core/cpu286_exec_muldiv.h"

namespace quarnix::core::exec {

namespace {

constexpr unsigned kDecimalAdjustClocks = 3;
constexpr unsigned kAamClocks = 16;
constexpr unsigned kAadClocks = 14;
// The 80286 adjusts AX as a whole: the carry of AL + 6 reaches AH.
constexpr uint16_t kAsciiAdjust = 0x0106;

bool LowDigitNeedsAdjust(const CPU286& c) { return (c.ax & 0x0F) > 9 || c.af; }

}  // namespace

void Daa(CPU286& c, StepContext&) {
  const uint8_t old_al = Al(c);
  const uint8_t old_cf = c.cf;
  c.cf = 0;
  if ((old_al & 0x0F) > 9 || c.af) {
    c.cf = old_cf | (old_al > 0xFF - 6);
    Al(c) = static_cast<uint8_t>(old_al + 6);
    c.af = 1;
  } else {
    c.af = 0;
  }
  if (old_al > 0x99 || old_cf) {
    Al(c) = static_cast<uint8_t>(Al(c) + 0x60);
    c.cf = 1;
  }
  SetSzp<uint8_t>(c, Al(c));
  Charge(c, kDecimalAdjustClocks);
}

// The borrow of AL - 6 sets CF, as on the hardware.
void Das(CPU286& c, StepContext&) {
  const uint8_t old_al = Al(c);
  const uint8_t old_cf = c.cf;
  c.cf = 0;
  if ((old_al & 0x0F) > 9 || c.af) {
    c.cf = old_cf | (old_al < 6);
    Al(c) = static_cast<uint8_t>(old_al - 6);
    c.af = 1;
  } else {
    c.af = 0;
  }
  if (old_al > 0x99 || old_cf) {
    Al(c) = static_cast<uint8_t>(Al(c) - 0x60);
    c.cf = 1;
  }
  SetSzp<uint8_t>(c, Al(c));
  Charge(c, kDecimalAdjustClocks);
}

void Aaa(CPU286& c, StepContext&) {
  const bool adjust = LowDigitNeedsAdjust(c);
  if (adjust) c.ax = static_cast<uint16_t>(c.ax + kAsciiAdjust);
  c.af = c.cf = adjust;
  Al(c) &= 0x0F;
  Charge(c, kDecimalAdjustClocks);
}

void Aas(CPU286& c, StepContext&) {
  const bool adjust = LowDigitNeedsAdjust(c);
  if (adjust) c.ax = static_cast<uint16_t>(c.ax - kAsciiAdjust);
  c.af = c.cf = adjust;
  Al(c) &= 0x0F;
  Charge(c, kDecimalAdjustClocks);
}

// A base of 0 is a divide error at the AAM. In real mode it is delivered here through the
// vector table, without the fault record and without delivery clocks.
void Aam(CPU286& c, StepContext& x) {
  uint8_t base;
  if (!Fetch8(c, x, base)) return;
  if (base == 0) {
    if (Protected(c)) {
      c.RaiseProtectedFaultFromStep(0, 0, false, "DE", x.start_cs, x.start_ip, x.opcode);
    } else {
      c.ip = x.start_ip;
      c.DeliverRealModeVector(0);
    }
    return;
  }
  const uint8_t al = Al(c);
  Ah(c) = static_cast<uint8_t>(al / base);
  Al(c) = static_cast<uint8_t>(al % base);
  SetSzp<uint8_t>(c, Al(c));
  Charge(c, kAamClocks);
}

void Aad(CPU286& c, StepContext& x) {
  uint8_t base;
  if (!Fetch8(c, x, base)) return;
  Al(c) = static_cast<uint8_t>(Ah(c) * base + Al(c));
  Ah(c) = 0;
  SetSzp<uint8_t>(c, Al(c));
  Charge(c, kAadClocks);
}

// 69h (imm16) and 6Bh (imm8 sign-extended): reg = r/m * imm, signed; CF = OF = the product
// does not fit 16 bits.
void ImulImmediate(CPU286& c, StepContext& x) {
  ModRM m;
  if (!FetchModRm(c, x, m)) return;
  const auto operand = static_cast<int16_t>(ReadRm<uint16_t>(c, x, m));
  int16_t immediate = 0;
  if (x.opcode == 0x69) {
    uint16_t word;
    if (!Fetch16(c, x, word)) return;
    immediate = static_cast<int16_t>(word);
  } else {
    uint8_t byte;
    if (!Fetch8(c, x, byte)) return;
    immediate = static_cast<int8_t>(byte);
  }
  const int32_t product = int32_t{operand} * immediate;
  const auto low = static_cast<uint16_t>(product);
  Word(c, m.reg) = low;
  c.cf = c.of = static_cast<int16_t>(low) != product;
  ChargeModRm(c, m, 21, 24);
}

}  // namespace quarnix::core::exec
