#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <limits>
#include <optional>
#include <string>

#include "core/bus.h"
#include "core/cpu286.h"
#include "core/memory.h"
#include "devices/floppy_device.h"
#include "devices/hard_disk_device.h"
#include "devices/pic8259.h"
#include "devices/pit8253.h"
#include "devices/vga_text.h"
#include "machine/bios_services.h"
#include "machine/clean_disk_copy.h"
#include "machine/cmos.h"
#include "machine/hdd_controller.h"
#include "machine/kbc.h"
#include "machine/machine.h"
#include "machine/machine_mouse.h"
#include "machine/serial.h"
#include "machine/shutdown_resume.h"

namespace quarnix::machine {

constexpr uint64_t kPitHz = 1193182;
constexpr uint64_t kNsPerSecond = 1000000000;
constexpr uint64_t kMicrosecondsPerSecond = 1000000;
constexpr uint64_t kDefaultPeripheralRate = 30000000;
constexpr uint64_t kNoEvent = std::numeric_limits<uint64_t>::max();
// How long the end of a run waits in all, for both hard disks, for a file that another program
// is still writing (a copy over it in progress) before it leaves the guest's writes undecided;
// and how long any flush that must happen now may spend comparing a file.
constexpr std::chrono::seconds kFlushWaitForAFileBeingWritten{5};
// How long the guest's writes may wait in memory for a comparison's verdict before the notice
// handler says so: a file another program keeps changing.
constexpr std::chrono::seconds kTellUndecidedAfter{5};

struct Port61State {
  uint8_t latch = 0;
};

struct Port92State {
  uint8_t latch = 0;
  core::Bus* bus = nullptr;
  bool exposed = true;
};

struct VideoWindowContext {
  devices::VGAText* vga = nullptr;
  core::Bus* bus = nullptr;
};

struct MsbioGuard {
  std::array<uint8_t, 4096> shadow{};
  bool saved = false;
  bool restored = false;
  bool armed = false;
  uint64_t saved_tick = 0;
  uint64_t restored_tick = 0;
};

struct DosReadCapture {
  bool enabled = false;
  bool pending = false;
  uint64_t entry_count = 0;
  uint16_t caller_cs = 0, caller_ip = 0, bx = 0, cx = 0, ds = 0, dx = 0;
  Machine::DosInt21ReadInfo last;
};

// The peripheral clock: how CPU cycles become timer ticks and hard-disk nanoseconds.
struct PeripheralClock {
  bool realtime = false;
  uint64_t rate = kDefaultPeripheralRate;
  uint64_t timer_remainder = 0;
  uint64_t ns_remainder = 0;
};

// Port latches of the groups that only remember the last byte written.
struct PortLatches {
  uint8_t dma1[16] = {};
  uint8_t dma2[16] = {};  // C0h-CFh
  uint8_t dma2_high[12] = {};  // D4h, D6h, D8h-DFh (indexed port - D4h)
  uint8_t fdc[8] = {};
  uint8_t misc400[16] = {};
  uint8_t post80 = 0;
  uint8_t probe238[8] = {};
  uint8_t probe2f2[6] = {};
  uint8_t probe6f2[6] = {};
};

struct Machine::Impl {
  explicit Impl(uint64_t ram_bytes, uint64_t vram_bytes);

  DosCdsCache dos_cds;
  std::string cmos_path = CmosClock::kDefaultStatePath;
  core::PhysicalMemory memory;
  core::Bus bus;
  alignas(64) core::CPU286 cpu;
  devices::PIC8259 master;
  devices::PIC8259 slave;
  devices::PIT8253 pit;
  devices::VGAText vga;
  Int10History int10;
  MouseState mouse;
  BiosIntContext bios;
  PendingHddCompletion hdd_pending;
  HddController hdd;
  devices::FloppyDevice floppy;
  devices::HardDiskDevice hdd0;
  CopiedHardDisk hdd1;  // its copier keeps drive D's copy
  Port92State port92;
  Port61State port61;
  KbcState kbc;
  SerialMousePortState com[2];  // COM1, COM2
  PortLatches latches;
  std::deque<uint8_t> slave_queue;
  MsbioGuard msbio;
  CmosClock cmos;
  ShutdownHookContext shutdown;
  PeripheralClock clock;
  double post_cpu_mhz = 8.0;
  // The Num Lock state the front end gives the guest (its host's); every reset writes it into
  // the data area, whose POST keeps it.
  bool keyboard_num_lock = false;
  VideoWindowContext video;
  DosReadCapture dos_read;
  bool mmio_registered = false;
  uint64_t disk_write_failures = 0;
  std::string last_disk_write_error;
  // The front end attaches the second disk again itself (Machine::CheckSecondHardDiskImage).
  bool hdd1_attached_by_caller = false;
  std::function<void(const std::string&)> disk_notice;

