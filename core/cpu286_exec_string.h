#pragma once

// String instructions INS OUTS MOVS CMPS STOS LODS SCAS, byte and word, with and without a
// repeat prefix. A repeated instruction performs one element per step: while work remains IP
// goes back to the instruction's first byte and rep_* records it, so that the frame can accept
// an interrupt or take a single-step trap between two elements.

#include "core/cpu286_exec.h"

namespace quarnix::core::exec {

enum class StringKind : uint8_t { Ins, Outs, Movs, Cmps, Stos, Lods, Scas };

// Clocks of one step (the whole instruction count, including the frame's last clock).
struct StringClocks {
  unsigned no_prefix;
  unsigned zero_count;
  unsigned zero_count_continuation;
  unsigned first_iteration;
  unsigned later_iteration;
};

constexpr StringClocks ClocksOf(StringKind kind) {
  switch (kind) {
    case StringKind::Cmps:
      return {8, 5, 1, 14, 9};
    case StringKind::Stos:
      return {3, 4, 1, 7, 3};
    case StringKind::Lods:
      return {5, 1, 1, 4, 4};
    case StringKind::Scas:
      return {7, 5, 1, 13, 8};
    default:
      return {5, 4, 1, 8, 4};  // MOVS, INS, OUTS
  }
}

constexpr StringKind KindOf(uint8_t opcode) {
  switch (opcode & 0xFE) {
    case 0x6C:
      return StringKind::Ins;
    case 0x6E:
      return StringKind::Outs;
    case 0xA4:
      return StringKind::Movs;
    case 0xA6:
      return StringKind::Cmps;
    case 0xAA:
      return StringKind::Stos;
    case 0xAC:
      return StringKind::Lods;
    default:
      return StringKind::Scas;
  }
}

// Where the element of a string instruction reads and writes: the source at segment:SI (DS
// unless overridden), the destination at ES:DI, which takes no override.
inline uint32_t StringSource(const CPU286& c, int segment_override) {
  return c.EffectiveSegmentBase(segment_override, false) + c.si;
}
inline uint32_t StringDestination(const CPU286& c) {
  return (c.es_cache.valid ? c.es_cache.base : uint32_t{c.es} << 4) + c.di;
}

// Guest memory through the bus, for the operands of one element.
struct BusOperands {
  Bus* bus;
  template <typename T>
  T Read(uint32_t at) const {
    if constexpr (sizeof(T) == 1) {
      return bus->Read8(at);
    } else {
      return bus->Read16(at);
    }
  }
  template <typename T>
  void Write(uint32_t at, T value) const {
    if constexpr (sizeof(T) == 1) {
      bus->Write8(at, value);
    } else {
      bus->Write16(at, value);
    }
  }
};

// Guest memory straight in the RAM array, for operands that Bus::IsDirect has admitted.
struct DirectOperands {
  template <typename T>
  T Read(uint32_t at) const {
    T value;
    __builtin_memcpy(&value, PhysicalMemory::data_ + at, sizeof(T));
    return value;
  }
  template <typename T>
  void Write(uint32_t at, T value) const {
    __builtin_memcpy(PhysicalMemory::data_ + at, &value, sizeof(T));
  }
};

// One element in real mode, where no segment check can fail: the same data movement, flags
// and index steps as the core's checked element routines, without the call.
template <StringKind Kind, typename T, typename Operands>
inline void RealModeElementAt(CPU286& c, uint32_t source, uint32_t destination, Operands memory) {
  const uint16_t delta = c.df ? static_cast<uint16_t>(-int{sizeof(T)}) : sizeof(T);
  if constexpr (Kind == StringKind::Movs) {
    memory.Write(destination, memory.template Read<T>(source));
  } else if constexpr (Kind == StringKind::Cmps) {
    const T a = memory.template Read<T>(source);
    SubWithFlags<T>(c, a, memory.template Read<T>(destination), 0);
  } else if constexpr (Kind == StringKind::Stos) {
    memory.Write(destination, Reg<T>(c, 0));
  } else if constexpr (Kind == StringKind::Lods) {
    Reg<T>(c, 0) = memory.template Read<T>(source);
  } else {
    SubWithFlags<T>(c, Reg<T>(c, 0), memory.template Read<T>(destination), 0);
  }
  if constexpr (Kind == StringKind::Movs || Kind == StringKind::Cmps || Kind == StringKind::Lods) {
    c.si = static_cast<uint16_t>(c.si + delta);
  }
  if constexpr (Kind != StringKind::Lods) c.di = static_cast<uint16_t>(c.di + delta);
}

template <StringKind Kind, typename T>
inline void RealModeElement(CPU286& c, int segment_override) {
  RealModeElementAt<Kind, T>(c, StringSource(c, segment_override), StringDestination(c),
                             BusOperands{c.bus_});
}

// One element through the core's checked routine (protected mode, and INS and OUTS always);
// a segment fault is delivered there and thrown past the handler.
template <StringKind Kind, bool Word, typename X>
inline void CheckedElement(CPU286& c, const X& x) {
  const uint16_t cs = x.start_cs;
  const uint16_t ip = x.start_ip;
  const uint8_t op = x.opcode;
  switch (Kind) {
    case StringKind::Ins:
      Word ? c.Ins16CheckedStep(cs, ip, op) : c.Ins8CheckedStep(cs, ip, op);
      break;
    case StringKind::Outs:
      Word ? c.Outs16CheckedStep(x.seg, cs, ip, op) : c.Outs8CheckedStep(x.seg, cs, ip, op);
      break;
    case StringKind::Movs:
      Word ? c.Movs16CheckedStep(x.seg, cs, ip, op) : c.Movs8CheckedStep(x.seg, cs, ip, op);
      break;
    case StringKind::Cmps:
      Word ? c.Cmps16CheckedStep(x.seg, cs, ip, op) : c.Cmps8CheckedStep(x.seg, cs, ip, op);
      break;
    case StringKind::Stos:
      Word ? c.Stos16CheckedStep(cs, ip, op) : c.Stos8CheckedStep(cs, ip, op);
      break;
    case StringKind::Lods:
      Word ? c.Lods16CheckedStep(x.seg, cs, ip, op) : c.Lods8CheckedStep(x.seg, cs, ip, op);
      break;
    case StringKind::Scas:
      Word ? c.Scas16CheckedStep(cs, ip, op) : c.Scas8CheckedStep(cs, ip, op);
      break;
  }
}

template <StringKind Kind, bool Word, typename X>
inline void Element(CPU286& c, const X& x) {
  constexpr bool kPortless = Kind != StringKind::Ins && Kind != StringKind::Outs;
  if (kPortless && !Protected(c, x)) {
    using T = std::conditional_t<Word, uint16_t, uint8_t>;
    RealModeElement<Kind, T>(c, x.seg);
  } else {
    CheckedElement<Kind, Word>(c, x);
  }
}

// After an element of a repeated instruction: CX counts it; true while more elements are due.
template <StringKind Kind>
inline bool CountElement(CPU286& c, uint8_t rep_kind) {
  c.cx = static_cast<uint16_t>(c.cx - 1);
  bool more = c.cx != 0;
  if constexpr (Kind == StringKind::Cmps || Kind == StringKind::Scas) {
    // F3h repeats while equal (REPE), F2h while not equal (REPNE).
    more = more && (c.zf == (rep_kind == 1));
  }
  return more;
}

template <uint8_t Opcode, typename X>
[[gnu::flatten]] void StringInstruction(CPU286& c, X& x) {
  constexpr StringKind kKind = KindOf(Opcode);
  constexpr bool kWord = (Opcode & 1) != 0;
  constexpr StringClocks kClocks = ClocksOf(kKind);
  if constexpr (kKind == StringKind::Ins || kKind == StringKind::Outs) {
    // The I/O privilege test comes first, in every step of a repeated INS or OUTS.
    if (Protected(c, x) && c.iopl < c.CurrentCpl()) {
      c.RaiseGeneralProtectionStep(0, x.start_cs, x.start_ip, x.opcode);
      return;
    }
  }
  if (x.rep_kind == 0) {
    Element<kKind, kWord>(c, x);
    Charge(c, kClocks.no_prefix);
    return;
  }
  if (c.cx == 0) {
    Charge(c, x.continuation ? kClocks.zero_count_continuation : kClocks.zero_count);
    return;
  }
  Element<kKind, kWord>(c, x);
  if (CountElement<kKind>(c, x.rep_kind)) {
    c.ip = x.start_ip;
    if constexpr (kKind != StringKind::Lods) MarkRepInProgress(c, x);
  }
  Charge(c, x.continuation ? kClocks.later_iteration : kClocks.first_iteration);
}

}  // namespace quarnix::core::exec
