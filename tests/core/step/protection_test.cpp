// The protection rules of the 80286 as instructions meet them: segment types of memory
// operands, targets beyond the CS limit, call gates reached by JMP and their inner stacks,
// returns to a more privileged level, LLDT and LTR, the LDT and its entry 0, and shutdowns.

#include "tests/core/step/step_fixture.h"

namespace quarnix::core::testing {
namespace {

constexpr uint8_t kReadOnlyData0 = 0x91;
constexpr uint8_t kExecuteOnly0 = 0x99;
constexpr uint16_t kSelCode1 = 0x68;   // DPL 1 code, for a gate whose inner stack is level 1
constexpr uint16_t kSelSpare2 = 0x70;  // a second free GDT entry

class ProtectionTest : public StepTest {
 protected:
  ProtectionTest() { EnterProtectedMode(); }

  void CodeHere(std::initializer_list<uint8_t> bytes) { CodeAt(cpu.code_base + cpu.ip, bytes); }

  // The CPU at the handler of `vector` with this error code, pushed for the instruction at
  // `ip` of the level-0 code.
  void ExpectFault(uint8_t vector, uint16_t error_code, uint16_t ip) {
    ASSERT_TRUE(AtHandler(vector));
    EXPECT_EQ(StackWord(0), error_code);
    EXPECT_EQ(StackWord(1), ip);
  }
};

// Only writable data takes a write, and only execute-only code refuses a read, through any
// segment register; a read-modify-write faults before it changes anything, flags included.
TEST_F(ProtectionTest, MemoryOperandsFollowTheSegmentType) {
  struct Case {
    const char* name;
    std::initializer_list<uint8_t> code;
    uint8_t ds_access;
    uint8_t cs_access;
    bool faults;
  };
  const Case cases[] = {
      {"MOV [BX],AX to read-only data", {0x89, 0x07}, kReadOnlyData0, kCode0, true},
      {"ADD [BX],AX to read-only data", {0x01, 0x07}, kReadOnlyData0, kCode0, true},
      {"INC BYTE [BX] in read-only data", {0xFE, 0x07}, kReadOnlyData0, kCode0, true},
      {"SHL WORD [BX],1 in read-only data", {0xD1, 0x27}, kReadOnlyData0, kCode0, true},
      {"XCHG [BX],AX with read-only data", {0x87, 0x07}, kReadOnlyData0, kCode0, true},
      {"MOV BYTE [BX],5 to read-only data", {0xC6, 0x07, 0x05}, kReadOnlyData0, kCode0, true},
      {"POP [BX] to read-only data", {0x8F, 0x07}, kReadOnlyData0, kCode0, true},
      {"STOSB to a read-only ES", {0xAA}, kReadOnlyData0, kCode0, true},
      {"MOVSB to a read-only ES", {0xA4}, kReadOnlyData0, kCode0, true},
      {"SGDT [BX] to read-only data", {0x0F, 0x01, 0x07}, kReadOnlyData0, kCode0, true},
      {"MOV [BX],AX to readable code", {0x89, 0x07}, kCode0, kCode0, true},
      {"MOV CS:[BX],AX inside the limit", {0x2E, 0x89, 0x07}, kData0, kCode0, true},
      {"MOV AX,CS:[BX] from execute-only code", {0x2E, 0x8B, 0x07}, kData0, kExecuteOnly0, true},
      {"LES AX,[BX] from execute-only code", {0xC4, 0x07}, kExecuteOnly0, kCode0, true},
      {"CMP [BX],AX reads read-only data", {0x39, 0x07}, kReadOnlyData0, kCode0, false},
      {"CMPSB reads a read-only ES", {0xA6}, kReadOnlyData0, kCode0, false},
      {"MOV AX,CS:[BX] from readable code", {0x2E, 0x8B, 0x07}, kData0, kCode0, false},
      {"MOV AX,[BX] from readable code", {0x8B, 0x07}, kCode0, kCode0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RunAtCpl0();
    cpu.LoadCodeSegment(kSelCode0, CacheOf(kCode0Base, 0xFFFF, c.cs_access), 0);
    cpu.ds_cache = cpu.es_cache = CacheOf(kData0Base, 0xFFFF, c.ds_access);
    cpu.bx = cpu.si = cpu.di = 0x0040;
    cpu.ax = 0x1234;
    Poke16(kData0Base + 0x40, 0x8001);
    Poke16(cpu.ss_cache.base + cpu.sp, 0x5555);
    cpu.cf = 1;
    const uint16_t sp = cpu.sp;
    CodeHere(c.code);
    cpu.Step();
    if (!c.faults) {
      EXPECT_FALSE(AtHandler(13));
      continue;
    }
    ExpectFault(13, 0, 0x0100);
    EXPECT_EQ(cpu.sp, sp - 8);
    EXPECT_EQ(Peek16(kData0Base + 0x40), 0x8001);
    EXPECT_EQ(cpu.ax, 0x1234);
    EXPECT_EQ(cpu.di, 0x0040);
    EXPECT_EQ(StackWord(3) & kCf, kCf);  // the pushed FLAGS: unchanged by the faulting ADD
  }
}

// A jump, call or return whose target lies beyond the CS limit faults at itself, before it
// pushes, pops or counts anything. The code segment's limit is 0FFFh; the code runs at 0FC0h.
TEST_F(ProtectionTest, TransfersBeyondTheCodeLimitFaultAtTheTransfer) {
  struct Case {
    const char* name;
    std::initializer_list<uint8_t> code;
    bool faults;
  };
  SetGdt(kSelSpare, kCode0Base, 0x0FFF, kCode0);
  SetGateAt(kGdtBase + kSelSpare2, kSelSpare, 0x1000, 0x84);  // call gate to offset 1000h
  const Case cases[] = {
      {"JMP rel16", {0xE9, 0x3D, 0x00}, true},  // 0FC3h + 3Dh = 1000h
      {"JMP rel16 to the limit", {0xE9, 0x3C, 0x00}, false},
      {"JMP rel8", {0xEB, 0x7F}, true},
      {"JZ rel8", {0x74, 0x7F}, true},
      {"LOOP", {0xE2, 0x7F}, true},
      {"CALL rel16", {0xE8, 0x3D, 0x00}, true},
      {"CALL [BX]", {0xFF, 0x17}, true},
      {"JMP [BX]", {0xFF, 0x27}, true},
      {"RET", {0xC3}, true},
      {"JMP FAR", {0xEA, 0x00, 0x10, kSelSpare, 0x00}, true},
      {"CALL FAR", {0x9A, 0x00, 0x10, kSelSpare, 0x00}, true},
      {"JMP FAR through a call gate", {0xEA, 0x00, 0x00, kSelSpare2, 0x00}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RunAtCpl0();
    cpu.LoadCodeSegment(kSelSpare, CacheOf(kCode0Base, 0x0FFF, kCode0), 0);
    cpu.ip = 0x0FC0;
    cpu.zf = 1;
    cpu.cx = 2;
    cpu.bx = 0x0040;
    Poke16(kData0Base + 0x40, 0x1000);
    Poke16(cpu.ss_cache.base + cpu.sp, 0x1000);
    const uint16_t sp = cpu.sp;
    CodeHere(c.code);
    cpu.Step();
    if (!c.faults) {
      EXPECT_EQ(cpu.ip, 0x0FFF);
      continue;
    }
    ASSERT_TRUE(AtHandler(13));
    EXPECT_EQ(StackWord(0), 0);
    EXPECT_EQ(StackWord(1), 0x0FC0);
    EXPECT_EQ(StackWord(2), kSelSpare);
    EXPECT_EQ(cpu.sp, sp - 8);  // only the fault's frame
    EXPECT_EQ(cpu.cx, 2);
  }
}

// JMP through a call gate stays on the CPL: the target runs at the same level (also a
// conforming one of a more privileged DPL) with nothing pushed.
TEST_F(ProtectionTest, JmpThroughACallGateRunsAtTheSameLevel) {
  struct Case {
    const char* name;
    uint16_t target;
    uint16_t new_cs;
  };
  const Case cases[] = {
      {"DPL 3 code", kSelCode3, kSelCode3},
      {"conforming DPL 0 code", kSelConforming0, kSelConforming0 | 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetGateAt(kGdtBase + kSelSpare, c.target, 0x0300, 0xE4);  // call gate, DPL 3
    RunAtCpl3();
    const uint16_t sp = cpu.sp;
    const uint16_t top = StackWord(0);
    CodeHere({0xEA, 0x00, 0x00, kSelSpare | 3, 0x00});
    cpu.Step();
    EXPECT_EQ(cpu.cs, c.new_cs);
    EXPECT_EQ(cpu.ip, 0x0300);
    EXPECT_EQ(cpu.CurrentCpl(), 3);
    EXPECT_EQ(cpu.ss, kSelStack3);
    EXPECT_EQ(cpu.sp, sp);
    EXPECT_EQ(StackWord(0), top);
    EXPECT_EQ(cpu.state().fault_count, 0u);
  }
}

// CALL through a gate to a more privileged level takes its stack from the TSS slot of that
// level; an unusable one raises #TS (with the SS selector, or 0 for a null one), one not
// present #SS(selector), and the CALL changes nothing.
TEST_F(ProtectionTest, CallGateToAnInnerLevelChecksTheNewStack) {
  struct Case {
    const char* name;
    uint16_t new_ss;
    uint8_t stack_access;  // of the descriptor at kSelSpare2
    uint8_t vector;
    uint16_t error_code;
  };
  const Case cases[] = {
      {"null SS", 0x0000, 0xB3, 10, 0},
      {"SS beyond the GDT", 0x2001, 0xB3, 10, 0x2000},
      {"SS with RPL 3", kSelSpare2 | 3, 0xB3, 10, kSelSpare2},
      {"SS of DPL 0", kSelSpare2 | 1, kData0, 10, kSelSpare2},
      {"SS read-only", kSelSpare2 | 1, 0xB1, 10, kSelSpare2},
      {"SS is code", kSelSpare2 | 1, 0xBB, 10, kSelSpare2},
      {"SS not present", kSelSpare2 | 1, 0x33, 12, kSelSpare2},
  };
  SetGdt(kSelCode1, kCode0Base, 0xFFFF, 0xBB);               // code, DPL 1
  SetGateAt(kGdtBase + kSelSpare, kSelCode1, 0x0300, 0xE4);  // call gate, DPL 3
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetGdt(kSelSpare2, kStack0Base, 0xFFFF, c.stack_access);
    Poke16(kTssBase + 6, 0x0F00);    // SP1
    Poke16(kTssBase + 8, c.new_ss);  // SS1
    RunAtCpl3();
    const uint16_t sp = cpu.sp;
    CodeHere({0x9A, 0x00, 0x00, kSelSpare | 3, 0x00});
    cpu.Step();
    // Delivered to level 0 on the stack of slot 0: the CALL's outer stack is untouched.
    ASSERT_TRUE(AtHandler(c.vector));
    EXPECT_EQ(StackWord(0), c.error_code);
    EXPECT_EQ(StackWord(1), 0x0200);
    EXPECT_EQ(StackWord(2), kSelCode3);
    EXPECT_EQ(StackWord(4), sp);
    EXPECT_EQ(StackWord(5), kSelStack3);
  }
}

// RETF and IRET never go to a more privileged level: a popped CS whose RPL is below the CPL
// raises #GP(selector), also for a conforming segment.
TEST_F(ProtectionTest, ReturnToAMorePrivilegedLevelFaults) {
  struct Case {
    const char* name;
    uint8_t opcode;
    uint16_t popped_cs;
  };
  const Case cases[] = {
      {"RETF to conforming code with RPL 0", 0xCB, kSelConforming0},
      {"IRET to conforming code with RPL 0", 0xCF, kSelConforming0},
      {"RETF to conforming code with RPL 2", 0xCB, kSelConforming0 | 2},
      {"RETF to DPL 0 code", 0xCB, kSelCode0},
      {"IRET to DPL 0 code", 0xCF, kSelCode0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RunAtCpl3();
    Poke16(cpu.ss_cache.base + cpu.sp, 0x0400);
    Poke16(cpu.ss_cache.base + cpu.sp + 2, c.popped_cs);
    Poke16(cpu.ss_cache.base + cpu.sp + 4, 0x0202);
    const uint16_t sp = cpu.sp;
    CodeHere({c.opcode});
    cpu.Step();
    ASSERT_TRUE(AtHandler(13));
    EXPECT_EQ(StackWord(0), c.popped_cs & 0xFFFC);
    EXPECT_EQ(StackWord(1), 0x0200);
    EXPECT_EQ(StackWord(4), sp);
  }
}

// LLDT takes an LDT descriptor of the GDT, LTR an available TSS of the GDT (and marks it
// busy); anything else raises #GP(selector) (#GP(0) for a null LTR), a descriptor not present
// #NP(selector), and the register keeps its value.
TEST_F(ProtectionTest, LldtAndLtrCheckTheirDescriptor) {
  struct Case {
    const char* name;
    bool ltr;
    uint16_t selector;
    uint8_t access;  // of the descriptor at kSelSpare
    uint8_t vector;  // 0: loads
    uint16_t error_code;
  };
  const Case cases[] = {
      {"LLDT of an LDT selector", false, kSelSpare | 4, kLdtDescriptor, 13, kSelSpare | 4},
      {"LLDT beyond the GDT", false, 0x2000, kLdtDescriptor, 13, 0x2000},
      {"LLDT of a TSS", false, kSelSpare, kAvailableTss, 13, kSelSpare},
      {"LLDT of a data segment", false, kSelSpare, kData0, 13, kSelSpare},
      {"LLDT not present", false, kSelSpare, 0x02, 11, kSelSpare},
      {"LLDT of an LDT", false, kSelSpare, kLdtDescriptor, 0, 0},
      {"LTR null", true, 0x0003, kAvailableTss, 13, 0},
      {"LTR of an LDT selector", true, kSelSpare | 4, kAvailableTss, 13, kSelSpare | 4},
      {"LTR of a busy TSS", true, kSelSpare, kBusyTss, 13, kSelSpare},
      {"LTR of an LDT", true, kSelSpare, kLdtDescriptor, 13, kSelSpare},
      {"LTR not present", true, kSelSpare, 0x01, 11, kSelSpare},
      {"LTR of an available TSS", true, kSelSpare, kAvailableTss, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RunAtCpl0();
    cpu.ldtr = kSelLdt;
    cpu.ldt_cache = CPU286::DescTableReg{kLdtBase, 0xFF};
    cpu.tr = kSelTss;
    cpu.tss_cache = CPU286::DescTableReg{kTssBase, 0x2B};
    SetGdt(kSelSpare, kTss2Base, 0x2B, c.access);
    cpu.ax = c.selector;
    CodeHere({0x0F, 0x00, static_cast<uint8_t>(c.ltr ? 0xD8 : 0xD0)});
    cpu.Step();
    if (c.vector == 0) {
      EXPECT_EQ(c.ltr ? cpu.tr : cpu.ldtr, c.selector);
      EXPECT_EQ(c.ltr ? cpu.tss_cache.base : cpu.ldt_cache.base, kTss2Base);
      if (c.ltr) {
        EXPECT_EQ(AccessByte(kGdtBase, kSelSpare), kBusyTss);
      }
      continue;
    }
    ExpectFault(c.vector, c.error_code, 0x0100);
    EXPECT_EQ(cpu.ldtr, kSelLdt);
    EXPECT_EQ(cpu.tr, kSelTss);
    EXPECT_EQ(AccessByte(kGdtBase, kSelSpare), c.access);
  }
}

// Only GDT entry 0 is the null selector: LDT entry 0 is a descriptor like any other. After
// LLDT with a null selector nothing goes through the LDT: a load raises #GP(selector), LAR,
// LSL, VERR and VERW clear ZF.
TEST_F(ProtectionTest, LdtEntryZeroAndTheNullLdt) {
  SetDescriptor(kLdtBase, 0x0004, kData0Base + 0x1000, 0xFFFF, kData0);
  Poke16(kData0Base + 0x1010, 0xBEEF);
  cpu.ax = 0x0004;
  CodeHere({0x8E, 0xD8, 0x8B, 0x1E, 0x10, 0x00});  // MOV DS,AX; MOV BX,[0010h]
  cpu.Step();
  cpu.Step();
  EXPECT_EQ(cpu.ds, 0x0004);
  EXPECT_EQ(cpu.bx, 0xBEEF);

  struct Case {
    const char* name;
    std::initializer_list<uint8_t> code;
  };
  const Case cases[] = {
      {"MOV DS,AX", {0x8E, 0xD8}},
      {"MOV ES,AX", {0x8E, 0xC0}},
      {"JMP FAR", {0xEA, 0x00, 0x00, 0x0C, 0x00}},
      {"LAR BX,AX", {0x0F, 0x02, 0xD8}},
      {"LSL BX,AX", {0x0F, 0x03, 0xD8}},
      {"VERR AX", {0x0F, 0x00, 0xE0}},
      {"VERW AX", {0x0F, 0x00, 0xE8}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RunAtCpl0();
    cpu.ax = 0;
    CodeHere({0x0F, 0x00, 0xD0});  // LLDT AX
    cpu.Step();
    EXPECT_EQ(cpu.ldtr, 0);
    cpu.ax = 0x000C;
    cpu.bx = 0x1111;
    cpu.zf = 1;
    const uint64_t faults = cpu.state().fault_count;
    CodeHere(c.code);
    cpu.Step();
    if (c.code.size() == 3) {  // the non-faulting four
      EXPECT_EQ(cpu.zf, 0);
      EXPECT_EQ(cpu.bx, 0x1111);
      EXPECT_EQ(cpu.state().fault_count, faults);
      continue;
    }
    ExpectFault(13, 0x000C, 0x0103);
    EXPECT_EQ(cpu.ds, kSelData0);
    EXPECT_EQ(cpu.es, kSelData0);
  }
}

// A shutdown inside a step ends the step: an INT whose delivery and double fault fail with TF
// set restarts at F000:FFF0 (the BIOS warm-restart flag is set) without the single-step trap
// and without the step's clocks. Protected mode: the IDT has no gates; real mode: its limit
// holds no vector.
TEST_F(ProtectionTest, ShutdownEndsTheStepWithoutTrapOrClocks) {
  for (const bool protected_mode : {true, false}) {
    SCOPED_TRACE(protected_mode ? "protected mode" : "real mode");
    EnterProtectedMode();
    if (!protected_mode) {
      cpu.msw = 0xFFF0;
      Restart();
    }
    cpu.idtr.limit = 0;
    Poke16(0x472, 0x1234);
    cpu.tf = 1;
    CodeHere({0xCC});  // INT 3
    EXPECT_EQ(StepClocks(), 0u);
    EXPECT_TRUE(cpu.state().last_fault_shutdown);
    EXPECT_EQ(cpu.cs, 0xF000);
    EXPECT_EQ(cpu.ip, 0xFFF0);
    EXPECT_EQ(cpu.msw & 1, 0);
    EXPECT_EQ(cpu.CurrentCpl(), 0);
  }
}

// In real mode the IDT limit applies to the vector table: a vector beyond it raises exception
// 8 through the table, and vector 8 beyond it shuts the processor down (here it halts: no
// BIOS restart convention is set).
TEST_F(ProtectionTest, RealModeVectorsBeyondTheIdtLimit) {
  struct Case {
    const char* name;
    uint16_t limit;
    bool external;      // an external interrupt of vector 21h instead of INT 21h
    uint8_t delivered;  // the vector whose handler runs; 0: shutdown
  };
  const Case cases[] = {
      {"limit 87h holds vector 21h", 0x87, false, 0x21},
      {"limit 86h: vector 8", 0x86, false, 8},
      {"limit 23h: external interrupt becomes vector 8", 0x23, true, 8},
      {"limit 22h: shutdown", 0x22, false, 0},
      {"limit 0: shutdown", 0x0000, true, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    cpu.Reset();
    Restart();
    cpu.idtr = CPU286::DescTableReg{0, c.limit};
    cpu.if_flag = 1;
    if (c.external) {
      Code({0x90});
      cpu.InjectInterrupt(0x21);
    } else {
      Code({0xCD, 0x21});
    }
    cpu.Step();
    if (c.delivered == 0) {
      EXPECT_TRUE(cpu.halted);
      EXPECT_TRUE(cpu.state().last_fault_shutdown);
      continue;
    }
    EXPECT_TRUE(AtRealVector(c.delivered));
    EXPECT_EQ(StackWord(1), kCodeSegment);
  }
}

}  // namespace
}  // namespace quarnix::core::testing
