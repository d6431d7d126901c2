#pragma once

#include <cstdint>
#include <limits>

#include "devices/pic8259.h"

namespace quarnix::devices {

// Behavioural 8253: per channel the count a read returns and a separate phase counter that
// decides when the output changes and when IRQ 0 fires. The timer has no clock of its own;
// the machine advances it by timer ticks.
class PIT8253 {
 public:
  static constexpr uint64_t kNever = std::numeric_limits<uint64_t>::max();

  struct Channel {
    uint32_t reload = 0;
    uint32_t count = 0;
    uint8_t access_mode = 3;
    uint8_t mode = 2;
    bool counting = false;
    bool write_toggle = false;
    bool read_toggle = false;
    bool latched = false;
    bool latch_high_next = false;
    uint16_t latch_value = 0;
    uint8_t pending_low = 0;
    bool gate = true;
    bool terminal_count_reached = false;
    bool output = true;
    uint32_t phase = 0;
  };

  void SetInterruptTarget(PIC8259* pic) { irq_target_ = pic; }

  void WritePort(uint16_t port, uint8_t value);
  uint8_t ReadPort(uint16_t port);
  void WriteChannelData(unsigned channel, uint8_t value);
  void SetChannelGate(uint64_t channel, bool level);
  void Reset();

  // Moves every channel by n timer ticks, exactly as one step of n ticks does (the phase of
  // mode 2 is consumed in chunks no longer than n, so n ticks at once and n single ticks only
  // differ where ChunkSensitive() says so).
  void Advance(uint64_t n);
  // Timer ticks from now until channel 0 raises IRQ 0 next; kNever when it cannot.
  uint64_t TicksUntilIrq0() const;
  // True while a moving mode-2 channel has a count out of step with its phase: advancing it
  // by n ticks at once then differs from n single ticks, so the caller must advance it tick
  // by tick to reproduce a per-tick schedule.
  bool ChunkSensitive() const;

  void SetTicksPerIRQ(uint64_t n);
  void LoadChannelValue(uint64_t channel, uint16_t value);
  bool DebugChannelOutput(uint64_t channel) const {
    return channel <= 2 ? channels_[channel].output : false;
  }

  const Channel& channel(unsigned i) const { return channels_[i]; }

 private:
  void Load(Channel& ch, uint32_t reload);
  void AdvanceChannel(unsigned index, uint64_t n);
  void RaiseIrq0() {
    if (irq_target_) irq_target_->RaiseIrq(0);
  }

  PIC8259* irq_target_ = nullptr;
  Channel channels_[3];
};

uint8_t PitReadPort(uint16_t port, void* context);
void PitWritePort(uint16_t port, uint8_t value, void* context);

}  // namespace quarnix::devices
