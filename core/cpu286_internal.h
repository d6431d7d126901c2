#pragma once

// Descriptor terms shared by the protected-mode sources of the CPU; not part of the interface.

#include <cstdint>

#include "core/cpu286.h"

namespace quarnix::core {

// A segment or system descriptor as read from its table (bytes 0-5).
struct CPU286::Descriptor {
  uint32_t address = 0;  // linear address of byte 0
  uint16_t limit = 0;
  uint32_t base = 0;  // 24 bits
  uint8_t access = 0;
};

// A failed check of a task switch: the exception it stands for and whether the switch had
// already committed to the new task (TR and the registers hold the new task's values).
struct CPU286::TaskSwitchFault {
  uint8_t vector = 0;
  uint16_t error_code = 0;
  bool committed = false;
};

// The fifteen words of a task state segment that a task switch loads (offsets 2Ah down to 0Eh).
struct CPU286::TaskImage {
  uint16_t ldt = 0, ds = 0, ss = 0, cs = 0, es = 0;
  uint16_t di = 0, si = 0, bp = 0, sp = 0, bx = 0, dx = 0, cx = 0, ax = 0;
  uint16_t flags = 0, ip = 0;
};

// Exception vectors.
constexpr uint8_t kVectorDivideError = 0;
constexpr uint8_t kVectorInvalidOpcode = 6;
constexpr uint8_t kVectorNoCoprocessor = 7;
constexpr uint8_t kVectorDoubleFault = 8;
constexpr uint8_t kVectorTS = 10;
constexpr uint8_t kVectorNP = 11;
constexpr uint8_t kVectorSS = 12;
constexpr uint8_t kVectorGP = 13;

// 80286 clocks of a real-mode delivery.
constexpr uint64_t kRealModeDeliveryCycles = 23;

// The cache of a null DS or ES in protected mode, however it became null (a load, a task
// switch, a return to an outer level): valid, so that an operand access through it faults
// like any null selector instead of reaching linear 0.
constexpr CPU286::SegDescCache kNullDataCache{0, 0xFFFF, 0, true};

// The LDT cache while LDTR is null: a limit of 0 holds no entry, so every reference through
// the LDT fails like a selector beyond its table.
constexpr CPU286::DescTableReg kNoLdt{0, 0};

namespace desc {

constexpr uint8_t kPresent = 0x80;
constexpr uint8_t kSegment = 0x10;  // S: code or data segment
constexpr uint8_t kAccessed = 0x01;

constexpr uint8_t kTypeTaskGate = 0x05;
constexpr uint8_t kTypeInterruptGate = 0x06;
constexpr uint8_t kTypeTrapGate = 0x07;
constexpr uint8_t kTypeAvailableTss = 0x01;
constexpr uint8_t kTypeBusyTss = 0x03;
constexpr uint8_t kTypeLdt = 0x02;
constexpr uint8_t kBusyBit = 0x02;

constexpr bool Present(uint8_t access) { return access & kPresent; }
constexpr uint8_t Dpl(uint8_t access) { return (access >> 5) & 3; }
constexpr bool IsSegment(uint8_t access) { return access & kSegment; }
constexpr bool IsCode(uint8_t access) { return (access & 0x18) == 0x18; }
constexpr bool IsData(uint8_t access) { return (access & 0x18) == 0x10; }
constexpr bool Conforming(uint8_t access) { return access & 0x04; }
// Readable for code, writable for data.
constexpr bool ReadWrite(uint8_t access) { return access & 0x02; }
constexpr bool ExpandDown(uint8_t access) { return (access & 0x1C) == 0x14; }
constexpr bool IsNull(uint16_t selector) { return selector <= 3; }
constexpr uint8_t Rpl(uint16_t selector) { return selector & 3; }
constexpr uint16_t ErrorCode(uint16_t selector) { return selector & 0xFFFC; }

// Whether `size` bytes just below the 16-bit stack offset `top` lie inside the segment: the
// room test of every push sequence (expand-down segments hold the offsets above the limit).
inline bool StackRoomFits(const CPU286::SegDescCache& stack, uint16_t top, uint16_t size) {
  const uint32_t low = static_cast<uint16_t>(top - size);
  const uint32_t last = low + size - 1;
  if (last > 0xFFFF) return false;
  if (ExpandDown(stack.access)) return stack.limit < low;
  return last <= stack.limit;
}

inline CPU286::SegDescCache CacheFrom(const CPU286::Descriptor& d, uint8_t access) {
  return CPU286::SegDescCache{d.base, d.limit, access, true};
}

}  // namespace desc

}  // namespace quarnix::core
