/*
 * Drives the machine for the probe in one of two modes, chosen by ProbeOptions::Stepped. A plain
 * run executes the tick budget in large slices and checks only for a stop signal between them. A
 * stepped run executes one tick at a time. After each tick it may record a trace row, compare the
 * watched ranges, check the limits and test the breakpoint, in that order, so a tick that changes
 * a watch and also hits the breakpoint still prints its watch line. Watches take their baseline
 * bytes before the first tick.
 */
#include "probe/probe_run.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <vector>

#include "probe/probe_access.h"
#include "probe/probe_signals.h"

namespace quarnix::frontend::probe {
namespace {

// A plain run goes in slices of this many ticks (a few milliseconds), so that a stop signal ends
// it soon; the machine runs the same ticks however they are sliced.
constexpr uint64_t kStopCheckTicks = uint64_t{1} << 20;

// A watched range: its start and the bytes last seen there. CheckWatches replaces the bytes after
// each change it prints, so each change is reported once.
struct WatchState {
  uint32_t addr = 0;
  std::vector<uint8_t> bytes;
};

std::vector<uint8_t> ReadBytes(const machine::Machine& m, uint32_t address, uint32_t count) {
  std::vector<uint8_t> bytes(count);
  for (uint32_t i = 0; i < count; ++i) bytes[i] = Peek(m, address + i);
  return bytes;
}

// Two lowercase hex digits per byte with no separator, so {0x0A, 0xFF} gives "0aff". digits holds
// the two digits and the terminator.
std::string Packed(const std::vector<uint8_t>& bytes) {
  std::string out;
  char digits[3];
  for (uint8_t b : bytes) {
    std::snprintf(digits, sizeof digits, "%02x", b);
    out += digits;
  }
  return out;
}

TraceRow MakeTraceRow(const machine::Machine& m) {
  const core::CPUState s = m.GetCPUState();
  TraceRow row;
  row.t = m.tick_count;
  row.cs = s.last_cs;
  row.ip = s.last_ip;
  row.op = s.last_opcode;
  row.ax = Reg(m, kAX);
  row.bx = Reg(m, kBX);
  row.cx = Reg(m, kCX);
  row.dx = Reg(m, kDX);
  row.sp = Reg(m, kSP);
  row.bp = Reg(m, kBP);
  row.si = Reg(m, kSI);
  row.di = Reg(m, kDI);
  row.ds = Reg(m, kDS);
  row.es = Reg(m, kES);
  row.ss = Reg(m, kSS);
  // The three bytes are read after the tick, from the address of the instruction just executed.
  const uint32_t at = Linear(s.last_cs, s.last_ip);
  row.b0 = Peek(m, at);
  row.b1 = Peek(m, at + 1);
  row.b2 = Peek(m, at + 2);
  return row;
}

// All watches share one length. The CPU state is read once per call, so every line of one tick
// names the same instruction.
void CheckWatches(const machine::Machine& m, uint32_t length, std::vector<WatchState>& watches) {
  const core::CPUState s = m.GetCPUState();
  for (WatchState& w : watches) {
    std::vector<uint8_t> now = ReadBytes(m, w.addr, length);
    if (now == w.bytes) continue;
    std::printf("watch addr=0x%" PRIx32 " t=%" PRIu64 " at %x:%x op=0x%x old=%s new=%s\n", w.addr, m.tick_count,
                s.last_cs, s.last_ip, s.last_opcode, Packed(w.bytes).c_str(), Packed(now).c_str());
    w.bytes = std::move(now);
  }
}

// A limit of 0 is off. Otherwise the run stops once the counter reaches the limit, so max_irq=3
// stops after the tick that brings irq_count to 3.
bool LimitReached(const machine::Machine& m, const core::CPUState& s, const ProbeOptions& o) {
  return (o.max_unknown != 0 && s.unknown_opcode_count >= o.max_unknown) ||
         (o.max_irq != 0 && s.irq_count >= o.max_irq) ||
         (o.max_int13 != 0 && m.GetInt13CallCount() >= o.max_int13);
}

// Every condition given must hold for the instruction the CPU state names.
bool BreakpointHit(const core::CPUState& s, const ProbeOptions& o) {
  return (!o.break_cs || s.last_cs == *o.break_cs) && (!o.break_ip || s.last_ip == *o.break_ip) &&
         (!o.break_ip_below || s.last_ip < *o.break_ip_below) &&
         (!o.break_opcode || s.last_opcode == *o.break_opcode);
}

}  // namespace

RunResult RunProbe(machine::Machine& m, const ProbeOptions& o) {
  RunResult result;
  std::vector<WatchState> watches;
  for (uint32_t addr : o.watch_addresses) watches.push_back({addr, ReadBytes(m, addr, o.watch_length)});

  if (!o.Stepped()) {
    for (uint64_t done = 0; done < o.ticks && StopSignals::Received() == 0;) {
      // The remaining budget caps the last slice: ticks=2500000 runs as 1048576, 1048576 and
      // 402848.
      const uint64_t slice = std::min(kStopCheckTicks, o.ticks - done);
      m.RunTicks(slice);
      done += slice;
    }
    return result;
  }
  const bool armed = o.BreakpointArmed();
  for (uint64_t i = 0; i < o.ticks && StopSignals::Received() == 0; ++i) {
    // The key goes in before tick i runs, so inject_space_tick counts this run's ticks from 0. The
    // default maximum value is never reached, because i stays below ticks.
    if (o.inject_space && i == o.inject_space_tick) m.InjectKeyboardKey(0x20, 0x39);
    m.RunTicks(1);
    if (o.trace_tail != 0) {
      result.trace_tail.push_back(MakeTraceRow(m));
      while (result.trace_tail.size() > o.trace_tail) result.trace_tail.pop_front();
    }
    if (!watches.empty()) CheckWatches(m, o.watch_length, watches);
    const core::CPUState s = m.GetCPUState();
    // A limit ends the run without setting stopped_on_break, so the report prints no step trace
    // after it.
    if (LimitReached(m, s, o)) break;
    if (armed && BreakpointHit(s, o)) {
      result.stopped_on_break = true;
      break;
    }
  }
  return result;
}

}  // namespace quarnix::frontend::probe
