#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

#include "machine/machine.h"

namespace quarnix::frontend::probe {

// Register ids of Machine::GetRegister.
enum ProbeRegister { kCS, kIP, kAX, kBX, kCX, kDX, kSP, kBP, kSI, kDI, kDS, kES, kSS };

inline uint16_t Reg(const machine::Machine& m, ProbeRegister r) {
  return static_cast<uint16_t>(m.GetRegister(r));
}

// Guest RAM as the probe sees it: by linear address, no A20 wrap, no video memory, FFh at
// and beyond the RAM size.
inline uint8_t Peek(const machine::Machine& m, uint32_t address) {
  return static_cast<uint8_t>(m.ReadMemory(address));
}

inline uint32_t Linear(uint16_t segment, uint16_t offset) { return uint32_t{segment} * 16 + offset; }

// `count` bytes from `address`, two lower-case hexadecimal digits each, `separator` between.
inline std::string HexBytes(const machine::Machine& m, uint32_t address, uint32_t count,
                            const char* separator) {
  std::string out;
  char digits[3];
  for (uint32_t i = 0; i < count; ++i) {
    if (i != 0) out += separator;
    std::snprintf(digits, sizeof digits, "%02x", Peek(m, address + i));
    out += digits;
  }
  return out;
}

}  // namespace quarnix::frontend::probe
