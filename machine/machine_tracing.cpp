/*
 * Gives the machine's trace points empty bodies and switches that report tracing off, and supplies
 * helpers that turn guest memory into printable trace text. Every reader fetches bytes through
 * GuestByte and passes them through Shown. The PSP path reader finds the environment from the PSP
 * and hands the path's address to the ASCIIZ reader.
 */
#include "machine/machine_tracing.h"

#include <cctype>
#include <cstdio>

#include "utils/env.h"

namespace quarnix::machine {
namespace {

// Addresses at or past size_ read as 0xFF. That is never a terminator, so a string read off the
// end of RAM stops only at its count limit.
uint8_t GuestByte(const core::PhysicalMemory& m, uint32_t address) {
  return address < m.size_ ? core::PhysicalMemory::data_[address] : 0xFF;
}

char Shown(uint8_t byte) { return byte >= 0x20 && byte < 0x7F ? static_cast<char>(byte) : '.'; }

constexpr uint32_t kEnvironmentScanLimit = 0x8000;  // DOS environments stay below 32 KiB

}  // namespace

void TraceInt15(const char*, ...) {}
void TraceInt2f(const char*, ...) {}
void TraceMouseHw(const char*, ...) {}
void TraceInt10Runtime(const char*, ...) {}
void TraceInt14Runtime(const char*, ...) {}
void TraceInt21Runtime(const char*, ...) {}
void TraceUart(const char*, ...) {}

void KbcTrace(const char*, ...) {}
void LogInt13Overlap() {}
void Int10ModeTraceEmit(uint8_t, uint16_t, uint16_t) {}
void TraceVgaMode12Dump() {}
void TraceVgaMode6Delay() {}
void EmitVgaPaletteSnapshot() {}
void TraceRuntimePreStep() {}
void TraceRuntimePostStep() {}
void MaybeTraceInt21Entry() {}
void MaybeTraceInt20Terminate() {}
void TraceInt21ReturnIfNeeded() {}
void TraceInt21RememberCall() {}
void TraceInt21SetCurrentPsp(uint16_t) {}
void TraceInt21PushPendingExec() {}

bool TraceInt10Enabled() { return false; }
bool TraceInt15C2Enabled() { return false; }
bool ZeroExecTraceEnabled() { return false; }
bool HypercallTraceEnabled() { return false; }
bool DosStub0019TraceEnabled() { return false; }
bool TraceInt21ReadBufferEnabled() { return false; }
bool VgaOpsTraceArmExecNeedle() { return false; }
bool VgaOpsTraceEnabled() { return false; }
// No PSP is tracked while tracing is off, so the caller's fallback comes back unchanged.
uint16_t TraceInt21GetCurrentPspOr(uint16_t fallback) { return fallback; }

void VgaOpsTraceEmit(const char* text) {
  if (text == nullptr) return;
  std::fputs(text, stderr);
  std::fflush(stderr);
}

void VgaOpsTraceSetRuntimeArmed() {
  utils::set_environment_variable("QUARNIX_TRACE_VGA_OPS_RUNTIME_ARMED", "1");
}

std::string ReadTraceAsciiz(const core::PhysicalMemory& memory, uint16_t segment, uint16_t offset,
                            size_t max_chars) {
  std::string text;
  const uint32_t base = uint32_t{segment} << 4;
  for (size_t i = 0; i < max_chars; ++i) {
    // The offset is summed in 16 bits, so reading wraps inside the segment: offset FFFFh with i =
    // 1 reads segment:0000h.
    const uint8_t byte = GuestByte(memory, base + static_cast<uint16_t>(offset + i));
    if (byte == 0) break;
    text.push_back(Shown(byte));
  }
  return text;
}

std::string ReadTraceDosCommandTail(const core::PhysicalMemory& memory, uint16_t segment,
                                    uint16_t offset) {
  const uint32_t base = uint32_t{segment} << 4;
  const uint8_t length = GuestByte(memory, base + offset);
  std::string text;
  // A length of 80h or more gives an empty string. This includes the 0xFF read past RAM.
  if (length >= 0x80) return text;
  for (uint8_t i = 0; i < length; ++i)
    text.push_back(Shown(GuestByte(memory, base + static_cast<uint16_t>(offset + 1 + i))));
  return text;
}

std::string ReadTracePspImagePath(const core::PhysicalMemory& memory, uint16_t psp_segment) {
  const uint32_t psp = uint32_t{psp_segment} << 4;
  // The environment segment is the little-endian word at PSP:002Ch.
  const uint16_t env_segment =
      static_cast<uint16_t>(GuestByte(memory, psp + 0x2C) | GuestByte(memory, psp + 0x2D) << 8);
  if (env_segment == 0) return {};
  // The environment strings end with an empty string; a word count and the path follow.
  const uint32_t env = uint32_t{env_segment} << 4;
  for (uint32_t i = 0; i + 1 < kEnvironmentScanLimit; ++i) {
    if (GuestByte(memory, env + i) == 0 && GuestByte(memory, env + i + 1) == 0) {
      // i is the first of the two zeros, so skipping both zeros and the two-byte count reaches the
      // path. For example, environment segment 1234h with the zeros at i = 20h gives linear
      // 12364h, which is read as 1236h:0004h.
      const uint32_t path = env + i + 4;
      return ReadTraceAsciiz(memory, static_cast<uint16_t>(path >> 4),
                             static_cast<uint16_t>(path & 0xF), 128);
    }
  }
  // If no double zero appears within the scan limit, the path is empty.
  return {};
}

bool ContainsAsciiNoCase(const char* text, const char* needle) {
  // Null inputs or an empty needle give false.
  if (text == nullptr || needle == nullptr || *needle == '\0') return false;
  for (const char* start = text; *start != '\0'; ++start) {
    const char* a = start;
    const char* b = needle;
    // Every start position is compared character by character after tolower. The search can
    // therefore cost up to the text length times the needle length.
    while (*a != '\0' && *b != '\0' &&
           std::tolower(static_cast<unsigned char>(*a)) ==
               std::tolower(static_cast<unsigned char>(*b))) {
      ++a;
      ++b;
    }
    if (*b == '\0') return true;
  }
  return false;
}

}  // namespace quarnix::machine
