#include "core/cpu286_parity.h"

namespace quarnix::core {

uint8_t gParityTable[256];

void InitParityTable() {
  static bool filled = false;
  if (filled) return;
  for (int i = 0; i < 256; ++i) {
    // The low nibble of i ^ (i >> 4) has the parity of i; bit n of 9669h is set exactly when
    // the nibble n has an even number of set bits.
    gParityTable[i] = static_cast<uint8_t>((0x9669 >> ((i ^ (i >> 4)) & 0x0F)) & 1);
  }
  filled = true;
}

}  // namespace quarnix::core
