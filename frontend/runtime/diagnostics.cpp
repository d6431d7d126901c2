/*
 * Builds the runtime's diagnostic log lines from the machine and CPU state.
 * RunRuntimeVerboseLogging takes the caller's iteration number, and its intervals count in those
 * numbers. It always reports invalid-opcode loop alerts and tracks repeated cs:ip values. With
 * verbose logging on, it also logs a keyboard-controller line and status block every 60th
 * iteration, a one-time low-memory dump, a tight-loop report, and video-memory scans every 120th.
 * RuntimeLoggingState carries counters and once-only flags between calls. HandleUnknownOpcodeFatal
 * writes a large error dump each time the unknown-opcode count changes and appends a short record
 * through DumpUnknownFallbackLog.
 */
#include "frontend/runtime/diagnostics.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <fstream>

#include "frontend/render/renderer.h"
#include "frontend/runtime/gui_utils.h"
#include "machine/machine.h"

namespace quarnix::frontend::gui {

namespace {

using machine::kRegAx, machine::kRegBx, machine::kRegCx, machine::kRegDx, machine::kRegSp,
    machine::kRegBp, machine::kRegSi, machine::kRegDi, machine::kRegCs, machine::kRegDs,
    machine::kRegEs, machine::kRegSs;
using machine::RegisterId;

// Status and scan run when iteration is a multiple of their interval, so iteration 0 triggers
// both.
constexpr uint64_t kStatusInterval = 60;     // iterations between status blocks
constexpr uint64_t kVramScanInterval = 120;  // iterations between video-memory scans
// From this iteration on, a scan that finds nothing logs the missing activity, once.
constexpr uint64_t kNoVramReportAfter = 600;
// A repeat count above this logs one tight-loop line for the current cs:ip.
constexpr uint32_t kTightLoopSamples = 5000;
// Execution reaching this stretch of low memory gets the one-time dump of 0000:F000-F0FF.
constexpr uint16_t kLowDumpIpFirst = 0xF260;
constexpr uint16_t kLowDumpIpLast = 0xF290;
constexpr uint32_t kLowDumpBase = 0xF000;
constexpr uint32_t kFatalWindowFloor = 0x20;  // dumps start 20h before an address, not below 0
// The fatal dump shows at most 512 bytes of video memory and the first 32 interrupt vectors.
// Vector 6's handler bytes go into the one-time snapshot.
constexpr uint32_t kFatalVramBytes = 512;
constexpr int kFatalVectors = 32;
constexpr uint32_t kInvalidOpcodeVector = 6;

// Real-mode linear address, not wrapped at 1 MiB: F000:FFF0 gives FFFF0h and FFFF:0010 gives
// 100000h.
uint32_t Linear(uint16_t segment, uint16_t offset) { return uint32_t{segment} * 16 + offset; }

// Keeps only the low byte of the value ReadMemory returns.
uint8_t Peek(const machine::Machine& m, uint32_t address) {
  return static_cast<uint8_t>(m.ReadMemory(address));
}

// Little-endian: bytes 34h, 12h at address and address + 1 give 1234h.
uint16_t PeekWord(const machine::Machine& m, uint32_t address) {
  return static_cast<uint16_t>(Peek(m, address) | Peek(m, address + 1) << 8);
}

// Keeps the low 16 bits of the register value.
uint16_t Reg(const machine::Machine& m, RegisterId r) {
  return static_cast<uint16_t>(m.GetRegister(r));
}

// N bytes from consecutive linear addresses, read one Peek at a time.
template <size_t N>
std::array<uint8_t, N> PeekBytes(const machine::Machine& m, uint32_t address) {
  std::array<uint8_t, N> bytes{};
  for (size_t i = 0; i < N; ++i) bytes[i] = Peek(m, address + static_cast<uint32_t>(i));
  return bytes;
}

// "XX XX ..": the bytes in upper-case hexadecimal, one blank apart, and two blanks between the
// eighth and the ninth of a 16-byte row.
std::string HexRow(const uint8_t* bytes, size_t count) {
  std::string out;
  for (size_t i = 0; i < count; ++i) {
    // Only a 16-byte row gets the double blank; an 8-byte row is single-spaced, e.g. "01 02 03 04
    // 05 06 07 08".
    if (i != 0) out += i == 8 && count == 16 ? "  " : " ";
    out += fmt::format("{:02X}", bytes[i]);
  }
  return out;
}

template <size_t N>
std::string HexRow(const std::array<uint8_t, N>& bytes) {
  return HexRow(bytes.data(), N);
}

// The eight general registers as four-digit hex; callers add the segment registers they need.
std::string RegisterLine(const machine::Machine& m) {
  return fmt::format(
      "AX={:04X} BX={:04X} CX={:04X} DX={:04X} SP={:04X} BP={:04X} SI={:04X} "
      "DI={:04X}",
      Reg(m, kRegAx), Reg(m, kRegBx), Reg(m, kRegCx), Reg(m, kRegDx), Reg(m, kRegSp),
      Reg(m, kRegBp), Reg(m, kRegSi), Reg(m, kRegDi));
}

// Logs 0000:F000 onward as 16 rows of 16 bytes, then the registers, segments and six flags, then
// eight stack words.
void LogLowMemoryDump(const RuntimeLogger& logger, const machine::Machine& m) {
  LogInfo(logger, "Dumping memory at 0x0000:F000-F100 (before loop):");
  for (uint32_t row = 0; row < 16; ++row) {
    const uint32_t address = kLowDumpBase + row * 16;
    LogInfo(logger, "{:04X}: {}", address, HexRow(PeekBytes<16>(m, address)));
  }
  LogInfo(logger, "{}", RegisterLine(m));
  LogInfo(logger, "DS={:04X} ES={:04X} SS={:04X} FLAGS: ZF={} CF={} SF={} OF={} PF={} IF={}",
          Reg(m, kRegDs), Reg(m, kRegEs), Reg(m, kRegSs), m.GetZF(), m.GetCF(), m.GetSF(),
          m.GetOF(), m.GetPF(), m.GetIF());
  const uint16_t sp = Reg(m, kRegSp);
  LogInfo(logger, "Stack dump (SP=0x{:04X}):", sp);
  // Offsets 0 to 14 in steps of 2 give eight words. The offset is added to the linear address of
  // SS:SP, so it does not wrap inside the segment.
  for (uint32_t offset = 0; offset < 16; offset += 2) {
    LogInfo(logger, "  SP+{}: {:04X}", offset, PeekWord(m, Linear(Reg(m, kRegSs), sp) + offset));
  }
}

// One status block. Counters, two vectors, two memory probes, speed, PIC and timer state are
// logged every time. Last-value details and the tight-loop line appear only when due.
void LogStatusBlock(const RuntimeLogger& logger, const machine::Machine& m, double measured_mhz,
                    const core::CPUState& cpu, RuntimeLoggingState& state) {
  LogInfo(logger, "tick={} cs:ip={:04X}:{:04X} opcode=0x{:02X} unknown={} irq={}", m.tick_count,
          cpu.last_cs, cpu.last_ip, cpu.last_opcode, cpu.unknown_opcode_count, cpu.irq_count);
  // A vector entry holds IP at 4n and CS at 4n + 2. IVT0 prints the words at 2 and 0, and IVT8
  // those at 22h and 20h.
  LogInfo(logger, "IVT0={:04X}:{:04X} IVT8={:04X}:{:04X} last_irq={} pending_irqs={}",
          PeekWord(m, 2), PeekWord(m, 0), PeekWord(m, 0x22), PeekWord(m, 0x20), cpu.last_irq,
          cpu.pending_irq_count);
  LogInfo(logger, "mem@0xF270: {}", HexRow(PeekBytes<8>(m, 0xF270)));
  LogInfo(logger, "mem@0x0000: {}", HexRow(PeekBytes<8>(m, 0)));
  LogInfo(logger, "estimated_speed_mhz={:.2f}", measured_mhz);
  LogInfo(logger, "IF={} pic_mask=0x{:02X} pic_irr=0x{:02X}", m.GetIF(), m.GetPicMask(),
          m.GetPicIRR());
  LogInfo(logger, "PIT ch0: mode={} reload={} counter={} enabled={}", m.GetPitMode(),
          m.GetPitReload(), m.GetPitCounter(), m.GetPitEnabled());
  LogInfo(logger,
          "int10_calls={} vga_writes={} post80_count={} post80=0x{:02X} post80_nz={} "
          "post80_last_nz=0x{:02X}",
          m.GetInt10CallCount(), m.GetVgaTextWriteCount(), m.GetPostPort80Count(),
          m.GetPostPort80Value(), m.GetPostPort80NonZeroCount(), m.GetPostPort80LastNonZero());
  LogInfo(logger,
          "invalid_ud faults={} streak={} alerts={} last={:04X}:{:04X} op=0x{:02X} "
          "ext=0x{:02X}",
          cpu.invalid_fault_count, cpu.invalid_same_ip_streak, cpu.invalid_loop_alerts,
          cpu.invalid_last_cs, cpu.invalid_last_ip, cpu.invalid_last_opcode,
          cpu.invalid_last_0f_ext);
  // Details of the last call appear only when the counter moved since the previous block. Storing
  // the count makes the next block compare against this one.
  if (m.GetInt10CallCount() != state.last_int10_call_count) {
    LogInfo(logger, "int10 last AH=0x{:02X} AL=0x{:02X}", m.GetLastInt10AH(), m.GetLastInt10AL());
    state.last_int10_call_count = m.GetInt10CallCount();
  }
  if (m.GetVgaTextWriteCount() != state.last_vga_write_count) {
    LogInfo(logger, "vga last offset={} value=0x{:02X}", m.GetVgaTextLastWriteOffset(),
            m.GetVgaTextLastWriteValue());
    state.last_vga_write_count = m.GetVgaTextWriteCount();
  }
  // Reported once per location. RunRuntimeVerboseLogging clears the flag when cs:ip changes, so a
  // new loop elsewhere can be reported again.
  if (!state.tight_loop_reported && state.loop_repeat_count > kTightLoopSamples) {
    state.tight_loop_reported = true;
    LogInfo(logger, "possible tight loop at {:04X}:{:04X} bytes={}", cpu.last_cs, cpu.last_ip,
            HexRow(PeekBytes<8>(m, Linear(cpu.last_cs, cpu.last_ip))));
  }
}

// Scans the text video memory. A find is logged with its offset and value, and the flag set here
// stops further scans. A null buffer counts as no activity.
void WatchVram(const RuntimeLogger& logger, const machine::Machine& m, uint64_t iteration,
               RuntimeLoggingState& state) {
  size_t offset = 0;
  uint8_t value = 0;
  const uint8_t* vram = m.GetVgaTextVram();
  if (vram != nullptr && ScanVram(vram, m.GetVgaTextVramSize(), &offset, &value)) {
    LogInfo(logger, "vram activity detected offset={} value=0x{:02X}", offset, value);
    state.vram_activity_seen = true;
  } else if (!state.no_vram_reported && iteration >= kNoVramReportAfter) {
    LogInfo(logger, "no vram activity yet after {} frames", iteration);
    state.no_vram_reported = true;
  }
}

}  // namespace

void RunRuntimeVerboseLogging(const RuntimeLogger& logger, const machine::Machine& machine,
                              const Options& options, uint64_t iteration, double measured_mhz,
                              const core::CPUState& cpu, RuntimeLoggingState& state) {
  // Runs even without verbose logging. It logs when the alert count changed and is nonzero, so a
  // fall back to 0 is recorded without a line.
  if (cpu.invalid_loop_alerts != state.last_invalid_opcode_alerts) {
    state.last_invalid_opcode_alerts = cpu.invalid_loop_alerts;
    if (cpu.invalid_loop_alerts != 0) {
      LogError(logger,
               "invalid-opcode loop suspected alerts={} streak={} last_ud at {:04X}:{:04X} "
               "op=0x{:02X} ext=0x{:02X}",
               cpu.invalid_loop_alerts, cpu.invalid_same_ip_streak, cpu.invalid_last_cs,
               cpu.invalid_last_ip, cpu.invalid_last_opcode, cpu.invalid_last_0f_ext);
    }
  }
  const bool verbose = options.verbose_log;
  const bool status_due = iteration % kStatusInterval == 0;
  if (verbose && status_due) {
    LogInfo(logger,
            "kbc status_r={} data_r={} cmd_w={} data_w={} queue_count={} last_status=0x{:02X} "
            "last_cmd=0x{:02X} last_data_w=0x{:02X} last_data_r=0x{:02X}",
            machine.GetKbcStatusReadCount(), machine.GetKbcDataReadCount(),
            machine.GetKbcCmdWriteCount(), machine.GetKbcDataWriteCount(),
            machine.GetKbcQueueCount(), machine.GetKbcLastStatus(), machine.GetKbcLastCmd(),
            machine.GetKbcLastDataWrite(), machine.GetKbcLastDataRead());
  }
  // One-time dump when the last executed address lies in 0000:F260 to 0000:F290, bounds included.
  if (verbose && !state.low_memory_dump_done && cpu.last_cs == 0 &&
      cpu.last_ip >= kLowDumpIpFirst && cpu.last_ip <= kLowDumpIpLast) {
    state.low_memory_dump_done = true;
    LogLowMemoryDump(logger, machine);
  }
  // Tracking runs without verbose too, so the count reflects consecutive calls that saw the same
  // cs:ip. Any change restarts it at 0 and rearms the report.
  if (cpu.last_cs == state.loop_cs && cpu.last_ip == state.loop_ip) {
    // Saturates instead of wrapping back to 0.
    if (state.loop_repeat_count != UINT32_MAX) ++state.loop_repeat_count;
  } else {
    state.loop_cs = cpu.last_cs;
    state.loop_ip = cpu.last_ip;
    state.loop_repeat_count = 0;
    state.tight_loop_reported = false;
  }
  // Everything below is logged only with verbose logging on.
  if (!verbose) return;
  if (status_due) LogStatusBlock(logger, machine, measured_mhz, cpu, state);
  // Once activity was seen, scans stop for the rest of the run.
  if (!state.vram_activity_seen && iteration % kVramScanInterval == 0) {
    WatchVram(logger, machine, iteration, state);
  }
}

// Hex dump of count bytes from base in 16-byte rows, labelled with five-digit addresses. A count
// of 0 logs only the header line.
void DumpBytes(const RuntimeLogger& logger, const machine::Machine& machine, const char* label,
               uint32_t base, uint32_t count) {
  LogInfo(logger, "{} base=0x{:05X} count={}", label, base, count);
  for (uint32_t n = 0; n < count; n += 16) {
    std::array<uint8_t, 16> row{};
    const uint32_t take = std::min<uint32_t>(16, count - n);
    for (uint32_t i = 0; i < take; ++i) row[i] = Peek(machine, base + n + i);
    LogInfo(logger, "  {:05X}: {}", base + n, HexRow(row));
    if (count - n <= 16) break;  // n + 16 could wrap past a count near 2^32
  }
}

// While the unknown-opcode count equals last_unknown_count, returns false and logs nothing.
// Otherwise it logs and dumps, stores the new count and returns true, so each new count produces
// one dump.
bool HandleUnknownOpcodeFatal(const RuntimeLogger& logger, const machine::Machine& m,
                              const core::CPUState& cpu, uint64_t iteration,
                              const std::string& report_path, bool& snapshot_logged,
                              uint64_t& last_unknown_count) {
  if (cpu.unknown_opcode_count == last_unknown_count) return false;
  LogInfo(logger, "unknown opcode count={} last=0x{:02X} at {:04X}:{:04X}",
          cpu.unknown_opcode_count, cpu.last_unknown_opcode, cpu.last_unknown_cs,
          cpu.last_unknown_ip);
  const uint32_t unknown_address = Linear(cpu.last_unknown_cs, cpu.last_unknown_ip);
  // The snapshot covers the bytes at the unknown opcode, vector 6's handler and the registers. It
  // is logged once while snapshot_logged stays true.
  if (!snapshot_logged) {
    snapshot_logged = true;
    const auto at_unknown = PeekBytes<8>(m, unknown_address);
    const uint16_t ivt6_ip = PeekWord(m, kInvalidOpcodeVector * 4);
    const uint16_t ivt6_cs = PeekWord(m, kInvalidOpcodeVector * 4 + 2);
    // Vector 6's handler address comes from its IVT entry, IP at 18h and CS at 1Ah.
    const uint32_t ivt6_address = Linear(ivt6_cs, ivt6_ip);
    const auto at_ivt6 = PeekBytes<8>(m, ivt6_address);
    LogInfo(logger, "unknown snapshot phys=0x{:05X} bytes={}", unknown_address, HexRow(at_unknown));
    LogInfo(logger, "unknown snapshot IVT6={:04X}:{:04X} phys=0x{:05X} bytes={}", ivt6_cs, ivt6_ip,
            ivt6_address, HexRow(at_ivt6));
    LogInfo(logger, "unknown snapshot regs {} DS={:04X} ES={:04X} SS={:04X}", RegisterLine(m),
            Reg(m, kRegDs), Reg(m, kRegEs), Reg(m, kRegSs));
  }
  last_unknown_count = cpu.unknown_opcode_count;

  // Clamping to 20h keeps the window base from going below 0. An address of 10h starts the dump at
  // 0, and 1234h starts it at 1214h.
  const uint32_t current = std::max(Linear(cpu.last_cs, cpu.last_ip), kFatalWindowFloor);
  const uint32_t unknown = std::max(unknown_address, kFatalWindowFloor);
  const uint16_t ss = Reg(m, kRegSs);
  const uint16_t sp = Reg(m, kRegSp);
  LogError(logger, "FATAL UNKNOWN OPCODE: entering hard-stop dump");
  LogError(logger,
           "fatal tick={} frame={} cs:ip={:04X}:{:04X} op=0x{:02X} unk_count={} "
           "unk_cs:ip={:04X}:{:04X} unk_op=0x{:02X}",
           m.tick_count, iteration, cpu.last_cs, cpu.last_ip, cpu.last_opcode,
           cpu.unknown_opcode_count, cpu.last_unknown_cs, cpu.last_unknown_ip,
           cpu.last_unknown_opcode);
  LogError(logger, "fatal regs {} CS={:04X} DS={:04X} ES={:04X} SS={:04X}", RegisterLine(m),
           Reg(m, kRegCs), Reg(m, kRegDs), Reg(m, kRegEs), ss);
  LogError(logger, "fatal flags CF={} PF={} ZF={} SF={} IF={} OF={}", m.GetCF(), m.GetPF(),
           m.GetZF(), m.GetSF(), m.GetIF(), m.GetOF());
  LogError(logger,
           "fatal irq_count={} last_irq={} pending_irq={} sw_int_count={} "
           "last_sw_int=0x{:02X}",
           cpu.irq_count, cpu.last_irq, cpu.pending_irq_count, cpu.sw_int_count,
           cpu.last_sw_int_vector);
  // Each window covers 64 bytes.
  DumpBytes(logger, m, "fatal mem around current cs:ip", current - kFatalWindowFloor, 64);
  DumpBytes(logger, m, "fatal mem around unknown", unknown - kFatalWindowFloor, 64);
  // The stack is dumped upward from SS:SP, with no wrap inside the segment.
  DumpBytes(logger, m, "fatal stack", Linear(ss, sp), 64);
  DumpBytes(logger, m, "fatal low memory 0x00000", 0, 256);
  DumpBytes(logger, m, "fatal BIOS window 0xFE000", 0xFE000, 256);
  DumpBytes(logger, m, "fatal BIOS reset window 0xFFF00", 0xFFF00, 256);
  // Each vector is printed as CS:IP, with CS read from 4n + 2 and IP from 4n.
  for (int vector = 0; vector < kFatalVectors; ++vector) {
    const uint32_t entry = static_cast<uint32_t>(vector) * 4;
    LogError(logger, "fatal IVT[0x{:02X}]={:04X}:{:04X}", vector, PeekWord(m, entry + 2),
             PeekWord(m, entry));
  }
  const uint64_t vram_size = m.GetVgaTextVramSize();
  const uint8_t* vram = m.GetVgaTextVram();
  LogError(logger,
           "fatal VRAM size={} int10_calls={} vga_writes={} last_vga_off={} "
           "last_vga_val=0x{:02X}",
           vram_size, m.GetInt10CallCount(), m.GetVgaTextWriteCount(),
           m.GetVgaTextLastWriteOffset(), m.GetVgaTextLastWriteValue());
  // A null buffer logs no rows; otherwise up to 512 bytes in 16-byte rows.
  const uint64_t limit = vram == nullptr ? 0 : std::min<uint64_t>(vram_size, kFatalVramBytes);
  for (uint64_t offset = 0; offset < limit; offset += 16) {
    std::array<uint8_t, 16> row{};
    std::copy_n(vram + offset, std::min<uint64_t>(16, limit - offset), row.begin());
    LogError(logger, "fatal VRAM {:04X}: {}", offset, HexRow(row));
  }
  LogError(logger, "fatal hard-stop exit_code={}", kUnknownOpcodeExitCode);
  // The same event is also appended to the report file.
  DumpUnknownFallbackLog(report_path, m, cpu, iteration);
  return true;
}

// Appends one record per call, ending with "---". It goes to path, or to gui_unknown.log in the
// working directory when path is empty. A file that cannot be opened is skipped without a message.
void DumpUnknownFallbackLog(const std::string& path, const machine::Machine& m,
                            const core::CPUState& cpu, uint64_t iteration) {
  std::ofstream out(path.empty() ? std::string("gui_unknown.log") : path, std::ios::app);
  if (!out) return;
  out << "FATAL UNKNOWN OPCODE\n";
  out << "tick=" << m.tick_count << " frame=" << iteration << " cs:ip=" << Hex4(cpu.last_cs) << ":"
      << Hex4(cpu.last_ip) << " op=0x" << Hex2(cpu.last_opcode)
      << " unk_count=" << cpu.unknown_opcode_count << " unk_cs:ip=" << Hex4(cpu.last_unknown_cs)
      << ":" << Hex4(cpu.last_unknown_ip) << " unk_op=0x" << Hex2(cpu.last_unknown_opcode)
      << " unk_0f=0x" << Hex2(cpu.last_unknown_0f_ext) << "\n";
  out << "regs";
  // Eleven registers; CS appears only inside cs:ip on the line above.
  const std::pair<const char*, RegisterId> regs[] = {
      {" AX=", kRegAx}, {" BX=", kRegBx}, {" CX=", kRegCx}, {" DX=", kRegDx},
      {" SP=", kRegSp}, {" BP=", kRegBp}, {" SI=", kRegSi}, {" DI=", kRegDi},
      {" DS=", kRegDs}, {" ES=", kRegEs}, {" SS=", kRegSs}};
  for (const auto& [name, id] : regs) out << name << Hex4(Reg(m, id));
  out << "\n";
  const uint32_t unknown_address = Linear(cpu.last_unknown_cs, cpu.last_unknown_ip);
  out << fmt::format("unknown_phys=0x{:05X} bytes:", unknown_address);
  // The eight bytes at the unknown opcode's linear address.
  for (uint8_t byte : PeekBytes<8>(m, unknown_address)) out << " " << Hex2(byte);
  out << "\n---\n";
}

}  // namespace quarnix::frontend::gui
