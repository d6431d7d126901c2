// External interrupts, exceptions raised at the current CS:IP, and the error-code encoders.

#include "core/cpu286.h"

namespace quarnix::core {

namespace {

// Clocks of an accepted external interrupt that raised an exception or was refused.
constexpr uint64_t kRefusedExternalCycles = 8;

}  // namespace

uint64_t CPU286::HandleExternalInterrupt(uint8_t vector) {
  // The return address is the instruction that would have run next; opcode 0.
  const DeliveryResult result =
      DeliverInterruptVector(vector, 0, false, DeliveryKind::External, 0, cs, ip, 0);
  if (result.status != DeliveryStatus::Delivered) {
    return step_delivery_cycles == kStepShutdown ? 0 : kRefusedExternalCycles;
  }
  step_control_transfer = true;
  return result.cycles;
}

void CPU286::RaiseProtectedFaultFromCurrentContext(uint8_t vector, uint16_t error_code,
                                                   bool has_error_code) {
  if (msw & 1) {
    RaiseProtectedFaultFromStep(vector, error_code, has_error_code, "CURR", cs, ip, 0);
    return;
  }
  // Real mode: delivered at the current CS:IP; nothing recorded, no clocks charged.
  DeliverRealModeVector(vector);
}

uint16_t CPU286::EncodeSelectorFaultErrorCode(uint16_t selector, bool ext, bool idt) const {
  return static_cast<uint16_t>((selector & 0xFFFC) | (idt ? 2 : 0) | (ext ? 1 : 0));
}

uint16_t CPU286::EncodeIdtVectorFaultErrorCode(uint8_t vector, bool ext) const {
  return static_cast<uint16_t>(uint16_t{vector} * 8 | 2 | (ext ? 1 : 0));
}

uint16_t CPU286::EncodeExternalFaultErrorCodeOnly(bool ext) const { return ext ? 1 : 0; }

}  // namespace quarnix::core
