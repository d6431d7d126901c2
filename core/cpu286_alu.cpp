// Shifts and rotates. The 80286 masks every shift and rotate count to 5 bits; the routines
// change only CF, OF and, for shifts, SF, ZF and PF (AF never). A masked count of 0 changes
// nothing.

#include "core/cpu286.h"

namespace quarnix::core {

namespace {

template <typename T>
constexpr unsigned kBits = sizeof(T) * 8;

template <typename T>
uint8_t TopBit(uint32_t value) {
  return static_cast<uint8_t>((value >> (kBits<T> - 1)) & 1);
}

// SF, ZF and PF of a result of type T; PF counts only the low byte.
template <typename T>
void SetSignZeroParity(CPU286& cpu, T result) {
  cpu.sf = TopBit<T>(result);
  cpu.zf = result == 0;
  cpu.pf = gParityTable[result & 0xFF];
}

// The 80286 shifts and rotates one bit per clock for the whole (5-bit) count, so OF follows
// from the final result for every count, not only for 1: MSB XOR CF after a left shift or
// rotate, MSB XOR the next bit after a right one, 0 after SAR.
template <typename T>
void SetLeftOverflow(CPU286& cpu, T result) {
  cpu.of = TopBit<T>(result) ^ cpu.cf;
}

template <typename T>
void SetRightOverflow(CPU286& cpu, T result) {
  cpu.of = TopBit<T>(result) ^ ((result >> (kBits<T> - 2)) & 1);
}

template <typename T>
T ShiftLeft(CPU286& cpu, T value, uint8_t count) {
  const unsigned n = count & 0x1F;
  if (n == 0) return value;
  T result = 0;
  if (n <= kBits<T>) {
    result = static_cast<T>(uint32_t{value} << n);
    cpu.cf = (value >> (kBits<T> - n)) & 1;  // the last bit shifted out
  } else {
    cpu.cf = 0;
  }
  SetLeftOverflow(cpu, result);
  SetSignZeroParity(cpu, result);
  return result;
}

template <typename T>
T ShiftRightLogical(CPU286& cpu, T value, uint8_t count) {
  const unsigned n = count & 0x1F;
  if (n == 0) return value;
  T result = 0;
  if (n <= kBits<T>) {
    // A count equal to the width shifts the top bit out last, into CF.
    result = static_cast<T>(uint32_t{value} >> n);
    cpu.cf = (value >> (n - 1)) & 1;
  } else {
    cpu.cf = 0;
  }
  SetRightOverflow(cpu, result);
  SetSignZeroParity(cpu, result);
  return result;
}

template <typename T>
T ShiftRightArithmetic(CPU286& cpu, T value, uint8_t count) {
  const unsigned n = count & 0x1F;
  if (n == 0) return value;
  const bool negative = TopBit<T>(value);
  T result = 0;
  if (n < kBits<T>) {
    // Fill from the left with copies of the sign bit, without relying on a signed shift.
    const T fill = negative ? static_cast<T>(0xFFFFFFFFu << (kBits<T> - n)) : T{0};
    result = static_cast<T>((value >> n) | fill);
    cpu.cf = (value >> (n - 1)) & 1;
  } else {
    result = negative ? static_cast<T>(0xFFFFFFFFu) : T{0};
    cpu.cf = negative;
  }
  cpu.of = 0;
  SetSignZeroParity(cpu, result);
  return result;
}

// Rotates: a count whose low bits are 0 but which is not 0 itself (8, 16 or 24 for bytes)
// still rotates all the way round, so CF and OF are set from the unchanged value.
template <typename T>
T Rotate(CPU286& cpu, T value, uint8_t count, bool left) {
  if ((count & 0x1F) == 0) return value;
  const unsigned k = count & (kBits<T> - 1);
  T result = value;
  if (k != 0) {
    result = left ? static_cast<T>((value << k) | (value >> (kBits<T> - k)))
                  : static_cast<T>((value >> k) | (value << (kBits<T> - k)));
  }
  if (left) {
    cpu.cf = result & 1;
    SetLeftOverflow(cpu, result);
  } else {
    cpu.cf = TopBit<T>(result);
    SetRightOverflow(cpu, result);
  }
  return result;
}

// Rotates through carry work on the (width + 1)-bit quantity CF:value.
template <typename T>
T RotateThroughCarry(CPU286& cpu, T value, uint8_t count, bool left) {
  if ((count & 0x1F) == 0) return value;
  constexpr unsigned width = kBits<T> + 1;
  const unsigned k = (count & 0x1F) % width;
  const uint32_t mask = (uint32_t{1} << width) - 1;
  uint32_t q = (uint32_t{cpu.cf} << kBits<T>) | value;
  if (k != 0) {
    q = (left ? (q << k) | (q >> (width - k)) : (q >> k) | (q << (width - k))) & mask;
  }
  const T result = static_cast<T>(q);
  cpu.cf = static_cast<uint8_t>(q >> kBits<T>);
  if (left) {
    SetLeftOverflow(cpu, result);
  } else {
    SetRightOverflow(cpu, result);
  }
  return result;
}

}  // namespace

uint8_t CPU286::Shl8(uint8_t value, uint8_t count) { return ShiftLeft(*this, value, count); }

uint8_t CPU286::Shr8(uint8_t value, uint8_t count) {
  return ShiftRightLogical(*this, value, count);
}

uint8_t CPU286::Sar8(uint8_t value, uint8_t count) {
  return ShiftRightArithmetic(*this, value, count);
}

uint16_t CPU286::Shr16(uint16_t value, uint8_t count) {
  return ShiftRightLogical(*this, value, count);
}

uint16_t CPU286::Sar16(uint16_t value, uint8_t count) {
  return ShiftRightArithmetic(*this, value, count);
}

uint8_t CPU286::Rol8Step(uint8_t value, uint8_t count) { return Rotate(*this, value, count, true); }
uint8_t CPU286::Ror8Step(uint8_t value, uint8_t count) {
  return Rotate(*this, value, count, false);
}
uint16_t CPU286::Rol16Step(uint16_t value, uint8_t count) {
  return Rotate(*this, value, count, true);
}
uint16_t CPU286::Ror16Step(uint16_t value, uint8_t count) {
  return Rotate(*this, value, count, false);
}
uint8_t CPU286::Rcl8Step(uint8_t value, uint8_t count) {
  return RotateThroughCarry(*this, value, count, true);
}
uint8_t CPU286::Rcr8Step(uint8_t value, uint8_t count) {
  return RotateThroughCarry(*this, value, count, false);
}
uint16_t CPU286::Rcl16Step(uint16_t value, uint8_t count) {
  return RotateThroughCarry(*this, value, count, true);
}
uint16_t CPU286::Rcr16Step(uint16_t value, uint8_t count) {
  return RotateThroughCarry(*this, value, count, false);
}

}  // namespace quarnix::core
