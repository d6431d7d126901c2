#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <deque>

#include "core/bus.h"
#include "core/cpu286_parity.h"
#include "core/export.h"

namespace quarnix::core {

// Counters and last-event records of the CPU. Field names are the keys under which the probe,
// the remote-control replies and the debugger print them.
struct QUARNIX_FRONTEND_API CPUState {
  uint64_t instruction_seq = 0;
  uint64_t cycles = 0;
  uint32_t irq_count = 0;   // never written after construction
  uint8_t last_irq = 0xFF;  // never written after construction
  uint16_t last_cs = 0;
  uint16_t last_ip = 0;
  uint8_t last_opcode = 0;
  uint64_t unknown_opcode_count = 0;   // never written after construction
  uint16_t last_unknown_cs = 0;        // never written after construction
  uint16_t last_unknown_ip = 0;        // never written after construction
  uint8_t last_unknown_opcode = 0;     // never written after construction
  uint8_t last_unknown_0f_ext = 0xFF;  // never written after construction
  uint64_t unknown_0f_count = 0;       // never written after construction
  uint32_t pending_irq_count = 0;      // never written after construction
  uint64_t sw_int_count = 0;
  uint8_t last_sw_int_vector = 0;
  uint16_t last_sw_int_cs = 0;
  uint16_t last_sw_int_ip = 0;
  uint16_t last_sw_int_target_cs = 0;
  uint16_t last_sw_int_target_ip = 0;
  bool last_sw_int_hooked = false;
  uint64_t last_sw_int_return_seq = 0;
  uint8_t last_sw_int_return_vector = 0;
  uint16_t last_sw_int_return_caller_cs = 0;
  uint16_t last_sw_int_return_caller_ip = 0;
  uint16_t last_sw_int_return_resume_cs = 0;
  uint16_t last_sw_int_return_resume_ip = 0;
  uint16_t last_sw_int_return_target_cs = 0;
  uint16_t last_sw_int_return_target_ip = 0;
  uint16_t last_sw_int_return_handler_cs = 0;
  uint16_t last_sw_int_return_handler_ip = 0;
  uint64_t fault_count = 0;
  uint8_t last_fault_vector = 0xFF;
  uint16_t last_fault_error_code = 0;
  uint16_t last_fault_cs = 0;
  uint16_t last_fault_ip = 0;
  uint8_t last_fault_opcode = 0;
  bool last_fault_pushes_error_code = false;
  bool last_fault_delivery_failed = false;
  bool last_fault_shutdown = false;
  uint64_t invalid_fault_count = 0;
  uint16_t invalid_last_cs = 0;
  uint16_t invalid_last_ip = 0;
  uint8_t invalid_last_opcode = 0;
  uint8_t invalid_last_0f_ext = 0xFF;
  uint32_t invalid_same_ip_streak = 0;
  uint64_t invalid_loop_alerts = 0;
};

// A ModRM byte split into its fields; mod 3 names a register, any other mod a memory operand.
struct ModRM {
  uint8_t mod = 0;
  uint8_t reg = 0;
  uint8_t rm = 0;

  static constexpr ModRM Split(uint8_t byte) {
    return ModRM{static_cast<uint8_t>(byte >> 6), static_cast<uint8_t>((byte >> 3) & 7),
                 static_cast<uint8_t>(byte & 7)};
  }
};

// Polymorphic base of the CPU; virtual operations in slot order.
class QUARNIX_FRONTEND_API CPUCommon {
 public:
  virtual ~CPUCommon() = default;
  virtual void Reset() = 0;
  virtual void Step() = 0;
  virtual CPUState state() const = 0;
  virtual void InjectInterrupt(uint8_t vector) = 0;
};

// The emulated Intel 80286. Every data member is public: instruction execution, the routines
// below and the machine's BIOS services read and write them directly.
//
// Routines whose names end in Step take the CS and IP of the first byte (first prefix) of the
// instruction being executed and its opcode byte, and use them only to report a fault there.
// A routine that finds a fault delivers it first and then reports it: the fetches, loaders and
// transfer checks return false, the operand and string-element routines throw
// StepDataAccessFaultAbort, and the raisers return normally.
class QUARNIX_FRONTEND_API __attribute__((aligned(64))) CPU286 final : public CPUCommon {
 public:
  // ---- Nested types ----------------------------------------------------------------------

  // The hidden part of a segment register. While `valid` is false the base is taken as the
  // selector times 16.
  struct SegDescCache {
    uint32_t base = 0;
    uint16_t limit = 0xFFFF;
    uint8_t access = 0;  // bit 7 P, bits 6-5 DPL, bit 4 S, bits 3-0 type
    bool valid = false;
  };

  // GDTR, IDTR and the caches of the current LDT and TSS.
  struct DescTableReg {
    uint32_t base = 0;
    uint16_t limit = 0xFFFF;
  };

