#pragma once

#include <array>
#include <cstdint>
#include <ctime>
#include <string>

namespace quarnix::machine {

inline constexpr int kCmosRegisterCount = 128;

// What the state file keeps of the CMOS: its registers and the seconds the guest's clock runs
// ahead of host local time (negative: behind).
struct CmosState {
  std::array<uint8_t, kCmosRegisterCount> registers{};
  int64_t clock_offset_seconds = 0;
};

// Whether a machine started from `a` is the machine started from `b`. The clock registers are
// left out: a start takes the time from the offset, and they move on with every second.
bool SameStoredCmos(const CmosState& a, const CmosState& b);

// Replaces the state file at `path` with `state` through a temporary file of its own, flushed
// to disk and renamed over it, so that a reader never sees a part of it and a failed save
// leaves the old file whole; false when the file could not be replaced.
bool SaveCmosState(const std::string& path, const CmosState& state);

// The CMOS clock and configuration memory behind ports 70h and 71h: 128 plain register bytes
// (no update, alarm or periodic interrupts, no checksum). The clock runs with host time: the
// time registers hold the guest time as it was at `clock_base_` and are brought forward
// whenever they are read or written, so a time the guest sets stays an offset from host time.
class CmosClock {
 public:
  static constexpr int kRegisterCount = kCmosRegisterCount;
  static constexpr const char* kDefaultStatePath = "quarnix_cmos.json";
  using NowFn = std::time_t (*)();

  explicit CmosClock(NowFn now = nullptr);

  uint8_t ReadPort(uint16_t port);
  void WritePort(uint16_t port, uint8_t value);

  // Register access for the host BIOS services: the clock registers are current when read.
  uint8_t ReadRegister(uint8_t index);
  void WriteRegister(uint8_t index, uint8_t value);
  uint8_t index() const { return index_; }

  // The clock registers and status registers A-D from the host's local time.
  void SetFromHostTime();
  // Seconds the guest clock runs ahead of host local time (negative: behind).
  int64_t GuestOffsetSeconds();
  // The offset is cut to the times the registers can hold (the years 0000 to 9999).
  void ApplyGuestOffset(int64_t seconds);

  // The state file. Load reads a regular file of at most 64 KiB (anything else is reported on
  // standard error and not read) and keeps the registers it cannot read; the clock then
  // continues from host time plus the stored offset (0 for files written before the offset
  // existed). Save is SaveCmosState of State().
  bool LoadFromJson(const std::string& path);
  bool SaveToJson(const std::string& path);
  // What the state file would hold now, the clock brought forward first.
  CmosState State();

  // The 128 registers as stored, with the clock brought forward first.
  const uint8_t* Registers();

 private:
  struct Fields;
  bool ReadFields(Fields& out) const;
  void WriteFields(const Fields& f);
  void Materialize();
  static bool IsClockRegister(uint8_t index);

  NowFn now_;
  uint8_t regs_[kRegisterCount] = {};
  uint8_t index_ = 0;
  std::time_t clock_base_ = 0;
};

uint8_t CmosRead(uint16_t port, void* context);
void CmosWrite(uint16_t port, uint8_t value, void* context);

}  // namespace quarnix::machine
