#include "machine/shutdown_resume.h"

#include <cstdio>

#include "machine/bios_services.h"
#include "machine/machine_impl.h"

// A 286 program leaves protected mode by resetting the processor: it stores a shutdown code in
// CMOS register 0Fh and a resume address in the BIOS data area, then forces a shutdown. Code
// 09h (the one the block move of INT 15h AH=87h uses) resumes from a register frame on the
// guest's stack; the host does it here instead of the ROM.

namespace quarnix::machine {
namespace {

constexpr uint8_t kCmosShutdownCode = 0x0F;
constexpr uint8_t kResumeFromFrame = 0x09;
constexpr uint32_t kBdaResumeOffset = 0x467;  // stack offset, then stack segment at 0469h
constexpr uint32_t kBdaWarmBootFlag = 0x472;
constexpr uint32_t kFrameBytes = 26;

// Process-wide switches, read on first use (-1: not read yet).
int shutdown09_hook_enabled = -1;
int trace_shutdown09 = -1;

// DS, ES, DI, SI, BP, SP, BX, DX, CX, AX, IP, CS, FLAGS from the lowest address up.
enum FrameWord { kDs, kEs, kDi, kSi, kBp, kSp, kBx, kDx, kCx, kAx, kIp, kCs, kFlags, kWords };

}  // namespace

bool MachineShutdownHook(core::CPU286* cpu, void* context) {
  auto* ctx = static_cast<ShutdownHookContext*>(context);
  if (cpu == nullptr || ctx == nullptr || ctx->memory == nullptr || ctx->cmos == nullptr)
    return false;
  if (shutdown09_hook_enabled < 0)
    shutdown09_hook_enabled = EnvStartsWith("QUARNIX_DISABLE_SHUTDOWN09_HOOK", '1') ? 0 : 1;
  if (shutdown09_hook_enabled == 0) return false;
  if (trace_shutdown09 < 0)
    trace_shutdown09 = EnvStartsWith("QUARNIX_TRACE_SHUTDOWN09", '1') ? 1 : 0;

  core::PhysicalMemory& mem = *ctx->memory;
  if (ctx->cmos->ReadRegister(kCmosShutdownCode) != kResumeFromFrame) return false;
  if (mem.size_ <= kBdaResumeOffset + 3) return false;
  const uint16_t offset = RamRead16(mem, kBdaResumeOffset);
  const uint16_t segment = RamRead16(mem, kBdaResumeOffset + 2);
  const uint32_t frame = (uint32_t{segment} << 4) + offset;
  if (frame + kFrameBytes > mem.size_) return false;
  uint16_t w[kWords];
  for (int i = 0; i < kWords; ++i) w[i] = RamRead16(mem, frame + 2u * i);

  if (trace_shutdown09 == 1) {
    std::fprintf(stderr,
                 "SHUTDOWN09 frame_ss:sp=%04X:%04X frame_phys=%05X ds=%04X es=%04X di=%04X "
                 "si=%04X bp=%04X sp=%04X bx=%04X dx=%04X cx=%04X ax=%04X cs:ip=%04X:%04X "
                 "flags=%04X bda67=%04X bda69=%04X cmos0f=%02X warm=%04X rst=%04X:%04X\n",
                 segment, offset, frame, w[kDs], w[kEs], w[kDi], w[kSi], w[kBp], w[kSp], w[kBx],
                 w[kDx], w[kCx], w[kAx], w[kCs], w[kIp], w[kFlags], offset, segment,
                 kResumeFromFrame, RamRead16(mem, kBdaWarmBootFlag), segment, offset);
    std::fflush(stderr);
  }

  ctx->cmos->WriteRegister(kCmosShutdownCode, 0x00);
  // The program returns to real mode with the address wrap of an 8086: A20 off through both
  // of its gates.
  if (ctx->port92 != nullptr) {
    ctx->port92->latch &= static_cast<uint8_t>(~0x02);
    if (ctx->port92->bus != nullptr) {
      ctx->port92->bus->a20_enabled_ = false;
      ctx->port92->bus->a20_mask_ = core::Bus::kA20OffMask;
    }
  }
  if (ctx->kbc != nullptr) {
    ctx->kbc->output_port_ &= static_cast<uint8_t>(~0x02);
    ctx->kbc->SetA20(false);
  }
  cpu->RestoreShutdownFrameRealMode(segment, offset, w[kDs], w[kEs], w[kDi], w[kSi], w[kBp], w[kSp],
                                    w[kBx], w[kDx], w[kCx], w[kAx], w[kCs], w[kIp], w[kFlags]);
  return true;
}

}  // namespace quarnix::machine
