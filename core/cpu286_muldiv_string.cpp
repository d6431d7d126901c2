// Multiply, divide and the divide error; one element of a string instruction.

#include <cstdint>

#include "core/cpu286.h"
#include "core/cpu286_internal.h"

namespace quarnix::core {

namespace {

// String instruction families (the byte form of each opcode pair).
constexpr uint8_t kMovs = 0xA4;
constexpr uint8_t kCmps = 0xA6;
constexpr uint8_t kStos = 0xAA;
constexpr uint8_t kLods = 0xAC;
constexpr uint8_t kScas = 0xAE;
constexpr uint8_t kIns = 0x6C;
constexpr uint8_t kOuts = 0x6E;

// Division in 64-bit arithmetic, so that no dividend and divisor (80000000h / -1 included)
// overflow the host. C++ truncates toward zero and gives the remainder the dividend's sign, as
// the 80286 does. False for a zero divisor or a quotient outside [min, max].
bool Divide(int64_t dividend, int64_t divisor, int64_t min, int64_t max, int64_t& quotient,
            int64_t& remainder) {
  // A zero divisor is rejected before dividing because host division by zero is undefined; the
  // caller then raises the divide error and leaves the registers unchanged.
  if (divisor == 0) return false;
  quotient = dividend / divisor;
  remainder = dividend % divisor;
  // The quotient is range-checked in the caller's width: Div8 with AX=1000h and divisor 10h gives
  // 100h, which is above FFh, so this returns false.
  return quotient >= min && quotient <= max;
}

// Flags of a - b in the operand's width (CMPS, SCAS).
template <typename T>
void SetSubtractionFlags(CPU286& cpu, T a, T b) {
  constexpr unsigned top = sizeof(T) * 8 - 1;
  const T d = static_cast<T>(a - b);
  // A borrow happens exactly when the unsigned subtrahend exceeds the minuend.
  cpu.cf = b > a;
  cpu.zf = d == 0;
  cpu.sf = (d >> top) & 1;
  // Overflow needs operands of different signs and a result whose sign differs from a: with a=80h,
  // b=01h and d=7Fh, (a^b)&(a^d)=81h, so bit 7 sets OF.
  cpu.of = (((a ^ b) & (a ^ d)) >> top) & 1;
  // Bit 4 of a^b^d is the borrow out of bit 3.
  cpu.af = ((a ^ b ^ d) >> 4) & 1;
  // Only the low byte of d decides parity, for word compares too.
  cpu.pf = gParityTable[d & 0xFF];
}

}  // namespace

void CPU286::Mul8(uint8_t source) {
  // AL times the source always fits AX (at most FFh*FFh = FE01h); AL=20h and source 10h give
  // AX=0200h, and the nonzero AH sets CF and OF.
  ax = static_cast<uint16_t>((ax & 0xFF) * source);
  cf = of = (ax >> 8) != 0;
}

void CPU286::Mul16(uint16_t source) {
  // The widening to 32 bits comes first: without it both operands promote to int, and FFFFh*FFFFh
  // overflows it.
  const uint32_t product = uint32_t{ax} * source;
  ax = static_cast<uint16_t>(product);
  dx = static_cast<uint16_t>(product >> 16);
  cf = of = dx != 0;
}

void CPU286::Imul8(uint8_t source) {
  // Both bytes are sign-extended; AL=FFh times 02h gives -2, AX=FFFEh, which fits a signed byte,
  // so CF and OF clear.
  const int32_t product = int32_t{static_cast<int8_t>(ax & 0xFF)} * static_cast<int8_t>(source);
  ax = static_cast<uint16_t>(product);
  cf = of = product < INT8_MIN || product > INT8_MAX;
}

void CPU286::Imul16(uint16_t source) {
  const int32_t product = int32_t{static_cast<int16_t>(ax)} * static_cast<int16_t>(source);
  ax = static_cast<uint16_t>(product);
  // The product is cast to unsigned before the shift so that a negative one keeps its bits: -2
  // gives DX=FFFFh and AX=FFFEh.
  dx = static_cast<uint16_t>(static_cast<uint32_t>(product) >> 16);
  cf = of = product < INT16_MIN || product > INT16_MAX;
}

void CPU286::Div8(uint8_t divisor) {
  int64_t quotient = 0;
  int64_t remainder = 0;
  // The whole of AX is the unsigned dividend and the quotient must fit AL.
  if (!Divide(ax, divisor, 0, UINT8_MAX, quotient, remainder)) {
    RaiseDivideError();
    return;
  }
  // The remainder goes to AH and the quotient to AL.
  ax = static_cast<uint16_t>(static_cast<uint8_t>(remainder) << 8 | static_cast<uint8_t>(quotient));
}

void CPU286::Div16(uint16_t divisor) {
  int64_t quotient = 0;
  int64_t remainder = 0;
  // DX:AX is the dividend: DX=0001h, AX=0000h and divisor 2 give quotient 8000h, which fits.
  if (!Divide(uint32_t{dx} << 16 | ax, divisor, 0, UINT16_MAX, quotient, remainder)) {
    RaiseDivideError();
    return;
  }
  ax = static_cast<uint16_t>(quotient);
  dx = static_cast<uint16_t>(remainder);
}

void CPU286::Idiv8(uint8_t divisor) {
  int64_t quotient = 0;
  int64_t remainder = 0;
  // Signed: AX=FFF9h (-7) over 02h gives quotient -3 and remainder -1, so AL=FDh and AH=FFh.
  if (!Divide(static_cast<int16_t>(ax), static_cast<int8_t>(divisor), INT8_MIN, INT8_MAX, quotient,
              remainder)) {
    RaiseDivideError();
    return;
  }
  ax = static_cast<uint16_t>(static_cast<uint8_t>(remainder) << 8 | static_cast<uint8_t>(quotient));
}

void CPU286::Idiv16(uint16_t divisor) {
  int64_t quotient = 0;
  int64_t remainder = 0;
  // 80000000h over FFFFh (-1) gives +80000000h in 64 bits without a host trap, which is outside
  // the int16 range and so raises the divide error.
  if (!Divide(static_cast<int32_t>(uint32_t{dx} << 16 | ax), static_cast<int16_t>(divisor),
              INT16_MIN, INT16_MAX, quotient, remainder)) {
    RaiseDivideError();
    return;
  }
  ax = static_cast<uint16_t>(quotient);
  dx = static_cast<uint16_t>(remainder);
}

void CPU286::RaiseDivideError() {
  // A fault: the return address is the division instruction itself.
  const uint16_t fault_cs = state_.last_cs;
  const uint16_t fault_ip = state_.last_ip;
  // The fault pushes no error code.
  RaiseProtectedFaultFromStep(kVectorDivideError, 0, false, "DE", fault_cs, fault_ip, 0);
}

CPU286::StepDataSegmentInfo CPU286::DestinationSegment() {
  // ES:DI; ES cannot be overridden.
  StepDataSegmentInfo segment;
  segment.selector = es;
  segment.cache = &es_cache;
  // Without a valid ES cache the base follows the real-mode rule: ES=1234h gives 12340h.
  segment.base = es_cache.valid ? es_cache.base : uint32_t{es} << 4;
  return segment;
}

void CPU286::StringElement(uint8_t string_opcode, int segment_override, uint16_t fault_cs,
                           uint16_t fault_ip, uint8_t opcode) {
  // An odd opcode is the word form, so A5h moves words and A4h bytes.
  const uint16_t width = (string_opcode & 1) ? 2 : 1;
  // Clearing bit 0 maps both forms onto the family constant.
  const uint8_t family = string_opcode & 0xFE;
  // MOVS and CMPS use both operands, LODS and OUTS only DS-side SI, and STOS, SCAS and INS only
  // ES:DI.
  const bool has_source = family == kMovs || family == kCmps || family == kLods || family == kOuts;
  const bool has_destination =
      family == kMovs || family == kCmps || family == kStos || family == kScas || family == kIns;

  // Every check comes before the first memory or port access; the source's first.
  StepDataSegmentInfo source;
  StepDataSegmentInfo destination;
  if (has_source) {
    // Only the source takes the segment override.
    source = ResolveDataSegmentForRmStep(segment_override, false);
    CheckDataAccess(source, si, width, DataAccess::Read, fault_cs, fault_ip, opcode);
  }
  if (has_destination) {
    destination = DestinationSegment();
    // CMPS and SCAS only read ES:DI.
    const DataAccess access =
        family == kCmps || family == kScas ? DataAccess::Read : DataAccess::Write;
    CheckDataAccess(destination, di, width, access, fault_cs, fault_ip, opcode);
  }

  const auto read = [&](uint32_t linear) -> uint16_t {
    // A byte read is zero-extended into the 16-bit value.
    return width == 1 ? bus_->Read8(linear) : bus_->Read16(linear);
  };
  const auto write = [&](uint32_t linear, uint16_t value) {
    if (width == 1) {
      bus_->Write8(linear, static_cast<uint8_t>(value));
    } else {
      bus_->Write16(linear, value);
    }
  };
  const auto compare = [&](uint16_t a, uint16_t b) {
    if (width == 1) {
      SetSubtractionFlags<uint8_t>(*this, static_cast<uint8_t>(a), static_cast<uint8_t>(b));
    } else {
      SetSubtractionFlags<uint16_t>(*this, a, b);
    }
  };
  // The accumulator is AL or AX by width.
  const uint16_t accumulator = width == 1 ? (ax & 0xFF) : ax;

  switch (family) {
    case kMovs:
      // Offsets are added to the 32-bit base without wrapping at 16 bits.
      write(destination.base + di, read(source.base + si));
      break;
    case kCmps: {
      const uint16_t a = read(source.base + si);
      const uint16_t b = read(destination.base + di);
      // The flags are those of [SI] minus ES:[DI], in that order.
      compare(a, b);
      break;
    }
    case kLods: {
      const uint16_t value = read(source.base + si);
      // A byte LODS keeps AH.
      ax = width == 1 ? static_cast<uint16_t>((ax & 0xFF00) | value) : value;
      break;
    }
    case kStos:
      write(destination.base + di, accumulator);
      break;
    case kScas:
      // SCAS compares the accumulator minus ES:[DI].
      compare(accumulator, read(destination.base + di));
      break;
    case kIns: {
      // A word is two byte reads, port DX then DX + 1 (wrapping at 16 bits).
      uint16_t value = bus_->PioRead(dx);
      if (width == 2) value = static_cast<uint16_t>(value | bus_->PioRead(dx + 1) << 8);
      write(destination.base + di, value);
      break;
    }
    case kOuts: {
      const uint16_t value = read(source.base + si);
      // A word goes out low byte to DX and high byte to DX+1, which wraps: DX=FFFFh sends the high
      // byte to port 0.
      bus_->PioWrite(dx, static_cast<uint8_t>(value));
      if (width == 2)
        bus_->PioWrite(static_cast<uint16_t>(dx + 1), static_cast<uint8_t>(value >> 8));
      break;
    }
    default:
      break;
  }
  // SI and DI move only after the element's access, and only the indexes the family uses.
  if (has_source) StepIndex(si, width);
  if (has_destination) StepIndex(di, width);
}

// Each wrapper selects the family and, with | 1, the word form.
void CPU286::Movs8CheckedStep(int seg, uint16_t fcs, uint16_t fip, uint8_t op) {
  StringElement(kMovs, seg, fcs, fip, op);
}
void CPU286::Movs16CheckedStep(int seg, uint16_t fcs, uint16_t fip, uint8_t op) {
  StringElement(kMovs | 1, seg, fcs, fip, op);
}
void CPU286::Cmps8CheckedStep(int seg, uint16_t fcs, uint16_t fip, uint8_t op) {
  StringElement(kCmps, seg, fcs, fip, op);
}
void CPU286::Cmps16CheckedStep(int seg, uint16_t fcs, uint16_t fip, uint8_t op) {
  StringElement(kCmps | 1, seg, fcs, fip, op);
}
void CPU286::Lods8CheckedStep(int seg, uint16_t fcs, uint16_t fip, uint8_t op) {
  StringElement(kLods, seg, fcs, fip, op);
}
void CPU286::Lods16CheckedStep(int seg, uint16_t fcs, uint16_t fip, uint8_t op) {
  StringElement(kLods | 1, seg, fcs, fip, op);
}
void CPU286::Outs8CheckedStep(int seg, uint16_t fcs, uint16_t fip, uint8_t op) {
  StringElement(kOuts, seg, fcs, fip, op);
}
void CPU286::Outs16CheckedStep(int seg, uint16_t fcs, uint16_t fip, uint8_t op) {
  StringElement(kOuts | 1, seg, fcs, fip, op);
}
// STOS, SCAS and INS resolve no source segment, so no override is passed.
void CPU286::Stos8CheckedStep(uint16_t fcs, uint16_t fip, uint8_t op) {
  StringElement(kStos, kSegNone, fcs, fip, op);
}
void CPU286::Stos16CheckedStep(uint16_t fcs, uint16_t fip, uint8_t op) {
  StringElement(kStos | 1, kSegNone, fcs, fip, op);
}
void CPU286::Scas8CheckedStep(uint16_t fcs, uint16_t fip, uint8_t op) {
  StringElement(kScas, kSegNone, fcs, fip, op);
}
void CPU286::Scas16CheckedStep(uint16_t fcs, uint16_t fip, uint8_t op) {
  StringElement(kScas | 1, kSegNone, fcs, fip, op);
}
void CPU286::Ins8CheckedStep(uint16_t fcs, uint16_t fip, uint8_t op) {
  StringElement(kIns, kSegNone, fcs, fip, op);
}
void CPU286::Ins16CheckedStep(uint16_t fcs, uint16_t fip, uint8_t op) {
  StringElement(kIns | 1, kSegNone, fcs, fip, op);
}

}  // namespace quarnix::core
