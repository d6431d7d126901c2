// Far JMP and far CALL targets: code segments, call gates with the inner-level stack switch and
// its parameter copy, TSSs and task gates, and the 80286 clock counts of the transfers.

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

CPU286::FarTarget CPU286::ResolveFarControlTargetStep(uint16_t selector, uint16_t offset,
                                                      const char* reason, SegDescCache& cache,
                                                      uint16_t& out_cs, uint16_t& out_ip,
                                                      bool is_jump, uint16_t fault_cs,
                                                      uint16_t fault_ip, uint8_t opcode) {
  if (!(msw & 1)) {
    if (!LoadCodeSegCacheForSelectorStep(selector, cache, reason, fault_cs, fault_ip, opcode)) {
      return FarTarget::Refused;
    }
    out_cs = selector;
    out_ip = offset;
    return FarTarget::CodeSegment;
  }
  const auto fault = [&](uint8_t vector, uint16_t code) {
    RaiseProtectedFaultFromStep(vector, code, true, "FAR", fault_cs, fault_ip, opcode);
    return FarTarget::Refused;
  };
  const uint16_t e = desc::ErrorCode(selector);
  if (desc::IsNull(selector)) return fault(kVectorGP, 0);
  Descriptor d;
  if (!ReadDescriptor(selector, TableFor(selector), d)) return fault(kVectorGP, e);
  const uint8_t cpl = CurrentCpl();

  if (desc::IsSegment(d.access)) {
    if (!desc::Present(d.access)) return fault(kVectorNP, e);
    if (!desc::IsCode(d.access)) return fault(kVectorGP, e);
    const SegDescCache target = desc::CacheFrom(d, d.access);
    if (!ValidateDirectCodeTransferStep(selector, target, reason, fault_cs, fault_ip, opcode)) {
      return FarTarget::Refused;
    }
    if (offset > d.limit) return fault(kVectorGP, 0);
    LoadCacheFromDescriptor(d, cache);
    // A conforming target keeps the CPL: the new CS carries the CPL as its RPL.
    out_cs = static_cast<uint16_t>(e | cpl);
    out_ip = offset;
    return FarTarget::CodeSegment;
  }

  // A system descriptor: a call gate, an available TSS or a task gate, each no more privileged
  // than the CPL and the selector's RPL. The present bit is tested first, as for segments.
  if (!desc::Present(d.access)) return fault(kVectorNP, e);
  const uint8_t type = d.access & 0x1F;
  if (type != kTypeCallGate && type != desc::kTypeAvailableTss && type != desc::kTypeTaskGate) {
    return fault(kVectorGP, e);
  }
  if (desc::Dpl(d.access) < std::max(cpl, desc::Rpl(selector))) return fault(kVectorGP, e);
  if (type != kTypeCallGate) {
    // A task gate's bytes 2-3 name the TSS.
    const bool gate = type == desc::kTypeTaskGate;
    const uint16_t tss = gate ? static_cast<uint16_t>(d.base) : selector;
    if (!SwitchTaskFromFarTransfer(tss, is_jump, fault_cs, fault_ip, opcode)) {
      return FarTarget::Refused;
    }
    return gate ? FarTarget::TaskSwitchThroughGate : FarTarget::TaskSwitch;
  }

  // Gate bytes 0-1: target offset (the descriptor's limit field); 2-3: target selector.
  const uint8_t gate_param_byte = bus_->Read8(d.address + 4);
  const uint16_t gate_offset = d.limit;
  const uint16_t target_selector = static_cast<uint16_t>(d.base & 0xFFFF);
  const uint16_t target_code = desc::ErrorCode(target_selector);
  if (desc::IsNull(target_selector)) return fault(kVectorGP, 0);
  Descriptor code;
  if (!ReadDescriptor(target_selector, TableFor(target_selector), code) ||
      !desc::IsCode(code.access)) {
    return fault(kVectorGP, target_code);
  }
  const uint8_t target_dpl = desc::Dpl(code.access);
  const bool conforming = desc::Conforming(code.access);
  // JMP stays on the CPL: it reaches a conforming segment or one of the same level only.
  const bool same_level = conforming || target_dpl == cpl;
  if (target_dpl > cpl || (is_jump && !same_level)) return fault(kVectorGP, target_code);
  if (!desc::Present(code.access)) return fault(kVectorNP, target_code);
  if (gate_offset > code.limit) return fault(kVectorGP, 0);
  if (same_level) {
    LoadCacheFromDescriptor(code, cache);
    out_cs = static_cast<uint16_t>(target_code | cpl);
    out_ip = gate_offset;
    return FarTarget::CodeSegment;
  }

  // CALL to an inner level: the new stack from the TSS slots of the target's level.
  const uint8_t level = target_dpl;
  const unsigned params = gate_param_byte & 0x1F;
  const uint16_t sp_slot = static_cast<uint16_t>(2 + 4 * level);
  if (sp_slot + 3 > tss_cache.limit) return fault(kVectorTS, desc::ErrorCode(tr));
  const uint16_t new_sp = ReadDescTableWord(tss_cache, sp_slot);
  const uint16_t new_ss = ReadDescTableWord(tss_cache, static_cast<uint16_t>(sp_slot + 2));
  const uint16_t ss_code = desc::ErrorCode(new_ss);
  if (desc::IsNull(new_ss)) return fault(kVectorTS, 0);
  Descriptor stack;
  if (!ReadDescriptor(new_ss, TableFor(new_ss), stack)) return fault(kVectorTS, ss_code);
  if (desc::Rpl(new_ss) != level || desc::Dpl(stack.access) != level ||
      !desc::IsData(stack.access) || !desc::ReadWrite(stack.access)) {
    return fault(kVectorTS, ss_code);
  }
  if (!desc::Present(stack.access)) return fault(kVectorSS, ss_code);
  const uint32_t old_base = StackBase();
  const uint16_t old_sp = sp;
  const uint16_t old_ss = ss;
  if (params > 0 && ss_cache.valid) {
    // The parameter words must lie within the old stack.
    const uint32_t last = uint32_t{old_sp} + 2 * params - 1;
    const bool fits =
        last <= 0xFFFF &&
        (desc::ExpandDown(ss_cache.access) ? ss_cache.limit < old_sp : ss_cache.limit >= last);
    if (!fits) return fault(kVectorSS, 0);
  }
  // Room for the old SS and SP, the parameters, and the CS and IP that the caller pushes.
  SegDescCache new_stack = desc::CacheFrom(stack, stack.access);
  if (!desc::StackRoomFits(new_stack, new_sp, static_cast<uint16_t>(2 * (params + 4)))) {
    return fault(kVectorSS, 0);
  }
  LoadCacheFromDescriptor(stack, new_stack);
  LoadCacheFromDescriptor(code, cache);
  ss = new_ss;
  ss_cache = new_stack;
  sp = new_sp;
  PushWord(old_ss);
  PushWord(old_sp);
  // The parameters keep their order: the word nearest the old top ends nearest the new top.
  for (unsigned i = params; i-- > 0;) {
    PushWord(bus_->Read16(old_base + old_sp + 2 * i));
  }
  out_cs = static_cast<uint16_t>(target_code | level);
  out_ip = gate_offset;
  return FarTarget::CodeSegment;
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