  // One software interrupt in progress.
  struct SwIntFrame {
    uint8_t vector = 0;
    uint16_t caller_cs = 0;  // first byte of the INT instruction
    uint16_t caller_ip = 0;
    uint16_t resume_cs = 0;  // return address the handler must come back to
    uint16_t resume_ip = 0;
    uint16_t target_cs = 0;  // the handler
    uint16_t target_ip = 0;
  };

  // True: the host served the software interrupt and execution goes on at cs:ip.
  using InterruptHook = bool (*)(uint8_t vector, CPU286* cpu, void* context);
  // True: the machine has set the CPU up to continue after a shutdown.
  using ShutdownHook = bool (*)(CPU286* cpu, void* context);
  // Asked when Step accepts a queued vector: true when the interrupt controller still raises
  // the request behind it; false withdraws it (it was masked while IF was clear), and the step
  // goes on with the next instruction.
  using AcknowledgeHook = bool (*)(uint8_t vector, void* context);

  // The address of one memory operand.
  struct EffectiveAddressInfo {
    uint32_t segment_base = 0;
    uint16_t offset = 0;  // wrapped to 16 bits
    uint32_t linear = 0;  // segment_base + offset, neither wrapped nor masked
  };

  // Per-step cache of the last resolved memory operand, keyed by mod, rm and override.
  struct EffectiveAddressCache {
    bool valid = false;
    uint8_t mod = 0;
    uint8_t rm = 0;
    int32_t segment_override = -2;
    EffectiveAddressInfo info;
  };

  // The segment of one operand. `cache` points at cs_cache, ss_cache, ds_cache or es_cache of
  // this CPU; null means no segment and no check.
  struct StepDataSegmentInfo {
    uint16_t selector = 0;
    SegDescCache* cache = nullptr;
    uint32_t base = 0;
    bool is_stack = false;
  };

  // What an access does with its segment. Protected mode refuses a write to a code segment or
  // a read-only data segment and a read of an execute-only code segment.
  enum class DataAccess : uint8_t { Read, Write };

  // Thrown by the operand and string-element routines after the fault it stands for has been
  // delivered; Step catches it and ends the instruction.
  struct StepDataAccessFaultAbort {};

  enum class DeliveryKind : uint8_t { Exception, DoubleFault, External, Software, Quiet };
  enum class DeliveryStatus : uint8_t { Delivered, Failed, FaultRaised };
  struct DeliveryResult {
    DeliveryStatus status = DeliveryStatus::Failed;
    uint64_t cycles = 0;
  };

  // Segment override index: -1 none, 0 ES (26h), 1 CS (2Eh), 2 SS (36h), 3 DS (3Eh).
  static constexpr int kSegNone = -1;
  static constexpr int kSegES = 0;
  static constexpr int kSegCS = 1;
  static constexpr int kSegSS = 2;
  static constexpr int kSegDS = 3;

  static constexpr size_t kSwIntFrameCapacity = 32;

  // The 80286 refuses an instruction longer than 10 bytes, prefixes included, with #GP(0)
  // (vector 13 also in real mode, as the hardware captures show).
  static constexpr uint16_t kMaxInstructionBytes = 10;

  // step_delivery_cycles after a shutdown inside the step: the step ends there, without its
  // clock charge and without the single-step trap.
  static constexpr uint64_t kStepShutdown = ~uint64_t{0};

  // ---- Life cycle (machine side) -----------------------------------------------------------

  explicit CPU286(Bus* bus);
  ~CPU286() override;
  CPU286(const CPU286&) = delete;
  CPU286& operator=(const CPU286&) = delete;

  // Power-on state: CS:IP F000:FFF0 in real mode.
  void Reset() override;
  // One step: one instruction, one iteration of a repeated string instruction, the acceptance
  // of a queued interrupt, or one clock while halted.
  void Step() override;
  CPUState state() const override;
  // Appends the vector to pending_irqs; Step accepts one per step while IF is set.
  void InjectInterrupt(uint8_t vector) override;

