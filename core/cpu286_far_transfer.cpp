// Far JMP and far CALL targets: code segments and call gates, the inner-level stack switch with
// its parameter copy, and the 80286 clock counts of the transfers.

#include <algorithm>

#include "core/cpu286.h"
#include "core/cpu286_internal.h"

namespace quarnix::core {

namespace {

constexpr uint8_t kTypeCallGate = 0x04;

// Published 80286 clocks: direct (9Ah) / indirect (FFh /3) far CALL.
constexpr uint16_t kCallRealMode[2] = {13, 16};
constexpr uint16_t kCallCodeSegment[2] = {26, 29};
constexpr uint16_t kCallGateSameLevel[2] = {41, 44};
constexpr uint16_t kCallGateInner[2] = {82, 83};
constexpr uint16_t kCallGateInnerWithParams[2] = {86, 90};
constexpr uint16_t kCallClocksPerParam = 4;
constexpr uint16_t kJmpIndirectRealMode = 15;
constexpr uint16_t kJmpIndirectProtected = 26;

}  // namespace

bool CPU286::ResolveFarControlTargetStep(uint16_t selector, uint16_t offset, const char* reason,
                                         SegDescCache& cache, uint16_t& out_cs, uint16_t& out_ip,
                                         bool is_jump, uint16_t fault_cs, uint16_t fault_ip,
                                         uint8_t opcode) {
  if (!(msw & 1)) {
    if (!LoadCodeSegCacheForSelectorStep(selector, cache, reason, fault_cs, fault_ip, opcode)) {
      return false;
    }
    out_cs = selector;
    out_ip = offset;
    return true;
  }
  const auto gp = [&](uint16_t code) {
    RaiseGeneralProtectionStep(code, fault_cs, fault_ip, opcode);
    return false;
  };
  const uint16_t e = desc::ErrorCode(selector);
  // Index 0 in either table counts as null; the error code keeps the TI bit.
  Descriptor d;
  if (!ReadDescriptor(selector, TableFor(selector), d)) return gp(e);
  const uint8_t cpl = CurrentCpl();

  if (desc::IsSegment(d.access)) {
    if (!desc::Present(d.access)) {
      RaiseSegmentNotPresentStep(e, fault_cs, fault_ip, opcode);
      return false;
    }
    if (!desc::IsCode(d.access)) return gp(e);
    const SegDescCache target = desc::CacheFrom(d, d.access);
    if (!ValidateDirectCodeTransferStep(selector, target, reason, fault_cs, fault_ip, opcode)) {
      return false;
    }
    LoadCacheFromDescriptor(d, cache);
    // A conforming target keeps the CPL: the new CS carries the CPL as its RPL.
    out_cs = static_cast<uint16_t>(e | cpl);
    out_ip = offset;
    return true;
  }

  // System descriptor: only a call gate, and only for CALL.
  const uint8_t gate_param_byte = bus_->Read8(d.address + 4);
  if (!desc::Present(d.access)) {
    RaiseSegmentNotPresentStep(e, fault_cs, fault_ip, opcode);
    return false;
  }
  if ((d.access & 7) != kTypeCallGate || is_jump) return gp(e);
  if (desc::Dpl(d.access) < std::max(cpl, desc::Rpl(selector))) return gp(e);
  // Gate bytes 0-1: target offset (the descriptor's limit field); 2-3: target selector.
  const uint16_t gate_offset = d.limit;
  const uint16_t target_selector = static_cast<uint16_t>(d.base & 0xFFFF);
  SegDescCache target;
  if (!LoadCodeSegCacheForSelectorStep(target_selector, target, reason, fault_cs, fault_ip,
                                       opcode)) {
    return false;
  }
  const uint8_t target_dpl = desc::Dpl(target.access);
  if (target_dpl > cpl) return gp(desc::ErrorCode(target_selector));
  if (desc::Conforming(target.access) || target_dpl == cpl) {
    cache = target;
    out_cs = static_cast<uint16_t>(desc::ErrorCode(target_selector) | cpl);
    out_ip = gate_offset;
    return true;
  }

  // Inner level: the new stack from the TSS slots of the target's level.
  const uint8_t level = target_dpl;
  const unsigned params = gate_param_byte & 0x1F;
  const uint16_t new_sp = ReadDescTableWord(tss_cache, static_cast<uint16_t>(2 + 4 * level));
  const uint16_t new_ss = ReadDescTableWord(tss_cache, static_cast<uint16_t>(4 + 4 * level));
  SegDescCache new_stack;
  if (!LoadStackSegCacheForSelectorForCplStep(new_ss, level, new_stack, reason, fault_cs, fault_ip,
                                              opcode)) {
    return false;
  }
  const uint32_t old_base = StackBase();
  const uint16_t old_sp = sp;
  const uint16_t old_ss = ss;
  if (params > 0 && ss_cache.valid) {
    // The parameter words must lie within the old stack.
    const uint32_t last = uint32_t{old_sp} + 2 * params - 1;
    const bool fits =
        last <= 0xFFFF &&
        (desc::ExpandDown(ss_cache.access) ? ss_cache.limit < old_sp : ss_cache.limit >= last);
    if (!fits) {
      RaiseStackFaultStep(0, fault_cs, fault_ip, opcode);
      return false;
    }
  }
  // Room for the old SS and SP, the parameters, and the CS and IP that the caller pushes.
  if (!desc::StackRoomFits(new_stack, new_sp, static_cast<uint16_t>(2 * (params + 4)))) {
    RaiseStackFaultStep(0, fault_cs, fault_ip, opcode);
    return false;
  }
  ss = new_ss;
  ss_cache = new_stack;
  sp = new_sp;
  PushWord(old_ss);
  PushWord(old_sp);
  // The parameters keep their order: the word nearest the old top ends nearest the new top.
  for (unsigned i = params; i-- > 0;) {
    PushWord(bus_->Read16(old_base + old_sp + 2 * i));
  }
  cache = target;
  out_cs = static_cast<uint16_t>(desc::ErrorCode(target_selector) | level);
  out_ip = gate_offset;
  return true;
}

uint16_t CPU286::FarJmpIndirectCycles(uint16_t /*selector*/) const {
  // Every target that the JMP accepts is a code segment.
  return (msw & 1) ? kJmpIndirectProtected : kJmpIndirectRealMode;
}

uint16_t CPU286::FarCallCycles(uint16_t selector, bool indirect, uint8_t old_cpl) const {
  const int form = indirect ? 1 : 0;
  if (!(msw & 1)) return kCallRealMode[form];
  Descriptor d;
  if (!ReadDescriptor(selector, TableFor(selector), d) || desc::IsSegment(d.access) ||
      (d.access & 7) != kTypeCallGate) {
    return kCallCodeSegment[form];
  }
  const unsigned params = bus_->Read8(d.address + 4) & 0x1F;
  const uint16_t target_selector = static_cast<uint16_t>(d.base & 0xFFFF);
  Descriptor target;
  if (!ReadDescriptor(target_selector, TableFor(target_selector), target)) {
    return kCallGateSameLevel[form];
  }
  const bool inner = !desc::Conforming(target.access) && desc::Dpl(target.access) < old_cpl;
  if (!inner) return kCallGateSameLevel[form];
  if (params == 0) return kCallGateInner[form];
  return static_cast<uint16_t>(kCallGateInnerWithParams[form] + kCallClocksPerParam * params);
}

}  // namespace quarnix::core
