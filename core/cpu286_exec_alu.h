#pragma once

// Arithmetic and logic: ADD OR ADC SBB AND SUB XOR CMP in their six encodings and the
// immediate group 80h-83h, TEST, INC and DEC, group F6h/F7h (TEST, NOT, NEG, MUL, IMUL, DIV,
// IDIV), group FEh, CBW and CWD. Flags are computed eagerly into the flag bytes.

#include "core/cpu286_exec.h"

namespace quarnix::core::exec {

// The operation field: opcode bits 3-5 of 00h-3Dh, the ModRM reg field of 80h-83h.
enum AluOp : unsigned { kAdd, kOr, kAdc, kSbb, kAnd, kSub, kXor, kCmp };

template <typename T>
inline T Alu(CPU286& c, unsigned op, T d, T s) {
  switch (op) {
    case kAdd:
      return AddWithFlags(c, d, s, 0);
    case kOr:
      return LogicWithFlags(c, static_cast<T>(d | s));
    case kAdc:
      return AddWithFlags(c, d, s, c.cf);
    case kSbb:
      return SubWithFlags(c, d, s, c.cf);
    case kAnd:
      return LogicWithFlags(c, static_cast<T>(d & s));
    case kXor:
      return LogicWithFlags(c, static_cast<T>(d ^ s));
    default:
      return SubWithFlags(c, d, s, 0);  // SUB, CMP
  }
}

// 00h-3Dh: form 0 r/m8,r8; 1 r/m16,r16; 2 r8,r/m8; 3 r16,r/m16; 4 AL,imm8; 5 AX,imm16.
template <unsigned Op, unsigned Form, typename X>
[[gnu::flatten]] void AluForm(CPU286& c, X& x) {
  using T = std::conditional_t<(Form & 1) != 0, uint16_t, uint8_t>;
  if constexpr (Form >= 4) {
    T imm;
    if (!FetchImmediate(c, x, imm)) return;
    T& acc = Reg<T>(c, 0);
    const T r = Alu<T>(c, Op, acc, imm);
    if (Op != kCmp) acc = r;
    Charge(c, 3);
  } else {
    ModRM m;
    if (!FetchModRm(c, x, m)) return;
    if constexpr (Form < 2) {
      const T d = ReadRm<T>(c, x, m, Op != kCmp);
      const T r = Alu<T>(c, Op, d, Reg<T>(c, m.reg));
      if (Op != kCmp) WriteRm<T>(c, x, m, r);
      ChargeModRm(c, m, 2, 7);
    } else {
      const T s = ReadRm<T>(c, x, m);
      const T r = Alu<T>(c, Op, Reg<T>(c, m.reg), s);
      if (Op != kCmp) Reg<T>(c, m.reg) = r;
      ChargeModRm(c, m, 2, Op == kCmp ? 6 : 7);
    }
  }
}

// 80h-83h: the operand is read (displacement fetched) before the immediate; 82h is 80h, 83h
// sign-extends its byte.
template <uint8_t Opcode, typename X>
[[gnu::flatten]] void AluImmediateGroup(CPU286& c, X& x) {
  using T = std::conditional_t<(Opcode & 1) != 0, uint16_t, uint8_t>;
  ModRM m;
  if (!FetchModRm(c, x, m)) return;
  const T d = ReadRm<T>(c, x, m, m.reg != kCmp);
  T s;
  if constexpr (Opcode == 0x81) {
    if (!Fetch16(c, x, s)) return;
  } else {
    uint8_t imm;
    if (!Fetch8(c, x, imm)) return;
    s = Opcode == 0x83 ? static_cast<T>(static_cast<int8_t>(imm)) : static_cast<T>(imm);
  }
  const T r = Alu<T>(c, m.reg, d, s);
  if (m.reg != kCmp) WriteRm<T>(c, x, m, r);
  ChargeModRm(c, m, 3, m.reg == kCmp ? 6 : 7);
}

// 84h, 85h: TEST r/m, reg.
template <typename T, typename X>
[[gnu::flatten]] void TestRmReg(CPU286& c, X& x) {
  ModRM m;
  if (!FetchModRm(c, x, m)) return;
  const T d = ReadRm<T>(c, x, m);
  LogicWithFlags<T>(c, static_cast<T>(d & Reg<T>(c, m.reg)));
  ChargeModRm(c, m, 2, 6);
}

// A8h, A9h: TEST AL/AX, imm.
template <typename T, typename X>
[[gnu::flatten]] void TestAccImm(CPU286& c, X& x) {
  T imm;
  if (!FetchImmediate(c, x, imm)) return;
  LogicWithFlags<T>(c, static_cast<T>(Reg<T>(c, 0) & imm));
  Charge(c, 3);
}

// 40h-47h INC, 48h-4Fh DEC of the word register in opcode bits 0-2.
template <bool Decrement, typename X>
[[gnu::flatten, gnu::always_inline]] inline void IncDecWordRegister(CPU286& c, X& x) {
  uint16_t& r = Word(c, x.opcode);
  r = Decrement ? DecWithFlags<uint16_t>(c, r) : IncWithFlags<uint16_t>(c, r);
  Charge(c, 2);
}

// Group F6h/F7h reg 4-7: MUL, IMUL, DIV, IDIV through the core's routines, which work on AX
// (DX:AX) and deliver their own divide error.
template <typename T>
inline void MulDiv(CPU286& c, unsigned reg, T source) {
  constexpr bool kWord = sizeof(T) == 2;
  switch (reg) {
    case 4:
      kWord ? c.Mul16(source) : c.Mul8(static_cast<uint8_t>(source));
      break;
    case 5:
      kWord ? c.Imul16(source) : c.Imul8(static_cast<uint8_t>(source));
      break;
    case 6:
      kWord ? c.Div16(source) : c.Div8(static_cast<uint8_t>(source));
      break;
    default:
      kWord ? c.Idiv16(source) : c.Idiv8(static_cast<uint8_t>(source));
      break;
  }
}

// Clocks {register form, memory form} of MUL, IMUL, DIV, IDIV, byte then word.
inline constexpr unsigned kMulDivClocks[2][4][2] = {
    {{13, 16}, {13, 16}, {14, 17}, {17, 20}},
    {{21, 24}, {21, 24}, {22, 25}, {25, 28}},
};

// F6h/F7h: reg 0 and 1 TEST imm, 2 NOT, 3 NEG, 4-7 multiply and divide. The clocks of a
// division are charged also when it raised the divide error.
template <typename T, typename X>
[[gnu::flatten]] void Group3(CPU286& c, X& x) {
  ModRM m;
  if (!FetchModRm(c, x, m)) return;
  const T d = ReadRm<T>(c, x, m, m.reg == 2 || m.reg == 3);  // NOT and NEG write it back
  switch (m.reg) {
    case 0:
    case 1: {
      T imm;
      if (!FetchImmediate(c, x, imm)) return;
      LogicWithFlags<T>(c, static_cast<T>(d & imm));
      ChargeModRm(c, m, 3, 6);
      return;
    }
    case 2:
      WriteRm<T>(c, x, m, static_cast<T>(~d));
      ChargeModRm(c, m, 2, 7);
      return;
    case 3: {
      const T r = SubWithFlags<T>(c, 0, d, 0);  // CF: the borrow, 1 unless d is 0
      WriteRm<T>(c, x, m, r);
      ChargeModRm(c, m, 2, 7);
      return;
    }
    default: {
      MulDiv<T>(c, m.reg, d);
      const unsigned(&clocks)[2] = kMulDivClocks[sizeof(T) - 1][m.reg - 4];
      ChargeModRm(c, m, clocks[0], clocks[1]);
      return;
    }
  }
}

// FEh: INC and DEC r/m8; reg 2-7 have no instruction on the 80286 and raise #UD.
template <typename X>
[[gnu::flatten]] void GroupFE(CPU286& c, X& x) {
  ModRM m;
  if (!FetchModRm(c, x, m)) return;
  if (m.reg > 1) {
    RaiseInvalidOpcode(c, x);
    return;
  }
  const uint8_t d = ReadRm<uint8_t>(c, x, m, true);
  const uint8_t r = m.reg == 0 ? IncWithFlags<uint8_t>(c, d) : DecWithFlags<uint8_t>(c, d);
  WriteRm<uint8_t>(c, x, m, r);
  ChargeModRm(c, m, 2, 7);
}

template <typename X>
[[gnu::flatten]] void Cbw(CPU286& c, X&) {
  c.ax = static_cast<uint16_t>(static_cast<int8_t>(Al(c)));
  Charge(c, 2);
}

template <typename X>
[[gnu::flatten]] void Cwd(CPU286& c, X&) {
  c.dx = (c.ax & 0x8000) ? 0xFFFF : 0x0000;
  Charge(c, 2);
}

}  // namespace quarnix::core::exec