  // Where RunSteps stops besides the steps it leaves to Step.
  static constexpr uint64_t kNoClockLimit = ~uint64_t{0};
  static constexpr uint32_t kNoStopIp = 0x10000;  // no IP is this
  struct StepRunLimits {
    uint64_t steps = 0;  // at most this many steps
    // Whether the run counts clocks, and then stops after the step that brings state_.cycles
    // to `clocks` or beyond.
    bool count_clocks = false;
    uint64_t clocks = kNoClockLimit;
    // Before a step at this CS:IP.
    uint32_t stop_ip = kNoStopIp;
    uint16_t stop_cs = 0;
  };
  struct StepRun {
    uint64_t steps = 0;
    // When counted, the clocks the steps charged (modulo 2^64: a reset starts state_.cycles
    // again), a step that charged none (a shutdown) counted as one.
    uint64_t clocks = 0;
  };
  // Steps as Step would, one after another, as long as nothing outside the CPU and guest RAM
  // can see a step run or act between two: it stops before a step that the general frame must
  // run (see PlainStepBlocked), one whose bytes do not lie in plain RAM, one that reads or
  // writes a port (IN, OUT, INS, OUTS) or asks for a host service (INT n), at the limits, and
  // after a step that shut the processor down. Memory-mapped regions, which answer an access
  // without knowing when it happens, may be read and written. The machine calls it in place of
  // Step while no tick of its own is due.
  StepRun RunSteps(const StepRunLimits& limits);
  void SetInterruptHook(InterruptHook hook, void* context);
  void SetShutdownHook(ShutdownHook hook, void* context);
  void SetAcknowledgeHook(AcknowledgeHook hook, void* context);
  // What a shutdown (and a reset pulse from the keyboard controller) leads to: the machine's
  // shutdown hook first; else a reset when the BIOS restart pointer at 0040:0067 is set, a
  // warm restart when the reset flag at 0040:0072 holds 1234h, and the halted state otherwise.
  void RestartAfterShutdown();
  // Real mode at F000:FFF0 with empty descriptor tables; registers, selectors and flags stay,
  // and nothing of the steps before it (ClearStepState).
  void WarmRestart();
  // Resumes a real-mode program after a shutdown from the BIOS restart frame (a1 SS and a2 SP
  // of the frame, then its words DS ES DI SI BP (SP) BX DX CX AX CS IP (FLAGS)).
  void RestoreShutdownFrameRealMode(uint16_t frame_ss, uint16_t frame_sp, uint16_t frame_ds,
                                    uint16_t frame_es, uint16_t frame_di, uint16_t frame_si,
                                    uint16_t frame_bp, uint16_t frame_sp_unused, uint16_t frame_bx,
                                    uint16_t frame_dx, uint16_t frame_cx, uint16_t frame_ax,
                                    uint16_t frame_cs, uint16_t frame_ip,
                                    uint16_t frame_flags_unused);

  // Current privilege level: 0 in real mode. In protected mode it is the level that the last
  // protected-mode load of CS set, which is also the RPL of CS; setting PE does not change it
  // (CS keeps its real-mode value until the first far transfer).
  QUARNIX_HOT_INLINE uint8_t CurrentCpl() const { return (msw & 1) ? cpl : 0; }

  // The one writer of CS, its cache, code_base and the CPL: every far transfer, delivery, task
  // switch, return and restart loads CS here, so the four cannot disagree.
  QUARNIX_HOT_INLINE void LoadCodeSegment(uint16_t selector, const SegDescCache& cache,
                                          uint8_t level) {
    cs = selector;
    cs_cache = cache;
    code_base = cache.valid ? cache.base : uint32_t{selector} << 4;
    cpl = level;
  }
  // The real-mode form: base selector * 16, limit FFFFh, readable code, level 0.
  QUARNIX_HOT_INLINE void LoadRealModeCodeSegment(uint16_t selector) {
    LoadCodeSegment(selector, SegDescCache{uint32_t{selector} << 4, 0xFFFF, 0x9B, true}, 0);
  }

  // Registers by their 3-bit encoding: AX CX DX BX SP BP SI DI, and AL CL DL BL AH CH DH BH.
  QUARNIX_HOT_INLINE uint16_t& Reg16(uint8_t index);
  QUARNIX_HOT_INLINE uint8_t Reg8(uint8_t index) const;
  QUARNIX_HOT_INLINE void SetReg8(uint8_t index, uint8_t value);

  // The 16-bit FLAGS image pushed by every delivery and stored in a TSS (bit 1 always set,
  // bits 3, 5 and 15 clear), and its inverse, which loads every flag including IOPL and NT.
  uint16_t BuildFlagsImage() const;
  void ApplyFlagsImage(uint16_t image);

  // ---- Software-interrupt frame stack and trace --------------------------------------------

  // The trace file when QUARNIX_TRACE_SW_INT_FRAMES turned tracing on and the file opened;
  // decided once per process.
  std::FILE* SwIntTraceFile() const;
  void PushSwIntFrame(const SwIntFrame& frame);
  // After a completed IRET, RETF or RETF imm16 that returned to return_cs:return_ip.
  void MatchSwIntFrameOnReturn(uint16_t return_cs, uint16_t return_ip, uint16_t handler_cs,
                               uint16_t handler_ip);
  void LogAndClearSwIntFrames(const char* reason);

  // ---- Operand access ----------------------------------------------------------------------

