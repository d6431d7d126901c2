#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/bus.h"
#include "core/cpu286.h"
#include "core/export.h"
#include "devices/vga_text.h"
#include "machine/cmos.h"
#include "utils/file_io.h"

namespace quarnix::machine {

// Ids of Machine::GetRegister and SetRegister.
enum RegisterId : int {
  kRegCs, kRegIp, kRegAx, kRegBx, kRegCx, kRegDx, kRegSp, kRegBp, kRegSi, kRegDi, kRegDs,
  kRegEs, kRegSs, kRegisterCount
};
// Their names as the debugger spells them, by id.
inline constexpr std::array<std::string_view, kRegisterCount> kRegisterNames = {
    "cs", "ip", "ax", "bx", "cx", "dx", "sp", "bp", "si", "di", "ds", "es", "ss"};

// The emulated PC/AT behind one facade: memory, bus, CPU and every board device live in the
// private state block. Construct, load the BIOS and disks, Reset, then RunTicks. Every call
// must come from one thread at a time (the front end's machine lock), except
// SetIoTraceEnabled, GetIoTraceEnabled and SaveCmosState. At most one Machine exists at a time:
// guest RAM, the port tables and video memory are process-wide.
class QUARNIX_FRONTEND_API Machine {
 public:
  struct Impl;

  struct FloppyInfo {
    bool present = false;
    bool read_only = false;
    std::string path;
    uint64_t size_bytes = 0;
    uint64_t sector_count = 0;
    uint32_t bytes_per_sector = 0;
  };

  struct HardDiskInfo {
    bool present = false;
    bool read_only = false;
    std::string path;
    uint64_t size_bytes = 0;
    uint64_t sector_count = 0;
    uint32_t bytes_per_sector = 0;
    uint32_t cylinders = 0;
    uint32_t heads = 0;
    uint32_t sectors_per_track = 0;
  };

  struct CpuDescriptorInfo {
    uint16_t selector = 0;
    uint32_t base = 0;
    uint16_t limit = 0;
    uint8_t access = 0;
    bool valid = false;
  };

  struct HddTimingInfo {
    uint32_t seek_span = 0;
    double seek_ms = 0;
    double transfer_ms = 0;
    double total_ms = 0;
    uint64_t request_count = 0;
  };

  // The host-side INT 33h driver as the front ends show it.
  struct MouseDriverInfo {
    uint8_t cursor_visible = 0;
    uint8_t driver_enabled = 0;
    uint16_t x = 0, y = 0;
    uint16_t min_x = 0, max_x = 0, min_y = 0, max_y = 0;
    uint8_t buttons = 0;
    int16_t motion_x = 0, motion_y = 0;
    int16_t show_count = 0;
    uint16_t pending_event_mask = 0;
    uint16_t user_callback_mask = 0, user_callback_seg = 0, user_callback_off = 0;
    uint16_t user_callback_ds = 0;
    uint8_t callback_restore_pending = 0;
    uint8_t callback_queue_size = 0;
    uint16_t sensitivity_x = 0, sensitivity_y = 0, sensitivity_dbl = 0;
    uint16_t press_count[3] = {}, release_count[3] = {};
    uint16_t last_press_x[3] = {}, last_press_y[3] = {};
    uint16_t last_release_x[3] = {}, last_release_y[3] = {};
    bool serial_mouse_active = false;
  };

  struct DosInt21ReadInfo {
    bool valid = false;
    uint64_t entry_seq = 0;
    uint64_t return_seq = 0;
    uint16_t caller_cs = 0, caller_ip = 0, resume_cs = 0, resume_ip = 0;
    uint16_t handle = 0;
    uint16_t requested_count = 0;
    uint16_t actual_count = 0;
    uint16_t ds = 0, dx = 0;
    uint32_t physical_address = 0;
    uint16_t ax = 0;
    bool carry = false;
    std::array<uint8_t, 64> data{};
    uint8_t data_size = 0;
  };

  Machine(uint64_t ram_bytes, uint64_t vram_bytes);
  ~Machine();
  Machine(const Machine&) = delete;
  Machine& operator=(const Machine&) = delete;

  // Ticks run since the last Reset.
  uint64_t tick_count = 0;

