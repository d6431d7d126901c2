/*
 * Turns the CPU after one step into a StepState, one 64-bit word per name in kStepFieldNames, with
 * the segment caches, the repeat record and the interrupt and fault records each packed into one
 * word and the watched memory reduced to one hash. A test calls CaptureStep after every Step on
 * each path and hands the two vectors to FirstDifference, which walks them in field order and
 * names the first field that parts. The name list, the index constants and the initializer list in
 * CaptureStep share one order, so adding or moving a field means changing all three.
 */
#pragma once

// The state each step leaves, field by field, for the tests that run one program on the plain
// path and on the general frame (CPU286::general_steps_only) and compare them step by step.

#include <array>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <string>
#include <vector>

#include "core/cpu286.h"
#include "core/memory.h"

namespace quarnix::core::testing {

// Guest memory that a trace hashes after every step.
struct MemorySpan {
  // Offset into PhysicalMemory::data_ of the span's first byte; HashMemory reads size bytes from
  // here directly, so the span has to lie inside that memory.
  uint32_t first;
  uint32_t size;
};

// std::size of this list sets StepState's length, so the list alone decides how many fields there
// are.
inline constexpr const char* kStepFieldNames[] = {"AX",
                                                  "CX",
                                                  "DX",
                                                  "BX",
                                                  "SP",
                                                  "BP",
                                                  "SI",
                                                  "DI",
                                                  "CS",
                                                  "IP",
                                                  "DS",
                                                  "ES",
                                                  "SS",
                                                  "FLAGS",
                                                  "MSW",
                                                  "CPL",
                                                  "halted",
                                                  "interrupt inhibit",
                                                  "queued interrupts",
                                                  "code base",
                                                  "CS cache",
                                                  "SS cache",
                                                  "DS cache",
                                                  "ES cache",
                                                  "instructions",
                                                  "clocks",
                                                  "last CS:IP",
                                                  "last opcode",
                                                  "repeated-string record",
                                                  "control transfer",
                                                  "software interrupts",
                                                  "faults",
                                                  "last fault",
                                                  "memory"};

using StepState = std::array<uint64_t, std::size(kStepFieldNames)>;

// Fields by their place in kStepFieldNames.
inline constexpr size_t kAx = 0;
// Each index must equal its name's position above: AX, CX, DX, BX follow the register encoding
// order, so BX is 3.
inline constexpr size_t kBx = 3;
inline constexpr size_t kHalted = 16;
inline constexpr size_t kInstructions = 24;
inline constexpr size_t kClocks = 25;
inline constexpr size_t kLastCsIp = 26;
inline constexpr size_t kLastOpcode = 27;
inline constexpr size_t kSoftwareInterrupts = 30;
inline constexpr size_t kFaults = 31;
inline constexpr size_t kLastFault = 32;

// FNV-1a over the spans.
inline uint64_t HashMemory(const std::vector<MemorySpan>& spans) {
  // 64-bit FNV offset basis; each byte is XORed in, then multiplied by the FNV prime. Spans are
  // hashed in the order given, and empty spans return the basis unchanged.
  uint64_t hash = 0xCBF29CE484222325ull;
  for (const MemorySpan& s : spans) {
    for (uint32_t i = 0; i < s.size; ++i) {
      hash = (hash ^ PhysicalMemory::data_[s.first + i]) * 0x100000001B3ull;
    }
  }
  return hash;
}

inline uint64_t PackCache(const CPU286::SegDescCache& c) {
  // Base in bits 0 to 23, limit in 24 to 39, access in 40 to 47, valid in bit 48; e.g. base
  // 30000h, limit FFFFh, access 93h, valid gives 000193FFFF030000h. The fields stay apart only
  // while base fits in 24 bits and limit in 16.
  return uint64_t{c.base} | uint64_t{c.limit} << 24 | uint64_t{c.access} << 40 |
         uint64_t{c.valid} << 48;
}

inline StepState CaptureStep(const CPU286& c, uint64_t memory_hash) {
  const CPUState& s = c.state_;
  uint64_t rep_record = 0;  // rep_active, rep_kind, rep_cs, rep_ip, rep_opcode
  // The seven bytes from rep_active go into the low bytes of one word, the top byte staying zero.
  // This depends on those members sitting next to each other in that order in CPU286.
  std::memcpy(&rep_record, &c.rep_active, 7);
  // Must follow kStepFieldNames in order. Only the size of the pending-interrupt queue is kept,
  // not its vectors; the software interrupt word holds the count above the last vector byte.
  return {c.ax,
          c.cx,
          c.dx,
          c.bx,
          c.sp,
          c.bp,
          c.si,
          c.di,
          c.cs,
          c.ip,
          c.ds,
          c.es,
          c.ss,
          c.BuildFlagsImage(),
          c.msw,
          c.CurrentCpl(),
          c.halted,
          c.interrupt_inhibit,
          c.pending_irqs.size(),
          c.code_base,
          PackCache(c.cs_cache),
          PackCache(c.ss_cache),
          PackCache(c.ds_cache),
          PackCache(c.es_cache),
          s.instruction_seq,
          s.cycles,
          uint64_t{s.last_cs} << 16 | s.last_ip,
          s.last_opcode,
          rep_record,
          c.step_control_transfer,
          s.sw_int_count << 8 | s.last_sw_int_vector,
          s.fault_count,
          uint64_t{s.last_fault_vector} << 32 | uint64_t{s.last_fault_cs} << 16 | s.last_fault_ip,
          memory_hash};
}

// Where two traces of one program part: the first step and field that differ, or the step at
// which one ends before the other; empty when they agree.
inline std::string FirstDifference(const std::vector<StepState>& plain,
                                   const std::vector<StepState>& general) {
  char text[200];
  for (size_t step = 0; step < plain.size() && step < general.size(); ++step) {
    for (size_t f = 0; f < std::size(kStepFieldNames); ++f) {
      if (plain[step][f] != general[step][f]) {
        // The opcode and CS:IP in the message come from the general trace, so they name what the
        // general frame ran at that step.
        const uint64_t at = general[step][kLastCsIp];
        std::snprintf(text, sizeof text,
                      "after step %zu (opcode %02llX at %04llX:%04llX), %s: plain path %llX, "
                      "general frame %llX",
                      step + 1, static_cast<unsigned long long>(general[step][kLastOpcode]),
                      static_cast<unsigned long long>(at >> 16),
                      static_cast<unsigned long long>(at & 0xFFFF), kStepFieldNames[f],
                      static_cast<unsigned long long>(plain[step][f]),
                      static_cast<unsigned long long>(general[step][f]));
        return text;
      }
    }
  }
  // Reached only when every shared step matched, so a length mismatch means one path halted or hit
  // its step limit sooner.
  if (plain.size() != general.size()) {
    std::snprintf(text, sizeof text, "the plain path took %zu steps, the general frame %zu",
                  plain.size(), general.size());
    return text;
  }
  // The empty string is the agreement that ExpectSamePaths checks for.
  return {};
}

}  // namespace quarnix::core::testing
