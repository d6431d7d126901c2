#include <vector>

#include "machine/bios_services.h"
#include "machine/machine_impl.h"

// The BIOS disk service, run in the host on the CPU's registers. Reached directly from the
// software-interrupt hook while the INT 13h vector points into the ROM, and through the ROM's
// private port B2h when a guest handler has hooked INT 13h.

namespace quarnix::machine {
namespace {

enum Status : uint8_t {
  kOk = 0x00,
  kBadCommand = 0x01,
  kWriteProtected = 0x03,
  kSectorNotFound = 0x04,
  kDisketteChanged = 0x06,
  kDmaBoundary = 0x09,
  kNoMemory = 0x20,
  kControllerFailure = 0x20,  // DOS: "General failure"
  kTimeout = 0x80,
  kNotReady = 0xAA,
  kWriteFault = 0xCC,
};

constexpr int64_t kGateTimeoutNs = 10000000000;

struct Request {
  core::CPU286& cpu;
  BiosIntContext& ctx;
  uint8_t ah() const { return cpu.ax >> 8; }
  uint8_t al() const { return cpu.ax & 0xFF; }
  uint8_t dl() const { return cpu.dx & 0xFF; }
  uint16_t cylinder() const { return static_cast<uint16_t>((cpu.cx >> 8) | ((cpu.cx & 0xC0) << 2)); }
  uint8_t head() const { return cpu.dx >> 8; }
  uint8_t sector() const { return cpu.cx & 0x3F; }
  uint32_t buffer() const {
    const uint32_t base = cpu.es_cache.valid ? cpu.es_cache.base : uint32_t{cpu.es} << 4;
    return base + cpu.bx;
  }
  void SetAh(uint8_t v) { cpu.ax = static_cast<uint16_t>((cpu.ax & 0x00FF) | (v << 8)); }

  bool Succeed() {
    ctx.int13_last_status = kOk;
    SetAh(kOk);
    cpu.cf = 0;
    ctx.int13_last_cf = 0;
    return true;
  }
  bool Fail(uint8_t code) {
    ctx.int13_last_status = code;
    SetAh(code);
    cpu.cf = 1;
    ctx.int13_last_cf = 1;
    return true;
  }
  // A report that keeps the status of function 01h.
  bool Report(uint8_t ah, bool carry) {
    SetAh(ah);
    cpu.cf = carry;
    return true;
  }

