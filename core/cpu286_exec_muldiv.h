#pragma once

// Decimal adjustments (DAA, DAS, AAA, AAS, AAM, AAD) and the three-operand IMUL with an
// immediate. MUL, IMUL, DIV and IDIV of group F6h/F7h are in cpu286_exec_alu.h.

#include "core/cpu286_exec.h"

namespace quarnix::core::exec {

void Daa(CPU286& c, StepContext& x);            // 27h
void Das(CPU286& c, StepContext& x);            // 2Fh
void Aaa(CPU286& c, StepContext& x);            // 37h
void Aas(CPU286& c, StepContext& x);            // 3Fh
void Aam(CPU286& c, StepContext& x);            // D4h
void Aad(CPU286& c, StepContext& x);            // D5h
void ImulImmediate(CPU286& c, StepContext& x);  // 69h, 6Bh

}  // namespace quarnix::core::exec
