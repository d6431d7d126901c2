#pragma once

// Far control transfers and interrupts: CALL and JMP ptr16:16 (9Ah, EAh) and m16:16 (FFh /3,
// /5), RETF and RETF imm16 (CBh, CAh), INT 3, INT imm8, INTO and IRET (CCh-CFh), with the
// software-interrupt frame stack's push and return matching. Out of line in
// cpu286_exec_far.cpp: each calls descriptor checks and deliveries of the core anyway.

#include "core/cpu286_exec.h"

namespace quarnix::core::exec {

void FarCallImmediate(CPU286& c, StepContext& x);
void FarJmpImmediate(CPU286& c, StepContext& x);
// FFh /3 (call) and /5 with a memory operand.
void FarThroughMemory(CPU286& c, StepContext& x, const ModRM& m, bool call);
inline void FarThroughMemory(CPU286& c, RealStepContext& x, const ModRM& m, bool call) {
  StepContext general = GeneralContext(c, x);
  FarThroughMemory(c, general, m, call);
  x.fetched = c.step_fetched_bytes;
}
void RetFar(CPU286& c, StepContext& x);
void Int3(CPU286& c, StepContext& x);
void IntImmediate(CPU286& c, StepContext& x);
void Into(CPU286& c, StepContext& x);
void Iret(CPU286& c, StepContext& x);

}  // namespace quarnix::core::exec
