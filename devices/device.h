#pragma once

#include <cstdint>

namespace quarnix::core {

// Base of the board devices that the machine resets as a group. Time-driven devices are
// advanced by the machine's tick loop through their own interfaces; Tick exists for devices
// that have nothing to do per tick.
class Device {
 public:
  virtual ~Device() = default;
  virtual void Reset() = 0;
  virtual void Tick(uint64_t /*ticks*/) {}
};

}  // namespace quarnix::core
