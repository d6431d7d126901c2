// Raising exceptions: the fault record, escalation to a double fault and to shutdown, the thin
// raisers, software interrupts, #UD and INT 7, and the operand-access faults.

#include "core/cpu286.h"
#include "core/cpu286_internal.h"

namespace quarnix::core {

namespace {

using Kind = CPU286::DeliveryKind;
using Status = CPU286::DeliveryStatus;

// IDT limit that holds entry 7 (7 * 8 + 7).
constexpr uint16_t kIdtLimitForVector7 = 0x3F;
constexpr uint32_t kInvalidLoopAlertStreak = 1024;

// BIOS data area words read by the shutdown fallback.
constexpr uint32_t kBdaRestartPointer = 0x467;  // 0040:0067, offset then segment
constexpr uint32_t kBdaResetFlag = 0x472;       // 0040:0072
constexpr uint16_t kWarmRestartFlag = 0x1234;

}  // namespace

void CPU286::RestoreFaultingInstruction(uint16_t /*fault_cs*/, uint16_t fault_ip) {
  // Every check that faults comes before the instruction loads CS, so CS is still the
  // instruction's own: only IP goes back.
  ip = fault_ip;
}

void CPU286::RecordFault(uint8_t vector, uint16_t error_code, bool has_error_code,
                         uint16_t fault_cs, uint16_t fault_ip, uint8_t opcode) {
  CPUState& s = state_;
  ++s.fault_count;
  s.last_fault_vector = vector;
  s.last_fault_error_code = error_code;
  s.last_fault_cs = fault_cs;
  s.last_fault_ip = fault_ip;
  s.last_fault_opcode = opcode;
  s.last_fault_pushes_error_code = has_error_code;
  s.last_fault_delivery_failed = false;
  s.last_fault_shutdown = false;
}

void CPU286::RaiseProtectedFaultFromStep(uint8_t vector, uint16_t error_code, bool has_error_code,
                                         const char* /*reason*/, uint16_t fault_cs,
                                         uint16_t fault_ip, uint8_t opcode) {
  const uint8_t old_cpl = CurrentCpl();
  RestoreFaultingInstruction(fault_cs, fault_ip);
  RecordFault(vector, error_code, has_error_code, fault_cs, fault_ip, opcode);
  // Real mode pushes no error code; its vector table has a limit too.
  DeliveryResult result = DeliverInterruptVector(
      vector, error_code, has_error_code, Kind::Exception, old_cpl, fault_cs, fault_ip, opcode);
  if (result.status == Status::Delivered) {
    step_delivery_cycles = result.cycles;
    step_control_transfer = true;
    return;
  }
  if (result.status == Status::FaultRaised) return;

  state_.last_fault_delivery_failed = true;
  if (vector == kVectorDoubleFault || double_fault_pending) {
    Shutdown(false);
    return;
  }
  // The double fault: vector 8 with error code 0; CS:IP are not restored again.
  double_fault_pending = true;
  result = DeliverInterruptVector(kVectorDoubleFault, 0, true, Kind::DoubleFault, old_cpl, fault_cs,
                                  fault_ip, opcode);
  double_fault_pending = false;
  if (result.status == Status::Delivered) {
    step_delivery_cycles = result.cycles;
    step_control_transfer = true;
    return;
  }
  Shutdown(true);
}

void CPU286::Shutdown(bool after_double_fault) {
  if (after_double_fault) state_.last_fault_delivery_failed = true;
  state_.last_fault_shutdown = true;
  RestartAfterShutdown();
  double_fault_pending = false;
  // The step that shut down ends here (Step's epilogue reads the mark), and so does a run of
  // steps: the machine counts the tick that charged no clock as one.
  step_delivery_cycles = kStepShutdown;
  run_clock_limit = 0;
}

void CPU286::RestartAfterShutdown() {
  if (shutdown_hook != nullptr && shutdown_hook(this, shutdown_hook_ctx)) return;
  // The PC/AT restart convention of the BIOS data area.
  const uint16_t reset_flag =
      static_cast<uint16_t>(bus_->Read8(kBdaResetFlag) | bus_->Read8(kBdaResetFlag + 1) << 8);
  bool restart_pointer_set = false;
  for (uint32_t i = 0; i < 4; ++i) {
    if (bus_->Read8(kBdaRestartPointer + i) != 0) restart_pointer_set = true;
  }
  if (restart_pointer_set) {
    CPU286::Reset();
    return;
  }
  if (reset_flag == kWarmRestartFlag) {
    WarmRestart();
    return;
  }
  halted = true;
}

void CPU286::WarmRestart() {
  // Real mode at the reset vector F000:FFF0; general registers, segment selectors, flags, LDTR,
  // TR and the halted state stay as they are. Nothing of the run before it carries over into
  // the steps after it: not the record of a repeated string, an interrupt inhibit, interrupts
  // queued for the old run, nor its pending fetched-byte charge.
  LogAndClearSwIntFrames("WarmRestart");
  ClearStepState();
  msw = 0xFFF0;
  LoadRealModeCodeSegment(0xF000);
  ip = 0xFFF0;
  ss_cache = ds_cache = es_cache = SegDescCache{};
  gdtr = idtr = tss_cache = DescTableReg{};
  ldt_cache = kNoLdt;
  double_fault_pending = false;
}

void CPU286::RaiseProtectedModeFaultStep(uint8_t vector, uint16_t error_code, bool has_error_code,
                                         const char* reason, uint16_t fault_cs, uint16_t fault_ip,
                                         uint8_t opcode) {
  RaiseProtectedFaultFromStep(vector, error_code, has_error_code, reason, fault_cs, fault_ip,
                              opcode);
}

void CPU286::RaiseInvalidTssStep(uint16_t error_code, uint16_t fault_cs, uint16_t fault_ip,
                                 uint8_t opcode) {
  RaiseProtectedFaultFromStep(kVectorTS, error_code, true, "TS", fault_cs, fault_ip, opcode);
}

void CPU286::RaiseSegmentNotPresentStep(uint16_t error_code, uint16_t fault_cs, uint16_t fault_ip,
                                        uint8_t opcode) {
  RaiseProtectedFaultFromStep(kVectorNP, error_code, true, "NP", fault_cs, fault_ip, opcode);
}

void CPU286::RaiseStackFaultStep(uint16_t error_code, uint16_t fault_cs, uint16_t fault_ip,
                                 uint8_t opcode) {
  RaiseProtectedFaultFromStep(kVectorSS, error_code, true, "SS", fault_cs, fault_ip, opcode);
}

void CPU286::RaiseGeneralProtectionStep(uint16_t error_code, uint16_t fault_cs, uint16_t fault_ip,
                                        uint8_t opcode) {
  RaiseProtectedFaultFromStep(kVectorGP, error_code, true, "GP", fault_cs, fault_ip, opcode);
}

void CPU286::RaiseCodeLimitFault(uint16_t fault_cs, uint16_t fault_ip, uint8_t opcode) {
  RaiseGeneralProtectionStep(0, fault_cs, fault_ip, opcode);
}

void CPU286::RaiseDataAccessFault(const StepDataSegmentInfo& segment, uint16_t fault_cs,
                                  uint16_t fault_ip, uint8_t opcode) {
  if (segment.is_stack) {
    RaiseStackFaultStep(0, fault_cs, fault_ip, opcode);
  } else {
    RaiseGeneralProtectionStep(0, fault_cs, fault_ip, opcode);
  }
  throw StepDataAccessFaultAbort{};
}

uint64_t CPU286::DeliverSoftwareInterrupt(uint8_t vector) {
  // The fault context is the INT instruction as Step recorded it.
  const uint16_t fault_cs = state_.last_cs;
  const uint16_t fault_ip = state_.last_ip;
  const uint8_t opcode = state_.last_opcode;
  const DeliveryResult result = DeliverInterruptVector(vector, 0, false, Kind::Software,
                                                       CurrentCpl(), fault_cs, fault_ip, opcode);
  if (result.status != Status::Delivered) return 0;
  step_control_transfer = true;
  return result.cycles;
}

void CPU286::RaiseInvalidOpcodeStep(uint8_t opcode, uint8_t second_byte, uint16_t fault_cs,
                                    uint16_t fault_ip, uint8_t fault_opcode) {
  CPUState& s = state_;
  ++s.invalid_fault_count;
  const uint8_t ext = opcode == 0x0F ? second_byte : 0xFF;
  if (fault_cs == s.invalid_last_cs && fault_ip == s.invalid_last_ip &&
      opcode == s.invalid_last_opcode && ext == s.invalid_last_0f_ext) {
    if (s.invalid_same_ip_streak != UINT32_MAX) {
      ++s.invalid_same_ip_streak;
      if (s.invalid_same_ip_streak == kInvalidLoopAlertStreak) ++s.invalid_loop_alerts;
    }
  } else {
    s.invalid_same_ip_streak = 1;
  }
  s.invalid_last_cs = fault_cs;
  s.invalid_last_ip = fault_ip;
  s.invalid_last_opcode = opcode;
  s.invalid_last_0f_ext = ext;

  RestoreFaultingInstruction(fault_cs, fault_ip);
  if (msw & 1) {
    RaiseProtectedFaultFromStep(kVectorInvalidOpcode, 0, false, "UD", fault_cs, fault_ip,
                                fault_opcode);
    return;
  }
  // Real mode: recorded and delivered, but no delivery clocks and no control transfer.
  RecordFault(kVectorInvalidOpcode, 0, false, fault_cs, fault_ip, opcode);
  DeliverRealModeVector(kVectorInvalidOpcode);
}

void CPU286::RaiseNpxInterrupt7Step(uint16_t fault_cs, uint16_t fault_ip) {
  RestoreFaultingInstruction(fault_cs, fault_ip);
  if (!(msw & 1) || idtr.limit < kIdtLimitForVector7) {
    DeliverRealModeVector(kVectorNoCoprocessor);
    return;
  }
  DeliverInterruptVector(kVectorNoCoprocessor, 0, false, Kind::Quiet, 0, fault_cs, fault_ip, 0);
}

void CPU286::MarkUnknownOpcodeStep(uint8_t /*opcode*/, uint8_t /*second_byte*/) {}

}  // namespace quarnix::core
