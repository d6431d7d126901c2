#pragma once

#include <cstdint>
#include <vector>

#include "core/bus.h"
#include "core/cpu286.h"
#include "core/memory.h"
#include "devices/floppy_device.h"
#include "devices/hard_disk_device.h"
#include "devices/vga_text.h"
#include "machine/bios_tables.h"
#include "machine/cmos.h"
#include "machine/hdd_controller.h"
#include "machine/kbc.h"
#include "machine/machine.h"
#include "machine/machine_mouse.h"

namespace quarnix::machine {

// Where a running DOS keeps its drive table (the current-directory structures), found by a
// scan of guest memory and kept until the next reset.
struct DosCdsCache {
  bool valid = false;
  uint32_t cds_address = 0;  // physical address of the first entry
  uint32_t entry_size = 0;   // 81 or 88 bytes, by DOS version
  uint8_t drive_count = 0;
  uint32_t sysvars_address = 0;  // the DOS list of lists; 0 while unknown
};

// The INT 10h calls since reset: the count and latest AH/AL keep running, the sequence keeps
// the first 16 calls.
struct Int10History {
  static constexpr uint8_t kSeqLength = 16;
  uint64_t call_count = 0;
  uint8_t last_ah = 0, last_al = 0;
  uint8_t ah_seq[kSeqLength] = {}, al_seq[kSeqLength] = {};
  uint16_t cs_seq[kSeqLength] = {}, ip_seq[kSeqLength] = {};
  uint8_t seq_count = 0;
};

// Everything the host BIOS services reach of the board. The pointers are refilled by every
// Reset, so they always name the live devices.
struct BiosIntContext {
  Machine::Impl* machine = nullptr;
  devices::VGAText* vga = nullptr;
  core::Bus* bus = nullptr;
  Int10History* int10 = nullptr;
  MouseState* mouse = nullptr;
  KbcState* kbc = nullptr;
  devices::FloppyDevice* floppy = nullptr;
  devices::HardDiskDevice* hdd0 = nullptr;
  devices::HardDiskDevice* hdd1 = nullptr;
  CmosClock* cmos = nullptr;
  core::PhysicalMemory* memory = nullptr;
  core::CPU286* cpu = nullptr;
  DosCdsCache* dos_cds = nullptr;
  bool ebda_advertised = false;

  // INT 13h record
  uint8_t int13_last_status = 0;
  uint64_t int13_call_count = 0;
  uint8_t int13_last_ah = 0, int13_last_al = 0, int13_last_ch = 0, int13_last_cl = 0;
  uint8_t int13_last_dh = 0, int13_last_dl = 0;
  uint16_t int13_last_es = 0, int13_last_bx = 0;
  uint8_t int13_last_cf = 0;

  // Hard-disk readiness (host steady-clock nanoseconds) and delay settings
  bool hdd_spinup_enabled = false;
  bool hdd_spinup_pending = false;
  bool hdd_spun_up = false;
  bool hdd_not_ready_reported = false;
  double hdd_spinup_seconds = 0;
  int64_t hdd_spinup_deadline = 0;
  bool hdd_seek_test_active = false;
  double hdd_seek_test_seconds = 0;
  int64_t hdd_seek_test_deadline = 0;
  bool hdd_settle_active = false;
  int64_t hdd_settle_deadline = 0;
  double hdd_latency_ms = 0;
  double hdd_transfer_kbps = 0;
  HddController* hdd_controller = nullptr;
  PendingHddCompletion* hdd_pending = nullptr;

  // INT 2Fh vector tracking and DOS process tracking (DOS services)
  uint16_t int2f_last_off = 0, int2f_last_seg = 0;
  bool int2f_last_valid = false;
  uint16_t int2f_prev_off = 0, int2f_prev_seg = 0;
  bool int2f_prev_valid = false;
  uint16_t current_psp = 0;
  bool current_psp_known = false;
  uint16_t dta_seg = 0, dta_off = 0x80;
  bool dta_valid = false;
  bool psp_query_pending = false;
  uint8_t psp_query_ah = 0;
  uint16_t psp_query_caller_cs = 0, psp_query_caller_ip = 0;