  QUARNIX_HOT_INLINE bool FetchCode8CheckedStep(uint8_t& out, uint16_t cs, uint16_t ip,
                                                uint8_t opcode);
  QUARNIX_HOT_INLINE bool FetchCode16CheckedStep(uint16_t& out, uint16_t cs, uint16_t ip,
                                                 uint8_t opcode);
  // Fetches and splits the ModRM byte; in protected mode also checks that its displacement
  // bytes lie within the CS limit (they are fetched by the first operand access).
  QUARNIX_HOT_INLINE bool FetchModrmCheckedStep(ModRM& out, uint8_t* raw, uint16_t cs, uint16_t ip,
                                                uint8_t opcode);
  // Whether `count` more bytes from IP make the instruction starting at fault_ip longer than
  // kMaxInstructionBytes; raises #GP(0) then.
  QUARNIX_HOT_INLINE bool InstructionTooLong(uint16_t count, uint16_t cs, uint16_t ip,
                                             uint8_t opcode);
  QUARNIX_HOT_INLINE uint8_t ReadRM8ForStep(const ModRM& modrm, int segment_override, uint16_t cs,
                                            uint16_t ip, uint8_t opcode);
  QUARNIX_HOT_INLINE uint16_t ReadRM16ForStep(const ModRM& modrm, int segment_override, uint16_t cs,
                                              uint16_t ip, uint8_t opcode);
  QUARNIX_HOT_INLINE void WriteRM8ForStep(const ModRM& modrm, uint8_t value, int segment_override,
                                          uint16_t cs, uint16_t ip, uint8_t opcode);
  QUARNIX_HOT_INLINE void WriteRM16ForStep(const ModRM& modrm, uint16_t value, int segment_override,
                                           uint16_t cs, uint16_t ip, uint8_t opcode);
  QUARNIX_HOT_INLINE void ResolveDataSegmentAndEaForRmStep(const ModRM& modrm, int segment_override,
                                                           StepDataSegmentInfo& segment,
                                                           EffectiveAddressInfo& address);
  // Consults and fills ea_cache; the first computation of a step fetches the displacement.
  QUARNIX_HOT_INLINE EffectiveAddressInfo ComputeEffectiveAddressInfo(const ModRM& modrm,
                                                                      int segment_override);
  QUARNIX_HOT_INLINE uint32_t EffectiveSegmentBase(int segment_index, bool bp_based) const;
  // The pieces of a memory operand's offset: the base and index registers that rm names (none
  // for a direct address), the displacement that follows the ModRM byte, and whether the
  // default segment is SS (BP as base).
  QUARNIX_HOT_INLINE uint16_t BaseIndexSum(const ModRM& modrm) const;
  static constexpr bool HasWordDisplacement(const ModRM& modrm) {
    return modrm.mod == 2 || (modrm.mod == 0 && modrm.rm == 6);
  }
  // The displacement bytes that follow the ModRM byte: 2, 1 (mod 1) or none.
  static constexpr uint16_t DisplacementBytes(const ModRM& modrm) {
    return HasWordDisplacement(modrm) ? 2 : modrm.mod == 1 ? 1 : 0;
  }
  static constexpr bool BpBased(const ModRM& modrm) {
    return modrm.rm == 2 || modrm.rm == 3 || (modrm.rm == 6 && modrm.mod != 0);
  }
  // Segment of an operand without a ModRM byte (string source, XLAT, MOV A0h-A3h).
  QUARNIX_HOT_INLINE StepDataSegmentInfo ResolveDataSegmentForRmStep(int segment_override,
                                                                     bool default_to_stack);
  // The protected-mode check of `size` bytes at `offset` for a read or a write (null selector,
  // segment type, limit); throws after a delivered fault.
  QUARNIX_HOT_INLINE void EnforceDataAccessLimitForRmStep(const StepDataSegmentInfo& segment,
                                                          uint16_t offset, uint16_t size,
                                                          DataAccess access, uint16_t cs,
                                                          uint16_t ip, uint8_t opcode);
  QUARNIX_HOT_INLINE StepDataSegmentInfo ResolveDataSegmentMetaForRmStep(int segment_override,
                                                                         bool default_to_stack);

  // ---- Arithmetic helpers ------------------------------------------------------------------

  void Mul8(uint8_t source);
  void Mul16(uint16_t source);
  void Imul8(uint8_t source);
  void Imul16(uint16_t source);
  void Div8(uint8_t divisor);
  void Div16(uint16_t divisor);
  void Idiv8(uint8_t divisor);
  void Idiv16(uint16_t divisor);
  // The divide error (vector 0) at state_.last_cs:last_ip.
  [[gnu::cold]] void RaiseDivideError();
  uint8_t Shl8(uint8_t value, uint8_t count);
  uint8_t Shr8(uint8_t value, uint8_t count);
  uint8_t Sar8(uint8_t value, uint8_t count);
  uint16_t Shr16(uint16_t value, uint8_t count);
  uint16_t Sar16(uint16_t value, uint8_t count);
  uint8_t Rol8Step(uint8_t value, uint8_t count);
  uint8_t Ror8Step(uint8_t value, uint8_t count);
  uint8_t Rcl8Step(uint8_t value, uint8_t count);
  uint8_t Rcr8Step(uint8_t value, uint8_t count);
  uint16_t Rol16Step(uint16_t value, uint8_t count);
  uint16_t Ror16Step(uint16_t value, uint8_t count);
  uint16_t Rcl16Step(uint16_t value, uint8_t count);
  uint16_t Rcr16Step(uint16_t value, uint8_t count);

