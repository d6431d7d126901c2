/*
 * Inline operand-access path of the CPU: register lookup, code fetches with instruction-length and
 * CS-limit checks, ModRM effective-address computation, segment resolution, the protected-mode
 * data check and the bus access. FetchModrmCheckedStep reads only the ModRM byte and pre-checks
 * the displacement's length and limit. The first ReadRM/WriteRM then reaches
 * CheckedOperandAddress, which fetches the displacement from ip and stores the result in ea_cache.
 * That first access must therefore happen while ip still points at the displacement, before any
 * immediate is fetched. A failed data check raises the exception and unwinds by throwing
 * StepDataAccessFaultAbort.
 */
#pragma once

// The operand-access routines that run for almost every instruction, defined inline so that
// instruction execution reaches guest memory without a call per access. Included at the end of
// cpu286.h; not meant to be included on its own.

#include "core/cpu286.h"

namespace quarnix::core {

// index & 7 keeps any index inside the eight word registers.
inline uint16_t& CPU286::Reg16(uint8_t index) { return word_regs[index & 7]; }

// Indexes 0-3 pick the low byte of word register 0-3 and indexes 4-7 the high byte. Example: index
// 5 gives (1 << 1) | 1 = 3, the high byte of register 1.
inline uint8_t CPU286::Reg8(uint8_t index) const {
  return word_reg_bytes[((index & 3) << 1) | ((index >> 2) & 1)];
}

inline void CPU286::SetReg8(uint8_t index, uint8_t value) {
  word_reg_bytes[((index & 3) << 1) | ((index >> 2) & 1)] = value;
}

// Unchecked fetch: callers run the length and CS-limit checks first.
inline uint8_t CPU286::FetchRawCode8() {
  const uint8_t value = bus_->Read8(code_base + ip);
  ++ip;
  ++step_fetched_bytes;
  return value;
}

inline uint16_t CPU286::FetchRawCode16() {
  const uint8_t lo = FetchRawCode8();
  const uint8_t hi = FetchRawCode8();
  return static_cast<uint16_t>(lo | (hi << 8));
}

inline bool CPU286::InstructionTooLong(uint16_t count, uint16_t fault_cs, uint16_t fault_ip,
                                       uint8_t opcode) {
  // The 16-bit cast measures the instruction length modulo 64K, so a wrap of ip still counts.
  // Example: fault_ip FFFEh, ip 0001h, count 2 gives 1 + 2 - FFFEh = 5.
  if (static_cast<uint16_t>(ip + count - fault_ip) > kMaxInstructionBytes) [[unlikely]] {
    RaiseGeneralProtectionStep(0, fault_cs, fault_ip, opcode);
    return true;
  }
  return false;
}

inline bool CPU286::FetchCode8CheckedStep(uint8_t& out, uint16_t fault_cs, uint16_t fault_ip,
                                          uint8_t opcode) {
  if (InstructionTooLong(1, fault_cs, fault_ip, opcode)) return false;
  // Only protected mode checks the CS limit; the byte at ip must not lie beyond it.
  if ((msw & 1) && ip > cs_cache.limit) [[unlikely]] {
    RaiseCodeLimitFault(fault_cs, fault_ip, opcode);
    return false;
  }
  out = FetchRawCode8();
  return true;
}

inline bool CPU286::FetchCode16CheckedStep(uint16_t& out, uint16_t fault_cs, uint16_t fault_ip,
                                           uint8_t opcode) {
  if (InstructionTooLong(2, fault_cs, fault_ip, opcode)) return false;
  // ip + 1 without wrap: a word at FFFFh never fits.
  if ((msw & 1) && uint32_t{ip} + 1 > cs_cache.limit) [[unlikely]] {
    RaiseCodeLimitFault(fault_cs, fault_ip, opcode);
    return false;
  }
  // Both bytes from code_base + ip onwards; the word does not wrap inside the segment.
  const uint32_t at = code_base + ip;
  out = static_cast<uint16_t>(bus_->Read8(at) | (bus_->Read8(at + 1) << 8));
  ip = static_cast<uint16_t>(ip + 2);
  step_fetched_bytes = static_cast<uint16_t>(step_fetched_bytes + 2);
  return true;
}

inline bool CPU286::FetchModrmCheckedStep(ModRM& out, uint8_t* raw, uint16_t fault_cs,
                                          uint16_t fault_ip, uint8_t opcode) {
  const bool protected_mode = msw & 1;
  const uint16_t at = ip;
  // The ModRM byte gets the limit check here; its length is counted later, because ip already
  // includes it when InstructionTooLong runs below.
  if (protected_mode && at > cs_cache.limit) [[unlikely]] {
    RaiseCodeLimitFault(fault_cs, fault_ip, opcode);
    return false;
  }
  const uint8_t byte = FetchRawCode8();
  if (raw) *raw = byte;
  out = ModRM::Split(byte);
  // The displacement is fetched later, by the first access to the operand; it counts towards
  // the instruction's length, and its last byte (at + displacement, not wrapped) must already
  // lie within the CS limit.
  const uint16_t displacement = DisplacementBytes(out);
  if (InstructionTooLong(displacement, fault_cs, fault_ip, opcode)) return false;
  // Example: at = limit - 1 with a two-byte displacement gives limit + 1 > limit, so this faults
  // before any displacement byte is fetched.
  if (protected_mode && uint32_t{at} + displacement > cs_cache.limit) [[unlikely]] {
    RaiseCodeLimitFault(fault_cs, fault_ip, opcode);
    return false;
  }
  return true;
}

// A segment whose cache is not valid falls back to the real-mode base, selector * 16: DS 1234h
// gives 12340h. CS always uses code_base.
inline uint32_t CPU286::EffectiveSegmentBase(int segment_index, bool bp_based) const {
  const auto base_of = [](const SegDescCache& cache, uint16_t selector) {
    return cache.valid ? cache.base : uint32_t{selector} << 4;
  };
  switch (segment_index) {
    case kSegES:
      return base_of(es_cache, es);
    case kSegCS:
      return code_base;
    case kSegSS:
      return base_of(ss_cache, ss);
    case kSegDS:
      return base_of(ds_cache, ds);
    default:
      // Any index outside ES..DS means no override: BP-based forms default to SS, the rest to DS.
      return bp_based ? base_of(ss_cache, ss) : base_of(ds_cache, ds);
  }
}

// The sum wraps at 16 bits: BX FFFFh plus SI 2 gives 0001h.
inline uint16_t CPU286::BaseIndexSum(const ModRM& modrm) const {
  switch (modrm.rm) {
    case 0:
      return static_cast<uint16_t>(bx + si);
    case 1:
      return static_cast<uint16_t>(bx + di);
    case 2:
      return static_cast<uint16_t>(bp + si);
    case 3:
      return static_cast<uint16_t>(bp + di);
    case 4:
      return si;
    case 5:
      return di;
    case 6:
      // rm 6 with mod 0 is the direct-address form, so the base is 0 and the offset comes from the
      // displacement alone.
      return modrm.mod == 0 ? 0 : bp;
    default:
      return bx;
  }
}

inline CPU286::EffectiveAddressInfo CPU286::ComputeEffectiveAddressInfo(const ModRM& modrm,
                                                                        int segment_override) {
  // A hit returns the stored address without fetching again, so a later access to the same
  // operand, such as the write after a read, does not move ip past the displacement a second time.
  if (ea_cache.valid && ea_cache.mod == modrm.mod && ea_cache.rm == modrm.rm &&
      ea_cache.segment_override == segment_override) {
    return ea_cache.info;
  }
  uint16_t displacement = 0;
  if (modrm.mod == 1) {
    // A byte displacement is sign-extended: 80h becomes FF80h.
    displacement = static_cast<uint16_t>(static_cast<int8_t>(FetchRawCode8()));
  } else if (HasWordDisplacement(modrm)) {
    displacement = FetchRawCode16();
  }
  const uint16_t offset = BaseIndexSum(modrm);
  const bool bp_based = BpBased(modrm);
  EffectiveAddressInfo info;
  // The offset wraps inside the segment: FFF0h plus 20h gives 0010h. The linear address adds the
  // segment base to this wrapped offset.
  info.offset = static_cast<uint16_t>(offset + displacement);
  info.segment_base = EffectiveSegmentBase(segment_override, bp_based);
  info.linear = info.segment_base + info.offset;
  ea_cache.valid = true;
  ea_cache.mod = modrm.mod;
  ea_cache.rm = modrm.rm;
  ea_cache.segment_override = segment_override;
  ea_cache.info = info;
  return info;
}

inline void CPU286::ResolveDataSegmentAndEaForRmStep(const ModRM& modrm, int segment_override,
                                                     StepDataSegmentInfo& segment,
                                                     EffectiveAddressInfo& address) {
  // The segment's base is taken from the address info afterwards, so the checked segment and the
  // computed linear address use the same base.
  segment = ResolveDataSegmentMetaForRmStep(segment_override, BpBased(modrm));
  address = ComputeEffectiveAddressInfo(modrm, segment_override);
  segment.base = address.segment_base;
}

inline CPU286::StepDataSegmentInfo CPU286::ResolveDataSegmentMetaForRmStep(int segment_override,
                                                                           bool default_to_stack) {
  StepDataSegmentInfo segment;
  int index = segment_override;
  if (index < kSegES || index > kSegDS) index = default_to_stack ? kSegSS : kSegDS;
  switch (index) {
    case kSegES:
      segment.selector = es;
      segment.cache = &es_cache;
      break;
    case kSegCS:
      segment.selector = cs;
      segment.cache = &cs_cache;
      break;
    case kSegSS:
      segment.selector = ss;
      segment.cache = &ss_cache;
      segment.is_stack = true;
      break;
    default:
      segment.selector = ds;
      segment.cache = &ds_cache;
      break;
  }
  return segment;
}

inline CPU286::StepDataSegmentInfo CPU286::ResolveDataSegmentForRmStep(int segment_override,
                                                                       bool default_to_stack) {
  int index = segment_override;
  if (index < kSegES || index > kSegDS) index = default_to_stack ? kSegSS : kSegDS;
  // The index is already resolved into ES..DS, so the default_to_stack argument passed here has no
  // effect.
  StepDataSegmentInfo segment = ResolveDataSegmentMetaForRmStep(index, false);
  segment.base = EffectiveSegmentBase(index, false);
  return segment;
}

// The protected-mode data check: null DS/ES selector, the segment type, then the limit
// (expand-down aware).
inline bool CPU286::DataCheckFails(const StepDataSegmentInfo& segment, uint16_t offset,
                                   uint16_t size, DataAccess access) const {
  const SegDescCache* cache = segment.cache;
  // Real mode, no cache, or a cache that is not valid never fails the check.
  if (!(msw & 1) || cache == nullptr || !cache->valid) return false;
  // Selectors 0-3 are null. kNullDataCache stays valid, so a null DS or ES reaches this test
  // instead of being let through by the check above.
  if ((cache == &ds_cache || cache == &es_cache) && segment.selector <= 3) return true;
  // Access bits 3 (code) and 1 (readable code, writable data): only writable data takes a
  // write, and only execute-only code refuses a read.
  const uint8_t type = cache->access & 0x0A;
  // Example: readable code (0Ah) takes reads but not writes; execute-only code (08h) refuses
  // reads; read-only data (00h) refuses writes.
  if (access == DataAccess::Write ? type != 0x02 : type == 0x08) return true;
  // A size of zero stops after the type check, with no limit test.
  if (size == 0) return false;
  const uint32_t last = uint32_t{offset} + size - 1;
  // An access that crosses the top of the segment always fails: offset FFFFh with size 2 gives
  // last = 10000h.
  if (last > 0xFFFF) return true;
  // Expand-down segments hold the offsets above the limit. With limit 0FFFh, offset 1000h passes
  // and 0FFFh faults; last cannot pass FFFFh here, since that case failed above.
  if ((cache->access & 0x1C) == 0x14) return offset <= cache->limit;  // expand-down data
  return last > cache->limit;
}

inline void CPU286::CheckDataAccess(const StepDataSegmentInfo& segment, uint16_t offset,
                                    uint16_t size, DataAccess access, uint16_t fault_cs,
                                    uint16_t fault_ip, uint8_t opcode) {
  if (DataCheckFails(segment, offset, size, access)) [[unlikely]] {
    // RaiseDataAccessFault raises #SS for the stack segment and #GP otherwise, each with error
    // code 0. It then throws, so the access that follows never runs.
    RaiseDataAccessFault(segment, fault_cs, fault_ip, opcode);
  }
}

inline void CPU286::EnforceDataAccessLimitForRmStep(const StepDataSegmentInfo& segment,
                                                    uint16_t offset, uint16_t size,
                                                    DataAccess access, uint16_t fault_cs,
                                                    uint16_t fault_ip, uint8_t opcode) {
  CheckDataAccess(segment, offset, size, access, fault_cs, fault_ip, opcode);
}

// Linear address of a ModRM memory operand of `size` bytes, after the protected-mode check.
inline uint32_t CPU286::CheckedOperandAddress(const ModRM& modrm, int segment_override,
                                              uint16_t size, DataAccess access, uint16_t fault_cs,
                                              uint16_t fault_ip, uint8_t opcode) {
  StepDataSegmentInfo segment;
  EffectiveAddressInfo address;
  ResolveDataSegmentAndEaForRmStep(modrm, segment_override, segment, address);
  // The displacement is fetched before the check, so ip has already moved on a fault; the raiser
  // puts ip back to fault_ip.
  CheckDataAccess(segment, address.offset, size, access, fault_cs, fault_ip, opcode);
  return address.linear;
}

inline uint8_t CPU286::ReadRM8ForStep(const ModRM& modrm, int segment_override, uint16_t fault_cs,
                                      uint16_t fault_ip, uint8_t opcode) {
  // mod 3 names a register: no segment, no displacement and no check.
  if (modrm.mod == 3) return Reg8(modrm.rm);
  return bus_->Read8(CheckedOperandAddress(modrm, segment_override, 1, DataAccess::Read, fault_cs,
                                           fault_ip, opcode));
}

inline uint16_t CPU286::ReadRM16ForStep(const ModRM& modrm, int segment_override, uint16_t fault_cs,
                                        uint16_t fault_ip, uint8_t opcode) {
  if (modrm.mod == 3) return Reg16(modrm.rm);
  return bus_->Read16(CheckedOperandAddress(modrm, segment_override, 2, DataAccess::Read, fault_cs,
                                            fault_ip, opcode));
}

inline void CPU286::WriteRM8ForStep(const ModRM& modrm, uint8_t value, int segment_override,
                                    uint16_t fault_cs, uint16_t fault_ip, uint8_t opcode) {
  if (modrm.mod == 3) {
    SetReg8(modrm.rm, value);
    return;
  }
  bus_->Write8(CheckedOperandAddress(modrm, segment_override, 1, DataAccess::Write, fault_cs,
                                     fault_ip, opcode),
               value);
}

inline void CPU286::WriteRM16ForStep(const ModRM& modrm, uint16_t value, int segment_override,
                                     uint16_t fault_cs, uint16_t fault_ip, uint8_t opcode) {
  if (modrm.mod == 3) {
    Reg16(modrm.rm) = value;
    return;
  }
  bus_->Write16(CheckedOperandAddress(modrm, segment_override, 2, DataAccess::Write, fault_cs,
                                      fault_ip, opcode),
                value);
}

}  // namespace quarnix::core
