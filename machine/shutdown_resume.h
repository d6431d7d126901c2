#pragma once

#include "core/cpu286.h"
#include "core/memory.h"
#include "devices/pic8259.h"
#include "machine/cmos.h"
#include "machine/kbc.h"

namespace quarnix::machine {

struct Port92State;

// What the shutdown hook reaches of the board; filled by every Reset.
struct ShutdownHookContext {
  core::PhysicalMemory* memory = nullptr;
  CmosClock* cmos = nullptr;
  KbcState* kbc = nullptr;
  Port92State* port92 = nullptr;
  devices::PIC8259* master = nullptr;
  devices::PIC8259* slave = nullptr;
};

// The CPU's shutdown hook: resumes a program that left protected mode by a processor reset
// with CMOS shutdown code 09h, from the register frame named at 0040:0067. False leaves the
// CPU's own shutdown handling.
bool MachineShutdownHook(core::CPU286* cpu, void* context);

}  // namespace quarnix::machine
