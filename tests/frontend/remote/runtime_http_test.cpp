// The debugger's operations over HTTP against a real machine running runtime_http_rom.asm (its
// addresses come from nasm's listing), with the emulation thread running and this thread in the
// GUI thread's part.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>
#include <vector>

#include "core/memory.h"
#include "frontend/remote/debug_eval.h"
#include "tests/frontend/remote/runtime_http_fixture.h"
#include "tests/machine/freedos_boot.h"

namespace quarnix::frontend::gui::testing {
namespace {

namespace fs = std::filesystem;

// Formats addresses and offsets the way replies spell them: the fixed-width hex from Hex24 or Hex4
// with a 0x prefix.
std::string Hex24Text(uint32_t value) { return "0x" + Hex24(value); }
std::string Hex4Text(uint16_t value) { return "0x" + Hex4(value); }

// Lists member names in order. json is ordered_json, so the comparisons below check the exact
// order in which replies write their members.
std::vector<std::string> Keys(const json& object) {
  std::vector<std::string> keys;
  for (const auto& item : object.items()) keys.push_back(item.key());
  return keys;
}

// ---- execution control through the bridge ----

TEST_F(RemoteRuntimeTest, ExecutionControlRequestsGoThroughTheBridge) {
  StartMachine();
  Pause();
  const uint64_t paused_at = Ticks();
  // Pumps for 30 ms whatever the result, giving the paused machine time in which it would tick had
  // the pause not held.
  ASSERT_TRUE(PumpUntil([&] { return false; }, 30ms) || true);
  EXPECT_EQ(Ticks(), paused_at) << "the machine ran while paused";

  // Steps run while paused, and add up.
  EXPECT_EQ(Post("/api/v1/dbg/step?count=5").text, R"({"ok":true,"accepted":true})");
  // This step request is sent without pumping, yet is accepted at once. The 5 and 7 steps both run
  // once pumping resumes, giving 12 ticks from the pause at one tick per step.
  ASSERT_EQ(Send("POST", "/api/v1/dbg/step?count=7").status, 202);
  ASSERT_TRUE(PumpUntil([&] { return Ticks() == paused_at + 12; })) << Ticks() - paused_at;

  // Each first request takes a slot on the bridge. Nothing is pumped between the two requests, so
  // the second is refused, either for a busy slot or for its own invalid value.
  struct Case {
    const char* name;
    const char* first;   // sent before the GUI thread takes anything
    const char* second;
    int second_status;
    const char* second_error;
  };
  const Case cases[] = {
      {"pause then continue", "/api/v1/gdb/pause", "/api/v1/gdb/continue", 409,
       "execution command slot busy"},
      {"two speeds", "/api/v1/cpu/target-mhz?value=33.3337", "/api/v1/cpu/target-mhz?value=10",
       409, "cpu target mhz slot busy"},
      {"two font modes", "/api/v1/frontend/font-mode?mode=pixel",
       "/api/v1/frontend/font-mode?mode=pixel", 409, "font mode slot busy"},
      {"a TrueType font while the pixel font is in use", "/api/v1/dbg/step?count=1",
       "/api/v1/frontend/font-mode?mode=ttf", 409,
       "switching between the pixel font and TrueType fonts takes effect only after a restart"},
      {"font mode in capitals", "/api/v1/dbg/step?count=1", "/api/v1/frontend/font-mode?mode=TTF",
       409, "unsupported mode"},
      {"custom font mode", "/api/v1/dbg/step?count=1",
       "/api/v1/frontend/font-mode?mode=ttf-custom", 409, "unsupported mode"},
      {"too many steps", "/api/v1/dbg/step?count=1000", "/api/v1/dbg/step?count=1000001", 409,
       "count must be in range 1..1000000"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Send("POST", c.first).status, 202);
    const Reply second = Send("POST", c.second);
    EXPECT_EQ(second.status, c.second_status);
    EXPECT_EQ(second.body.value("error", ""), c.second_error);
    // Pumping empties the slots, so the next case starts with them free.
    Pump();
  }
  // The speed request was taken: 33.3337 MHz in thousandths.
  EXPECT_DOUBLE_EQ(target_mhz_, 33.333);
  EXPECT_FALSE(uncapped_);

  // The breakpoint queue holds 64 toggles until the GUI thread takes them.
  for (int i = 0; i < 64; ++i) {
    const Reply toggle = Send("POST", "/api/v1/dbg/breakpoint/toggle?address=0x12345");
    ASSERT_EQ(toggle.status, 202);
    // Each accepted toggle reports the places left in the queue: 63 after the first toggle and 0
    // after the 64th.
    EXPECT_EQ(toggle.body["breakpoint_queue_free"], 63 - i);
  }
  EXPECT_EQ(Send("POST", "/api/v1/dbg/breakpoint/toggle?address=0x12345").body["error"],
            "breakpoint toggle queue full");
  Pump();  // 64 toggles of one address leave the set as it was
  EXPECT_TRUE(control_.breakpoints.empty());

  Continue();
  const uint64_t resumed_at = Ticks();
  // After continuing, the machine must run past 10000 more ticks within PumpUntil's default 30 s.
  EXPECT_TRUE(PumpUntil([&] { return Ticks() > resumed_at + 10000; }));
}

// Steps that wait are bounded (each runs a tick, paused or not), a pause drops them, and while
// they wait or run the machine is not reported paused.
TEST_F(RemoteRuntimeTest, QueuedStepsAreBoundedAndAPauseDropsThem) {
  StartMachine();
  Pause();
  const uint64_t paused_at = Ticks();
  // Nothing is taken from the bridge while this thread does not pump.
  EXPECT_EQ(Send("POST", "/api/v1/dbg/step?count=999999").status, 202);
  EXPECT_EQ(Send("POST", "/api/v1/dbg/step?count=1").status, 202);
  // The 999999 and 1 steps already fill the 1000000 places, so one more step is refused.
  const Reply refused = Send("POST", "/api/v1/dbg/step?count=1");
  EXPECT_EQ(refused.status, 409);
  EXPECT_EQ(refused.body["error"], "too many steps waiting: at most 1000000 may wait");
  // The pause is taken with the waiting steps on the next pump and drops them, so no tick runs
  // over 200 ms of pumping.
  EXPECT_EQ(Send("POST", "/api/v1/gdb/pause").status, 202);
  ASSERT_TRUE(PumpUntil([&] { return false; }, 200ms) || true);
  EXPECT_EQ(Ticks(), paused_at) << "steps queued before the pause ran";

  // Steps handed on to the emulation thread: with the thread stopped they stay queued, and the
  // machine is reported running until a pause drops them.
  control_.stop = true;
  emulation_.join();
  // With the thread joined, nothing consumes pending_steps, so the ten steps set here stay there.
  control_.pending_steps = 10;
  // Pending steps make the machine report as running, although it was paused.
  EXPECT_EQ(Get("/api/v1/cpu/dbg/state").body["paused"], false);
  EXPECT_EQ(Post("/api/v1/dbg/snapshot").body["paused"], false);
  // The limit counts steps already pending: 10 + 999991 = 1000001 is refused, and 10 + 999990 =
  // 1000000 is accepted.
  EXPECT_EQ(Post("/api/v1/dbg/step?count=999991").status, 409);
  EXPECT_EQ(Post("/api/v1/dbg/step?count=999990").status, 202);
  // The pause empties the pending count, after which the state route reports the machine paused
  // again.
  EXPECT_EQ(Post("/api/v1/gdb/pause").status, 202);
  EXPECT_EQ(control_.pending_steps.load(), 0u);
  EXPECT_EQ(Get("/api/v1/cpu/dbg/state").body["paused"], true);
}

// ---- stepping and run-until ----

TEST_F(RemoteRuntimeTest, StepRetiredLandsOnTheNextListedInstruction) {
  StartMachine();
  Pause();
  // Runs to main first, so the cases below start from a known instruction wherever the pause
  // caught the ROM.
  ASSERT_EQ(Post("/api/v1/dbg/run-until?address=" + std::to_string(At("main"))).body["stop_reason"],
            "address");
  struct Case {
    int count;
    const char* from;
    const char* to;
    uint8_t opcode;  // of the last instruction started
  };
  // Each case starts where the one before ended, so their order is fixed. count is the number of
  // instructions retired, and since each takes one tick here, ticks equals count.
  const Case cases[] = {
      {1, "main", "read_port", 0xFF},
      {2, "read_port", "int60", 0xCD},       // IN, then INT into the handler
      {1, "int60", "load_count", 0xCF},      // IRET back
      {2, "load_count", "rep_store", 0xBF},  // MOV CX, 4 and MOV DI
      {4, "rep_store", "jump_back", 0xAA},   // REP STOSB, one instruction per iteration
      {1, "jump_back", "main", 0xEB},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.from);
    const Reply r = Post("/api/v1/dbg/step-retired?count=" + std::to_string(c.count));
    ASSERT_EQ(r.status, 200) << r.text;
    EXPECT_EQ(Keys(r.body),
              (std::vector<std::string>{"ok", "completed", "retired_requested",
                                        "retired_completed", "ticks", "instruction_seq",
                                        "stop_reason", "final_phys", "cs", "ip", "last"}));
    EXPECT_EQ(r.body["completed"], true);
    EXPECT_EQ(r.body["retired_requested"], c.count);
    EXPECT_EQ(r.body["retired_completed"], c.count);
    EXPECT_EQ(r.body["ticks"], c.count);
    EXPECT_EQ(r.body["stop_reason"], "count");
    // With CS at 0xF000 the segment base is kRomBase, so ip is the label's address less 0xF0000.
    EXPECT_EQ(r.body["final_phys"], Hex24Text(At(c.to)));
    EXPECT_EQ(r.body["cs"], "0xF000");
    EXPECT_EQ(r.body["ip"], Hex4Text(static_cast<uint16_t>(At(c.to) - kRomBase)));
    EXPECT_EQ(r.body["last"]["opcode"], "0x" + Hex2(c.opcode));
  }
}

TEST_F(RemoteRuntimeTest, StepRetiredOnAHaltedCpuStopsAtItsTickCap) {
  // Mode 2 makes the ROM halt, and after_hlt is where the halted CPU stands.
  StartMachine(2);
  Pause();
  ASSERT_EQ(Post("/api/v1/dbg/run-until?address=" + std::to_string(At("after_hlt")))
                .body["matched"],
            true);
  // A halted CPU retires nothing, so the step gives up after its 10-tick cap, with nothing
  // completed and the address unchanged.
  const Reply r = Post("/api/v1/dbg/step-retired?count=1&max_ticks_per_step=10");
  EXPECT_EQ(r.body["completed"], false);
  EXPECT_EQ(r.body["retired_completed"], 0);
  EXPECT_EQ(r.body["ticks"], 10);
  EXPECT_EQ(r.body["stop_reason"], "max_ticks_per_step");
  EXPECT_EQ(r.body["final_phys"], Hex24Text(At("after_hlt")));
}

TEST_F(RemoteRuntimeTest, RunUntilStopsWhereItsConditionHolds) {
  StartMachine();
  Pause();
  // Returns to main before each case, so steps and the final label are counted from main.
  const auto from_main = [&](const std::string& query) {
    EXPECT_EQ(Post("/api/v1/dbg/run-until?address=" + std::to_string(At("main"))).body["matched"],
              true);
    return Post("/api/v1/dbg/run-until?" + query);
  };
  const std::string int60_ip = std::to_string(At("int60") - kRomBase);
  struct Case {
    const char* name;
    std::string query;
    bool matched;
    const char* reason;
    int steps;
    const char* final_label;
  };
  // Address 1 is never reached, so those runs end on their step budget; their final labels show
  // where 5, 6 and 10 steps from main land. Nothing ever changes at 0x100000, past the 1 MiB of
  // RAM, and mode 0 never enters protected mode.
  const Case cases[] = {
      {"address here", "address=" + std::to_string(At("main")), true, "address", 0, "main"},
      {"address ahead", "address=" + std::to_string(At("call_int")), true, "address", 2,
       "call_int"},
      {"cs and ip", "cs=0xF000&ip=" + int60_ip, true, "cs_ip", 3, "int60"},
      {"opcode", "opcode=0xCD", true, "opcode", 2, "call_int"},
      // The first tick writes the counter: the tick that made the change is not counted.
      {"memory change", "memory_address=0x500&memory_size=2", true, "memory_change", 0,
       "read_port"},
      {"software interrupt", "int_vector=0x60", true, "int_vector", 2, "int60"},
      {"return from it", "int_return_vector=0x60", true, "int_return_vector", 3, "load_count"},
      {"budget used up", "address=1&max_steps=5", false, "max_steps", 5, "load_di"},
      // Where the budget ends, the opcode asked for stands next: a match after all.
      {"opcode at the end", "address=1&opcode=0xBF&max_steps=5", true, "opcode", 5, "load_di"},
      {"watch beyond RAM", "memory_address=0x100000&memory_size=4&max_steps=10", false,
       "max_steps", 10, "jump_back"},
      {"protected mode never entered", "protected_mode=enter&max_steps=6", false, "max_steps", 6,
       "rep_store"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Reply r = from_main(c.query);
    ASSERT_EQ(r.status, 200) << r.text;
    EXPECT_EQ(Keys(r.body), (std::vector<std::string>{"ok", "matched", "target_address",
                                                      "final_phys", "steps", "stop_reason"}));
    EXPECT_EQ(r.body["matched"], c.matched);
    EXPECT_EQ(r.body["stop_reason"], c.reason);
    EXPECT_EQ(r.body["steps"], c.steps);
    EXPECT_EQ(r.body["final_phys"], Hex24Text(At(c.final_label)));
  }
  // A run with no address target reports its target address as zero.
  EXPECT_EQ(from_main("opcode=0xCD").body["target_address"], "0x000000");
}

TEST_F(RemoteRuntimeTest, ABreakpointStopsContinueAndRunUntil) {
  StartMachine();
  Pause();
  const std::string at = std::to_string(At("call_int"));
  // Sent without pumping, so the GUI thread's share cannot take the toggle before the reply
  // counts the queue.
  EXPECT_EQ(Send("POST", "/api/v1/dbg/breakpoint/toggle?address=" + at).text,
            R"({"ok":true,"accepted":true,"breakpoint_queue_free":63})");
  // An accepted toggle waits for the GUI thread's share, which may run a later query's task
  // before it takes the toggle.
  const auto toggles_taken = [&] {
    // Free slots back at the full count mean the GUI thread has taken every queued toggle.
    return bridge_.BreakpointToggleFreeSlots() == RemoteControlBridge::kMaxBreakpointToggles;
  };
  ASSERT_TRUE(PumpUntil(toggles_taken));
  EXPECT_EQ(Get("/api/v1/cpu/dbg/state").body["breakpoints"], 1);

  ASSERT_EQ(Post("/api/v1/gdb/continue").status, 202);
  // Continuing, the machine reaches call_int and pauses there because of the breakpoint.
  ASSERT_TRUE(PumpUntil([&] { return pause_.paused_by_breakpoint; }));
  const Reply context = Get("/api/v1/cpu/dbg/context");
  EXPECT_EQ(context.body["paused"], true);
  EXPECT_EQ(context.body["current_phys"], Hex24Text(At("call_int")));

  ASSERT_EQ(Post("/api/v1/dbg/run-until?address=" + std::to_string(At("main"))).body["matched"],
            true);
  // From main, the breakpoint at call_int is two instructions on, the same count that the
  // address-ahead case of run-until gives.
  const Reply run = Post("/api/v1/dbg/run-until?break_on_breakpoint=true&max_steps=100");
  EXPECT_EQ(run.body["stop_reason"], "breakpoint");
  EXPECT_EQ(run.body["steps"], 2);

  // A second toggle of the same address removes the breakpoint.
  Post("/api/v1/dbg/breakpoint/toggle?address=" + at);
  ASSERT_TRUE(PumpUntil(toggles_taken));
  EXPECT_EQ(Get("/api/v1/cpu/dbg/state").body["breakpoints"], 0);
}

TEST_F(RemoteRuntimeTest, AWriteWatchpointOnTheCounterStopsTheMachine) {
  StartMachine();
  // The machine is left running. Once the GUI thread takes the watchpoint, the ROM's next write to
  // the counter stops the machine on its own.
  EXPECT_EQ(Post("/api/v1/dbg/watchpoints/add?address=0x500&size=2&mode=write").text,
            R"({"ok":true,"accepted":true,"id":1,"free_slots":15})");
  ASSERT_TRUE(PumpUntil([&] { return pause_.paused; }));
  const uint64_t stopped_at = Ticks();
  // Pumping for 30 ms with no tick confirms that the stop held.
  PumpUntil([] { return false; }, 30ms);
  EXPECT_EQ(Ticks(), stopped_at) << "the machine ran on after the watchpoint";
  const Reply context = Get("/api/v1/cpu/dbg/context");
  EXPECT_EQ(context.body["paused"], true);
  EXPECT_EQ(context.body["current_phys"], Hex24Text(At("read_port")));  // just past the write

  EXPECT_EQ(Get("/api/v1/dbg/watchpoints").text,
            R"({"ok":true,"count":1,"capacity":16,"entries":[{"id":1,"address":"0x000500",)"
            R"("size":2,"mode":"write","once":false}]})");
  EXPECT_EQ(Post("/api/v1/dbg/watchpoints/add?address=0x500&size=2&mode=read").body["error"],
            "unsupported watchpoint mode");
  // The first watchpoint plus 15 more fill the 16 places; addresses past RAM are still accepted.
  for (int i = 0; i < 15; ++i) {
    ASSERT_EQ(Post("/api/v1/dbg/watchpoints/add?address=0x100000&size=1&mode=write").status, 202);
  }
  EXPECT_EQ(Post("/api/v1/dbg/watchpoints/add?address=0x100000&size=1&mode=write").body["error"],
            "watchpoint table full or invalid");
  // Clearing reports all 16 removed.
  EXPECT_EQ(Post("/api/v1/dbg/watchpoints/clear").text,
            R"({"ok":true,"accepted":true,"cleared":16})");
  // Ids keep counting across the refused add and the clear: ids 1 to 16 were handed out, so the
  // next is 17.
  EXPECT_EQ(Post("/api/v1/dbg/watchpoints/add?address=0x500&size=1&mode=execute").body["id"], 17);
}

// ---- CPU, descriptors ----

TEST_F(RemoteRuntimeTest, RegistersAndDescriptorsInProtectedMode) {
  Start start;
  start.mode = 1;
  start.paused = true;
  StartMachine(start);
  // Mode 1 makes the ROM switch to protected mode, and the run stops at far_jump. At pm_loop, CS
  // holds selector 0x0008, as checked below.
  const Reply enter = Post("/api/v1/dbg/run-until?protected_mode=enter");
  EXPECT_EQ(enter.body["stop_reason"], "protected_mode_enter");
  EXPECT_EQ(enter.body["final_phys"], Hex24Text(At("far_jump")));
  ASSERT_EQ(Post("/api/v1/dbg/run-until?address=" + std::to_string(At("pm_loop"))).body["matched"],
            true);

  const std::string gdt_base = Hex24Text(At("gdt"));
  const Reply d = Get("/api/v1/cpu/dbg/descriptors");
  EXPECT_EQ(Keys(d.body), (std::vector<std::string>{"ok", "machine_ready", "protected_mode",
                                                    "tables", "segments"}));
  EXPECT_EQ(d.body["protected_mode"], true);
  EXPECT_EQ(d.body["tables"]["gdt"]["base"], gdt_base);
  // A limit of 0x17 covers 24 bytes, three 8-byte entries, so only selector indexes 0 to 2 fall
  // inside the table.
  EXPECT_EQ(d.body["tables"]["gdt"]["limit"], "0x0017");
  EXPECT_EQ(d.body["segments"]["cs"].dump(),
            R"({"selector":"0x0008","base":"0x0F0000","limit":"0xFFFF","access":"0x9B",)"
            R"("valid":true,"table":"gdt","rpl":0,"present":true,"dpl":0,"type":"0x0B",)"
            R"("system":true,"executable":true,"readable":true,"writable":false,)"
            R"("conforming":false,"expand_down":false,"accessed":true})");
  EXPECT_EQ(d.body["segments"]["ss"]["selector"], "0x0010");
  EXPECT_EQ(d.body["segments"]["ss"]["writable"], true);

  struct Case {
    const char* selector;
    bool found;
    const char* access;  // of the descriptor found
  };
  // A selector's index is its value shifted right by 3: 0x0018 is index 3, past the limit, and
  // 0x0000 is the null selector; neither is found.
  const Case cases[] = {
      {"0x0010", true, "0x93"},
      {"0x0013", true, "0x93"},  // RPL 3 names the same entry
      {"0x0018", false, ""},     // past the GDT's limit
      {"0x0000", false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.selector);
    const json query =
        Get(std::string("/api/v1/cpu/dbg/descriptors?selector=") + c.selector).body["query"];
    EXPECT_EQ(query["selector"], c.selector);
    EXPECT_EQ(query["found"], c.found);
    if (c.found) {
      EXPECT_EQ(query["descriptor"]["access"], c.access);
      // The low two bits of the selector come back as the descriptor's rpl.
      EXPECT_EQ(query["descriptor"]["rpl"], std::strtol(c.selector, nullptr, 16) & 3);
    } else {
      EXPECT_FALSE(query.contains("descriptor"));
    }
  }

  const Reply state = Get("/api/v1/cpu/dbg/state");
  // The gdb registers route answers with the same text as the state route.
  EXPECT_EQ(state.text, Get("/api/v1/gdb/registers").text);
  EXPECT_EQ(Keys(state.body),
            (std::vector<std::string>{"ok", "machine_ready", "paused", "breakpoints", "irq",
                                      "sw_int", "cs", "ip", "ax", "bx", "cx", "dx", "sp", "bp",
                                      "si", "di", "ds", "es", "ss", "msw", "a20_enabled",
                                      "protected_mode", "hardware", "seg_base", "tables",
                                      "flags", "hidden_state", "int10", "int13", "unknown",
                                      "last"}));
  EXPECT_EQ(state.body["cs"], "0x0008");
  EXPECT_EQ(state.body["ds"], "0x0010");
  EXPECT_EQ(state.body["protected_mode"], true);
  EXPECT_EQ(state.body["seg_base"]["cs"], "0x0F0000");
  EXPECT_EQ(state.body["tables"]["gdt"]["base"], gdt_base);
  EXPECT_EQ(state.body["tables"]["win30_low_gdt_base"], "0x000000");
  EXPECT_EQ(state.body["hardware"]["pit"].size(), 6u);
  EXPECT_EQ(state.body["hidden_state"]["cpl"], 0);
  EXPECT_TRUE(state.body["int13"]["last_es"].is_number());

  const Reply context = Get("/api/v1/cpu/dbg/context");
  EXPECT_EQ(Keys(context.body),
            (std::vector<std::string>{"ok", "machine_ready", "paused", "breakpoints",
                                      "protected_mode", "a20_enabled", "msw", "current_phys",
                                      "last_phys", "last_opcode", "registers", "seg_base",
                                      "hardware", "windows"}));
  EXPECT_EQ(context.body["current_phys"], Hex24Text(At("pm_loop")));
  EXPECT_EQ(context.body["registers"]["cs"], "0x0008");
  EXPECT_EQ(context.body["hardware"]["pit"].size(), 4u);
  EXPECT_EQ(Keys(context.body["windows"]),
            (std::vector<std::string>{"code", "stack", "ds_si", "es_di", "ss_bp"}));
  // The code window holds 16 bytes from the current instruction, so its focus is at offset 0 and
  // its data begins with pm_loop's bytes.
  const json& code = context.body["windows"]["code"];
  EXPECT_EQ(code["address"], Hex24Text(At("pm_loop")));
  EXPECT_EQ(code["size"], 16);
  EXPECT_EQ(code["focus_offset"], 0);
  EXPECT_EQ(code["data"].get<std::string>().substr(0, 12), "FF060205EBFA");
  // 64 hex characters, so the stack window holds 32 bytes.
  EXPECT_EQ(context.body["windows"]["stack"]["data"].get<std::string>().size(), 64u);
}

// ---- traces and the snapshot ----

TEST_F(RemoteRuntimeTest, TracesAndSnapshotAfterPortAndInterruptActivity) {
  StartMachine();
  // Before any request, the I/O trace is off and empty, with a default limit of 64.
  EXPECT_EQ(Get("/api/v1/trace/io").text,
            R"({"ok":true,"limit":64,"enabled":false,"count":0,"entries":[]})");
  EXPECT_EQ(Post("/api/v1/trace/io/config?enabled=true").text,
            R"({"ok":true,"accepted":true,"enabled":true})");
  // Waits until both rings hold at least four entries, so the limited reads below find enough.
  ASSERT_TRUE(PumpUntil([&] {
    std::vector<DebugIoTraceEntry> io;
    std::vector<DebugIntTraceEntry> ints;
    io_trace_.CopyRecent(4, io);
    int_trace_.CopyRecent(4, ints);
    return io.size() == 4 && ints.size() == 4;
  }));
  Pause();

  // The three most recent entries come oldest first; the last is the ROM's INT 60h into its
  // handler.
  const Reply ints = Get("/api/v1/trace/int?limit=3");
  EXPECT_EQ(ints.body["limit"], 3);
  ASSERT_EQ(ints.body["count"], 3);
  const json& newest = ints.body["entries"][2];
  EXPECT_EQ(Keys(newest),
            (std::vector<std::string>{"seq", "tick", "count", "vector", "ax", "bx", "cx", "dx",
                                      "ds", "es", "ss", "sp", "cs", "ip", "target_cs",
                                      "target_ip", "hooked", "return_seq", "return_vector",
                                      "return_caller_cs", "return_caller_ip",
                                      "return_resume_cs", "return_resume_ip"}));
  EXPECT_EQ(newest["vector"], 0x60);
  EXPECT_EQ(newest["target_cs"], "0xF000");
  EXPECT_EQ(newest["target_ip"], Hex4Text(static_cast<uint16_t>(At("int60") - kRomBase)));
  EXPECT_LT(ints.body["entries"][0]["seq"], newest["seq"]);  // oldest first
  const Reply all = Get("/api/v1/trace/int?limit=256");
  EXPECT_EQ(all.body["limit"], 256);
  // A request for more than the ring holds is capped at its 128 entries, while limit echoes the
  // request.
  EXPECT_EQ(all.body["count"], 128);  // the ring's capacity

  const Reply io = Get("/api/v1/trace/io?limit=2");
  EXPECT_EQ(io.body["enabled"], true);
  ASSERT_EQ(io.body["count"], 2);
  EXPECT_EQ(Keys(io.body["entries"][0]),
            (std::vector<std::string>{"seq", "tick", "port", "value", "width", "cs", "ip",
                                      "opcode", "direction", "unmapped"}));
  // The newest port access is an 8-bit read of port 0x61.
  EXPECT_EQ(io.body["entries"][1]["port"], "0x0061");
  EXPECT_EQ(io.body["entries"][1]["direction"], "read");
  EXPECT_EQ(io.body["entries"][1]["width"], 8);
  EXPECT_EQ(Get("/api/v1/trace/faults").text,
            R"({"ok":true,"limit":64,"count":0,"entries":[]})");

  // trace_limit=1 gives one entry from each trace. The machine has stayed paused since the read
  // above, so that entry equals the newest one read there.
  const Reply snapshot = Post("/api/v1/dbg/snapshot?trace_limit=1");
  EXPECT_EQ(Keys(snapshot.body), (std::vector<std::string>{"ok", "machine_ready", "paused",
                                                           "trace_limit", "cpu", "traces",
                                                           "watchpoints"}));
  EXPECT_EQ(snapshot.body["paused"], true);
  const json& cpu = snapshot.body["cpu"];
  EXPECT_EQ(Keys(cpu), (std::vector<std::string>{"current_phys", "last_phys", "last_opcode",
                                                 "protected_mode", "registers", "windows",
                                                 "descriptors"}));
  // The snapshot carries fewer windows than the context route's five.
  EXPECT_EQ(Keys(cpu["windows"]), (std::vector<std::string>{"code", "stack", "ss_bp"}));
  EXPECT_EQ(Keys(cpu["descriptors"]["segments"]),
            (std::vector<std::string>{"cs", "ds", "es", "ss"}));
  ASSERT_EQ(snapshot.body["traces"]["int"].size(), 1u);
  EXPECT_EQ(snapshot.body["traces"]["int"][0], newest);  // the newest entry
  EXPECT_EQ(snapshot.body["traces"]["irq"], json::array());
  EXPECT_EQ(snapshot.body["watchpoints"].dump(),
            R"({"ok":true,"count":0,"capacity":16,"entries":[]})");

  // Switches tracing back off; the reply confirms the new state.
  EXPECT_EQ(Post("/api/v1/trace/io/config?enabled=false").body["enabled"], false);
}

// ---- memory and DOS ----

TEST_F(RemoteRuntimeTest, MemoryRoutesReadGuestRamOnly) {
  StartMachine();
  Pause();
  // The pause may come before the ROM's first instructions: at its main loop it has pointed
  // INT 60h at its handler.
  ASSERT_EQ(Post("/api/v1/dbg/run-until?address=" + std::to_string(At("main"))).body["matched"],
            true);
  {  // an interrupt vector that points past the end of the megabyte
    std::lock_guard lock(machine_mutex_);
    // Vector 0x61 becomes FFFF:FFFF, linear 0xFFFF0 + 0xFFFF = 0x10FFEF, past the megabyte.
    machine_->WriteMemory(0x61 * 4, {0xFF, 0xFF, 0xFF, 0xFF});
  }
  // A copy of all of guest RAM, compared at the end to show that none of the routes wrote to it.
  const std::vector<uint8_t> ram_before(core::PhysicalMemory::data_,
                                        core::PhysicalMemory::data_ + kRamBytes);
  const uint16_t int60 = static_cast<uint16_t>(At("int60") - kRomBase);

  // 0x180 is 0x60 * 4, the address of INT 60h's vector: the handler's offset as low and high byte,
  // then segment 0xF000 as 0 and 240.
  EXPECT_EQ(Get("/api/v1/memory/dbg/read?address=0x180&size=4").text,
            R"({"ok":true,"machine_ready":true,"address":384,"size":4,"data":[)" +
                std::to_string(int60 & 0xFF) + "," + std::to_string(int60 >> 8) + ",0,240]}");
  // A read that straddles the end of RAM yields 0xFF for the bytes past it.
  EXPECT_EQ(Get("/api/v1/memory/dbg/read?address=0xFFFFE&size=4").body["data"].back(), 255);
  // 65536 bytes as hex take two characters each.
  EXPECT_EQ(Get("/api/v1/memory/dump?address=0&size=65536&format=hex")
                .body["data"]
                .get<std::string>()
                .size(),
            131072u);
  EXPECT_EQ(Get("/api/v1/memory/dump?address=0xFFFFF&size=2&format=hex").body["data"],
            Hex2(static_cast<uint8_t>(ram_before.back())) + "FF");
  // The second read starts at 1048576, just past RAM, and comes back as FF bytes.
  const Reply batch =
      Post("/api/v1/memory/read-batch", R"({"reads":[{"address":384,"size":2},)"
                                        R"({"address":1048576,"size":2}]})");
  EXPECT_EQ(batch.text, R"({"ok":true,"machine_ready":true,"count":2,"reads":[)"
                        R"({"address":384,"size":2,"format":"hex","data":")" +
                            Hex2(int60 & 0xFF) + Hex2(int60 >> 8) +
                            R"("},{"address":1048576,"size":2,"format":"hex","data":"FFFF"}]})");

  EXPECT_EQ(Get("/api/v1/dos/ivt/vector?int=0x60").text,
            R"({"ok":true,"machine_ready":true,"int":96,"seg":"0xF000","off":")" +
                Hex4Text(int60) + R"(","phys":")" + Hex24Text(At("int60")) +
                R"(","bytes":"CFF4EBFD2E0F0116"})");
  const Reply far = Get("/api/v1/dos/ivt/vector?int=0x61");
  EXPECT_EQ(far.body["phys"], "0x10FFEF");  // no wrap at 1 MiB
  EXPECT_EQ(far.body["bytes"], "FFFFFFFFFFFFFFFF");
  // No call has gone through DOS here, so the last read is invalid and all zero.
  EXPECT_EQ(Get("/api/v1/dos/int21/last-read").text,
            R"({"ok":true,"machine_ready":true,"valid":false,"entry_seq":0,"return_seq":0,)"
            R"("caller_cs":"0x0000","caller_ip":"0x0000","resume_cs":"0x0000",)"
            R"("resume_ip":"0x0000","handle":"0x0000","requested_count":0,"actual_count":0,)"
            R"("ds":"0x0000","dx":"0x0000","physical_address":"0x000000","ax":"0x0000",)"
            R"("carry":false,"data_size":0,"data":""})");

  // Everything else that reads the machine, then not one byte of guest RAM has changed.
  EXPECT_EQ(Get("/api/v1/cpu/dbg/context").status, 200);
  EXPECT_EQ(Post("/api/v1/dbg/snapshot").status, 200);
  EXPECT_EQ(Post("/api/v1/dbg/eval", R"({"expr":{"mem":{"address":0,"size":4096,"format":"hex"}}})")
                .status,
            200);
  // Every byte of RAM still matches the copy taken before the reads.
  EXPECT_TRUE(std::equal(ram_before.begin(), ram_before.end(), core::PhysicalMemory::data_));
}

