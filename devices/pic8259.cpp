/*
 * Models an 8259 interrupt controller with three 8-bit registers (requests irr_, mask imr_,
 * in-service isr_) and a rotating priority order that starts just after lowest_priority_.
 * Command-port writes carry ICW1, OCW2 and OCW3; data-port writes carry ICW2 to ICW4 during
 * initialisation and the mask afterwards. Changes that may free an input end in Dispatch, which
 * passes the winning vector to the output callback.
 */
#include "devices/pic8259.h"

namespace quarnix::devices {

// Scans all eight inputs starting just after lowest_priority_ and wrapping, so with
// lowest_priority_ 3 the order is 4,5,6,7,0,1,2,3; an empty mask gives -1.
int PIC8259::HighestPriorityInMask(uint8_t mask) const {
  for (int i = 1; i <= 8; ++i) {
    const int input = (lowest_priority_ + i) & 7;
    if (mask & (1u << input)) return input;
  }
  return -1;
}

void PIC8259::Dispatch() {
  if (output_ == nullptr) return;
  const uint8_t pending = irr_ & static_cast<uint8_t>(~imr_);
  if (pending == 0) return;
  // In special mask mode a masked in-service input no longer blocks inputs of lower priority.
  const uint8_t blocking = special_mask_ ? (isr_ & static_cast<uint8_t>(~imr_)) : isr_;
  int winner = -1;
  for (int i = 1; i <= 8; ++i) {
    const int input = (lowest_priority_ + i) & 7;
    // An in-service input blocks itself and everything of lower priority.
    if (blocking & (1u << input)) break;
    if (pending & (1u << input)) {
      winner = input;
      break;
    }
  }
  if (winner < 0) return;
  // The request is consumed. In auto-EOI mode nothing enters service, so nothing blocks later
  // inputs. With vector_base_ 0x08 and input 3 the vector is 0x0B.
  irr_ &= static_cast<uint8_t>(~(1u << winner));
  if (!auto_eoi_) isr_ |= static_cast<uint8_t>(1u << winner);
  output_(static_cast<uint8_t>(vector_base_ + winner), output_ctx_);
}

void PIC8259::WriteCommand(uint8_t value) {
  if (value & 0x10) {  // ICW1
    auto_eoi_ = false;
    initialising_ = true;
    expect_icw2_ = true;
    expect_icw4_ = (value & 0x01) != 0;
    // ICW3 is expected only when bit 1 is clear. ICW1 also drops pending and in-service bits, but
    // it keeps the mask.
    expect_icw3_ = (value & 0x02) == 0;
    lowest_priority_ = 7;
    irr_ = 0;
    isr_ = 0;
    return;
  }
  if (value & 0x08) {  // OCW3; the poll bit is not modelled
    if ((value & 0x60) == 0x60) special_mask_ = true;
    if ((value & 0x60) == 0x40) special_mask_ = false;
    if (value & 0x02) read_isr_ = (value & 0x01) != 0;
    return;
  }
  const uint8_t level = value & 7;
  // The top three bits pick the OCW2 operation and the low three bits give the level. Codes 0, 2
  // and 4 do nothing here.
  switch (value >> 5) {
    case 1:  // non-specific EOI
      NonSpecificEOI();
      break;
    case 3:  // specific EOI
      SpecificEOI(level);
      break;
    case 5: {  // rotate on non-specific EOI
      const int top = HighestPriorityInMask(isr_);
      if (top < 0) return;
      isr_ &= static_cast<uint8_t>(~(1u << top));
      lowest_priority_ = static_cast<uint8_t>(top);
      Dispatch();
      break;
    }
    case 7:  // rotate on specific EOI
      isr_ &= static_cast<uint8_t>(~(1u << level));
      lowest_priority_ = level;
      Dispatch();
      break;
    case 6:  // set priority
      lowest_priority_ = level;
      Dispatch();
      break;
    default:
      break;
  }
}

void PIC8259::WriteData(uint8_t value) {
  if (initialising_) {
    if (expect_icw2_) {
      // The low three bits are dropped because the input number fills them in each vector.
      vector_base_ = value & 0xF8;
      expect_icw2_ = false;
      if (!expect_icw3_ && !expect_icw4_) initialising_ = false;
    } else if (expect_icw3_) {
      expect_icw3_ = false;
      if (!expect_icw4_) initialising_ = false;
    } else if (expect_icw4_) {
      expect_icw4_ = false;
      auto_eoi_ = (value & 0x02) != 0;
      initialising_ = false;
    }
    return;
  }
  // Outside initialisation a data write sets the mask, and Dispatch then delivers at once any
  // request that the write unmasked.
  imr_ = value;
  Dispatch();
}

void PIC8259::Withdraw(uint8_t input, bool keep_request) {
  const auto bit = static_cast<uint8_t>(1u << (input & 7));
  // In auto-EOI mode the input never entered isr_, so isr_ is left alone. keep_request makes the
  // input ask again at the next Dispatch.
  if (!auto_eoi_) isr_ &= static_cast<uint8_t>(~bit);
  if (keep_request) irr_ |= bit;
}

void PIC8259::SpecificEOI(uint8_t input) {
  if (input > 7) return;
  isr_ &= static_cast<uint8_t>(~(1u << input));
  Dispatch();
}

void PIC8259::NonSpecificEOI() {
  const int top = HighestPriorityInMask(isr_);
  if (top >= 0) isr_ &= static_cast<uint8_t>(~(1u << top));
  Dispatch();
}

void PIC8259::RotatePriorityTo(uint8_t input) {
  if (input <= 7) lowest_priority_ = input;
}

void PIC8259::Reset() {
  irr_ = 0;
  // Every input starts masked, so nothing is dispatched until the mask is written.
  imr_ = 0xFF;
  isr_ = 0;
  vector_base_ = 0x08;
  read_isr_ = false;
  initialising_ = false;
  expect_icw2_ = expect_icw3_ = expect_icw4_ = false;
  auto_eoi_ = false;
  special_mask_ = false;
  lowest_priority_ = 7;
}

// The port number is unused. Without a controller, reads give 0xFF and writes are dropped.
uint8_t PicReadCommand(uint16_t, void* context) {
  return context ? static_cast<PIC8259*>(context)->ReadCommand() : 0xFF;
}
void PicWriteCommand(uint16_t, uint8_t value, void* context) {
  if (context) static_cast<PIC8259*>(context)->WriteCommand(value);
}
uint8_t PicReadData(uint16_t, void* context) {
  return context ? static_cast<PIC8259*>(context)->ReadData() : 0xFF;
}
void PicWriteData(uint16_t, uint8_t value, void* context) {
  if (context) static_cast<PIC8259*>(context)->WriteData(value);
}

}  // namespace quarnix::devices
