/*
 * Supplies the two machine-backed evaluator callbacks. A symbol read branches on its kind:
 * registers are found by position in the machine's register name list, while flags, segment bases
 * and state values each have a name table that FindSymbol scans by exact name. A memory read takes
 * one byte from the machine's memory read. An unknown kind or name yields false with "unknown
 * <what>: <name>". MachineDebugEvalHooks wraps both functions in lambdas that keep only a
 * reference to the machine, and every call goes through const member functions.
 */
#include "frontend/remote/debug_eval_machine.h"

#include <iterator>
#include <nlohmann/json.hpp>
#include <string_view>

#include "machine/machine.h"

namespace quarnix::frontend::gui {

namespace {

using json = nlohmann::json;
using machine::Machine;

using machine::kRegisterNames;

// Pairs a flag's request name with the const getter that reads it, so one lookup and one
// pointer-to-member call serve every flag.
struct FlagSymbol {
  std::string_view name;
  bool (Machine::*read)() const;
};

// There is no auxiliary-carry symbol.
constexpr FlagSymbol kFlags[] = {
    {"zf", &Machine::GetZF}, {"cf", &Machine::GetCF}, {"of", &Machine::GetOF},
    {"sf", &Machine::GetSF}, {"if", &Machine::GetIF}, {"pf", &Machine::GetPF},
    {"df", &Machine::GetDF}, {"tf", &Machine::GetTF}, {"nt", &Machine::GetNT}};

// Pairs a segment register's request name with the const getter for its base address.
struct SegmentBaseSymbol {
  std::string_view name;
  uint32_t (Machine::*read)() const;
};

constexpr SegmentBaseSymbol kSegmentBases[] = {{"cs", &Machine::GetCpuCsBase},
                                               {"ds", &Machine::GetCpuDsBase},
                                               {"es", &Machine::GetCpuEsBase},
                                               {"ss", &Machine::GetCpuSsBase}};

// Segment bases are reported in 24 bits, for example a base of 0x01234567 becomes 0x234567.
constexpr uint32_t kAddressMask24 = 0xFFFFFF;

// The low 8 bits of a machine value that is 8 bits wide but read as a wider integer.
constexpr uint64_t Low8(int value) { return static_cast<uint8_t>(value); }

// A captureless lambda converts to this function pointer, which keeps kStates constexpr. Each
// entry uses whichever argument it needs: the CPU state copy for counters, the machine for device
// and mode getters.
struct StateSymbol {
  std::string_view name;
  json (*read)(const Machine& m, const core::CPUState& s);
};

// The CPU counters come from one copy of the CPU state taken for the call.
constexpr StateSymbol kStates[] = {
    {"instruction_seq",
     [](const Machine&, const core::CPUState& s) -> json { return s.instruction_seq; }},
    {"cycles", [](const Machine&, const core::CPUState& s) -> json { return s.cycles; }},
    {"irq_count", [](const Machine&, const core::CPUState& s) -> json { return s.irq_count; }},
    {"pending_irq_count",
     [](const Machine&, const core::CPUState& s) -> json { return s.pending_irq_count; }},
    {"last_irq", [](const Machine&, const core::CPUState& s) -> json { return s.last_irq; }},
    {"sw_int_count",
     [](const Machine&, const core::CPUState& s) -> json { return s.sw_int_count; }},
    {"last_sw_int_vector",
     [](const Machine&, const core::CPUState& s) -> json { return s.last_sw_int_vector; }},
    {"last_sw_int_return_seq",
     [](const Machine&, const core::CPUState& s) -> json { return s.last_sw_int_return_seq; }},
    {"last_sw_int_return_vector",
     [](const Machine&, const core::CPUState& s) -> json { return s.last_sw_int_return_vector; }},
    {"fault_count", [](const Machine&, const core::CPUState& s) -> json { return s.fault_count; }},
    {"last_fault_vector",
     [](const Machine&, const core::CPUState& s) -> json { return s.last_fault_vector; }},
    {"last_fault_shutdown",
     [](const Machine&, const core::CPUState& s) -> json { return s.last_fault_shutdown; }},
    {"last_fault_delivery_failed",
     [](const Machine&, const core::CPUState& s) -> json { return s.last_fault_delivery_failed; }},
    {"last_opcode", [](const Machine&, const core::CPUState& s) -> json { return s.last_opcode; }},
    {"last_cs", [](const Machine&, const core::CPUState& s) -> json { return s.last_cs; }},
    {"last_ip", [](const Machine&, const core::CPUState& s) -> json { return s.last_ip; }},
    {"current_phys",
     [](const Machine& m, const core::CPUState&) -> json { return machine::LinearCsIp(m); }},
    {"last_phys",
     [](const Machine&, const core::CPUState& s) -> json {
       // Widening to 64 bits before the multiply keeps the segment times 16 plus offset from
       // wrapping, for example last_cs 0xFFFF and last_ip 0x10 give 0x100000.
       return uint64_t{s.last_cs} * 16 + s.last_ip;
     }},
    {"protected_mode",
     [](const Machine& m, const core::CPUState&) -> json { return m.GetCpuProtectedMode(); }},
    {"a20_enabled",
     [](const Machine& m, const core::CPUState&) -> json { return m.GetA20Enabled(); }},
    {"msw", [](const Machine& m, const core::CPUState&) -> json { return m.GetCpuMsw(); }},
    {"iopl", [](const Machine& m, const core::CPUState&) -> json { return Low8(m.GetIOPL()); }},
    {"cpl", [](const Machine& m, const core::CPUState&) -> json { return Low8(m.GetCPL()); }},
    {"irq_shadow",
     [](const Machine& m, const core::CPUState&) -> json { return m.GetIrqShadow(); }},
    {"irq_shadow_reason", [](const Machine&, const core::CPUState&) -> json { return 0u; }},
    {"halted", [](const Machine& m, const core::CPUState&) -> json { return m.GetHalted(); }},
    {"tick_count", [](const Machine& m, const core::CPUState&) -> json { return m.tick_count; }},
    {"pit_mode", [](const Machine& m, const core::CPUState&) -> json { return m.GetPitMode(); }},
    {"pit_reload",
     [](const Machine& m, const core::CPUState&) -> json { return m.GetPitReload(); }},
    {"pit_counter",
     [](const Machine& m, const core::CPUState&) -> json { return m.GetPitCounter(); }},
    {"pit_phase_ticks_left",
     [](const Machine& m, const core::CPUState&) -> json { return m.GetPitPhaseTicksLeft(); }},
    {"pit_enabled",
     [](const Machine& m, const core::CPUState&) -> json { return m.GetPitEnabled(); }},
    {"pit_output",
     [](const Machine& m, const core::CPUState&) -> json { return m.GetPitOutput(); }},
    {"pic_master_mask",
     [](const Machine& m, const core::CPUState&) -> json { return m.GetPicMask(); }},
    {"pic_master_irr",
     [](const Machine& m, const core::CPUState&) -> json { return m.GetPicIRR(); }},
    {"pic_master_isr",
     [](const Machine& m, const core::CPUState&) -> json { return m.GetPicISR(); }},
    {"pic_slave_mask",
     [](const Machine& m, const core::CPUState&) -> json { return m.GetSlavePicMask(); }},
    {"pic_slave_irr",
     [](const Machine& m, const core::CPUState&) -> json { return m.GetSlavePicIRR(); }},
    {"pic_slave_isr",
     [](const Machine& m, const core::CPUState&) -> json { return m.GetSlavePicISR(); }},
    {"int13_calls",
     [](const Machine& m, const core::CPUState&) -> json { return m.GetInt13CallCount(); }},
    {"int13_fails",
     [](const Machine& m, const core::CPUState&) -> json { return m.GetInt13FailCount(); }},
    {"port61", [](const Machine& m, const core::CPUState&) -> json { return m.GetPort61(); }},
    {"kbc_status",
     [](const Machine& m, const core::CPUState&) -> json { return m.GetKbcStatus(); }},
    {"kbc_command_byte",
     [](const Machine& m, const core::CPUState&) -> json { return m.GetKbcCommandByte(); }},
    {"kbc_output_port",
     [](const Machine& m, const core::CPUState&) -> json { return m.GetKbcOutputPort(); }},
    {"kbc_queue_count",
     [](const Machine& m, const core::CPUState&) -> json { return m.GetKbcQueueCount(); }},
};

// Works for any table whose entries have a name field and returns a pointer into the table, or
// null when no name matches.
template <class Table>
const auto* FindSymbol(const Table& table, const std::string& name) {
  for (const auto& entry : table) {
    // The first entry whose name equals the request wins. The comparison is exact and
    // case-sensitive.
    if (entry.name == name) return &entry;
  }
  // Typed as a pointer to the table's entry type so that both returns deduce the same type for
  // auto; a bare nullptr would conflict.
  return static_cast<decltype(&table[0])>(nullptr);
}

// Always returns false so that a caller can return its result directly.
bool Unknown(std::string& error, const char* what, const std::string& name) {
  error = std::string("unknown ") + what + ": " + name;
  return false;
}

}  // namespace

bool ReadGuestByteHook(const Machine& machine, uint32_t address, uint8_t& value, std::string&) {
  // Keeps the low 8 bits of whatever ReadMemory returns. The error text is never set, and the
  // function always succeeds.
  value = static_cast<uint8_t>(machine.ReadMemory(address));
  return true;
}

bool ReadMachineSymbolHook(const Machine& machine, const std::string& kind, const std::string& name,
                           json& value, std::string& error) {
  if (kind == "reg") {
    // Scans the register names in order, so the register id passed to GetRegister is the index of
    // the first matching name.
    for (int id = 0; id < static_cast<int>(std::size(kRegisterNames)); ++id) {
      if (kRegisterNames[id] == name) {
        // Truncated to 16 bits before being stored in the JSON value.
        value = static_cast<uint16_t>(machine.GetRegister(id));
        return true;
      }
    }
    // Produces, for example, "unknown register: <name>".
    return Unknown(error, "register", name);
  }
  if (kind == "flag") {
    const auto* flag = FindSymbol(kFlags, name);
    if (flag == nullptr) return Unknown(error, "flag", name);
    // Calls the table's getter on the const machine through its member pointer.
    value = (machine.*flag->read)();
    return true;
  }
  if (kind == "seg_base") {
    const auto* base = FindSymbol(kSegmentBases, name);
    if (base == nullptr) return Unknown(error, "segment base", name);
    // Only the low 24 bits of the base reach the reply.
    value = (machine.*base->read)() & kAddressMask24;
    return true;
  }
  if (kind == "state") {
    const auto* state = FindSymbol(kStates, name);
    if (state == nullptr) return Unknown(error, "state symbol", name);
    // GetCPUState is called once per lookup, so each state symbol reads a fresh copy of the CPU
    // state taken at that moment.
    value = state->read(machine, machine.GetCPUState());
    return true;
  }
  // A kind outside the four handled here, for example an upper-case "REG", fails as "unknown
  // symbol kind: <kind>".
  return Unknown(error, "symbol kind", kind);
}

DebugEvalHooks MachineDebugEvalHooks(const Machine& machine) {
  DebugEvalHooks hooks;
  // The lambda captures only a reference, so each call reads the machine as it is at that moment,
  // not as it was when the hooks were built.
  hooks.symbol_reader = [&machine](const std::string& kind, const std::string& name, json& value,
                                   std::string& error) {
    return ReadMachineSymbolHook(machine, kind, name, value, error);
  };
  // Forwards each byte request directly to ReadGuestByteHook; this lambda does no batching or
  // range checks of its own.
  hooks.memory_reader = [&machine](uint32_t address, uint8_t& value, std::string& error) {
    return ReadGuestByteHook(machine, address, value, error);
  };
  return hooks;
}

}  // namespace quarnix::frontend::gui