  void ClearInt13Record() {
    int13_last_status = 0;
    int13_call_count = 0;
    int13_last_ah = int13_last_al = int13_last_ch = int13_last_cl = 0;
    int13_last_dh = int13_last_dl = 0;
    int13_last_es = int13_last_bx = 0;
    int13_last_cf = 0;
  }
  void ClearInt2fTracking() {
    int2f_last_off = int2f_last_seg = 0;
    int2f_last_valid = false;
    int2f_prev_off = int2f_prev_seg = 0;
    int2f_prev_valid = false;
  }
};

// ---- guest memory helpers: raw physical RAM, bytes beyond RAM read FFh and are not written ----
inline uint8_t RamRead8(const core::PhysicalMemory& m, uint32_t a) {
  return a < m.size_ ? core::PhysicalMemory::data_[a] : 0xFF;
}
inline void RamWrite8(core::PhysicalMemory& m, uint32_t a, uint8_t v) {
  if (a < m.size_) core::PhysicalMemory::data_[a] = v;
}
inline uint16_t RamRead16(const core::PhysicalMemory& m, uint32_t a) {
  return static_cast<uint16_t>(RamRead8(m, a) | RamRead8(m, a + 1) << 8);
}
inline void RamWrite16(core::PhysicalMemory& m, uint32_t a, uint16_t v) {
  RamWrite8(m, a, static_cast<uint8_t>(v));
  RamWrite8(m, a + 1, static_cast<uint8_t>(v >> 8));
}

// ---- register helpers of the services ----
inline uint8_t High(uint16_t r) { return static_cast<uint8_t>(r >> 8); }
inline uint8_t Low(uint16_t r) { return static_cast<uint8_t>(r); }
inline void SetHigh(uint16_t& r, uint8_t v) { r = static_cast<uint16_t>((r & 0x00FF) | v << 8); }
inline void SetLow(uint16_t& r, uint8_t v) { r = static_cast<uint16_t>((r & 0xFF00) | v); }
inline uint32_t EsBase(const core::CPU286& cpu) {
  return cpu.es_cache.valid ? cpu.es_cache.base : uint32_t{cpu.es} << 4;
}
inline bool InProtectedMode(const core::CPU286& cpu) { return (cpu.msw & 1) != 0; }

// A segment register loaded by a host service, usable in either CPU mode.
void LoadRealModeSegment(core::CPU286& cpu, int segment_index, uint16_t value);

// True when the environment variable exists and starts with `c`.
bool EnvStartsWith(const char* name, char c);
// An environment number in C notation (decimal, 0x hexadecimal, leading-0 octal).
bool EnvNumber(const char* name, unsigned long& out);

// The software-interrupt hook the machine installs on the CPU: true when the host served it.
bool BiosInterruptHook(uint8_t vector, core::CPU286* cpu, void* context);

// ---- video BIOS (INT 10h) ----
bool Int10Hook(core::CPU286& cpu, BiosIntContext& ctx);
void WriteSyntheticFontTable(core::PhysicalMemory& memory, uint32_t base, uint8_t height);
void WriteBdaWord(core::Bus* bus, uint32_t address, uint16_t value);
void SyncBdaTextGeometry(core::Bus* bus, const devices::VGAText& vga);
void SyncBdaCursorFromVga(core::Bus* bus, const devices::VGAText& vga);
bool Int10TeletypeMode6(devices::VGAText* vga, core::Bus* bus, uint8_t character, uint8_t colour);
extern const uint8_t kInt10Font8x8[128][8];

// ---- system services (INT 15h) ----
bool Int15Hook(core::CPU286* cpu, BiosIntContext* ctx);
// The BIOS data area words for the extended BIOS data area and the base memory size.
void ConfigureEbdaBda(core::PhysicalMemory& memory, bool advertise);
bool ShouldAdvertiseEbda(const core::PhysicalMemory& memory);

// ---- DOS services (INT 20h, 21h, 28h, 29h, 2Fh) and the drive-D refresh ----
bool Int20Hook(core::CPU286& cpu, BiosIntContext& ctx);
bool Int21Hook(core::CPU286& cpu, BiosIntContext& ctx);
bool Int28Hook(core::CPU286& cpu, BiosIntContext& ctx);
bool Int29Hook(core::CPU286& cpu, BiosIntContext& ctx);
bool Int2fHook(core::CPU286& cpu, BiosIntContext& ctx);
// The BIOS numbers of the two hard disks.
constexpr uint8_t kFirstHardDiskUnit = 0x80;
constexpr uint8_t kSecondHardDiskUnit = 0x81;

// The drive indexes (0 = A:) DOS gives the partitions of BIOS disk `unit` (80h, 81h), whatever
// their letters; empty while no running DOS shows them.
std::vector<uint8_t> FindDosDrivesOnUnit(core::PhysicalMemory* memory, DosCdsCache* cache,
                                         uint8_t unit);
// Makes a running DOS forget what it read of the drives on BIOS disk `unit`, except sectors it
// changed and has not written yet; true when at least one drive was found and refreshed.
bool RefreshDosDriveState(core::PhysicalMemory* memory, DosCdsCache* cache, uint8_t unit);
// True when DOS holds a changed sector of `drive` that it has not written to the disk yet.
bool DosDriveHoldsUnwrittenBuffers(core::PhysicalMemory* memory, DosCdsCache* cache, uint8_t drive);
// The files DOS has open on `drive` (in any mode), from its system file tables: each holds the
// cluster numbers of the image DOS read them from. 0 when the tables cannot be read.
uint32_t CountDosOpenFilesOnDrive(core::PhysicalMemory* memory, DosCdsCache* cache, uint8_t drive);
bool InvalidateCachedDosDriveCds(core::PhysicalMemory* memory, DosCdsCache* cache, uint8_t drive);
bool DiscoverAndCacheDosSysinitVar(core::PhysicalMemory* memory, DosCdsCache* cache);

// ---- empty stubs and reflection ----
// True when the guest handler of `vector` is a bare IRET; with the poison switch on it is
// overwritten with an invalid opcode first.
bool MaybeLogOrPoisonEmptyBiosStub(uint8_t vector, core::CPU286* cpu, BiosIntContext* ctx);
// Delivers the current INT 2Fh to target as a real-mode interrupt, with a frame record.
bool ReflectSoftwareInterrupt(uint8_t vector, core::CPU286& cpu, BiosIntContext& ctx,
                              FarPointer target);

// ---- disks ----
// The INT 13h disk service on the CPU's registers. `caller_can_wait` is true on the ROM's port
// path, whose code waits for IRQ 14 of a delayed transfer; the direct path moves data at once.
bool Int13HandleDisk(core::CPU286* cpu, BiosIntContext* ctx, bool caller_can_wait = false);
void DiskHypercall(uint16_t port, uint8_t value, void* ctx);
void HddBootSyncHypercall(uint16_t port, uint8_t value, void* ctx);

// Hard-disk readiness.
void StartHddSpinupDelay(BiosIntContext* ctx);
bool IsHddReady(BiosIntContext* ctx);
int64_t SteadyNowNs();
void ApplyHddDelay(BiosIntContext* ctx, uint64_t lba, uint8_t count);

// The 16-byte fixed-disk parameter table of a disk, as the guest sees its geometry.
void BuildFixedDiskTable(const devices::HardDiskDevice* disk, uint8_t out[16]);
// Both fixed-disk tables and their vectors (INT 41h, INT 46h) where the layout puts them.
void WriteFixedDiskTables(core::PhysicalMemory& memory, const devices::HardDiskDevice* first,
                          const devices::HardDiskDevice* second, bool ebda_advertised);
void WriteVector(core::PhysicalMemory& memory, uint8_t vector, FarPointer target);

}  // namespace quarnix::machine
