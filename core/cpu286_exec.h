#pragma once

// What the instruction handlers of CPU286::Step share: the per-instruction context that the
// step frame hands every handler, register access by encoding, the flag results of the
// arithmetic, the clock charge and the stack words. Internal to core/: the handler families
// (cpu286_exec_*.h inline, cpu286_exec_*.cpp out of line) and the frame include it.
//
// The inline handlers carry [[gnu::flatten]]: the operand routines they call (fetch, effective
// address, bus access) are then inlined into each of them whatever the inliner's size limits,
// which keeps calls off the path of nearly every instruction. The handlers that serve a row of
// opcodes (a register or a condition in the opcode's low bits) are also always_inline: GCC's
// flatten does not expand a callee that several flattened step functions share.

#include <bit>
#include <cstddef>
#include <cstdint>
#include <type_traits>

#include "core/cpu286.h"

namespace quarnix::core::exec {

static_assert(std::endian::native == std::endian::little,
              "byte registers are addressed inside the word registers");

// Everything the frame knows about the instruction it dispatches.
struct StepContext {
  // CS:IP of the instruction's first byte (its first prefix): every fault is reported there and
  // a repeated string rewinds to it. Kept apart in the layout so that the compiler does not
  // fuse their loads into one wide load across a freshly written IP.
  uint16_t start_ip = 0;
  uint8_t opcode = 0;     // the byte after the prefixes (0Fh for the whole two-byte page)
  uint8_t second = 0xFF;  // the byte after 0Fh, for the handlers of the two-byte page
  uint16_t start_cs = 0;
  uint8_t rep_kind = 0;        // 0 none, 1 F3h (REP, REPE), 2 F2h (REPNE)
  bool continuation = false;   // this step continues the repeated string recorded in rep_*
  bool skip_trap = false;      // INT n and INT 3 end without the single-step trap
  int seg = CPU286::kSegNone;  // segment override index: -1 none, 0 ES, 1 CS, 2 SS, 3 DS
  // The frame's own notes for its epilogue, kept here rather than in registers across the
  // handler call: the previous step transferred control; TF was set with no inhibit.
  bool after_transfer = false;
  bool trap_due = false;
};

// The context of a plain real-mode step whose instruction lies in plain RAM: the frame has read
// the eight bytes from its first byte on at once, and the handlers take their immediates, ModRM
// bytes and displacements from `bytes` rather than through the bus, which returns the same
// bytes there. IP and the fetched-byte count advance exactly as with the bus fetches. The
// effective address of the step's memory operand is kept here, where a read-modify-write finds
// it again, instead of in the CPU's ea_cache. Its fields are the frame's as in StepContext.
struct RealStepContext {
  static constexpr unsigned kBytes = 8;
  static constexpr unsigned kFacts = 0;  // what the frame made sure of (RealStepFacts)

