#pragma once

// Stack instructions: PUSH and POP of the word registers and of the segment registers, PUSH of
// an immediate (inline here), and POP r/m16, PUSHA, POPA, ENTER, LEAVE, BOUND and ARPL (out of
// line in cpu286_exec_stack.cpp). Every push and pop tests the stack limit in protected mode.

#include "core/cpu286_exec.h"

namespace quarnix::core::exec {

// 50h-57h. PUSH SP pushes the value SP had before the instruction.
template <typename X>
[[gnu::flatten, gnu::always_inline]] inline void PushWordRegister(CPU286& c, X& x) {
  if (!PushChecked(c, x, Word(c, x.opcode))) return;
  Charge(c, 3);
}

// 58h-5Fh. POP SP leaves SP equal to the popped word.
template <typename X>
[[gnu::flatten, gnu::always_inline]] inline void PopWordRegister(CPU286& c, X& x) {
  if (!PopReady(c, x)) return;
  const uint16_t value = PopWord(c, x);
  c.sp = static_cast<uint16_t>(c.sp + 2);
  Word(c, x.opcode) = value;
  Charge(c, 5);
}

// 68h PUSH imm16, 6Ah PUSH imm8 (sign-extended).
template <bool Byte, typename X>
[[gnu::flatten]] void PushImmediate(CPU286& c, X& x) {
  uint16_t value;
  if constexpr (Byte) {
    uint8_t imm;
    if (!Fetch8(c, x, imm)) return;
    value = static_cast<uint16_t>(static_cast<int8_t>(imm));
  } else {
    if (!Fetch16(c, x, value)) return;
  }
  if (!PushChecked(c, x, value)) return;
  Charge(c, 3);
}

// 06h, 0Eh, 16h, 1Eh: the segment register in opcode bits 3-4.
template <typename X>
[[gnu::flatten, gnu::always_inline]] inline void PushSegment(CPU286& c, X& x) {
  if (!PushChecked(c, x, Segment(c, x.opcode >> 3))) return;
  Charge(c, 3);
}

void PopSegment(CPU286& c, StepContext& x);  // 07h, 17h, 1Fh
void PopRm(CPU286& c, StepContext& x);       // 8Fh
void PushAll(CPU286& c, StepContext& x);     // 60h
void PopAll(CPU286& c, StepContext& x);      // 61h
void Bound(CPU286& c, StepContext& x);       // 62h
void Arpl(CPU286& c, StepContext& x);        // 63h
void Enter(CPU286& c, StepContext& x);       // C8h
void Leave(CPU286& c, StepContext& x);       // C9h

}  // namespace quarnix::core::exec