  // ---- String elements (one element per call) ----------------------------------------------

  void Movs8CheckedStep(int segment_override, uint16_t cs, uint16_t ip, uint8_t opcode);
  void Movs16CheckedStep(int segment_override, uint16_t cs, uint16_t ip, uint8_t opcode);
  void Cmps8CheckedStep(int segment_override, uint16_t cs, uint16_t ip, uint8_t opcode);
  void Cmps16CheckedStep(int segment_override, uint16_t cs, uint16_t ip, uint8_t opcode);
  void Lods8CheckedStep(int segment_override, uint16_t cs, uint16_t ip, uint8_t opcode);
  void Lods16CheckedStep(int segment_override, uint16_t cs, uint16_t ip, uint8_t opcode);
  void Outs8CheckedStep(int segment_override, uint16_t cs, uint16_t ip, uint8_t opcode);
  void Outs16CheckedStep(int segment_override, uint16_t cs, uint16_t ip, uint8_t opcode);
  void Stos8CheckedStep(uint16_t cs, uint16_t ip, uint8_t opcode);
  void Stos16CheckedStep(uint16_t cs, uint16_t ip, uint8_t opcode);
  void Scas8CheckedStep(uint16_t cs, uint16_t ip, uint8_t opcode);
  void Scas16CheckedStep(uint16_t cs, uint16_t ip, uint8_t opcode);
  void Ins8CheckedStep(uint16_t cs, uint16_t ip, uint8_t opcode);
  void Ins16CheckedStep(uint16_t cs, uint16_t ip, uint8_t opcode);

  // ---- Interrupt and exception delivery ----------------------------------------------------

  // Transfers control to the handler of `vector` through the vector table (real mode) or an
  // IDT gate (protected mode). CS:IP must already hold the return address. Charges nothing.
  DeliveryResult DeliverInterruptVector(uint8_t vector, uint16_t error_code, bool push_error_code,
                                        DeliveryKind kind, uint8_t old_cpl, uint16_t cs,
                                        uint16_t ip, uint8_t opcode);
  uint16_t EncodeSelectorFaultErrorCode(uint16_t selector, bool ext, bool idt) const;
  uint16_t EncodeIdtVectorFaultErrorCode(uint8_t vector, bool ext) const;
  uint16_t EncodeExternalFaultErrorCodeOnly(bool ext) const;

  // Records and delivers a processor exception as a fault at cs:ip; a failed delivery becomes a
  // double fault, a failed double fault a shutdown. `reason` is a label nothing reads.
  [[gnu::cold]] void RaiseProtectedFaultFromStep(uint8_t vector, uint16_t error_code,
                                                 bool has_error_code, const char* reason,
                                                 uint16_t cs, uint16_t ip, uint8_t opcode);
  [[gnu::cold]] void RaiseProtectedModeFaultStep(uint8_t vector, uint16_t error_code,
                                                 bool has_error_code, const char* reason,
                                                 uint16_t cs, uint16_t ip, uint8_t opcode);
  [[gnu::cold]] void RaiseInvalidTssStep(uint16_t error_code, uint16_t cs, uint16_t ip,
                                         uint8_t opcode);
  [[gnu::cold]] void RaiseSegmentNotPresentStep(uint16_t error_code, uint16_t cs, uint16_t ip,
                                                uint8_t opcode);
  [[gnu::cold]] void RaiseStackFaultStep(uint16_t error_code, uint16_t cs, uint16_t ip,
                                         uint8_t opcode);
  [[gnu::cold]] void RaiseGeneralProtectionStep(uint16_t error_code, uint16_t cs, uint16_t ip,
                                                uint8_t opcode);
  // Raises `vector` at the current cs:ip.
  [[gnu::cold]] void RaiseProtectedFaultFromCurrentContext(uint8_t vector, uint16_t error_code,
                                                           bool has_error_code);

  // An accepted external interrupt; returns its clock count (23, 40, 78, 167, or 8 when it
  // raised an exception or the task switch refused).
  uint64_t HandleExternalInterrupt(uint8_t vector);
  // INT imm8 and INT 3 once Step decided the guest handles them; the fault context is the
  // instruction that Step recorded in state_ (last_cs, last_ip, last_opcode). Returns the
  // clock count, or 0 when an exception was raised instead.
  uint64_t DeliverSoftwareInterrupt(uint8_t vector);

  // Delivers `vector` through the real-mode vector table at linear 0, whatever PE says, with
  // the IDT limit: a vector beyond it becomes vector 8, and vector 8 beyond it a shutdown.
  // Records nothing and charges nothing; false when it ended in a shutdown.
  bool DeliverRealModeVector(uint8_t vector);

