#include "machine/bios_services.h"

#include <cstdlib>
#include <cstring>

#include "machine/machine_impl.h"

// The host side of the BIOS: the software-interrupt hook decides per vector whether the host
// or the guest serves an INT instruction, and serves the bootstrap (INT 19h) and the time of
// day (INT 1Ah) itself. The other services live in their own files.

namespace quarnix::machine {
namespace {

constexpr uint32_t kBdaHardDiskCount = 0x475;
constexpr uint32_t kBdaTimerTicks = 0x46C;
constexpr uint32_t kBdaMidnightFlag = 0x470;
constexpr uint32_t kBootSectorAddress = 0x7C00;
constexpr uint16_t kNotBootableInProtectedMode = 0x4F53;

enum CmosClockRegister : uint8_t {
  kSeconds = 0x00,
  kMinutes = 0x02,
  kHours = 0x04,
  kDayOfMonth = 0x07,
  kMonth = 0x08,
  kYear = 0x09,
  kCentury = 0x32,
};

// Sector 0 of a present disk when it carries the boot signature 55h AAh.
bool ReadSignedBootSector(const devices::BlockDevice* disk, uint8_t sector[devices::kSectorBytes]) {
  if (disk == nullptr || !disk->IsPresent() || !disk->ReadSectors(0, 1, sector)) return false;
  return sector[510] == 0x55 && sector[511] == 0xAA;
}

bool Int19Bootstrap(core::CPU286& cpu, BiosIntContext& ctx) {
  if (InProtectedMode(cpu)) {
    cpu.ax = kNotBootableInProtectedMode;
    cpu.cf = 0;
    return true;
  }
  // An operating system starts anew: the disks whose files changed take them now, before their
  // boot sectors and parameters are read.
  if (ctx.machine) ctx.machine->AtBootstrap();
  core::PhysicalMemory& mem = *ctx.memory;
  uint8_t sector[devices::kSectorBytes];
  uint8_t boot_drive;
  if (ReadSignedBootSector(ctx.floppy, sector)) {
    boot_drive = 0x00;
  } else if (ReadSignedBootSector(ctx.hdd0, sector)) {
    boot_drive = 0x80;
  } else {
    return false;  // the ROM's bootstrap reports it
  }
  for (uint32_t i = 0; i < devices::kSectorBytes; ++i)
    RamWrite8(mem, kBootSectorAddress + i, sector[i]);
  const bool first = ctx.hdd0 && ctx.hdd0->IsPresent();
  const bool second = ctx.hdd1 && ctx.hdd1->IsPresent();
  RamWrite8(mem, kBdaHardDiskCount, static_cast<uint8_t>(first + second));
  WriteFixedDiskTables(mem, ctx.hdd0, ctx.hdd1, ctx.ebda_advertised);
  InstallMouseIvtStub(mem, ctx.ebda_advertised);

  cpu.ax = cpu.bx = cpu.cx = 0;
  cpu.dx = boot_drive;
  cpu.sp = kBootSectorAddress;
  cpu.bp = cpu.si = cpu.di = 0;
  LoadRealModeSegment(cpu, core::CPU286::kSegCS, 0);
  LoadRealModeSegment(cpu, core::CPU286::kSegDS, 0);
  LoadRealModeSegment(cpu, core::CPU286::kSegES, 0);
  LoadRealModeSegment(cpu, core::CPU286::kSegSS, 0);
  cpu.ip = kBootSectorAddress;
  cpu.if_flag = 1;
  cpu.df = cpu.zf = cpu.cf = 0;
  return true;
}

bool Int1aTimeOfDay(core::CPU286& cpu, BiosIntContext& ctx) {
  core::PhysicalMemory& mem = *ctx.memory;
  CmosClock* cmos = ctx.cmos;
  const uint8_t ah = High(cpu.ax);
  cpu.cf = 0;
  if (ah >= 0x02 && ah <= 0x05 && cmos == nullptr) {
    cpu.cf = 1;
    return true;
  }
  // The CMOS clock registers hold BCD; they are passed through as they are.
  auto pack = [cmos](uint8_t high, uint8_t low) {
    return static_cast<uint16_t>(cmos->ReadRegister(high) << 8 | cmos->ReadRegister(low));
  };
  switch (ah) {
    case 0x00:
      cpu.dx = RamRead16(mem, kBdaTimerTicks);
      cpu.cx = RamRead16(mem, kBdaTimerTicks + 2);
      cpu.ax = RamRead8(mem, kBdaMidnightFlag);
      RamWrite8(mem, kBdaMidnightFlag, 0);
      break;
    case 0x01:
      RamWrite16(mem, kBdaTimerTicks, cpu.dx);
      RamWrite16(mem, kBdaTimerTicks + 2, cpu.cx);
      break;
    case 0x02:
      cpu.cx = pack(kHours, kMinutes);
      cpu.dx = static_cast<uint16_t>(cmos->ReadRegister(kSeconds) << 8);
      break;
    case 0x03:
      cmos->WriteRegister(kHours, High(cpu.cx));
      cmos->WriteRegister(kMinutes, Low(cpu.cx));
      cmos->WriteRegister(kSeconds, High(cpu.dx));
      break;
    case 0x04:
      cpu.cx = pack(kCentury, kYear);
      cpu.dx = pack(kMonth, kDayOfMonth);
      break;
    case 0x05:
      cmos->WriteRegister(kCentury, High(cpu.cx));
      cmos->WriteRegister(kYear, Low(cpu.cx));
      cmos->WriteRegister(kMonth, High(cpu.dx));
      cmos->WriteRegister(kDayOfMonth, Low(cpu.dx));
      break;
    default:
      break;
  }
  return true;
}

// INT 13h stays in the host while its vector still points into the ROM; a guest handler that
// hooked it reaches the same service through the ROM's port B2h.
bool Int13VectorInRom(const BiosIntContext& ctx) {
  return ctx.memory == nullptr || ctx.memory->size_ <= 0x4F ||
         RamRead16(*ctx.memory, 0x4E) >= 0xF000;
}

}  // namespace

bool EnvStartsWith(const char* name, char c) {
  const char* v = std::getenv(name);
  return v != nullptr && v[0] == c;
}

bool EnvNumber(const char* name, unsigned long& out) {
  const char* v = std::getenv(name);
  if (v == nullptr || *v == '\0') return false;
  out = std::strtoul(v, nullptr, 0);
  return true;
}

void LoadRealModeSegment(core::CPU286& cpu, int segment_index, uint16_t value) {
  const core::CPU286::SegDescCache data{uint32_t{value} << 4, 0xFFFF, 0x93, true};
  switch (segment_index) {
    case core::CPU286::kSegES:
      cpu.es = value;
      cpu.es_cache = data;
      break;
    case core::CPU286::kSegCS:
      cpu.LoadRealModeCodeSegment(value);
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

void WriteVector(core::PhysicalMemory& m, uint8_t vector, FarPointer target) {
  RamWrite16(m, vector * 4u, target.offset);
  RamWrite16(m, vector * 4u + 2, target.segment);
}

void WriteFixedDiskTables(core::PhysicalMemory& memory, const devices::HardDiskDevice* first,
                          const devices::HardDiskDevice* second, bool ebda_advertised) {
  const BiosTableLayout tables = BiosTables(ebda_advertised);
  const devices::HardDiskDevice* disks[2] = {first, second};
  uint8_t table[16];
  for (int d = 0; d < 2; ++d) {
    BuildFixedDiskTable(disks[d], table);
    for (uint32_t i = 0; i < 16; ++i)
      RamWrite8(memory, tables.fixed_disk[d].Linear() + i, table[i]);
  }
  WriteVector(memory, 0x41, tables.fixed_disk[0]);
  WriteVector(memory, 0x46, tables.fixed_disk[1]);
}

bool BiosInterruptHook(uint8_t vector, core::CPU286* cpu, void* context) {
  auto* ctx = static_cast<BiosIntContext*>(context);
  if (cpu == nullptr || ctx == nullptr) return false;
  // The host consults no vector for 10h, 15h, 19h, 1Ah, 29h and 33h: a guest handler hooked
  // there is bypassed for every function the host serves.
  switch (vector) {
    case 0x20:
      return Int20Hook(*cpu, *ctx);
    case 0x21:
      return Int21Hook(*cpu, *ctx);
    case 0x10:
      if (ctx->vga == nullptr || ctx->int10 == nullptr) return false;
      return Int10Hook(*cpu, *ctx);
    case 0x13:
      if (!Int13VectorInRom(*ctx)) return false;
      return Int13HandleDisk(cpu, ctx, false);
    case 0x15:
      return Int15Hook(cpu, ctx);
    case 0x19:
      return ctx->memory != nullptr && Int19Bootstrap(*cpu, *ctx);
    case 0x1A:
      return ctx->memory != nullptr && Int1aTimeOfDay(*cpu, *ctx);
    case 0x28:
      return Int28Hook(*cpu, *ctx);
    case 0x29:
      return Int29Hook(*cpu, *ctx);
    case 0x2F:
      if (ctx->memory == nullptr) break;
      return Int2fHook(*cpu, *ctx);
    case 0x33:
      return Int33Hook(cpu, ctx);
    default:
      break;
  }
  MaybeLogOrPoisonEmptyBiosStub(vector, cpu, ctx);
  return false;
}

}  // namespace quarnix::machine
