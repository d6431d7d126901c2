#include "machine/cmos.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <iostream>
#include <iterator>
#include <sstream>

#include "utils/file_io.h"

namespace quarnix::machine {
namespace {

constexpr uint8_t kSeconds = 0x00, kMinutes = 0x02, kHours = 0x04, kWeekday = 0x06,
                  kDay = 0x07, kMonth = 0x08, kYear = 0x09, kStatusB = 0x0B, kCentury = 0x32;
constexpr const char* kOffsetKey = "\"clock_offset_seconds\"";
// The file the machine writes has some 700 bytes; one far larger is not a state file.
constexpr uint64_t kMaxStateFileBytes = 64 * 1024;
// Beyond ten thousand years either way no clock value can follow from an offset: a larger one
// (a damaged file) is cut there before any arithmetic can overflow.
constexpr int64_t kMaxOffsetSeconds = int64_t{10000} * 366 * 86400;

std::time_t HostNow() { return std::time(nullptr); }

uint8_t ToBcd(int v) { return static_cast<uint8_t>(((v / 10) % 10) << 4 | (v % 10)); }

// Days since 1970-01-01 of a proleptic Gregorian date, and back.
int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

void CivilFromDays(int64_t z, int64_t& y, unsigned& m, unsigned& d) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  y = static_cast<int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  m = mp < 10 ? mp + 3 : mp - 9;
  y += m <= 2;
}

unsigned DaysInMonth(int64_t y, unsigned m) {
  static const unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (m == 2 && ((y % 4 == 0 && y % 100 != 0) || y % 400 == 0)) return 29;
  return kDays[m - 1];
}

// The registers the clock writes as time goes on (WriteFields); a start sets them from the
// stored offset.
bool IsTimeOfDayRegister(uint8_t index) {
  switch (index) {
    case kSeconds:
    case kMinutes:
    case kHours:
    case kWeekday:
    case kDay:
    case kMonth:
    case kYear:
    case kCentury:
      return true;
    default:
      return false;
  }
}

// Monday 1 ... Sunday 7; 1970-01-01 was a Thursday.
int IsoWeekday(int64_t days) { return static_cast<int>(((days % 7) + 7 + 3) % 7) + 1; }

}  // namespace

struct CmosClock::Fields {
  int64_t year = 0;
  unsigned month = 1, day = 1;
  int hour = 0, minute = 0, second = 0;
  int weekday = 0;

  int64_t Seconds() const {
    return DaysFromCivil(year, month, day) * 86400 + hour * 3600 + minute * 60 + second;
  }
  void FromSeconds(int64_t s) {
    int64_t days = s / 86400;
    int64_t rest = s % 86400;
    if (rest < 0) {
      rest += 86400;
      --days;
    }
    CivilFromDays(days, year, month, day);
    hour = static_cast<int>(rest / 3600);
    minute = static_cast<int>(rest / 60 % 60);
    second = static_cast<int>(rest % 60);
  }
};

CmosClock::CmosClock(NowFn now) : now_(now ? now : HostNow) {}

bool CmosClock::IsClockRegister(uint8_t index) {
  return index <= kYear || index == kCentury;
}

bool CmosClock::ReadFields(Fields& out) const {
  const bool binary = regs_[kStatusB] & 0x04;
  bool ok = true;
  auto decode = [&](uint8_t raw, int lo, int hi) {
    int v = raw;
    if (!binary) {
      if ((raw & 0x0F) > 9 || (raw >> 4) > 9) ok = false;
      v = (raw >> 4) * 10 + (raw & 0x0F);
    }
    if (v < lo || v > hi) ok = false;
    return v;
  };
  out.second = decode(regs_[kSeconds], 0, 59);
  out.minute = decode(regs_[kMinutes], 0, 59);
  if (regs_[kStatusB] & 0x02) {
    out.hour = decode(regs_[kHours], 0, 23);
  } else {  // 12-hour mode: bit 7 is PM
    out.hour = decode(regs_[kHours] & 0x7F, 1, 12) % 12 + ((regs_[kHours] & 0x80) ? 12 : 0);
  }
  out.day = static_cast<unsigned>(decode(regs_[kDay], 1, 31));
  out.month = static_cast<unsigned>(decode(regs_[kMonth], 1, 12));
  out.year = decode(regs_[kCentury], 0, 99) * 100 + decode(regs_[kYear], 0, 99);
  out.weekday = regs_[kWeekday];
  return ok && out.day <= DaysInMonth(out.year, out.month);
}

