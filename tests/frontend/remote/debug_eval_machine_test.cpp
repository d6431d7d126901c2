// The machine callbacks of the debugger's expressions against a real machine that has run a
// small ROM (debug_eval_rom.asm) up to its HLT.

#include "frontend/remote/debug_eval_machine.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "frontend/remote/debug_eval.h"
#include "machine/machine.h"
#include "tests/machine/machine_fixture.h"

namespace quarnix::frontend::gui {
namespace {

using json = nlohmann::json;

// The ROM must reach its HLT within this many ticks, and tick_count is expected to equal it.
constexpr uint64_t kTicksRun = 200;
constexpr uint16_t kIdleIp = 0x0048;  // just past the ROM's HLT

class DebugEvalMachineTest : public machine::testing::MachineTest {
 protected:
  void SetUp() override {
    MachineTest::SetUp();
    // The ROM image is named by the QUARNIX_DEBUG_EVAL_ROM macro. The machine is reset and run
    // only after the load succeeds.
    ASSERT_TRUE(machine_->LoadBIOS(std::string(QUARNIX_DEBUG_EVAL_ROM)));
    machine_->Reset();
    machine_->RunTicks(kTicksRun);
    // Every expected register value below is the one at the HLT, so the run must have ended there.
    ASSERT_TRUE(machine_->GetHalted());
    // The hooks are built after the run and read the live machine on each call.
    hooks_ = MachineDebugEvalHooks(*machine_);
  }

  // The value of `expr`, or the request's error text as a JSON string.
  json Eval(const std::string& expr) {
    std::string reply, error;
    // The expression text is spliced in as the value of "expr". A failure comes back as the string
    // "error: <message>", so one json column in the cases can hold either a value or an expected
    // message.
    if (!EvaluateDebugEvalRequest(R"({"expr":)" + expr + "}", hooks_, reply, error)) {
      return "error: " + error;
    }
    // A successful reply is an object, and only its "value" member is compared.
    return json::parse(reply).at("value");
  }