  // #UD (vector 6) with the invalid-opcode statistics; second_byte is the byte after 0Fh.
  [[gnu::cold]] void RaiseInvalidOpcodeStep(uint8_t opcode, uint8_t second_byte, uint16_t cs,
                                            uint16_t ip, uint8_t fault_opcode);
  // INT 7 for ESC and WAIT while the MSW asks for it; never raises a further exception.
  [[gnu::cold]] void RaiseNpxInterrupt7Step(uint16_t cs, uint16_t ip);
  void MarkUnknownOpcodeStep(uint8_t opcode, uint8_t second_byte);

  // ---- Segment loading and descriptor checks -----------------------------------------------

  bool LoadCodeSegCacheForSelectorStep(uint16_t selector, SegDescCache& out, const char* reason,
                                       uint16_t cs, uint16_t ip, uint8_t opcode);
  bool LoadDataSegCacheForSelectorStep(uint16_t selector, SegDescCache& out, const char* reason,
                                       uint16_t cs, uint16_t ip, uint8_t opcode);
  bool LoadStackSegCacheForSelectorForCplStep(uint16_t selector, uint8_t cpl, SegDescCache& out,
                                              const char* reason, uint16_t cs, uint16_t ip,
                                              uint8_t opcode);
  bool LoadStackSegCacheForSelectorStep(uint16_t selector, SegDescCache& out, const char* reason,
                                        uint16_t cs, uint16_t ip, uint8_t opcode);
  void UpdateSegCacheForSelectorStep(uint16_t selector, SegDescCache& out, const char* reason);
  bool ValidateDirectCodeTransferStep(uint16_t selector, const SegDescCache& target,
                                      const char* reason, uint16_t cs, uint16_t ip, uint8_t opcode);
  // For LAR, LSL, VERR and VERW: never faults; false for selectors 0-7 and entries outside
  // their table.
  bool LoadDescForNonfaultingVisibilityCheckStep(uint16_t selector, SegDescCache& out,
                                                 const char* reason, uint32_t* descriptor_address);
  // Whether DS or ES may keep `selector` at privilege level cpl (after an outer-level return).
  bool IsDataSegmentUsableAtCpl(uint16_t selector, const SegDescCache* cache, uint8_t cpl) const;
  // Before ENTER writes anything: every stack word it touches and the frame lie inside SS.
  bool PreflightEnterStackStep(uint16_t frame_size, uint8_t level, uint16_t cs, uint16_t ip,
                               uint8_t opcode);
  bool ReadSelectorDescriptorBytesStep(uint16_t selector, const char* reason,
                                       std::array<uint8_t, 8>& out, uint32_t* descriptor_address);
  bool MaybeRefreshWin30DosxSelectorStep(uint16_t selector, const char* reason);

  // ---- LOADALL -----------------------------------------------------------------------------

  void ReadLoadallDescEntry(const Bus* bus, uint32_t address, SegDescCache& out);
  void ReadLoadallDtReg(const Bus* bus, uint32_t address, DescTableReg& out);

  // ---- Far control transfers ---------------------------------------------------------------

  // How a far JMP or CALL resolved: refused (its fault was delivered), a code segment to load
  // (cache, out_cs and out_ip filled; the RPL of out_cs is the new CPL), or a task switch
  // through a TSS or a task gate that has already happened.
  enum class FarTarget : uint8_t { Refused, CodeSegment, TaskSwitch, TaskSwitchThroughGate };

  // Resolves the target of a far JMP or CALL: code segments, call gates (CALL with the
  // inner-level stack switch and parameter copy), TSSs and task gates.
  FarTarget ResolveFarControlTargetStep(uint16_t selector, uint16_t offset, const char* reason,
                                        SegDescCache& cache, uint16_t& out_cs, uint16_t& out_ip,
                                        bool is_jump, uint16_t cs, uint16_t ip, uint8_t opcode);
  uint16_t FarJmpIndirectCycles(uint16_t selector) const;
  uint16_t FarCallCycles(uint16_t selector, bool indirect, uint8_t old_cpl) const;

  // ---- Task switching ----------------------------------------------------------------------

  // nested: CALL, interrupt, exception or INT through a task gate; returning: IRET with NT
  // set; neither: JMP. Raises #TS, #NP, #SS or #GP on a failed check; true when the switch
  // completed.
  [[gnu::cold]] bool SwitchTaskGateWithFaults(uint16_t selector, bool nested, bool returning,
                                              uint16_t cs, uint16_t ip, uint8_t opcode);
  // JMP (is_jump) or CALL to the TSS `selector`, directly or through a task gate.
  [[gnu::cold]] bool SwitchTaskFromFarTransfer(uint16_t selector, bool is_jump, uint16_t cs,
                                               uint16_t ip, uint8_t opcode);
  // Checks everything first and either switches or leaves the CPU as it was.
  [[gnu::cold]] bool TrySwitchTaskGateNoFault(uint16_t selector, bool nested, bool returning);
  uint16_t ReadDescTableWord(const DescTableReg& table, uint16_t offset) const;
  void WriteDescTableWord(const DescTableReg& table, uint16_t offset, uint16_t value);
  // Put cs:ip back on the instruction that started the switch and raise at that context.
  [[gnu::cold]] void RaiseTaskSwitchInvalidTss(uint16_t error_code, uint16_t cs, uint16_t ip);
  [[gnu::cold]] void RaiseTaskSwitchNotPresent(uint16_t error_code, uint16_t cs, uint16_t ip);
  [[gnu::cold]] void RaiseTaskSwitchStackFault(uint16_t error_code, uint16_t cs, uint16_t ip);
  [[gnu::cold]] void RaiseTaskSwitchGeneralProtection(uint16_t error_code, uint16_t cs,
                                                      uint16_t ip);

