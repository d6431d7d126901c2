// Protected-mode instructions on hand-built GDT, IDT and TSS (the core's fixture layout):
// interrupts and returns across privilege levels, call gates, stack limits and the
// restartability of a faulting instruction, the descriptor-table instructions, LAR and LSL,
// the single-step trap through the IDT, and LOADALL.

#include "tests/core/step/step_fixture.h"

namespace quarnix::core::testing {
namespace {

constexpr uint16_t kMswTaskSwitched = 0x0008;

class ProtectedModeTest : public StepTest {
 protected:
  ProtectedModeTest() { EnterProtectedMode(); }

  void CodeHere(std::initializer_list<uint8_t> bytes) { CodeAt(cpu.code_base + cpu.ip, bytes); }
  uint16_t StackAt(uint16_t offset) const { return Peek16(cpu.ss_cache.base + offset); }
};

TEST_F(ProtectedModeTest, IntThroughAnInterruptGateAndIretBack) {
  CodeHere({0xCD, 0x10});  // INT 10h
  cpu.if_flag = 1;
  const uint16_t sp = cpu.sp;
  EXPECT_EQ(StepClocks(), 40u);
  EXPECT_TRUE(AtHandler(0x10));
  EXPECT_EQ(cpu.if_flag, 0);
  EXPECT_EQ(cpu.sw_int_depth, 1u);
  EXPECT_EQ(StackWord(0), 0x0102);

  CodeAt(cpu.code_base + cpu.ip, {0xCF});  // IRET
  EXPECT_EQ(StepClocks(), 31u + 1u);       // + its byte after the delivery
  EXPECT_EQ(cpu.ip, 0x0102);
  EXPECT_EQ(cpu.sp, sp);
  EXPECT_EQ(cpu.if_flag, 1);
  EXPECT_EQ(cpu.sw_int_depth, 0u);  // the return matched the frame
  EXPECT_EQ(cpu.state_.last_sw_int_return_vector, 0x10);
}

TEST_F(ProtectedModeTest, Int2fh1684hAnswersANullEntryPoint) {
  cpu.ax = 0x1684;
  cpu.di = 0x1234;
  CodeHere({0xCD, 0x2F});
  const uint64_t count = cpu.state_.sw_int_count;
  EXPECT_EQ(StepClocks(), 1u);
  EXPECT_EQ(cpu.es, 0);
  EXPECT_EQ(cpu.di, 0);
  EXPECT_EQ(cpu.es_cache.access, 0x93);
  EXPECT_EQ(cpu.state_.sw_int_count, count);
  EXPECT_EQ(cpu.ip, 0x0102);
}

TEST_F(ProtectedModeTest, CallGateToAnInnerLevelAndRetfBackNullsTheDataSegment) {
  SetGdt(kSelSpare, 0, 0, 0);
  SetGateAt(kGdtBase + kSelSpare, kSelCode0, 0x0300, 0xE4);  // call gate, DPL 3
  RunAtCpl3();
  const uint16_t outer_sp = cpu.sp;
  CodeHere({0x9A, 0x00, 0x00, static_cast<uint8_t>(kSelSpare | 3), 0x00});  // CALL gate:0
  EXPECT_EQ(StepClocks(), 82u);
  EXPECT_EQ(cpu.cs, kSelCode0);
  EXPECT_EQ(cpu.ip, 0x0300);
  EXPECT_EQ(cpu.ss, kSelStack0);
  EXPECT_EQ(cpu.sp, kInnerStackTop - 8);
  EXPECT_EQ(StackWord(0), 0x0205);      // return IP
  EXPECT_EQ(StackWord(1), kSelCode3);   // return CS
  EXPECT_EQ(StackWord(2), outer_sp);    // outer SP
  EXPECT_EQ(StackWord(3), kSelStack3);  // outer SS

  // At level 0, DS holds a DPL 0 segment; the return to level 3 makes it null.
  cpu.ds = kSelData0;
  cpu.ds_cache = CacheOf(kData0Base, 0xFFFF, kData0);
  CodeHere({0xCB});  // RETF
  EXPECT_EQ(StepClocks(), 55u + 1u);
  EXPECT_EQ(cpu.cs, kSelCode3);
  EXPECT_EQ(cpu.ip, 0x0205);
  EXPECT_EQ(cpu.ss, kSelStack3);
  EXPECT_EQ(cpu.sp, outer_sp);
  EXPECT_EQ(cpu.ds, 0);
  EXPECT_EQ(cpu.es, kSelData3);  // usable at level 3: kept

  // The nulled DS is a null selector like a loaded one: its first use raises #GP(0) instead of
  // reading linear 0.
  Poke16(0, 0xBEEF);
  cpu.ax = 0;
  CodeHere({0xA1, 0x00, 0x00});  // MOV AX, [0000h]
  cpu.Step();
  EXPECT_TRUE(AtHandler(13));
  EXPECT_EQ(StackWord(0), 0);       // error code 0
  EXPECT_EQ(StackWord(1), 0x0205);  // at the MOV
  EXPECT_EQ(cpu.ax, 0);
}

TEST_F(ProtectedModeTest, IretWithNestedTaskAndNoTaskRegisterRaisesInvalidTss) {
  cpu.nt = 1;
  cpu.tr = 0;
  const uint16_t sp = cpu.sp;
  CodeHere({0xCF});
  cpu.Step();
  EXPECT_TRUE(AtHandler(10));
  EXPECT_EQ(StackWord(0), 0);       // error code 0
  EXPECT_EQ(StackWord(1), 0x0100);  // the IRET
  EXPECT_EQ(cpu.sp, sp - 8);        // nothing was popped before the fault
}

// A faulting instruction changes nothing, so the handler can return to it and it runs again.
// The code runs at level 3, so that #SS is delivered on the level-0 stack.
TEST_F(ProtectedModeTest, StackFaultsLeaveTheInstructionRestartable) {
  struct Case {
    const char* name;
    std::initializer_list<uint8_t> code;
    uint16_t sp;
  };
  // Expand-down stack whose lowest valid offset is 1000h.
  const Case cases[] = {
      {"PUSHA with room for three words", {0x60}, 0x1006},
      {"POPA reaching FFFFh", {0x61}, 0xFFF4},
      {"far CALL with room for one word", {0x9A, 0x00, 0x03, kSelCode3, 0x00}, 0x1002},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RunAtCpl3();
    cpu.ss_cache = CacheOf(kStack3Base, 0x0FFF, 0xF7);  // expand-down, writable, DPL 3
    cpu.sp = c.sp;
    cpu.ax = 0xAAAA;
    Poke16(kStack3Base + static_cast<uint16_t>(c.sp - 2), 0x5555);
    CodeHere(c.code);
    cpu.Step();
    EXPECT_TRUE(AtHandler(12));
    EXPECT_EQ(StackWord(0), 0);     // error code: a limit fault names no selector
    EXPECT_EQ(StackWord(4), c.sp);  // the outer SP pushed by the delivery: unchanged
    EXPECT_EQ(Peek16(kStack3Base + static_cast<uint16_t>(c.sp - 2)), 0x5555);
    EXPECT_EQ(cpu.ax, 0xAAAA);
  }
}

TEST_F(ProtectedModeTest, PopToAFaultingDestinationLeavesSpAlone) {
  cpu.ds_cache.limit = 0x00FF;
  cpu.bx = 0x0100;
  Poke16(kStack0Base + cpu.sp, 0x7777);
  const uint16_t sp = cpu.sp;
  CodeHere({0x8F, 0x07});  // POP [BX]
  cpu.Step();
  EXPECT_TRUE(AtHandler(13));
  EXPECT_EQ(StackWord(0), 0);  // #GP(0), pushed below the unchanged SP
  EXPECT_EQ(cpu.sp, sp - 8);
  EXPECT_EQ(Peek16(kStack0Base + sp), 0x7777);
}

// Every stack word an instruction pushes or pops lies inside SS, or the instruction raises
// #SS(0) and changes nothing; in protected mode the offsets of a far return do not wrap at
// 64 KiB. The stack's limit is 0FFFh unless a case gives a full one.
TEST_F(ProtectedModeTest, StackReferencesOutsideSsRaiseStackFaultZero) {
  struct Case {
    const char* name;
    std::initializer_list<uint8_t> code;
    uint16_t sp;
    uint16_t bp;
    bool full_stack;
  };
  const Case cases[] = {
      {"PUSH AX", {0x50}, 0x1001, 0, false},
      {"PUSH ES", {0x06}, 0x1001, 0, false},
      {"PUSHF", {0x9C}, 0x1001, 0, false},
      {"PUSH imm8", {0x6A, 0x01}, 0x1001, 0, false},
      {"PUSH [BX]", {0xFF, 0x37}, 0x1001, 0, false},
      {"CALL rel16", {0xE8, 0x00, 0x00}, 0x1001, 0, false},
      {"ENTER 0,0", {0xC8, 0x00, 0x00, 0x00}, 0x1001, 0, false},
      {"POP AX", {0x58}, 0x0FFF, 0, false},
      {"POP DS", {0x1F}, 0x0FFF, 0, false},
      {"POPF", {0x9D}, 0x0FFF, 0, false},
      {"POP [BX]", {0x8F, 0x07}, 0x0FFF, 0, false},
      {"RET", {0xC3}, 0x0FFF, 0, false},
      {"LEAVE", {0xC9}, 0x0800, 0x0FFF, false},
      {"MOV AX,[BP]", {0x8B, 0x46, 0x00}, 0x0800, 0x0FFF, false},
      {"RETF, CS word past the limit", {0xCB}, 0x0FFE, 0, false},
      {"IRET, FLAGS word past the limit", {0xCF}, 0x0FFC, 0, false},
      {"RETF at FFFEh does not wrap", {0xCB}, 0xFFFE, 0, true},
      {"IRET at FFFCh does not wrap", {0xCF}, 0xFFFC, 0, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RunAtCpl3();
    cpu.ss_cache = CacheOf(kStack3Base, c.full_stack ? 0xFFFF : 0x0FFF, kData3);
    cpu.sp = c.sp;
    cpu.bp = c.bp;
    cpu.bx = 0x0040;
    cpu.ax = 0xAAAA;
    CodeHere(c.code);
    cpu.Step();
    ASSERT_TRUE(AtHandler(12));
    EXPECT_EQ(StackWord(0), 0);       // error code 0: a limit fault names no selector
    EXPECT_EQ(StackWord(1), 0x0200);  // at the instruction
    EXPECT_EQ(StackWord(4), c.sp);    // the outer SP: unchanged
    EXPECT_EQ(cpu.ax, 0xAAAA);
    EXPECT_EQ(cpu.ds, kSelData3);
  }

  // Loading a stack segment that is not present names its selector.
  RunAtCpl3();
  SetGdt(kSelSpare, kStack3Base, 0xFFFF, 0x73);  // writable data, DPL 3, not present
  cpu.ax = kSelSpare | 3;
  CodeHere({0x8E, 0xD0});  // MOV SS,AX
  cpu.Step();
  ASSERT_TRUE(AtHandler(12));
  EXPECT_EQ(StackWord(0), kSelSpare);
}

TEST_F(ProtectedModeTest, LarAndLslFollowThe80286Rules) {
  struct Case {
    const char* name;
    uint8_t access;
    bool lar_visible;
    bool lsl_visible;
  };
  // Seen from CPL 3 with an RPL 3 selector.
  const Case cases[] = {
      {"readable code, DPL 3", 0xFA, true, true},
      {"conforming code, DPL 0", 0x9E, true, true},
      {"expand-down data, DPL 0", 0x94, false, false},
      {"data, DPL 3", 0xF2, true, true},
      {"available TSS, DPL 3", 0xE1, true, true},
      {"call gate, DPL 3", 0xE4, true, false},
      {"task gate, DPL 3", 0xE5, true, false},
      {"interrupt gate, DPL 3", 0xE6, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetGdt(kSelSpare, 0x12345, 0x0ABC, c.access);
    RunAtCpl3();
    cpu.bx = kSelSpare | 3;
    cpu.ax = 0xFFFF;
    cpu.cx = 0xFFFF;
    CodeHere({0x0F, 0x02, 0xC3, 0x0F, 0x03, 0xCB});  // LAR AX,BX; LSL CX,BX
    EXPECT_EQ(StepClocks(), 14u);
    EXPECT_EQ(cpu.zf, c.lar_visible);
    EXPECT_EQ(cpu.ax, c.lar_visible ? c.access << 8 : 0xFFFF);
    cpu.Step();
    EXPECT_EQ(cpu.zf, c.lsl_visible);
    EXPECT_EQ(cpu.cx, c.lsl_visible ? 0x0ABC : 0xFFFF);
  }
  // A visible segment gets its accessed bit in memory.
  EXPECT_EQ(AccessByte(kGdtBase, kSelSpare), 0xE6);
  SetGdt(kSelSpare, 0, 0, 0xFA);
  RunAtCpl3();
  cpu.bx = kSelSpare | 3;
  CodeHere({0x0F, 0x02, 0xC3});
  cpu.Step();
  EXPECT_EQ(cpu.ax, 0xFA00);
  EXPECT_EQ(AccessByte(kGdtBase, kSelSpare), 0xFB);
}

TEST_F(ProtectedModeTest, DescriptorTableAndStatusWordInstructions) {
  // LGDT then SGDT: FFh 00h 00h 10h 20h 30h comes back as FFh 00h 00h 10h 20h FFh.
  const uint8_t pseudo[] = {0xFF, 0x00, 0x00, 0x10, 0x20, 0x30};
  for (unsigned i = 0; i < 6; ++i) Poke8(kData0Base + 0x40 + i, pseudo[i]);
  CodeHere({0x0F, 0x01, 0x16, 0x40, 0x00,    // LGDT [0040h]
            0x0F, 0x01, 0x06, 0x50, 0x00});  // SGDT [0050h]
  EXPECT_EQ(StepClocks(), 1u);
  EXPECT_EQ(cpu.gdtr.base, 0x201000u);
  EXPECT_EQ(cpu.gdtr.limit, 0x00FF);
  cpu.Step();
  const uint8_t stored[] = {0xFF, 0x00, 0x00, 0x10, 0x20, 0xFF};
  for (unsigned i = 0; i < 6; ++i) EXPECT_EQ(Peek8(kData0Base + 0x50 + i), stored[i]);
  cpu.gdtr = CPU286::DescTableReg{kGdtBase, kGdtLimit};

  // LMSW cannot leave protected mode; MP, EM and TS follow the operand.
  cpu.ax = 0x000E;
  CodeHere({0x0F, 0x01, 0xF0});  // LMSW AX
  cpu.Step();
  EXPECT_EQ(cpu.msw, 0xFFFF);
  cpu.ax = 0;
  CodeHere({0x0F, 0x01, 0xF0});
  cpu.Step();
  EXPECT_EQ(cpu.msw, 0xFFF1);

  // LTR marks the TSS busy; STR reads it back.
  SetGdt(kSelSpare, kTss2Base, 0x2B, kAvailableTss);
  cpu.ax = kSelSpare;
  CodeHere({0x0F, 0x00, 0xD8, 0x0F, 0x00, 0xCB});  // LTR AX; STR BX
  cpu.Step();
  cpu.Step();
  EXPECT_EQ(cpu.tr, kSelSpare);
  EXPECT_EQ(cpu.bx, kSelSpare);
  EXPECT_EQ(cpu.tss_cache.base, kTss2Base);
  EXPECT_EQ(AccessByte(kGdtBase, kSelSpare), kBusyTss);
}

// The system instructions run at CPL 0 only, CLI and STI at CPL <= IOPL; otherwise #GP(0) at
// the instruction, which changes nothing.
TEST_F(ProtectedModeTest, PrivilegedInstructionsAtLevelThree) {
  struct Case {
    const char* name;
    std::initializer_list<uint8_t> code;
    uint8_t iopl;
    uint8_t if_before;
    bool faults;
  };
  const Case cases[] = {
      {"HLT", {0xF4}, 3, 1, true},
      {"CLTS", {0x0F, 0x06}, 3, 1, true},
      {"LMSW AX", {0x0F, 0x01, 0xF0}, 3, 1, true},
      {"MSW from AX (0Fh 22h)", {0x0F, 0x22, 0xC0}, 3, 1, true},
      {"LGDT [0040h]", {0x0F, 0x01, 0x16, 0x40, 0x00}, 3, 1, true},
      {"LIDT [0040h]", {0x0F, 0x01, 0x1E, 0x40, 0x00}, 3, 1, true},
      {"LLDT AX", {0x0F, 0x00, 0xD0}, 3, 1, true},
      {"LTR AX", {0x0F, 0x00, 0xD8}, 3, 1, true},
      {"CLI above IOPL", {0xFA}, 0, 1, true},
      {"STI above IOPL", {0xFB}, 2, 0, true},
      {"CLI at IOPL 3", {0xFA}, 3, 1, false},
      {"STI at IOPL 3", {0xFB}, 3, 0, false},
      {"SGDT [0040h] is not privileged", {0x0F, 0x01, 0x06, 0x40, 0x00}, 0, 1, false},
      {"SMSW AX is not privileged", {0x0F, 0x01, 0xE0}, 0, 1, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RunAtCpl3();
    cpu.msw |= kMswTaskSwitched;
    cpu.iopl = c.iopl;
    cpu.if_flag = c.if_before;
    cpu.ax = kSelTss2;
    const uint16_t msw = cpu.msw;
    CodeHere(c.code);
    cpu.Step();
    EXPECT_EQ(AtHandler(13), c.faults);
    if (c.faults) {
      EXPECT_EQ(StackWord(0), 0);
      EXPECT_EQ(StackWord(1), 0x0200);
      EXPECT_EQ(StackWord(3) & 0x0200, c.if_before << 9);
      EXPECT_EQ(cpu.msw, msw);
      EXPECT_EQ(cpu.gdtr.base, kGdtBase);
      EXPECT_EQ(cpu.idtr.base, kIdtBase);
      EXPECT_EQ(cpu.ldtr, kSelLdt);
      EXPECT_EQ(cpu.tr, kSelTss);
      EXPECT_FALSE(cpu.halted);
    } else {
      EXPECT_EQ(cpu.cs, kSelCode3);
    }
  }
  // POPF at CPL 3 with IOPL 0 keeps IF and IOPL, loads NT.
  RunAtCpl3();
  cpu.iopl = 0;
  cpu.if_flag = 0;
  Poke16(cpu.ss_cache.base + cpu.sp, 0x4200 | 0x3000);
  CodeHere({0x9D});
  cpu.Step();
  EXPECT_EQ(cpu.if_flag, 0);
  EXPECT_EQ(cpu.iopl, 0);
  EXPECT_EQ(cpu.nt, 1);
}

TEST_F(ProtectedModeTest, SingleStepTrapThroughTheIdt) {
  struct Case {
    const char* name;
    uint8_t gate_access;
    uint16_t idt_limit;
    bool through_gate;
    uint8_t if_after;
  };
  const Case cases[] = {
      {"trap gate keeps IF", kTrapGate, 0x7FF, true, 1},
      {"interrupt gate clears IF", kInterruptGate, 0x7FF, true, 0},
      {"gate not present: no trap", 0x07, 0x7FF, false, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RunAtCpl0();
    SetIdtGate(1, kSelCode0, kHandlerOffset + 0x10, c.gate_access);
    cpu.idtr.limit = c.idt_limit;
    cpu.tf = 1;
    cpu.if_flag = 1;
    CodeHere({0x90});
    cpu.Step();
    EXPECT_EQ(AtHandler(1), c.through_gate);
    EXPECT_EQ(cpu.if_flag, c.if_after);
    if (!c.through_gate) {
      EXPECT_EQ(cpu.ip, 0x0101);
    }
  }
  // An IDT too short for the gate: the real-mode road through linear 4, PE staying set.
  RunAtCpl0();
  cpu.idtr.limit = 0x0E;
  cpu.tf = 1;
  CodeHere({0x90});
  cpu.Step();
  EXPECT_TRUE(AtRealVector(1));
  EXPECT_EQ(cpu.cs_cache.base, uint32_t{kVectorSegment} << 4);
  EXPECT_TRUE(cpu.msw & 1);
}

TEST_F(ProtectedModeTest, LoadallLoadsTheWholeStateWithoutChecks) {
  CodeHere({0x0F, 0x05});
  Poke16(0x806, 0x0000);                                            // MSW: back to real mode
  Poke16(0x818, 0x0002 | kCf);                                      // FLAGS
  Poke16(0x81A, 0x0000);                                            // IP
  Poke16(0x822, 0x0000);                                            // CS selector
  Poke16(0x834, 0x4321);                                            // AX
  const uint8_t cs_entry[] = {0x00, 0x00, 0x01, 0x9B, 0xFF, 0xFF};  // base 10000h
  for (unsigned i = 0; i < 6; ++i) Poke8(0x83C + i, cs_entry[i]);
  EXPECT_EQ(StepClocks(), 1u);
  EXPECT_EQ(cpu.cs, 0);
  EXPECT_EQ(cpu.ip, 0);
  EXPECT_EQ(cpu.code_base, 0x10000u);
  EXPECT_EQ(cpu.ax, 0x4321);
  EXPECT_EQ(cpu.cf, 1);
  EXPECT_EQ(cpu.msw & 1, 0);
  Poke8(0x10000, 0x40);  // INC AX, fetched at the loaded CS base
  cpu.Step();
  EXPECT_EQ(cpu.ax, 0x4322);
}

TEST_F(ProtectedModeTest, SegmentLoadOutsideTheGdtFaultsAndKeepsTheRegister) {
  cpu.ax = 0x2000 | 3;     // beyond the GDT limit
  CodeHere({0x8E, 0xD8});  // MOV DS,AX
  cpu.Step();
  EXPECT_TRUE(AtHandler(13));
  EXPECT_EQ(StackWord(0), 0x2000);  // the selector without RPL
  EXPECT_EQ(cpu.ds, kSelData0);
}

}  // namespace
}  // namespace quarnix::core::testing
