// The two-byte page 0Fh with its own 256-entry table, the coprocessor escapes and WAIT, and the
// invalid-opcode entry of the one-byte table.

#include "core/cpu286_exec_system.h"

#include <array>

#include "core/cpu286_exec_move.h"
#include "core/cpu286_internal.h"

namespace quarnix::core::exec {

namespace {

constexpr unsigned kLarLslRegisterClocks = 14;
constexpr unsigned kLarLslMemoryClocks = 16;
constexpr unsigned kWaitClocks = 3;
constexpr uint8_t kMswMoveModRm = 0xC0;  // the only form of 0Fh 20h and 0Fh 22h: AX
constexpr uint8_t kSystemTypeMask = 0x0F;

// LOADALL table in physical memory.
constexpr uint32_t kLoadallMsw = 0x806;
constexpr uint32_t kLoadallTr = 0x816;
constexpr uint32_t kLoadallFlags = 0x818;
constexpr uint32_t kLoadallIp = 0x81A;
constexpr uint32_t kLoadallLdtr = 0x81C;
constexpr uint32_t kLoadallSelectors = 0x81E;  // DS SS CS ES
constexpr uint32_t kLoadallRegisters = 0x826;  // DI SI BP SP BX DX CX AX
constexpr uint32_t kLoadallEsCache = 0x836;
constexpr uint32_t kLoadallCsCache = 0x83C;
constexpr uint32_t kLoadallSsCache = 0x842;
constexpr uint32_t kLoadallDsCache = 0x848;
constexpr uint32_t kLoadallGdtr = 0x84E;
constexpr uint32_t kLoadallLdtCache = 0x854;
constexpr uint32_t kLoadallIdtr = 0x85A;
constexpr uint32_t kLoadallTssCache = 0x860;

uint8_t CplOrZero(const CPU286& c) { return Protected(c) ? c.CurrentCpl() : 0; }

// DPL >= max(CPL, RPL): the privilege test of LAR, LSL, VERR and VERW.
bool VisibleAt(uint8_t access, uint16_t selector, uint8_t cpl) {
  const uint8_t rpl = selector & 3;
  return Dpl(access) >= (cpl > rpl ? cpl : rpl);
}

void SetAccessedInMemory(CPU286& c, uint32_t descriptor, uint8_t access) {
  if (Protected(c) && !(access & kAccessAccessed)) {
    c.bus_->Write8(descriptor + 5, static_cast<uint8_t>(access | kAccessAccessed));
  }
}

// LMSW, LGDT, LIDT, LLDT, LTR and CLTS: only at CPL 0 in protected mode, else #GP(0).
bool PrivilegedAllowed(CPU286& c, const StepContext& x) {
  if (Protected(c) && c.CurrentCpl() != 0) {
    c.RaiseGeneralProtectionStep(0, x.start_cs, x.start_ip, x.opcode);
    return false;
  }
  return true;
}

// LLDT and LTR take a descriptor of the GDT: #GP(selector) for one in the LDT or beyond the
// GDT or of another type, #NP(selector) for one not present. The table cache gets its base
// and limit.
bool LoadSystemDescriptor(CPU286& c, const StepContext& x, uint16_t selector, uint8_t type,
                          CPU286::DescTableReg& table) {
  const uint16_t e = selector & 0xFFFC;
  const uint32_t at = c.gdtr.base + (selector & 0xFFF8);
  if ((selector & 4) || uint32_t{selector | 7u} > c.gdtr.limit ||
      (c.bus_->Read8(at + 5) & 0x1F) != type) {
    c.RaiseGeneralProtectionStep(e, x.start_cs, x.start_ip, x.opcode);
    return false;
  }
  if (!(c.bus_->Read8(at + 5) & kAccessPresent)) {
    c.RaiseSegmentNotPresentStep(e, x.start_cs, x.start_ip, x.opcode);
    return false;
  }
  table.limit = c.bus_->Read16(at);
  table.base = c.bus_->Read8(at + 2) | (uint32_t{c.bus_->Read8(at + 3)} << 8) |
               (uint32_t{c.bus_->Read8(at + 4)} << 16);
  return true;
}

// A null selector leaves no LDT: every later reference through it fails.
void Lldt(CPU286& c, const StepContext& x, uint16_t selector) {
  if ((selector & 0xFFFC) == 0) {
    c.ldtr = 0;
    c.ldt_cache = kNoLdt;
    return;
  }
  if (!LoadSystemDescriptor(c, x, selector, desc::kTypeLdt, c.ldt_cache)) return;
  c.ldtr = selector;
}

// An available TSS, which LTR marks busy.
void Ltr(CPU286& c, const StepContext& x, uint16_t selector) {
  if ((selector & 0xFFFC) == 0) {
    c.RaiseGeneralProtectionStep(0, x.start_cs, x.start_ip, x.opcode);
    return;
  }
  if (!LoadSystemDescriptor(c, x, selector, desc::kTypeAvailableTss, c.tss_cache)) return;
  const uint32_t access_at = c.gdtr.base + (selector & 0xFFF8) + 5;
  c.bus_->Write8(access_at, static_cast<uint8_t>(c.bus_->Read8(access_at) | desc::kBusyBit));
  c.tr = selector;
}

void VerifyAccess(CPU286& c, uint16_t selector, bool write) {
  CPU286::SegDescCache d;
  uint32_t address = 0;
  bool ok =
      c.LoadDescForNonfaultingVisibilityCheckStep(selector, d, write ? "VERW" : "VERR", &address);
  const uint8_t access = d.access;
  ok = ok && (access & kAccessPresent) && (access & kAccessSegment);
  if (ok) {
    const bool code = access & kAccessCode;
    const bool read_write = access & kAccessReadWrite;
    bool check_privilege = true;
    if (write) {
      ok = !code && read_write;
    } else if (code) {
      ok = read_write;
      check_privilege = !(access & kAccessConforming);
    }
    if (ok && check_privilege) ok = VisibleAt(access, selector, CplOrZero(c));
  }
  if (ok) SetAccessedInMemory(c, address, access);
  c.zf = ok;
}

// SLDT, STR, LLDT, LTR, VERR and VERW exist in protected mode only: #UD in real mode.
void Group6(CPU286& c, StepContext& x) {
  ModRM m;
  if (!FetchModRm(c, x, m)) return;
  if (!Protected(c)) {
    c.RaiseInvalidOpcodeStep(x.opcode, x.second, x.start_cs, x.start_ip, x.opcode);
    return;
  }
  switch (m.reg) {
    case 0:
      WriteRm<uint16_t>(c, x, m, c.ldtr);
      return;
    case 1:
      WriteRm<uint16_t>(c, x, m, c.tr);
      return;
    case 2:
      if (PrivilegedAllowed(c, x)) Lldt(c, x, ReadRm<uint16_t>(c, x, m));
      return;
    case 3:
      if (PrivilegedAllowed(c, x)) Ltr(c, x, ReadRm<uint16_t>(c, x, m));
      return;
    case 4:
      VerifyAccess(c, ReadRm<uint16_t>(c, x, m), false);
      return;
    case 5:
      VerifyAccess(c, ReadRm<uint16_t>(c, x, m), true);
      return;
    default:  // no instruction on the 80286
      c.RaiseInvalidOpcodeStep(x.opcode, x.second, x.start_cs, x.start_ip, x.opcode);
      return;
  }
}

// SGDT/SIDT store limit, 24-bit base and FFh; LGDT/LIDT load limit and base (byte 5 unread)
// from the six bytes at the operand, which must lie inside its segment.
void StoreTableRegister(CPU286& c, uint32_t linear, const CPU286::DescTableReg& table) {
  c.bus_->Write16(linear, table.limit);
  c.bus_->Write8(linear + 2, static_cast<uint8_t>(table.base));
  c.bus_->Write8(linear + 3, static_cast<uint8_t>(table.base >> 8));
  c.bus_->Write8(linear + 4, static_cast<uint8_t>(table.base >> 16));
  c.bus_->Write8(linear + 5, 0xFF);
}

void LoadTableRegister(CPU286& c, uint32_t linear, CPU286::DescTableReg& table) {
  table.limit = c.bus_->Read16(linear);
  table.base = c.bus_->Read8(linear + 2) | (uint32_t{c.bus_->Read8(linear + 3)} << 8) |
               (uint32_t{c.bus_->Read8(linear + 4)} << 16);
}

// LMSW keeps PE once set; MP, EM and TS come from the operand; bits 4-15 stay.
uint16_t LoadedMsw(uint16_t msw, uint16_t value) {
  return static_cast<uint16_t>((msw & 0xFFF1) | (value & 0x000F));
}

void Group7(CPU286& c, StepContext& x) {
  ModRM m;
  if (!FetchModRm(c, x, m)) return;
  switch (m.reg) {
    case 0:
    case 1:
    case 2:
    case 3: {
      if (m.mod == 3) {  // no register form
        c.RaiseInvalidOpcodeStep(x.opcode, x.second, x.start_cs, x.start_ip, x.opcode);
        return;
      }
      const bool store = m.reg < 2;
      if (!store && !PrivilegedAllowed(c, x)) return;
      const uint32_t linear =
          CheckedOperand(c, x, m, 6, store ? CPU286::DataAccess::Write : CPU286::DataAccess::Read)
              .linear;
      CPU286::DescTableReg& table = (m.reg & 1) ? c.idtr : c.gdtr;
      if (store) {
        StoreTableRegister(c, linear, table);
      } else {
        LoadTableRegister(c, linear, table);
      }
      return;
    }
    case 4:
      WriteRm<uint16_t>(c, x, m, c.msw);
      return;
    case 6:
      if (PrivilegedAllowed(c, x)) c.msw = LoadedMsw(c.msw, ReadRm<uint16_t>(c, x, m));
      return;
    default:  // 5 and 7: no instruction on the 80286
      c.RaiseInvalidOpcodeStep(x.opcode, x.second, x.start_cs, x.start_ip, x.opcode);
      return;
  }
}

// LAR and LSL never fault on the selector: an unusable one clears ZF. Conforming code segments
// are visible from every level; data segments, expand-down or not, only where DPL >=
// max(CPL, RPL). System descriptors: LAR accepts TSS, LDT, busy TSS, call gate and task gate,
// LSL only those that have a limit (TSS, LDT, busy TSS). Both raise #UD in real mode.
void LarLsl(CPU286& c, StepContext& x) {
  const bool lar = x.second == 0x02;
  ModRM m;
  if (!FetchModRm(c, x, m)) return;
  if (!Protected(c)) {
    c.RaiseInvalidOpcodeStep(x.opcode, x.second, x.start_cs, x.start_ip, x.opcode);
    return;
  }
  const uint16_t selector = ReadRm<uint16_t>(c, x, m);
  CPU286::SegDescCache d;
  uint32_t address = 0;
  bool ok = c.LoadDescForNonfaultingVisibilityCheckStep(selector, d, lar ? "LAR" : "LSL", &address);
  const uint8_t access = d.access;
  if (ok) {
    const uint8_t cpl = CplOrZero(c);
    if (access & kAccessSegment) {
      const bool conforming_code =
          (access & (kAccessCode | kAccessConforming)) == (kAccessCode | kAccessConforming);
      ok = conforming_code || VisibleAt(access, selector, cpl);
      if (ok) SetAccessedInMemory(c, address, access);
    } else {
      const uint8_t type = access & kSystemTypeMask;
      ok = type >= 1 && type <= (lar ? 5 : 3) && VisibleAt(access, selector, cpl);
    }
  }
  if (ok) Word(c, m.reg) = lar ? static_cast<uint16_t>(access << 8) : d.limit;
  c.zf = ok;
  ChargeModRm(c, m, kLarLslRegisterClocks, kLarLslMemoryClocks);
}

void Clts(CPU286& c, StepContext& x) {
  if (PrivilegedAllowed(c, x)) c.msw &= static_cast<uint16_t>(~kMswTs);
}

// 0Fh 20h C0h: AX = MSW; 0Fh 22h C0h: MSW from AX by the LMSW rule. Any other ModRM: #UD.
void MoveMsw(CPU286& c, StepContext& x) {
  ModRM m;
  uint8_t raw = 0;
  if (!c.FetchModrmCheckedStep(m, &raw, x.start_cs, x.start_ip, x.opcode)) return;
  if (raw != kMswMoveModRm) {
    c.RaiseInvalidOpcodeStep(x.opcode, x.second, x.start_cs, x.start_ip, x.opcode);
    return;
  }
  if (x.second == 0x20) {
    c.ax = c.msw;
  } else if (PrivilegedAllowed(c, x)) {
    c.msw = LoadedMsw(c.msw, c.ax);
  }
}

// 0Fh 80h-8Fh: no clocks of their own and not a control transfer.
void JccRel16(CPU286& c, StepContext& x) {
  uint16_t disp;
  if (!Fetch16(c, x, disp)) return;
  if (Condition(c, x.second)) c.ip = static_cast<uint16_t>(c.ip + disp);
}

// Loads the whole CPU state from the table at physical 800h, with no check of any kind.
void Loadall(CPU286& c, StepContext&) {
  Bus* bus = c.bus_;
  const uint16_t status = ReadWord(bus, kLoadallMsw);
  c.tr = ReadWord(bus, kLoadallTr);
  c.ApplyFlagsImage(ReadWord(bus, kLoadallFlags));
  c.ip = ReadWord(bus, kLoadallIp);
  c.ldtr = ReadWord(bus, kLoadallLdtr);
  uint16_t selectors[4];  // DS SS CS ES
  for (unsigned i = 0; i < 4; ++i) selectors[i] = ReadWord(bus, kLoadallSelectors + 2 * i);
  c.ds = selectors[0];
  c.ss = selectors[1];
  c.es = selectors[3];
  uint16_t* const registers[] = {&c.di, &c.si, &c.bp, &c.sp, &c.bx, &c.dx, &c.cx, &c.ax};
  uint32_t at = kLoadallRegisters;
  for (uint16_t* r : registers) {
    *r = ReadWord(bus, at);
    at += 2;
  }
  c.ReadLoadallDescEntry(bus, kLoadallEsCache, c.es_cache);
  CPU286::SegDescCache code;
  c.ReadLoadallDescEntry(bus, kLoadallCsCache, code);
  c.ReadLoadallDescEntry(bus, kLoadallSsCache, c.ss_cache);
  c.ReadLoadallDescEntry(bus, kLoadallDsCache, c.ds_cache);
  c.ReadLoadallDtReg(bus, kLoadallGdtr, c.gdtr);
  c.ReadLoadallDtReg(bus, kLoadallLdtCache, c.ldt_cache);
  c.ReadLoadallDtReg(bus, kLoadallIdtr, c.idtr);
  c.ReadLoadallDtReg(bus, kLoadallTssCache, c.tss_cache);
  // All four bits come from the table: LOADALL can leave protected mode. The CPL is the DPL of
  // the loaded CS cache, where the 80286 keeps it.
  c.msw = static_cast<uint16_t>((c.msw & 0xFFF0) | (status & 0x000F));
  c.LoadCodeSegment(selectors[2], code, Dpl(code.access));
}

void InvalidTwoByte(CPU286& c, StepContext& x) {
  c.RaiseInvalidOpcodeStep(x.opcode, x.second, x.start_cs, x.start_ip, x.opcode);
}

constexpr std::array<Handler, 256> MakeTwoByteTable() {
  std::array<Handler, 256> table{};
  for (Handler& h : table) h = InvalidTwoByte;
  table[0x00] = Group6;
  table[0x01] = Group7;
  table[0x02] = LarLsl;
  table[0x03] = LarLsl;
  table[0x05] = Loadall;
  table[0x06] = Clts;
  table[0x20] = MoveMsw;
  table[0x22] = MoveMsw;
  for (unsigned b = 0x80; b <= 0x8F; ++b) table[b] = JccRel16;
  return table;
}

constexpr std::array<Handler, 256> kTwoByteTable = MakeTwoByteTable();

}  // namespace

void TwoByte(CPU286& c, StepContext& x) {
  uint8_t second;
  if (!Fetch8(c, x, second)) return;
  x.second = second;
  kTwoByteTable[second](c, x);
}

// No coprocessor: with EM or TS set an escape raises interrupt 7 at itself; otherwise its
// memory operand is read (and may fault) and dropped.
void Escape(CPU286& c, StepContext& x) {
  if (c.msw & (kMswEm | kMswTs)) {
    c.RaiseNpxInterrupt7Step(x.start_cs, x.start_ip);
    return;
  }
  ModRM m;
  if (!FetchModRm(c, x, m)) return;
  if (m.mod != 3) c.ReadRM16ForStep(m, x.seg, x.start_cs, x.start_ip, x.opcode);
}

void Wait(CPU286& c, StepContext& x) {
  if ((c.msw & (kMswMp | kMswTs)) == (kMswMp | kMswTs)) {
    c.RaiseNpxInterrupt7Step(x.start_cs, x.start_ip);
    return;
  }
  Charge(c, kWaitClocks);
}

void InvalidOpcode(CPU286& c, StepContext& x) { RaiseInvalidOpcode(c, x); }

}  // namespace quarnix::core::exec
