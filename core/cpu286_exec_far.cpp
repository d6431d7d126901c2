// Far control transfers and interrupts: far CALL and JMP, RETF, INT 3, INT imm8, INTO and
// IRET, and the software-interrupt frame stack's push and return matching around them.

#include "core/cpu286_exec_far.h"

#include "core/cpu286_internal.h"

namespace quarnix::core::exec {

namespace {

constexpr unsigned kRealFarCallDirectClocks = 13;
constexpr unsigned kRealFarCallIndirectClocks = 16;
constexpr unsigned kRealFarJmpDirectClocks = 11;
constexpr unsigned kProtectedFarJmpDirectClocks = 23;
constexpr unsigned kRealRetfClocks = 15;
constexpr unsigned kSameLevelRetfClocks = 25;
constexpr unsigned kOuterLevelReturnClocks = 55;
constexpr unsigned kRealIretClocks = 17;
constexpr unsigned kSameLevelIretClocks = 31;
constexpr unsigned kTaskReturnClocks = 169;
constexpr unsigned kTaskSwitchClocks = 177;  // JMP or CALL to a TSS
constexpr unsigned kTaskGateClocks = 182;    // through a task gate
constexpr unsigned kIntoNotTakenClocks = 3;

using FarTarget = CPU286::FarTarget;

// Installs a resolved far target; the RPL of the new CS is the new CPL.
void LoadCs(CPU286& c, uint16_t selector, uint16_t offset, const CPU286::SegDescCache& cache) {
  c.LoadCodeSegment(selector, cache, Protected(c) ? static_cast<uint8_t>(selector & 3) : 0);
  c.ip = offset;
  c.step_control_transfer = true;
}

CPU286::SegDescCache ScratchCache() { return CPU286::SegDescCache{0, 0xFFFF, 0, false}; }

// A JMP or CALL that switched tasks: nothing is pushed, the new task runs.
void EndTaskSwitch(CPU286& c, FarTarget target) {
  c.step_control_transfer = true;
  Charge(c, target == FarTarget::TaskSwitch ? kTaskSwitchClocks : kTaskGateClocks);
}

void FarCall(CPU286& c, StepContext& x, uint16_t selector, uint16_t offset, const char* label,
             bool indirect) {
  const uint8_t old_cpl = c.CurrentCpl();
  const uint16_t return_cs = c.cs;
  const uint16_t return_ip = c.ip;
  CPU286::SegDescCache cache = ScratchCache();
  uint16_t new_cs = 0;
  uint16_t new_ip = 0;
  const FarTarget target = c.ResolveFarControlTargetStep(
      selector, offset, label, cache, new_cs, new_ip, false, x.start_cs, x.start_ip, x.opcode);
  if (target == FarTarget::Refused) return;
  if (target != FarTarget::CodeSegment) return EndTaskSwitch(c, target);
  const unsigned clocks = Protected(c)
                              ? c.FarCallCycles(selector, indirect, old_cpl)
                              : (indirect ? kRealFarCallIndirectClocks : kRealFarCallDirectClocks);
  // Both return words are tested before either is written, so a stack fault leaves the
  // instruction restartable. After a call gate's stack switch they are on the inner stack,
  // whose room the resolution has already checked.
  const uint16_t cs_slot = static_cast<uint16_t>(c.sp - 2);
  const uint16_t ip_slot = static_cast<uint16_t>(c.sp - 4);
  if (!StackRangeWithinLimit(c, cs_slot, 2) || !StackRangeWithinLimit(c, ip_slot, 2)) {
    RaiseStackFault(c, x);
    return;
  }
  WriteStackWord(c, cs_slot, return_cs);
  WriteStackWord(c, ip_slot, return_ip);
  c.sp = ip_slot;
  LoadCs(c, new_cs, new_ip, cache);
  Charge(c, clocks);
}

void FarJmp(CPU286& c, StepContext& x, uint16_t selector, uint16_t offset, const char* label,
            bool indirect) {
  CPU286::SegDescCache cache = ScratchCache();
  uint16_t new_cs = 0;
  uint16_t new_ip = 0;
  const FarTarget target = c.ResolveFarControlTargetStep(
      selector, offset, label, cache, new_cs, new_ip, true, x.start_cs, x.start_ip, x.opcode);
  if (target == FarTarget::Refused) return;
  if (target != FarTarget::CodeSegment) return EndTaskSwitch(c, target);
  unsigned clocks = 0;
  if (indirect) {
    clocks = c.FarJmpIndirectCycles(selector);
  } else {
    clocks = Protected(c) ? kProtectedFarJmpDirectClocks : kRealFarJmpDirectClocks;
  }
  LoadCs(c, new_cs, new_ip, cache);
  Charge(c, clocks);
}

// ---- Far returns (RETF, IRET) in protected mode ---------------------------------------------

// A descriptor as the return checks see it.
struct ReturnDescriptor {
  CPU286::SegDescCache cache;
  uint32_t address = 0;
};

// The code-segment checks of a return to new_cs:new_ip at privilege level `level`, in the
// 80286 order; raises the fault and returns false on the first that fails.
bool CheckReturnCode(CPU286& c, const StepContext& x, uint16_t new_cs, uint16_t new_ip,
                     uint8_t level, ReturnDescriptor& code) {
  const uint16_t error = new_cs & 0xFFFC;
  if (new_cs <= 3) {
    c.RaiseGeneralProtectionStep(0, x.start_cs, x.start_ip, x.opcode);
    return false;
  }
  // A return never goes to a more privileged level.
  if ((new_cs & 3) < c.CurrentCpl()) {
    c.RaiseGeneralProtectionStep(error, x.start_cs, x.start_ip, x.opcode);
    return false;
  }
  if (!c.LoadDescForNonfaultingVisibilityCheckStep(new_cs, code.cache, "RETURN CS",
                                                   &code.address)) {
    c.RaiseGeneralProtectionStep(error, x.start_cs, x.start_ip, x.opcode);
    return false;
  }
  const uint8_t access = code.cache.access;
  if ((access & (kAccessSegment | kAccessCode)) != (kAccessSegment | kAccessCode)) {
    c.RaiseGeneralProtectionStep(error, x.start_cs, x.start_ip, x.opcode);
    return false;
  }
  const bool conforming = access & kAccessConforming;
  if ((!conforming && Dpl(access) != level) || (conforming && Dpl(access) > level)) {
    c.RaiseGeneralProtectionStep(error, x.start_cs, x.start_ip, x.opcode);
    return false;
  }
  if (!(access & kAccessPresent)) {
    c.RaiseSegmentNotPresentStep(error, x.start_cs, x.start_ip, x.opcode);
    return false;
  }
  if (new_ip > code.cache.limit) {
    c.RaiseGeneralProtectionStep(0, x.start_cs, x.start_ip, x.opcode);
    return false;
  }
  return true;
}

// The stack-segment checks of a return to an outer level.
bool CheckReturnStack(CPU286& c, const StepContext& x, uint16_t new_ss, uint8_t level,
                      ReturnDescriptor& stack) {
  const uint16_t error = new_ss & 0xFFFC;
  if (new_ss <= 3) {
    c.RaiseGeneralProtectionStep(0, x.start_cs, x.start_ip, x.opcode);
    return false;
  }
  if (!c.LoadDescForNonfaultingVisibilityCheckStep(new_ss, stack.cache, "RETURN SS",
                                                   &stack.address)) {
    c.RaiseGeneralProtectionStep(error, x.start_cs, x.start_ip, x.opcode);
    return false;
  }
  const uint8_t access = stack.cache.access;
  const bool writable_data = (access & (kAccessSegment | kAccessCode | kAccessReadWrite)) ==
                             (kAccessSegment | kAccessReadWrite);
  if ((new_ss & 3) != level || !writable_data || Dpl(access) != level) {
    c.RaiseGeneralProtectionStep(error, x.start_cs, x.start_ip, x.opcode);
    return false;
  }
  if (!(access & kAccessPresent)) {
    c.RaiseStackFaultStep(error, x.start_cs, x.start_ip, x.opcode);
    return false;
  }
  return true;
}

// Sets a descriptor's accessed bit in guest memory and in the cache about to be loaded.
void MarkAccessed(CPU286& c, ReturnDescriptor& d) {
  if (!(d.cache.access & kAccessAccessed)) {
    d.cache.access |= kAccessAccessed;
    c.bus_->Write8(d.address + 5, d.cache.access);
  }
  d.cache.valid = true;
}

// After a return to an outer level DS and ES must be usable there, or they become null.
void NullUnusableDataSegments(CPU286& c, uint8_t level) {
  if (!c.IsDataSegmentUsableAtCpl(c.ds, &c.ds_cache, level)) {
    c.ds = 0;
    c.ds_cache = kNullDataCache;
  }
  if (!c.IsDataSegmentUsableAtCpl(c.es, &c.es_cache, level)) {
    c.es = 0;
    c.es_cache = kNullDataCache;
  }
}

// Reads the stack words of a far return at SP + k, each with the stack-word test; false after
// the #SS. In real mode the offsets wrap at 64 KiB like SP itself, as on the hardware; in
// protected mode a word past FFFFh lies outside every stack segment.
uint32_t ReturnWordOffset(const CPU286& c, uint16_t sp, unsigned k) {
  const uint32_t offset = uint32_t{sp} + k;
  return Protected(c) ? offset : static_cast<uint16_t>(offset);
}

bool ReadReturnWords(CPU286& c, const StepContext& x, const uint32_t* offsets, uint16_t* out,
                     int count) {
  for (int i = 0; i < count; ++i) {
    if (!StackRangeWithinLimit(c, offsets[i], 2)) {
      RaiseStackFault(c, x);
      return false;
    }
  }
  for (int i = 0; i < count; ++i) out[i] = ReadStackWord(c, offsets[i]);
  return true;
}

// Loads FLAGS popped by IRET in protected mode: IF only when CPL <= IOPL, IOPL only at CPL 0,
// NT and the rest always.
void LoadProtectedIretFlags(CPU286& c, uint16_t image, uint8_t cpl) {
  uint16_t load = kFlagsArithmeticAndControl | kFlagNt;
  if (cpl <= c.iopl) load |= kFlagIf;
  if (cpl == 0) load |= kFlagsIopl;
  c.ApplyFlagsImage(static_cast<uint16_t>((c.BuildFlagsImage() & ~load) | (image & load)));
}

// Protected-mode far return shared by RETF and IRET once the words are read: the checks, then
// the commit. `release` is RETF's immediate (0 for IRET); `frame_bytes` the words of CS:IP
// (4) or CS:IP:FLAGS (6).
bool ProtectedReturn(CPU286& c, const StepContext& x, uint16_t new_ip, uint16_t new_cs, bool outer,
                     uint16_t new_sp, uint16_t new_ss, uint16_t release, uint16_t frame_bytes) {
  const uint8_t cpl = c.CurrentCpl();
  const uint8_t level = outer ? static_cast<uint8_t>(new_cs & 3) : cpl;
  ReturnDescriptor code;
  if (!CheckReturnCode(c, x, new_cs, new_ip, level, code)) return false;
  ReturnDescriptor stack;
  if (outer && !CheckReturnStack(c, x, new_ss, level, stack)) return false;
  MarkAccessed(c, code);
  c.LoadCodeSegment(static_cast<uint16_t>((new_cs & 0xFFFC) | level), code.cache, level);
  c.ip = new_ip;
  if (outer) {
    MarkAccessed(c, stack);
    c.ss = new_ss;
    c.ss_cache = stack.cache;
    c.sp = static_cast<uint16_t>(new_sp + release);
    NullUnusableDataSegments(c, level);
  } else {
    c.sp = static_cast<uint16_t>(c.sp + frame_bytes + release);
  }
  c.step_control_transfer = true;
  return true;
}

void MatchReturn(CPU286& c, uint16_t return_cs, uint16_t return_ip) {
  c.MatchSwIntFrameOnReturn(return_cs, return_ip, c.state_.last_cs, c.state_.last_ip);
}

// IRET with NT set: return to the task named by the back link of the current TSS.
void TaskReturn(CPU286& c, const StepContext& x) {
  if (c.tr == 0 || c.tss_cache.limit == 0) {
    c.RaiseInvalidTssStep(0, x.start_cs, x.start_ip, x.opcode);
    return;
  }
  const uint16_t back_link = c.bus_->Read16(c.tss_cache.base);
  if (!c.SwitchTaskGateWithFaults(back_link, false, true, x.start_cs, x.start_ip, x.opcode)) {
    return;
  }
  c.step_control_transfer = true;
  Charge(c, kTaskReturnClocks);
}

// Ends INT n, INT 3 and INTO once the guest handles the interrupt.
void DeliverToGuest(CPU286& c, uint8_t vector, unsigned extra_clocks) {
  const uint64_t clocks = c.DeliverSoftwareInterrupt(vector);
  if (clocks == 0) return;  // a fault was delivered instead; the frame charges it
  c.step_control_transfer = true;
  Charge(c, static_cast<unsigned>(clocks) + extra_clocks);
}

}  // namespace

void FarCallImmediate(CPU286& c, StepContext& x) {
  uint16_t offset;
  uint16_t selector;
  if (!Fetch16(c, x, offset) || !Fetch16(c, x, selector)) return;
  FarCall(c, x, selector, offset, "CALL FAR imm16", false);
}

void FarJmpImmediate(CPU286& c, StepContext& x) {
  uint16_t offset;
  uint16_t selector;
  if (!Fetch16(c, x, offset) || !Fetch16(c, x, selector)) return;
  FarJmp(c, x, selector, offset, "JMP FAR imm16", false);
}

void FarThroughMemory(CPU286& c, StepContext& x, const ModRM& m, bool call) {
  // The offset word, then the selector word at offset + 2 within the segment (in real mode an
  // offset of FFFEh takes the selector from offset 0; protected mode refuses it).
  const CPU286::EffectiveAddressInfo address = c.ComputeEffectiveAddressInfo(m, x.seg);
  CheckOperand(c, x, m, address, 4, CPU286::DataAccess::Read);
  const uint16_t offset = c.bus_->Read16(address.linear);
  const uint16_t selector =
      c.bus_->Read16(address.segment_base + static_cast<uint16_t>(address.offset + 2));
  if (call) {
    FarCall(c, x, selector, offset, "CALL FAR r/m", true);
  } else {
    FarJmp(c, x, selector, offset, "JMP FAR r/m", true);
  }
}

void RetFar(CPU286& c, StepContext& x) {
  uint16_t release = 0;
  if (x.opcode == 0xCA && !Fetch16(c, x, release)) return;
  const uint16_t sp0 = c.sp;
  if (!Protected(c)) {
    const uint16_t new_ip = ReadStackWord(c, sp0);
    const uint16_t new_cs = ReadStackWord(c, static_cast<uint16_t>(sp0 + 2));
    LoadRealModeCs(c, new_cs, new_ip);
    c.sp = static_cast<uint16_t>(sp0 + 4 + release);
    c.step_control_transfer = true;
    MatchReturn(c, new_cs, new_ip);
    Charge(c, kRealRetfClocks);
    return;
  }
  uint16_t words[2];
  const uint32_t offsets[2] = {ReturnWordOffset(c, sp0, 0), ReturnWordOffset(c, sp0, 2)};
  if (!ReadReturnWords(c, x, offsets, words, 2)) return;
  const uint16_t new_ip = words[0];
  const uint16_t new_cs = words[1];
  const bool outer = IsOuterLevelSelector(c, new_cs);
  uint16_t outer_words[2] = {0, 0};
  if (outer) {
    const uint32_t outer_offsets[2] = {ReturnWordOffset(c, sp0, 4u + release),
                                       ReturnWordOffset(c, sp0, 6u + release)};
    if (!ReadReturnWords(c, x, outer_offsets, outer_words, 2)) return;
  }
  if (!ProtectedReturn(c, x, new_ip, new_cs, outer, outer_words[0], outer_words[1], release, 4)) {
    return;
  }
  MatchReturn(c, new_cs, new_ip);
  Charge(c, outer ? kOuterLevelReturnClocks : kSameLevelRetfClocks);
}

void Int3(CPU286& c, StepContext& x) {
  x.skip_trap = true;
  DeliverToGuest(c, 3, 0);
}

// INTO delivers interrupt 4 after the instruction when OF is set (24 clocks in real mode,
// one more than INT n) and costs 3 clocks otherwise.
void Into(CPU286& c, StepContext& x) {
  if (!c.of) {
    Charge(c, kIntoNotTakenClocks);
    return;
  }
  x.skip_trap = true;
  DeliverToGuest(c, 4, 1);
}

void IntImmediate(CPU286& c, StepContext& x) {
  uint8_t vector;
  if (!Fetch8(c, x, vector)) return;
  x.skip_trap = true;
  // Protected mode, INT 2Fh AX=1684h: the guest asks for a device API entry point; the answer
  // is a null one, given without delivering anything.
  if (Protected(c) && vector == 0x2F && c.ax == 0x1684) {
    c.es = 0;
    c.di = 0;
    c.es_cache = CPU286::SegDescCache{0, 0xFFFF, 0x93, true};
    return;
  }
  CPUState& s = c.state_;
  ++s.sw_int_count;
  s.last_sw_int_hooked = false;
  s.last_sw_int_vector = vector;
  s.last_sw_int_cs = s.last_cs;
  s.last_sw_int_ip = s.last_ip;
  const uint16_t resume_cs = c.cs;
  const uint16_t resume_ip = c.ip;
  if (c.interrupt_hook != nullptr && c.interrupt_hook(vector, &c, c.interrupt_hook_ctx)) {
    s.last_sw_int_hooked = true;
    s.last_sw_int_target_cs = c.cs;
    s.last_sw_int_target_ip = c.ip;
    return;
  }
  // The target recorded is the real-mode vector-table entry, in protected mode too.
  const uint32_t entry = uint32_t{vector} * 4;
  s.last_sw_int_target_ip = c.bus_->Read16(entry);
  s.last_sw_int_target_cs = c.bus_->Read16(entry + 2);
  CPU286::SwIntFrame frame;
  frame.vector = vector;
  frame.caller_cs = s.last_cs;
  frame.caller_ip = s.last_ip;
  frame.resume_cs = resume_cs;
  frame.resume_ip = resume_ip;
  frame.target_cs = s.last_sw_int_target_cs;
  frame.target_ip = s.last_sw_int_target_ip;
  c.PushSwIntFrame(frame);
  DeliverToGuest(c, vector, 0);
}

void Iret(CPU286& c, StepContext& x) {
  if (Protected(c) && c.nt) {
    TaskReturn(c, x);
    return;
  }
  const uint16_t sp0 = c.sp;
  uint16_t words[3];
  const uint32_t offsets[3] = {ReturnWordOffset(c, sp0, 0), ReturnWordOffset(c, sp0, 2),
                               ReturnWordOffset(c, sp0, 4)};
  if (!ReadReturnWords(c, x, offsets, words, 3)) return;
  const uint16_t new_ip = words[0];
  const uint16_t new_cs = words[1];
  const uint16_t image = words[2];
  if (!Protected(c)) {
    LoadRealModeCs(c, new_cs, new_ip);
    c.sp = static_cast<uint16_t>(sp0 + 6);
    // IOPL and NT cannot change in real mode.
    const uint16_t load = kFlagsArithmeticAndControl | kFlagIf;
    c.ApplyFlagsImage(static_cast<uint16_t>((c.BuildFlagsImage() & ~load) | (image & load)));
    c.step_control_transfer = true;
    MatchReturn(c, new_cs, new_ip);
    Charge(c, kRealIretClocks);
    return;
  }
  const uint8_t cpl = c.CurrentCpl();
  const bool outer = IsOuterLevelSelector(c, new_cs);
  uint16_t outer_words[2] = {0, 0};
  if (outer) {
    const uint32_t outer_offsets[2] = {ReturnWordOffset(c, sp0, 6), ReturnWordOffset(c, sp0, 8)};
    if (!ReadReturnWords(c, x, outer_offsets, outer_words, 2)) return;
  }
  if (!ProtectedReturn(c, x, new_ip, new_cs, outer, outer_words[0], outer_words[1], 0, 6)) {
    return;
  }
  LoadProtectedIretFlags(c, image, cpl);
  MatchReturn(c, new_cs, new_ip);
  Charge(c, outer ? kOuterLevelReturnClocks : kSameLevelIretClocks);
}

}  // namespace quarnix::core::exec
