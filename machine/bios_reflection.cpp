#include "machine/bios_services.h"

// Two small mechanisms around the guest's own handlers. The empty-stub check finds a handler
// that is only an IRET and, when asked to, turns it into an invalid opcode so that a program
// relying on a missing BIOS service stops visibly. Reflection hands an intercepted INT 2Fh to
// an earlier handler of the chain as a real-mode interrupt, with a frame record the CPU pops
// at the handler's IRET.

namespace quarnix::machine {
namespace {

constexpr uint8_t kIret = 0xCF;
constexpr uint8_t kNop = 0x90;

// -1 until first use; the variable is read once per process.
int poison_empty_stubs = -1;

bool GetEmptyBiosStubTraceState() {
  if (poison_empty_stubs < 0)
    poison_empty_stubs = EnvStartsWith("QUARNIX_POISON_EMPTY_BIOS_STUBS", '1') ? 1 : 0;
  return poison_empty_stubs == 1;
}

void PushWord(core::CPU286& cpu, uint16_t value) {
  const uint32_t stack = cpu.ss_cache.valid ? cpu.ss_cache.base : uint32_t{cpu.ss} << 4;
  cpu.sp = static_cast<uint16_t>(cpu.sp - 2);
  cpu.bus_->Write16(stack + cpu.sp, value);
}

}  // namespace

bool MaybeLogOrPoisonEmptyBiosStub(uint8_t vector, core::CPU286* cpu, BiosIntContext* ctx) {
  if (cpu == nullptr || ctx == nullptr || ctx->memory == nullptr) return false;
  if (!GetEmptyBiosStubTraceState()) return false;
  core::PhysicalMemory& mem = *ctx->memory;
  const uint32_t entry = vector * 4u;
  if (entry + 3 >= mem.size_) return false;
  const uint32_t handler = (uint32_t{RamRead16(mem, entry + 2)} << 4) + RamRead16(mem, entry);
  if (handler >= mem.size_) return false;
  const uint8_t first = RamRead8(mem, handler);
  const bool second_in_ram = handler + 1 < mem.size_;
  const bool empty =
      first == kIret || (first == kNop && second_in_ram && RamRead8(mem, handler + 1) == kIret);
  if (!empty) return false;
  // 0F 0B is an invalid opcode: the next INT through this vector raises #UD in the guest. A
  // lone IRET loses the byte after it as well.
  RamWrite8(mem, handler, 0x0F);
  RamWrite8(mem, handler + 1, 0x0B);
  return true;
}

bool ReflectSoftwareInterrupt(uint8_t vector, core::CPU286& cpu, BiosIntContext& ctx,
                              FarPointer target) {
  if (InProtectedMode(cpu)) {
    MaybeLogOrPoisonEmptyBiosStub(vector, &cpu, &ctx);
    return false;
  }
  const core::CPUState& s = cpu.state_;
  cpu.PushSwIntFrame(core::CPU286::SwIntFrame{vector, s.last_cs, s.last_ip, cpu.cs, cpu.ip,
                                              target.segment, target.offset});
  PushWord(cpu, cpu.BuildFlagsImage());
  PushWord(cpu, cpu.cs);
  PushWord(cpu, cpu.ip);
  cpu.tf = 0;
  cpu.if_flag = 0;
  LoadRealModeSegment(cpu, core::CPU286::kSegCS, target.segment);
  cpu.ip = target.offset;
  return true;
}

}  // namespace quarnix::machine
