// The less frequent stack instructions: POP of a segment register, POP r/m16, PUSHA, POPA,
// ENTER, LEAVE, and BOUND and ARPL, which sit next to them in the opcode map.

#include "core/cpu286_exec_stack.h"

namespace quarnix::core::exec {

namespace {

constexpr unsigned kRealPopSegmentClocks = 5;
constexpr unsigned kProtectedPopSegmentClocks = 20;
constexpr unsigned kPopRmClocks = 5;
constexpr unsigned kPushAllClocks = 17;
constexpr unsigned kPopAllClocks = 19;
constexpr unsigned kLeaveClocks = 5;
constexpr unsigned kBoundClocks = 1;
constexpr uint8_t kBoundRangeVector = 5;
constexpr unsigned kWordsOfPushAll = 8;

}  // namespace

void PopSegment(CPU286& c, StepContext& x) {
  if (!PopReady(c, x)) return;
  const uint16_t selector = ReadStackWord(c, c.sp);
  const unsigned index = (x.opcode >> 3) & 3;
  bool loaded = false;
  if (index == CPU286::kSegSS) {
    loaded = c.LoadStackSegCacheForSelectorForCplStep(selector, c.CurrentCpl(), c.ss_cache,
                                                      "POP SS", x.start_cs, x.start_ip, x.opcode);
  } else {
    CPU286::SegDescCache& cache = index == CPU286::kSegES ? c.es_cache : c.ds_cache;
    loaded = c.LoadDataSegCacheForSelectorStep(selector, cache,
                                               index == CPU286::kSegES ? "POP ES" : "POP DS",
                                               x.start_cs, x.start_ip, x.opcode);
  }
  if (!loaded) return;
  c.sp = static_cast<uint16_t>(c.sp + 2);
  Segment(c, index) = selector;
  if (index == CPU286::kSegSS) c.interrupt_inhibit = 1;
  Charge(c, Protected(c) ? kProtectedPopSegmentClocks : kRealPopSegmentClocks);
}

// The stack word and the destination are both checked before SP moves, so a faulting POP r/m16
// changes nothing and can be restarted.
void PopRm(CPU286& c, StepContext& x) {
  ModRM m;
  if (!FetchModRm(c, x, m)) return;
  if (m.reg != 0) {
    RaiseInvalidOpcode(c, x);
    return;
  }
  if (!PopReady(c, x)) return;
  if (m.mod != 3) {
    CPU286::StepDataSegmentInfo segment;
    CPU286::EffectiveAddressInfo address;
    c.ResolveDataSegmentAndEaForRmStep(m, x.seg, segment, address);
    c.EnforceDataAccessLimitForRmStep(segment, address.offset, 2, CPU286::DataAccess::Write,
                                      x.start_cs, x.start_ip, x.opcode);
  }
  const uint16_t value = ReadStackWord(c, c.sp);
  c.sp = static_cast<uint16_t>(c.sp + 2);
  WriteRm<uint16_t>(c, x, m, value);
  Charge(c, kPopRmClocks);
}

// All eight words are tested before the first is written.
void PushAll(CPU286& c, StepContext& x) {
  const uint16_t start = c.sp;
  for (unsigned k = 1; k <= kWordsOfPushAll; ++k) {
    if (!StackRangeWithinLimit(c, static_cast<uint16_t>(start - 2 * k), 2)) {
      RaiseStackFault(c, x);
      return;
    }
  }
  const uint16_t words[kWordsOfPushAll] = {c.ax, c.cx, c.dx, c.bx, start, c.bp, c.si, c.di};
  for (unsigned k = 1; k <= kWordsOfPushAll; ++k) {
    const uint16_t slot = static_cast<uint16_t>(start - 2 * k);
    WriteStackWord(c, slot, words[k - 1]);
    c.sp = slot;
  }
  Charge(c, kPushAllClocks);
}

// All eight words are tested before the first register changes. The saved SP is read like the
// others (a memory-mapped device sees both byte reads) and dropped.
void PopAll(CPU286& c, StepContext& x) {
  const uint16_t start = c.sp;
  for (unsigned k = 0; k < kWordsOfPushAll; ++k) {
    if (!StackRangeWithinLimit(c, static_cast<uint16_t>(start + 2 * k), 2)) {
      RaiseStackFault(c, x);
      return;
    }
  }
  uint16_t* const targets[kWordsOfPushAll] = {&c.di, &c.si, &c.bp, nullptr,
                                              &c.bx, &c.dx, &c.cx, &c.ax};
  for (unsigned k = 0; k < kWordsOfPushAll; ++k) {
    const uint16_t value = ReadStackWord(c, static_cast<uint16_t>(start + 2 * k));
    if (targets[k] != nullptr) *targets[k] = value;
  }
  c.sp = static_cast<uint16_t>(start + 2 * kWordsOfPushAll);
  Charge(c, kPopAllClocks);
}

// Interrupt 5 when the signed register lies outside the bound pair at the operand; a
// register operand has no bound pair and raises #UD. The upper bound is the word at offset + 2
// within the segment, as with a far pointer (real mode: at offset FFFEh it comes from offset 0).
void Bound(CPU286& c, StepContext& x) {
  ModRM m;
  if (!FetchModRm(c, x, m)) return;
  if (m.mod == 3) {
    RaiseInvalidOpcode(c, x);
    return;
  }
  const CPU286::EffectiveAddressInfo address = c.ComputeEffectiveAddressInfo(m, x.seg);
  CheckOperand(c, x, m, address, 4, CPU286::DataAccess::Read);
  const auto lower = static_cast<int16_t>(c.bus_->Read16(address.linear));
  const auto upper = static_cast<int16_t>(
      c.bus_->Read16(address.segment_base + static_cast<uint16_t>(address.offset + 2)));
  const auto value = static_cast<int16_t>(Word(c, m.reg));
  if (value < lower || value > upper) {
    // A fault: the return address is the BOUND instruction itself.
    c.RaiseProtectedFaultFromStep(kBoundRangeVector, 0, false, "BR", x.start_cs, x.start_ip,
                                  x.opcode);
    return;
  }
  Charge(c, kBoundClocks);
}

void Arpl(CPU286& c, StepContext& x) {
  if (!Protected(c)) {
    RaiseInvalidOpcode(c, x);
    return;
  }
  ModRM m;
  if (!FetchModRm(c, x, m)) return;
  const uint16_t destination = ReadRm<uint16_t>(c, x, m);
  const uint16_t source = Word(c, m.reg);
  if ((destination & 3) < (source & 3)) {
    WriteRm<uint16_t>(c, x, m, static_cast<uint16_t>((destination & 0xFFFC) | (source & 3)));
    c.zf = 1;
  } else {
    c.zf = 0;
  }
  ChargeModRm(c, m, 10, 11);
}

void Enter(CPU286& c, StepContext& x) {
  uint16_t frame_size;
  uint8_t level_byte;
  if (!Fetch16(c, x, frame_size) || !Fetch8(c, x, level_byte)) return;
  const uint8_t level = level_byte & 0x1F;
  if (!c.PreflightEnterStackStep(frame_size, level, x.start_cs, x.start_ip, x.opcode)) return;
  PushUnchecked(c, c.bp);
  const uint16_t frame = c.sp;
  for (unsigned j = 1; j + 1 <= level; ++j) {
    // The outer frames' pointers, read below the old BP.
    PushUnchecked(c, ReadStackWord(c, static_cast<uint16_t>(c.bp - 2 * j)));
  }
  if (level >= 1) PushUnchecked(c, frame);
  c.bp = frame;
  c.sp = static_cast<uint16_t>(c.sp - frame_size);
  Charge(c, level == 0 ? 11 : level == 1 ? 15 : 4u * level + 12);
}

// The word at SS:BP is tested before SP changes.
void Leave(CPU286& c, StepContext& x) {
  if (!StackRangeWithinLimit(c, c.bp, 2)) {
    RaiseStackFault(c, x);
    return;
  }
  const uint16_t value = ReadStackWord(c, c.bp);
  c.sp = static_cast<uint16_t>(c.bp + 2);
  c.bp = value;
  Charge(c, kLeaveClocks);
}

}  // namespace quarnix::core::exec
