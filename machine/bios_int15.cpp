#include <cstdlib>

#include "machine/bios_services.h"
#include "machine/machine_impl.h"

// The system services of INT 15h that the host serves: the A20 gate (24h), the extended-memory
// block move (87h) and size (88h), the system configuration table (C0h), the extended BIOS data
// area (C1h) and the PS/2 pointing device (C2h). Everything else goes to the ROM.

namespace quarnix::machine {
namespace {

constexpr uint8_t kUnsupported = 0x86;
constexpr uint8_t kInvalidFunction = 0x01;
constexpr uint8_t kInvalidInput = 0x02;
constexpr uint16_t kBlockMoveLimitsTooSmall = 0x0080;
constexpr uint32_t kOneMiB = 0x100000;
constexpr uint32_t kAddressMask24 = 0xFFFFFF;
constexpr uint8_t kModelAt = 0xFC;
constexpr uint8_t kKbcA20 = 0x02;        // output port bit 1
constexpr uint8_t kAuxIrqEnable = 0x02;  // command byte bit 1
constexpr uint8_t kAuxClockOff = 0x20;   // command byte bit 5

// Decided at the first AH=C2h call, for the rest of the process (-1: not yet).
int int15_c2_enabled = -1;

bool Succeed(core::CPU286& cpu) {
  SetHigh(cpu.ax, 0);
  cpu.cf = 0;
  return true;
}

bool Fail(core::CPU286& cpu, uint8_t status) {
  SetHigh(cpu.ax, status);
  cpu.cf = 1;
  return true;
}

void SetA20(KbcState& kbc, bool on) {
  if (on) {
    kbc.output_port_ |= kKbcA20;
  } else {
    kbc.output_port_ &= static_cast<uint8_t>(~kKbcA20);
  }
  kbc.SetA20(on);
}

bool A20Gate(core::CPU286& cpu, KbcState& kbc) {
  switch (Low(cpu.ax)) {
    case 0x00:
    case 0x01:
      SetA20(kbc, Low(cpu.ax) == 0x01);
      return Succeed(cpu);
    case 0x02:
      cpu.ax = kbc.bus_->a20_enabled_ ? 1 : 0;
      cpu.cf = 0;
      return true;
    case 0x03:
      cpu.bx = AtModelExposesFastA20Gate92() ? 0x0003 : 0x0001;  // port 92h as well, or not
      return Succeed(cpu);
    default:
      return Fail(cpu, kUnsupported);
  }
}

// The move runs entirely in the host: the CPU never enters protected mode. Its bytes go through
// the bus, as the CPU's own moves would, so guest-given bases and lengths only ever reach what
// the guest may write (never the ROM).
bool BlockMove(core::CPU286& cpu, KbcState& kbc, core::PhysicalMemory& mem) {
  const uint32_t gdt = EsBase(cpu) + cpu.si;
  auto base24 = [&](uint32_t at) {
    return uint32_t{RamRead8(mem, at)} | uint32_t{RamRead8(mem, at + 1)} << 8 |
           uint32_t{RamRead8(mem, at + 2)} << 16;
  };
  const uint32_t source_limit = RamRead16(mem, gdt + 0x10);
  const uint32_t source = base24(gdt + 0x12);
  const uint32_t dest_limit = RamRead16(mem, gdt + 0x18);
  const uint32_t dest = base24(gdt + 0x1A);
  const uint32_t n = uint32_t{cpu.cx} * 2;
  const bool a20_before = kbc.bus_->a20_enabled_;
  SetA20(kbc, true);
  if (source_limit + 1 < n || dest_limit + 1 < n) {
    SetA20(kbc, a20_before);
    cpu.ax = kBlockMoveLimitsTooSmall;
    cpu.cf = 1;
    return true;
  }
  core::Bus& bus = *kbc.bus_;
  for (uint32_t i = 0; i < n; ++i)
    bus.Write8((dest + i) & kAddressMask24, bus.Read8((source + i) & kAddressMask24));
  SetA20(kbc, a20_before);
  cpu.ax = 0;
  cpu.cf = 0;
  return true;
}

void WriteConfigurationTable(core::PhysicalMemory& mem, FarPointer at, bool ebda) {
  // FCh (PC/AT) unless the switch names another model.
  const uint8_t model = static_cast<uint8_t>(ConfiguredInt15ModelByte());
  uint8_t feature1 = (model != kModelAt && ebda) ? 0x1C : 0x18;
  unsigned long value;
  if (EnvNumber("QUARNIX_INT15_C0_FEATURE1", value)) feature1 = static_cast<uint8_t>(value);
  const uint8_t table[10] = {0x08, 0x00, model, 0x00, 0x00, feature1, 0, 0, 0, 0};
  for (uint32_t i = 0; i < sizeof table; ++i) RamWrite8(mem, at.Linear() + i, table[i]);
}

bool PointingDeviceEnabled() {
  if (int15_c2_enabled < 0) {
    static const bool disabled = EnvStartsWith("QUARNIX_DISABLE_INT15_C2", '1');
    const char* model = std::getenv("QUARNIX_INT15_C0_MODEL");
    if (disabled || model == nullptr || *model == '\0') {
      int15_c2_enabled = 0;
    } else {
      int15_c2_enabled = (std::strtoul(model, nullptr, 0) & 0xFF) != kModelAt ? 1 : 0;
    }
  }
  return int15_c2_enabled == 1;
}

void SetAuxInterruptMask(KbcState& kbc, bool masked) {
  if (kbc.slave_pic_ == nullptr || kbc.aux_irq_line_ > 7) return;
  const uint8_t bit = static_cast<uint8_t>(1u << kbc.aux_irq_line_);
  const uint8_t imr = kbc.slave_pic_->imr();
  kbc.slave_pic_->SetMask(masked ? (imr | bit) : (imr & static_cast<uint8_t>(~bit)));
}

// Gives the mouse its clock with IRQ 12 on: what it kept meanwhile comes with its interrupt.
void EnableAux(KbcState& kbc) {
  kbc.command_byte_ = static_cast<uint8_t>((kbc.command_byte_ & ~kAuxClockOff) | kAuxIrqEnable);
  SetAuxInterruptMask(kbc, false);
  kbc.HoldAuxClock(false);
}

bool PointingDevice(core::CPU286& cpu, KbcState& kbc) {
  if (!PointingDeviceEnabled()) return Fail(cpu, kUnsupported);
  const uint8_t bh = High(cpu.bx);
  switch (Low(cpu.ax)) {
    case 0x00:
      if (bh == 0x00) {
        kbc.HoldAuxClock(true);
        kbc.aux_reporting_ = false;
        kbc.command_byte_ =
            static_cast<uint8_t>((kbc.command_byte_ & ~kAuxIrqEnable) | kAuxClockOff);
        SetAuxInterruptMask(kbc, true);
      } else if (bh == 0x01) {
        kbc.aux_reporting_ = true;
        EnableAux(kbc);
      } else {
        return Fail(cpu, kInvalidInput);
      }
      return Succeed(cpu);
    case 0x01:
      kbc.ResetAux();
      kbc.HoldAuxClock(false);
      cpu.bx = 0x00AA;  // self-test passed, device id 00h
      return Succeed(cpu);
    case 0x02:
      kbc.aux_sample_rate_ = bh;
      return Succeed(cpu);
    case 0x03:
      if (bh > 3) return Fail(cpu, kInvalidInput);
      kbc.aux_resolution_ = bh;
      return Succeed(cpu);
    case 0x04:
      SetHigh(cpu.bx, 0x00);  // a standard mouse
      return Succeed(cpu);
    case 0x05:
      if (bh < 1 || bh > 8) return Fail(cpu, kInvalidInput);
      kbc.aux_reporting_ = false;
      EnableAux(kbc);
      return Succeed(cpu);
    case 0x06:
    case 0x07:
      return Succeed(cpu);  // extended commands and the far-call handler are accepted, ignored
    case 0x08:
      KbcHandleAuxWrite(&kbc, bh);
      return Succeed(cpu);
    case 0x09:
      SetHigh(cpu.bx, kbc.aux_last_byte_);
      return Succeed(cpu);
    default:
      return Fail(cpu, kInvalidFunction);
  }
}

}  // namespace

bool Int15Hook(core::CPU286* cpu_ptr, BiosIntContext* ctx) {
  if (cpu_ptr == nullptr || ctx == nullptr) return false;
  core::CPU286& cpu = *cpu_ptr;
  core::PhysicalMemory* mem = ctx->memory;
  KbcState* kbc = ctx->kbc;
  const bool kbc_ready = kbc != nullptr && kbc->bus_ != nullptr;
  switch (High(cpu.ax)) {
    case 0x24:
      return kbc_ready && A20Gate(cpu, *kbc);
    case 0x87:
      return kbc_ready && mem != nullptr && BlockMove(cpu, *kbc, *mem);
    case 0x88: {
      const uint64_t ram = mem ? mem->size_ : 0;
      const uint64_t extended = ram > kOneMiB ? ram - kOneMiB : 0;
      cpu.ax = extended >= 64ull * kOneMiB ? 0xFFFF : static_cast<uint16_t>(extended / 1024);
      cpu.cf = 0;
      return true;
    }
    case 0xC0: {
      if (InProtectedMode(cpu) || mem == nullptr) return false;
      const FarPointer table = BiosTables(ctx->ebda_advertised).int15_config;
      WriteConfigurationTable(*mem, table, ShouldAdvertiseEbda(*mem));
      ConfigureEbdaBda(*mem, ShouldAdvertiseEbda(*mem));
      LoadRealModeSegment(cpu, core::CPU286::kSegES, table.segment);
      cpu.bx = table.offset;
      return Succeed(cpu);
    }
    case 0xC1:
      if (InProtectedMode(cpu)) return false;
      if (mem == nullptr || !ShouldAdvertiseEbda(*mem)) return Fail(cpu, kUnsupported);
      ConfigureEbdaBda(*mem, true);
      LoadRealModeSegment(cpu, core::CPU286::kSegES, kEbdaSegment);
      cpu.bx = 0;
      return Succeed(cpu);
    case 0xC2:
      return kbc != nullptr && PointingDevice(cpu, *kbc);
    default:
      return false;
  }
}

}  // namespace quarnix::machine
