// CPU286 state and life cycle, the FLAGS image, and the software-interrupt frame stack with its
// trace file.

#include <cstdlib>
#include <cstring>
#include <limits>

#include "core/cpu286.h"
#include "core/cpu286_internal.h"

namespace quarnix::core {

// The CPU286 core: construction, reset to the power-on state, packing and unpacking the FLAGS
// word, hook registration, and a bounded stack of software-interrupt frames that is pushed on
// entry, matched on return and optionally traced to a file. Reset and RestoreShutdownFrameRealMode
// both write the frame stack to the trace and empty it before they call ClearStepState. A return
// pops a frame only when its CS:IP equals the top frame's resume address, and then records that
// return in state_. Every trace line goes through SwIntTraceFile, which reads the environment once
// per process.
static_assert(alignof(CPU286) == 64, "CPU286 objects are 64-byte aligned");

namespace {

constexpr uint16_t kResetCs = 0xF000;
constexpr uint16_t kResetIp = 0xFFF0;
constexpr uint16_t kMswPowerOn = 0xFFF0;
constexpr uint16_t kRealModeIdtLimit = 0x03FF;
// Passed as the match index when no frame index applies; %zu prints it as the maximum size_t.
constexpr size_t kNoMatch = std::numeric_limits<size_t>::max();

// What a trace line shows of a frame.
struct TraceFrame {
  uint8_t vector;
  uint16_t caller_cs, caller_ip, resume_cs, resume_ip, target_cs, target_ip;
};

TraceFrame FromFrame(const CPU286::SwIntFrame& f) {
  return {f.vector, f.caller_cs, f.caller_ip, f.resume_cs, f.resume_ip, f.target_cs, f.target_ip};
}

// A null file writes nothing, so callers pass SwIntTraceFile() without checking; the flush puts
// each line in the file even if the process never closes it.
void WriteFrameLine(std::FILE* file, const CPU286& cpu, const char* tag, const TraceFrame& f,
                    uint16_t handler_cs, uint16_t handler_ip, size_t depth, size_t match) {
  if (file == nullptr) return;
  std::fprintf(file,
               "SWINT_FRAME tag=%s vec=%02X caller=%04X:%04X resume=%04X:%04X target=%04X:%04X "
               "handler=%04X:%04X depth=%zu match=%zu cs:ip=%04X:%04X ss:sp=%04X:%04X ax=%04X "
               "bx=%04X cx=%04X dx=%04X ds=%04X es=%04X\n",
               tag, f.vector, f.caller_cs, f.caller_ip, f.resume_cs, f.resume_ip, f.target_cs,
               f.target_ip, handler_cs, handler_ip, depth, match, cpu.cs, cpu.ip, cpu.ss, cpu.sp,
               cpu.ax, cpu.bx, cpu.cx, cpu.dx, cpu.ds, cpu.es);
  std::fflush(file);
}

}  // namespace

CPU286::CPU286(Bus* bus) : bus_(bus) { InitParityTable(); }

CPU286::~CPU286() = default;

// The frames are logged first, while the registers in the trace line still hold their pre-reset
// values; AX, BX, CX, DX, BP, SI and DI are not touched here.
void CPU286::Reset() {
  LogAndClearSwIntFrames("Reset");
  sp = 0;
  ds = es = ss = 0;
  ip = kResetIp;
  cf = pf = af = zf = sf = tf = if_flag = of = df = nt = 0;
  iopl = 0;
  ClearStepState();
  halted = false;
  msw = kMswPowerOn;
  // The cache stays invalid; the selector alone makes the first fetch read FFFF0h.
  LoadCodeSegment(kResetCs, SegDescCache{}, 0);
  ss_cache = ds_cache = es_cache = SegDescCache{};
  gdtr = tss_cache = DescTableReg{};
  ldt_cache = kNoLdt;
  // Base 0 and limit 3FFh cover the real-mode vector table: 256 vectors of 4 bytes each make 1024
  // bytes.
  idtr = DescTableReg{0, kRealModeIdtLimit};
  ldtr = tr = 0;
  win30_dosx_low_gdt_base = 0;

  // Counters, the return record, the fault record and the invalid-opcode record start again;
  // the INT imm8 record and the fields nothing writes are kept.
  const CPUState fresh;
  CPUState& s = state_;
  s.instruction_seq = fresh.instruction_seq;
  s.cycles = fresh.cycles;
  s.last_cs = kResetCs;
  s.last_ip = kResetIp;
  s.last_opcode = 0;
  s.last_sw_int_return_seq = fresh.last_sw_int_return_seq;
  s.last_sw_int_return_vector = fresh.last_sw_int_return_vector;
  s.last_sw_int_return_caller_cs = s.last_sw_int_return_caller_ip = 0;
  s.last_sw_int_return_resume_cs = s.last_sw_int_return_resume_ip = 0;
  s.last_sw_int_return_target_cs = s.last_sw_int_return_target_ip = 0;
  s.last_sw_int_return_handler_cs = s.last_sw_int_return_handler_ip = 0;
  s.fault_count = fresh.fault_count;
  s.last_fault_vector = fresh.last_fault_vector;
  s.last_fault_error_code = fresh.last_fault_error_code;
  s.last_fault_cs = s.last_fault_ip = 0;
  s.last_fault_opcode = 0;
  s.last_fault_pushes_error_code = s.last_fault_delivery_failed = s.last_fault_shutdown = false;
  s.invalid_fault_count = fresh.invalid_fault_count;
  s.invalid_last_cs = s.invalid_last_ip = 0;
  s.invalid_last_opcode = fresh.invalid_last_opcode;
  s.invalid_last_0f_ext = fresh.invalid_last_0f_ext;
  s.invalid_same_ip_streak = fresh.invalid_same_ip_streak;
  s.invalid_loop_alerts = fresh.invalid_loop_alerts;
}

// Sets sw_int_depth to 0 without logging, so a caller that wants the frames traced must call
// LogAndClearSwIntFrames first, as both callers here do.
void CPU286::ClearStepState() {
  // The REP continuation, the per-step scratch and address cache, the interrupt inhibit and
  // queue, and the frame stack.
  rep_active = false;
  rep_cs = rep_ip = 0;
  rep_opcode = rep_kind = 0;
  step_fetched_bytes = 0;
  step_control_transfer = false;
  step_delivery_cycles = 0;
  ea_cache.valid = false;
  interrupt_inhibit = 0;
  // Interrupts injected but not yet delivered are dropped.
  pending_irqs.clear();
  has_pending_irq = false;
  sw_int_depth = 0;
}

CPUState CPU286::state() const { return state_; }

// Vectors queue in call order; injecting the same vector twice queues it twice.
void CPU286::InjectInterrupt(uint8_t vector) {
  pending_irqs.push_back(vector);
  has_pending_irq = true;
}

void CPU286::SetInterruptHook(InterruptHook hook, void* context) {
  interrupt_hook = hook;
  interrupt_hook_ctx = context;
}

void CPU286::SetShutdownHook(ShutdownHook hook, void* context) {
  shutdown_hook = hook;
  shutdown_hook_ctx = context;
}

void CPU286::SetAcknowledgeHook(AcknowledgeHook hook, void* context) {
  acknowledge_hook = hook;
  acknowledge_hook_ctx = context;
}

// Bit 1 is always set, and bits 3, 5, 13 and 15 stay 0. Example: CF, ZF and IF set give 0002h |
// 0001h | 0040h | 0200h = 0243h.
uint16_t CPU286::BuildFlagsImage() const {
  return static_cast<uint16_t>(0x0002 | (cf & 1) | (pf & 1) << 2 | (af & 1) << 4 | (zf & 1) << 6 |
                               (sf & 1) << 7 | (tf & 1) << 8 | (if_flag & 1) << 9 | (df & 1) << 10 |
                               (of & 1) << 11 | (iopl & 3) << 12 | (nt & 1) << 14);
}

// Bits 1, 3, 5, 13 and 15 of the image are ignored. Example: 0242h sets ZF and IF and clears every
// other flag, IOPL included.
void CPU286::ApplyFlagsImage(uint16_t image) {
  cf = image & 1;
  pf = (image >> 2) & 1;
  af = (image >> 4) & 1;
  zf = (image >> 6) & 1;
  sf = (image >> 7) & 1;
  tf = (image >> 8) & 1;
  if_flag = (image >> 9) & 1;
  df = (image >> 10) & 1;
  of = (image >> 11) & 1;
  iopl = (image >> 12) & 3;
  nt = (image >> 14) & 1;
}

std::FILE* CPU286::SwIntTraceFile() const {
  // Decided once per process; a failed open leaves tracing on without a file.
  static int enabled = -1;
  // These statics are shared by every CPU286 in the process. Tracing is on only when the
  // variable's first character is '1', and the file is opened in append mode.
  static std::FILE* file = nullptr;
  if (enabled < 0) {
    const char* on = std::getenv("QUARNIX_TRACE_SW_INT_FRAMES");
    enabled = (on != nullptr && on[0] == '1') ? 1 : 0;
    if (enabled == 1) {
      const char* path = std::getenv("QUARNIX_TRACE_SW_INT_FRAMES_FILE");
      if (path == nullptr || path[0] == '\0') path = "quarnix_sw_int_frames.log";
      file = std::fopen(path, "a");
    }
  }
  return enabled == 1 ? file : nullptr;
}

void CPU286::PushSwIntFrame(const SwIntFrame& frame) {
  // With the stack full, the overflow line reports depth as the capacity; the frames then shift
  // down by one, dropping index 0, the oldest.
  if (sw_int_depth == kSwIntFrameCapacity) {
    WriteFrameLine(SwIntTraceFile(), *this, "push_overflow", FromFrame(frame), 0, 0,
                   kSwIntFrameCapacity, kNoMatch);
    // The oldest frame is dropped.
    std::memmove(&sw_int_frames[0], &sw_int_frames[1],
                 (kSwIntFrameCapacity - 1) * sizeof(SwIntFrame));
    sw_int_depth = kSwIntFrameCapacity - 1;
  }
  // After the increment, sw_int_depth counts the new frame, and the push line reports that count.
  sw_int_frames[sw_int_depth++] = frame;
  WriteFrameLine(SwIntTraceFile(), *this, "push", FromFrame(frame), 0, 0, sw_int_depth, kNoMatch);
}

void CPU286::MatchSwIntFrameOnReturn(uint16_t return_cs, uint16_t return_ip, uint16_t handler_cs,
                                     uint16_t handler_ip) {
  // A return with an empty stack only writes a trace line whose resume field shows the actual
  // return address.
  if (sw_int_depth == 0) {
    const TraceFrame empty{0, 0, 0, return_cs, return_ip, 0, 0};
    WriteFrameLine(SwIntTraceFile(), *this, "ret_empty", empty, handler_cs, handler_ip, 0,
                   kNoMatch);
    return;
  }
  const SwIntFrame& top = sw_int_frames[sw_int_depth - 1];
  // Only the top frame can be popped; its fields and the handler address become the last-return
  // record, and the sequence number counts matched returns.
  if (top.resume_cs == return_cs && top.resume_ip == return_ip) {
    --sw_int_depth;
    CPUState& s = state_;
    ++s.last_sw_int_return_seq;
    s.last_sw_int_return_vector = top.vector;
    s.last_sw_int_return_caller_cs = top.caller_cs;
    s.last_sw_int_return_caller_ip = top.caller_ip;
    s.last_sw_int_return_resume_cs = top.resume_cs;
    s.last_sw_int_return_resume_ip = top.resume_ip;
    s.last_sw_int_return_target_cs = top.target_cs;
    s.last_sw_int_return_target_ip = top.target_ip;
    s.last_sw_int_return_handler_cs = handler_cs;
    s.last_sw_int_return_handler_ip = handler_ip;
    WriteFrameLine(SwIntTraceFile(), *this, "ret_pop", FromFrame(top), handler_cs, handler_ip,
                   sw_int_depth, sw_int_depth);
    return;
  }
  // The scan runs from index 0, so the first match found is the oldest frame with that resume
  // address; the stack is left unchanged.
  size_t match = kNoMatch;
  for (size_t i = 0; i < sw_int_depth; ++i) {
    if (sw_int_frames[i].resume_cs == return_cs && sw_int_frames[i].resume_ip == return_ip) {
      match = i;
      break;
    }
  }
  // The mismatch line shows the top frame with its resume address replaced by the actual return
  // address.
  TraceFrame shown = FromFrame(top);
  shown.resume_cs = return_cs;
  shown.resume_ip = return_ip;
  WriteFrameLine(SwIntTraceFile(), *this, "ret_mismatch", shown, handler_cs, handler_ip,
                 sw_int_depth, match);
}

// An empty stack writes nothing. Otherwise one header line is followed by one line per frame,
// oldest first, and the depth is then set to 0 even when tracing is off.
void CPU286::LogAndClearSwIntFrames(const char* reason) {
  if (sw_int_depth == 0) return;
  if (std::FILE* file = SwIntTraceFile()) {
    std::fprintf(file,
                 "SWINT_FRAME_RESET reason=%s depth=%zu cs:ip=%04X:%04X ss:sp=%04X:%04X ax=%04X "
                 "bx=%04X cx=%04X dx=%04X ds=%04X es=%04X\n",
                 reason, sw_int_depth, cs, ip, ss, sp, ax, bx, cx, dx, ds, es);
    for (size_t i = 0; i < sw_int_depth; ++i) {
      const SwIntFrame& f = sw_int_frames[i];
      std::fprintf(file,
                   "SWINT_FRAME_RESET_FRAME idx=%zu vec=%02X caller=%04X:%04X resume=%04X:%04X "
                   "target=%04X:%04X\n",
                   i, f.vector, f.caller_cs, f.caller_ip, f.resume_cs, f.resume_ip, f.target_cs,
                   f.target_ip);
    }
    std::fflush(file);
  }
  sw_int_depth = 0;
}

// The frame's SP and FLAGS values are ignored: SP comes from frame_sp, and the flags are forced to
// ZF and IF.
void CPU286::RestoreShutdownFrameRealMode(uint16_t frame_ss, uint16_t frame_sp, uint16_t frame_ds,
                                          uint16_t frame_es, uint16_t frame_di, uint16_t frame_si,
                                          uint16_t frame_bp, uint16_t /*frame_sp_unused*/,
                                          uint16_t frame_bx, uint16_t frame_dx, uint16_t frame_cx,
                                          uint16_t frame_ax, uint16_t frame_cs, uint16_t frame_ip,
                                          uint16_t /*frame_flags_unused*/) {
  LogAndClearSwIntFrames("RestoreShutdownFrameRealMode");
  halted = false;
  msw = kMswPowerOn;
  ClearStepState();

  // The BIOS restart convention: AH is cleared, and SP drops the 26-byte frame.
  ax = frame_ax & 0x00FF;
  bx = frame_bx;
  cx = frame_cx;
  dx = frame_dx;
  // Wraps modulo 64K: frame_sp FFF0h gives 000Ah.
  sp = static_cast<uint16_t>(frame_sp + 0x1A);
  bp = frame_bp;
  si = frame_si;
  di = frame_di;
  ds = frame_ds;
  es = frame_es;
  ss = frame_ss;
  ip = frame_ip;
  ApplyFlagsImage(0x0242);  // ZF and IF

  // Builds a real-mode cache: base is the segment times 16, limit is FFFFh. Example: segment 1234h
  // gives base 12340h. Access byte 93h is used for SS, DS and ES.
  const auto real_mode_cache = [](uint16_t segment, uint8_t access) {
    return SegDescCache{uint32_t{segment} << 4, 0xFFFF, access, true};
  };
  LoadRealModeCodeSegment(frame_cs);
  ss_cache = real_mode_cache(frame_ss, 0x93);
  ds_cache = real_mode_cache(frame_ds, 0x93);
  es_cache = real_mode_cache(frame_es, 0x93);
  // GDTR and IDTR are both zeroed here, whereas Reset gives IDTR the limit 3FFh.
  gdtr = idtr = tss_cache = DescTableReg{};
  ldt_cache = kNoLdt;
  ldtr = tr = 0;
  win30_dosx_low_gdt_base = 0;
  double_fault_pending = false;

  // The last-instruction record now points at the restart address; the fault flags are cleared,
  // but the fault counts and other fault fields are kept.
  state_.last_cs = frame_cs;
  state_.last_ip = frame_ip;
  state_.last_opcode = 0;
  state_.last_fault_delivery_failed = false;
  state_.last_fault_shutdown = false;
}

}  // namespace quarnix::core
