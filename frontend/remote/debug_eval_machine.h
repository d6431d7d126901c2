#pragma once

// The machine's side of the debugger's expressions: the two callbacks that the expression
// operation gives the evaluator. They only read: the machine is taken as const, and guest memory
// is read as stored, never through a device. Call them with the machine lock held.

#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <string>

#include "frontend/remote/debug_eval.h"

namespace quarnix::machine {
class Machine;
}

namespace quarnix::frontend::gui {

// The guest RAM byte at a physical address (no A20 wrap, no video memory); FFh at and beyond the
// end of RAM. Never fails.
bool ReadGuestByteHook(const machine::Machine& machine, uint32_t address, uint8_t& value,
                       std::string& error);

// A register, flag, segment base or machine-state value by its lower-case name (the list is in
// docs/debug_eval.md); false with "unknown register: <name>" and the like for other names.
bool ReadMachineSymbolHook(const machine::Machine& machine, const std::string& kind,
                           const std::string& name, nlohmann::json& value, std::string& error);

// Both callbacks bound to `machine`, which must outlive the returned record.
DebugEvalHooks MachineDebugEvalHooks(const machine::Machine& machine);

}  // namespace quarnix::frontend::gui