void CmosClock::WriteFields(const Fields& f) {
  const bool binary = regs_[kStatusB] & 0x04;
  auto encode = [&](int v) { return binary ? static_cast<uint8_t>(v) : ToBcd(v); };
  regs_[kSeconds] = encode(f.second);
  regs_[kMinutes] = encode(f.minute);
  if (regs_[kStatusB] & 0x02) {
    regs_[kHours] = encode(f.hour);
  } else {
    const int h12 = f.hour % 12 == 0 ? 12 : f.hour % 12;
    regs_[kHours] = static_cast<uint8_t>(encode(h12) | (f.hour >= 12 ? 0x80 : 0));
  }
  regs_[kWeekday] = encode(f.weekday);
  regs_[kDay] = encode(static_cast<int>(f.day));
  regs_[kMonth] = encode(static_cast<int>(f.month));
  regs_[kYear] = encode(static_cast<int>(f.year % 100));
  regs_[kCentury] = encode(static_cast<int>(f.year / 100 % 100));
}

void CmosClock::Materialize() {
  const std::time_t now = now_();
  const int64_t elapsed = static_cast<int64_t>(now) - static_cast<int64_t>(clock_base_);
  clock_base_ = now;
  Fields f;
  // A clock the guest left in an invalid state stands still until it is valid again.
  if (elapsed <= 0 || !ReadFields(f)) return;
  const int64_t days_before = DaysFromCivil(f.year, f.month, f.day);
  const uint8_t raw_weekday = regs_[kWeekday];
  f.FromSeconds(f.Seconds() + elapsed);
  const int64_t days = DaysFromCivil(f.year, f.month, f.day) - days_before;
  const bool weekday_valid = f.weekday >= 1 && f.weekday <= 7;  // 1-7 read alike in BCD
  if (weekday_valid) f.weekday = static_cast<int>((f.weekday - 1 + days) % 7) + 1;
  WriteFields(f);
  if (!weekday_valid) regs_[kWeekday] = raw_weekday;
}

uint8_t CmosClock::ReadRegister(uint8_t index) {
  index &= 0x7F;
  if (IsClockRegister(index)) Materialize();
  return regs_[index];
}

void CmosClock::WriteRegister(uint8_t index, uint8_t value) {
  index &= 0x7F;
  if (IsClockRegister(index) || index == kStatusB) Materialize();
  regs_[index] = value;
}

uint8_t CmosClock::ReadPort(uint16_t port) {
  if (port == 0x70) return index_;
  return ReadRegister(index_);
}

void CmosClock::WritePort(uint16_t port, uint8_t value) {
  if (port == 0x70) {
    index_ = value;  // bit 7 would mask NMI on the real board; it has no effect here
    return;
  }
  WriteRegister(index_, value);
}

const uint8_t* CmosClock::Registers() {
  Materialize();
  return regs_;
}

void CmosClock::SetFromHostTime() {
  regs_[0x0A] = 0x26;
  regs_[kStatusB] = 0x02;
  regs_[0x0C] = 0x00;
  regs_[0x0D] = 0x80;
  ApplyGuestOffset(0);
}

int64_t CmosClock::GuestOffsetSeconds() {
  Materialize();
  Fields guest;
  if (!ReadFields(guest)) return 0;
  const std::time_t now = clock_base_;
  std::tm local{};
  localtime_r(&now, &local);
  Fields host;
  host.year = local.tm_year + 1900;
  host.month = static_cast<unsigned>(local.tm_mon + 1);
  host.day = static_cast<unsigned>(local.tm_mday);
  host.hour = local.tm_hour;
  host.minute = local.tm_min;
  host.second = std::min(local.tm_sec, 59);
  return guest.Seconds() - host.Seconds();
}

void CmosClock::ApplyGuestOffset(int64_t seconds) {
  seconds = std::clamp(seconds, -kMaxOffsetSeconds, kMaxOffsetSeconds);
  const std::time_t now = now_();
  std::tm local{};
  localtime_r(&now, &local);
  Fields f;
  f.year = local.tm_year + 1900;
  f.month = static_cast<unsigned>(local.tm_mon + 1);
  f.day = static_cast<unsigned>(local.tm_mday);
  f.hour = local.tm_hour;
  f.minute = local.tm_min;
  f.second = std::min(local.tm_sec, 59);
  // The registers hold the years 0000 to 9999.
  f.FromSeconds(std::clamp(f.Seconds() + seconds, DaysFromCivil(0, 1, 1) * 86400,
                           DaysFromCivil(10000, 1, 1) * 86400 - 1));
  f.weekday = IsoWeekday(DaysFromCivil(f.year, f.month, f.day));
  WriteFields(f);
  clock_base_ = now;
}

