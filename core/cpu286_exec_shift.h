#pragma once

// Shifts and rotates: C0h/C1h (count imm8), D0h/D1h (count 1), D2h/D3h (count CL), the ModRM
// reg field selecting ROL ROR RCL RCR SHL SHR SHL SAR. The 80286 masks every count to 5 bits;
// the count costs no clocks. The core's routines compute all but word SHL and the shifts and ROL
// by one.

#include "core/cpu286_exec.h"

namespace quarnix::core::exec {

// Word SHL, which the core has no routine for: n = 1-16 shifts CF out of bit 16 - n, beyond
// 16 everything is shifted out. The 80286 shifts one bit per clock, so OF follows from the
// final result for every count, as in the byte form.
inline uint16_t ShlWord(CPU286& c, uint16_t value, uint8_t count) {
  const unsigned n = count & 0x1F;
  if (n == 0) return value;
  uint16_t r = 0;
  if (n <= 16) {
    r = static_cast<uint16_t>(uint32_t{value} << n);
    c.cf = static_cast<uint8_t>((value >> (16 - n)) & 1);
  } else {
    c.cf = 0;
  }
  SetSzp<uint16_t>(c, r);
  c.of = c.cf ^ TopBit(r);
  return r;
}

template <typename T>
inline T Shift(CPU286& c, unsigned op, T value, uint8_t count) {
  constexpr bool kWord = sizeof(T) == 2;
  switch (op) {
    case 0:
      if constexpr (kWord)
        return c.Rol16Step(value, count);
      else
        return c.Rol8Step(value, count);
    case 1:
      if constexpr (kWord)
        return c.Ror16Step(value, count);
      else
        return c.Ror8Step(value, count);
    case 2:
      if constexpr (kWord)
        return c.Rcl16Step(value, count);
      else
        return c.Rcl8Step(value, count);
    case 3:
      if constexpr (kWord)
        return c.Rcr16Step(value, count);
      else
        return c.Rcr8Step(value, count);
    case 5:
      if constexpr (kWord)
        return c.Shr16(value, count);
      else
        return c.Shr8(value, count);
    case 7:
      if constexpr (kWord)
        return c.Sar16(value, count);
      else
        return c.Sar8(value, count);
    default:  // 4 and 6: SHL
      if constexpr (kWord)
        return ShlWord(c, value, count);
      else
        return c.Shl8(value, count);
  }
}

// D0h/D1h: the shifts and rotates by one, which the core's routines compute alike; ROR, RCL
// and RCR go to them. SHR by one sets OF to the operand's top bit, SAR clears it.
template <typename T>
inline T ShiftByOne(CPU286& c, unsigned op, T value) {
  T r;
  switch (op) {
    case 0:  // ROL
      r = static_cast<T>((value << 1) | (value >> (kBits<T> - 1)));
      c.cf = static_cast<uint8_t>(r & 1);
      c.of = c.cf ^ TopBit(r);
      return r;
    case 4:
    case 6:  // SHL
      r = static_cast<T>(value << 1);
      c.cf = TopBit(value);
      c.of = c.cf ^ TopBit(r);
      break;
    case 5:  // SHR
      r = static_cast<T>(value >> 1);
      c.cf = static_cast<uint8_t>(value & 1);
      c.of = TopBit(value);
      break;
    case 7:  // SAR
      r = static_cast<T>((value >> 1) | (value & kTopBit<T>));
      c.cf = static_cast<uint8_t>(value & 1);
      c.of = 0;
      break;
    default:
      return Shift<T>(c, op, value, 1);
  }
  SetSzp<T>(c, r);
  return r;
}

// The result is always written back, also when the count reduces to nothing.
template <uint8_t Opcode, typename X>
[[gnu::flatten]] void ShiftGroup(CPU286& c, X& x) {
  using T = std::conditional_t<(Opcode & 1) != 0, uint16_t, uint8_t>;
  ModRM m;
  if (!FetchModRm(c, x, m)) return;
  if constexpr (Opcode == 0xD0 || Opcode == 0xD1) {
    const T value = ReadRm<T>(c, x, m, true);
    const T r = ShiftByOne<T>(c, m.reg, value);
    WriteRm<T>(c, x, m, r);
    ChargeModRm(c, m, 2, 7);
  } else if constexpr (Opcode == 0xD2 || Opcode == 0xD3) {
    const uint8_t count = Byte(c, 1);  // CL, read before the operand
    const T value = ReadRm<T>(c, x, m, true);
    WriteRm<T>(c, x, m, Shift<T>(c, m.reg, value, count));
    ChargeModRm(c, m, 5, 8);
  } else {
    const T value = ReadRm<T>(c, x, m, true);  // the displacement comes before the count byte
    uint8_t count;
    if (!Fetch8(c, x, count)) return;
    WriteRm<T>(c, x, m, Shift<T>(c, m.reg, value, count));
    ChargeModRm(c, m, 5, 8);
  }
}

}  // namespace quarnix::core::exec
