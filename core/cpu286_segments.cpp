// Segment-register loading with the protected-mode descriptor checks, the non-faulting
// descriptor lookups, the ENTER stack preflight, and the LOADALL table readers.

#include <algorithm>

#include "core/cpu286.h"
#include "core/cpu286_internal.h"

namespace quarnix::core {

namespace {

// Access bytes given to real-mode caches: the first for CS and the second for the other segment
// registers.
constexpr uint8_t kRealModeCodeAccess = 0x9B;
constexpr uint8_t kRealModeDataAccess = 0x93;

}  // namespace

// This reads the descriptor and raises #GP when the read fails, or the given vector (NP or SS)
// when the descriptor is not present. After raising it returns false, and the caller must stop.
bool CPU286::FetchPresentDescriptor(uint16_t selector, uint8_t not_present_vector, Descriptor& d,
                                    uint16_t fault_cs, uint16_t fault_ip, uint8_t opcode) {
  // One error code, taken from the selector, serves both faults.
  const uint16_t e = desc::ErrorCode(selector);
  if (!ReadDescriptor(selector, TableFor(selector), d)) {
    RaiseGeneralProtectionStep(e, fault_cs, fault_ip, opcode);
    return false;
  }
  // The present bit is tested before the type.
  if (!desc::Present(d.access)) {
    RaiseProtectedFaultFromStep(not_present_vector, e, true,
                                not_present_vector == kVectorSS ? "SS" : "NP", fault_cs, fault_ip,
                                opcode);
    return false;
  }
  return true;
}

void CPU286::LoadCacheFromDescriptor(const Descriptor& d, SegDescCache& out) {
  uint8_t access = d.access;
  // The accessed bit is written back first, so the cache holds the updated access byte.
  WriteBackAccessedBit(d, access);
  out = desc::CacheFrom(d, access);
}

void CPU286::UpdateSegCacheForSelectorStep(uint16_t selector, SegDescCache& out,
                                           const char* /*reason*/) {
  // Real-mode rule: base = selector*16 and limit FFFFh, so 2000h gives base 20000h.
  out = SegDescCache{uint32_t{selector} << 4, 0xFFFF, kRealModeDataAccess, true};
}

bool CPU286::LoadCodeSegCacheForSelectorStep(uint16_t selector, SegDescCache& out,
                                             const char* /*reason*/, uint16_t fault_cs,
                                             uint16_t fault_ip, uint8_t opcode) {
  // With PE clear no descriptor is read.
  if (!(msw & 1)) {
    out = SegDescCache{uint32_t{selector} << 4, 0xFFFF, kRealModeCodeAccess, true};
    return true;
  }
  const uint16_t e = desc::ErrorCode(selector);
  // A null CS faults with error code 0, not with the selector's.
  if (desc::IsNull(selector)) {
    RaiseGeneralProtectionStep(0, fault_cs, fault_ip, opcode);
    return false;
  }
  Descriptor d;
  if (!FetchPresentDescriptor(selector, kVectorNP, d, fault_cs, fault_ip, opcode)) return false;
  // A present descriptor that is not code raises #GP.
  if (!desc::IsCode(d.access)) {
    RaiseGeneralProtectionStep(e, fault_cs, fault_ip, opcode);
    return false;
  }
  LoadCacheFromDescriptor(d, out);
  return true;
}

bool CPU286::LoadDataSegCacheForSelectorStep(uint16_t selector, SegDescCache& out,
                                             const char* reason, uint16_t fault_cs,
                                             uint16_t fault_ip, uint8_t opcode) {
  if (!(msw & 1)) {
    UpdateSegCacheForSelectorStep(selector, out, reason);
    return true;
  }
  if (desc::IsNull(selector)) {
    // A null DS or ES loads without a fault; operand access faults on its use.
    out = kNullDataCache;
    return true;
  }
  const uint16_t e = desc::ErrorCode(selector);
  Descriptor d;
  if (!FetchPresentDescriptor(selector, kVectorNP, d, fault_cs, fault_ip, opcode)) return false;
  const bool code = desc::IsCode(d.access);
  // System descriptors and execute-only code segments cannot be loaded.
  if (!desc::IsSegment(d.access) || (code && !desc::ReadWrite(d.access))) {
    RaiseGeneralProtectionStep(e, fault_cs, fault_ip, opcode);
    return false;
  }
  // A readable conforming code segment skips the privilege test.
  const bool conforming_code = code && desc::Conforming(d.access);
  // Larger numbers are less privileged: with RPL 3, CPL 0 and DPL 2, needed is 3, DPL is below it,
  // and #GP follows.
  const uint8_t needed = std::max(desc::Rpl(selector), CurrentCpl());
  if (!conforming_code && desc::Dpl(d.access) < needed) {
    RaiseGeneralProtectionStep(e, fault_cs, fault_ip, opcode);
    return false;
  }
  LoadCacheFromDescriptor(d, out);
  return true;
}

bool CPU286::LoadStackSegCacheForSelectorForCplStep(uint16_t selector, uint8_t cpl,
                                                    SegDescCache& out, const char* reason,
                                                    uint16_t fault_cs, uint16_t fault_ip,
                                                    uint8_t opcode) {
  if (!(msw & 1)) {
    UpdateSegCacheForSelectorStep(selector, out, reason);
    return true;
  }
  if (desc::IsNull(selector)) {
    RaiseGeneralProtectionStep(0, fault_cs, fault_ip, opcode);
    return false;
  }
  const uint16_t e = desc::ErrorCode(selector);
  Descriptor d;
  // A not-present stack segment raises the SS vector rather than NP.
  if (!FetchPresentDescriptor(selector, kVectorSS, d, fault_cs, fault_ip, opcode)) return false;
  // Writable data with DPL and RPL both equal to the given CPL: CPL 3 accepts RPL 3 with DPL 3 but
  // refuses DPL 0.
  if (!desc::IsData(d.access) || !desc::ReadWrite(d.access) || desc::Dpl(d.access) != cpl ||
      desc::Rpl(selector) != cpl) {
    RaiseGeneralProtectionStep(e, fault_cs, fault_ip, opcode);
    return false;
  }
  LoadCacheFromDescriptor(d, out);
  return true;
}

bool CPU286::LoadStackSegCacheForSelectorStep(uint16_t selector, SegDescCache& out,
                                              const char* reason, uint16_t fault_cs,
                                              uint16_t fault_ip, uint8_t opcode) {
  return LoadStackSegCacheForSelectorForCplStep(selector, CurrentCpl(), out, reason, fault_cs,
                                                fault_ip, opcode);
}

bool CPU286::ValidateDirectCodeTransferStep(uint16_t selector, const SegDescCache& target,
                                            const char* /*reason*/, uint16_t fault_cs,
                                            uint16_t fault_ip, uint8_t opcode) {
  if (!(msw & 1)) return true;
  const uint8_t cpl = CurrentCpl();
  const uint8_t dpl = desc::Dpl(target.access);
  const bool refused =
      desc::Rpl(selector) > cpl || (desc::Conforming(target.access) ? dpl > cpl : dpl != cpl);
  if (refused) {
    RaiseGeneralProtectionStep(desc::ErrorCode(selector), fault_cs, fault_ip, opcode);
    return false;
  }
  return true;
}

bool CPU286::LoadDescForNonfaultingVisibilityCheckStep(uint16_t selector, SegDescCache& out,
                                                       const char* /*reason*/,
                                                       uint32_t* descriptor_address) {
  if (desc::IsNull(selector)) return false;
  Descriptor d;
  if (!ReadDescriptor(selector, TableFor(selector), d)) return false;
  // No fault is raised and the accessed bit is not written back; failure only returns false.
  out = desc::CacheFrom(d, d.access);
  if (descriptor_address != nullptr) *descriptor_address = d.address;
  return true;
}

bool CPU286::IsDataSegmentUsableAtCpl(uint16_t selector, const SegDescCache* cache,
                                      uint8_t cpl) const {
  if (desc::IsNull(selector)) return false;
  uint8_t access = 0;
  // A valid cache spares the table read.
  if (cache != nullptr && cache->valid) {
    access = cache->access;
  } else {
    Descriptor d;
    if (!ReadDescriptor(selector, TableFor(selector), d)) return false;
    access = d.access;
  }
  if (!desc::Present(access) || !desc::IsSegment(access)) return false;
  // Execute-only code and read-only data are not usable.
  if (!desc::ReadWrite(access)) return false;
  // Readable conforming code passes at any privilege.
  if (desc::IsCode(access) && desc::Conforming(access)) return true;
  return desc::Dpl(access) >= std::max(desc::Rpl(selector), cpl);
}

bool CPU286::PreflightEnterStackStep(uint16_t frame_size, uint8_t level, uint16_t fault_cs,
                                     uint16_t fault_ip, uint8_t opcode) {
  // Real mode or an invalid SS cache skips the preflight.
  if (!(msw & 1) || !ss_cache.valid) return true;
  const bool expand_down = desc::ExpandDown(ss_cache.access);
  const uint16_t limit = ss_cache.limit;
  const auto word_fits = [&](uint16_t o) {
    // A word at FFFFh would wrap past the segment's end.
    if (o == 0xFFFF) return false;
    // Expand-up: with limit 0FFFh a word fits at 0FFEh but not at 0FFFh. Expand-down: valid
    // offsets lie above the limit.
    return expand_down ? o > limit : uint32_t{o} + 1 <= limit;
  };
  bool ok = true;
  uint16_t t = static_cast<uint16_t>(sp - 2);  // the push of BP
  ok = word_fits(t);
  if (ok && level >= 1) {
    // Level 3 reads BP-2 and BP-4, pushes at SP-4 and SP-6, then pushes the frame pointer at SP-8.
    for (unsigned k = 1; ok && k < level; ++k) {
      // The read of an outer frame pointer, then its push.
      ok = word_fits(static_cast<uint16_t>(bp - 2 * k));
      t = static_cast<uint16_t>(t - 2);
      ok = ok && word_fits(t);
    }
    t = static_cast<uint16_t>(t - 2);  // the push of the new frame pointer
    ok = ok && word_fits(t);
  }
  if (ok && frame_size != 0) {
    const uint16_t n = static_cast<uint16_t>(t - frame_size);
    // The frame is n..t-1; a frame larger than t wraps n, pushing last past FFFFh: t=0010h with
    // size 20h gives n=FFF0h and last=1000Fh.
    const uint32_t last = uint32_t{n} + frame_size - 1;
    ok = last <= 0xFFFF && (expand_down ? n > limit : last <= limit);
  }
  if (!ok) {
    // The stack fault carries error code 0.
    RaiseStackFaultStep(0, fault_cs, fault_ip, opcode);
    return false;
  }
  return true;
}

bool CPU286::ReadSelectorDescriptorBytesStep(uint16_t selector, const char* /*reason*/,
                                             std::array<uint8_t, 8>& out,
                                             uint32_t* descriptor_address) {
  const DescTableReg& table = TableFor(selector);
  // selector|7 is the entry's last byte: with limit 0017h, selector 0010h passes and 0018h is
  // rejected.
  if ((selector | 7) > table.limit) return false;
  // Clearing the low three bits drops RPL and the table indicator.
  const uint32_t a = table.base + (selector & 0xFFF8);
  for (uint32_t i = 0; i < out.size(); ++i) out[i] = bus_->Read8(a + i);
  if (descriptor_address != nullptr) *descriptor_address = a;
  return true;
}

bool CPU286::MaybeRefreshWin30DosxSelectorStep(uint16_t /*selector*/, const char* /*reason*/) {
  return false;
}

void CPU286::ReadLoadallDescEntry(const Bus* bus, uint32_t address, SegDescCache& out) {
  const uint8_t b0 = bus->Read8(address);
  const uint8_t b1 = bus->Read8(address + 1);
  const uint8_t b2 = bus->Read8(address + 2);
  // The three bytes form a little-endian 24-bit base, followed by the access byte, then the limit
  // in bytes 4 and 5.
  out.base = uint32_t{b0} | uint32_t{b1} << 8 | uint32_t{b2} << 16;
  out.access = bus->Read8(address + 3);
  const uint8_t l0 = bus->Read8(address + 4);
  const uint8_t l1 = bus->Read8(address + 5);
  out.limit = static_cast<uint16_t>(l0 | l1 << 8);
  // Every entry read this way becomes valid.
  out.valid = true;
}

void CPU286::ReadLoadallDtReg(const Bus* bus, uint32_t address, DescTableReg& out) {
  // Byte 3 of a table entry is not read.
  const uint8_t b0 = bus->Read8(address);
  const uint8_t b1 = bus->Read8(address + 1);
  const uint8_t b2 = bus->Read8(address + 2);
  // Bytes 00h, 10h, 02h give base 021000h.
  out.base = uint32_t{b0} | uint32_t{b1} << 8 | uint32_t{b2} << 16;
  const uint8_t l0 = bus->Read8(address + 4);
  const uint8_t l1 = bus->Read8(address + 5);
  out.limit = static_cast<uint16_t>(l0 | l1 << 8);
}

}  // namespace quarnix::core
