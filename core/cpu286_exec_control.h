#pragma once

// Control transfers inside the code segment: Jcc rel8, LOOPNZ/LOOPZ/LOOP/JCXZ, JMP rel8 and
// rel16, CALL rel16, RET and RET imm16, and group FFh (INC, DEC, near CALL and JMP through
// r/m, PUSH r/m; its far members are in cpu286_exec_far.cpp). In protected mode each tests its
// target against the CS limit before it changes anything (NearTargetFits).

#include "core/cpu286_exec.h"
#include "core/cpu286_exec_far.h"

namespace quarnix::core::exec {

// 70h-7Fh. A conditional jump is not a control transfer for the fetched-byte charge.
template <typename X>
[[gnu::flatten, gnu::always_inline]] inline void JccRel8(CPU286& c, X& x) {
  uint8_t disp;
  if (!Fetch8(c, x, disp)) return;
  if (Condition(c, x.opcode)) {
    const auto target = static_cast<uint16_t>(c.ip + static_cast<int8_t>(disp));
    if (!NearTargetFits(c, x, target)) return;
    c.ip = target;
    Charge(c, 7);
  } else {
    Charge(c, 3);
  }
}

// E0h LOOPNZ, E1h LOOPZ, E2h LOOP, E3h JCXZ.
template <typename X>
[[gnu::flatten, gnu::always_inline]] inline void LoopFamily(CPU286& c, X& x) {
  uint8_t disp;
  if (!Fetch8(c, x, disp)) return;
  bool taken;
  const uint16_t count = x.opcode == 0xE3 ? c.cx : static_cast<uint16_t>(c.cx - 1);
  if (x.opcode == 0xE3) {
    taken = count == 0;
  } else {
    taken = count != 0;
    if (x.opcode == 0xE0) taken = taken && !c.zf;
    if (x.opcode == 0xE1) taken = taken && c.zf;
  }
  if (taken) {
    const auto target = static_cast<uint16_t>(c.ip + static_cast<int8_t>(disp));
    if (!NearTargetFits(c, x, target)) return;  // CX unchanged: the LOOP can be restarted
    c.cx = count;
    c.ip = target;
    Charge(c, 8);
  } else {
    c.cx = count;
    Charge(c, 4);
  }
}

template <typename X>
[[gnu::flatten]] void JmpRel8(CPU286& c, X& x) {
  uint8_t disp;
  if (!Fetch8(c, x, disp)) return;
  const auto target = static_cast<uint16_t>(c.ip + static_cast<int8_t>(disp));
  if (!NearTargetFits(c, x, target)) return;
  c.ip = target;
  c.step_control_transfer = true;
  Charge(c, 7);
}

template <typename X>
[[gnu::flatten]] void JmpRel16(CPU286& c, X& x) {
  uint16_t disp;
  if (!Fetch16(c, x, disp)) return;
  const auto target = static_cast<uint16_t>(c.ip + disp);
  if (!NearTargetFits(c, x, target)) return;
  c.ip = target;
  c.step_control_transfer = true;
  Charge(c, 7);
}

template <typename X>
[[gnu::flatten]] void CallRel16(CPU286& c, X& x) {
  uint16_t disp;
  if (!Fetch16(c, x, disp)) return;
  const auto target = static_cast<uint16_t>(c.ip + disp);
  if (!NearTargetFits(c, x, target)) return;
  if (!PushChecked(c, x, c.ip)) return;
  c.ip = target;
  c.step_control_transfer = true;
  Charge(c, 7);
}

// C3h RET, C2h RET imm16 (the immediate is fetched first).
template <bool WithImmediate, typename X>
[[gnu::flatten]] void RetNear(CPU286& c, X& x) {
  uint16_t release = 0;
  if constexpr (WithImmediate) {
    if (!Fetch16(c, x, release)) return;
  }
  if (!PopReady(c, x)) return;
  const uint16_t target = PopWord(c, x);
  if (!NearTargetFits(c, x, target)) return;
  c.ip = target;
  c.sp = static_cast<uint16_t>(c.sp + 2 + release);
  c.step_control_transfer = true;
  Charge(c, 11);
}

// FFh: 0 INC, 1 DEC, 2 CALL r/m16, 3 CALL m16:16, 4 JMP r/m16, 5 JMP m16:16, 6 and 7 PUSH.
// The far forms have no register form on the 80286: FF /3 and FF /5 with mod 3 raise #UD.
template <typename X>
[[gnu::flatten]] void GroupFF(CPU286& c, X& x) {
  ModRM m;
  if (!FetchModRm(c, x, m)) return;
  switch (m.reg) {
    case 0:
    case 1: {
      const uint16_t d = ReadRm<uint16_t>(c, x, m, true);
      const uint16_t r = m.reg == 0 ? IncWithFlags<uint16_t>(c, d) : DecWithFlags<uint16_t>(c, d);
      WriteRm<uint16_t>(c, x, m, r);
      ChargeModRm(c, m, 2, 7);
      return;
    }
    case 2: {
      const uint16_t target = ReadRm<uint16_t>(c, x, m);
      if (!NearTargetFits(c, x, target)) return;
      if (!PushChecked(c, x, c.ip)) return;
      c.ip = target;
      c.step_control_transfer = true;
      ChargeModRm(c, m, 7, 11);
      return;
    }
    case 4: {
      const uint16_t target = ReadRm<uint16_t>(c, x, m);
      if (!NearTargetFits(c, x, target)) return;
      c.ip = target;
      c.step_control_transfer = true;
      ChargeModRm(c, m, 7, 11);
      return;
    }
    case 3:
    case 5:
      if (m.mod == 3) {
        RaiseInvalidOpcode(c, x);
      } else {
        FarThroughMemory(c, x, m, m.reg == 3);
      }
      return;
    default: {
      const uint16_t value = ReadRm<uint16_t>(c, x, m);
      if (!PushChecked(c, x, value)) return;
      Charge(c, 5);
      return;
    }
  }
}

}  // namespace quarnix::core::exec
