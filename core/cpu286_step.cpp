// CPU286::Step: the frame every instruction runs in (interrupt acceptance, the halted state,
// the prefix scan, repeated-string continuation, instruction counting, dispatch through the
// one-byte opcode table, the epilogue with its clock charge and the single-step trap).

#include <algorithm>
#include <array>
#include <utility>

#include "core/cpu286.h"
#include "core/cpu286_exec.h"
#include "core/cpu286_exec_alu.h"
#include "core/cpu286_exec_control.h"
#include "core/cpu286_exec_far.h"
#include "core/cpu286_exec_flags.h"
#include "core/cpu286_exec_move.h"
#include "core/cpu286_exec_muldiv.h"
#include "core/cpu286_exec_shift.h"
#include "core/cpu286_exec_stack.h"
#include "core/cpu286_exec_string.h"
#include "core/cpu286_exec_system.h"

namespace quarnix::core {

namespace exec {

void RaiseStackFault(CPU286& c, const StepContext& x) {
  c.RaiseStackFaultStep(0, x.start_cs, x.start_ip, x.opcode);
}

void RaiseNearTargetFault(CPU286& c, const StepContext& x) {
  c.RaiseGeneralProtectionStep(0, x.start_cs, x.start_ip, x.opcode);
}

void RaiseInterruptFlagFault(CPU286& c, const StepContext& x) {
  c.RaiseGeneralProtectionStep(0, x.start_cs, x.start_ip, x.opcode);
}

void RaiseInvalidOpcode(CPU286& c, const StepContext& x) {
  c.RaiseInvalidOpcodeStep(x.opcode, 0xFF, x.start_cs, x.start_ip, x.opcode);
}

uint8_t ReadProtected8(CPU286& c, const StepContext& x, const ModRM& m, bool for_update) {
  if (for_update)
    CheckOperand(c, x, m, c.ComputeEffectiveAddressInfo(m, x.seg), 1, CPU286::DataAccess::Write);
  return c.ReadRM8ForStep(m, x.seg, x.start_cs, x.start_ip, x.opcode);
}
uint16_t ReadProtected16(CPU286& c, const StepContext& x, const ModRM& m, bool for_update) {
  if (for_update)
    CheckOperand(c, x, m, c.ComputeEffectiveAddressInfo(m, x.seg), 2, CPU286::DataAccess::Write);
  return c.ReadRM16ForStep(m, x.seg, x.start_cs, x.start_ip, x.opcode);
}
void WriteProtected8(CPU286& c, const StepContext& x, const ModRM& m, uint8_t value) {
  c.WriteRM8ForStep(m, value, x.seg, x.start_cs, x.start_ip, x.opcode);
}
void WriteProtected16(CPU286& c, const StepContext& x, const ModRM& m, uint16_t value) {
  c.WriteRM16ForStep(m, value, x.seg, x.start_cs, x.start_ip, x.opcode);
}

namespace {

constexpr uint8_t kSingleStepVector = 1;
// The gate of vector 1 ends at byte 0Fh of the IDT.
constexpr uint16_t kIdtLimitHoldingVector1 = 0x0F;

// What a prefix byte does: a segment override (index + 1), a repeat prefix, or LOCK.
enum PrefixKind : uint8_t {
  kNotPrefix = 0,
  kOverrideEs = 1,
  kOverrideCs = 2,
  kOverrideSs = 3,
  kOverrideDs = 4,
  kRepeat = 5,
  kRepeatNotEqual = 6,
  kLock = 7,
};

constexpr std::array<uint8_t, 256> MakePrefixTable() {
  std::array<uint8_t, 256> table{};
  table[0x26] = kOverrideEs;
  table[0x2E] = kOverrideCs;
  table[0x36] = kOverrideSs;
  table[0x3E] = kOverrideDs;
  table[0xF3] = kRepeat;
  table[0xF2] = kRepeatNotEqual;
  table[0xF0] = kLock;
  return table;
}

constexpr std::array<uint8_t, 256> kPrefixTable = MakePrefixTable();

// A handler out of line in the family sources, which runs in the general context only; a plain
// real-mode step with such an opcode takes the frame that reads its bytes through the bus.
struct OutOfLine {
  Handler handler;
};

// An entry of a one-byte table: its handler for context X, and whether that is an inline one,
// which every context has (an out-of-line handler has none for a real-mode context).
template <typename X>
struct TableEntry {
  HandlerFor<X> handler = nullptr;
  bool is_inline = false;