  // ---- lifecycle and tick loop ----
  void Reset();
  void RunTicks(uint64_t n);
  void ConfigureRealtimePeripheralClock(bool realtime, double cycles_per_second);
  // The keyboard's typematic repeat counts its delay and rate on the machine's own time until
  // the caller gives it the host's: SetKeyboardHostTime, in microseconds, the time up to which
  // the host has handed over its keys (their presses and releases), times the repeat by that
  // from then on. A keyboard repeats on its own clock whatever the computer's speed, and a
  // machine running uncapped runs many times faster than a person holds a key. A repeat due by
  // the time given is sent as the next RunTicks starts, so the caller gives the time, and the
  // keys that came up to it, before each short run. UseMachineTimeForKeyboardRepeat goes back.
  // A repeat under way carries what is left of its delay or period over to the other time.
  void SetKeyboardHostTime(uint64_t microseconds);
  void UseMachineTimeForKeyboardRepeat();
  void EnableDosLastInt21ReadTracking(bool enabled);
  DosInt21ReadInfo GetDosLastInt21ReadInfo() const;
  uint64_t GetMsbioShadowSavedTick() const;
  uint64_t GetMsbioRestoredTick() const;

  // ---- BIOS ROM ----
  bool LoadBIOS(const std::string& path);
  bool LoadBIOS(const std::vector<uint8_t>& image);
  void ConfigureBiosPostCpuMhz(double mhz);

  // ---- registers, memory and CPU ----
  int GetRegister(int id) const;
  void SetRegister(int id, uint16_t value);
  uint32_t ReadMemory(uint32_t address) const;
  void WriteMemory(uint32_t address, const std::vector<uint8_t>& bytes);
  void WriteMemory(uint32_t address, uint8_t value);
  core::CPUState GetCPUState() const;
  bool GetCpuDescriptorBySelector(uint16_t selector, CpuDescriptorInfo& out) const;
  int GetCPL() const;
  int GetIOPL() const;
  uint16_t GetCpuMsw() const;
  bool GetCpuProtectedMode() const;
  bool GetHalted() const;
  uint8_t GetIrqShadow() const;
  bool GetCF() const;
  bool GetPF() const;
  bool GetZF() const;
  bool GetSF() const;
  bool GetTF() const;
  bool GetIF() const;
  bool GetDF() const;
  bool GetOF() const;
  bool GetNT() const;
  uint32_t GetCpuCsBase() const;
  uint32_t GetCpuDsBase() const;
  uint32_t GetCpuEsBase() const;
  uint32_t GetCpuSsBase() const;
  CpuDescriptorInfo GetCpuCsDescriptor() const;
  CpuDescriptorInfo GetCpuDsDescriptor() const;
  CpuDescriptorInfo GetCpuEsDescriptor() const;
  CpuDescriptorInfo GetCpuSsDescriptor() const;
  uint32_t GetCpuGdtBase() const;
  uint16_t GetCpuGdtLimit() const;
  uint32_t GetCpuIdtBase() const;
  uint16_t GetCpuIdtLimit() const;
  uint32_t GetCpuLdtBase() const;
  uint16_t GetCpuLdtLimit() const;
  uint32_t GetCpuTssBase() const;
  uint16_t GetCpuTssLimit() const;
  uint16_t GetCpuLdtrSelector() const;
  uint16_t GetCpuTrSelector() const;
  uint32_t GetCpuWin30DosxLowGdtBase() const { return 0; }

  // ---- interrupt controllers and timer (channel 0) ----
  uint8_t GetPicMask() const;
  uint8_t GetPicIRR() const;
  uint8_t GetPicISR() const;
  uint8_t GetSlavePicMask() const;
  uint8_t GetSlavePicIRR() const;
  uint8_t GetSlavePicISR() const;
  uint8_t GetPitMode() const;
  uint32_t GetPitReload() const;
  uint32_t GetPitCounter() const;
  bool GetPitEnabled() const;
  bool GetPitOutput() const;
  uint32_t GetPitPhaseTicksLeft() const;

  // ---- system ports ----
  uint8_t GetPort61() const;
  bool GetA20Enabled() const;
  uint8_t GetPostPort80Value() const;
  uint64_t GetPostPort80Count() const { return 0; }
  uint8_t GetPostPort80LastNonZero() const { return 0; }
  uint64_t GetPostPort80NonZeroCount() const { return 0; }
  void ConfigureIoTrace(core::Bus::IoTraceHook hook, void* context);
  void SetIoTraceEnabled(bool enabled);
  bool GetIoTraceEnabled() const;