  // ---- scheduling of the tick loop ----
  // The tick being run (during a step) or the next one (between steps); equals the facade's
  // tick counter between calls.
  uint64_t now_tick = 0;
  // Effective cycles of all ticks so far: a tick whose cycles were not noted counts 1.
  uint64_t eff_cycles = 0;
  // The machine's time for the keyboard, at clock.rate a second: with the real-time clock the
  // effective cycles, which run at the clock rate as the timer's do, else the ticks. The latch
  // counts on it, and so does the repeat unless it runs on the host's clock.
  uint64_t KeyboardNow() const { return clock.realtime ? eff_cycles : now_tick; }
  // The host's time the keyboard's repeat counts on (Machine::SetKeyboardHostTime), and the
  // time and rate it counts on now.
  std::optional<uint64_t> keyboard_host_time;
  uint64_t RepeatNow() const { return keyboard_host_time.value_or(KeyboardNow()); }
  uint64_t RepeatRate() const { return keyboard_host_time ? kMicrosecondsPerSecond : clock.rate; }
  // The repeat moves to the host's time `host_time`, or back to the machine's.
  void MoveRepeatTo(std::optional<uint64_t> host_time);
  // A repeat due by the host's time is sent.
  void RepeatOnHostClock();
  // Whether this tick's cycles are noted (real-time clock, or a hard-disk countdown).
  bool cycles_noted = false;
  // Work around each step (DOS watches, the mouse driver's event handler); the MSBIO guard is
  // tested on its own, by CS:IP.
  bool pre_step_work = false;
  bool mouse_pre_step = false;
  // The loop leaves its fast path at the end of the tick when either is reached.
  uint64_t next_event_tick = 0;
  uint64_t next_event_cycles = kNoEvent;
  // The timer has been advanced over every tick before timer_tick (flag off) or every
  // effective cycle before timer_cycles (flag on).
  uint64_t timer_tick = 0;
  uint64_t timer_cycles = 0;
  uint64_t hdd_cycles = 0;  // effective cycles already converted into hard-disk time

  // Brings the timer up to the current moment; raises nothing that was not due.
  void SyncTimer();
  // Converts the hard-disk countdown's elapsed cycles into guest nanoseconds.
  void SyncHddTime();
  // Recomputes when the loop must leave its fast path next.
  void Reschedule();
  // Makes the loop take its slow path at the end of the current tick.
  void Kick() { next_event_tick = 0; }
  // The end-of-tick work of every device, in the order of the board's tick, for the tick
  // before now_tick.
  void EndOfTick();
  void UpdatePreStepWork();

  void StartHddCountdown();
  void CompleteHddTransfer();
  // Finishes a delayed transfer still in flight now, before another one is accepted.
  void FinishPendingHddTransfer();