  DebugEvalHooks hooks_;
};

// Register, flag, segment and state names are matched case-insensitively ("CS", "Cycles"). Names
// outside each set fail with a message naming the kind: "eax" is not a register and "af" is not a
// flag.
TEST_F(DebugEvalMachineTest, SymbolsReadTheMachine) {
  struct Case {
    const char* expr;
    json value;
  };
  const Case cases[] = {
      {R"({"reg":"CS"})", 0xF000},
      {R"({"reg":"ip"})", kIdleIp},
      {R"({"reg":"ax"})", 0x1234},
      {R"({"reg":"bx"})", 0x5678},
      {R"({"reg":"cx"})", 0x9ABC},
      {R"({"reg":"dx"})", 0xDEF0},
      {R"({"reg":"sp"})", 0x7000},
      {R"({"reg":"bp"})", 0x3333},
      {R"({"reg":"si"})", 0x1111},
      {R"({"reg":"di"})", 0x2222},
      {R"({"reg":"ds"})", 0x2000},
      {R"({"reg":"es"})", 0x3000},
      {R"({"reg":"ss"})", 0},
      {R"({"reg":"eax"})", "error: unknown register: eax"},
      {R"({"flag":"cf"})", true},
      {R"({"flag":"df"})", true},
      {R"({"flag":"zf"})", true},
      {R"({"flag":"if"})", false},
      {R"({"flag":"tf"})", false},
      {R"({"flag":"nt"})", false},
      {R"({"flag":"af"})", "error: unknown flag: af"},
      {R"({"seg_base":"cs"})", 0xF0000},
      {R"({"seg_base":"ds"})", 0x20000},
      {R"({"seg_base":"es"})", 0x30000},
      {R"({"seg_base":"ss"})", 0},
      {R"({"seg_base":"fs"})", "error: unknown segment base: fs"},
      {R"({"state":"halted"})", true},
      {R"({"state":"protected_mode"})", false},
      {R"({"state":"tick_count"})", kTicksRun},
      {R"({"state":"current_phys"})", 0xF0000 + kIdleIp},
      {R"({"state":"irq_shadow_reason"})", 0},
      {R"({"state":"cpl"})", 0},
      {R"({"state":"nothing"})", "error: unknown state symbol: nothing"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expr);
    EXPECT_EQ(Eval(c.expr), c.value);
  }
  // Cycles and instruction_seq depend on the CPU's timing, so they are checked against the
  // machine's own state rather than fixed numbers. last_phys is last_cs * 16 + last_ip.
  const core::CPUState cpu = machine_->GetCPUState();
  EXPECT_EQ(Eval(R"({"state":"Cycles"})"), cpu.cycles);
  EXPECT_EQ(Eval(R"({"state":"instruction_seq"})"), cpu.instruction_seq);
  EXPECT_EQ(Eval(R"({"state":"last_phys"})"), uint64_t{cpu.last_cs} * 16 + cpu.last_ip);
  EXPECT_EQ(Eval(R"({"state":"msw"})"), machine_->GetCpuMsw());
}

// Every documented symbol resolves, with the kind of value it is documented to have.
TEST_F(DebugEvalMachineTest, EveryListedSymbolResolves) {
  // Each state name must come back as a boolean or as an unsigned number. A signed or floating
  // result fails the kind check even when its value is right.
  const std::vector<std::string> booleans = {"last_fault_shutdown",
                                             "last_fault_delivery_failed",
                                             "protected_mode",
                                             "a20_enabled",
                                             "halted",
                                             "pit_enabled",
                                             "pit_output"};
  const std::vector<std::string> numbers = {"instruction_seq",
                                            "cycles",
                                            "irq_count",
                                            "pending_irq_count",
                                            "last_irq",
                                            "sw_int_count",
                                            "last_sw_int_vector",
                                            "last_sw_int_return_seq",
                                            "last_sw_int_return_vector",
                                            "fault_count",
                                            "last_fault_vector",
                                            "last_opcode",
                                            "last_cs",
                                            "last_ip",
                                            "current_phys",
                                            "last_phys",
                                            "msw",
                                            "iopl",
                                            "cpl",
                                            "irq_shadow",
                                            "irq_shadow_reason",
                                            "tick_count",
                                            "pit_mode",
                                            "pit_reload",
                                            "pit_counter",
                                            "pit_phase_ticks_left",
                                            "pic_master_mask",
                                            "pic_master_irr",
                                            "pic_master_isr",
                                            "pic_slave_mask",
                                            "pic_slave_irr",
                                            "pic_slave_isr",
                                            "int13_calls",
                                            "int13_fails",
                                            "port61",
                                            "kbc_status",
                                            "kbc_command_byte",
                                            "kbc_output_port",
                                            "kbc_queue_count"};
  for (const auto& name : booleans) {
    SCOPED_TRACE(name);
    EXPECT_TRUE(Eval(R"({"state":")" + name + R"("})").is_boolean());
  }
  for (const auto& name : numbers) {
    SCOPED_TRACE(name);
    EXPECT_TRUE(Eval(R"({"state":")" + name + R"("})").is_number_unsigned());
  }
  for (const char* flag : {"zf", "cf", "of", "sf", "if", "pf", "df", "tf", "nt"}) {
    SCOPED_TRACE(flag);
    EXPECT_TRUE(Eval(R"({"flag":")" + std::string(flag) + R"("})").is_boolean());
  }
}

TEST_F(DebugEvalMachineTest, MemoryReadsGuestRamAsStored) {
  // The ROM stored BEEFh at ds:16, and u16 gives it back as that number.
  EXPECT_EQ(Eval(R"({"mem":{"segment":"ds","offset":16,"format":"u16"}})"), 0xBEEF);
  // Hex gives each stored byte as two upper-case digits in address order.
  EXPECT_EQ(Eval(R"({"mem":{"segment":"es","size":4,"format":"hex"}})"), "4869E900");
  // Bytes of 80h and above come back as the characters of the same number.
  EXPECT_EQ(Eval(R"({"mem":{"segment":"es","size":4,"format":"ascii"}})"),
            std::string("Hi\xC3\xA9") + '\0');
  // The offset may itself be an expression, here the IP register, so the bytes read are those just
  // past the HLT.
  const json at_ip = Eval(R"({"mem":{"segment":"cs","offset":{"reg":"ip"},"format":"bytes",)"
                          R"("size":4}})");
  ASSERT_TRUE(at_ip.is_array());
  for (uint32_t i = 0; i < 4; ++i) {
    EXPECT_EQ(at_ip[i], machine_->ReadMemory(0xF0000 + kIdleIp + i)) << i;
  }
  // Beyond the 1 MiB of RAM reads FFh; the text screen's address gives the RAM byte there,
  // not the video memory the ROM wrote.
  EXPECT_EQ(Eval(R"({"mem":{"address":1048576}})"), 0xFF);
  EXPECT_EQ(machine_->GetVgaTextVram()[0], 'Q');
  EXPECT_EQ(Eval(R"({"mem":{"address":753664}})"), 0);
}

// An expression reads everything it can and leaves the machine as it was.
TEST_F(DebugEvalMachineTest, EvaluationLeavesTheMachineUntouched) {
  // The snapshot covers the whole 1 MiB of RAM, the 13 registers, the counters, the PIC's IRR, the
  // KBC status and the first text cell. Any change an evaluation made to these would show up when
  // the two snapshots are compared.
  const auto snapshot = [&] {
    std::vector<uint32_t> state;
    for (uint32_t a = 0; a < 0x100000; ++a) state.push_back(machine_->ReadMemory(a));
    for (int r = 0; r < 13; ++r) state.push_back(static_cast<uint32_t>(machine_->GetRegister(r)));
    const core::CPUState cpu = machine_->GetCPUState();
    state.push_back(static_cast<uint32_t>(cpu.instruction_seq));
    state.push_back(static_cast<uint32_t>(cpu.cycles));
    state.push_back(static_cast<uint32_t>(machine_->tick_count));
    state.push_back(machine_->GetPicIRR());
    state.push_back(machine_->GetKbcStatus());
    state.push_back(machine_->GetVgaTextVram()[0]);
    return state;
  };
  const auto before = snapshot();
  // The loop reads all of RAM in sixteen 64 KiB chunks, each within the default max_bytes of
  // 65536. The request then reads the text area and the port, KBC and PIT states. The value of the
  // whole do is its last form, a physical address.
  const json value = Eval(R"({"do":[
      {"set":"a","value":0},
      {"while":{"op":"lt","args":[{"var":"a"},1048576]},"do":[
        {"mem":{"address":{"var":"a"},"size":65536,"format":"hex"}},
        {"set":"a","value":{"op":"add","args":[{"var":"a"},65536]}}]},
      {"mem":{"address":753664,"size":4000,"format":"ascii"}},
      {"state":"port61"},{"state":"kbc_status"},{"state":"pit_counter"},
      {"phys":{"segment":"ss","offset":{"reg":"sp"}}}]})");
  ASSERT_TRUE(value.is_number()) << value;
  EXPECT_EQ(snapshot(), before);
}

}  // namespace
}  // namespace quarnix::frontend::gui