  // ---- hard-disk timing and readiness ----
  void ConfigureHardDiskPerformance(double latency_ms, double transfer_kbps,
                                    double full_stroke_ms, double jitter_pct);
  void ConfigureHardDiskSpinupDelay(bool enabled, double seconds);
  void ConfigureHardDiskSeekTestDelay(bool enabled, double seconds);
  bool PollHardDiskReady();
  void NotifyHardDiskPowerOff();
  bool IsHardDiskReady() const;
  bool IsHardDiskSeekTestPending() const;
  double GetHardDiskSeekTestRemainingSeconds() const;
  double GetHardDiskSpinupRemainingSeconds() const;
  bool WaitForHardDiskReady() const;
  bool IsHddIoBusy() const;
  HddTimingInfo GetLastHddTimingInfo() const;

  // ---- INT 13h record ----
  uint8_t GetInt13LastAH() const;
  uint8_t GetInt13LastAL() const;
  uint8_t GetInt13LastCH() const;
  uint8_t GetInt13LastCL() const;
  uint8_t GetInt13LastDH() const;
  uint8_t GetInt13LastDL() const;
  uint16_t GetInt13LastBX() const;
  uint16_t GetInt13LastES() const;
  uint64_t GetInt13CallCount() const;
  uint8_t GetInt13LastStatus() const;
  uint8_t GetInt13LastCfAfter() const;
  uint64_t GetInt13FailCount() const { return 0; }
  uint64_t GetInt13Ah0Count() const { return 0; }
  uint64_t GetInt13Ah2Count() const { return 0; }
  uint8_t GetInt13AhSeqCount() const { return 0; }
  uint8_t GetInt13AhSeqAt(uint8_t) const { return 0; }
  uint8_t GetInt13AlSeqAt(uint8_t) const { return 0; }
  uint8_t GetInt13ChSeqAt(uint8_t) const { return 0; }
  uint8_t GetInt13ClSeqAt(uint8_t) const { return 0; }
  uint8_t GetInt13DhSeqAt(uint8_t) const { return 0; }
  uint8_t GetInt13DlSeqAt(uint8_t) const { return 0; }
  uint16_t GetInt13BxSeqAt(uint8_t) const { return 0; }
  uint16_t GetInt13CsSeqAt(uint8_t) const { return 0; }
  uint16_t GetInt13EsSeqAt(uint8_t) const { return 0; }
  uint16_t GetInt13IpSeqAt(uint8_t) const { return 0; }

