#pragma once

// Flag and processor-control instructions (PUSHF, POPF, CLC, STC, CMC, CLD, STD, CLI, STI,
// HLT, SALC) and the port instructions IN and OUT.

#include "core/cpu286_exec.h"

namespace quarnix::core::exec {

template <typename X>
[[gnu::flatten]] void Pushf(CPU286& c, X& x) {
  if (!PushChecked(c, x, c.BuildFlagsImage())) return;
  Charge(c, 3);
}

// What the privilege rules forbid POPF to change is silently kept: real mode keeps IOPL and
// NT; protected mode loads IF only when CPL <= IOPL and IOPL only at CPL 0.
template <typename X>
[[gnu::flatten]] void Popf(CPU286& c, X& x) {
  if (!PopReady(c, x)) return;
  const uint16_t image = PopWord(c, x);
  c.sp = static_cast<uint16_t>(c.sp + 2);
  uint16_t load = kFlagsArithmeticAndControl | kFlagIf;
  if (Protected(c, x)) {
    const uint8_t cpl = c.CurrentCpl();
    load |= kFlagNt;
    if (cpl > c.iopl) load &= static_cast<uint16_t>(~kFlagIf);
    if (cpl == 0) load |= kFlagsIopl;
  }
  c.ApplyFlagsImage(static_cast<uint16_t>((c.BuildFlagsImage() & ~load) | (image & load)));
  Charge(c, 5);
}

template <typename X>
[[gnu::flatten]] void Clc(CPU286& c, X&) {
  c.cf = 0;
  Charge(c, 2);
}
template <typename X>
[[gnu::flatten]] void Stc(CPU286& c, X&) {
  c.cf = 1;
  Charge(c, 2);
}
template <typename X>
[[gnu::flatten]] void Cmc(CPU286& c, X&) {
  c.cf ^= 1;
  Charge(c, 2);
}
template <typename X>
[[gnu::flatten]] void Cld(CPU286& c, X&) {
  c.df = 0;
  Charge(c, 2);
}
template <typename X>
[[gnu::flatten]] void Std(CPU286& c, X&) {
  c.df = 1;
  Charge(c, 2);
}
// CLI and STI need CPL <= IOPL in protected mode, else #GP(0).
[[gnu::cold]] void RaiseInterruptFlagFault(CPU286& c, const StepContext& x);
inline void RaiseInterruptFlagFault(CPU286& c, const RealStepContext& x) {
  RaiseInterruptFlagFault(c, GeneralContext(c, x));
}
template <typename X>
inline bool InterruptFlagAllowed(CPU286& c, const X& x) {
  if (Protected(c, x) && c.CurrentCpl() > c.iopl) [[unlikely]] {
    RaiseInterruptFlagFault(c, x);
    return false;
  }
  return true;
}

template <typename X>
[[gnu::flatten]] void Cli(CPU286& c, X& x) {
  if (!InterruptFlagAllowed(c, x)) return;
  c.if_flag = 0;
  Charge(c, 3);
}
// STI holds off interrupts (and the single-step trap) for one more instruction.
template <typename X>
[[gnu::flatten]] void Sti(CPU286& c, X& x) {
  if (!InterruptFlagAllowed(c, x)) return;
  c.if_flag = 1;
  c.interrupt_inhibit = 1;
  Charge(c, 2);
}

// IP already points past the HLT, so the interrupt that ends the halt returns after it.
template <typename X>
[[gnu::flatten]] void Hlt(CPU286& c, X& x) {
  if (Protected(c, x) && c.CurrentCpl() != 0) {
    c.RaiseProtectedFaultFromStep(13, 0, true, "GP", x.start_cs, x.start_ip, x.opcode);
    return;
  }
  c.halted = true;
  Charge(c, 2);
}

// D6h: AL = FFh when CF is set, else 00h.
template <typename X>
[[gnu::flatten]] void Salc(CPU286& c, X&) {
  Al(c) = c.cf ? 0xFF : 0x00;
}

// E4h-E7h (port imm8) and ECh-EFh (port DX). The bus ports are 8 bits wide: a word is the
// port and then port + 1, low byte first.
template <uint8_t Opcode, typename X>
[[gnu::flatten]] void PortInOut(CPU286& c, X& x) {
  constexpr bool kWord = (Opcode & 1) != 0;
  constexpr bool kOut = (Opcode & 2) != 0;
  if (Protected(c, x) && c.iopl < c.CurrentCpl()) {
    // Before any port is touched or traced.
    c.RaiseProtectedFaultFromStep(13, 0, true, "GP", x.start_cs, x.start_ip, x.opcode);
    return;
  }
  uint16_t port = c.dx;
  if constexpr (Opcode < 0xE8) {
    uint8_t immediate;
    if (!Fetch8(c, x, immediate)) return;
    port = immediate;
  }
  const auto next_port = static_cast<uint16_t>(port + 1);
  if constexpr (kOut) {
    c.bus_->PioWrite(port, Al(c));
    if constexpr (kWord) c.bus_->PioWrite(next_port, Ah(c));
    Charge(c, 3);
  } else {
    const uint8_t low = c.bus_->PioRead(port);
    if constexpr (kWord) {
      const uint8_t high = c.bus_->PioRead(next_port);
      c.ax = static_cast<uint16_t>(low | (high << 8));
    } else {
      Al(c) = low;
    }
    Charge(c, 5);
  }
}

}  // namespace quarnix::core::exec