  // ---- Data members ------------------------------------------------------------------------

  Bus* bus_;
  // The word registers by name, and in the order of their 3-bit encoding as one array that
  // instruction execution indexes; the byte registers AL CL DL BL and AH CH DH BH are the low
  // and high bytes of the first four.
  union {
    struct {
      uint16_t ax, cx, dx, bx, sp, bp, si, di;
    };
    uint16_t word_regs[8] = {};
    uint8_t word_reg_bytes[16];
  };
  // CS and IP side by side, as last_cs and last_ip in CPUState: a step records them in one go.
  uint16_t cs = 0, ip = 0;
  uint16_t ds = 0, es = 0, ss = 0;
  uint8_t cf = 0, pf = 0, af = 0, zf = 0, sf = 0, if_flag = 1, of = 0;  // TF: below
  uint8_t df = 0, nt = 0;
  uint8_t iopl = 0;
  CPUState state_;
  // The repeated string instruction part-way through, in seven bytes side by side that a step
  // compares at once (ContinuesRepeatedString).
  bool rep_active = false;
  uint8_t rep_kind = 0;  // 1 = F3h (REP, REPE), 2 = F2h (REPNE)
  uint16_t rep_cs = 0;
  uint16_t rep_ip = 0;
  uint8_t rep_opcode = 0;
  uint16_t step_fetched_bytes = 0;
  bool step_control_transfer = false;
  uint64_t step_delivery_cycles = 0;
  // The clock limit of the run of steps under way (RunSteps); a shutdown ends the run.
  uint64_t run_clock_limit = kNoClockLimit;
  std::deque<uint8_t> pending_irqs;
  SwIntFrame sw_int_frames[kSwIntFrameCapacity] = {};
  size_t sw_int_depth = 0;
  InterruptHook interrupt_hook = nullptr;
  void* interrupt_hook_ctx = nullptr;
  ShutdownHook shutdown_hook = nullptr;
  void* shutdown_hook_ctx = nullptr;
  AcknowledgeHook acknowledge_hook = nullptr;
  void* acknowledge_hook_ctx = nullptr;
  EffectiveAddressCache ea_cache;
  // What takes a step off its plain path lies in these eight bytes, which Step tests with one
  // load (PlainStepBlocked): the first four, PE in the MSW, and general_steps_only.
  uint8_t interrupt_inhibit = 0;
  bool halted = false;
  bool has_pending_irq = false;
  uint8_t tf = 0;
  uint16_t msw = 0xFFF0;  // bit 0 PE, 1 MP, 2 EM, 3 TS
  uint8_t cpl = 0;        // written by LoadCodeSegment only; read through CurrentCpl
  // Set, every step takes the general frame, which fetches each byte through the bus and runs
  // the handlers that serve every mode: the tests run a program both ways and compare the
  // state after every step.
  bool general_steps_only = false;
  uint32_t code_base = 0;
  SegDescCache cs_cache, ss_cache, ds_cache, es_cache;
  DescTableReg gdtr, ldt_cache, idtr, tss_cache;
  uint16_t ldtr = 0;
  uint16_t tr = 0;
  uint32_t win30_dosx_low_gdt_base = 0;
  bool double_fault_pending = false;

  // Records of the protected-mode internals (defined in core/cpu286_internal.h).
  struct Descriptor;
  struct TaskSwitchFault;
  struct TaskImage;

 private:
  // Delivery internals shared by the kinds (defined with the delivery).
  DeliveryResult DeliverThroughGate(uint8_t vector, uint16_t error_code, bool push_error_code,
                                    DeliveryKind kind, uint8_t old_cpl, uint16_t cs, uint16_t ip,
                                    uint8_t opcode);
  // One real-mode delivery; false (and nothing changed) when the vector lies beyond the IDT
  // limit.
  bool DeliverRealMode(uint8_t vector);
  DeliveryResult DeliverThroughTaskGate(uint16_t selector, uint16_t error_code,
                                        bool push_error_code, DeliveryKind kind, uint16_t cs,
                                        uint16_t ip, uint8_t opcode);
  void Shutdown(bool after_double_fault);
  void RecordFault(uint8_t vector, uint16_t error_code, bool has_error_code, uint16_t cs,
                   uint16_t ip, uint8_t opcode);
  void RestoreFaultingInstruction(uint16_t cs, uint16_t ip);
  void ClearStepState();