  void RecordDiskWriteFailure(const std::string& what);
  void TellDisk(const std::string& line) const {
    if (disk_notice) disk_notice(line);
  }
  // What a running DOS keeps of the drives on BIOS disk `unit` that was computed from the image
  // it read: files open there (their cluster numbers) and changed sectors not yet written.
  struct DosHold {
    bool dos_drive_found = false;  // false: no DOS, or none of its drives is on the disk
    uint32_t open_files = 0;
    bool unwritten_sectors = false;
    bool Any() const { return open_files != 0 || unwritten_sectors; }
  };
  DosHold DosHoldOnUnit(uint8_t unit);
  DosHold DosHoldOnDrives(const std::vector<uint8_t>& drives);
  // Where the guest is when a hard disk's changed file may be switched in: inside a disk call
  // (DOS may be in the middle of a file operation), at the start of a DOS call or in DOS's idle
  // call while it waits for a key (it is not), or at the bootstrap (INT 19h), where the guest
  // starts an operating system anew and nothing that one before it read of the disks counts.
  enum class SwitchPoint { kDiskCall, kDosSafePoint, kBootstrap };
  // Switches BIOS disk `unit` to the file now at its path when another program changed or
  // replaced its file (looked at every 400 ms at most), and makes DOS forget what it read of it.
  // Under a running DOS that is done only at a DOS safe point, and only while DOS has no file
  // open on the disk and no unwritten sector of it (told once why it waits): until then the
  // guest keeps the image it knows; its writes go into that image's file when another file took
  // its place, and stay in memory when another program wrote into the file itself (dropped at
  // the switch, told how many). The file found there is taken only once it has stayed unchanged
  // for a second and can hold a disk; one that then holds the very disk the guest knows is no
  // change (the writes held go into it, told once). Without DOS on the disk it is done at the
  // next disk call once it may be. A file laid out otherwise than the disk as the guest first
  // read it since it started, or than the disk the guest knows now (its partitions, or their
  // file systems' parameters), or whose layout cannot be known (its partition table names
  // sectors past its end), is never switched in under a DOS that read the disk, which keeps
  // the layout it read for as long as it runs, however many switches and loads come after: it
  // waits for the bootstrap (told once, as what was found), and no line before says it is
  // switched in otherwise. The guest's writes into a file another took the place of reach no
  // file at the path: the first line of the wait says so, and the switch tells how many did. A
  // bootstrap that cannot take the file yet (still being written, left without a verdict by its
  // comparison, no whole disk) says so, and why. Says so; false when nothing can be read at the
  // path.
  bool SwitchChangedHardDisk(devices::HardDiskDevice& disk, uint8_t unit, SwitchPoint at);
  // At every run of ticks: a hard disk comparing its file with the disk the guest knows (its
  // time moved, or another file was put at its path) gets on with it, and one whose writes waited
  // for another program that had the file open writes them once it no longer has, whether or not
  // the guest calls a disk or DOS service. A comparison that finds no verdict for
  // kTellUndecidedAfter is told once.
  void ContinueDiskComparisons();
  bool told_undecided[2] = {false, false};
  // Everything the guest wrote to `disk` into its file now (HardDiskDevice::FlushNow, comparing
  // until `deadline`, and waiting until then for a file another program is still writing when
  // `at_end`): false, with `error` saying why, when some of it could not be written, or the file
  // has no verdict (while the run goes on: a reader must not read it; as it ends: only when
  // some of the guest's writes are not in it); writes kept from a file that holds another disk
  // are no failure. A copy put back that was brought up to date is told.
  bool FlushHardDiskNow(devices::HardDiskDevice& disk, std::string& error,
                        std::chrono::steady_clock::time_point deadline, bool at_end);
  // The end of the run waits once: the first flush for it (the front end's write-back, or the
  // machine's destruction) waits for both disks together, looking at both paths on every round
  // of the wait before either comparison reads; every later one writes what that wait decided.
  std::chrono::steady_clock::time_point EndDeadline();
  std::optional<std::chrono::steady_clock::time_point> end_deadline;
  // The sectors of the guest's that went back into a copy of its disk put back over the file,
  // told once per copy.
  void TellBroughtUpToDate(devices::HardDiskDevice& disk);
  // "hard disk 80h: c.img"
  static std::string DiskName(const devices::HardDiskDevice& disk, uint8_t unit);
  uint8_t UnitOf(const devices::HardDiskDevice& disk) const {
    return &disk == &hdd0 ? kFirstHardDiskUnit : kSecondHardDiskUnit;
  }
  // At the start of a DOS call (INT 21h) and in DOS's idle call (INT 28h): the disks whose
  // files changed are switched in if they may be now, and the second disk's copy is brought up
  // to date if DOS holds none of its sectors unwritten.
  void AtDosSafePoint();
  // A DOS has run (AtDosSafePoint) since the guest last started (the machine's reset, the
  // bootstrap): it may keep the layout of a disk it read.
  bool dos_since_boot = false;
  // At the bootstrap (INT 19h), before a boot sector is read: a disk whose file changed takes the
  // file found there now, whatever an operating system before held of it; the layouts the guest
  // read of the disks count no more.
  void AtBootstrap();
  // Per disk while its changed file waits: what was told about the wait, and DOS's drives on
  // it as found at the last look at the file (every 400 ms; the search reads all of DOS's
  // memory, the check of what DOS holds there is cheap enough for every DOS call).
  struct PendingSwitch {
    bool Told() const {
      return told_held || told_dos_hold || told_changing || told_not_a_disk || told_other_layout ||
             told_unknown_layout;
    }
    // The guest starts anew on the image it knows while the file waits: what it waits for under
    // the system that starts, and where the guest's writes go meanwhile, is told again.
    void NewStart() {
      told_dos_hold = told_changing = told_not_a_disk = told_other_layout = false;
      told_unknown_layout = false;
      told_replaced_file = false;
      dos_drives.clear();
    }
    bool told_held = false;            // the guest's writes are kept from the file
    bool told_dos_hold = false;        // DOS holds files or sectors of the disk
    bool told_changing = false;        // the file found there is still being written
    bool told_not_a_disk = false;      // the file found there holds no whole disk
    bool told_other_layout = false;    // the file found there is laid out otherwise
    bool told_unknown_layout = false;  // its layout is not known (sectors past its end)
    bool told_replaced_file = false;   // the guest's writes go into the replaced file
    std::vector<uint8_t> dos_drives;
  };
  PendingSwitch pending_switch[2];
  // The file of BIOS disk `unit` was changed by another program, or another file put in its
  // place: "hard disk 80h: c.img was changed by another program".
  std::string DiskChangeText(const devices::HardDiskDevice& disk, uint8_t unit) const;
  // How many of the guest's writes were kept from the file and are dropped when another image
  // is loaded into the disk, and how many went into a file another took the place of at the path
  // (of a disk the machine switches itself), as the notice says it; empty when none were.
  std::string DroppedWrites(const devices::HardDiskDevice& disk, uint8_t unit) const;
  // The same without the disk's name and change: "; 12 sectors the guest wrote ...".
  std::string WritesNotInTheFile(const devices::HardDiskDevice& disk) const;
  // The guest's writes that a comparison under way has no verdict for, those written into a file
  // another took the place of included (of a disk the machine switches itself).
  size_t UndecidedSectors(const devices::HardDiskDevice& disk) const;
  // Whether the machine switches `disk` to the file found at its path itself: the second disk
  // attached again by the front end is its own.
  bool SwitchedByMachine(const devices::HardDiskDevice& disk) const {
    return &disk == &hdd0 || !hdd1_attached_by_caller;
  }
  // Why the file had no verdict as the run ended (still being changed by another program, cut
  // short, not compared within the end's wait) and how many of the guest's writes are not in it,
  // as the notice says it; empty when no comparison is left open.
  std::string UndecidedWrites(const devices::HardDiskDevice& disk, uint8_t unit) const;