  // ---- disks ----
  bool AttachFloppyImage(const std::string& path, bool read_only);
  void EjectFloppy();
  bool FlushFloppyImage(std::string& error);
  bool HasFloppy() const;
  bool GetFloppyInfo(FloppyInfo& out) const;
  bool AttachHardDiskImage(const std::string& path, bool read_only);
  // Attaching a hard disk makes a running DOS forget what it read of the drives on that disk.
  bool AttachSecondHardDiskImage(const std::string& path, bool read_only);
  // For a caller that attaches the second disk's file again itself when another writer replaced
  // it (drive D kept in step with a host folder): whether that is safe now.
  enum class SecondDiskChange {
    kNone,       // the file is what the machine last loaded or wrote
    kFilesOpen,  // changed, but DOS has files open on the disk: their cluster numbers are the
                 // old image's, and what DOS writes to them would land on other files
    kGuestBusy,  // changed, but the guest wrote the disk within `settle`, or DOS holds changed
                 // sectors of it not written yet: attaching now would lose them
    kReady,      // changed, and DOS can be made to forget what it read (or read nothing)
    kDosDriveUnknown,  // changed, but the guest read the disk and no DOS drive on it is found:
                       // DOS would keep what it read of the old image
  };
  SecondDiskChange CheckSecondHardDiskImage(std::chrono::nanoseconds settle);
  // Copies the second disk's copy (KeepCleanSecondDiskCopy) into `bytes`, and the state its
  // image file had when it was taken (the file then held the same bytes) into `file`, when
  // `wanted` accepts that state; false, with both untouched, when no copy was taken yet or it is
  // not wanted. Any thread, without the machine lock: the machine never waits for a reader.
  using DiskCopyReader =
      std::function<bool(const std::function<bool(const utils::FileStamp&)>& wanted,
                         std::vector<uint8_t>& bytes, utils::FileStamp& file)>;
  // Starts keeping a copy of the second hard disk's image as it stood at the latest moment when
  // the guest was between two DOS calls and DOS held none of the disk's sectors changed and
  // unwritten: the files on it are as DOS last wrote them, none of them half-written. Such a
  // moment is looked for at the start of each DOS call (and DOS's idle call) after the guest
  // wrote the disk, and brings the copy up to date by the sectors written since; a guest that
  // writes the disk without DOS, or with no DOS drive on it, never gives one. The reader of that
  // copy, the same copy at every call; an empty one without a second disk.
  DiskCopyReader KeepCleanSecondDiskCopy();
  // The copy lacks some of the guest's writes to the second disk, and no such moment came since
  // the last call: false too when another writer changed the disk's file (no copy would stand
  // for the file at the path then).
  bool SecondDiskCopyWaits();
  // The files a running DOS has open on hard disk `drive` (0 or 1), in any mode: an image built
  // anew for the disk now would have to wait for them. 0 without DOS.
  uint32_t DosOpenFilesOnHardDisk(uint8_t drive);
  // The caller attaches the second disk again itself: the disk service then never reloads it on
  // its own in the middle of the guest's writes.
  void SetSecondHardDiskAttachedByCaller(bool by_caller);
  // Lines for the front end's log about the disks (an image file another program replaced),
  // called on the thread that runs the machine, under the machine lock.
  void SetDiskNoticeHandler(std::function<void(const std::string&)> handler);
  void EjectHardDisk();
  bool HasHardDisk() const;
  bool GetHardDiskInfo(uint8_t drive, HardDiskInfo& out) const;
  // Everything the guest wrote to hard disk `drive` into its file now. The file is looked at
  // first, whether or not a write waits, and writes that wait for a verdict on a file another
  // program changed, or were held from it, are decided by what the file holds now; only a byte
  // that differs keeps them out. A file still being written is not waited for. False, with
  // `error`, when a write failed or the file has no verdict (still being changed by another
  // program, or cut short): nothing is to be read from it then.
  bool FlushHardDiskImage(uint8_t drive, std::string& error);
  // The same as the run ends: a file still being written is waited for, up to 5 s in all for
  // both disks and the machine's destruction after it, which then writes only what was decided;
  // both disks' paths are looked at on every round of the wait, before either is compared. A file
  // left without a verdict fails it only when some of the guest's writes are not in it.
  bool FlushHardDiskImageAtEnd(uint8_t drive, std::string& error);
  bool ReloadHardDiskImage(uint8_t drive, std::string& error);
  bool ReadHardDiskBytes(uint8_t drive, uint64_t offset, uint32_t length,
                         std::vector<uint8_t>& out) const;
  bool WriteHardDiskBytes(uint8_t drive, uint64_t offset, const std::vector<uint8_t>& data,
                          std::string& error);
  // Failed writes of disk images back to their files (guest writes, flushes, eject), so the
  // front end can tell the user; the count only grows.
  uint64_t GetDiskWriteFailureCount() const;
  std::string GetLastDiskWriteError() const;

  // ---- CMOS state file (quarnix_cmos.json in the working folder) ----
  // What the file would hold now: a cheap copy, for a caller that writes it after letting the
  // machine lock go (the destructor writes it too).
  CmosState GetCmosState();
  // Writes `state` into the file as the destructor does. Needs no lock: the path is fixed when
  // the machine is built. False, with `error` saying so, when the file could not be replaced.
  bool SaveCmosState(const CmosState& state, std::string& error) const;

  // ---- video ----
  const uint8_t* GetVgaTextVram() const;
  uint64_t GetVgaTextVramSize() const;
  uint16_t GetVgaTextColumns() const;
  uint16_t GetVgaTextRows() const;
  uint8_t GetVgaTextCharHeight() const;
  uint16_t GetVgaScanLines() const;
  devices::VGAText::CursorInfo GetVgaTextCursor() const;
  uint16_t GetVgaTextStartAddress() const;
  uint16_t GetVgaTextActivePageOffset() const;
  std::array<uint8_t, 32> GetVgaCrtcRegs() const;
  std::array<uint8_t, 8> GetVgaSeqRegs() const;
  std::array<uint8_t, 16> GetVgaGfxRegs() const;
  std::array<uint8_t, 32> GetVgaAttrRegs() const;
  std::array<uint8_t, 768> GetVgaDacRegs() const;
  uint8_t GetVgaDacMask() const;
  uint8_t GetVgaCgaCtrlReg() const;
  uint8_t GetVgaCgaColorReg() const;
  bool GetVgaGraphicsModeEnabled() const;
  int GetBdaVideoMode() const;
  uint64_t GetVgaTextWriteCount() const { return 0; }
  uint32_t GetVgaTextLastWriteOffset() const { return 0; }
  uint8_t GetVgaTextLastWriteValue() const { return 0; }

