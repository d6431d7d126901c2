/*
 * Runs the timer model. Port writes pick a channel's mode and access, Load starts it on a reload,
 * and Advance moves every running channel by n ticks, raising IRQ 0 through the attached PIC for
 * channel 0 only. Each channel's phase counts down to its next output flip. Modes 2 and 3 raise
 * IRQ 0 on the low-to-high flip, mode 0 once at terminal count, and modes 1, 4 and 5 each time the
 * count wraps. Long advances skip whole periods at once where that matches single ticks, and
 * TicksUntilIrq0 and ChunkSensitive let the caller plan how far to advance.
 */
#include "devices/pit8253.h"

#include <algorithm>

namespace quarnix::devices {
namespace {

constexpr uint32_t kFullCount = 65536;  // a written count of 0 means 65536

// Mode 2 holds the output high for reload-1 ticks and low for one: a reload of 100 gives 99 high
// ticks plus 1 low, an IRQ 0 every 100 ticks. A reload of 1 still gets one high tick, so its
// period is 2.
uint32_t Mode2HighPhase(uint32_t reload) { return reload > 1 ? reload - 1 : 1; }
// The high half is the larger one: reload 5 gives 3 and reload 4 gives 2. The low phase takes the
// rest, so the period equals the reload.
uint32_t Mode3HighPhase(uint32_t reload) { return (reload + 1) / 2; }
// Low phase of the square wave; channel 0 never gets an empty one. An empty phase still lasts
// one tick, because a phase of 0 flips the output on the next tick.
uint32_t Mode3LowPhase(uint32_t reload, bool channel0) {
  const uint32_t low = reload / 2;
  return (channel0 && low == 0) ? 1 : low;
}

// Count of mode 3 after m ticks, where each tick takes 1 off and 1 (or 0) becomes the reload.
uint32_t Mode3CountAfter(uint32_t count, uint32_t reload, uint64_t m) {
  if (m == 0) return count;
  // A count of 0, as mode 0 leaves it, spends its first tick becoming the reload.
  if (count == 0) {
    count = reload;
    --m;
  }
  // A count above the reload, left from a larger earlier reload, walks straight down to it without
  // wrapping.
  if (count > reload) {
    const uint64_t down = std::min<uint64_t>(m, count - reload);
    count -= static_cast<uint32_t>(down);
    m -= down;
  }
  // count is now in 1..reload and walks count, count-1, ..., 1, reload, ...
  const uint64_t pos = (static_cast<uint64_t>(count) - 1 + reload - (m % reload)) % reload;
  return static_cast<uint32_t>(pos + 1);
}

}  // namespace

// Channel 0 starts in the default mode 2 with reload 100, at the start of its high half
// (Mode2HighPhase(100) = 99), so the first IRQ 0 comes 100 ticks later. Channels 1 and 2 stay
// stopped until a count is loaded.
void PIT8253::Reset() {
  for (auto& ch : channels_) ch = Channel{};
  Channel& ch0 = channels_[0];
  ch0.reload = 100;
  ch0.count = 100;
  ch0.counting = true;
  ch0.phase = 99;
}

// The phase set here depends on ch.mode at the moment of the call. Modes 2 and 3 begin a fresh
// high phase, and the other modes leave it at 0.
void PIT8253::Load(Channel& ch, uint32_t reload) {
  if (reload == 0) reload = kFullCount;
  ch.reload = reload;
  ch.count = reload;
  ch.counting = true;
  ch.read_toggle = false;
  ch.terminal_count_reached = false;
  ch.output = true;
  ch.phase = 0;
  if (ch.mode == 2) ch.phase = Mode2HighPhase(reload);
  if (ch.mode == 3) ch.phase = Mode3HighPhase(reload);
}

void PIT8253::WritePort(uint16_t port, uint8_t value) {
  if (port >= 0x40 && port <= 0x42) {
    WriteChannelData(port - 0x40, value);
    return;
  }
  // Control word: bits 7-6 select the channel (3 is ignored), bits 5-4 the access mode and bits
  // 3-1 the mode.
  if (port != 0x43) return;
  const unsigned index = value >> 6;
  if (index == 3) return;
  Channel& ch = channels_[index];
  const uint8_t access = (value >> 4) & 3;
  if (access == 0) {  // counter latch
    // Only the low 16 bits are latched, so a running count of 65536 latches as 0.
    ch.latch_value = static_cast<uint16_t>(ch.count);
    ch.latched = true;
    ch.latch_high_next = false;
    return;
  }
  ch.access_mode = access;
  uint8_t mode = (value >> 1) & 7;
  // Modes 6 and 7 fold onto 2 and 3.
  if (mode >= 6) mode -= 4;
  ch.mode = mode;
  // Programming a mode stops the channel until WriteChannelData completes a Load. The old reload
  // still sets the phase below.
  ch.counting = false;
  ch.write_toggle = false;
  ch.read_toggle = false;
  ch.terminal_count_reached = false;
  ch.output = true;
  ch.phase = 0;
  if (ch.reload != 0) {
    if (mode == 2) ch.phase = Mode2HighPhase(ch.reload);
    if (mode == 3) ch.phase = Mode3HighPhase(ch.reload);
  }
}

// Access mode 1 writes only the low byte and mode 2 only the high byte; each loads at once and
// keeps the other byte of the previous reload. Mode 3 holds the low byte and loads when the high
// byte arrives, so 34h then 12h loads 1234h.
void PIT8253::WriteChannelData(unsigned channel, uint8_t value) {
  if (channel > 2) return;
  Channel& ch = channels_[channel];
  switch (ch.access_mode) {
    case 1:
      Load(ch, (ch.reload & 0xFF00) | value);
      break;
    case 2:
      Load(ch, (static_cast<uint32_t>(value) << 8) | (ch.reload & 0x00FF));
      break;
    default:
      if (!ch.write_toggle) {
        ch.pending_low = value;
        ch.write_toggle = true;
      } else {
        ch.write_toggle = false;
        Load(ch, ch.pending_low | (static_cast<uint32_t>(value) << 8));
      }
      break;
  }
}

// A latched value is returned once (one byte, or low then high in access mode 3), then reads fall
// back to the live count. A live count of 65536 reads as 0 in every byte.
uint8_t PIT8253::ReadPort(uint16_t port) {
  if (port < 0x40 || port > 0x42) return 0xFF;
  Channel& ch = channels_[port - 0x40];
  if (ch.latched) {
    if (ch.access_mode == 3) {
      if (!ch.latch_high_next) {
        ch.latch_high_next = true;
        return static_cast<uint8_t>(ch.latch_value);
      }
      ch.latched = false;
      ch.latch_high_next = false;
      return static_cast<uint8_t>(ch.latch_value >> 8);
    }
    ch.latched = false;
    return ch.access_mode == 2 ? static_cast<uint8_t>(ch.latch_value >> 8)
                               : static_cast<uint8_t>(ch.latch_value);
  }
  switch (ch.access_mode) {
    case 2:
      return static_cast<uint8_t>(ch.count >> 8);
    case 3: {
      const bool high = ch.read_toggle;
      ch.read_toggle = !ch.read_toggle;
      return static_cast<uint8_t>(high ? ch.count >> 8 : ch.count);
    }
    default:
      return static_cast<uint8_t>(ch.count);
  }
}

// A low gate forces the output of modes 2 and 3 high and freezes the channel, since AdvanceChannel
// skips gated channels. Raising the gate again reloads modes 2 and 3 from the full reload.
void PIT8253::SetChannelGate(uint64_t channel, bool level) {
  if (channel > 2) return;
  Channel& ch = channels_[channel];
  if (ch.gate == level) return;
  ch.gate = level;
  if (!level) {
    if (ch.mode == 2 || ch.mode == 3) ch.output = true;
    if (ch.mode == 3) ch.phase = 0;
    return;
  }
  if (!ch.counting || ch.reload == 0) return;
  if (ch.mode == 2) {
    ch.count = ch.reload;
    ch.output = true;
  } else if (ch.mode == 3) {
    ch.count = ch.reload;
    ch.output = true;
    ch.phase = Mode3HighPhase(ch.reload);
  }
}

void PIT8253::Advance(uint64_t n) {
  if (n == 0) return;
  for (unsigned i = 0; i < 3; ++i) AdvanceChannel(i, n);
}

void PIT8253::AdvanceChannel(unsigned index, uint64_t n) {
  Channel& ch = channels_[index];
  // A stopped channel, one with no reload, or one with a low gate neither moves its count nor
  // raises IRQ 0.
  if (!ch.counting || ch.reload == 0 || !ch.gate) return;
  const bool ch0 = index == 0;
  switch (ch.mode) {
    case 0:
      // IRQ 0 fires at most once per load, and the count then stays at 0.
      while (n > 0 && ch.count > 0) {
        if (n < ch.count) {
          ch.count -= static_cast<uint32_t>(n);
          break;
        }
        n -= ch.count;
        ch.count = 0;
        if (!ch.terminal_count_reached) {
          ch.terminal_count_reached = true;
          if (ch0) RaiseIrq0();
        }
      }
      break;
    case 2: {
      const uint32_t high = Mode2HighPhase(ch.reload);
      const uint64_t period = static_cast<uint64_t>(high) + 1;
      while (n > 0) {
        // At the start of a high phase in step with its count, whole periods repeat exactly.
        if (ch.output && ch.phase == high && ch.count == ch.reload && n >= period) {
          const uint64_t periods = n / period;
          n -= periods * period;
          if (ch0)
            for (uint64_t k = 0; k < periods; ++k) RaiseIrq0();
          continue;
        }
        // Otherwise at most the rest of the current phase is consumed. A count that reaches or
        // passes zero in that chunk becomes the reload, so chunked and single-tick advances can
        // differ.
        const uint32_t p = ch.phase ? ch.phase : 1;
        const uint32_t m = static_cast<uint32_t>(std::min<uint64_t>(n, p));
        ch.count = m < ch.count ? ch.count - m : ch.reload;
        ch.phase = p - m;
        // High turns into the one-tick low phase; low turns back into high, and that edge raises
        // IRQ 0.
        if (m == p) {
          if (ch.output) {
            ch.output = false;
            ch.phase = 1;
          } else {
            ch.output = true;
            ch.phase = high;
            if (ch0) RaiseIrq0();
          }
        }
        n -= m;
      }
      break;
    }
    case 3: {
      const uint32_t high = Mode3HighPhase(ch.reload);
      const uint32_t low = Mode3LowPhase(ch.reload, ch0);
      const uint64_t period = static_cast<uint64_t>(high) + std::max<uint32_t>(low, 1);
      while (n > 0) {
        // From the start of a high phase whole periods are skipped, and Mode3CountAfter moves the
        // count by the same number of ticks.
        if (ch.output && ch.phase == high && n >= period) {
          const uint64_t periods = n / period;
          ch.count = Mode3CountAfter(ch.count, ch.reload, periods * period);
          n -= periods * period;
          if (ch0)
            for (uint64_t k = 0; k < periods; ++k) RaiseIrq0();
          continue;
        }
        // A low phase of 0 (reload 1 on channels 1 and 2) still lasts one tick.
        const uint32_t to_flip = ch.phase ? ch.phase : 1;
        const uint32_t m = static_cast<uint32_t>(std::min<uint64_t>(n, to_flip));
        ch.count = Mode3CountAfter(ch.count, ch.reload, m);
        if (ch.phase) ch.phase -= m;
        if (m == to_flip) {
          if (ch.output) {
            ch.output = false;
            ch.phase = low;
          } else {
            ch.output = true;
            ch.phase = high;
            if (ch0) RaiseIrq0();
          }
        }
        n -= m;
      }
      break;
    }
    default:  // modes 1, 4 and 5 repeat like a rate generator
      while (n > 0) {
        if (n < ch.count) {
          ch.count -= static_cast<uint32_t>(n);
          break;
        }
        n -= ch.count;
        ch.count = ch.reload;
        if (ch0) {
          RaiseIrq0();
        } else {
          // Channels without an IRQ drop the remaining whole periods, so a huge n costs one pass.
          // Channel 0 loops once per period to raise each IRQ.
          n %= ch.reload;
        }
      }
      break;
  }
}

// Example: after Reset channel 0 is in mode 2 with its output high and phase 99, giving 99 + 1 =
// 100. A finished mode 0 count gives kNever.
uint64_t PIT8253::TicksUntilIrq0() const {
  const Channel& ch = channels_[0];
  if (!ch.counting || ch.reload == 0 || !ch.gate) return kNever;
  const uint64_t phase = ch.phase ? ch.phase : 1;
  switch (ch.mode) {
    case 0:
      return (ch.terminal_count_reached || ch.count == 0) ? kNever : ch.count;
    case 2:
      return ch.output ? phase + 1 : phase;
    case 3:
      return ch.output ? phase + Mode3LowPhase(ch.reload, true) : phase;
    default:
      return ch.count == 0 ? 1 : ch.count;
  }
}

bool PIT8253::ChunkSensitive() const {
  for (const Channel& ch : channels_) {
    if (!ch.counting || ch.reload == 0 || !ch.gate || ch.mode != 2 || ch.reload == 1) continue;
    const uint32_t phase = ch.phase ? ch.phase : 1;
    // In step means the count reaches 1 just as the phase ends. Example: reload 100, output high,
    // phase 10, count 3. Ten single ticks walk the count 3, 2, 1, 100, 99 and on down to 93, while
    // one chunk of 10 sets it straight to 100.
    const bool in_step = ch.output ? ch.count == phase + 1 : ch.count == 1;
    if (!in_step) return true;
  }
  return false;
}

void PIT8253::SetTicksPerIRQ(uint64_t n) {
  if (n == 0) n = 1;
  Channel& ch = channels_[0];
  // 65536 and each multiple of it come out as 0, which Load turns into 65536; 70000 loads 4464.
  Load(ch, static_cast<uint32_t>(n % kFullCount));  // a multiple of 65536 loads 65536
  ch.access_mode = 3;
  ch.mode = 2;
}

void PIT8253::LoadChannelValue(uint64_t channel, uint16_t value) {
  // A value of 0 loads 65536, as a written count does.
  if (channel <= 2) Load(channels_[channel], value);
}

uint8_t PitReadPort(uint16_t port, void* context) {
  // The port context is the timer. With a null context, reads give FFh and writes are dropped.
  return context ? static_cast<PIT8253*>(context)->ReadPort(port) : 0xFF;
}
void PitWritePort(uint16_t port, uint8_t value, void* context) {
  if (context) static_cast<PIT8253*>(context)->WritePort(port, value);
}

}  // namespace quarnix::devices