  // The second disk's copy (Machine::KeepCleanSecondDiskCopy): brought up to date when DOS
  // holds none of the disk's sectors unwritten. DOS's drives on the disk are looked for at most
  // every second (the search reads all of DOS's memory).
  void UpdateSecondDiskCopyIfClean();
  std::vector<uint8_t> copy_dos_drives;
  std::chrono::steady_clock::time_point copy_drives_found{};
  // After a load into a disk: a copy of it starts anew from the image loaded. The layout the
  // guest read of the disk before counts only while a DOS may hold it (one ran since the guest
  // started, or its drives on the disk are found): otherwise the guest reads the new one afresh.
  void NoteHardDiskLoaded(devices::HardDiskDevice& disk);
  uint8_t Port61Value();
  // Puts keyboard_num_lock into the BIOS flag, the BIOS's record of the lights and the
  // keyboard's light.
  void WriteKeyboardNumLock();
  void SetA20(bool on);
  // The CPU reset line of the keyboard controller: the same outcome as a processor shutdown.
  void PulseCpuReset();
};

void RunTicksImpl(Machine::Impl* impl, uint64_t n, uint64_t& tick_counter);

// Port and memory-window handlers of the board (contexts in parentheses).
uint8_t Port61Read(uint16_t port, void* context);            // (Impl)
void Port61Write(uint16_t port, uint8_t value, void* context);
uint8_t Port92Read(uint16_t port, void* context);            // (Port92State)
void Port92Write(uint16_t port, uint8_t value, void* context);
uint8_t PortRead8(uint16_t port, void* context);             // (the port's latch byte)
void PortWrite8(uint16_t port, uint8_t value, void* context);
void PortWrite80(uint16_t port, uint8_t value, void* context);
uint8_t FloatingRead8(uint16_t port, void* context);
void DummyWrite8(uint16_t port, uint8_t value, void* context);
void DebugConsoleWrite(uint16_t port, uint8_t value, void* context);  // (VGAText)
uint8_t VgaReadPort(uint16_t port, void* context);
void VgaWritePort(uint16_t port, uint8_t value, void* context);
uint8_t VgaRead8(uint32_t address, void* context);           // (VideoWindowContext)
void VgaWrite8(uint32_t address, uint8_t value, void* context);
uint8_t TimerReadPort(uint16_t port, void* context);         // (Impl)
void TimerWritePort(uint16_t port, uint8_t value, void* context);
uint8_t KeyboardReadPort(uint16_t port, void* context);      // (Impl)
void KeyboardWritePort(uint16_t port, uint8_t value, void* context);
uint8_t StoredKeyPortRead(uint16_t port, void* context);     // (Impl)

bool AtModelExposesFastA20Gate92();
bool LegacyWin30ProbePortLatchesEnabled();
int ConfiguredInt15ModelByte();

}  // namespace quarnix::machine