  constexpr TableEntry& operator=(HandlerFor<X> h) {
    handler = h;
    is_inline = true;
    return *this;
  }
  constexpr TableEntry& operator=(OutOfLine h) {
    if constexpr (std::is_same_v<X, StepContext>) handler = h.handler;
    is_inline = false;
    return *this;
  }
};

template <typename X>
using HandlerTable = std::array<TableEntry<X>, 256>;

template <unsigned Op, typename X>
constexpr void SetAluRow(HandlerTable<X>& t) {
  t[Op * 8 + 0] = AluForm<Op, 0, X>;
  t[Op * 8 + 1] = AluForm<Op, 1, X>;
  t[Op * 8 + 2] = AluForm<Op, 2, X>;
  t[Op * 8 + 3] = AluForm<Op, 3, X>;
  t[Op * 8 + 4] = AluForm<Op, 4, X>;
  t[Op * 8 + 5] = AluForm<Op, 5, X>;
}

template <typename X, uint8_t First, uint8_t... Rest>
constexpr void SetStrings(HandlerTable<X>& t) {
  t[First] = StringInstruction<First, X>;
  if constexpr (sizeof...(Rest) > 0) SetStrings<X, Rest...>(t);
}

// The one-byte opcode table for handlers of context X: StepContext, the whole table, or
// RealStepContext, the inline handlers.
template <typename X>
constexpr HandlerTable<X> MakeOneByteTable() {
  HandlerTable<X> t{};
  // Opcodes without an instruction; the prefix bytes land here too but never reach dispatch.
  for (TableEntry<X>& e : t) e = OutOfLine{InvalidOpcode};

  SetAluRow<kAdd, X>(t);
  SetAluRow<kOr, X>(t);
  SetAluRow<kAdc, X>(t);
  SetAluRow<kSbb, X>(t);
  SetAluRow<kAnd, X>(t);
  SetAluRow<kSub, X>(t);
  SetAluRow<kXor, X>(t);
  SetAluRow<kCmp, X>(t);
  for (uint8_t op : {0x06, 0x0E, 0x16, 0x1E}) t[op] = PushSegment<X>;
  for (uint8_t op : {0x07, 0x17, 0x1F}) t[op] = OutOfLine{PopSegment};
  t[0x0F] = OutOfLine{TwoByte};
  t[0x27] = OutOfLine{Daa};
  t[0x2F] = OutOfLine{Das};
  t[0x37] = OutOfLine{Aaa};
  t[0x3F] = OutOfLine{Aas};

  for (unsigned op = 0x40; op <= 0x47; ++op) t[op] = IncDecWordRegister<false, X>;
  for (unsigned op = 0x48; op <= 0x4F; ++op) t[op] = IncDecWordRegister<true, X>;
  for (unsigned op = 0x50; op <= 0x57; ++op) t[op] = PushWordRegister<X>;
  for (unsigned op = 0x58; op <= 0x5F; ++op) t[op] = PopWordRegister<X>;

  t[0x60] = OutOfLine{PushAll};
  t[0x61] = OutOfLine{PopAll};
  t[0x62] = OutOfLine{Bound};
  t[0x63] = OutOfLine{Arpl};
  t[0x68] = PushImmediate<false, X>;
  t[0x69] = OutOfLine{ImulImmediate};
  t[0x6A] = PushImmediate<true, X>;
  t[0x6B] = OutOfLine{ImulImmediate};
  SetStrings<X, 0x6C, 0x6D, 0x6E, 0x6F, 0xA4, 0xA5, 0xA6, 0xA7, 0xAA, 0xAB, 0xAC, 0xAD, 0xAE, 0xAF>(
      t);
  for (unsigned op = 0x70; op <= 0x7F; ++op) t[op] = JccRel8<X>;

  t[0x80] = AluImmediateGroup<0x80, X>;
  t[0x81] = AluImmediateGroup<0x81, X>;
  t[0x82] = AluImmediateGroup<0x82, X>;
  t[0x83] = AluImmediateGroup<0x83, X>;
  t[0x84] = TestRmReg<uint8_t, X>;
  t[0x85] = TestRmReg<uint16_t, X>;
  t[0x86] = XchgRm<uint8_t, X>;
  t[0x87] = XchgRm<uint16_t, X>;
  t[0x88] = MovRm<uint8_t, true, X>;
  t[0x89] = MovRm<uint16_t, true, X>;
  t[0x8A] = MovRm<uint8_t, false, X>;
  t[0x8B] = MovRm<uint16_t, false, X>;
  t[0x8C] = OutOfLine{MovRmSegment};
  t[0x8D] = Lea<X>;
  t[0x8E] = OutOfLine{MovSegmentRm};
  t[0x8F] = OutOfLine{PopRm};

  for (unsigned op = 0x90; op <= 0x97; ++op) t[op] = XchgAccumulator<X>;  // 90h: NOP
  t[0x98] = Cbw<X>;
  t[0x99] = Cwd<X>;
  t[0x9A] = OutOfLine{FarCallImmediate};
  t[0x9B] = OutOfLine{Wait};
  t[0x9C] = Pushf<X>;
  t[0x9D] = Popf<X>;
  t[0x9E] = Sahf<X>;
  t[0x9F] = Lahf<X>;

  t[0xA0] = MovAccumulatorDirect<uint8_t, false, X>;
  t[0xA1] = MovAccumulatorDirect<uint16_t, false, X>;
  t[0xA2] = MovAccumulatorDirect<uint8_t, true, X>;
  t[0xA3] = MovAccumulatorDirect<uint16_t, true, X>;
  t[0xA8] = TestAccImm<uint8_t, X>;
  t[0xA9] = TestAccImm<uint16_t, X>;
  for (unsigned op = 0xB0; op <= 0xB7; ++op) t[op] = MovRegisterImmediate<uint8_t, X>;
  for (unsigned op = 0xB8; op <= 0xBF; ++op) t[op] = MovRegisterImmediate<uint16_t, X>;

  t[0xC0] = ShiftGroup<0xC0, X>;
  t[0xC1] = ShiftGroup<0xC1, X>;
  t[0xC2] = RetNear<true, X>;
  t[0xC3] = RetNear<false, X>;
  t[0xC4] = OutOfLine{LoadFarPointer};
  t[0xC5] = OutOfLine{LoadFarPointer};
  t[0xC6] = MovRmImmediate<uint8_t, X>;
  t[0xC7] = MovRmImmediate<uint16_t, X>;
  t[0xC8] = OutOfLine{Enter};
  t[0xC9] = OutOfLine{Leave};
  t[0xCA] = OutOfLine{RetFar};
  t[0xCB] = OutOfLine{RetFar};
  t[0xCC] = OutOfLine{Int3};
  t[0xCD] = OutOfLine{IntImmediate};
  t[0xCE] = OutOfLine{Into};
  t[0xCF] = OutOfLine{Iret};

  t[0xD0] = ShiftGroup<0xD0, X>;
  t[0xD1] = ShiftGroup<0xD1, X>;
  t[0xD2] = ShiftGroup<0xD2, X>;
  t[0xD3] = ShiftGroup<0xD3, X>;
  t[0xD4] = OutOfLine{Aam};
  t[0xD5] = OutOfLine{Aad};
  t[0xD6] = Salc<X>;
  t[0xD7] = Xlat<X>;
  for (unsigned op = 0xD8; op <= 0xDF; ++op) t[op] = OutOfLine{Escape};

  for (unsigned op = 0xE0; op <= 0xE3; ++op) t[op] = LoopFamily<X>;
  t[0xE4] = PortInOut<0xE4, X>;
  t[0xE5] = PortInOut<0xE5, X>;
  t[0xE6] = PortInOut<0xE6, X>;
  t[0xE7] = PortInOut<0xE7, X>;
  t[0xE8] = CallRel16<X>;
  t[0xE9] = JmpRel16<X>;
  t[0xEA] = OutOfLine{FarJmpImmediate};
  t[0xEB] = JmpRel8<X>;
  t[0xEC] = PortInOut<0xEC, X>;
  t[0xED] = PortInOut<0xED, X>;
  t[0xEE] = PortInOut<0xEE, X>;
  t[0xEF] = PortInOut<0xEF, X>;

  t[0xF4] = Hlt<X>;
  t[0xF5] = Cmc<X>;
  t[0xF6] = Group3<uint8_t, X>;
  t[0xF7] = Group3<uint16_t, X>;
  t[0xF8] = Clc<X>;
  t[0xF9] = Stc<X>;
  t[0xFA] = Cli<X>;
  t[0xFB] = Sti<X>;
  t[0xFC] = Cld<X>;
  t[0xFD] = Std<X>;
  t[0xFE] = GroupFE<X>;
  t[0xFF] = GroupFF<X>;
  return t;
}

constexpr HandlerTable<StepContext> kOneByteTable = MakeOneByteTable<StepContext>();
template <unsigned kFacts>
constexpr HandlerTable<RealStepKnowing<kFacts>> kRealModeTable =
    MakeOneByteTable<RealStepKnowing<kFacts>>();

// The oldest queued vector, delivered in place of an instruction; false when the interrupt
// controller withdrew it, and the step runs an instruction instead.
[[gnu::noinline]] bool AcceptInterrupt(CPU286& c) {
  const uint8_t vector = c.pending_irqs.front();
  c.pending_irqs.pop_front();
  c.has_pending_irq = !c.pending_irqs.empty();
  if (c.acknowledge_hook != nullptr && !c.acknowledge_hook(vector, c.acknowledge_hook_ctx)) {
    return false;
  }
  c.halted = false;
  c.state_.cycles += c.HandleExternalInterrupt(vector);
  return true;
}

// Vector 1 after an instruction that began with TF set. It raises nothing of its own: through
// the IDT a check that fails drops the trap. With a real-mode CPU or an IDT too short for the
// gate it goes through the vector table at linear 4.
[[gnu::cold]] void DeliverSingleStepTrap(CPU286& c) {
  if (Protected(c) && c.idtr.limit >= kIdtLimitHoldingVector1) {
    c.DeliverInterruptVector(kSingleStepVector, 0, false, CPU286::DeliveryKind::Quiet,
                             c.CurrentCpl(), c.cs, c.ip, 0);
  } else {
    c.DeliverRealModeVector(kSingleStepVector);
  }
}

}  // namespace

}  // namespace exec

namespace exec {
namespace {

// ---- Pieces of the frame shared by its three shapes -----------------------------------------

// Every decoded instruction is counted, also an iteration of a repeated string and one that
// then faults; the record of a repeated string lasts until the next decoded instruction.
template <typename X>
[[gnu::always_inline]] inline void CountInstruction(CPU286& c, const X& x) {
  ++c.state_.instruction_seq;
  c.rep_active = false;
  c.state_.last_cs = x.start_cs;
  c.state_.last_ip = x.start_ip;
  c.state_.last_opcode = x.opcode;
}

template <auto H, typename X>
[[gnu::always_inline]] inline void Invoke(CPU286& c, X& x) {
  try {
    H(c, x);
  } catch (const CPU286::StepDataAccessFaultAbort&) {
    // The operand routine has delivered its fault; the instruction ends here.
  }
}

template <bool kGeneral, typename X>
[[gnu::always_inline]] inline void Epilogue(CPU286& c, X& x) {
  // The 80286 pays for the bytes of the first instruction after a control transfer.
  uint64_t charge = 1 + (FetchedBytes(c, x) & -uint64_t{x.after_transfer});
  if (const uint64_t delivery = c.step_delivery_cycles; delivery != 0) [[unlikely]] {
    c.step_delivery_cycles = 0;
    // A shutdown ends the step: the processor restarts, nothing of the instruction is left.
    if (delivery == CPU286::kStepShutdown) return;
    // An exception delivered in the step takes the place of the last clock when it costs more.
    if (delivery > 1) charge += delivery - 1;
  }
  if constexpr (kGeneral) {
    if (x.trap_due && !x.skip_trap) DeliverSingleStepTrap(c);
  }
  c.state_.cycles += charge;
}

// Opens the step of an instruction whose first byte is at CS:IP. A plain real-mode step keeps
// its operand's address in its context and leaves ea_cache alone (GeneralContext clears it).
template <typename X>
[[gnu::always_inline]] inline void BeginInstruction(CPU286& c, X& x) {
  if constexpr (!kRealModeOnly<X>) c.ea_cache.valid = false;
  c.step_delivery_cycles = 0;
  x.after_transfer = c.step_control_transfer;
  c.step_control_transfer = false;
  x.start_ip = c.ip;
  x.start_cs = c.cs;
}

// ---- The whole frame ------------------------------------------------------------------------

// One step. kGeneral is the whole frame; without it the frame leaves out what cannot happen
// in a plain step (real mode, TF clear, no interrupt inhibit, not halted, no interrupt to
// accept).
template <bool kGeneral>
[[gnu::always_inline]] inline void RunFrame(CPU286& c) {
  StepContext x;
  bool protected_at_entry = false;
  if constexpr (kGeneral) {
    c.ea_cache.valid = false;
    c.step_delivery_cycles = 0;
    c.step_fetched_bytes = 0;
    const uint8_t inhibit_at_entry = c.interrupt_inhibit;
    if (inhibit_at_entry != 0) {
      c.interrupt_inhibit = static_cast<uint8_t>(inhibit_at_entry - 1);
    } else if (c.if_flag && c.has_pending_irq && AcceptInterrupt(c)) {
      return;
    }
    if (c.halted) {
      ++c.state_.cycles;
      return;
    }
    x.trap_due = c.tf && inhibit_at_entry == 0;
    protected_at_entry = c.msw & kMswPe;
  }
  BeginInstruction(c, x);
  bool limit_fault = protected_at_entry && x.start_ip > c.cs_cache.limit;
  uint8_t byte = c.bus_->Read8(c.code_base + x.start_ip);
  c.ip = static_cast<uint16_t>(x.start_ip + 1);
  c.step_fetched_bytes = 1;

  bool too_long = false;
  uint8_t kind = 0;
  int seg = CPU286::kSegNone;
  for (uint8_t prefix = kPrefixTable[byte]; prefix != kNotPrefix; prefix = kPrefixTable[byte]) {
    if (prefix <= kOverrideDs) {
      seg = prefix - kOverrideEs;
    } else if (prefix == kRepeat) {
      kind = 1;
    } else if (prefix == kRepeatNotEqual) {
      kind = 2;
    }
    if (c.step_fetched_bytes == CPU286::kMaxInstructionBytes) {
      too_long = true;
      break;
    }
    if (protected_at_entry && c.ip > c.cs_cache.limit) limit_fault = true;
    byte = c.bus_->Read8(c.code_base + c.ip);
    c.ip = static_cast<uint16_t>(c.ip + 1);
    ++c.step_fetched_bytes;
  }
  x.opcode = byte;
  x.rep_kind = kind;
  x.seg = seg;
  x.continuation = ContinuesRepeatedString(c, CodeAddress(x.start_cs, x.start_ip), byte, kind);
  CountInstruction(c, x);

  if (limit_fault) [[unlikely]] {
    // No handler runs, no trap and no fetched-byte charge: only the delivery.
    c.RaiseProtectedFaultFromStep(13, 0, true, "GP", x.start_cs, x.start_ip, byte);
    const uint64_t delivery = c.step_delivery_cycles;
    if (delivery != CPU286::kStepShutdown) c.state_.cycles += delivery > 1 ? delivery : 1;
    c.step_delivery_cycles = 0;
    return;
  }
  if (too_long) [[unlikely]] {
    c.RaiseGeneralProtectionStep(0, x.start_cs, x.start_ip, x.opcode);
  } else {
    try {
      kOneByteTable[byte].handler(c, x);
    } catch (const CPU286::StepDataAccessFaultAbort&) {
      // The operand routine has delivered its fault; the instruction ends here.
    }
  }
  Epilogue<kGeneral>(c, x);
}

[[gnu::noinline]] void GeneralStep(CPU286& c) { RunFrame<true>(c); }
[[gnu::noinline]] void PlainPrefixedStep(CPU286& c) { RunFrame<false>(c); }

// ---- Plain steps specialised by their first byte --------------------------------------------

// An unprefixed instruction in a plain step: the frame and the handler in one function, so that
// the handler's operands and the frame's notes stay in registers. Without a repeat prefix it
// is never the continuation of a repeated string.
template <uint8_t Opcode, typename X>
[[gnu::always_inline]] inline void RunUnprefixed(CPU286& c, X& x) {
  BeginInstruction(c, x);
  c.ip = static_cast<uint16_t>(x.start_ip + 1);
  FetchedBytes(c, x) = 1;
  x.opcode = Opcode;
  CountInstruction(c, x);
  if constexpr (kRealModeOnly<X>) {
    Invoke<kRealModeTable<X::kFacts>[Opcode].handler>(c, x);
  } else {
    Invoke<kOneByteTable[Opcode].handler>(c, x);
  }
  Epilogue<false>(c, x);
}

template <uint8_t Opcode>
[[gnu::flatten, gnu::noinline]] void PlainStep(CPU286& c) {
  StepContext x;
  RunUnprefixed<Opcode>(c, x);
}

// The same with the instruction's bytes in plain RAM, where Step has read them at once, and
// with what kFacts names checked first; when a check fails, the step reads through the bus.
template <uint8_t Opcode, unsigned kFacts>
[[gnu::flatten, gnu::noinline]] void RealModeStep(CPU286& c, uint64_t bytes) {
  RealStepKnowing<kFacts> x;
  x.bytes = bytes;
  const bool ready = (!(kFacts & kModRmInRam) || DecodeOperandAhead(c, x)) &&
                     (!(kFacts & kStackPushInRam) || PushedWordInRam(c)) &&
                     (!(kFacts & kStackPopInRam) || PoppedWordInRam(c));
  if (!ready) [[unlikely]]
    return PlainStep<Opcode>(c);
  RunUnprefixed<Opcode>(c, x);
}

using RealModeHandler = void (*)(CPU286& c, uint64_t bytes);

// The ModRM forms of an opcode have their own step functions, one for the register form and
// one for each of the 24 memory forms, by mod * 8 + rm: each carries only its own operand code.
template <uint8_t Opcode, unsigned kFacts, size_t kForm>
constexpr RealModeHandler FormEntry() {
  if constexpr (kForm >= 24) {
    return RealModeStep<Opcode, kFacts | kModRmRegister>;
  } else {
    return RealModeStep<Opcode, kFacts | kModRmInRam | ModRmFormFact(kForm / 8, kForm % 8)>;
  }
}

template <uint8_t Opcode, unsigned kFacts, size_t... kForms>
constexpr std::array<RealModeHandler, 32> MakeFormTable(std::index_sequence<kForms...>) {
  return {{FormEntry<Opcode, kFacts, kForms>()...}};
}

template <uint8_t Opcode, unsigned kFacts>
constexpr std::array<RealModeHandler, 32> kFormSteps =
    MakeFormTable<Opcode, kFacts>(std::make_index_sequence<32>());

template <uint8_t Opcode, unsigned kFacts>
void RealModeModRmStep(CPU286& c, uint64_t bytes) {
  const unsigned modrm = static_cast<uint8_t>(bytes >> 8);
  kFormSteps<Opcode, kFacts>[((modrm >> 3) & 0x18) | (modrm & 7)](c, bytes);
}

// F3h directly followed by INS or OUTS.
template <uint8_t Opcode>
[[gnu::flatten]] void PlainRepeatedPortString(CPU286& c) {
  StepContext x;
  BeginInstruction(c, x);
  c.ip = static_cast<uint16_t>(x.start_ip + 2);
  c.step_fetched_bytes = 2;
  x.opcode = Opcode;
  x.rep_kind = 1;
  x.continuation = ContinuesRepeatedString(c, CodeAddress(x.start_cs, x.start_ip), Opcode, 1);
  CountInstruction(c, x);
  Invoke<StringInstruction<Opcode, StepContext>>(c, x);
  Epilogue<false>(c, x);
}

// F3h or F2h directly followed by a string opcode without a port, the shape of REP MOVS, REP
// STOS and REPNE SCAS, with its operands in plain RAM. Real mode checks no segment, so no
// element can fault and the frame and one element are written out together here, with no
// call that would make the compiler save registers; anything else takes the whole frame.
// While more elements are due IP stays at the instruction, and a continuation leaves the
// record as it found it.
template <uint8_t Opcode, uint8_t RepKind>
[[gnu::flatten]] void PlainRepeatedString(CPU286& c) {
  constexpr StringKind kKind = KindOf(Opcode);
  constexpr StringClocks kClocks = ClocksOf(kKind);
  constexpr uint16_t kLength = 2;
  using T = std::conditional_t<(Opcode & 1) != 0, uint16_t, uint8_t>;
  const uint32_t source = StringSource(c, CPU286::kSegNone);
  const uint32_t destination = StringDestination(c);
  constexpr bool kReadsSource = kKind != StringKind::Stos && kKind != StringKind::Scas;
  constexpr bool kUsesDestination = kKind != StringKind::Lods;
  if ((kReadsSource && !Bus::IsDirect(source, sizeof(T))) ||
      (kUsesDestination && !Bus::IsDirect(destination, sizeof(T)))) [[unlikely]] {
    return PlainPrefixedStep(c);
  }
  const uint32_t cs_ip = CodeAddress(c);
  const uint16_t start_cs = static_cast<uint16_t>(cs_ip);
  const uint16_t start_ip = static_cast<uint16_t>(cs_ip >> 16);
  const bool continuation = ContinuesRepeatedString(c, cs_ip, Opcode, RepKind);
  // The frame's last clock is part of the table's counts. Nothing here can deliver an exception
  // or reads ea_cache and the fetched-byte count, which every other frame resets before use.
  const unsigned transfer_charge = c.step_control_transfer ? kLength : 0;
  c.step_control_transfer = false;
  ++c.state_.instruction_seq;
  c.state_.last_cs = start_cs;
  c.state_.last_ip = start_ip;
  c.state_.last_opcode = Opcode;
  bool more = false;
  unsigned clocks;
  if (c.cx == 0) {
    clocks = continuation ? kClocks.zero_count_continuation : kClocks.zero_count;
  } else {
    RealModeElementAt<kKind, T>(c, source, destination, DirectOperands{});
    more = CountElement<kKind>(c, RepKind);
    clocks = continuation ? kClocks.later_iteration : kClocks.first_iteration;
  }
  if (more && kKind != StringKind::Lods) {
    // A continuation's record is already active and names this instruction.
    if (!continuation) MarkRepInProgress(c, false, start_cs, start_ip, Opcode, RepKind);
  } else {
    c.rep_active = false;
  }
  if (!more) c.ip = static_cast<uint16_t>(start_ip + kLength);
  c.state_.cycles += clocks + transfer_charge;
}

using PlainHandler = void (*)(CPU286& c);

// The plain steps that start with a repeat prefix, by the byte after it: the string opcodes
// have their own, anything else takes the whole frame.
template <uint8_t RepKind>
constexpr std::array<PlainHandler, 256> MakeRepeatedTable() {
  std::array<PlainHandler, 256> t{};
  for (PlainHandler& h : t) h = PlainPrefixedStep;
  if constexpr (RepKind == 1) {
    t[0x6C] = PlainRepeatedPortString<0x6C>;
    t[0x6D] = PlainRepeatedPortString<0x6D>;
    t[0x6E] = PlainRepeatedPortString<0x6E>;
    t[0x6F] = PlainRepeatedPortString<0x6F>;
  }
  t[0xA4] = PlainRepeatedString<0xA4, RepKind>;
  t[0xA5] = PlainRepeatedString<0xA5, RepKind>;
  t[0xA6] = PlainRepeatedString<0xA6, RepKind>;
  t[0xA7] = PlainRepeatedString<0xA7, RepKind>;
  t[0xAA] = PlainRepeatedString<0xAA, RepKind>;
  t[0xAB] = PlainRepeatedString<0xAB, RepKind>;
  t[0xAC] = PlainRepeatedString<0xAC, RepKind>;
  t[0xAD] = PlainRepeatedString<0xAD, RepKind>;
  t[0xAE] = PlainRepeatedString<0xAE, RepKind>;
  t[0xAF] = PlainRepeatedString<0xAF, RepKind>;
  return t;
}

template <uint8_t RepKind>
constexpr std::array<PlainHandler, 256> kPlainRepeated = MakeRepeatedTable<RepKind>();

template <uint8_t RepKind>
void PlainRepeatStep(CPU286& c) {
  kPlainRepeated<RepKind>[c.bus_->Read8(c.code_base + static_cast<uint16_t>(c.ip + 1))](c);
}

template <size_t Opcode>
constexpr PlainHandler PlainEntry() {
  if constexpr (kPrefixTable[Opcode] == kRepeat) {
    return PlainRepeatStep<1>;
  } else if constexpr (kPrefixTable[Opcode] == kRepeatNotEqual) {
    return PlainRepeatStep<2>;
  } else if constexpr (kPrefixTable[Opcode] != kNotPrefix) {
    return PlainPrefixedStep;
  } else {
    return PlainStep<static_cast<uint8_t>(Opcode)>;
  }
}

template <size_t... Opcodes>
constexpr std::array<PlainHandler, 256> MakePlainTable(std::index_sequence<Opcodes...>) {
  return {{PlainEntry<Opcodes>()...}};
}

// The plain steps by the byte at CS:IP: the same 256-entry decode, with the frame folded in.
constexpr std::array<PlainHandler, 256> kPlainSteps =
    MakePlainTable(std::make_index_sequence<256>());

// A plain step whose first bytes Step could not read at once.
[[gnu::noinline]] void PlainStepThroughBus(CPU286& c) {
  kPlainSteps[c.bus_->Read8(c.code_base + c.ip)](c);
}

// The plain steps by the bytes at CS:IP when Step could read them at once: the handlers of the
// real-mode table run with those bytes, a repeat prefix goes by the byte after it, and the
// others take the plain step that reads through the bus.

template <PlainHandler H>
void WithoutBytes(CPU286& c, uint64_t) {
  H(c);
}

template <uint8_t RepKind>
void RealModeRepeatStep(CPU286& c, uint64_t bytes) {
  kPlainRepeated<RepKind>[static_cast<uint8_t>(bytes >> 8)](c);
}

// The opcodes of the real-mode table that have a ModRM byte.
constexpr bool HasModRm(unsigned opcode) {
  if (opcode < 0x40) return (opcode & 7) < 4;  // the ALU rows: r/m,reg and reg,r/m forms
  return (opcode >= 0x80 && opcode <= 0x8D) || opcode == 0xC0 || opcode == 0xC1 || opcode == 0xC6 ||
         opcode == 0xC7 || (opcode >= 0xD0 && opcode <= 0xD3) || opcode == 0xF6 || opcode == 0xF7 ||
         opcode == 0xFE || opcode == 0xFF;
}

// The stack word an opcode's handler writes (a push) or reads (a pop), if any.
constexpr unsigned StackFacts(unsigned opcode) {
  const bool push = (opcode >= 0x50 && opcode <= 0x57) || opcode == 0x06 || opcode == 0x0E ||
                    opcode == 0x16 || opcode == 0x1E || opcode == 0x68 || opcode == 0x6A ||
                    opcode == 0x9C || opcode == 0xE8 || opcode == 0xFF;  // FFh /2 and /6
  const bool pop =
      (opcode >= 0x58 && opcode <= 0x5F) || opcode == 0x9D || opcode == 0xC2 || opcode == 0xC3;
  return (push ? kStackPushInRam : 0u) | (pop ? kStackPopInRam : 0u);
}

template <size_t Opcode>
constexpr RealModeHandler RealModeEntry() {
  constexpr uint8_t kOpcode = static_cast<uint8_t>(Opcode);
  if constexpr (kPrefixTable[Opcode] == kRepeat) {
    return RealModeRepeatStep<1>;
  } else if constexpr (kPrefixTable[Opcode] == kRepeatNotEqual) {
    return RealModeRepeatStep<2>;
  } else if constexpr (kPrefixTable[Opcode] == kNotPrefix && kRealModeTable<0>[Opcode].is_inline) {
    if constexpr (HasModRm(Opcode)) {
      return RealModeModRmStep<kOpcode, StackFacts(Opcode)>;
    } else {
      return RealModeStep<kOpcode, StackFacts(Opcode)>;
    }
  } else {
    return WithoutBytes<kPlainSteps[Opcode]>;
  }
}

template <size_t... Opcodes>
constexpr std::array<RealModeHandler, 256> MakeRealModeTable(std::index_sequence<Opcodes...>) {
  return {{RealModeEntry<Opcodes>()...}};
}

constexpr std::array<RealModeHandler, 256> kRealModeSteps =
    MakeRealModeTable(std::make_index_sequence<256>());

// A plain step: the instruction's bytes read at once where they lie in plain RAM and do not
// wrap at the end of the code segment (every instruction of the real-mode table fits in them),
// else through the bus.
[[gnu::always_inline]] inline void RunPlainStep(CPU286& c) {
  constexpr unsigned kBytes = RealStepContext::kBytes;
  const uint32_t at = c.code_base + c.ip;
  // 32 bits suffice for the sum: the code base has 24 and IP 16.
  if (c.ip <= 0x10000 - kBytes && at + kBytes <= Bus::direct_limit_) [[likely]] {
    uint64_t bytes;
    __builtin_memcpy(&bytes, PhysicalMemory::data_ + at, sizeof bytes);
    kRealModeSteps[static_cast<uint8_t>(bytes)](c, bytes);
  } else {
    PlainStepThroughBus(c);
  }
}

// Whether this step needs more than the plain path: protected mode, an interrupt inhibit, the
// halted state, TF, a queued interrupt (also while IF is clear, for the general frame to leave
// queued), or general_steps_only.
template <bool kMaskEachTime = false>
[[gnu::always_inline]] inline bool PlainStepBlocked(const CPU286& c) {
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Winvalid-offsetof"
  constexpr size_t kFirst = offsetof(CPU286, interrupt_inhibit);
  static_assert(offsetof(CPU286, halted) == kFirst + 1 &&
                offsetof(CPU286, has_pending_irq) == kFirst + 2 &&
                offsetof(CPU286, tf) == kFirst + 3 && offsetof(CPU286, msw) == kFirst + 4 &&
                offsetof(CPU286, general_steps_only) == kFirst + 7);
#pragma GCC diagnostic pop
  // The first four bytes whole, PE in the MSW's low byte, and general_steps_only; the rest of
  // the MSW and the CPL block nothing.
  constexpr uint64_t kBlockers =
      0xFF00'0000'0000'0000ull | uint64_t{kMswPe} << 32 | 0x0000'0000'FFFF'FFFFull;
  uint64_t mask = kBlockers;
#if defined(__x86_64__)
  // In a loop the mask is loaded as an immediate each time rather than held in a register,
  // which the loop needs for more (a table's address) than the instruction it saves.
  if constexpr (kMaskEachTime) asm volatile("movabs %1, %0" : "=r"(mask) : "n"(kBlockers));
#endif
  uint64_t word;
  __builtin_memcpy(&word, &c.interrupt_inhibit, sizeof word);
  return (word & mask) != 0;
}

// What a run does with a step, by its first two bytes: runs it, stops before it because
// something outside the CPU and guest RAM would see it (a port access or a host service; a
// prefix leaves it to the byte after it, and a second prefix counts as seen, which only sends
// the rare step to Step), or, for REP MOVS and REP STOS, runs the elements that follow the
// first at once (the value is the string opcode).
constexpr uint8_t kRunStep = 0, kRunStop = 1;

constexpr bool SeenOpcode(unsigned op) {
  return (op >= 0x6C && op <= 0x6F) || (op >= 0xE4 && op <= 0xE7) || (op >= 0xEC && op <= 0xEF) ||
         op == 0xCD;
}

constexpr std::array<uint8_t, 0x10000> MakeRunPairs() {
  std::array<uint8_t, 0x10000> table{};
  for (unsigned pair = 0; pair < 0x10000; ++pair) {
    const unsigned first = pair & 0xFF, second = pair >> 8;
    if (SeenOpcode(first) || (kPrefixTable[first] != kNotPrefix &&
                              (SeenOpcode(second) || kPrefixTable[second] != kNotPrefix))) {
      table[pair] = kRunStop;
    } else if (kPrefixTable[first] == kRepeat &&
               (second == 0xA4 || second == 0xA5 || second == 0xAA || second == 0xAB)) {
      table[pair] = static_cast<uint8_t>(second);
    }
  }
  return table;
}

constexpr std::array<uint8_t, 0x10000> kRunPairs = MakeRunPairs();

// The elements of REP MOVS or REP STOS at linear `at` that continue it, at most `most` and
// while the clocks they charge stay within `clock_room` but for the last: each as a step of
// PlainRepeatedString leaves it, one step per element, but without the steps around them,
// which nothing can tell apart inside a run. Each leaves more to do, so IP and the record
// stay; an element outside plain RAM or one that would write into the instruction's own bytes
// is left to a step of its own. Returns the elements run.
template <uint8_t Opcode>
[[gnu::noinline]] uint64_t RepeatedElements(CPU286& c, uint32_t at, uint64_t most,
                                            uint64_t clock_room) {
  constexpr StringKind kKind = KindOf(Opcode);
  constexpr unsigned kClocks = ClocksOf(kKind).later_iteration;
  using T = std::conditional_t<(Opcode & 1) != 0, uint16_t, uint8_t>;
  const uint32_t cs_ip = CodeAddress(c);
  if (c.cx < 2 || c.step_control_transfer || !ContinuesRepeatedString(c, cs_ip, Opcode, 1))
    return 0;
  most = std::min(most, uint64_t{c.cx} - 1);
  most = std::min(most, clock_room / kClocks + (clock_room % kClocks != 0));
  uint64_t n = 0;
  for (; n < most; ++n) {
    const uint32_t source = StringSource(c, CPU286::kSegNone);
    const uint32_t destination = StringDestination(c);
    if ((kKind == StringKind::Movs && !Bus::IsDirect(source, sizeof(T))) ||
        !Bus::IsDirect(destination, sizeof(T)) ||
        (destination < at + 2 && destination + sizeof(T) > at))
      break;
    RealModeElementAt<kKind, T>(c, source, destination, DirectOperands{});
    CountElement<kKind>(c, 1);
  }
  if (n != 0) {
    c.state_.instruction_seq += n;
    c.state_.last_cs = static_cast<uint16_t>(cs_ip);
    c.state_.last_ip = static_cast<uint16_t>(cs_ip >> 16);
    c.state_.last_opcode = Opcode;
    c.state_.cycles += n * kClocks;
  }
  return n;
}

uint64_t RunRepeatedElements(CPU286& c, uint8_t opcode, uint32_t at, uint64_t most,
                             uint64_t clock_room) {
  switch (opcode) {
    case 0xA4:
      return RepeatedElements<0xA4>(c, at, most, clock_room);
    case 0xA5:
      return RepeatedElements<0xA5>(c, at, most, clock_room);
    case 0xAA:
      return RepeatedElements<0xAA>(c, at, most, clock_room);
    default:
      return RepeatedElements<0xAB>(c, at, most, clock_room);
  }
}

// The plain steps of a run: RunPlainStep's, when its bytes lie in plain RAM and nothing else
// stops the run. With kClocked the run compares the clock after every step.
template <bool kClocked>
CPU286::StepRun RunPlainSteps(CPU286& c, const CPU286::StepRunLimits& limits) {
  constexpr unsigned kBytes = RealStepContext::kBytes;
  const uint64_t first_clock = c.state_.cycles;
  uint64_t clock = first_clock;
  uint64_t clock_before = first_clock;
  uint64_t left = limits.steps;
  while (left != 0 && !PlainStepBlocked<true>(c)) {
    const uint32_t at = c.code_base + c.ip;
    if (c.ip > 0x10000 - kBytes || at + kBytes > Bus::direct_limit_) break;
    uint64_t bytes;
    __builtin_memcpy(&bytes, PhysicalMemory::data_ + at, sizeof bytes);
    if (c.ip == limits.stop_ip && c.cs == limits.stop_cs) break;
    const uint8_t pair = kRunPairs[static_cast<uint16_t>(bytes)];
    uint64_t elements = 0;
    if (pair != kRunStep) [[unlikely]] {
      if (pair == kRunStop) break;
      const uint64_t room = kClocked ? c.run_clock_limit - clock : ~uint64_t{0};
      elements = RunRepeatedElements(c, pair, at, left, room);
    }
    if (elements != 0) {
      left -= elements;
    } else {
      kRealModeSteps[static_cast<uint8_t>(bytes)](c, bytes);
      --left;
    }
    if constexpr (kClocked) {
      clock_before = clock;
      clock = c.state_.cycles;
      if (clock >= c.run_clock_limit) break;
    }
  }
  CPU286::StepRun run;
  run.steps = limits.steps - left;
  if constexpr (kClocked) {
    run.clocks = clock - first_clock;
    if (run.steps != 0 && clock == clock_before) ++run.clocks;
  }
  return run;
}

}  // namespace
}  // namespace exec

CPU286::StepRun CPU286::RunSteps(const StepRunLimits& limits) {
  if (!limits.count_clocks) return exec::RunPlainSteps<false>(*this, limits);
  run_clock_limit = limits.clocks;
  const StepRun run = exec::RunPlainSteps<true>(*this, limits);
  run_clock_limit = kNoClockLimit;
  return run;
}

void CPU286::Step() {
  if (!exec::PlainStepBlocked(*this)) [[likely]] {
    exec::RunPlainStep(*this);
  } else {
    exec::GeneralStep(*this);
  }
}

}  // namespace quarnix::core
