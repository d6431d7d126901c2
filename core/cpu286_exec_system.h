#pragma once

// The two-byte page 0Fh (descriptor-table and task-register instructions, LAR, LSL, CLTS, the
// machine-status-word moves, Jcc rel16, LOADALL), the coprocessor escapes and WAIT, and the
// opcodes without an instruction.

#include "core/cpu286_exec.h"

namespace quarnix::core::exec {

void TwoByte(CPU286& c, StepContext& x);        // 0Fh: fetches the second byte and dispatches
void Escape(CPU286& c, StepContext& x);         // D8h-DFh
void Wait(CPU286& c, StepContext& x);           // 9Bh
void InvalidOpcode(CPU286& c, StepContext& x);  // 64h-67h, F1h and the like

}  // namespace quarnix::core::exec