  // ---- keyboard controller ----
  bool InjectKeyboardKey(uint8_t ascii, uint8_t scan);
  bool InjectKeyboardBreak(uint8_t scan);
  bool InjectKeyboardScancodeMake(uint8_t scan);
  // A press the host read at its time `host_microseconds`: while the repeat runs on the host's
  // time (SetKeyboardHostTime) its delay counts from then, not from the time handed over last,
  // which lies before the host stood still when the press came meanwhile; on the machine's time
  // it counts from now.
  bool InjectKeyboardScancodeMake(uint8_t scan, uint64_t host_microseconds);
  bool InjectKeyboardScancodeBreak(uint8_t scan);
  // The guest's Num Lock, as a front end sets it to follow its host's: the BIOS flag
  // (0040:0017 bit 5), the BIOS's record of the keyboard's lights (0040:0097 bit 1) and the
  // keyboard's Num Lock light. Kept for the resets that follow: their POST starts with it.
  void SetKeyboardNumLock(bool on);
  // The keyboard's lights as the guest last set them (command EDh): bit 0 Scroll Lock, bit 1
  // Num Lock, bit 2 Caps Lock.
  uint8_t GetKeyboardLeds() const;
  uint8_t GetKbcStatus() const;
  uint8_t GetKbcCommandByte() const;
  uint8_t GetKbcOutputPort() const;
  uint8_t GetKbcQueueCount() const;
  bool GetKbcAuxEnabled() const;
  bool GetKbcAuxStreamingEnabled() const;
  bool GetKbcKeyboardScanningEnabled() const;
  uint8_t GetKbcLastCmd() const { return 0; }
  uint8_t GetKbcLastStatus() const { return 0; }
  uint8_t GetKbcLastDataRead() const { return 0; }
  uint8_t GetKbcLastDataWrite() const { return 0; }
  uint64_t GetKbcCmdWriteCount() const { return 0; }
  uint64_t GetKbcDataReadCount() const { return 0; }
  uint64_t GetKbcDataWriteCount() const { return 0; }
  uint64_t GetKbcStatusReadCount() const { return 0; }

  // ---- INT 10h record (the sequence holds the first 16 calls after Reset) ----
  uint64_t GetInt10CallCount() const;
  uint8_t GetLastInt10AH() const;
  uint8_t GetLastInt10AL() const;
  uint8_t GetInt10SeqCount() const;
  uint8_t GetInt10AhSeqAt(uint8_t i) const;
  uint8_t GetInt10AlSeqAt(uint8_t i) const;
  uint16_t GetInt10CsSeqAt(uint8_t i) const;
  uint16_t GetInt10IpSeqAt(uint8_t i) const;

  // ---- mouse: host pointer input for the INT 33h driver, the serial mice and the PS/2 port ----
  void InjectMouseDelta(int16_t dx, int16_t dy);
  void InjectMouseButtons(uint8_t buttons);
  void InjectMouseAbsolute(uint16_t x, uint16_t y);
  void InjectHardwareMouseDelta(int16_t dx, int16_t dy);
  MouseDriverInfo GetMouseDriverInfo() const;

  // The state block, for the BIOS services of this library and for tests.
  Impl* impl() { return impl_; }

 private:
  std::unique_ptr<Impl> owner_;
  Impl* impl_;
};

// The address of the next instruction, CS:IP, in the 16 MiB address space.
inline uint32_t LinearCsIp(const Machine& m) {
  return (m.GetCpuCsBase() + static_cast<uint16_t>(m.GetRegister(kRegIp))) & 0xFFFFFF;
}

// The 25-byte CPU-speed text that replaces "CPU: Intel 80286 @ 8 MHz" in the BIOS image.
QUARNIX_FRONTEND_API std::array<uint8_t, 25> BuildPostCpuString(double mhz);

}  // namespace quarnix::machine
