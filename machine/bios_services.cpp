#include "machine/bios_services.h"

namespace quarnix::machine {

void LoadRealModeSegment(core::CPU286& cpu, int segment_index, uint16_t value) {
  const core::CPU286::SegDescCache data{uint32_t{value} << 4, 0xFFFF, 0x93, true};
  switch (segment_index) {
    case core::CPU286::kSegES:
      cpu.es = value;
      cpu.es_cache = data;
      break;
    case core::CPU286::kSegCS:
      cpu.cs = value;
      cpu.cs_cache = core::CPU286::SegDescCache{uint32_t{value} << 4, 0xFFFF, 0x9B, true};
      cpu.code_base = cpu.cs_cache.base;
      break;
    case core::CPU286::kSegSS:
      cpu.ss = value;
      cpu.ss_cache = data;
      break;
    default:
      cpu.ds = value;
      cpu.ds_cache = data;
      break;
  }
}

// The vectors the host serves. Only the disk service lives here so far; every other vector is
// delivered to the guest's handler.
bool BiosInterruptHook(uint8_t vector, core::CPU286* cpu, void* context) {
  auto* ctx = static_cast<BiosIntContext*>(context);
  if (cpu == nullptr || ctx == nullptr) return false;
  if (vector == 0x13) {
    // Served in the host only while the vector still points into the ROM; a guest handler that
    // hooked INT 13h reaches the same service through the ROM's port B2h.
    const bool rom_vector = ctx->memory == nullptr || ctx->memory->size_ <= 0x4F ||
                            RamRead16(*ctx->memory, 0x4E) >= 0xF000;
    if (!rom_vector) return false;
    return Int13HandleDisk(cpu, ctx, false);
  }
  return false;
}

}  // namespace quarnix::machine