  // A transfer into the ROM is dropped there, as the board's ROM ignores the writes of a disk
  // transfer.
  void CopyToGuest(const uint8_t* bytes, size_t n, uint32_t address) {
    for (size_t i = 0; i < n; ++i) {
      const uint32_t a = address + static_cast<uint32_t>(i);
      if (!core::Bus::IsReadOnly(a)) RamWrite8(*ctx.memory, a, bytes[i]);
    }
  }
  void CopyFromGuest(uint8_t* bytes, size_t n, uint32_t address) {
    for (size_t i = 0; i < n; ++i) bytes[i] = RamRead8(*ctx.memory, address + static_cast<uint32_t>(i));
  }
};

// Busy-waits (host time) while the start-up gate holds the first hard disk; false on timeout.
bool PassGate(BiosIntContext& ctx) {
  if (!ctx.hdd_spinup_enabled || !ctx.hdd0 || !ctx.hdd0->IsPresent()) return true;
  const int64_t start = SteadyNowNs();
  while (!IsHddReady(&ctx)) {
    if (SteadyNowNs() - start >= kGateTimeoutNs) return false;
  }
  return true;
}

// A diskette write reaches the image file before the call answers, as a hard-disk write does,
// so that what the guest wrote outlives the process however it ends. A file that another
// program changed or replaced since the drive last read or wrote it takes no sectors computed
// from its old contents: the write fails, and the front end hears why (once per image). A failed
// host write fails the call too; its sectors stay in the drive for a later write-back.
bool StoreFloppyWrite(Request& r, devices::FloppyDevice& fd, uint64_t lba, uint8_t count,
                      const uint8_t* data) {
  if (fd.IsReadOnly()) return r.Fail(kWriteProtected);
  if (fd.ChangedOnHost()) {
    if (fd.FirstNoticeOfHostChange()) {
      r.ctx.machine->RecordDiskWriteFailure(
          "floppy image " + fd.path().string() +
          " was changed or replaced by another program since drive A read it: the guest's "
          "writes to drive A are refused until an image is loaded into it again");
    }
    return r.Fail(kControllerFailure);
  }
  if (!fd.WriteSectors(lba, count, data)) return r.Fail(kWriteProtected);
  if (!fd.FlushIfDirty()) {
    r.ctx.machine->RecordDiskWriteFailure("failed to write floppy image " + fd.path().string());
    return r.Fail(kControllerFailure);
  }
  return r.Succeed();
}

bool FloppyService(Request& r) {
  devices::FloppyDevice& fd = *r.ctx.floppy;
  const uint8_t ah = r.ah();
  auto drive_ok = [&] { return fd.IsPresent() && r.dl() <= 1; };
  const BiosTableLayout tables = BiosTables(r.ctx.ebda_advertised);
  auto point_at_table = [&] {
    LoadRealModeSegment(r.cpu, core::CPU286::kSegES, tables.floppy_params.segment);
    r.cpu.di = tables.floppy_params.offset;
  };
  switch (ah) {
    case 0x00:
      return r.Succeed();
    case 0x01:
      return r.Report(r.ctx.int13_last_status, r.ctx.int13_last_status != 0);
    case 0x02:
    case 0x03: {
      if (!drive_ok()) return r.Fail(kTimeout);
      if (r.al() == 0) return r.Fail(kBadCommand);
      uint64_t lba;
      if (!fd.ChsToLba(r.cylinder(), r.head(), r.sector(), lba)) return r.Fail(kSectorNotFound);
      const size_t size = size_t{r.al()} * devices::kSectorBytes;
      const uint32_t address = r.buffer();
      if ((address % 0x10000) + size > 0x10000) return r.Fail(kDmaBoundary);
      std::vector<uint8_t> data(size);
      if (ah == 0x02) {
        if (!fd.ReadSectors(lba, r.al(), data.data())) return r.Fail(kSectorNotFound);
        r.CopyToGuest(data.data(), size, address);
        fd.clear_media_changed();
        return r.Succeed();
      }
      r.CopyFromGuest(data.data(), size, address);
      fd.clear_media_changed();
      return StoreFloppyWrite(r, fd, lba, r.al(), data.data());
    }
    case 0x04:
    case 0x05:
      return drive_ok() ? r.Succeed() : r.Fail(kTimeout);
    case 0x08: {
      if (!drive_ok()) return r.Fail(kTimeout);
      const devices::DiskGeometry g = fd.geometry();
      const uint32_t max_cyl = g.cylinders - 1;
      r.cpu.cx = static_cast<uint16_t>((max_cyl & 0xFF) << 8 | ((max_cyl >> 2) & 0xC0) |
                                       (g.sectors_per_track & 0x3F));
      r.cpu.dx = static_cast<uint16_t>((g.heads - 1) << 8 | 1);
      uint8_t type = 0;
      if (g.heads == 2 && g.cylinders == 40 && g.sectors_per_track == 9) type = 1;
      if (g.heads == 2 && g.cylinders == 80 && g.sectors_per_track == 9) type = 3;
      if (g.heads == 2 && g.cylinders == 80 && g.sectors_per_track == 15) type = 2;
      if (g.heads == 2 && g.cylinders == 80 && g.sectors_per_track == 18) type = 4;
      r.cpu.bx = static_cast<uint16_t>((r.cpu.bx & 0xFF00) | type);
      point_at_table();
      return r.Succeed();
    }
    case 0x15:
      if (!drive_ok()) return r.Fail(kTimeout);
      return r.Report(0x01, false);  // diskette without change-line support
    case 0x16:
      if (!drive_ok()) return r.Fail(kTimeout);
      if (fd.media_changed()) {
        fd.clear_media_changed();
        return r.Fail(kDisketteChanged);
      }
      return r.Report(0x00, false);
    case 0x17:
      return r.dl() <= 1 ? r.Succeed() : r.Fail(kTimeout);
    case 0x18:
      if (r.dl() > 1) return r.Fail(kTimeout);
      point_at_table();
      return r.Succeed();
    default:
      return r.Fail(kBadCommand);
  }
}

// A hard-disk write reaches the file before the call answers, so a failed host write is
// reported to the guest (write fault) and to the front end. While the disk compares a file whose
// time moved, the write waits in memory instead, and reaches the file once that is done.
bool StoreAndFlush(Request& r, devices::HardDiskDevice& disk, uint64_t lba, uint32_t count,
                   const uint8_t* data) {
  if (!disk.WriteSectors(lba, count, data)) return r.Fail(kWriteProtected);
  if (!disk.FlushGuestWrites()) {
    r.ctx.machine->RecordDiskWriteFailure("failed to write " + disk.path().string());
    return r.Fail(kWriteFault);
  }
  return r.Succeed();
}

// Times a request with the delay model. Only a caller that waits for IRQ 14 (the ROM's port
// path) gets a real delay; for the direct path the data moves at once and no IRQ follows.
bool StartDelay(BiosIntContext& ctx, uint64_t lba, uint32_t count, bool can_wait) {
  ctx.machine->FinishPendingHddTransfer();
  if (!can_wait) {
    uint64_t total = ctx.hdd0->SectorCount();
    ctx.hdd_controller->Submit(lba, static_cast<uint8_t>(count), total ? total : 1);
    ctx.hdd_controller->CancelCountdown();
    return false;
  }
  ApplyHddDelay(&ctx, lba, static_cast<uint8_t>(count));
  return ctx.hdd_controller->busy();
}

bool HardDiskService(Request& r, devices::HardDiskDevice* disk, bool can_wait) {
  BiosIntContext& ctx = r.ctx;
  const uint8_t ah = r.ah();
  const bool present = disk != nullptr && disk->IsPresent();
  // A drive number that names no attached disk (second disk absent, 82h and above).
  const bool no_such_drive = disk == nullptr || (r.dl() != 0x80 && !present);
  if (no_such_drive && ah != 0x00 && ah != 0x01) {
    if (ah == 0x15) return r.Report(0x00, false);
    return r.Fail(kBadCommand);
  }
  auto absent = [&] { return r.Fail(ah == 0x10 ? kNotReady : kTimeout); };
  switch (ah) {
    case 0x00:
      if (ctx.hdd_spinup_enabled) IsHddReady(&ctx);
      return r.Succeed();
    case 0x01:
      return r.Report(ctx.int13_last_status, ctx.int13_last_status != 0);
    case 0x02:
    case 0x03:
    case 0x0A:
    case 0x0B: {
      if (!PassGate(ctx)) return r.Fail(kNotReady);
      if (!present) return absent();
      if (r.al() == 0) return r.Fail(kBadCommand);
      uint64_t lba;
      if (!disk->ChsToLba(r.cylinder(), r.head(), r.sector(), lba)) return r.Fail(kSectorNotFound);
      const uint32_t count = r.al();
      const bool is_long = ah == 0x0A || ah == 0x0B;
      const uint32_t stride = is_long ? 516 : devices::kSectorBytes;
      std::vector<uint8_t> data(size_t{count} * devices::kSectorBytes);
      const uint32_t address = r.buffer();
      if (ah == 0x02 || ah == 0x0A) {
        if (!disk->ReadSectors(lba, count, data.data())) return r.Fail(kSectorNotFound);
        disk->NoteGuestRead();
        if (ah == 0x02 && ctx.hdd_latency_ms > 0 && StartDelay(ctx, lba, count, can_wait)) {
          PendingHddCompletion& p = *ctx.hdd_pending;
          p.kind = PendingHddCompletion::kRead;
          p.device = disk;
          p.lba = lba;
          p.count = count;
          p.guest_address = address & 0xFFFFFF;
          p.data = std::move(data);
          return r.Succeed();  // the data arrives with IRQ 14
        }
        for (uint32_t s = 0; s < count; ++s)
          r.CopyToGuest(data.data() + s * devices::kSectorBytes, devices::kSectorBytes,
                        address + s * stride);
        if (is_long)
          for (uint32_t s = 0; s < count; ++s) {
            const uint8_t ecc[4] = {0, 0, 0, 0};
            r.CopyToGuest(ecc, 4, address + s * stride + devices::kSectorBytes);
          }
        return r.Succeed();
      }
      for (uint32_t s = 0; s < count; ++s)
        r.CopyFromGuest(data.data() + s * devices::kSectorBytes, devices::kSectorBytes,
                        address + s * stride);
      StoreAndFlush(r, *disk, lba, count, data.data());
      // The data is in the image already; a delay only times the completion (IRQ 14).
      if (ah == 0x03 && ctx.hdd_latency_ms > 0 && !r.cpu.cf) StartDelay(ctx, lba, count, can_wait);
      return true;
    }
    case 0x04:
    case 0x09:
    case 0x0C:
    case 0x0D:
    case 0x11:
      if (!present) return absent();
      if (!PassGate(ctx)) return r.Fail(kNotReady);
      return r.Succeed();
    case 0x05: {
      if (!present) return absent();
      if (!PassGate(ctx)) return r.Fail(kNotReady);
      if (r.al() == 0) return r.Succeed();
      uint64_t lba;
      if (!disk->ChsToLba(r.cylinder(), r.head(), 1, lba)) return r.Fail(kSectorNotFound);
      std::vector<uint8_t> zeros(size_t{r.al()} * devices::kSectorBytes, 0);
      return StoreAndFlush(r, *disk, lba, r.al(), zeros.data());
    }
    case 0x08: {
      if (!present) return absent();
      // Whole cylinders, and no more than the 1,024 that CH and CL can encode.
      const uint32_t cylinders = std::min<uint32_t>(std::max<uint32_t>(disk->GuestCylinders(), 1), 1024);
      const uint32_t max_cyl = cylinders - 1;
      const devices::DiskGeometry g = disk->geometry();
      r.cpu.cx = static_cast<uint16_t>((max_cyl & 0xFF) << 8 | ((max_cyl >> 2) & 0xC0) |
                                       (g.sectors_per_track & 0x3F));
      const uint8_t disks = (ctx.hdd0->IsPresent() ? 1 : 0) + (ctx.hdd1->IsPresent() ? 1 : 0);
      r.cpu.dx = static_cast<uint16_t>((g.heads - 1) << 8 | disks);
      return r.Succeed();
    }
    case 0x10:
      if (!present) return absent();
      if (IsHddReady(&ctx)) {
        ctx.hdd_not_ready_reported = false;
        return r.Succeed();
      }
      ctx.hdd_not_ready_reported = true;
      return r.Fail(kNotReady);
    case 0x15: {
      if (!present) return r.Report(0x00, false);
      const uint64_t sectors = disk->SectorCount();
      r.cpu.cx = static_cast<uint16_t>(sectors >> 16);
      r.cpu.dx = static_cast<uint16_t>(sectors);
      return r.Report(0x03, false);
    }
    case 0x16:
      if (!present) return absent();
      return r.Report(0x00, false);
    case 0x17:
    case 0x18:
      return present ? r.Succeed() : absent();
    default:
      return r.Fail(kBadCommand);
  }
}

}  // namespace

bool Int13HandleDisk(core::CPU286* cpu, BiosIntContext* ctx, bool caller_can_wait) {
  if (cpu == nullptr || ctx == nullptr) return false;
  Request r{*cpu, *ctx};
  ctx->int13_last_ah = r.ah();
  ctx->int13_last_al = r.al();
  ctx->int13_last_ch = cpu->cx >> 8;
  ctx->int13_last_cl = cpu->cx & 0xFF;
  ctx->int13_last_dh = cpu->dx >> 8;
  ctx->int13_last_dl = r.dl();
  ctx->int13_last_es = cpu->es;
  ctx->int13_last_bx = cpu->bx;
  ++ctx->int13_call_count;
  if (ctx->memory == nullptr) return r.Fail(kNoMemory);
  if (r.dl() < 0x80) return FloppyService(r);
  devices::HardDiskDevice* disk = nullptr;
  if (r.dl() == 0x80) disk = ctx->hdd0;
  if (r.dl() == 0x81) disk = ctx->hdd1;
  // A second disk that the front end attaches again itself is never swapped here, in the middle
  // of what DOS is doing.
  const bool reattached_by_caller =
      r.dl() == kSecondHardDiskUnit && ctx->machine->hdd1_attached_by_caller;
  const uint8_t unit = disk == ctx->hdd0 ? kFirstHardDiskUnit : kSecondHardDiskUnit;
  if (disk && disk->IsPresent() && !reattached_by_caller &&
      !ctx->machine->SwitchChangedHardDisk(*disk, unit, Machine::Impl::SwitchPoint::kDiskCall)) {
    return r.Fail(kTimeout);
  }
  if (r.ah() > 0x18) return r.Fail(kBadCommand);
  return HardDiskService(r, disk, caller_can_wait);
}

namespace {

// The ROM's port calls are honoured only from ROM code: CS F000h or above, and the bytes just
// executed are OUT imm8, AL (E6h port) or OUT DX, AL (EEh with DX = port).
bool CalledFromRom(const core::CPU286& cpu, const core::PhysicalMemory& m, uint8_t port) {
  if (cpu.cs < 0xF000) return false;
  const uint32_t last = cpu.code_base + cpu.ip - 1;
  const uint32_t before = cpu.code_base + cpu.ip - 2;
  if (last < m.size_ && before < m.size_ && RamRead8(m, before) == 0xE6 && RamRead8(m, last) == port)
    return true;
  return last < m.size_ && RamRead8(m, last) == 0xEE && cpu.dx == port;
}

}  // namespace

void DiskHypercall(uint16_t, uint8_t, void* context) {
  auto* ctx = static_cast<BiosIntContext*>(context);
  if (ctx == nullptr || ctx->cpu == nullptr || ctx->memory == nullptr) return;
  core::CPU286& cpu = *ctx->cpu;
  core::PhysicalMemory& m = *ctx->memory;
  if (!CalledFromRom(cpu, m, 0xB2)) return;
  const bool out_imm = cpu.cs >= 0xF000 && RamRead8(m, cpu.code_base + cpu.ip - 2) == 0xE6 &&
                       RamRead8(m, cpu.code_base + cpu.ip - 1) == 0xB2;
  const uint32_t ss_base = cpu.ss_cache.valid ? cpu.ss_cache.base : uint32_t{cpu.ss} << 4;
  const uint16_t caller_cs = RamRead16(m, ss_base + static_cast<uint16_t>(cpu.sp + 2));
  uint8_t kept[4];
  const bool dos_boot_caller = caller_cs == 0x0070;
  if (dos_boot_caller)
    for (int i = 0; i < 4; ++i) kept[i] = RamRead8(m, 0x7B8 + i);
  Int13HandleDisk(&cpu, ctx, true);
  const uint32_t flags_at = ss_base + static_cast<uint16_t>(cpu.sp + 4);
  const uint16_t flags = RamRead16(m, flags_at);
  RamWrite16(m, flags_at, static_cast<uint16_t>((flags & ~1u) | (cpu.cf ? 1 : 0)));
  if (dos_boot_caller) {
    RamWrite16(m, 0x7B4, static_cast<uint16_t>(cpu.ip - (out_imm ? 2 : 1)));
    RamWrite16(m, 0x7B6, cpu.cs);
    for (int i = 0; i < 4; ++i) RamWrite8(m, 0x7B8 + i, kept[i]);
  }
}

void HddBootSyncHypercall(uint16_t, uint8_t, void* context) {
  auto* ctx = static_cast<BiosIntContext*>(context);
  if (ctx == nullptr || ctx->cpu == nullptr || ctx->memory == nullptr) return;
  if (!CalledFromRom(*ctx->cpu, *ctx->memory, 0xB3)) return;
  IsHddReady(ctx);
}

}  // namespace quarnix::machine
