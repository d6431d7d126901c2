#pragma once

#include <cstdint>

namespace quarnix::devices {

// One 8259A interrupt controller. A request wins and is acknowledged inside Dispatch: the
// in-service bit is set and the vector handed to the output callback at once, before the CPU
// takes the interrupt. An input masked before the CPU takes it no longer raises INT: Withdraw
// undoes that early acknowledgment.
class PIC8259 {
 public:
  using OutputFn = void (*)(uint8_t vector, void* context);

  void SetOutput(OutputFn fn, void* context) {
    output_ = fn;
    output_ctx_ = context;
  }

  void WriteCommand(uint8_t value);
  void WriteData(uint8_t value);
  uint8_t ReadCommand() const { return read_isr_ ? isr_ : irr_; }
  uint8_t ReadData() const { return imr_; }

  // Resolves priorities and acknowledges at most one request.
  void Dispatch();
  // What a device does to raise input n: remember the edge and dispatch.
  void RaiseIrq(uint8_t input) {
    irr_ |= static_cast<uint8_t>(1u << (input & 7));
    Dispatch();
  }
  void Reset();
  // The mask register as OCW1 sets it, for host services that mask an input directly.
  void SetMask(uint8_t mask) {
    imr_ = mask;
    Dispatch();
  }

  bool Masked(uint8_t input) const { return imr_ & (1u << (input & 7)); }
  // The CPU did not take the acknowledged request of `input`: its in-service bit goes, and the
  // request stays pending (keep_request) until the input is unmasked.
  void Withdraw(uint8_t input, bool keep_request);

  void SpecificEOI(uint8_t input);
  void NonSpecificEOI();
  void RotatePriorityTo(uint8_t input);
  int HighestSetBit(uint8_t mask) const { return HighestPriorityInMask(mask); }
  int HighestPriorityInMask(uint8_t mask) const;
  void Tick(uint64_t) {}

  uint8_t irr() const { return irr_; }
  uint8_t isr() const { return isr_; }
  uint8_t imr() const { return imr_; }
  uint8_t vector_base() const { return vector_base_; }
  void set_vector_base(uint8_t base) { vector_base_ = base & 0xF8; }
  bool auto_eoi() const { return auto_eoi_; }

 private:
  OutputFn output_ = nullptr;
  void* output_ctx_ = nullptr;
  uint8_t irr_ = 0;
  uint8_t imr_ = 0;
  uint8_t isr_ = 0;
  uint8_t vector_base_ = 0x08;
  bool read_isr_ = false;
  bool initialising_ = false;
  bool expect_icw2_ = false;
  bool expect_icw3_ = false;
  bool expect_icw4_ = false;
  bool auto_eoi_ = false;
  bool special_mask_ = false;
  uint8_t lowest_priority_ = 7;
};

// Port glue: the controller is the port's context.
uint8_t PicReadCommand(uint16_t port, void* context);
void PicWriteCommand(uint16_t port, uint8_t value, void* context);
uint8_t PicReadData(uint16_t port, void* context);
void PicWriteData(uint16_t port, uint8_t value, void* context);

}  // namespace quarnix::devices