  uint16_t start_ip = 0;
  uint8_t opcode = 0;
  uint16_t start_cs = 0;
  uint8_t rep_kind = 0;
  bool continuation = false;
  int seg = CPU286::kSegNone;
  bool after_transfer = false;
  uint64_t bytes = 0;    // the instruction's bytes, its first byte lowest
  unsigned next = 1;     // offset of the next byte to take from `bytes`
  uint16_t fetched = 1;  // the step's fetched-byte count, kept here instead of in the CPU
  bool ea_valid = false;
  uint8_t ea_pending = 0;  // displacement bytes of `ea` still to be taken when it is first used
  CPU286::EffectiveAddressInfo ea;
};

// What the frame of a plain real-mode step may make sure of before the handler runs, so that
// the handler's memory operands are read and written in the RAM array without a test and the
// step function makes no call (a call on any path makes the compiler save registers on all).
// When a check fails the frame hands the whole step to the bus before anything has changed.
enum RealStepFacts : unsigned {
  kModRmRegister = 1,   // the ModRM byte names a register (mod 3)
  kModRmInRam = 2,      // it names memory, and `ea` holds the operand's address, a word at which
                        // lies in plain RAM
  kStackPushInRam = 4,  // the stack word at SS:SP - 2, where a push writes, lies in plain RAM
  kStackPopInRam = 8,   // the stack word at SS:SP, where a pop reads, lies in plain RAM
};

// With kModRmInRam the frame may also know the memory form, mod and rm: 1 + mod * 8 + rm in
// the facts' bits from 8 on. The address decoding of such a step is then a few constants.
constexpr unsigned kModRmFormShift = 8;
constexpr unsigned ModRmFormFact(unsigned mod, unsigned rm) {
  return (1 + mod * 8 + rm) << kModRmFormShift;
}

template <unsigned kKnown>
struct RealStepKnowing : RealStepContext {
  static constexpr unsigned kFacts = kKnown;
};

template <typename X>
using HandlerFor = void (*)(CPU286& cpu, X& x);
using Handler = HandlerFor<StepContext>;

constexpr uint16_t kMswPe = 0x0001;
constexpr uint16_t kMswMp = 0x0002;
constexpr uint16_t kMswEm = 0x0004;
constexpr uint16_t kMswTs = 0x0008;

// Access-byte tests of a descriptor (the byte at offset 5).
constexpr uint8_t kAccessPresent = 0x80;
constexpr uint8_t kAccessSegment = 0x10;  // S: code or data
constexpr uint8_t kAccessCode = 0x08;
constexpr uint8_t kAccessConforming = 0x04;  // code; for data: expand-down
constexpr uint8_t kAccessReadWrite = 0x02;   // code: readable; data: writable
constexpr uint8_t kAccessAccessed = 0x01;
constexpr uint8_t kExpandDownMask = 0x1C;
constexpr uint8_t kExpandDownData = 0x14;

// Pieces of the FLAGS image, for the instructions that load it under privilege rules.
constexpr uint16_t kFlagsArithmeticAndControl = 0x0DD5;  // CF PF AF ZF SF TF DF OF
constexpr uint16_t kFlagIf = 0x0200;
constexpr uint16_t kFlagsIopl = 0x3000;
constexpr uint16_t kFlagNt = 0x4000;

inline bool Protected(const CPU286& c) { return (c.msw & kMswPe) != 0; }
// The mode as a handler's context knows it: a plain real-mode step has no protected-mode test.
inline bool Protected(const CPU286& c, const StepContext&) { return Protected(c); }
constexpr bool Protected(const CPU286&, const RealStepContext&) { return false; }
inline uint8_t Dpl(uint8_t access) { return static_cast<uint8_t>((access >> 5) & 3); }

// ---- Registers by their 3-bit encoding ----------------------------------------------------

// AX CX DX BX SP BP SI DI.
inline uint16_t& Word(CPU286& c, unsigned index) { return c.word_regs[index & 7]; }
// AL CL DL BL AH CH DH BH: the low or high byte of AX, CX, DX, BX.
inline uint8_t& Byte(CPU286& c, unsigned index) {
  return c.word_reg_bytes[((index & 3) << 1) | ((index >> 2) & 1)];
}

template <typename T>
inline T& Reg(CPU286& c, unsigned index) {
  if constexpr (sizeof(T) == 1) {
    return Byte(c, index);
  } else {
    return Word(c, index);
  }
}

// Segment registers by their 2-bit encoding ES CS SS DS (the override index order).
inline constexpr uint16_t CPU286::*kSegRegs[4] = {&CPU286::es, &CPU286::cs, &CPU286::ss,
                                                  &CPU286::ds};
inline uint16_t& Segment(CPU286& c, unsigned index) { return c.*kSegRegs[index & 3]; }

inline uint8_t& Al(CPU286& c) { return Byte(c, 0); }
inline uint8_t& Ah(CPU286& c) { return Byte(c, 4); }

// ---- Flags ---------------------------------------------------------------------------------

template <typename T>
inline constexpr unsigned kBits = sizeof(T) * 8;
template <typename T>
inline constexpr T kTopBit = static_cast<T>(T{1} << (kBits<T> - 1));

// The 80286 parity flag: 1 when the low byte of a result has an even number of set bits.
inline uint8_t EvenParity(uint8_t value) { return !__builtin_parity(value); }

template <typename T>
inline uint8_t TopBit(T value) {
  return static_cast<uint8_t>((value >> (kBits<T> - 1)) & 1);
}

// The host computes the flags where it can: the ADD, ADC, SUB, SBB, INC, DEC and TEST of an
// x86-64 processor set CF, OF, ZF, SF and PF exactly as the 80286 does for the same 8- or
// 16-bit operation (PF from the low byte of the result, CF the carry or borrow), and the step
// functions keep far fewer values alive than with the flags derived bit by bit. AF, which no
// flag output gives, comes from the operands. Elsewhere the portable forms below serve.
#if defined(__x86_64__) && defined(__GCC_ASM_FLAG_OUTPUTS__)
#define QUARNIX_HOST_FLAGS 1
#endif

template <typename T>
inline void SetSzp(CPU286& c, T result) {
#ifdef QUARNIX_HOST_FLAGS
  asm("test %[r], %[r]" : "=@ccz"(c.zf), "=@ccs"(c.sf), "=@ccp"(c.pf) : [r] "r"(result));
#else
  c.zf = result == 0;
  c.sf = TopBit(result);
  c.pf = EvenParity(static_cast<uint8_t>(result));
#endif
}

template <typename T>
inline uint8_t AuxiliaryCarry(T d, T s, T r) {
  return static_cast<uint8_t>(((d ^ s ^ r) >> 4) & 1);
}

template <typename T>
inline T AddWithFlags(CPU286& c, T d, T s, unsigned carry) {
#ifdef QUARNIX_HOST_FLAGS
  T r = d;
  if (__builtin_constant_p(carry) && carry == 0) {
    asm("add %[s], %[r]"
        : [r] "+r"(r), "=@ccc"(c.cf), "=@cco"(c.of), "=@ccz"(c.zf), "=@ccs"(c.sf), "=@ccp"(c.pf)
        : [s] "r"(s));
  } else {
    // BT puts the carry into CF for ADC.
    asm("bt $0, %k[carry]\n\tadc %[s], %[r]"
        : [r] "+r"(r), "=@ccc"(c.cf), "=@cco"(c.of), "=@ccz"(c.zf), "=@ccs"(c.sf), "=@ccp"(c.pf)
        : [s] "r"(s), [carry] "r"(carry));
  }
#else
  const uint32_t wide = uint32_t{d} + s + carry;
  const T r = static_cast<T>(wide);
  c.cf = static_cast<uint8_t>((wide >> kBits<T>)&1);
  c.of = TopBit(static_cast<T>((d ^ r) & (s ^ r)));
  SetSzp(c, r);
#endif
  c.af = AuxiliaryCarry(d, s, r);
  return r;
}

template <typename T>
inline T SubWithFlags(CPU286& c, T d, T s, unsigned borrow) {
#ifdef QUARNIX_HOST_FLAGS
  T r = d;
  if (__builtin_constant_p(borrow) && borrow == 0) {
    asm("sub %[s], %[r]"
        : [r] "+r"(r), "=@ccc"(c.cf), "=@cco"(c.of), "=@ccz"(c.zf), "=@ccs"(c.sf), "=@ccp"(c.pf)
        : [s] "r"(s));
  } else {
    // BT puts the borrow into CF for SBB.
    asm("bt $0, %k[borrow]\n\tsbb %[s], %[r]"
        : [r] "+r"(r), "=@ccc"(c.cf), "=@cco"(c.of), "=@ccz"(c.zf), "=@ccs"(c.sf), "=@ccp"(c.pf)
        : [s] "r"(s), [borrow] "r"(borrow));
  }
#else
  const uint32_t wide = uint32_t{d} - s - borrow;
  const T r = static_cast<T>(wide);
  c.cf = static_cast<uint8_t>((wide >> kBits<T>)&1);
  c.of = TopBit(static_cast<T>((d ^ s) & (d ^ r)));
  SetSzp(c, r);
#endif
  c.af = AuxiliaryCarry(d, s, r);
  return r;
}

// AND, OR, XOR and TEST clear CF, OF and AF.
template <typename T>
inline T LogicWithFlags(CPU286& c, T r) {
  c.cf = 0;
  c.of = 0;
  c.af = 0;
  SetSzp(c, r);
  return r;
}

// INC and DEC leave CF alone.
template <typename T>
inline T IncWithFlags(CPU286& c, T d) {
  T r = d;
#ifdef QUARNIX_HOST_FLAGS
  asm("inc %[r]" : [r] "+r"(r), "=@cco"(c.of), "=@ccz"(c.zf), "=@ccs"(c.sf), "=@ccp"(c.pf));
#else
  r = static_cast<T>(d + 1);
  c.of = r == kTopBit<T>;
  SetSzp(c, r);
#endif
  c.af = AuxiliaryCarry(d, T{1}, r);
  return r;
}

template <typename T>
inline T DecWithFlags(CPU286& c, T d) {
  T r = d;
#ifdef QUARNIX_HOST_FLAGS
  asm("dec %[r]" : [r] "+r"(r), "=@cco"(c.of), "=@ccz"(c.zf), "=@ccs"(c.sf), "=@ccp"(c.pf));
#else
  r = static_cast<T>(d - 1);
  c.of = d == kTopBit<T>;
  SetSzp(c, r);
#endif
  c.af = AuxiliaryCarry(d, T{1}, r);
  return r;
}

// The condition of a conditional jump, from the low opcode nibble (70h-7Fh, 0Fh 80h-8Fh).
inline bool Condition(const CPU286& c, unsigned code) {
  bool taken = false;
  switch ((code >> 1) & 7) {
    case 0:
      taken = c.of;
      break;
    case 1:
      taken = c.cf;
      break;
    case 2:
      taken = c.zf;
      break;
    case 3:
      taken = c.cf | c.zf;
      break;
    case 4:
      taken = c.sf;
      break;
    case 5:
      taken = c.pf;
      break;
    case 6:
      taken = c.sf != c.of;
      break;
    default:
      taken = c.zf | (c.sf != c.of);
      break;
  }
  return taken != ((code & 1) != 0);
}

// ---- Clock charge: a handler adds its count minus one, the frame the last clock -------------

inline void Charge(CPU286& c, unsigned total) { c.state_.cycles += total - 1; }
inline void ChargeModRm(CPU286& c, const ModRM& m, unsigned register_form, unsigned memory_form) {
  Charge(c, m.mod == 3 ? register_form : memory_form);
}

// ---- Instruction bytes and operands (fault context from the frame) -------------------------

// A plain real-mode step runs the handlers with a RealStepContext: no protected-mode test, the
// instruction bytes from the frame's read.
template <typename X>
inline constexpr bool kRealModeOnly = std::is_base_of_v<RealStepContext, X>;

template <typename X>
inline constexpr bool kKnows(unsigned facts) {
  if constexpr (kRealModeOnly<X>) {
    return (X::kFacts & facts) == facts;
  } else {
    return false;
  }
}

// The ModRM byte after an unprefixed opcode, with the fields the frame knows as constants.
template <typename X>
inline ModRM KnownModRm(uint8_t byte) {
  ModRM m = ModRM::Split(byte);
  if constexpr (kKnows<X>(kModRmRegister)) m.mod = 3;
  constexpr unsigned kForm = kRealModeOnly<X> ? X::kFacts >> kModRmFormShift : 0;
  if constexpr (kForm != 0) {
    m.mod = static_cast<uint8_t>((kForm - 1) >> 3);
    m.rm = static_cast<uint8_t>((kForm - 1) & 7);
  }
  return m;
}

inline bool Fetch8(CPU286& c, const StepContext& x, uint8_t& out) {
  return c.FetchCode8CheckedStep(out, x.start_cs, x.start_ip, x.opcode);
}
inline bool Fetch16(CPU286& c, const StepContext& x, uint16_t& out) {
  return c.FetchCode16CheckedStep(out, x.start_cs, x.start_ip, x.opcode);
}
inline bool FetchModRm(CPU286& c, const StepContext& x, ModRM& m) {
  return c.FetchModrmCheckedStep(m, nullptr, x.start_cs, x.start_ip, x.opcode);
}

// The next `count` (1 or 2) instruction bytes of a plain real-mode step, little-endian.
inline unsigned TakeBytes(CPU286& c, RealStepContext& x, unsigned count) {
  const unsigned value = static_cast<unsigned>(x.bytes >> (8 * x.next)) & ((1u << (8 * count)) - 1);
  x.next += count;
  c.ip = static_cast<uint16_t>(c.ip + count);
  x.fetched = static_cast<uint16_t>(x.fetched + count);
  return value;
}
inline bool Fetch8(CPU286& c, RealStepContext& x, uint8_t& out) {
  out = static_cast<uint8_t>(TakeBytes(c, x, 1));
  return true;
}
inline bool Fetch16(CPU286& c, RealStepContext& x, uint16_t& out) {
  out = static_cast<uint16_t>(TakeBytes(c, x, 2));
  return true;
}
template <typename X>
requires(kRealModeOnly<X>) inline bool FetchModRm(CPU286& c, X& x, ModRM& m) {
  m = KnownModRm<X>(static_cast<uint8_t>(TakeBytes(c, x, 1)));
  if constexpr (kKnows<X>(kModRmInRam)) {
    if (m.mod == 3) __builtin_unreachable();  // the frame has looked at the mod field
  }
  return true;
}

// Whether the instruction still fits in 10 bytes with `count` more bytes after IP; raises #GP(0)
// at the instruction when it does not. A plain real-mode step has no prefix: its longest
// instruction has 6 bytes.
inline bool LengthFits(CPU286& c, const StepContext& x, uint16_t count) {
  return !c.InstructionTooLong(count, x.start_cs, x.start_ip, x.opcode);
}
constexpr bool LengthFits(CPU286&, const RealStepContext&, uint16_t) { return true; }

// IP and the fetched-byte count over `count` bytes whose value is known already.
inline void SkipBytes(CPU286& c, RealStepContext& x, unsigned count) {
  x.next += count;
  c.ip = static_cast<uint16_t>(c.ip + count);
  x.fetched = static_cast<uint16_t>(x.fetched + count);
}

// The instruction bytes fetched in this step, which the frame charges after a control transfer.
inline uint16_t& FetchedBytes(CPU286& c, StepContext&) { return c.step_fetched_bytes; }
inline uint16_t& FetchedBytes(CPU286&, RealStepContext& x) { return x.fetched; }

// An immediate of the operand's width.
template <typename T, typename X>
inline bool FetchImmediate(CPU286& c, X& x, T& out) {
  if constexpr (sizeof(T) == 1) {
    return Fetch8(c, x, out);
  } else {
    return Fetch16(c, x, out);
  }
}

// The address of a ModRM memory operand, computed once per step: a read-modify-write reads and
// writes one address and fetches its displacement once.
inline CPU286::EffectiveAddressInfo EffectiveAddress(CPU286& c, const StepContext& x,
                                                     const ModRM& m) {
  return c.ComputeEffectiveAddressInfo(m, x.seg);
}
// The address from the ModRM byte and the displacement that follows it (at `at` in `bytes`);
// returns the displacement's size.
inline unsigned DecodeAddress(const CPU286& c, const RealStepContext& x, const ModRM& m,
                              unsigned at, CPU286::EffectiveAddressInfo& ea) {
  uint16_t displacement = 0;
  unsigned size = 0;
  if (m.mod == 1) {
    displacement = static_cast<uint16_t>(static_cast<int8_t>(x.bytes >> (8 * at)));
    size = 1;
  } else if (CPU286::HasWordDisplacement(m)) {
    displacement = static_cast<uint16_t>(x.bytes >> (8 * at));
    size = 2;
  }
  ea.offset = static_cast<uint16_t>(c.BaseIndexSum(m) + displacement);
  ea.segment_base = c.EffectiveSegmentBase(x.seg, CPU286::BpBased(m));
  ea.linear = ea.segment_base + ea.offset;
  return size;
}

inline CPU286::EffectiveAddressInfo EffectiveAddress(CPU286& c, RealStepContext& x,
                                                     const ModRM& m) {
  if (!x.ea_valid) {
    SkipBytes(c, x, DecodeAddress(c, x, m, x.next, x.ea));
    x.ea_valid = true;
  } else if (x.ea_pending != 0) {
    SkipBytes(c, x, x.ea_pending);  // decoded ahead by the frame
    x.ea_pending = 0;
  }
  return x.ea;
}

// The frame's look ahead at an unprefixed instruction's memory operand: its address decoded
// from the ModRM byte at offset 1, for the handler to take over; false when a word there would
// not lie in plain RAM.
template <typename X>
inline bool DecodeOperandAhead(const CPU286& c, X& x) {
  const ModRM m = KnownModRm<X>(static_cast<uint8_t>(x.bytes >> 8));
  x.ea_pending = static_cast<uint8_t>(DecodeAddress(c, x, m, 2, x.ea));
  x.ea_valid = true;
  return Bus::IsDirect(x.ea.linear, 2);
}

// A byte or word in the RAM array, where Bus::IsDirect has admitted it.
template <typename T>
inline T ReadRam(uint32_t linear) {
  T value;
  __builtin_memcpy(&value, PhysicalMemory::data_ + linear, sizeof(T));
  return value;
}
template <typename T>
inline void WriteRam(uint32_t linear, T value) {
  __builtin_memcpy(PhysicalMemory::data_ + linear, &value, sizeof(T));
}

// A byte or word of guest memory through the bus.
template <typename T>
inline T ReadMemory(const CPU286& c, uint32_t linear) {
  if constexpr (sizeof(T) == 1) {
    return c.bus_->Read8(linear);
  } else {
    return c.bus_->Read16(linear);
  }
}
template <typename T>
inline void WriteMemory(CPU286& c, uint32_t linear, T value) {
  if constexpr (sizeof(T) == 1) {
    c.bus_->Write8(linear, value);
  } else {
    c.bus_->Write16(linear, value);
  }
}

// A memory operand in protected mode, with the segment checks of the core's operand routines;
// kept out of line so that the real-mode handlers stay small. A read for an update (the read of
// a read-modify-write) is checked as the write it leads to, so that the instruction faults
// before it changes anything.
[[gnu::noinline]] uint8_t ReadProtected8(CPU286& c, const StepContext& x, const ModRM& m,
                                         bool for_update);
[[gnu::noinline]] uint16_t ReadProtected16(CPU286& c, const StepContext& x, const ModRM& m,
                                           bool for_update);
[[gnu::noinline]] void WriteProtected8(CPU286& c, const StepContext& x, const ModRM& m,
                                       uint8_t value);
[[gnu::noinline]] void WriteProtected16(CPU286& c, const StepContext& x, const ModRM& m,
                                        uint16_t value);

// Real mode checks nothing: the operand is the bytes at its effective address.
template <typename T, typename X>
inline T ReadRm(CPU286& c, X& x, const ModRM& m, bool for_update = false) {
  if (m.mod == 3) return Reg<T>(c, m.rm);
  if constexpr (!kRealModeOnly<X>) {
    if (Protected(c)) [[unlikely]] {
      if constexpr (sizeof(T) == 1) {
        return ReadProtected8(c, x, m, for_update);
      } else {
        return ReadProtected16(c, x, m, for_update);
      }
    }
  }
  const uint32_t linear = EffectiveAddress(c, x, m).linear;
  if constexpr (kKnows<X>(kModRmInRam)) return ReadRam<T>(linear);
  return ReadMemory<T>(c, linear);
}

template <typename T, typename X>
inline void WriteRm(CPU286& c, X& x, const ModRM& m, T value) {
  if (m.mod == 3) {
    Reg<T>(c, m.rm) = value;
    return;
  }
  if constexpr (!kRealModeOnly<X>) {
    if (Protected(c)) [[unlikely]] {
      if constexpr (sizeof(T) == 1) {
        WriteProtected8(c, x, m, value);
      } else {
        WriteProtected16(c, x, m, value);
      }
      return;
    }
  }
  const uint32_t linear = EffectiveAddress(c, x, m).linear;
  if constexpr (kKnows<X>(kModRmInRam)) {
    WriteRam<T>(linear, value);
  } else {
    WriteMemory<T>(c, linear, value);
  }
}

// The protected-mode test of `size` bytes at `offset` in an operand's segment (a fault is
// delivered and thrown); nothing in real mode.
inline void CheckDataAccess(CPU286& c, const StepContext& x,
                            const CPU286::StepDataSegmentInfo& segment, uint16_t offset,
                            uint16_t size, CPU286::DataAccess access) {
  c.EnforceDataAccessLimitForRmStep(segment, offset, size, access, x.start_cs, x.start_ip,
                                    x.opcode);
}
inline void CheckDataAccess(CPU286&, const RealStepContext&, const CPU286::StepDataSegmentInfo&,
                            uint16_t, uint16_t, CPU286::DataAccess) {}

// The protected-mode checks of a whole memory operand of `size` bytes at `info`, for the
// handlers that reach memory on their own (LES, LDS, a far pointer, MOV r/m with an immediate,
// BOUND, the descriptor-table registers).
template <typename X>
inline void CheckOperand(CPU286& c, X& x, const ModRM& m, const CPU286::EffectiveAddressInfo& info,
                         uint16_t size, CPU286::DataAccess access) {
  if constexpr (!kRealModeOnly<X>) {
    if (Protected(c)) [[unlikely]] {
      CPU286::StepDataSegmentInfo segment =
          c.ResolveDataSegmentMetaForRmStep(x.seg, CPU286::BpBased(m));
      segment.base = info.segment_base;
      CheckDataAccess(c, x, segment, info.offset, size, access);
    }
  }
}

// The same with the operand's address, whose displacement bytes are not counted as fetched.
template <typename X>
inline CPU286::EffectiveAddressInfo CheckedOperand(CPU286& c, X& x, const ModRM& m, uint16_t size,
                                                   CPU286::DataAccess access) {
  const uint16_t fetched = FetchedBytes(c, x);
  const CPU286::EffectiveAddressInfo info = EffectiveAddress(c, x, m);
  FetchedBytes(c, x) = fetched;
  CheckOperand(c, x, m, info, size, access);
  return info;
}

// The frame's notes of a plain real-mode step as the out-of-line routines take them, for the
// rare paths that reach them: ea_cache, which such a step leaves alone, is cleared, and the
// fetched-byte count is the step's.
inline StepContext GeneralContext(CPU286& c, const RealStepContext& x) {
  c.ea_cache.valid = false;
  c.step_fetched_bytes = x.fetched;
  StepContext s;
  s.start_ip = x.start_ip;
  s.opcode = x.opcode;
  s.start_cs = x.start_cs;
  s.rep_kind = x.rep_kind;
  s.continuation = x.continuation;
  s.seg = x.seg;
  s.after_transfer = x.after_transfer;
  return s;
}

// ---- Stack ---------------------------------------------------------------------------------

inline uint32_t StackBase(const CPU286& c) {
  return c.ss_cache.valid ? c.ss_cache.base : uint32_t{c.ss} << 4;
}

// Whether `size` bytes at stack offset `offset` lie inside SS; always true in real mode and
// with an invalid SS cache. An offset past FFFFh (SP + k not wrapped) never fits.
inline bool StackRangeWithinLimit(const CPU286& c, uint32_t offset, uint32_t size) {
  if (!Protected(c) || !c.ss_cache.valid) return true;
  const uint32_t last = offset + size - 1;
  if (last > 0xFFFF) return false;
  if ((c.ss_cache.access & kExpandDownMask) == kExpandDownData) return offset > c.ss_cache.limit;
  return c.ss_cache.limit >= last;
}

// A stack word is two byte accesses at base + offset and base + offset + 1: it does not wrap
// inside the segment.
inline uint16_t ReadStackWord(CPU286& c, uint32_t offset) {
  return c.bus_->Read16(StackBase(c) + offset);
}
inline void WriteStackWord(CPU286& c, uint16_t offset, uint16_t value) {
  c.bus_->Write16(StackBase(c) + offset, value);
}

// The pop at SS:SP and the push at SS:SP - 2 of a handler, in the RAM array when the frame has
// checked that word.
template <typename X>
inline uint16_t PopWord(CPU286& c, const X&) {
  if constexpr (kKnows<X>(kStackPopInRam)) return ReadRam<uint16_t>(StackBase(c) + c.sp);
  return ReadStackWord(c, c.sp);
}
template <typename X>
inline void WritePushedWord(CPU286& c, const X&, uint16_t top, uint16_t value) {
  if constexpr (kKnows<X>(kStackPushInRam)) {
    WriteRam<uint16_t>(StackBase(c) + top, value);
  } else {
    WriteStackWord(c, top, value);
  }
}

// The frame's checks of the stack words a push writes and a pop reads.
inline bool PushedWordInRam(const CPU286& c) {
  return Bus::IsDirect(StackBase(c) + static_cast<uint16_t>(c.sp - 2), 2);
}
inline bool PoppedWordInRam(const CPU286& c) { return Bus::IsDirect(StackBase(c) + c.sp, 2); }

template <typename X>
inline bool StackRangeWithinLimit(const CPU286& c, const X& x, uint32_t offset, uint32_t size) {
  return !Protected(c, x) || StackRangeWithinLimit(c, offset, size);
}

// #SS(0) at the instruction: a stack word outside the limit of SS.
[[gnu::cold]] void RaiseStackFault(CPU286& c, const StepContext& x);
inline void RaiseStackFault(CPU286& c, const RealStepContext& x) {
  RaiseStackFault(c, GeneralContext(c, x));
}

// PUSH with the stack-word test: nothing changes when it fails.
template <typename X>
inline bool PushChecked(CPU286& c, const X& x, uint16_t value) {
  const uint16_t top = static_cast<uint16_t>(c.sp - 2);
  if (!StackRangeWithinLimit(c, x, top, 2)) [[unlikely]] {
    RaiseStackFault(c, x);
    return false;
  }
  WritePushedWord(c, x, top, value);
  c.sp = top;
  return true;
}

// A push whose room the instruction has already tested (ENTER).
inline void PushUnchecked(CPU286& c, uint16_t value) {
  c.sp = static_cast<uint16_t>(c.sp - 2);
  WriteStackWord(c, c.sp, value);
}

// A pop's stack-word test: nothing changes when it fails.
template <typename X>
inline bool PopReady(CPU286& c, const X& x) {
  if (!StackRangeWithinLimit(c, x, c.sp, 2)) [[unlikely]] {
    RaiseStackFault(c, x);
    return false;
  }
  return true;
}

// ---- Shared services of the handlers -------------------------------------------------------

// A selector whose RPL is numerically above the CPL (a return to an outer level).
inline bool IsOuterLevelSelector(const CPU286& c, uint16_t selector) {
  return Protected(c) && (selector & 3) > c.CurrentCpl();
}

// Records the repeated string instruction of this step so that the next step continues it.
inline void MarkRepInProgress(CPU286& c, bool continuation, uint16_t start_cs, uint16_t start_ip,
                              uint8_t opcode, uint8_t rep_kind) {
  c.rep_active = true;
  if (continuation) return;  // the record already names this instruction
  c.rep_cs = start_cs;
  c.rep_ip = start_ip;
  c.rep_opcode = opcode;
  c.rep_kind = rep_kind;
}
template <typename X>
inline void MarkRepInProgress(CPU286& c, const X& x) {
  MarkRepInProgress(c, x.continuation, x.start_cs, x.start_ip, x.opcode, x.rep_kind);
}

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Winvalid-offsetof"
static_assert(offsetof(CPU286, ip) == offsetof(CPU286, cs) + 2);
static_assert(offsetof(CPU286, rep_kind) == offsetof(CPU286, rep_active) + 1 &&
              offsetof(CPU286, rep_cs) == offsetof(CPU286, rep_active) + 2 &&
              offsetof(CPU286, rep_ip) == offsetof(CPU286, rep_active) + 4 &&
              offsetof(CPU286, rep_opcode) == offsetof(CPU286, rep_active) + 6);
#pragma GCC diagnostic pop

// CS:IP as one word, CS in the low half, read at once from the two registers side by side.
inline uint32_t CodeAddress(const CPU286& c) {
  uint32_t cs_ip;
  __builtin_memcpy(&cs_ip, &c.cs, sizeof cs_ip);
  return cs_ip;
}
inline uint32_t CodeAddress(uint16_t cs, uint16_t ip) { return cs | uint32_t{ip} << 16; }

// Whether the instruction at `cs_ip` (CodeAddress) with this opcode and repeat kind continues
// the one that rep_* records.
inline bool ContinuesRepeatedString(const CPU286& c, uint32_t cs_ip, uint8_t opcode,
                                    uint8_t rep_kind) {
  uint64_t record;
  __builtin_memcpy(&record, &c.rep_active, sizeof record);
  const uint64_t wanted =
      1 | uint64_t{rep_kind} << 8 | uint64_t{cs_ip} << 16 | uint64_t{opcode} << 48;
  return (record & 0x00FF'FFFF'FFFF'FFFFull) == wanted;  // the eighth byte is not the record's
}

// #UD for a one-byte opcode (the second-byte value recorded is FFh).
[[gnu::cold]] void RaiseInvalidOpcode(CPU286& c, const StepContext& x);
inline void RaiseInvalidOpcode(CPU286& c, const RealStepContext& x) {
  RaiseInvalidOpcode(c, GeneralContext(c, x));
}

// Loads CS:IP from a real-mode far pointer (cache base CS * 16, limit FFFFh, access 9Bh).
inline void LoadRealModeCs(CPU286& c, uint16_t selector, uint16_t offset) {
  c.LoadRealModeCodeSegment(selector);
  c.ip = offset;
}

// A near transfer's target: in protected mode an offset beyond the CS limit raises #GP(0) at
// the transferring instruction, before it changes anything.
[[gnu::cold]] void RaiseNearTargetFault(CPU286& c, const StepContext& x);
inline void RaiseNearTargetFault(CPU286& c, const RealStepContext& x) {
  RaiseNearTargetFault(c, GeneralContext(c, x));
}
template <typename X>
inline bool NearTargetFits(CPU286& c, const X& x, uint16_t target) {
  if (Protected(c, x) && target > c.cs_cache.limit) [[unlikely]] {
    RaiseNearTargetFault(c, x);
    return false;
  }
  return true;
}

}  // namespace quarnix::core::exec
