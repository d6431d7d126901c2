/*
 * Prints the probe's end-of-run report to standard output, built from the machine, one CPU state
 * snapshot and the RunResult, in a fixed order of sections. PrintProbeReport takes the snapshot
 * first and hands it to the run-end section, so those lines describe the machine where the run
 * left it. The optional step trace that follows advances the machine further. The disk service and
 * guest-location sections read the machine after that, so with a step trace they show the later
 * state. Most lines are key=value text.
 */
#include "probe/probe_report.h"

#include <cinttypes>
#include <cstdio>
#include <string>

#include "probe/probe_access.h"

namespace quarnix::frontend::probe {
namespace {

// Reads a little-endian word: the byte at address is the low half and the next byte the high half,
// so bytes 0x34 then 0x12 give 0x1234.
uint16_t PeekWord(const machine::Machine& m, uint32_t address) {
  return static_cast<uint16_t>(Peek(m, address) | Peek(m, address + 1) << 8);
}

// The state the run stopped in: the tick count, the last executed instruction with six bytes from
// its address, the flags, the last software interrupt and the IRQ count. The unknown-opcode block
// appears only once an unknown opcode was counted. Its extension lines appear only when that last
// unknown opcode was 0x0F.
void PrintRunEnd(const machine::Machine& m, const core::CPUState& s, const RunResult& run) {
  std::printf("BIOS probe report\n");
  std::printf("ticks=%" PRIu64 "\n", m.tick_count);
  std::printf("last_cs_ip=%x:%x\n", s.last_cs, s.last_ip);
  std::printf("last_opcode=0x%x\n", s.last_opcode);
  std::printf("last_bytes=%s\n", HexBytes(m, Linear(s.last_cs, s.last_ip), 6, " ").c_str());
  std::printf("unknown_opcode_count=%" PRIu64 "\n", s.unknown_opcode_count);
  std::printf("flags zf=%d cf=%d of=%d sf=%d pf=%d\n", m.GetZF(), m.GetCF(), m.GetOF(), m.GetSF(), m.GetPF());
  std::printf("sw_int_count=%" PRIu64 " last_sw_int=0x%x from=%x:%x target=%x:%x hooked=%d\n", s.sw_int_count,
              s.last_sw_int_vector, s.last_sw_int_cs, s.last_sw_int_ip, s.last_sw_int_target_cs,
              s.last_sw_int_target_ip, s.last_sw_int_hooked ? 1 : 0);
  std::printf("irq_count=%" PRIu32 " last_irq=0x%x\n", s.irq_count, s.last_irq);
  if (s.unknown_opcode_count != 0) {
    std::printf("last_unknown_cs_ip=%x:%x\n", s.last_unknown_cs, s.last_unknown_ip);
    std::printf("last_unknown_opcode=0x%x\n", s.last_unknown_opcode);
    if (s.last_unknown_opcode == 0x0F) {
      std::printf("last_unknown_0f_ext=0x%x\n", s.last_unknown_0f_ext);
      std::printf("unknown_0f_count=%" PRIu64 "\n", s.unknown_0f_count);
    }
    std::printf("last_unknown_bytes=%s\n", HexBytes(m, Linear(s.last_unknown_cs, s.last_unknown_ip), 6, " ").c_str());
  }
  std::printf("stopped_on_break=%d\n", run.stopped_on_break ? 1 : 0);
  // Rows exist only when trace_tail was nonzero and at least one stepped tick ran; otherwise the
  // section is left out entirely.
  if (!run.trace_tail.empty()) {
    std::printf("trace_tail:\n");
    for (const TraceRow& r : run.trace_tail)
      std::printf("  t=%" PRIu64 " cs:ip=%x:%x op=0x%x ax=%x bx=%x cx=%x dx=%x sp=%x bp=%x si=%x di=%x ds=%x es=%x "
                  "ss=%x b0=%x b1=%x b2=%x\n",
                  r.t, r.cs, r.ip, r.op, r.ax, r.bx, r.cx, r.dx, r.sp, r.bp, r.si, r.di, r.ds, r.es, r.ss, r.b0,
                  r.b1, r.b2);
  }
}

// One tick at a time past the breakpoint, with no limits, watches or tail.
void PrintStepTrace(machine::Machine& m, uint32_t steps) {
  // Each step runs exactly one tick and then reads a fresh CPU state, so a line shows the
  // instruction just executed, the registers after it and eight bytes from its address. k counts
  // from 0, so with steps=3 the lines are numbered 0, 1 and 2.
  std::printf("Step-trace starting: %" PRIu32 " instructions\n", steps);
  for (uint32_t k = 0; k < steps; ++k) {
    m.RunTicks(1);
    const core::CPUState s = m.GetCPUState();
    std::printf("%" PRIu32 ": %x:%x op=0x%x AX=0x%x BX=0x%x CX=0x%x DX=0x%x SI=0x%x DI=0x%x DS=0x%x ES=0x%x "
                "SP=0x%x BP=0x%x bytes=%s\n",
                k, s.last_cs, s.last_ip, s.last_opcode, Reg(m, kAX), Reg(m, kBX), Reg(m, kCX), Reg(m, kDX),
                Reg(m, kSI), Reg(m, kDI), Reg(m, kDS), Reg(m, kES), Reg(m, kSP), Reg(m, kBP),
                HexBytes(m, Linear(s.last_cs, s.last_ip), 8, " ").c_str());
  }
}

void PrintDiskService(const machine::Machine& m) {
  std::printf("int13_calls=%" PRIu64 " int13_fails=%" PRIu64 " int13_last_status=0x%x int13_last_cf_after=%u "
              "int13_last_ah=0x%x int13_last_al=0x%x int13_last_ch=0x%x int13_last_cl=0x%x int13_last_dh=0x%x "
              "int13_last_dl=0x%x int13_last_es=0x%x int13_last_bx=0x%x int13_ah0=%" PRIu64 " int13_ah2=%" PRIu64
              "\n",
              m.GetInt13CallCount(), m.GetInt13FailCount(), m.GetInt13LastStatus(), m.GetInt13LastCfAfter(),
              m.GetInt13LastAH(), m.GetInt13LastAL(), m.GetInt13LastCH(), m.GetInt13LastCL(), m.GetInt13LastDH(),
              m.GetInt13LastDL(), m.GetInt13LastES(), m.GetInt13LastBX(), m.GetInt13Ah0Count(),
              m.GetInt13Ah2Count());
  // The int13 call history as one comma-separated line. Each entry is AH@CS:IP/ES:BX followed by
  // AL, CH, CL, DH and DL, and the first entry has no leading comma. With an empty history the
  // line is "int13_ah_seq=" with nothing after it.
  std::string sequence;
  const uint8_t count = m.GetInt13AhSeqCount();
  for (uint8_t i = 0; i < count; ++i) {
    // snprintf cuts an entry longer than 159 characters to fit this buffer.
    char entry[160];
    std::snprintf(entry, sizeof entry, "%s0x%x@%x:%x/%x:%x al=0x%x ch=0x%x cl=0x%x dh=0x%x dl=0x%x",
                  i == 0 ? "" : ",", m.GetInt13AhSeqAt(i), m.GetInt13CsSeqAt(i), m.GetInt13IpSeqAt(i),
                  m.GetInt13EsSeqAt(i), m.GetInt13BxSeqAt(i), m.GetInt13AlSeqAt(i), m.GetInt13ChSeqAt(i),
                  m.GetInt13ClSeqAt(i), m.GetInt13DhSeqAt(i), m.GetInt13DlSeqAt(i));
    sequence += entry;
  }
  std::printf("int13_ah_seq=%s\n", sequence.c_str());
}

// Reads guest memory at fixed addresses as given, with no check of what lies there, together with
// the two ticks the machine recorded.
void PrintGuestLocations(const machine::Machine& m, const ProbeOptions& o) {
  std::printf("msbio_shadow_saved_tick=%" PRIu64 " msbio_restored_tick=%" PRIu64 "\n", m.GetMsbioShadowSavedTick(),
              m.GetMsbioRestoredTick());
  std::printf("msbio_ptrsav_seg=0x%x\n", PeekWord(m, 0x7C2));
  std::printf("msbio_diskinit_0070_20b9_bytes=%s\n", HexBytes(m, 0x27B9, 16, " ").c_str());
  std::printf("msbio_mirror_start_bytes=%s\n", HexBytes(m, 0x2700, 16, " ").c_str());
  // INT 0Eh's vector, then two far pointers followed from there
  const uint16_t o1 = PeekWord(m, 0x38), s1 = PeekWord(m, 0x3A);
  // Each hop reads a far pointer from where the previous one points: offset word first, segment
  // word two bytes later. So a vector of 0070:0100 makes the next reads come from Linear(0x70,
  // 0x100) and two bytes past it.
  const uint16_t o2 = PeekWord(m, Linear(s1, o1)), s2 = PeekWord(m, Linear(s1, o1) + 2);
  const uint16_t o3 = PeekWord(m, Linear(s2, o2)), s3 = PeekWord(m, Linear(s2, o2) + 2);
  std::printf("chain_0038=%x:%x -> %x:%x -> %x:%x\n", s1, o1, s2, o2, s3, o3);
  if (!o.dump_addresses.empty()) {
    std::printf("memory_dumps:\n");
    // Dumps follow the order of the options, duplicates included, each dump_length bytes long.
    for (uint32_t address : o.dump_addresses)
      std::printf("  addr=0x%" PRIx32 " bytes=%s\n", address, HexBytes(m, address, o.dump_length, " ").c_str());
  }
}

}  // namespace

// The snapshot is taken before any stepping, so the run-end lines name the stop point. The step
// trace runs only after a breakpoint stop, because a run that used up its ticks or hit a limit has
// nothing to step past. The disk and guest sections come after it and so include those extra
// steps.
void PrintProbeReport(machine::Machine& m, const ProbeOptions& o, const RunResult& run) {
  const core::CPUState state = m.GetCPUState();
  PrintRunEnd(m, state, run);
  if (o.step_trace != 0 && run.stopped_on_break) PrintStepTrace(m, o.step_trace);
  PrintDiskService(m);
  PrintGuestLocations(m, o);
}

}  // namespace quarnix::frontend::probe
