// Delivery of one interrupt vector through the real-mode vector table or an IDT gate, shared by
// exceptions, the double fault, external and software interrupts and INT 7.

#include "core/cpu286.h"
#include "core/cpu286_internal.h"

namespace quarnix::core {

namespace {

using Kind = CPU286::DeliveryKind;
using Status = CPU286::DeliveryStatus;
using Result = CPU286::DeliveryResult;

// 80286 clocks of a delivery.
constexpr uint64_t kSameLevelCycles = 40;
constexpr uint64_t kInnerLevelCycles = 78;
constexpr uint64_t kTaskGateCycles = 167;

const char* FaultLabel(uint8_t vector) {
  switch (vector) {
    case kVectorTS:
      return "TS";
    case kVectorNP:
      return "NP";
    case kVectorSS:
      return "SS";
    default:
      return "GP";
  }
}

}  // namespace

void CPU286::PushWord(uint16_t value) {
  sp = static_cast<uint16_t>(sp - 2);
  bus_->Write16(StackBase() + sp, value);
}

bool CPU286::ReadDescriptor(uint16_t selector, const DescTableReg& table, Descriptor& out) const {
  // GDT entry 0 is the null selector; LDT entry 0 is an ordinary descriptor.
  const uint32_t index = selector & 0xFFF8;
  if ((index == 0 && !(selector & 4)) || index + 7 > table.limit) return false;
  const uint32_t a = table.base + index;
  uint8_t bytes[6];
  for (uint32_t i = 0; i < 6; ++i) bytes[i] = bus_->Read8(a + i);
  out.address = a;
  out.limit = static_cast<uint16_t>(bytes[0] | bytes[1] << 8);
  out.base = uint32_t{bytes[2]} | uint32_t{bytes[3]} << 8 | uint32_t{bytes[4]} << 16;
  out.access = bytes[5];
  return true;
}

void CPU286::WriteBackAccessedBit(const Descriptor& descriptor, uint8_t& access) {
  if (access & desc::kAccessed) return;
  access |= desc::kAccessed;
  bus_->Write8(descriptor.address + 5, access);
}

uint8_t CPU286::RefreshAccessedBit(const Descriptor& descriptor) {
  uint8_t access = bus_->Read8(descriptor.address + 5);
  if ((access & (desc::kSegment | desc::kAccessed)) == desc::kSegment) {
    access |= desc::kAccessed;
    bus_->Write8(descriptor.address + 5, access);
  }
  return access;
}

bool CPU286::DeliverRealMode(uint8_t vector) {
  // The vector table at linear 0, whatever the IDTR base; its limit applies.
  const uint32_t entry = uint32_t{vector} * 4;
  if (entry + 3 > idtr.limit) return false;
  const uint8_t ip_lo = bus_->Read8(entry);
  const uint8_t ip_hi = bus_->Read8(entry + 1);
  const uint8_t cs_lo = bus_->Read8(entry + 2);
  const uint8_t cs_hi = bus_->Read8(entry + 3);
  const uint16_t new_ip = static_cast<uint16_t>(ip_lo | ip_hi << 8);
  const uint16_t new_cs = static_cast<uint16_t>(cs_lo | cs_hi << 8);
  PushWord(BuildFlagsImage());
  PushWord(cs);
  PushWord(ip);
  tf = 0;
  if_flag = 0;
  LoadRealModeCodeSegment(new_cs);
  ip = new_ip;
  return true;
}

bool CPU286::DeliverRealModeVector(uint8_t vector) {
  if (DeliverRealMode(vector)) return true;
  state_.last_fault_delivery_failed = true;
  if (vector != kVectorDoubleFault && DeliverRealMode(kVectorDoubleFault)) return true;
  Shutdown(vector != kVectorDoubleFault);
  return false;
}

CPU286::DeliveryResult CPU286::DeliverInterruptVector(uint8_t vector, uint16_t error_code,
                                                      bool push_error_code, DeliveryKind kind,
                                                      uint8_t old_cpl, uint16_t fault_cs,
                                                      uint16_t fault_ip, uint8_t opcode) {
  if (!(msw & 1)) {
    if (DeliverRealMode(vector)) return Result{Status::Delivered, kRealModeDeliveryCycles};
    if (kind != Kind::External && kind != Kind::Software) return Result{Status::Failed, 0};
    // An interrupt whose vector lies beyond the IDT limit raises exception 8.
    RaiseProtectedFaultFromStep(kVectorDoubleFault, 0, false, "DF", fault_cs, fault_ip, opcode);
    return Result{Status::FaultRaised, 0};
  }
  return DeliverThroughGate(vector, error_code, push_error_code, kind, old_cpl, fault_cs, fault_ip,
                            opcode);
}

CPU286::DeliveryResult CPU286::DeliverThroughGate(uint8_t vector, uint16_t error_code,
                                                  bool push_error_code, DeliveryKind kind,
                                                  uint8_t old_cpl, uint16_t fault_cs,
                                                  uint16_t fault_ip, uint8_t opcode) {
  const bool external = kind == Kind::External;
  const bool software = kind == Kind::Software;
  // External and software interrupts raise the fault of a failed check; the other kinds
  // report the failure to their caller.
  const auto fail = [&](uint8_t fault_vector, uint16_t fault_code) {
    if (!external && !software) return Result{Status::Failed, 0};
    RaiseProtectedFaultFromStep(fault_vector, fault_code, true,
                                external ? "CURR" : FaultLabel(fault_vector), fault_cs, fault_ip,
                                opcode);
    return Result{Status::FaultRaised, 0};
  };
  const uint16_t idt_code = EncodeIdtVectorFaultErrorCode(vector, external);
  const uint16_t bare_code = EncodeExternalFaultErrorCodeOnly(external);

  // The gate must lie within the IDT limit.
  if (uint32_t{vector} * 8 + 7 > idtr.limit) return fail(kVectorGP, idt_code);
  const uint32_t gate = idtr.base + uint32_t{vector} * 8;
  uint8_t gate_access = 0;
  if (software) gate_access = bus_->Read8(gate + 5);
  const uint16_t offset = static_cast<uint16_t>(bus_->Read8(gate) | bus_->Read8(gate + 1) << 8);
  const uint16_t selector =
      static_cast<uint16_t>(bus_->Read8(gate + 2) | bus_->Read8(gate + 3) << 8);
  if (!software) gate_access = bus_->Read8(gate + 5);
  const uint8_t gate_type = gate_access & 0x1F;
  const bool known_type = gate_type == desc::kTypeTaskGate ||
                          gate_type == desc::kTypeInterruptGate || gate_type == desc::kTypeTrapGate;
  // Gate type and present bit: a software interrupt tests the type first, the other kinds
  // the present bit.
  if (software && !known_type) return fail(kVectorGP, idt_code);
  if (!desc::Present(gate_access)) return fail(kVectorNP, idt_code);
  if (!known_type) return fail(kVectorGP, idt_code);
  // Gate privilege: only INT n compares the gate's DPL with the CPL.
  if (software && desc::Dpl(gate_access) < CurrentCpl()) return fail(kVectorGP, idt_code);
  // Null target: an exception refuses a null selector before it looks at the gate type.
  if (kind == Kind::Exception && desc::IsNull(selector)) return fail(kVectorGP, bare_code);
  if (gate_type == desc::kTypeTaskGate) {
    return DeliverThroughTaskGate(selector, error_code, push_error_code, kind, fault_cs, fault_ip,
                                  opcode);
  }

  // The target code segment: not null, inside its table.
  if (desc::IsNull(selector)) return fail(kVectorGP, bare_code);
  const uint16_t selector_code = EncodeSelectorFaultErrorCode(selector, external, false);
  Descriptor code;
  if (!ReadDescriptor(selector, TableFor(selector), code)) return fail(kVectorGP, selector_code);
  const uint8_t cpl = CurrentCpl();
  const uint8_t dpl = desc::Dpl(code.access);
  // Its type, presence, privilege and the offset limit: the order decides which exception an
  // interrupt raises.
  if (!desc::IsCode(code.access)) return fail(kVectorGP, selector_code);
  if (!desc::Present(code.access)) return fail(kVectorNP, selector_code);
  const bool privilege_fails = kind != Kind::Quiet && dpl > cpl;
  if (software && privilege_fails) return fail(kVectorGP, selector_code);
  if (offset > code.limit) return fail(kVectorGP, bare_code);
  if (privilege_fails) return fail(kVectorGP, selector_code);

  // A conforming target keeps the CPL; INT 7 also enters a more privileged-numbered
  // (outer) non-conforming segment at the same level.
  const bool inner = !desc::Conforming(code.access) && dpl < cpl;
  const uint8_t new_cpl = desc::Conforming(code.access) ? cpl : dpl;

  Descriptor stack;
  uint16_t new_sp = 0;
  uint16_t new_ss = 0;
  if (inner) {
    // The inner stack from the TSS: a TSS, a non-null SS in its table, present, of the new
    // level and writable, with room for the frame.
    if (tss_cache.base == 0) return fail(kVectorTS, bare_code);
    new_sp = ReadDescTableWord(tss_cache, static_cast<uint16_t>(2 + 4 * new_cpl));
    new_ss = ReadDescTableWord(tss_cache, static_cast<uint16_t>(4 + 4 * new_cpl));
    if (desc::IsNull(new_ss)) return fail(kVectorTS, bare_code);
    const uint16_t stack_code = EncodeSelectorFaultErrorCode(new_ss, external, false);
    if (!ReadDescriptor(new_ss, TableFor(new_ss), stack)) return fail(kVectorTS, stack_code);
    if (!desc::Present(stack.access)) return fail(kVectorSS, stack_code);
    if (desc::Rpl(new_ss) != new_cpl || !desc::IsData(stack.access) ||
        !desc::ReadWrite(stack.access) || desc::Dpl(stack.access) != new_cpl) {
      return fail(kVectorTS, stack_code);
    }
    const uint16_t room = push_error_code ? 12 : 10;
    if (!desc::StackRoomFits(desc::CacheFrom(stack, stack.access), new_sp, room)) {
      return fail(kVectorSS, bare_code);
    }
  } else if (ss_cache.valid) {
    // Room for the frame on the current stack.
    const uint16_t room = push_error_code ? 8 : 6;
    if (!desc::StackRoomFits(ss_cache, sp, room)) return fail(kVectorSS, bare_code);
  }

  // Every check passed: nothing has changed so far.
  if (inner) {
    const uint16_t old_ss = ss;
    const uint16_t old_sp = sp;
    ss_cache = desc::CacheFrom(stack, RefreshAccessedBit(stack));
    ss = new_ss;
    sp = new_sp;
    PushWord(old_ss);
    PushWord(old_sp);
  }
  PushWord(BuildFlagsImage());
  PushWord(cs);
  PushWord(ip);
  if (push_error_code) PushWord(error_code);
  tf = 0;
  nt = 0;
  if (gate_type == desc::kTypeInterruptGate) if_flag = 0;
  LoadCodeSegment(static_cast<uint16_t>(desc::ErrorCode(selector) | new_cpl),
                  desc::CacheFrom(code, RefreshAccessedBit(code)), new_cpl);
  ip = offset;

  bool privilege_changed = inner;
  if (kind == Kind::Exception || kind == Kind::DoubleFault) privilege_changed = new_cpl != old_cpl;
  return Result{Status::Delivered, privilege_changed ? kInnerLevelCycles : kSameLevelCycles};
}

CPU286::DeliveryResult CPU286::DeliverThroughTaskGate(uint16_t selector, uint16_t error_code,
                                                      bool push_error_code, DeliveryKind kind,
                                                      uint16_t fault_cs, uint16_t fault_ip,
                                                      uint8_t opcode) {
  switch (kind) {
    case Kind::Software:
      if (!SwitchTaskGateWithFaults(selector, true, false, fault_cs, fault_ip, opcode)) {
        return Result{Status::FaultRaised, 0};
      }
      break;
    case Kind::Exception: {
      // A fault while delivering an exception is a double fault on the 80286: the switch's own
      // failure is not raised through this same gate again.
      TaskSwitchFault fault;
      if (!RunTaskSwitch(selector, true, false, fault)) return Result{Status::Failed, 0};
      break;
    }
    default:
      if (!TrySwitchTaskGateNoFault(selector, true, false)) return Result{Status::Failed, 0};
      break;
  }
  // The exception's error code goes on the new task's stack.
  if (push_error_code) {
    if (ss_cache.valid && !desc::StackRoomFits(ss_cache, sp, 2)) {
      return Result{Status::Failed, 0};
    }
    PushWord(error_code);
  }
  return Result{Status::Delivered, kTaskGateCycles};
}

}  // namespace quarnix::core
