// Segment-register loads and stores from instruction operands: MOV r/m16, Sreg (8Ch), MOV
// Sreg, r/m16 (8Eh), LES (C4h) and LDS (C5h). Loads go through the core's segment loaders,
// which apply the real-mode rule or the protected-mode descriptor checks.

#include "core/cpu286_exec_move.h"

namespace quarnix::core::exec {

namespace {

constexpr unsigned kProtectedLoadFarPointerClocks = 21;
constexpr unsigned kRealLoadFarPointerClocks = 7;

}  // namespace

// Only the four segment registers exist: reg 4-7 have no instruction and raise #UD.
void MovRmSegment(CPU286& c, StepContext& x) {
  ModRM m;
  if (!FetchModRm(c, x, m)) return;
  if (m.reg > 3) {
    RaiseInvalidOpcode(c, x);
    return;
  }
  WriteRm<uint16_t>(c, x, m, Segment(c, m.reg));
  ChargeModRm(c, m, 2, 3);
}

// CS cannot be loaded by MOV (reg 1), and reg 4-7 name no register: both raise #UD. The clocks
// are charged also when the segment loader refused the selector.
void MovSegmentRm(CPU286& c, StepContext& x) {
  ModRM m;
  if (!FetchModRm(c, x, m)) return;
  if (m.reg > 3 || m.reg == CPU286::kSegCS) {
    RaiseInvalidOpcode(c, x);
    return;
  }
  const uint16_t selector = ReadRm<uint16_t>(c, x, m);
  switch (m.reg) {
    case CPU286::kSegES:
      if (c.LoadDataSegCacheForSelectorStep(selector, c.es_cache, "ES", x.start_cs, x.start_ip,
                                            x.opcode)) {
        c.es = selector;
      }
      break;
    case CPU286::kSegSS:
      if (c.LoadStackSegCacheForSelectorStep(selector, c.ss_cache, "SS", x.start_cs, x.start_ip,
                                             x.opcode)) {
        c.ss = selector;
        c.interrupt_inhibit = 1;
      }
      break;
    default:
      if (c.LoadDataSegCacheForSelectorStep(selector, c.ds_cache, "DS", x.start_cs, x.start_ip,
                                            x.opcode)) {
        c.ds = selector;
      }
      break;
  }
  if (Protected(c)) {
    ChargeModRm(c, m, 17, 19);
  } else {
    ChargeModRm(c, m, 2, 5);
  }
}

// The offset word at the operand, the selector word at offset + 2 within the segment (in
// protected mode both must lie inside it); nothing changes when the selector is refused.
void LoadFarPointer(CPU286& c, StepContext& x) {
  ModRM m;
  if (!FetchModRm(c, x, m)) return;
  if (m.mod == 3) {
    RaiseInvalidOpcode(c, x);
    return;
  }
  const CPU286::EffectiveAddressInfo address = CheckedOperand(c, x, m, 4, CPU286::DataAccess::Read);
  const uint16_t offset = c.bus_->Read16(address.linear);
  const uint16_t selector =
      c.bus_->Read16(address.segment_base + static_cast<uint16_t>(address.offset + 2));
  const bool es = x.opcode == 0xC4;
  if (!c.LoadDataSegCacheForSelectorStep(selector, es ? c.es_cache : c.ds_cache, es ? "LES" : "LDS",
                                         x.start_cs, x.start_ip, x.opcode)) {
    return;
  }
  Word(c, m.reg) = offset;
  (es ? c.es : c.ds) = selector;
  Charge(c, Protected(c) ? kProtectedLoadFarPointerClocks : kRealLoadFarPointerClocks);
}

}  // namespace quarnix::core::exec
