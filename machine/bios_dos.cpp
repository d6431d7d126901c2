#include <algorithm>
#include <cstring>
#include <vector>

#include "machine/bios_services.h"
#include "machine/machine_impl.h"

// What the host does around the guest's own DOS: it follows the running program (PSP and disk
// transfer address) from INT 20h and INT 21h, can empty the type-ahead before a line input,
// answers INT 29h on the display, repairs two kinds of broken INT 2Fh chains, makes DOS forget
// what it read of a hard disk whose image changed, and finds the moments (the start of a DOS
// call, DOS's idle call) when such an image may be switched in. DOS itself serves every call.

namespace quarnix::machine {
namespace {

constexpr uint32_t kBdaKeyboardHead = 0x41A;
constexpr uint32_t kBdaKeyboardTail = 0x41C;
constexpr uint32_t kBdaKeyboardBuffer = 0x41E;
constexpr uint32_t kBdaKeyboardBufferEnd = 0x43D;
constexpr uint16_t kKeyboardBufferStart = 0x001E;
constexpr uint32_t kBdaVideoMode = 0x449;
constexpr uint16_t kPspParentOffset = 0x16;
constexpr uint16_t kDefaultDtaOffset = 0x0080;

constexpr uint32_t kInt2fVector = 0x2F * 4;
// A resident INT 2Fh handler keeps the previous handler's address at this offset of its segment.
constexpr uint16_t kChainPointerOffset = 0x3FEA;
// Where an ended DOS extender leaves its INT 2Fh stub.
constexpr FarPointer kDeadDosxStub = {0x1335, 0x0940};

// DOS's own tables may sit right above the BIOS data and DOS communication areas (FreeDOS keeps
// its list of lists below 1000h), so the searches start there.
constexpr uint32_t kScanStart = 0x600;
constexpr uint32_t kConventionalEnd = 0xA0000;
constexpr uint32_t kSysvarsScanLast = 0x9FF9F;
constexpr int kMaxBufferWalk = 256;

// Process-wide, read on first use (-1: not read yet).
int int2f_repair_enabled = -1;
int int2f_dead_dosx_chain_repair_enabled = -1;

bool SwitchOn(int& cached, const char* name) {
  if (cached < 0) cached = EnvStartsWith(name, '1') ? 1 : 0;
  return cached == 1;
}

bool operator==(FarPointer a, FarPointer b) {
  return a.segment == b.segment && a.offset == b.offset;
}
bool IsNull(FarPointer p) { return p.segment == 0 && p.offset == 0; }

FarPointer ReadFar(const core::PhysicalMemory& m, uint32_t at) {
  return {RamRead16(m, at + 2), RamRead16(m, at)};
}

// ---- process tracking ----

void SetCurrentPsp(BiosIntContext& ctx, uint16_t psp) {
  ctx.current_psp = psp;
  ctx.current_psp_known = psp != 0;
  if (psp != 0) {
    ctx.dta_seg = psp;
    ctx.dta_off = kDefaultDtaOffset;
  }
  ctx.dta_valid = psp != 0;
}

// The program whose PSP is `psp` has ended: its parent runs again.
void ProcessEnd(BiosIntContext& ctx, uint16_t psp) {
  MouseState* mouse = ctx.mouse;
  if (mouse && psp != 0 && mouse->HasHandler() && mouse->user_callback_owner == psp) {
    ClearMouseUserCallbackRegistration(*mouse);
    if (ctx.machine) ctx.machine->UpdatePreStepWork();
  }
  if (psp == 0 || ctx.memory == nullptr) {
    ctx.current_psp = 0;
    ctx.current_psp_known = false;
    ctx.dta_valid = false;
    return;
  }
  SetCurrentPsp(ctx, RamRead16(*ctx.memory, (uint32_t{psp} << 4) + kPspParentOffset));
}

void ClearTypeAhead(BiosIntContext& ctx) {
  if (ctx.kbc) {
    ctx.kbc->ClearQueues();
    ctx.kbc->latched_byte_ = 0;
  }
  if (ctx.memory == nullptr) return;
  RamWrite16(*ctx.memory, kBdaKeyboardHead, kKeyboardBufferStart);
  RamWrite16(*ctx.memory, kBdaKeyboardTail, kKeyboardBufferStart);
  for (uint32_t a = kBdaKeyboardBuffer; a <= kBdaKeyboardBufferEnd; ++a)
    RamWrite8(*ctx.memory, a, 0);
}

// ---- INT 2Fh ----

// Answered in the host: nothing is installed behind the dead chain.
bool AnswerInt2f(core::CPU286& cpu) {
  if (cpu.ax == 0x1100) {
    cpu.ax = 0;
    cpu.bx = 0;
  } else {
    cpu.ax = 0x4001;
  }
  cpu.cf = 0;
  return true;
}

bool PassInt2fOn(core::CPU286& cpu, BiosIntContext& ctx, FarPointer vector) {
  // Asking a ROM-only chain for a VxD entry point: there is none.
  if (cpu.ax == 0x1684 && ctx.memory->size_ > 0xBF && vector.segment == 0xF000) {
    LoadRealModeSegment(cpu, core::CPU286::kSegES, 0);
    cpu.di = 0;
    return true;
  }
  MaybeLogOrPoisonEmptyBiosStub(0x2F, &cpu, &ctx);
  return false;
}

// ---- drive D: refresh ----

bool InConventionalMemory(uint32_t address) {
  return address >= 0x100 && address < kConventionalEnd;
}

uint32_t Linear(FarPointer p) { return p.Linear(); }

bool IsDriveEntry(const core::PhysicalMemory& m, uint32_t at, uint8_t drive) {
  return RamRead8(m, at) == 'A' + drive && RamRead8(m, at + 1) == ':' &&
         RamRead8(m, at + 2) == '\\' && RamRead8(m, at + 3) == 0;
}

// `count` consecutive drive entries A:, B:, ... of `size` bytes, wholly below A0000h.
bool DriveTableAt(const core::PhysicalMemory& m, uint32_t table, uint32_t size, uint8_t count) {
  if (table + size > kConventionalEnd) return false;
  for (uint8_t d = 0; d < count; ++d) {
    const uint32_t entry = table + d * size;
    if (entry + size > kConventionalEnd || !IsDriveEntry(m, entry, d)) return false;
  }
  return true;
}

bool LooksLikeSysvars(const core::PhysicalMemory& m, uint32_t i) {
  static constexpr char kNulDevice[] = "NUL     ";
  if (RamRead16(m, i + 0x10) != 0x0200) return false;  // bytes per sector
  for (uint32_t k = 0; k < 8; ++k)
    if (RamRead8(m, i + 0x2C + k) != static_cast<uint8_t>(kNulDevice[k])) return false;
  const uint8_t blocks = RamRead8(m, i + 0x20);
  const uint8_t last_drive = RamRead8(m, i + 0x21);
  return blocks >= 1 && blocks <= 26 && last_drive >= 1 && last_drive <= 26 &&
         InConventionalMemory(Linear(ReadFar(m, i + 0x12))) &&
         InConventionalMemory(Linear(ReadFar(m, i + 0x16)));
}

void MarkBufferFree(core::PhysicalMemory& m, uint32_t buffer) {
  RamWrite8(m, buffer + 4, 0xFF);  // no drive
  RamWrite8(m, buffer + 5, 0x20);
}

// A buffer whose sector DOS changed and has not written yet.
constexpr uint8_t kBufferDirty = 0x40;

// Calls `visit` with the address of every disk buffer DOS holds for `drive` or its parameter
// block.
template <typename Visit>
void ForEachDriveBuffer(const core::PhysicalMemory& m, const DosCdsCache& cache, uint8_t drive,
                        FarPointer dpb, Visit visit) {
  const bool large = cache.entry_size == 88;
  const FarPointer first = ReadFar(m, cache.sysvars_address + (large ? 0x47 : 0x12));
  if (first.segment == 0 || !InConventionalMemory(Linear(first))) return;
  FarPointer buffer = first;
  for (int n = 0; n < kMaxBufferWalk; ++n) {
    const uint32_t at = Linear(buffer);
    if (!InConventionalMemory(at)) return;
    const FarPointer buffer_dpb = ReadFar(m, at + (large ? 0x0D : 0x0A));
    if (Linear(buffer_dpb) == Linear(dpb) || RamRead8(m, at + 4) == drive) visit(at);
    FarPointer next;
    if (large) {
      next = {first.segment, RamRead16(m, at)};  // a ring of offsets in one segment
      if (next.offset == first.offset) return;
    } else {
      next = ReadFar(m, at);
      if (next == first) return;
    }
    buffer = next;
  }
}

// The table entry of `drive` when the cached drive table is still DOS's.
bool DriveEntry(const core::PhysicalMemory& m, const DosCdsCache& cache, uint8_t drive,
                uint32_t& entry) {
  if (!cache.valid || cache.drive_count < 1 || cache.drive_count > 26 ||
      drive >= cache.drive_count) {
    return false;
  }
  if (cache.cds_address + cache.drive_count * cache.entry_size > m.size_) return false;
  for (uint8_t d = 0; d < cache.drive_count; ++d)
    if (!IsDriveEntry(m, cache.cds_address + d * cache.entry_size, d)) return false;
  entry = cache.cds_address + drive * cache.entry_size;
  return true;
}

// DOS's system file tables: a chain of tables that the list of lists points at (+04h), each a
// far pointer to the next (offset FFFFh ends the chain), a count of entries, and the entries.
// An entry's handle count (+00h) is 0 while it is free; its device word (+05h) has bit 7 set for
// a character device and bit 15 for a redirected file, and names the drive in its low six bits;
// a local file's entry names the drive's parameter block at +07h. Entries are 3Bh bytes from
// DOS 4 on (the 88-byte drive tables), 35h bytes before.
constexpr uint32_t kSysvarsFileTables = 0x04;
constexpr uint32_t kFileTableEntries = 0x06;
constexpr uint16_t kLastFileTable = 0xFFFF;
constexpr int kMaxFileTables = 64;
constexpr uint16_t kMaxFileTableEntries = 255;
constexpr uint32_t kFileEntryBytesLarge = 0x3B;
constexpr uint32_t kFileEntryBytesSmall = 0x35;
constexpr uint16_t kFileIsDevice = 0x0080;
constexpr uint16_t kFileIsRedirected = 0x8000;
constexpr uint16_t kFileDriveBits = 0x003F;

// The list of lists and a drive table that is still in place, found again when they moved.
bool DosTablesKnown(core::PhysicalMemory* memory, DosCdsCache* cache) {
  uint32_t entry = 0;
  if (cache->valid && cache->sysvars_address != 0 && DriveEntry(*memory, *cache, 0, entry))
    return true;
  return DiscoverAndCacheDosSysinitVar(memory, cache);
}

// DOS's driver for the BIOS disks keeps one record per drive: a far pointer to the next record
// (offset FFFFh ends the list), the BIOS unit, the drive's index and the BIOS parameter block
// read from the drive's boot sector. A record at `at` counts only when it agrees with the drive
// parameter block that DOS's drive table names for that index.
bool IsDiskRecordOf(const core::PhysicalMemory& m, const DosCdsCache& cache, uint32_t at,
                    uint8_t unit, uint8_t& drive) {
  if (RamRead8(m, at + 4) != unit) return false;
  drive = RamRead8(m, at + 5);
  const uint32_t bpb = at + 6;
  const uint16_t sector_bytes = RamRead16(m, bpb);
  const uint8_t cluster_sectors = RamRead8(m, bpb + 2);
  const uint16_t reserved = RamRead16(m, bpb + 3);
  const uint8_t fats = RamRead8(m, bpb + 5);
  const uint16_t root_entries = RamRead16(m, bpb + 6);
  if (sector_bytes != 0x200 || cluster_sectors == 0 ||
      (cluster_sectors & (cluster_sectors - 1)) != 0 || reserved == 0 || fats < 1 || fats > 2 ||
      root_entries == 0 || RamRead8(m, bpb + 10) < 0xF0) {
    return false;
  }
  const FarPointer next = ReadFar(m, at);
  if (next.offset != 0xFFFF && !InConventionalMemory(Linear(next))) return false;
  uint32_t entry = 0;
  if (!DriveEntry(m, cache, drive, entry) || (RamRead8(m, entry + 0x44) & 0x40) == 0) return false;
  const uint32_t dpb = Linear(ReadFar(m, entry + 0x45));
  return InConventionalMemory(dpb) && RamRead8(m, dpb) == drive &&
         RamRead16(m, dpb + 2) == sector_bytes && RamRead8(m, dpb + 4) == cluster_sectors - 1 &&
         RamRead16(m, dpb + 6) == reserved && RamRead8(m, dpb + 8) == fats &&
         RamRead16(m, dpb + 9) == root_entries;
}

}  // namespace

bool Int20Hook(core::CPU286& cpu, BiosIntContext& ctx) {
  ProcessEnd(ctx, cpu.cs);
  MaybeLogOrPoisonEmptyBiosStub(0x20, &cpu, &ctx);
  return false;
}

bool Int21Hook(core::CPU286& cpu, BiosIntContext& ctx) {
  // DOS has not begun this call: a disk whose image file changed can be switched now, and the
  // second disk copied as DOS left it.
  if (ctx.machine) ctx.machine->AtDosSafePoint();
  switch (High(cpu.ax)) {
    case 0x00:
    case 0x4C:
      ProcessEnd(ctx, ctx.current_psp_known ? ctx.current_psp : cpu.ds);
      break;
    case 0x0A:
      if (EnvStartsWith("QUARNIX_INT21_CLEAR_TYPEAHEAD", '1')) ClearTypeAhead(ctx);
      break;
    case 0x1A:
      ctx.dta_seg = cpu.ds;
      ctx.dta_off = cpu.dx;
      ctx.dta_valid = true;
      break;
    case 0x50:
      SetCurrentPsp(ctx, cpu.bx);
      break;
    case 0x51:
    case 0x62: {
      // The answer comes back in BX when DOS returns to the caller (the tick loop watches).
      const core::CPUState& s = cpu.state_;
      ctx.psp_query_pending = true;
      ctx.psp_query_ah = High(cpu.ax);
      const bool recorded = s.last_sw_int_vector == 0x21;
      ctx.psp_query_caller_cs = recorded ? s.last_sw_int_cs : cpu.cs;
      ctx.psp_query_caller_ip = recorded ? s.last_sw_int_ip : cpu.ip;
      if (ctx.machine) ctx.machine->UpdatePreStepWork();
      break;
    }
    default:
      break;
  }
  MaybeLogOrPoisonEmptyBiosStub(0x21, &cpu, &ctx);
  return false;
}

bool Int28Hook(core::CPU286& cpu, BiosIntContext& ctx) {
  // DOS waits for a key, in the middle of no file operation (the idle call resident programs
  // use the disk from): a disk whose image file changed can be switched now. At the prompt DOS
  // makes no other call.
  if (ctx.machine) ctx.machine->AtDosSafePoint();
  MaybeLogOrPoisonEmptyBiosStub(0x28, &cpu, &ctx);
  return false;
}

bool Int29Hook(core::CPU286& cpu, BiosIntContext& ctx) {
  devices::VGAText* vga = ctx.vga;
  if (vga == nullptr) return true;
  if (vga->graphics_mode()) {
    if (ctx.bus != nullptr && ctx.bus->Read8(kBdaVideoMode) == 0x06)
      Int10TeletypeMode6(vga, ctx.bus, Low(cpu.ax), Low(cpu.bx));
    return true;  // other graphics modes drop the character
  }
  vga->DebugWriteChar(Low(cpu.ax));
  SyncBdaCursorFromVga(ctx.bus, *vga);
  return true;
}

bool Int2fHook(core::CPU286& cpu, BiosIntContext& ctx) {
  const core::PhysicalMemory& mem = *ctx.memory;
  const FarPointer vector = ReadFar(mem, kInt2fVector);
  const FarPointer chain = ReadFar(mem, (uint32_t{vector.segment} << 4) + kChainPointerOffset);

  const FarPointer last{ctx.int2f_last_seg, ctx.int2f_last_off};
  if (ctx.int2f_last_valid && !(vector == last)) {
    ctx.int2f_prev_seg = last.segment;
    ctx.int2f_prev_off = last.offset;
    ctx.int2f_prev_valid = true;
  }
  ctx.int2f_last_seg = vector.segment;
  ctx.int2f_last_off = vector.offset;
  ctx.int2f_last_valid = true;
  const FarPointer previous{ctx.int2f_prev_seg, ctx.int2f_prev_off};

  const bool watched = (cpu.ax == 0x1607 && cpu.bx == 0x0015) || High(cpu.ax) == 0x11;
  if (!watched) return PassInt2fOn(cpu, ctx, vector);

  bool chain_alive = false;
  if (!IsNull(chain)) {
    for (uint32_t i = 0; i < 8; ++i)
      if (RamRead8(mem, Linear(chain) + i) != 0) chain_alive = true;
  }
  if (!chain_alive) {
    if (vector == kDeadDosxStub) {
      // A DOS extender that ended left its stub in the chain with nothing behind it.
      if (!ctx.int2f_prev_valid || previous == kDeadDosxStub || IsNull(previous))
        return AnswerInt2f(cpu);
      const bool always_reflected =
          cpu.ax == 0x1123 || cpu.ax == 0x1116 || (cpu.ax == 0x1607 && cpu.bx == 0x0015);
      if (always_reflected ||
          SwitchOn(int2f_dead_dosx_chain_repair_enabled, "QUARNIX_INT2F_REPAIR_DEAD_DOSX_CHAIN"))
        return ReflectSoftwareInterrupt(0x2F, cpu, ctx, previous);
      return AnswerInt2f(cpu);
    }
  }
  if (chain == vector) {
    // A handler that chains to itself would loop forever.
    if (SwitchOn(int2f_repair_enabled, "QUARNIX_INT2F_REPAIR_SELFCHAIN") && ctx.int2f_prev_valid &&
        !(previous == vector) && !IsNull(previous))
      return ReflectSoftwareInterrupt(0x2F, cpu, ctx, previous);
    cpu.ax = 0;
    cpu.bx = 0;
    cpu.cf = 0;
    return true;
  }
  return PassInt2fOn(cpu, ctx, vector);
}

bool DiscoverAndCacheDosSysinitVar(core::PhysicalMemory* memory, DosCdsCache* cache) {
  if (memory == nullptr || cache == nullptr) return false;
  const core::PhysicalMemory& m = *memory;
  for (uint32_t i = kScanStart; i <= kSysvarsScanLast; ++i) {
    if (!LooksLikeSysvars(m, i)) continue;
    const uint32_t table = Linear(ReadFar(m, i + 0x16));
    const uint8_t last_drive = RamRead8(m, i + 0x21);
    for (uint32_t size : {88u, 81u}) {
      if (!DriveTableAt(m, table, size, last_drive)) continue;
      *cache = DosCdsCache{true, table, size, last_drive, i};
      return true;
    }
  }
  *cache = DosCdsCache{};
  return false;
}

bool InvalidateCachedDosDriveCds(core::PhysicalMemory* memory, DosCdsCache* cache, uint8_t drive) {
  if (memory == nullptr || cache == nullptr || !cache->valid) return false;
  core::PhysicalMemory& m = *memory;
  uint32_t entry = 0;
  if (!DriveEntry(m, *cache, drive, entry)) return false;

  const uint32_t flags = entry + 0x44;
  if (flags < m.size_ && (RamRead8(m, flags) & 0x40) == 0) return false;  // not a physical drive
  for (uint32_t i = 0x49; i <= 0x4C; ++i) RamWrite8(m, entry + i, 0xFF);  // current directory state

  const FarPointer dpb = ReadFar(m, entry + 0x45);
  if (!InConventionalMemory(Linear(dpb))) return true;
  const uint32_t k = cache->entry_size == 88 ? 1 : 0;
  // The free-cluster count is counted again. Nothing that forces a media check is set: DOS
  // would drop the drive's buffers with it, unwritten ones too.
  RamWrite16(m, Linear(dpb) + 0x1E + k, 0xFFFF);

  if (cache->sysvars_address == 0 && !DiscoverAndCacheDosSysinitVar(memory, cache)) return true;
  if (cache->entry_size == 88 && cache->sysvars_address >= 6)
    for (uint32_t i = 6; i >= 3; --i) RamWrite8(m, cache->sysvars_address - i, 0xFF);
  // Buffers holding sectors DOS changed stay: they are written out as DOS computed them.
  ForEachDriveBuffer(m, *cache, drive, dpb, [&](uint32_t buffer) {
    if ((RamRead8(m, buffer + 5) & kBufferDirty) == 0) MarkBufferFree(m, buffer);
  });
  return true;
}

std::vector<uint8_t> FindDosDrivesOnUnit(core::PhysicalMemory* memory, DosCdsCache* cache,
                                         uint8_t unit) {
  std::vector<uint8_t> drives;
  if (memory == nullptr || cache == nullptr || !DosTablesKnown(memory, cache)) return drives;
  const core::PhysicalMemory& m = *memory;
  constexpr uint32_t kRecordBytes = 6 + 11;
  for (uint32_t at = kScanStart; at + kRecordBytes <= kConventionalEnd; ++at) {
    uint8_t drive = 0;
    if (!IsDiskRecordOf(m, *cache, at, unit, drive)) continue;
    if (std::find(drives.begin(), drives.end(), drive) == drives.end()) drives.push_back(drive);
  }
  std::sort(drives.begin(), drives.end());
  return drives;
}

bool DosDriveHoldsUnwrittenBuffers(core::PhysicalMemory* memory, DosCdsCache* cache,
                                   uint8_t drive) {
  if (memory == nullptr || cache == nullptr || !DosTablesKnown(memory, cache)) return false;
  const core::PhysicalMemory& m = *memory;
  uint32_t entry = 0;
  if (!DriveEntry(m, *cache, drive, entry)) return false;
  bool dirty = false;
  ForEachDriveBuffer(m, *cache, drive, ReadFar(m, entry + 0x45), [&](uint32_t buffer) {
    dirty = dirty || (RamRead8(m, buffer + 5) & kBufferDirty) != 0;
  });
  return dirty;
}

uint32_t CountDosOpenFilesOnDrive(core::PhysicalMemory* memory, DosCdsCache* cache,
                                  uint8_t drive) {
  if (memory == nullptr || cache == nullptr || !DosTablesKnown(memory, cache)) return 0;
  const core::PhysicalMemory& m = *memory;
  uint32_t entry = 0;
  if (!DriveEntry(m, *cache, drive, entry)) return 0;
  // A file counts only when it names the parameter block that DOS's drive table gives the drive.
  const uint32_t dpb = Linear(ReadFar(m, entry + 0x45));
  if (!InConventionalMemory(dpb) || RamRead8(m, dpb) != drive) return 0;
  const uint32_t entry_bytes = cache->entry_size == 88 ? kFileEntryBytesLarge : kFileEntryBytesSmall;
  uint32_t open = 0;
  FarPointer table = ReadFar(m, cache->sysvars_address + kSysvarsFileTables);
  for (int n = 0; n < kMaxFileTables && table.offset != kLastFileTable; ++n) {
    const uint32_t at = Linear(table);
    const uint16_t entries = RamRead16(m, at + 4);
    if (!InConventionalMemory(at) || entries > kMaxFileTableEntries ||
        at + kFileTableEntries + entries * entry_bytes > kConventionalEnd) {
      break;  // not a file table: what was counted so far stands
    }
    for (uint16_t i = 0; i < entries; ++i) {
      const uint32_t file = at + kFileTableEntries + i * entry_bytes;
      const uint16_t device_word = RamRead16(m, file + 0x05);
      if (RamRead16(m, file) != 0 && (device_word & (kFileIsDevice | kFileIsRedirected)) == 0 &&
          (device_word & kFileDriveBits) == drive && Linear(ReadFar(m, file + 0x07)) == dpb) {
        ++open;
      }
    }
    table = ReadFar(m, at);
  }
  return open;
}

bool RefreshDosDriveState(core::PhysicalMemory* memory, DosCdsCache* cache, uint8_t unit) {
  const std::vector<uint8_t> drives = FindDosDrivesOnUnit(memory, cache, unit);
  bool refreshed = false;
  for (uint8_t drive : drives)
    refreshed = InvalidateCachedDosDriveCds(memory, cache, drive) || refreshed;
  return refreshed;
}

}  // namespace quarnix::machine
