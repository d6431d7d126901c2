// Task switching through a TSS: the fault-raising switch (JMP and CALL to a TSS or a task gate,
// INT n and exceptions through a task gate, IRET with NT set) and the no-fault switch (external
// interrupts, INT 7, the double fault and the single-step trap), which share their checks.

#include <algorithm>

#include "core/cpu286.h"
#include "core/cpu286_internal.h"

namespace quarnix::core {

namespace {

// Task state segment layout (words).
constexpr uint16_t kTssBackLink = 0x00;
constexpr uint16_t kTssIp = 0x0E;
constexpr uint16_t kTssFlags = 0x10;
constexpr uint16_t kTssAx = 0x12;
constexpr uint16_t kTssCx = 0x14;
constexpr uint16_t kTssDx = 0x16;
constexpr uint16_t kTssBx = 0x18;
constexpr uint16_t kTssSp = 0x1A;
constexpr uint16_t kTssBp = 0x1C;
constexpr uint16_t kTssSi = 0x1E;
constexpr uint16_t kTssDi = 0x20;
constexpr uint16_t kTssEs = 0x22;
constexpr uint16_t kTssCs = 0x24;
constexpr uint16_t kTssSs = 0x26;
constexpr uint16_t kTssDs = 0x28;
constexpr uint16_t kTssLdt = 0x2A;
// A TSS must reach its last word, the LDT selector at 2Ah: nothing is written beyond a limit.
constexpr uint16_t kMinTssLimit = 0x2B;

constexpr uint16_t kMswTaskSwitched = 0x0008;

// A segment register whose descriptor a failed switch did not load: valid with limit 0, so
// neither an operand access nor an exception's pushes can go through it.
constexpr CPU286::SegDescCache kUnloadedCache{0, 0, 0, true};

bool Fail(CPU286::TaskSwitchFault& fault, uint8_t vector, uint16_t error_code) {
  fault.vector = vector;
  fault.error_code = error_code;
  return false;
}

// DS and ES of a new task: readable code that is conforming or privileged enough, or writable
// data that is privileged enough.
bool TaskDataSegmentAcceptable(uint8_t access, uint16_t selector, uint8_t cpl) {
  const bool privileged = desc::Dpl(access) >= std::max(desc::Rpl(selector), cpl);
  if (desc::IsCode(access)) {
    return desc::ReadWrite(access) && (desc::Conforming(access) || privileged);
  }
  return desc::IsData(access) && desc::ReadWrite(access) && privileged;
}

}  // namespace

uint16_t CPU286::ReadDescTableWord(const DescTableReg& table, uint16_t offset) const {
  const uint32_t a = table.base + offset;
  return static_cast<uint16_t>(bus_->Read8(a) | bus_->Read8(a + 1) << 8);
}

void CPU286::WriteDescTableWord(const DescTableReg& table, uint16_t offset, uint16_t value) {
  const uint32_t a = table.base + offset;
  bus_->Write8(a, static_cast<uint8_t>(value));
  bus_->Write8(a + 1, static_cast<uint8_t>(value >> 8));
}

void CPU286::SetBusyBit(uint32_t descriptor_address, bool busy) {
  const uint8_t access = bus_->Read8(descriptor_address + 5);
  bus_->Write8(descriptor_address + 5, busy ? static_cast<uint8_t>(access | desc::kBusyBit)
                                            : static_cast<uint8_t>(access & ~desc::kBusyBit));
}

void CPU286::StoreOutgoingTask() {
  const DescTableReg& tss = tss_cache;
  WriteDescTableWord(tss, kTssIp, ip);
  WriteDescTableWord(tss, kTssFlags, BuildFlagsImage());
  WriteDescTableWord(tss, kTssAx, ax);
  WriteDescTableWord(tss, kTssCx, cx);
  WriteDescTableWord(tss, kTssDx, dx);
  WriteDescTableWord(tss, kTssBx, bx);
  WriteDescTableWord(tss, kTssSp, sp);
  WriteDescTableWord(tss, kTssBp, bp);
  WriteDescTableWord(tss, kTssSi, si);
  WriteDescTableWord(tss, kTssDi, di);
  WriteDescTableWord(tss, kTssEs, es);
  WriteDescTableWord(tss, kTssCs, cs);
  WriteDescTableWord(tss, kTssSs, ss);
  WriteDescTableWord(tss, kTssDs, ds);
  WriteDescTableWord(tss, kTssLdt, ldtr);
}

CPU286::TaskImage CPU286::ReadTaskImage(const DescTableReg& tss) const {
  TaskImage t;
  t.ldt = ReadDescTableWord(tss, kTssLdt);
  t.ds = ReadDescTableWord(tss, kTssDs);
  t.ss = ReadDescTableWord(tss, kTssSs);
  t.cs = ReadDescTableWord(tss, kTssCs);
  t.es = ReadDescTableWord(tss, kTssEs);
  t.di = ReadDescTableWord(tss, kTssDi);
  t.si = ReadDescTableWord(tss, kTssSi);
  t.bp = ReadDescTableWord(tss, kTssBp);
  t.sp = ReadDescTableWord(tss, kTssSp);
  t.bx = ReadDescTableWord(tss, kTssBx);
  t.dx = ReadDescTableWord(tss, kTssDx);
  t.cx = ReadDescTableWord(tss, kTssCx);
  t.ax = ReadDescTableWord(tss, kTssAx);
  t.flags = ReadDescTableWord(tss, kTssFlags);
  t.ip = ReadDescTableWord(tss, kTssIp);
  return t;
}

void CPU286::LoadTaskRegisters(const TaskImage& t) {
  di = t.di;
  si = t.si;
  bp = t.bp;
  sp = t.sp;
  bx = t.bx;
  dx = t.dx;
  cx = t.cx;
  ax = t.ax;
  ApplyFlagsImage(t.flags);
  ip = t.ip;
  ds = t.ds;
  es = t.es;
  ss = t.ss;
}

bool CPU286::CheckTaskLdt(uint16_t selector, Descriptor& out, TaskSwitchFault& fault) const {
  // An LDT descriptor lives in the GDT.
  if ((selector & 4) || !ReadDescriptor(selector, gdtr, out)) {
    return Fail(fault, kVectorTS, desc::ErrorCode(selector));
  }
  if ((out.access & 0x1F) != desc::kTypeLdt || !desc::Present(out.access)) {
    return Fail(fault, kVectorTS, desc::ErrorCode(selector));
  }
  return true;
}

bool CPU286::CheckTaskStack(uint16_t selector, const DescTableReg& ldt, uint8_t cpl,
                            Descriptor& out, TaskSwitchFault& fault) const {
  const uint16_t e = desc::ErrorCode(selector);
  if (desc::IsNull(selector)) return Fail(fault, kVectorTS, 0);
  if (!ReadDescriptor(selector, (selector & 4) ? ldt : gdtr, out)) {
    return Fail(fault, kVectorTS, e);
  }
  const uint8_t a = out.access;
  if (desc::Rpl(selector) != cpl || !desc::IsData(a) || desc::Dpl(a) != desc::Rpl(selector) ||
      !desc::ReadWrite(a)) {
    return Fail(fault, kVectorTS, e);
  }
  if (!desc::Present(a)) return Fail(fault, kVectorSS, e);
  return true;
}

bool CPU286::CheckTaskCode(uint16_t selector, const DescTableReg& ldt, uint8_t cpl, uint16_t new_ip,
                           Descriptor& out, TaskSwitchFault& fault) const {
  const uint16_t e = desc::ErrorCode(selector);
  if (desc::IsNull(selector)) return Fail(fault, kVectorTS, 0);
  if (!ReadDescriptor(selector, (selector & 4) ? ldt : gdtr, out)) {
    return Fail(fault, kVectorTS, e);
  }
  const uint8_t a = out.access;
  if (!desc::IsCode(a)) return Fail(fault, kVectorTS, e);
  const uint8_t dpl = desc::Dpl(a);
  if (desc::Conforming(a) ? dpl > cpl : dpl != cpl) return Fail(fault, kVectorTS, e);
  if (!desc::Present(a)) return Fail(fault, kVectorNP, e);
  if (new_ip > out.limit) return Fail(fault, kVectorGP, 0);
  return true;
}

bool CPU286::CheckTaskDataSegment(uint16_t selector, const DescTableReg& ldt, uint8_t cpl,
                                  Descriptor& out, TaskSwitchFault& fault) const {
  const uint16_t e = desc::ErrorCode(selector);
  if (!ReadDescriptor(selector, (selector & 4) ? ldt : gdtr, out)) {
    return Fail(fault, kVectorTS, e);
  }
  if (!TaskDataSegmentAcceptable(out.access, selector, cpl)) return Fail(fault, kVectorTS, e);
  if (!desc::Present(out.access)) return Fail(fault, kVectorNP, e);
  return true;
}

bool CPU286::LoadTaskSegmentCache(uint16_t selector, SegDescCache& out, TaskSwitchFault& fault) {
  if (desc::IsNull(selector)) {
    out = kNullDataCache;
    return true;
  }
  Descriptor d;
  if (!CheckTaskDataSegment(selector, ldt_cache, CurrentCpl(), d, fault)) return false;
  LoadCacheFromDescriptor(d, out);
  return true;
}

bool CPU286::TryLoadTaskSegmentCache(uint16_t selector, const DescTableReg& ldt, uint8_t cpl,
                                     SegDescCache& out) {
  if (desc::IsNull(selector)) {
    out = kNullDataCache;
    return true;
  }
  Descriptor d;
  TaskSwitchFault ignored;
  if (!CheckTaskDataSegment(selector, ldt, cpl, d, ignored)) return false;
  LoadCacheFromDescriptor(d, out);
  return true;
}

bool CPU286::RunTaskSwitch(uint16_t selector, bool nested, bool returning, TaskSwitchFault& fault) {
  const uint16_t n = selector;
  const uint16_t n_code = desc::ErrorCode(n);
  fault = TaskSwitchFault{};

  // The new TSS: in the GDT only, available (busy for IRET), present, and long enough to hold
  // the LDT selector at 2Ah; nothing has changed when one of these fails.
  Descriptor tss;
  if ((n & 4) || n < 8 || !ReadDescriptor(n, gdtr, tss)) return Fail(fault, kVectorTS, n_code);
  const uint8_t type = tss.access & 0x1F;
  if (!returning && type != desc::kTypeAvailableTss) return Fail(fault, kVectorGP, n_code);
  if (returning && type != desc::kTypeBusyTss) return Fail(fault, kVectorTS, n_code);
  if (!desc::Present(tss.access)) return Fail(fault, kVectorNP, n_code);
  if (tss.limit < kMinTssLimit) return Fail(fault, kVectorTS, n_code);
  if (tss_cache.limit < kMinTssLimit) return Fail(fault, kVectorTS, n_code);
  // JMP and IRET leave the outgoing task available: its descriptor must be in the GDT.
  Descriptor outgoing;
  if (!nested && ((tr & 4) || tr < 8 || !ReadDescriptor(tr, gdtr, outgoing))) {
    return Fail(fault, kVectorTS, n_code);
  }

  // The outgoing task's state, then the busy bits: CALL and interrupts nest the new task
  // inside the old one, which stays busy.
  StoreOutgoingTask();
  if (!nested) SetBusyBit(outgoing.address, false);
  SetBusyBit(tss.address, true);

  // TR names the new task from here on.
  const uint16_t old_tr = tr;
  tr = n;
  tss_cache = DescTableReg{tss.base, tss.limit};
  if (nested) WriteDescTableWord(tss_cache, kTssBackLink, old_tr);
  const TaskImage image = ReadTaskImage(tss_cache);
  LoadTaskRegisters(image);
  ldt_cache = kNoLdt;
  msw |= kMswTaskSwitched;
  LoadCodeSegment(image.cs, kUnloadedCache, desc::Rpl(image.cs));
  ss_cache = ds_cache = es_cache = kUnloadedCache;
  if (nested) nt = 1;
  // The switch has committed: a failed check from here on is a fault of the new task.
  fault.committed = true;

  // The LDT, stack and code segments.
  if (desc::IsNull(image.ldt)) {
    ldtr = 0;
  } else {
    Descriptor ldt;
    if (!CheckTaskLdt(image.ldt, ldt, fault)) return false;
    ldt_cache = DescTableReg{ldt.base, ldt.limit};
    ldtr = image.ldt;
  }
  const uint8_t cpl = CurrentCpl();
  Descriptor stack;
  if (!CheckTaskStack(image.ss, ldt_cache, cpl, stack, fault)) return false;
  ss_cache = desc::CacheFrom(stack, stack.access);
  Descriptor code;
  if (!CheckTaskCode(image.cs, ldt_cache, cpl, image.ip, code, fault)) return false;
  LoadCodeSegment(image.cs, desc::CacheFrom(code, code.access), cpl);

  // DS, then ES.
  if (!LoadTaskSegmentCache(image.ds, ds_cache, fault)) return false;
  if (!LoadTaskSegmentCache(image.es, es_cache, fault)) return false;

  // Every check passed: the accessed bits of SS and CS.
  ss_cache.access = RefreshAccessedBit(stack);
  LoadCodeSegment(image.cs, desc::CacheFrom(code, RefreshAccessedBit(code)), cpl);
  return true;
}

bool CPU286::SwitchTaskGateWithFaults(uint16_t selector, bool nested, bool returning,
                                      uint16_t fault_cs, uint16_t fault_ip, uint8_t /*opcode*/) {
  if (!(msw & 1)) return false;
  TaskSwitchFault fault;
  if (RunTaskSwitch(selector, nested, returning, fault)) return true;
  if (fault.committed) {
    RaiseCommittedTaskSwitchFault(fault);
    return false;
  }
  switch (fault.vector) {
    case kVectorTS:
      RaiseTaskSwitchInvalidTss(fault.error_code, fault_cs, fault_ip);
      break;
    case kVectorNP:
      RaiseTaskSwitchNotPresent(fault.error_code, fault_cs, fault_ip);
      break;
    case kVectorSS:
      RaiseTaskSwitchStackFault(fault.error_code, fault_cs, fault_ip);
      break;
    default:
      RaiseTaskSwitchGeneralProtection(fault.error_code, fault_cs, fault_ip);
      break;
  }
  return false;
}

bool CPU286::SwitchTaskFromFarTransfer(uint16_t selector, bool is_jump, uint16_t fault_cs,
                                       uint16_t fault_ip, uint8_t opcode) {
  // JMP and CALL refuse a TSS outside the GDT, busy or of another type with #GP(selector)
  // before the switch looks at it.
  const uint16_t e = desc::ErrorCode(selector);
  Descriptor tss;
  if ((selector & 4) || !ReadDescriptor(selector, gdtr, tss) ||
      (tss.access & 0x1F) != desc::kTypeAvailableTss) {
    RaiseGeneralProtectionStep(e, fault_cs, fault_ip, opcode);
    return false;
  }
  if (!desc::Present(tss.access)) {
    RaiseSegmentNotPresentStep(e, fault_cs, fault_ip, opcode);
    return false;
  }
  // CALL nests the new task: back link, NT, and the old task stays busy; JMP does not.
  return SwitchTaskGateWithFaults(selector, !is_jump, false, fault_cs, fault_ip, opcode);
}

void CPU286::RaiseCommittedTaskSwitchFault(const TaskSwitchFault& fault) {
  // The fault belongs to the new task: it is raised at the new task's CS:IP, and the segment
  // registers that were not loaded cannot take its pushes.
  RaiseProtectedFaultFromStep(fault.vector, fault.error_code, true, "CURR", cs, ip, 0);
}

void CPU286::RaiseTaskSwitchInvalidTss(uint16_t error_code, uint16_t fault_cs, uint16_t fault_ip) {
  RestoreFaultingInstruction(fault_cs, fault_ip);
  RaiseProtectedFaultFromCurrentContext(kVectorTS, error_code, true);
}

void CPU286::RaiseTaskSwitchNotPresent(uint16_t error_code, uint16_t fault_cs, uint16_t fault_ip) {
  RestoreFaultingInstruction(fault_cs, fault_ip);
  RaiseProtectedFaultFromCurrentContext(kVectorNP, error_code, true);
}

void CPU286::RaiseTaskSwitchStackFault(uint16_t error_code, uint16_t fault_cs, uint16_t fault_ip) {
  RestoreFaultingInstruction(fault_cs, fault_ip);
  RaiseProtectedFaultFromCurrentContext(kVectorSS, error_code, true);
}

void CPU286::RaiseTaskSwitchGeneralProtection(uint16_t error_code, uint16_t fault_cs,
                                              uint16_t fault_ip) {
  RestoreFaultingInstruction(fault_cs, fault_ip);
  RaiseProtectedFaultFromCurrentContext(kVectorGP, error_code, true);
}

bool CPU286::TrySwitchTaskGateNoFault(uint16_t selector, bool nested, bool returning) {
  const uint16_t n = selector;
  if (!(msw & 1) || (n & 4) || n < 8) return false;
  Descriptor tss;
  if (!ReadDescriptor(n, gdtr, tss)) return false;
  const uint8_t wanted = returning ? desc::kTypeBusyTss : desc::kTypeAvailableTss;
  if ((tss.access & 0x1F) != wanted || !desc::Present(tss.access)) return false;
  if (tss_cache.base == 0 || tss_cache.limit < kMinTssLimit || tr < 8) return false;
  if (tss.limit < kMinTssLimit) return false;

  // Everything of the new task is checked before anything changes.
  const DescTableReg new_tss{tss.base, tss.limit};
  const TaskImage image = ReadTaskImage(new_tss);
  DescTableReg ldt = kNoLdt;
  TaskSwitchFault ignored;
  if (!desc::IsNull(image.ldt)) {
    Descriptor ldt_descriptor;
    if (!CheckTaskLdt(image.ldt, ldt_descriptor, ignored)) return false;
    ldt = DescTableReg{ldt_descriptor.base, ldt_descriptor.limit};
  }
  const uint8_t cpl = desc::Rpl(image.cs);
  Descriptor stack;
  Descriptor code;
  if (!CheckTaskStack(image.ss, ldt, cpl, stack, ignored)) return false;
  if (!CheckTaskCode(image.cs, ldt, cpl, image.ip, code, ignored)) return false;
  SegDescCache new_ds;
  SegDescCache new_es;
  if (!TryLoadTaskSegmentCache(image.ds, ldt, cpl, new_ds)) return false;
  if (!TryLoadTaskSegmentCache(image.es, ldt, cpl, new_es)) return false;

  // Commit.
  SetBusyBit(tss.address, true);
  StoreOutgoingTask();
  if (returning) {
    Descriptor outgoing;
    if (ReadDescriptor(tr, gdtr, outgoing)) {
      SetBusyBit(outgoing.address, false);
    }
  }
  if (nested) WriteDescTableWord(new_tss, kTssBackLink, tr);
  tss_cache = new_tss;
  tr = n;
  LoadTaskRegisters(image);
  ldt_cache = ldt;
  ldtr = desc::ErrorCode(image.ldt);
  ss_cache = desc::CacheFrom(stack, RefreshAccessedBit(stack));
  LoadCodeSegment(image.cs, desc::CacheFrom(code, RefreshAccessedBit(code)), cpl);
  ds_cache = new_ds;
  es_cache = new_es;
  msw |= kMswTaskSwitched;
  if (nested) nt = 1;
  return true;
}

}  // namespace quarnix::core