CmosState CmosClock::State() {
  CmosState state;
  state.clock_offset_seconds = GuestOffsetSeconds();
  std::copy(std::begin(regs_), std::end(regs_), state.registers.begin());
  return state;
}

bool CmosClock::SaveToJson(const std::string& path) { return SaveCmosState(path, State()); }

bool SameStoredCmos(const CmosState& a, const CmosState& b) {
  if (a.clock_offset_seconds != b.clock_offset_seconds) return false;
  for (int i = 0; i < kCmosRegisterCount; ++i) {
    if (!IsTimeOfDayRegister(static_cast<uint8_t>(i)) && a.registers[i] != b.registers[i])
      return false;
  }
  return true;
}

bool SaveCmosState(const std::string& path, const CmosState& state) {
  std::ostringstream out;
  out << "{\n  \"version\": 1,\n  " << kOffsetKey << ": " << state.clock_offset_seconds
      << ",\n  \"registers\": [";
  for (int i = 0; i < kCmosRegisterCount; ++i) {
    if (i % 16 == 0) out << "\n    ";
    out << static_cast<unsigned>(state.registers[i]);
    if (i != kCmosRegisterCount - 1) out << ", ";
  }
  out << "\n  ]\n}\n";
  // As the settings are saved: a temporary file of this process's own (never one planted under
  // a name it might pick), flushed to disk and renamed over the old file, so a reader never
  // sees a part of it and a failed save leaves the old one whole.
  return utils::ReplaceRegularFile(path, out.str()) == utils::FileWrite::kWritten;
}

bool CmosClock::LoadFromJson(const std::string& path) {
  // A regular file only, never waited for: a FIFO or a device at the path can neither hold up
  // the start nor fill the memory.
  std::string text;
  const utils::FileRead read = utils::ReadRegularFile(path, kMaxStateFileBytes, text);
  if (read != utils::FileRead::kRead) {
    if (read != utils::FileRead::kCannotOpen) {
      std::cerr << "Machine: the CMOS state file " << path << " " << utils::DescribeFileRead(read)
                << "; the clock starts from the host's time" << std::endl;
    }
    return false;
  }

  int64_t offset = 0;
  const size_t key = text.find(kOffsetKey);
  if (key != std::string::npos) {
    const size_t colon = text.find(':', key);
    if (colon != std::string::npos) {
      // Out of range reads as the end of the range it left, which ApplyGuestOffset cuts.
      char* end = nullptr;
      const long long v = std::strtoll(text.c_str() + colon + 1, &end, 10);
      if (end != text.c_str() + colon + 1) offset = v;
    }
  }

  const size_t open = text.find('[');
  const size_t close = open == std::string::npos ? open : text.find(']', open);
  if (open != std::string::npos && close != std::string::npos) {
    size_t pos = open + 1;
    int r = 0;
    while (pos < close && r < kRegisterCount) {
      const char c = text[pos];
      if (c == '\t' || c == '\n' || c == '\r' || c == ' ' || c == ',') {
        ++pos;
        continue;
      }
      size_t end = pos;
      while (end < close && std::isdigit(static_cast<unsigned char>(text[end]))) ++end;
      if (end == pos) break;
      int value = 0;
      for (size_t i = pos; i < end && value <= 255; ++i) value = value * 10 + (text[i] - '0');
      if (value > 255) break;
      regs_[r++] = static_cast<uint8_t>(value);
      pos = end;
    }
  }
  // The stored time registers are stale; the clock goes on from host time.
  ApplyGuestOffset(offset);
  return true;
}

uint8_t CmosRead(uint16_t port, void* context) {
  return context ? static_cast<CmosClock*>(context)->ReadPort(port) : 0xFF;
}

void CmosWrite(uint16_t port, uint8_t value, void* context) {
  if (context) static_cast<CmosClock*>(context)->WritePort(port, value);
}

}  // namespace quarnix::machine
