// Read-only queries of the machine: CPU state and context, guest memory, segment descriptors,
// the combined debug snapshot and DOS state. Each reads the machine in one task on the GUI
// thread under the machine lock, so one reply is one instant of the machine; while it is
// powered off they answer {"ok":true,"machine_ready":false}. Guest memory is only read.

#include <algorithm>
#include <vector>

#include "frontend/remote/runtime_http_env.h"
#include "frontend/remote/runtime_http_json.h"

namespace quarnix::frontend::gui {

namespace {

using machine::Machine;

// Linear addresses are kept to 24 bits; e.g. base 0xFFFFF0 plus offset 0x20 gives 0x1000010, which
// is masked to 0x000010.
constexpr uint32_t kLinearMask = 0xFFFFFF;
// Upper bound for the read handler, whose reply has one JSON number per byte.
constexpr uint32_t kMaxDebugReadBytes = 4096;
// Upper bound for the dump handler, whose reply is a hex string of two characters per byte, so up
// to 131072 characters.
constexpr uint32_t kMaxDumpBytes = 65536;
// Sizes of the hex windows that the context and snapshot replies show around CS:IP, SS:SP and the
// pointer registers.
constexpr uint32_t kCodeWindowBytes = 16;
constexpr uint32_t kStackWindowBytes = 32;
constexpr uint32_t kPointerWindowBytes = 16;
// The most bytes of the last INT 21h read buffer that go into the reply.
constexpr uint8_t kDosDataBytes = 64;

using machine::kRegBp, machine::kRegCs, machine::kRegDi, machine::kRegIp, machine::kRegSi,
    machine::kRegSp;
using machine::kRegisterCount;
using machine::kRegisterNames;
using machine::RegisterId;

// Register values are truncated to 16 bits.
uint16_t Reg(const Machine& m, RegisterId r) { return static_cast<uint16_t>(m.GetRegister(r)); }

// Adds a 16-bit offset to a segment base and wraps the sum to 24 bits.
uint32_t Linear(uint32_t base, uint16_t offset) { return (base + offset) & kLinearMask; }

// Opens the top-level object, so every reply built on it needs one more End before Take.
void BeginReadyReply(JsonText& json) {
  json.Object().Bool("ok", true).Bool("machine_ready", true);
}

// A missing breakpoint set counts as zero.
size_t BreakpointCount(const RuntimeHttpEnv& env) {
  // The set changes only on the GUI thread, where the queries run.
  return env.context.breakpoints != nullptr ? env.context.breakpoints->size() : 0;
}

// The devices around the CPU; the context reply leaves out two timer members.
void AppendHardware(JsonText& json, const Machine& m, bool full) {
  // The hardware object stays open across the device objects and is closed by the End after port61
  // and ticks.
  json.Object("hardware");
  json.Object("pic")
      .Hex2("master_mask", m.GetPicMask())
      .Hex2("master_irr", m.GetPicIRR())
      .Hex2("master_isr", m.GetPicISR())
      .Hex2("slave_mask", m.GetSlavePicMask())
      .Hex2("slave_irr", m.GetSlavePicIRR())
      .Hex2("slave_isr", m.GetSlavePicISR())
      .End();
  json.Object("pit")
      .Num("ch0_mode", m.GetPitMode())
      .Num("ch0_reload", m.GetPitReload())
      .Num("ch0_counter", m.GetPitCounter());
  // These two timer members are written only when full is true; CpuContextReply passes false.
  if (full) json.Num("ch0_phase_ticks_left", m.GetPitPhaseTicksLeft());
  json.Bool("ch0_enabled", m.GetPitEnabled());
  if (full) json.Bool("ch0_output", m.GetPitOutput());
  json.End();
  json.Object("kbc")
      .Hex2("status", m.GetKbcStatus())
      .Hex2("command_byte", m.GetKbcCommandByte())
      .Hex2("output_port", m.GetKbcOutputPort())
      .Num("queue_count", m.GetKbcQueueCount())
      .Bool("keyboard_scanning_enabled", m.GetKbcKeyboardScanningEnabled())
      .Bool("aux_enabled", m.GetKbcAuxEnabled())
      .Bool("aux_stream_enabled", m.GetKbcAuxStreamingEnabled())
      .End();
  json.Hex2("port61", m.GetPort61()).Num("ticks", m.tick_count).End();
}

void AppendSegmentBases(JsonText& json, const Machine& m) {
  json.Object("seg_base")
      .Hex24("cs", m.GetCpuCsBase())
      .Hex24("ds", m.GetCpuDsBase())
      .Hex24("es", m.GetCpuEsBase())
      .Hex24("ss", m.GetCpuSsBase())
      .End();
}

// The descriptor-table registers; the "tables" object is left open for the caller to close.
void OpenTables(JsonText& json, const Machine& m) {
  // The gdt, ldt, idt and tss objects are nested inside tables.
  json.Object("tables");
  json.Object("gdt").Hex24("base", m.GetCpuGdtBase()).Hex4("limit", m.GetCpuGdtLimit()).End();
  json.Object("ldt")
      .Hex24("base", m.GetCpuLdtBase())
      .Hex4("limit", m.GetCpuLdtLimit())
      .Hex4("selector", m.GetCpuLdtrSelector())
      .End();
  json.Object("idt").Hex24("base", m.GetCpuIdtBase()).Hex4("limit", m.GetCpuIdtLimit()).End();
  json.Object("tss")
      .Hex24("base", m.GetCpuTssBase())
      .Hex4("limit", m.GetCpuTssLimit())
      .Hex4("selector", m.GetCpuTrSelector())
      .End();
}

void AppendSegmentDescriptors(JsonText& json, const Machine& m) {
  json.Object("segments");
  // Each segment register's descriptor is decoded by AppendDescriptorJson into a member of
  // segments.
  AppendDescriptorJson(json, "cs", m.GetCpuCsDescriptor());
  AppendDescriptorJson(json, "ds", m.GetCpuDsDescriptor());
  AppendDescriptorJson(json, "es", m.GetCpuEsDescriptor());
  AppendDescriptorJson(json, "ss", m.GetCpuSsDescriptor());
  json.End();
}

void AppendLastInstruction(JsonText& json, const core::CPUState& s) {
  json.Object("last").Hex4("cs", s.last_cs).Hex4("ip", s.last_ip).Hex2("opcode", s.last_opcode);
  json.End();
}

// Where the last instruction started, as a real-mode address whatever the mode.
uint32_t LastPhys(const core::CPUState& s) { return uint32_t{s.last_cs} * 16 + s.last_ip; }

// Reads size bytes from address into a hex window with focus offset 0.
void AppendWindow(JsonText& json, const char* name, const Machine& m, uint32_t address,
                  uint32_t size) {
  AppendHexWindowJson(json, name, address, size, 0, ReadMemoryHexWindow(m, address, size));
}

std::string CpuStateReply(const RuntimeHttpEnv& env, const Machine& m) {
  // The CPU state is copied once, so the counters in this reply all come from one state.
  const core::CPUState s = m.GetCPUState();
  JsonText json;
  BeginReadyReply(json);
  // paused comes from PausedAndStill, and breakpoints is the size of the breakpoint set.
  json.Bool("paused", env.PausedAndStill()).Num("breakpoints", BreakpointCount(env));
  json.Object("irq")
      .Num("count", s.irq_count)
      .Num("last_vector", s.last_irq)
      .Num("pending_count", s.pending_irq_count)
      .End();
  json.Object("sw_int")
      .Num("count", s.sw_int_count)
      .Num("last_vector", s.last_sw_int_vector)
      .Hex4("last_cs", s.last_sw_int_cs)
      .Hex4("last_ip", s.last_sw_int_ip)
      .Hex4("last_target_cs", s.last_sw_int_target_cs)
      .Hex4("last_target_ip", s.last_sw_int_target_ip)
      .Bool("last_hooked", s.last_sw_int_hooked)
      .Num("last_return_seq", s.last_sw_int_return_seq)
      .Num("last_return_vector", s.last_sw_int_return_vector)
      .Hex4("last_return_caller_cs", s.last_sw_int_return_caller_cs)
      .Hex4("last_return_caller_ip", s.last_sw_int_return_caller_ip)
      .Hex4("last_return_resume_cs", s.last_sw_int_return_resume_cs)
      .Hex4("last_return_resume_ip", s.last_sw_int_return_resume_ip)
      .Hex4("last_return_target_cs", s.last_sw_int_return_target_cs)
      .Hex4("last_return_target_ip", s.last_sw_int_return_target_ip)
      .Hex4("last_return_handler_cs", s.last_sw_int_return_handler_cs)
      .Hex4("last_return_handler_ip", s.last_sw_int_return_handler_ip)
      .End();
  // Each register becomes a top-level member named from kRegisterNames, in RegisterId order.
  for (int r = 0; r < kRegisterCount; ++r) {
    json.Hex4(kRegisterNames[r].data(), Reg(m, static_cast<RegisterId>(r)));
  }
  json.Hex4("msw", m.GetCpuMsw())
      .Bool("a20_enabled", m.GetA20Enabled())
      .Bool("protected_mode", m.GetCpuProtectedMode());
  AppendHardware(json, m, true);
  AppendSegmentBases(json, m);
  // OpenTables leaves tables open, so win30_low_gdt_base is written inside it before the End
  // closes it.
  OpenTables(json, m);
  json.Hex24("win30_low_gdt_base", m.GetCpuWin30DosxLowGdtBase()).End();
  json.Object("flags")
      .Bool("cf", m.GetCF())
      .Bool("pf", m.GetPF())
      .Bool("zf", m.GetZF())
      .Bool("sf", m.GetSF())
      .Bool("if", m.GetIF())
      .Bool("of", m.GetOF())
      .Bool("df", m.GetDF())
      .Bool("tf", m.GetTF())
      .Bool("nt", m.GetNT())
      .Num("iopl", static_cast<uint8_t>(m.GetIOPL()))
      .End();
  json.Object("hidden_state")
      .Num("cpl", static_cast<uint8_t>(m.GetCPL()))
      .Num("irq_shadow", m.GetIrqShadow())
      .Bool("halted", m.GetHalted())
      .End();
  json.Object("int10")
      .Num("calls", m.GetInt10CallCount())
      .Num("last_ah", m.GetLastInt10AH())
      .Num("last_al", m.GetLastInt10AL())
      .Array("seq");
  // One object is written per recorded INT 10h entry, up to the count GetInt10SeqCount reports.
  for (uint8_t i = 0; i < m.GetInt10SeqCount(); ++i) {
    json.Object()
        .Num("ah", m.GetInt10AhSeqAt(i))
        .Num("al", m.GetInt10AlSeqAt(i))
        .Hex4("cs", m.GetInt10CsSeqAt(i))
        .Hex4("ip", m.GetInt10IpSeqAt(i))
        .End();
  }
  // The first End closes the seq array and the second closes int10.
  json.End().End();
  json.Object("int13")
      .Num("calls", m.GetInt13CallCount())
      .Num("fails", m.GetInt13FailCount())
      .Num("last_status", m.GetInt13LastStatus())
      .Num("last_ah", m.GetInt13LastAH())
      .Num("last_al", m.GetInt13LastAL())
      .Num("last_ch", m.GetInt13LastCH())
      .Num("last_cl", m.GetInt13LastCL())
      .Num("last_dh", m.GetInt13LastDH())
      .Num("last_dl", m.GetInt13LastDL())
      .Num("last_es", m.GetInt13LastES())
      .Num("last_bx", m.GetInt13LastBX())
      .Bool("last_cf", m.GetInt13LastCfAfter() != 0)
      .Array("ah_seq");
  // Each AH value is a bare number in the array, written with a null name.
  for (uint8_t i = 0; i < m.GetInt13AhSeqCount(); ++i) json.Num(nullptr, m.GetInt13AhSeqAt(i));
  json.End().End();
  json.Object("unknown")
      .Num("count", s.unknown_opcode_count)
      .Hex4("last_cs", s.last_unknown_cs)
      .Hex4("last_ip", s.last_unknown_ip)
      .Hex2("last_opcode", s.last_unknown_opcode)
      .Hex2("last_0f_ext", s.last_unknown_0f_ext)
      .Num("count_0f", s.unknown_0f_count)
      .Num("invalid_fault_count", s.invalid_fault_count)
      .Num("invalid_same_ip_streak", s.invalid_same_ip_streak)
      .Num("invalid_loop_alerts", s.invalid_loop_alerts)
      .Hex4("invalid_last_cs", s.invalid_last_cs)
      .Hex4("invalid_last_ip", s.invalid_last_ip)
      .Hex2("invalid_last_opcode", s.invalid_last_opcode)
      .Hex2("invalid_last_0f_ext", s.invalid_last_0f_ext)
      .End();
  AppendLastInstruction(json, s);
  // This End closes the top-level object opened by BeginReadyReply.
  return json.End().Take();
}

std::string CpuContextReply(const RuntimeHttpEnv& env, const Machine& m) {
  const core::CPUState s = m.GetCPUState();
  // Registers are read once into regs, so the registers object and the windows built from them
  // agree.
  uint16_t regs[kRegisterCount];
  for (int r = 0; r < kRegisterCount; ++r) regs[r] = Reg(m, static_cast<RegisterId>(r));
  // Bases are masked to 24 bits before Linear adds offsets.
  const uint32_t cs_base = m.GetCpuCsBase() & kLinearMask;
  const uint32_t ds_base = m.GetCpuDsBase() & kLinearMask;
  const uint32_t es_base = m.GetCpuEsBase() & kLinearMask;
  const uint32_t ss_base = m.GetCpuSsBase() & kLinearMask;
  // E.g. a CS base of 0xF0000 with IP 0xFFF0 gives current 0xFFFF0.
  const uint32_t current = Linear(cs_base, regs[kRegIp]);

  JsonText json;
  BeginReadyReply(json);
  // current_phys uses the CS base, while last_phys uses LastPhys, the segment times 16 plus the
  // offset.
  json.Bool("paused", env.PausedAndStill())
      .Num("breakpoints", BreakpointCount(env))
      .Bool("protected_mode", m.GetCpuProtectedMode())
      .Bool("a20_enabled", m.GetA20Enabled())
      .Hex4("msw", m.GetCpuMsw())
      .Hex24("current_phys", current)
      .Hex24("last_phys", LastPhys(s))
      .Hex2("last_opcode", s.last_opcode);
  json.Object("registers");
  for (int r = 0; r < kRegisterCount; ++r) json.Hex4(kRegisterNames[r].data(), regs[r]);
  json.End();
  AppendSegmentBases(json, m);
  // Unlike CpuStateReply, the hardware object here leaves out the two timer members.
  AppendHardware(json, m, false);
  json.Object("windows");
  AppendWindow(json, "code", m, current, kCodeWindowBytes);
  // The stack window starts at SS:SP, and the pointer windows start at DS:SI, ES:DI and SS:BP.
  AppendWindow(json, "stack", m, Linear(ss_base, regs[kRegSp]), kStackWindowBytes);
  AppendWindow(json, "ds_si", m, Linear(ds_base, regs[kRegSi]), kPointerWindowBytes);
  AppendWindow(json, "es_di", m, Linear(es_base, regs[kRegDi]), kPointerWindowBytes);
  AppendWindow(json, "ss_bp", m, Linear(ss_base, regs[kRegBp]), kPointerWindowBytes);
  // The first End closes windows and the second closes the top-level object.
  return json.End().End().Take();
}

std::string DescriptorsReply(const Machine& m, bool has_selector, uint16_t selector) {
  JsonText json;
  BeginReadyReply(json);
  json.Bool("protected_mode", m.GetCpuProtectedMode());
  OpenTables(json, m);
  // Closes tables without the extra member that CpuStateReply adds to it.
  json.End();
  AppendSegmentDescriptors(json, m);
  // A query object is added only when a selector is given; when the lookup fails, it holds found
  // false and no descriptor member.
  if (has_selector) {
    Machine::CpuDescriptorInfo info{};
    const bool found = m.GetCpuDescriptorBySelector(selector, info);
    json.Object("query").Hex4("selector", selector).Bool("found", found);
    if (found) AppendDescriptorJson(json, "descriptor", info);
    json.End();
  }
  return json.End().Take();
}

std::string SnapshotReply(const RuntimeHttpEnv& env, const Machine& m, uint32_t trace_limit) {
  const core::CPUState s = m.GetCPUState();
  const uint16_t cs = Reg(m, kRegCs), ip = Reg(m, kRegIp), sp = Reg(m, kRegSp), bp = Reg(m, kRegBp);
  // The SS base is not masked here; Linear masks the sum.
  const uint32_t ss_base = m.GetCpuSsBase();
  const uint32_t current = Linear(m.GetCpuCsBase(), ip);
  std::vector<DebugIntTraceEntry> ints;
  std::vector<DebugIrqTraceEntry> irqs;
  std::vector<DebugFaultTraceEntry> faults;
  // An absent trace source leaves its vector empty, so its array is written as []; trace_limit is
  // passed to each CopyRecent.
  if (env.context.int_trace != nullptr) env.context.int_trace->CopyRecent(trace_limit, ints);
  if (env.context.irq_trace != nullptr) env.context.irq_trace->CopyRecent(trace_limit, irqs);
  if (env.context.fault_trace != nullptr) {
    env.context.fault_trace->CopyRecent(trace_limit, faults);
  }
  // This fallback document is used when no watchpoint state exists, with capacity 0 instead of the
  // fixed maximum.
  std::string watchpoints = R"({"ok":true,"count":0,"capacity":0,"entries":[]})";
  if (env.context.watchpoints != nullptr) {
    // Replaces the fallback with the full list.
    AppendWatchpointsPayload(*env.context.watchpoints, watchpoints);
  }

  JsonText json;
  BeginReadyReply(json);
  json.Bool("paused", env.PausedAndStill()).Num("trace_limit", trace_limit);
  // The cpu object stays open: registers, windows and descriptors are nested in it.
  json.Object("cpu")
      .Hex24("current_phys", current)
      .Hex24("last_phys", LastPhys(s))
      .Hex2("last_opcode", s.last_opcode)
      .Bool("protected_mode", m.GetCpuProtectedMode());
  json.Object("registers").Hex4("cs", cs).Hex4("ip", ip).Hex4("sp", sp).Hex4("bp", bp).End();
  json.Object("windows");
  AppendWindow(json, "code", m, current, kCodeWindowBytes);
  AppendWindow(json, "stack", m, Linear(ss_base, sp), kStackWindowBytes);
  AppendWindow(json, "ss_bp", m, Linear(ss_base, bp), kPointerWindowBytes);
  // Closes windows and opens descriptors, inside which AppendSegmentDescriptors adds a segments
  // object.
  json.End().Object("descriptors");
  AppendSegmentDescriptors(json, m);
  // Closes descriptors, then cpu.
  json.End().End();
  json.Object("traces");
  AppendIntTraceEntriesJson(json, "int", ints);
  AppendIrqTraceEntriesJson(json, "irq", irqs);
  AppendFaultTraceEntriesJson(json, "faults", faults);
  // Closes traces; the watchpoint document is embedded as an object through Raw, so it is not
  // quoted.
  json.End().Raw("watchpoints", watchpoints);
  return json.End().Take();
}

std::string IvtVectorReply(const Machine& m, uint8_t vector) {
  // Each interrupt vector table entry is four bytes from address 0: offset low, offset high,
  // segment low, segment high; vector 0x21 reads 0x84 to 0x87.
  const uint32_t entry = uint32_t{vector} * 4;
  const auto byte = [&](uint32_t k) { return m.ReadMemory(entry + k) & 0xFF; };
  const uint16_t offset = static_cast<uint16_t>(byte(1) << 8 | byte(0));
  const uint16_t segment = static_cast<uint16_t>(byte(3) << 8 | byte(2));
  const uint32_t phys = uint32_t{segment} * 16 + offset;  // no wrap at 1 MiB
  // The reply also holds the first 8 bytes at the handler address, as hex.
  return JsonText()
      .Object()
      .Bool("ok", true)
      .Bool("machine_ready", true)
      .Num("int", vector)
      .Hex4("seg", segment)
      .Hex4("off", offset)
      .Hex24("phys", phys)
      .Plain("bytes", ReadMemoryHexWindow(m, phys, 8))
      .End()
      .Take();
}

// Takes a non-const Machine because it switches tracking on.
std::string LastInt21ReadReply(Machine& m) {
  // The first request switches the capture on; reads before it were not recorded.
  m.EnableDosLastInt21ReadTracking(true);
  const Machine::DosInt21ReadInfo r = m.GetDosLastInt21ReadInfo();
  // At most 64 bytes are copied, so a larger data_size is cut to 64, and the reply's data_size
  // reports the copied count.
  const std::vector<uint8_t> data(r.data.begin(),
                                  r.data.begin() + std::min(r.data_size, kDosDataBytes));
  return JsonText()
      .Object()
      .Bool("ok", true)
      .Bool("machine_ready", true)
      .Bool("valid", r.valid)
      .Num("entry_seq", r.entry_seq)
      .Num("return_seq", r.return_seq)
      .Hex4("caller_cs", r.caller_cs)
      .Hex4("caller_ip", r.caller_ip)
      .Hex4("resume_cs", r.resume_cs)
      .Hex4("resume_ip", r.resume_ip)
      .Hex4("handle", r.handle)
      .Num("requested_count", r.requested_count)
      .Num("actual_count", r.actual_count)
      .Hex4("ds", r.ds)
      .Hex4("dx", r.dx)
      .Hex24("physical_address", r.physical_address)
      .Hex4("ax", r.ax)
      .Bool("carry", r.carry)
      .Num("data_size", data.size())
      .Plain("data", BytesToHex(data))
      .End()
      .Take();
}

}  // namespace

// Each handler captures env by value and returns RunQuery's result; its lambda fills json_out from
// the reply builder and returns true.
Server::CpuDebugStateHandler MakeCpuDebugStateHandler(const RuntimeHttpEnv& env) {
  return [env](std::string& json_out, std::string& error_out) {
    return RunQuery(env, json_out, error_out, [&](const Machine& m) {
      json_out = CpuStateReply(env, m);
      return true;
    });
  };
}

Server::CpuDebugContextHandler MakeCpuDebugContextHandler(const RuntimeHttpEnv& env) {
  return [env](std::string& json_out, std::string& error_out) {
    return RunQuery(env, json_out, error_out, [&](const Machine& m) {
      json_out = CpuContextReply(env, m);
      return true;
    });
  };
}

Server::CpuDebugDescriptorsHandler MakeCpuDebugDescriptorsHandler(const RuntimeHttpEnv& env) {
  return [env](bool has_selector, uint16_t selector, std::string& json_out,
               std::string& error_out) {
    return RunQuery(env, json_out, error_out, [&](const Machine& m) {
      json_out = DescriptorsReply(m, has_selector, selector);
      return true;
    });
  };
}

Server::MemoryDebugReadHandler MakeMemoryDebugReadHandler(const RuntimeHttpEnv& env) {
  return [env](uint32_t address, uint32_t size, std::string& json_out, std::string& error_out) {
    return RunQuery(env, json_out, error_out, [&](const Machine& m) {
      // Size must be 1 to 4096; otherwise the handler sets error_out to "invalid size" and returns
      // false, so e.g. 4097 is refused.
      if (size == 0 || size > kMaxDebugReadBytes) {
        error_out = "invalid size";
        return false;
      }
      JsonText json;
      BeginReadyReply(json);
      json.Num("address", address).Num("size", size).Array("data");
      // Each byte is a number from 0 to 255 in the data array; address + i wraps at 32 bits.
      for (uint32_t i = 0; i < size; ++i) json.Num(nullptr, m.ReadMemory(address + i) & 0xFF);
      // The first End closes data and the second closes the top-level object.
      json_out = json.End().End().Take();
      return true;
    });
  };
}

Server::MemoryDumpHandler MakeMemoryDumpHandler(const RuntimeHttpEnv& env) {
  return [env](uint32_t address, uint32_t size, std::string& json_out, std::string& error_out) {
    return RunQuery(env, json_out, error_out, [&](const Machine& m) {
      // Size must be 1 to 65536, checked the same way as in the read handler.
      if (size == 0 || size > kMaxDumpBytes) {
        error_out = "invalid size";
        return false;
      }
      JsonText json;
      BeginReadyReply(json);
      json.Num("address", address)
          .Num("size", size)
          .Plain("format", "hex")
          .Plain("data", ReadMemoryHexWindow(m, address, size));
      json_out = json.End().Take();
      return true;
    });
  };
}

Server::MemoryReadBatchHandler MakeMemoryReadBatchHandler(const RuntimeHttpEnv& env) {
  return [env](const std::vector<core::HttpMemoryReadBatchEntry>& reads, std::string& json_out,
               std::string& error_out) {
    return RunQuery(env, json_out, error_out, [&](const Machine& m) {
      JsonText json;
      BeginReadyReply(json);
      // count is the number of requested reads, and the reads array holds one object per entry, in
      // request order.
      json.Num("count", reads.size()).Array("reads");
      for (const core::HttpMemoryReadBatchEntry& r : reads) {
        json.Object()
            .Num("address", r.address)
            .Num("size", r.size)
            .Plain("format", "hex")
            .Plain("data", ReadMemoryHexWindow(m, r.address, r.size))
            .End();
      }
      json_out = json.End().End().Take();
      return true;
    });
  };
}

// The request's trace_limit is passed on to each trace's CopyRecent and echoed in the reply.
Server::DebugSnapshotHandler MakeDebugSnapshotHandler(const RuntimeHttpEnv& env) {
  return [env](const core::HttpDebugSnapshotRequest& request, std::string& json_out,
               std::string& error_out) {
    return RunQuery(env, json_out, error_out, [&](const Machine& m) {
      json_out = SnapshotReply(env, m, request.trace_limit);
      return true;
    });
  };
}

Server::DosIvtVectorHandler MakeDosIvtVectorHandler(const RuntimeHttpEnv& env) {
  return [env](uint8_t vector, std::string& json_out, std::string& error_out) {
    return RunQuery(env, json_out, error_out, [&](const Machine& m) {
      json_out = IvtVectorReply(m, vector);
      return true;
    });
  };
}

Server::DosLastInt21ReadHandler MakeDosLastInt21ReadHandler(const RuntimeHttpEnv& env) {
  return [env](std::string& json_out, std::string& error_out) {
    // The const Machine is ignored and the non-const machine from env.context is used, since
    // LastInt21ReadReply enables tracking.
    return RunQuery(env, json_out, error_out, [&](const Machine&) {
      json_out = LastInt21ReadReply(*env.context.machine);
      return true;
    });
  };
}

}  // namespace quarnix::frontend::gui
