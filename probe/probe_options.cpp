/*
 * Turns the probe's command-line words into ProbeOptions, scanning left to right and pairing each
 * known option with the word after it. Byte counts for RAM and video memory are checked strictly
 * and end parsing with their own result on error. Other numbers are read leniently, and text that
 * does not start with a number reads as 0.
 */
#include "probe/probe_options.h"

#include <cerrno>
#include <cctype>
#include <cstdlib>
#include <cstring>

namespace quarnix::frontend::probe {

const char* const kProbeUsage =
    "Usage: quarnix_frontend --bios <path> [--floppy <path>] [--ram N|NK|NM] [--vram N|NK|NM] "
    "[--ticks N] [--inject-space-tick N] [--max-unknown N] [--max-irq N] [--max-int13 N] "
    "[--trace-tail N] [--break-cs 0xCS] [--break-ip 0xIP] [--break-ip-lt 0xIP] [--break-op 0xOP] "
    "[--watch-addr 0xADDR] [--watch-len N] [--dump-addr 0xADDR] [--dump-len N] [--log-file <path>] "
    "[--log-max-bytes N] [--int13-log <path>] [--int13-log-max-bytes N]";

namespace {

// A byte count: N, NK or NM (the suffix in either case), 1 to `max`. `out` changes only on
// success.
bool ParseBytesArg(const std::string& text, uint64_t max, uint64_t* out) {
  if (text.empty()) return false;
  std::string digits = text;
  uint64_t multiplier = 1;
  // Example: "1m" takes the multiplier 1048576 from the upper-cased suffix and leaves the digits
  // "1", giving 1048576 bytes.
  const char suffix = static_cast<char>(std::toupper(static_cast<unsigned char>(digits.back())));
  if (suffix == 'K' || suffix == 'M') {
    multiplier = suffix == 'K' ? 1024 : 1048576;
    digits.pop_back();
  }
  if (digits.empty()) return false;
  errno = 0;
  char* end = nullptr;
  const unsigned long long number = std::strtoull(digits.c_str(), &end, 10);
  // The whole remaining text must be consumed, so "12x" stops at the x and fails.
  if (end != digits.c_str() + digits.size() || errno == ERANGE) return false;
  // Rejects products that would wrap past 64 bits before the range check could see them.
  if (number != 0 && multiplier > UINT64_MAX / number) return false;
  const uint64_t bytes = number * multiplier;
  if (bytes < 1 || bytes > max) return false;
  *out = bytes;
  return true;
}

// Text without leading digits gives 0, and any trailing text is ignored.
uint64_t Decimal(const char* text) { return std::strtoull(text, nullptr, 10); }
// C notation: 0x hexadecimal, leading-0 octal, otherwise decimal; 32-bit result.
uint32_t CNumber(const char* text) { return static_cast<uint32_t>(std::strtoul(text, nullptr, 0)); }

}  // namespace

ParseResult ParseProbeCommandLine(int argc, char** argv, ProbeOptions& o) {
  for (int i = 1; i < argc; ++i) {
    const char* arg = argv[i];
    auto is = [&](const char* name) { return std::strcmp(arg, name) == 0; };
    // Words are handled in order, so a bad --ram before --help returns kBadRam, while a --help
    // that comes first wins.
    if (is("--help")) return ParseResult::kHelp;
    // Takes no value, so only this word is skipped.
    if (is("--log-int13")) continue;
    // This also passes over a last word that names no option.
    if (i + 1 >= argc) continue;  // an option without its value is passed over
    const char* value = argv[i + 1];
    bool consumed = true;
    if (is("--bios")) {
      o.bios_path = value;
    } else if (is("--floppy")) {
      o.floppy_path = value;
    } else if (is("--ram")) {
      if (!ParseBytesArg(value, kMaxRamBytes, &o.ram_bytes)) return ParseResult::kBadRam;
    } else if (is("--vram")) {
      if (!ParseBytesArg(value, kMaxVramBytes, &o.vram_bytes)) return ParseResult::kBadVram;
    } else if (is("--ticks")) {
      o.ticks = Decimal(value);
    } else if (is("--inject-space-tick")) {
      o.inject_space = true;
      o.inject_space_tick = Decimal(value);
    } else if (is("--max-unknown")) {
      o.max_unknown = Decimal(value);
    } else if (is("--max-irq")) {
      o.max_irq = Decimal(value);
    } else if (is("--max-int13")) {
      o.max_int13 = Decimal(value);
    } else if (is("--trace-tail")) {
      o.trace_tail = Decimal(value);
    } else if (is("--break-cs")) {
      o.break_cs = static_cast<uint16_t>(CNumber(value));
    } else if (is("--break-ip")) {
      o.break_ip = static_cast<uint16_t>(CNumber(value));
    } else if (is("--break-ip-lt")) {
      o.break_ip_below = static_cast<uint16_t>(CNumber(value));
    } else if (is("--break-op")) {
      o.break_opcode = static_cast<uint8_t>(CNumber(value));
    } else if (is("--watch-addr")) {
      // Each --watch-addr adds another address, while repeated single-value options keep the last
      // value given.
      o.watch_addresses.push_back(CNumber(value));
    } else if (is("--watch-len")) {
      const uint32_t n = CNumber(value);
      // Example: 0 gives 1, 40 gives 16 and 8 stays 8.
      o.watch_length = n == 0 ? 1 : n > 16 ? 16 : n;
    } else if (is("--dump-addr")) {
      o.dump_addresses.push_back(CNumber(value));
    } else if (is("--dump-len")) {
      const uint32_t n = CNumber(value);
      o.dump_length = n == 0 ? 1 : n > 256 ? 256 : n;
    } else if (is("--step-trace")) {
      o.step_trace = CNumber(value);
    } else if (is("--log-file")) {
      o.log_file = value;
    } else if (is("--log-max-bytes")) {
      o.log_max_bytes = Decimal(value);
    } else {
      // --trace, --trace-from, --trace-count, --int13-log and --int13-log-max-bytes are
      // accepted with their values and change nothing; anything else is not an option.
      consumed = is("--trace") || is("--trace-from") || is("--trace-count") || is("--int13-log") ||
                 is("--int13-log-max-bytes");
    }
    // An unrecognised word consumes nothing, so the word after it is still examined as a possible
    // option.
    if (consumed) ++i;
  }
  return ParseResult::kRun;
}

}  // namespace quarnix::frontend::probe