// A read batch needs a few kilobytes at most: a body past what its 32 reads need is refused
// unparsed, however it is made (a 100 MB body once took gigabytes and most of a minute to
// parse), and one nested deeper than a batch is refused too.
TEST_F(RemoteRuntimeTest, ReadBatchBodiesAreBounded) {
  StartMachine();
  Pause();
  // About 1 MiB of small reads, far past the 8192-byte bound.
  std::string wide = R"({"reads":[)";
  while (wide.size() < (1u << 20)) wide += R"({"address":0,"size":1},)";
  wide += R"({"address":0,"size":1}]})";
  // 2^19 opening brackets and 2^19 closing brackets, also 1 MiB.
  std::string deep = R"({"reads":)";
  deep.append(1u << 19, '[');
  deep.append(1u << 19, ']');
  deep += "}";
  // 32 reads, the most a batch takes, padded with whitespace but still under 8192 bytes.
  // 4294963200 is 2^32 − 4096, so each read ends at the top of the 32-bit range, and the batch is
  // still answered.
  std::string spaced = R"({ "reads" : [)";
  for (int i = 0; i < 32; ++i) {
    spaced += std::string(i ? "," : "") + "\n    {\n      \"address\" : 4294963200 ,\n"
              "      \"size\" : 4096\n    }";
  }
  spaced += "\n  ]\n}";
  struct Case {
    const char* name;
    const std::string& body;
    int status;
    const char* error;  // null for a reply
  };
  // Small enough to pass the size bound, but nested 600 levels deep inside a member, so it is
  // refused when parsed, with status 400.
  const std::string nested_member =
      R"({"reads":[{"address":0,"size":1,"note":)" + std::string(600, '[') +
      std::string(600, ']') + "}]}";
  const Case cases[] = {
      {"1 MB of reads", wide, 413, "read batch body over 8192 bytes"},
      {"1 MB deep", deep, 413, "read batch body over 8192 bytes"},
      {"a member nested 600 deep", nested_member, 400, "json nested too deep"},
      {"32 reads of 4096 bytes, spaced out", spaced, 200, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Reply r = Post("/api/v1/memory/read-batch", c.body);
    EXPECT_EQ(r.status, c.status) << r.text.substr(0, 200);
    if (c.error != nullptr) {
      EXPECT_EQ(r.body["error"], c.error);
    } else {
      EXPECT_EQ(r.body["reads"].size(), 32u);
    }
  }
}

// ---- evaluation, refusals and the machine's power ----

TEST_F(RemoteRuntimeTest, EvaluationReadsThePausedMachine) {
  StartMachine();
  Pause();
  ASSERT_EQ(Post("/api/v1/dbg/run-until?address=" + std::to_string(At("main"))).body["matched"],
            true);
  struct Case {
    const char* expr;
    int status;
    const char* value_or_error;  // JSON text of the value, or the error text
  };
  // At main, CS is 0xF000, which is 61440. current_phys is checked against main's address, and the
  // mem case reads four bytes at CS:IP.
  const Case cases[] = {
      {R"({"reg":"CS"})", 200, "61440"},
      {R"({"state":"current_phys"})", 200, nullptr},
      {R"({"mem":{"segment":"cs","offset":{"reg":"ip"},"format":"bytes","size":4}})", 200,
       "[255,6,0,5]"},
      {R"({"reg":"eax"})", 400, "unknown register: eax"},
      {R"({"flag":"af"})", 400, "unknown flag: af"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expr);
    const Reply r = Post("/api/v1/dbg/eval", std::string(R"({"expr":)") + c.expr + "}");
    ASSERT_EQ(r.status, c.status) << r.text;
    if (c.status != 200) {
      EXPECT_EQ(r.body["error"], c.value_or_error);
    } else if (c.value_or_error == nullptr) {
      EXPECT_EQ(r.body["value"], At("main"));
    } else {
      EXPECT_EQ(r.body["value"], json::parse(c.value_or_error));
    }
  }
  // Strict JSON only: the evaluation's own parser refuses the rest.
  for (const char* body : {"   ", "[1] [2]", R"({"expr":1} // note)", R"({"expr":1)"}) {
    SCOPED_TRACE(body);
    EXPECT_EQ(Post("/api/v1/dbg/eval", body).text, R"({"ok":false,"error":"invalid json body"})");
  }
}

TEST_F(RemoteRuntimeTest, RunsAndEvaluationNeedAPausedMachine) {
  // The machine is left running: runs and evaluations answer 409, while the state route still
  // works and reports the machine running.
  StartMachine();
  for (const char* target : {"/api/v1/dbg/step-retired", "/api/v1/dbg/run-until?address=1"}) {
    SCOPED_TRACE(target);
    const Reply r = Post(target);
    EXPECT_EQ(r.status, 409);
    EXPECT_EQ(r.text, R"({"ok":false,"error":"machine must be paused"})");
  }
  EXPECT_EQ(Post("/api/v1/dbg/eval", R"({"expr":1})").text,
            R"({"ok":false,"error":"machine must be paused"})");
  EXPECT_EQ(Get("/api/v1/cpu/dbg/state").body["paused"], false);
}

TEST_F(RemoteRuntimeTest, APoweredOffMachineAnswersNotReady) {
  // Set before StartMachine, so control_.machine_ready is false from the start and Pump keeps it
  // so.
  machine_powered_ = false;
  StartMachine();
  for (const char* target :
       {"/api/v1/cpu/dbg/state", "/api/v1/cpu/dbg/context", "/api/v1/cpu/dbg/descriptors",
        "/api/v1/memory/dbg/read?address=0&size=4", "/api/v1/memory/dump?address=0&size=4&format=hex",
        "/api/v1/dos/ivt/vector?int=0x21", "/api/v1/dos/int21/last-read",
        "/api/v1/frontend/getscreen", "/api/v1/frontend/vram", "/api/v1/frontend/mouse/state",
        "/api/v1/frontend/mouse/trace", "/api/v1/floppy"}) {
    SCOPED_TRACE(target);
    // Each read answers success with machine_ready false and nothing more.
    EXPECT_EQ(Get(target).text, R"({"ok":true,"machine_ready":false})");
  }
  // What acts on the machine, and the picture, fail instead.
  for (const auto& [method, target] : std::vector<std::pair<std::string, std::string>>{
           {"GET", "/api/v1/frontend/getscreenbitmap"},
           {"POST", "/api/v1/frontend/sendinput?ascii=65"},
           {"POST", "/api/v1/frontend/sendmouse?x=1&y=1"},
           {"POST", "/api/v1/frontend/sendmouse-relative?dx=1&dy=1"},
           {"POST", "/api/v1/frontend/mouse/trace/clear"},
           {"POST", "/api/v1/floppy/attach?path=a.img"},
           {"POST", "/api/v1/floppy/eject"},
           {"GET", "/api/v1/hdd/info"},
           {"GET", "/api/v1/hdd/read?offset=0&size=1"},
           {"POST", "/api/v1/hdd/write?offset=0"},
           {"GET", "/api/v1/hdd/fs/list"},
           {"GET", "/api/v1/hdd/fs/read?path=A.TXT"},
           {"GET", "/api/v1/hdd/fs/search?query=A"}}) {
    SCOPED_TRACE(target);
    // Each request is given a small binary body, but Send posts only for methods other than GET,
    // so the GET requests send none.
    EXPECT_EQ(Call(method, target, "x", kBinaryBody).text,
              R"({"ok":false,"error":"machine not ready"})");
  }
  // A file patch asks for a paused machine before anything else.
  EXPECT_EQ(Post("/api/v1/hdd/fs/write?path=A.TXT", "x", kBinaryBody).text,
            R"({"ok":false,"error":"machine must be paused for file patching"})");
  EXPECT_EQ(Post("/api/v1/dbg/snapshot").text, R"({"ok":true,"machine_ready":false})");
  EXPECT_EQ(Post("/api/v1/memory/read-batch", R"({"reads":[{"address":0,"size":1}]})").text,
            R"({"ok":true,"machine_ready":false})");
  for (const char* target : {"/api/v1/dbg/step-retired", "/api/v1/dbg/run-until?address=1"}) {
    EXPECT_EQ(Post(target).text, R"({"ok":false,"error":"machine not ready"})");
  }
  EXPECT_EQ(Post("/api/v1/dbg/eval", R"({"expr":1})").text,
            R"({"ok":false,"error":"machine not ready"})");
  // What needs no machine still works.
  EXPECT_EQ(Post("/api/v1/gdb/pause").status, 202);
  EXPECT_EQ(Get("/api/v1/trace/int").status, 200);
  EXPECT_EQ(Get("/api/v1/dbg/watchpoints").status, 200);
}

// ---- bounds on waiting and on runs ----

// Requests for the GUI thread beyond the limit, or once shutdown has begun, are answered at
// once; the workers are not all tied up behind a busy GUI thread.
TEST_F(RemoteRuntimeTest, RequestsWaitingForTheGuiThreadAreBounded) {
  // Allows only two requests to wait for the GUI thread at once.
  limits_.max_waiting_requests = 2;
  StartMachine();
  // The hook runs once a request holds its waiting place.
  std::atomic<int> holding{0};
  // The hook runs on the HTTP worker before its work reaches the GUI thread, so holding counts the
  // requests already in their places.
  SetBeforeGuiTask([&] { ++holding; });
  std::vector<std::future<Reply>> waiting;
  // Both requests are sent from other threads while this thread does not pump, so both stay
  // waiting.
  for (int i = 0; i < 2; ++i) {
    waiting.push_back(std::async(std::launch::async,
                                 [&] { return Send("GET", "/api/v1/cpu/dbg/state"); }));
  }
  // Both wait for the GUI thread, which takes nothing until they are answered below.
  const auto arrival_limit = std::chrono::steady_clock::now() + 10s;
  while (holding < 2 && std::chrono::steady_clock::now() < arrival_limit) {
    std::this_thread::sleep_for(1ms);
  }
  // The hook is cleared before the next requests, so only the first two are counted.
  SetBeforeGuiTask(nullptr);
  ASSERT_EQ(holding.load(), 2);
  const auto start = std::chrono::steady_clock::now();
  // With both places taken, the third request is refused within 2 s rather than left waiting.
  const Reply refused = Send("GET", "/api/v1/memory/dbg/read?address=0&size=1");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  EXPECT_EQ(refused.status, 409);
  EXPECT_EQ(refused.text, R"({"ok":false,"error":"too many requests waiting for the machine"})");
  EXPECT_EQ(Send("POST", "/api/v1/dbg/eval", R"({"expr":1})").body["error"],
            "too many requests waiting for the machine");
  EXPECT_EQ(Send("GET", "/api/v1/trace/int").status, 200);  // needs no GUI thread
  // Pumping now answers both held requests, each with status 200.
  ASSERT_TRUE(PumpUntil([&] {
    return std::all_of(waiting.begin(), waiting.end(),
                       [](auto& f) { return f.wait_for(0s) == std::future_status::ready; });
  }));
  for (auto& f : waiting) EXPECT_EQ(f.get().status, 200);

  // Once shutdown has begun, requests for the GUI thread are refused at once, and an evaluation
  // answers 503.
  shutting_down_ = true;
  EXPECT_EQ(Send("GET", "/api/v1/cpu/dbg/state").text,
            R"({"ok":false,"error":"front end is shutting down"})");
  // An evaluation begins no reply either, and says that the service is going away.
  const Reply evaluation = Send("POST", "/api/v1/dbg/eval", R"({"expr":1})");
  EXPECT_EQ(evaluation.status, 503);
  EXPECT_EQ(evaluation.text, R"({"ok":false,"error":"front end is shutting down"})");
  shutting_down_ = false;
  // With the main-thread tasks closed, new work is refused with the same text.
  CloseMainThreadTasks();  // the GUI thread takes no more work
  EXPECT_EQ(Send("POST", "/api/v1/dbg/snapshot").text,
            R"({"ok":false,"error":"front end is shutting down"})");
  OpenMainThreadTasks();
  {
    // A dialog holds the GUI thread for as long as the user keeps it open.
    const ModalDialogScope dialog;
    EXPECT_EQ(Send("GET", "/api/v1/cpu/dbg/state").text,
              R"({"ok":false,"error":"a dialog is open in the window"})");
  }
  // With all three conditions lifted, the same query succeeds again.
  EXPECT_EQ(Get("/api/v1/cpu/dbg/state").status, 200);
}

TEST_F(RemoteRuntimeTest, RunsEndAtTheirDeadline) {
  // A 200 ms limit on one run; the 3 s bound below leaves room for a loaded host.
  limits_.run_time_limit = 200ms;
  StartMachine();
  Pause();
  const auto start = std::chrono::steady_clock::now();
  const Reply run = Post("/api/v1/dbg/run-until?address=1");  // never reached
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
  EXPECT_EQ(run.body["stop_reason"], "deadline");
  EXPECT_EQ(run.body["matched"], false);
  EXPECT_GT(run.body["steps"], 0);
  EXPECT_LT(run.body["steps"], 100000000);
  // The run leaves the CPU where it stopped, so its final address equals the context's current
  // one.
  EXPECT_EQ(run.body["final_phys"], Get("/api/v1/cpu/dbg/context").body["current_phys"]);

  // 10^8 retirements cannot finish within 200 ms, so this run also ends on the deadline with only
  // part of the work done.
  const Reply steps = Post("/api/v1/dbg/step-retired?count=100000000");
  EXPECT_EQ(steps.body["stop_reason"], "deadline");
  EXPECT_EQ(steps.body["completed"], false);
  EXPECT_GT(steps.body["retired_completed"], 0);
  EXPECT_LT(steps.body["retired_completed"], 100000000);
}

TEST_F(RemoteRuntimeTest, RunsEndWhenTheFrontEndShutsDown) {
  limits_.run_time_limit = 60s;
  StartMachine();
  Pause();
  // Sets the shutdown flag 300 ms in, while the run is going on under its 60 s limit. The run must
  // then end within 5 s with stop reason shutdown.
  std::thread shutdown([&] {
    std::this_thread::sleep_for(300ms);
    shutting_down_ = true;
  });
  const auto start = std::chrono::steady_clock::now();
  const Reply run = Post("/api/v1/dbg/run-until?address=1");
  shutdown.join();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  EXPECT_EQ(run.body["stop_reason"], "shutdown");
  EXPECT_EQ(run.body["matched"], false);
}

// ---- requests built to hold the GUI thread ----

// The three evaluations that once held the GUI thread for tens of seconds: a long body of small
// numbers (past what the parser keeps), one nested as deep as it is long, and a small one whose
// reply would have been made of escapes. Each is refused, and meanwhile a second client's state queries are answered as
// soon as the GUI thread takes them (an evaluation may hold it for its 2 s at most).
TEST_F(RemoteRuntimeTest, HeavyEvaluationsLeaveTheGuiThreadFree) {
  // 4u << 20 is 4194304, the figure that the first case's error names.
  limits_.eval.max_request_bytes = 4u << 20;  // as the 100 MiB bound, with less to parse
  StartMachine();
  Pause();
  constexpr size_t kBody = 8u << 20;
  // About 8 MiB of zeros in one literal list.
  std::string flat = R"({"expr":{"literal":[)";
  flat.reserve(kBody);
  while (flat.size() < kBody - 16) flat += "0,0,0,0,0,0,0,0,";
  flat += "0]}}";
  // Nested half the body's length deep, about four million levels, far past the 600-level limit.
  std::string nested = R"({"expr":)";
  nested.append((kBody - 16) / 2, '[');
  nested.append((kBody - 16) / 2, ']');
  nested += "}";
  // The guest's 1 MiB of RAM, mostly NULs, doubled twice into 4 MiB, then copied 10 times: 60
  // MiB built, within every bound, but written as 240 MB of \u0000.
  const std::string escapes =
      R"({"max_bytes":1048576,"vars":{"a":{"mem":{"address":0,"size":1048576,"format":"ascii"}}},)"
      R"("expr":{"do":[)" +
      [] {
        std::string doubling;
        for (int i = 0; i < 2; ++i) {
          doubling += R"({"set":"a","value":{"op":"concat","args":[{"var":"a"},{"var":"a"}]}},)";
        }
        return doubling;
      }() +
      "[" + [] {
        std::string copies = R"({"var":"a"})";
        for (int i = 1; i < 10; ++i) copies += R"(,{"var":"a"})";
        return copies;
      }() + "]]}}";
  // The request itself is small; its weight lies in what evaluating it would build.
  ASSERT_LT(escapes.size(), 1200u);
  struct Case {
    const char* name;
    const std::string& body;
    const char* error;
    const char* error_under_load;  // what a host too busy to build it in time answers
  };
  const Case cases[] = {
      {"8 MB of numbers", flat, "request values exceed 4194304 bytes", nullptr},
      {"8 MB deep", nested, "request nested deeper than 600 levels", nullptr},
      {"a reply of escapes", escapes,
       "values built by one request and its reply exceed 268435456 bytes",
       "evaluation time limit exceeded"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The evaluation runs on one thread while another keeps querying the state and timing each
    // query. The querier stops once the evaluation is answered and at least one query has been
    // made.
    std::future<Reply> heavy =
        std::async(std::launch::async, [&] { return Send("POST", "/api/v1/dbg/eval", c.body); });
    std::atomic<bool> answered{false};
    std::future<std::chrono::steady_clock::duration> slowest =
        std::async(std::launch::async, [&] {
          std::chrono::steady_clock::duration longest{};
          int queries = 0;
          while (!answered || queries == 0) {
            const auto start = std::chrono::steady_clock::now();
            EXPECT_EQ(Send("GET", "/api/v1/cpu/dbg/state").status, 200);
            longest = std::max(longest, std::chrono::steady_clock::now() - start);
            ++queries;
          }
          return longest;
        });
    // This thread pumps until the heavy request is answered, then pumps again so the querier's
    // last query is answered too.
    ASSERT_TRUE(PumpUntil([&] { return heavy.wait_for(0s) == std::future_status::ready; }, 120s));
    answered = true;
    ASSERT_TRUE(PumpUntil([&] { return slowest.wait_for(0s) == std::future_status::ready; }));
    const Reply reply = heavy.get();
    EXPECT_EQ(reply.status, 400) << reply.text;
    // A loaded host may hit the evaluation time limit first in the escapes case, so either text
    // passes.
    if (c.error_under_load == nullptr || reply.body["error"] != c.error_under_load) {
      EXPECT_EQ(reply.body["error"], c.error);
    }
    // The GUI thread's share: an evaluation's 2 s at most, and a busy host's delays.
    EXPECT_LT(slowest.get(), kDebugEvalTimeLimit + 3s);
  }
}

// ---- DOS state with FreeDOS ----

TEST_F(RemoteRuntimeTest, DosRoutesFollowFreeDos) {
  const fs::path image = machine::testing::FreeDosFloppyImage();
  const fs::path rom = machine::testing::ProjectRomImage();
  // The test is skipped rather than failed when the FreeDOS image or the project's BIOS ROM is
  // missing.
  if (!fs::exists(image)) GTEST_SKIP() << "no FreeDOS floppy at " << image;
  if (!fs::exists(rom)) GTEST_SKIP() << "the BIOS ROM is not built: " << rom;
  // The image is copied into the test's temporary folder, so the machine works on the copy.
  const fs::path floppy = machine::testing::CopyFreeDosFloppy(dir_);
  Start start;
  start.paused = true;
  // This is another ROM, so StartMachine writes no mode byte, and At's labels do not apply to it.
  start.rom = rom.string();
  start.floppy = floppy.string();
  StartMachine(start);

  // The first request switches the capture on, before DOS has read anything.
  EXPECT_EQ(Get("/api/v1/dos/int21/last-read").body["valid"], false);
  Continue();
  // The screen is checked under the machine lock, as the emulation thread writes to it; the boot
  // gets up to 60 s.
  ASSERT_TRUE(PumpUntil(
      [&] {
        std::lock_guard lock(machine_mutex_);
        return machine::testing::FreeDosPromptOnScreen(*machine_);
      },
      60s));
  Pause();

  const Reply read = Get("/api/v1/dos/int21/last-read");
  // The last read DOS served while booting (its batch file's end, as like as not).
  EXPECT_EQ(read.body["valid"], true) << read.text;
  EXPECT_GT(read.body["requested_count"], 0);
  const auto hex = [&](const char* key) {
    return std::stoul(read.body[key].get<std::string>(), nullptr, 16);
  };
  // The captured address is the real-mode linear address DS * 16 + DX.
  EXPECT_EQ(hex("physical_address"), hex("ds") * 16 + hex("dx"));
  const int size = read.body["data_size"];
  // The data is hex, two characters per byte.
  EXPECT_EQ(read.body["data"].get<std::string>().size(), 2u * size);

  const Reply vector = Get("/api/v1/dos/ivt/vector?int=0x21");
  const uint32_t seg = std::stoul(vector.body["seg"].get<std::string>(), nullptr, 16);
  const uint32_t off = std::stoul(vector.body["off"].get<std::string>(), nullptr, 16);
  EXPECT_EQ(vector.body["phys"], Hex24Text(seg * 16 + off));
  std::vector<uint8_t> handler(8);
  {
    std::lock_guard lock(machine_mutex_);
    // 0x84 is 0x21 * 4; the vector's offset word is read low byte first.
    EXPECT_EQ(machine_->ReadMemory(0x84) | machine_->ReadMemory(0x85) << 8, off);
    for (uint32_t i = 0; i < 8; ++i) handler[i] = static_cast<uint8_t>(machine_->ReadMemory(seg * 16 + off + i));
  }
  // The route's bytes must match eight bytes read directly at the handler's address.
  EXPECT_EQ(vector.body["bytes"], BytesToHex(handler));
}

}  // namespace
}  // namespace quarnix::frontend::gui::testing
