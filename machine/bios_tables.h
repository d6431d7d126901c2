#pragma once

#include <cstdint>

namespace quarnix::machine {

// Where the host builds the tables that the guest keeps using after boot. With the extended
// BIOS data area advertised (INT 12h reports 639 KiB) they live inside it, above its size
// byte, where DOS never allocates; without it they stay at the classic low-memory addresses.
// Every vector and every ES:BX or ES:DI result that points at a table takes it from here.
struct FarPointer {
  uint16_t segment = 0;
  uint16_t offset = 0;
  uint32_t Linear() const { return (uint32_t{segment} << 4) + offset; }
};

struct BiosTableLayout {
  FarPointer floppy_params;    // INT 1Eh, INT 13h AH=08h
  FarPointer fixed_disk[2];    // INT 41h, INT 46h
  FarPointer int15_config;     // INT 15h AH=C0h
  FarPointer mouse_stub;       // INT 33h stub
};

constexpr uint32_t kEbdaBase = 0x9FC00;
constexpr uint16_t kEbdaSegment = 0x9FC0;

constexpr BiosTableLayout BiosTables(bool ebda_advertised) {
  if (ebda_advertised) {
    return {{kEbdaSegment, 0x0020},
            {{kEbdaSegment, 0x0030}, {kEbdaSegment, 0x0040}},
            {kEbdaSegment, 0x0050},
            {kEbdaSegment, 0x0100}};
  }
  return {{0, 0x0800}, {{0, 0x0820}, {0, 0x0830}}, {0, 0x0840}, {0, 0x0900}};
}

}  // namespace quarnix::machine
