#pragma once

// Data movement without segment registers: MOV between registers, memory and immediates, MOV
// AL/AX with a direct offset, XCHG, NOP, LEA, XLAT, LAHF and SAHF. MOV to and from segment
// registers, LES and LDS are in cpu286_exec_segment.cpp.

#include "core/cpu286_exec.h"

namespace quarnix::core::exec {

// 88h-8Bh: MOV r/m, reg (ToRm) or reg, r/m.
template <typename T, bool ToRm, typename X>
[[gnu::flatten]] void MovRm(CPU286& c, X& x) {
  ModRM m;
  if (!FetchModRm(c, x, m)) return;
  if constexpr (ToRm) {
    WriteRm<T>(c, x, m, Reg<T>(c, m.reg));
    ChargeModRm(c, m, 2, 3);
  } else {
    Reg<T>(c, m.reg) = ReadRm<T>(c, x, m);
    ChargeModRm(c, m, 2, 5);
  }
}

// 86h, 87h: the read is checked as the write it leads to, and the register is written last, so
// a faulting XCHG changes nothing.
template <typename T, typename X>
[[gnu::flatten]] void XchgRm(CPU286& c, X& x) {
  ModRM m;
  if (!FetchModRm(c, x, m)) return;
  const T old_register = Reg<T>(c, m.reg);
  const T operand = ReadRm<T>(c, x, m, true);
  WriteRm<T>(c, x, m, old_register);
  Reg<T>(c, m.reg) = operand;
  ChargeModRm(c, m, 3, 5);
}

// 90h NOP and 91h-97h XCHG AX with CX DX BX SP BP SI DI.
template <typename X>
[[gnu::flatten, gnu::always_inline]] inline void XchgAccumulator(CPU286& c, X& x) {
  uint16_t& other = Word(c, x.opcode);
  const uint16_t old_ax = c.ax;
  c.ax = other;
  other = old_ax;
  Charge(c, 3);
}

// 8Dh: the offset alone; no segment, no memory access. A register operand raises #UD.
template <typename X>
[[gnu::flatten]] void Lea(CPU286& c, X& x) {
  ModRM m;
  if (!FetchModRm(c, x, m)) return;
  if (m.mod == 3) {
    RaiseInvalidOpcode(c, x);
    return;
  }
  Word(c, m.reg) = EffectiveAddress(c, x, m).offset;
  Charge(c, 3);
}

template <typename X>
[[gnu::flatten]] void Sahf(CPU286& c, X&) {
  const uint8_t ah = Ah(c);
  c.cf = ah & 1;
  c.pf = (ah >> 2) & 1;
  c.af = (ah >> 4) & 1;
  c.zf = (ah >> 6) & 1;
  c.sf = (ah >> 7) & 1;
  Charge(c, 2);
}

template <typename X>
[[gnu::flatten]] void Lahf(CPU286& c, X&) {
  Ah(c) = static_cast<uint8_t>((c.sf << 7) | (c.zf << 6) | (c.af << 4) | (c.pf << 2) | 0x02 | c.cf);
  Charge(c, 2);
}

// A0h-A3h: the segment is the override, else DS; a word at offset FFFFh takes its high byte
// from base + 10000h (real mode: no check).
template <typename T, bool Store, typename X>
[[gnu::flatten]] void MovAccumulatorDirect(CPU286& c, X& x) {
  uint16_t offset;
  if (!Fetch16(c, x, offset)) return;
  const CPU286::StepDataSegmentInfo segment = c.ResolveDataSegmentForRmStep(x.seg, false);
  CheckDataAccess(c, x, segment, offset, sizeof(T),
                  Store ? CPU286::DataAccess::Write : CPU286::DataAccess::Read);
  const uint32_t linear = segment.base + offset;
  if constexpr (Store) {
    WriteMemory<T>(c, linear, Reg<T>(c, 0));
  } else {
    Reg<T>(c, 0) = ReadMemory<T>(c, linear);
  }
  Charge(c, Store ? 3 : 5);
}

// B0h-B7h and B8h-BFh: the register in opcode bits 0-2.
template <typename T, typename X>
[[gnu::flatten, gnu::always_inline]] inline void MovRegisterImmediate(CPU286& c, X& x) {
  T value;
  if (!FetchImmediate(c, x, value)) return;
  Reg<T>(c, x.opcode & 7) = value;
  Charge(c, 2);
}

// C6h, C7h (reg field 0; the others have no instruction and raise #UD). The destination is
// checked before the immediate is fetched.
template <typename T, typename X>
[[gnu::flatten]] void MovRmImmediate(CPU286& c, X& x) {
  ModRM m;
  if (!FetchModRm(c, x, m)) return;
  if (m.reg != 0) {
    // The 80286 takes in the displacement and the immediate before it finds that the encoding
    // has no instruction: one longer than 10 bytes with them raises #GP(0), not #UD.
    const auto rest = static_cast<uint16_t>(CPU286::DisplacementBytes(m) + sizeof(T));
    if (LengthFits(c, x, rest)) RaiseInvalidOpcode(c, x);
    return;
  }
  uint32_t linear = 0;
  if (m.mod != 3) linear = CheckedOperand(c, x, m, sizeof(T), CPU286::DataAccess::Write).linear;
  T value;
  if (!FetchImmediate(c, x, value)) return;
  if (m.mod == 3) {
    Reg<T>(c, m.rm) = value;
  } else {
    WriteMemory<T>(c, linear, value);
  }
  ChargeModRm(c, m, 2, 3);
}

// D7h: AL = [segment : (BX + AL) mod 10000h].
template <typename X>
[[gnu::flatten]] void Xlat(CPU286& c, X& x) {
  const uint16_t offset = static_cast<uint16_t>(c.bx + Al(c));
  const CPU286::StepDataSegmentInfo segment = c.ResolveDataSegmentForRmStep(x.seg, false);
  CheckDataAccess(c, x, segment, offset, 1, CPU286::DataAccess::Read);
  Al(c) = c.bus_->Read8(segment.base + offset);
  Charge(c, 5);
}

void MovRmSegment(CPU286& c, StepContext& x);    // 8Ch
void MovSegmentRm(CPU286& c, StepContext& x);    // 8Eh
void LoadFarPointer(CPU286& c, StepContext& x);  // C4h LES, C5h LDS

}  // namespace quarnix::core::exec