  // Stack and descriptor helpers.
  QUARNIX_HOT_INLINE uint32_t StackBase() const {
    return ss_cache.valid ? ss_cache.base : uint32_t{ss} << 4;
  }
  void PushWord(uint16_t value);
  QUARNIX_HOT_INLINE const DescTableReg& TableFor(uint16_t selector) const {
    return (selector & 4) ? ldt_cache : gdtr;
  }
  bool ReadDescriptor(uint16_t selector, const DescTableReg& table, Descriptor& out) const;
  // The descriptor fetch of the faulting loaders: #GP(selector) for entry 0 or an entry
  // outside its table, then `not_present_vector` (#NP or #SS) for a descriptor not present.
  bool FetchPresentDescriptor(uint16_t selector, uint8_t not_present_vector, Descriptor& d,
                              uint16_t cs, uint16_t ip, uint8_t opcode);
  // Fills a cache from a checked descriptor, with the loaders' accessed-bit write-back.
  void LoadCacheFromDescriptor(const Descriptor& d, SegDescCache& out);
  // A loader's write-back: sets the accessed bit in `access` and in memory when it is clear.
  void WriteBackAccessedBit(const Descriptor& descriptor, uint8_t& access);
  // Re-reads the access byte and sets the accessed bit of a segment descriptor; returns the
  // byte as the cache is to hold it.
  uint8_t RefreshAccessedBit(const Descriptor& descriptor);
  QUARNIX_HOT_INLINE bool DataCheckFails(const StepDataSegmentInfo& segment, uint16_t offset,
                                         uint16_t size, DataAccess access) const;
  [[noreturn, gnu::cold]] void RaiseDataAccessFault(const StepDataSegmentInfo& segment, uint16_t cs,
                                                    uint16_t ip, uint8_t opcode);
  QUARNIX_HOT_INLINE uint32_t CheckedOperandAddress(const ModRM& modrm, int segment_override,
                                                    uint16_t size, DataAccess access, uint16_t cs,
                                                    uint16_t ip, uint8_t opcode);
  QUARNIX_HOT_INLINE void CheckDataAccess(const StepDataSegmentInfo& segment, uint16_t offset,
                                          uint16_t size, DataAccess access, uint16_t cs,
                                          uint16_t ip, uint8_t opcode);
  StepDataSegmentInfo DestinationSegment();
  QUARNIX_HOT_INLINE void StepIndex(uint16_t& index, uint16_t width) {
    index = static_cast<uint16_t>(df ? index - width : index + width);
  }
  QUARNIX_HOT_INLINE uint8_t FetchRawCode8();
  QUARNIX_HOT_INLINE uint16_t FetchRawCode16();
  [[gnu::cold]] void RaiseCodeLimitFault(uint16_t cs, uint16_t ip, uint8_t opcode);
  // One element of the string instruction `string_opcode` (A4h-AFh, 6Ch-6Fh).
  void StringElement(uint8_t string_opcode, int segment_override, uint16_t cs, uint16_t ip,
                     uint8_t opcode);

  // Task-switch internals: the fault-raising engine reports its first failed check in
  // `fault`; the checks are shared with the no-fault variant.
  bool RunTaskSwitch(uint16_t selector, bool nested, bool returning, TaskSwitchFault& fault);
  void StoreOutgoingTask();
  TaskImage ReadTaskImage(const DescTableReg& tss) const;
  void SetBusyBit(uint32_t descriptor_address, bool busy);
  void LoadTaskRegisters(const TaskImage& image);
  bool CheckTaskLdt(uint16_t selector, Descriptor& out, TaskSwitchFault& fault) const;
  bool CheckTaskStack(uint16_t selector, const DescTableReg& ldt, uint8_t cpl, Descriptor& out,
                      TaskSwitchFault& fault) const;
  bool CheckTaskCode(uint16_t selector, const DescTableReg& ldt, uint8_t cpl, uint16_t new_ip,
                     Descriptor& out, TaskSwitchFault& fault) const;
  bool CheckTaskDataSegment(uint16_t selector, const DescTableReg& ldt, uint8_t cpl,
                            Descriptor& out, TaskSwitchFault& fault) const;
  bool LoadTaskSegmentCache(uint16_t selector, SegDescCache& out, TaskSwitchFault& fault);
  bool TryLoadTaskSegmentCache(uint16_t selector, const DescTableReg& ldt, uint8_t cpl,
                               SegDescCache& out);
  void RaiseCommittedTaskSwitchFault(const TaskSwitchFault& fault);

 public:
  // ---- Instruction execution -----------------------------------------------------------------
  // Members that the instruction handlers of Step need go below this line.
};

}  // namespace quarnix::core

#include "core/cpu286_inline.h"
