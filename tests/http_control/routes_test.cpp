// Every handler route against a real server: what it passes to its handler, its 501 text
// without one, its success status and body, the 409 envelope, and each 400 check.

#include <algorithm>
#include <stdexcept>
#include <string>

#include "tests/http_control/server_harness.h"

namespace {

using quarnix::core::HttpControlServer;
using quarnix::core::HttpControlServerConfig;
using quarnix::core::testing::HandlerScript;
using quarnix::core::testing::RawConnection;
using quarnix::core::testing::Recorder;
using quarnix::core::testing::ServerFixture;

constexpr const char* kOctets = "application/octet-stream";
constexpr const char* kJson = "application/json";

// Defaults let GET and HEAD cases give only a method and a target.
struct Request {
  const char* method;
  const char* target;
  const char* body = "";
  const char* content_type = kOctets;
};

// Any method other than GET or HEAD is sent as a POST with the body and content type, so the
// tables may only use these three.
httplib::Result Send(httplib::Client& client, const Request& r) {
  const std::string method = r.method;
  if (method == "GET") return client.Get(r.target);
  if (method == "HEAD") return client.Head(r.target);
  return client.Post(r.target, r.body, r.content_type);
}

// Labels each SCOPED_TRACE, so a failing case names its request.
std::string Name(const Request& r) { return std::string(r.method) + " " + r.target; }

// One valid request for each of the 50 routes with a handler slot.
struct RouteCase {
  Request request;
  // 200 for a reply that carries data, 202 for an accepted command.
  int success_status;
  const char* handler_name;  // as the 501 text names it
  const char* call;          // what the recording handler saw
  bool handler_writes_json;  // false for the command handlers, which only answer "accepted"
};

// The call strings show the defaults each route fills in: hdd/read without drive or format gives
// drive 0 and 'hex', step gives count 1, step-retired gives 100000 ticks per step, run-until gives
// 100000000 max steps, getscreen gives rows 0..25 and cols 0..80, vram gives 0,160, and traces
// give limit 64. gdb/registers shares the cpu debug state slot, and both breakpoint toggles share
// one slot and accept GET; "012" is octal for 10.
const RouteCase kRoutes[] = {
    {{"GET", "/api/v1/floppy"}, 200, "floppy info", "floppy()", true},
    {{"POST", "/api/v1/floppy/attach?path=/img/a.ima&read_only=TRUE"},
     202,
     "floppy attach",
     "attach('/img/a.ima',true)",
     true},
    {{"POST", "/api/v1/floppy/eject"}, 202, "floppy eject", "eject()", true},
    {{"GET", "/api/v1/hdd/info?drive=D"}, 200, "hdd info", "hdd_info(1)", true},
    {{"GET", "/api/v1/hdd/read?offset=0x200&size=65536"},
     200,
     "hdd read",
     "hdd_read(0,512,65536,'hex')",
     true},
    {{"POST", "/api/v1/hdd/write?drive=0x81&offset=7", "DATA"},
     202,
     "hdd write",
     "hdd_write(1,7,'DATA')",
     true},
    {{"GET", "/api/v1/hdd/fs/list"}, 200, "hdd fs list", "fs_list(0,'/')", true},
    {{"GET", "/api/v1/hdd/fs/read?drive=c&path=/AUTOEXEC.BAT&format=hex"},
     200,
     "hdd fs read",
     "fs_read(0,'/AUTOEXEC.BAT','hex')",
     true},
    {{"GET", "/api/v1/hdd/fs/search?query="}, 200, "hdd fs search", "fs_search(0,'')", true},
    {{"POST", "/api/v1/hdd/fs/write?path=/A.TXT", "hello"},
     202,
     "hdd fs write",
     "fs_write(0,'/A.TXT','hello')",
     true},
    {{"POST", "/api/v1/dbg/step"}, 202, "machine step", "step(1)", false},
    {{"POST", "/api/v1/dbg/step-retired?count=100000000"},
     200,
     "debug step-retired",
     "step_retired(100000000,100000)",
     true},
    {{"POST", "/api/v1/dbg/eval", R"({"expr":"ax"})", kJson},
     200,
     "debug eval",
     R"(eval('{"expr":"ax"}'))",
     true},
    {{"POST", "/api/v1/dbg/run-until?break_on_breakpoint=1"},
     200,
     "debug run-until",
     "run_until(breakpoint max_steps=100000000)",
     true},
    {{"POST", "/api/v1/dbg/breakpoint/toggle?address=0xFFFFFF"},
     202,
     "breakpoint",
     "breakpoint(16777215)",
     true},
    {{"GET", "/api/v1/dbg/breakpoint/toggle?address=0x100"},
     202,
     "breakpoint",
     "breakpoint(256)",
     true},
    {{"POST", "/api/v1/frontend/font-mode?mode=ttf"},
     202,
     "GUI font mode",
     "font_mode('ttf')",
     false},
    {{"GET", "/api/v1/frontend/getscreen"}, 200, "frontend screen", "screen(0,25,0,80)", true},
    {{"GET", "/api/v1/frontend/getscreenbitmap"}, 200, "frontend bitmap", "bitmap('color')", true},
    {{"GET", "/api/v1/frontend/vram"}, 200, "frontend vram", "vram(0,160)", true},
    {{"POST", "/api/v1/frontend/sendinput?ascii=65&keyup=0x1"},
     202,
     "frontend sendinput",
     "key(65,0,true,false)",
     false},
    {{"POST", "/api/v1/frontend/sendmouse?x=10&y=20&buttons=7"},
     202,
     "frontend mouse",
     "mouse(10,20,7)",
     false},
    {{"POST", "/api/v1/frontend/sendmouse-relative?dx=-5&dy=16"},
     202,
     "frontend relative mouse",
     "mouse_rel(-5,16,false,0)",
     false},
    {{"GET", "/api/v1/frontend/mouse/state"}, 200, "frontend mouse state", "mouse_state()", true},
    {{"GET", "/api/v1/frontend/mouse/trace"}, 200, "frontend mouse trace", "mouse_trace(64)", true},
    {{"POST", "/api/v1/frontend/mouse/trace/clear"},
     202,
     "frontend mouse trace clear",
     "mouse_trace_clear()",
     true},
    {{"POST", "/api/v1/cpu/target-mhz?value=4.77"},
     202,
     "cpu target mhz",
     "target_mhz(4.77)",
     false},
    {{"GET", "/api/v1/cpu/dbg/state"}, 200, "cpu debug state", "cpu_state()", true},
    {{"GET", "/api/v1/cpu/dbg/context"}, 200, "cpu debug context", "cpu_context()", true},
    {{"GET", "/api/v1/cpu/dbg/descriptors"},
     200,
     "cpu debug descriptors",
     "descriptors(false,0)",
     true},
    {{"GET", "/api/v1/memory/dbg/read?address=0xFFFFFFFF&size=4096"},
     200,
     "memory debug read",
     "mem_read(4294967295,4096)",
     true},
    {{"POST", "/api/v1/memory/read-batch",
      R"({"reads":[{"address":0,"size":1},{"address":4294967280,"size":16,"note":"x"}]})", kJson},
     200,
     "memory read batch",
     "read_batch([0+1 4294967280+16])",
     true},
    {{"GET", "/api/v1/memory/dump?address=0&size=65536"},
     200,
     "memory dump",
     "mem_dump(0,65536)",
     true},
    {{"GET", "/api/v1/gdb/registers"}, 200, "cpu debug state", "cpu_state()", true},
    {{"POST", "/api/v1/gdb/pause"}, 202, "execution control", "execution(true)", false},
    {{"POST", "/api/v1/gdb/continue"}, 202, "execution control", "execution(false)", false},
    {{"POST", "/api/v1/gdb/step?count=5000000"}, 202, "machine step", "step(5000000)", false},
    {{"POST", "/api/v1/gdb/breakpoint/toggle?address=0"}, 202, "breakpoint", "breakpoint(0)", true},
    {{"GET", "/api/v1/gdb/breakpoint/toggle?address=012"},
     202,
     "breakpoint",
     "breakpoint(10)",
     true},
    {{"GET", "/api/v1/dbg/watchpoints"}, 200, "watchpoint list", "watch_list()", true},
    {{"POST", "/api/v1/dbg/watchpoints/add?address=0xB8000&size=64&mode=anything"},
     202,
     "watchpoint add",
     "watch_add(753664,64,'anything',false)",
     true},
    {{"POST", "/api/v1/dbg/watchpoints/clear"}, 202, "watchpoint clear", "watch_clear()", true},
    {{"GET", "/api/v1/trace/int"}, 200, "trace int", "trace_int(64)", true},
    {{"GET", "/api/v1/trace/irq?limit=256"}, 200, "trace irq", "trace_irq(256)", true},
    {{"GET", "/api/v1/trace/faults"}, 200, "trace faults", "trace_faults(64)", true},
    {{"GET", "/api/v1/trace/io?limit=512"}, 200, "trace io", "trace_io(512)", true},
    {{"POST", "/api/v1/trace/io/config?enabled=TRUE"},
     202,
     "trace io config",
     "trace_io_config(true)",
     true},
    {{"POST", "/api/v1/dbg/snapshot"}, 200, "debug snapshot", "snapshot(trace_limit=16)", true},
    {{"GET", "/api/v1/dos/ivt/vector?int=0x21"}, 200, "dos ivt vector", "ivt(33)", true},
    {{"GET", "/api/v1/dos/int21/last-read"}, 200, "dos int21 last-read", "int21_read()", true},
};

// The bitmap route sends the handler's bytes raw, so the JSON envelope checks do not apply to it.
bool IsBitmapRoute(const RouteCase& c) {
  return std::string(c.request.target) == "/api/v1/frontend/getscreenbitmap";
}

using HttpRoutes = ServerFixture;

// Run the table three ways. With no handlers, every route answers 501 naming its slot. Then, with
// the recorder on every slot, each route is run with a handler that succeeds with no output, one
// that succeeds with JSON, and one that fails with an error full of characters JSON must escape.
TEST_F(HttpRoutes, EveryRouteCallsItsSlotAndWrapsTheResult) {
  httplib::Client client = Client();
  // Adding a route means adding its case here and raising this count.
  ASSERT_EQ(std::size(kRoutes), 50u);

  for (const RouteCase& c : kRoutes) {
    SCOPED_TRACE(Name(c.request));
    const auto res = Send(client, c.request);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 501);
    EXPECT_EQ(res->body, std::string("{\"ok\":false,\"error\":\"") + c.handler_name +
                             " handler not configured\"}");
    EXPECT_EQ(res->get_header_value("Content-Type"), "application/json");
  }

  Recorder recorder;
  recorder.InstallAll(*server_);
  // The three scripts are: succeed with empty output, succeed with JSON, and fail with an error
  // holding a quote, a backslash and a newline.
  const HandlerScript scripts[] = {
      {true, "", ""},
      {true, R"({"ok":true,"value":1})", ""},
      {false, "", "bad \"x\" \\ at\nline"},
  };
  for (const HandlerScript& script : scripts) {
    recorder.SetScript(script);
    for (const RouteCase& c : kRoutes) {
      SCOPED_TRACE(Name(c.request) + " answering '" + script.json + script.error + "'");
      const auto res = Send(client, c.request);
      ASSERT_TRUE(res);
      EXPECT_EQ(recorder.TakeLastCall(), c.call);
      if (!script.succeed) {
        EXPECT_EQ(res->status, 409);
        EXPECT_EQ(res->body, R"({"ok":false,"error":"bad \"x\" \\ at\u000aline"})");
        EXPECT_EQ(res->get_header_value("Content-Type"), "application/json");
        continue;
      }
      EXPECT_EQ(res->status, c.success_status);
      if (IsBitmapRoute(c)) {
        // The picture's bytes go out as they are, under the handler's content type.
        EXPECT_EQ(res->body, script.json);
        // Empty handler output goes out as octet-stream; otherwise as image/png.
        EXPECT_EQ(res->get_header_value("Content-Type"),
                  script.json.empty() ? "application/octet-stream" : "image/png");
        continue;
      }
      // Without handler JSON the body is the envelope matching the status. A command handler
      // (handler_writes_json false) gets the envelope even when its script returns JSON.
      std::string expected =
          c.success_status == 202 ? R"({"ok":true,"accepted":true})" : R"({"ok":true})";
      if (c.handler_writes_json && !script.json.empty()) expected = script.json;
      EXPECT_EQ(res->body, expected);
      EXPECT_EQ(res->get_header_value("Content-Type"), "application/json");
    }
  }
}

// Values at the edges of what the routes accept, and where parameters come from.
struct CallCase {
  // A request that must pass every check.
  Request request;
  // The exact call the recording handler must see.
  const char* call;
};

// How parameters are chosen. The first value wins, so drive=1&drive=e gives drive 1 and the bad
// 'e' is never checked. An empty path passes, since only a missing one is refused. The "=v" pair
// is dropped. %2F, '+' and %26 decode to '/', ' ' and '&'. The query wins over a form body
// (path=q), but read_only still comes from the body when the query lacks it. protected_mode=change
// sets both pm_enter and pm_leave. value=1e4 is 10000, the top value accepted.
const CallCase kAcceptedValues[] = {
    {{"GET", "/api/v1/hdd/info?drive=0X80"}, "hdd_info(0)"},
    {{"GET", "/api/v1/hdd/info?drive=1&drive=e"}, "hdd_info(1)"},
    {{"GET", "/api/v1/hdd/read?drive=C&offset=18446744073709551615&size=1&format=bytes"},
     "hdd_read(0,18446744073709551615,1,'bytes')"},
    {{"GET", "/api/v1/hdd/fs/list?path="}, "fs_list(0,'')"},
    {{"POST", "/api/v1/floppy/attach?path="}, "attach('',false)"},
    {{"POST", "/api/v1/floppy/attach?path=a=b=c"}, "attach('a=b=c',false)"},
    {{"POST", "/api/v1/floppy/attach?=v&path=%2Fx+y%26z&read_only=0"}, "attach('/x y&z',false)"},
    {{"POST", "/api/v1/floppy/attach", "path=/f.img&read_only=1",
      "application/x-www-form-urlencoded"},
     "attach('/f.img',true)"},
    {{"POST", "/api/v1/floppy/attach?path=q", "path=b&read_only=true",
      "application/x-www-form-urlencoded"},
     "attach('q',true)"},
    {{"POST",
      "/api/v1/dbg/run-until?address=0x1234&opcode=0xCC&irq_vector=8&int_vector=0x21&"
      "int_return_vector=0x10&cs=0xF000&ip=0xFFF0&memory_address=0xFFFFFFF0&"
      "memory_size=16&break_on_breakpoint=true&protected_mode=change&max_steps=1"},
     "run_until(address=4660 opcode=204 irq=8 int=33 int_return=16 cs:ip=61440:65520 "
     "watch=4294967280+16 breakpoint pm_enter pm_leave max_steps=1)"},
    {{"POST", "/api/v1/dbg/run-until?protected_mode=leave&break_on_breakpoint=0"},
     "run_until(pm_leave max_steps=100000000)"},
    {{"POST", "/api/v1/dbg/run-until?memory_address=0&memory_size=64"},
     "run_until(watch=0+64 max_steps=100000000)"},
    {{"GET", "/api/v1/frontend/getscreen?row_from=24&rows=25&col_from=79&cols=1"},
     "screen(24,25,79,1)"},
    {{"GET", "/api/v1/frontend/getscreenbitmap?mode=gray"}, "bitmap('gray')"},
    {{"GET", "/api/v1/frontend/vram?offset=0xFFFFFFFF&size=4096"}, "vram(4294967295,4096)"},
    {{"POST", "/api/v1/frontend/sendinput?ascii=0x0d&scancode=0x1c&keyup=1&raw=01"},
     "key(13,28,true,true)"},
    {{"POST", "/api/v1/frontend/sendmouse-relative?dx=-32768&dy=%2032767&buttons=0"},
     "mouse_rel(-32768,32767,true,0)"},
    {{"POST", "/api/v1/cpu/target-mhz?value=0"}, "target_mhz(0)"},
    {{"POST", "/api/v1/cpu/target-mhz?value=1e4"}, "target_mhz(10000)"},
    {{"GET", "/api/v1/cpu/dbg/descriptors?selector=0"}, "descriptors(true,0)"},
    {{"GET", "/api/v1/cpu/dbg/descriptors?selector=0xFFFF"}, "descriptors(true,65535)"},
    {{"POST", "/api/v1/dbg/watchpoints/add?address=0&size=1&mode=write&once=1"},
     "watch_add(0,1,'write',true)"},
    {{"POST", "/api/v1/trace/io/config?enabled=0"}, "trace_io_config(false)"},
    {{"POST", "/api/v1/dbg/snapshot?trace_limit=128"}, "snapshot(trace_limit=128)"},
    {{"GET", "/api/v1/dos/ivt/vector?int=255"}, "ivt(255)"},
    {{"GET", "/api/v1/frontend/mouse/trace?limit=256"}, "mouse_trace(256)"},
    {{"HEAD", "/api/v1/dbg/breakpoint/toggle?address=5"}, "breakpoint(5)"},
};

// Each request needs only a status below 300; the check that matters is the exact call string.
TEST_F(HttpRoutes, EdgeValuesAndParameterSourcesReachTheHandler) {
  httplib::Client client = Client();
  Recorder recorder;
  recorder.InstallAll(*server_);
  for (const CallCase& c : kAcceptedValues) {
    SCOPED_TRACE(Name(c.request));
    const auto res = Send(client, c.request);
    ASSERT_TRUE(res);
    // The body is printed when the status check fails, so a 400 shows which check refused it.
    EXPECT_LT(res->status, 300) << res->body;
    EXPECT_EQ(recorder.TakeLastCall(), c.call);
  }
}

// Bad input, answered 400 before the handler slot is looked at.
struct BadCase {
  Request request;
  // The exact text inside the 400 envelope; when a request has several faults, it names the check
  // that runs first.
  const char* error;
};

// The order of checks. The drive is checked before size is required, and before a bad offset. The
// address is checked before the opcode. A run-until needs a condition, and break_on_breakpoint=0
// does not count as one. Memory ranges must end at or below 2^32: 0xFFFFFFF1 + 16 = 0x100000001 is
// refused and 4294967290 + 16 = 4294967306 overflows. Unparsable screen values and mouse deltas
// get their own texts. A delta that fits 32 bits but not 16 bits is "out of range". Read-batch
// entries need unsigned integers, so "1", -1 and 16.0 are refused.
const BadCase kBadRequests[] = {
    {{"POST", "/api/v1/floppy/attach"}, "missing path"},
    {{"POST", "/api/v1/floppy/attach?path=x&read_only=yes"}, "invalid read_only"},
    {{"POST", "/api/v1/floppy/attach?path=x&read_only"}, "invalid read_only"},
    {{"POST", "/api/v1/floppy/attach?path=disk.img%00.txt"}, "invalid path"},
    {{"POST", "/api/v1/floppy/attach", "path=%00", "application/x-www-form-urlencoded"},
     "invalid path"},
    {{"GET", "/api/v1/hdd/info?drive=e"}, "invalid drive"},
    {{"GET", "/api/v1/hdd/info?drive"}, "invalid drive"},
    {{"GET", "/api/v1/hdd/read?offset=0"}, "missing offset or size"},
    {{"GET", "/api/v1/hdd/read?offset=0&drive=e"}, "invalid drive"},
    {{"GET", "/api/v1/hdd/read?offset=1e3&size=1"}, "invalid offset"},
    {{"GET", "/api/v1/hdd/read?offset=-1&size=1"}, "invalid offset"},
    {{"GET", "/api/v1/hdd/read?offset=18446744073709551616&size=1"}, "invalid offset"},
    {{"GET", "/api/v1/hdd/read?offset=0&size=0"}, "invalid size"},
    {{"GET", "/api/v1/hdd/read?offset=0&size=65537"}, "invalid size"},
    {{"GET", "/api/v1/hdd/read?offset=0&size=-65535"}, "invalid size"},
    {{"GET", "/api/v1/hdd/read?offset=0&size=1&format=HEX"}, "unsupported format"},
    {{"GET", "/api/v1/hdd/read?offset=0&size=1&format="}, "unsupported format"},
    {{"POST", "/api/v1/hdd/write?offset=0"}, "empty request body"},
    {{"POST", "/api/v1/hdd/write", "x"}, "missing offset"},
    {{"POST", "/api/v1/hdd/write?offset=x", "x"}, "invalid offset"},
    {{"POST", "/api/v1/hdd/write?drive=2&offset=x", "x"}, "invalid drive"},
    {{"GET", "/api/v1/hdd/fs/list?drive=2"}, "invalid drive"},
    {{"GET", "/api/v1/hdd/fs/read"}, "missing path"},
    {{"GET", "/api/v1/hdd/fs/read?path=/a&format=bytes"}, "unsupported format"},
    {{"GET", "/api/v1/hdd/fs/search"}, "missing query"},
    {{"POST", "/api/v1/hdd/fs/write", "x"}, "missing path"},
    {{"POST", "/api/v1/hdd/fs/write?path=/a"}, "empty request body"},
    {{"POST", "/api/v1/dbg/step?count=0"}, "invalid count"},
    {{"POST", "/api/v1/dbg/step?count=-1"}, "invalid count"},
    {{"POST", "/api/v1/gdb/step?count="}, "invalid count"},
    {{"POST", "/api/v1/dbg/step-retired?count=100000001"}, "invalid count"},
    {{"POST", "/api/v1/dbg/step-retired?max_ticks_per_step=0"}, "invalid max_ticks_per_step"},
    {{"POST", "/api/v1/dbg/step-retired?max_ticks_per_step=10000001"},
     "invalid max_ticks_per_step"},
    {{"POST", "/api/v1/dbg/eval"}, "empty request body"},
    {{"POST", "/api/v1/dbg/run-until?max_steps=10"}, "missing run-until condition"},
    {{"POST", "/api/v1/dbg/run-until?break_on_breakpoint=0"}, "missing run-until condition"},
    {{"POST", "/api/v1/dbg/run-until?cs=0x10"}, "invalid cs/ip"},
    {{"POST", "/api/v1/dbg/run-until?cs=0x10000&ip=0"}, "invalid cs/ip"},
    {{"POST", "/api/v1/dbg/run-until?memory_address=0xFFFFFFF1&memory_size=16"},
     "invalid memory watch"},
    {{"POST", "/api/v1/dbg/run-until?memory_address=0&memory_size=65"}, "invalid memory watch"},
    {{"POST", "/api/v1/dbg/run-until?memory_size=1"}, "invalid memory watch"},
    {{"POST", "/api/v1/dbg/run-until?opcode=0x100&address=0x1000000"}, "invalid address"},
    {{"POST", "/api/v1/dbg/run-until?opcode=256"}, "invalid opcode"},
    {{"POST", "/api/v1/dbg/run-until?irq_vector=x"}, "invalid irq_vector"},
    {{"POST", "/api/v1/dbg/run-until?int_vector=300"}, "invalid int_vector"},
    {{"POST", "/api/v1/dbg/run-until?int_return_vector=-1"}, "invalid int_return_vector"},
    {{"POST", "/api/v1/dbg/run-until?break_on_breakpoint=yes"}, "invalid break_on_breakpoint"},
    {{"POST", "/api/v1/dbg/run-until?protected_mode=ENTER"}, "invalid protected_mode"},
    {{"POST", "/api/v1/dbg/run-until?address=1&max_steps=0"}, "invalid max_steps"},
    {{"POST", "/api/v1/dbg/run-until?address=1&max_steps=100000001"}, "invalid max_steps"},
    {{"POST", "/api/v1/dbg/breakpoint/toggle"}, "missing address"},
    {{"GET", "/api/v1/dbg/breakpoint/toggle?address=0x1000000"}, "invalid address"},
    {{"POST", "/api/v1/gdb/breakpoint/toggle?address=0x1000000"}, "invalid address"},
    {{"GET", "/api/v1/gdb/breakpoint/toggle?address="}, "invalid address"},
    {{"POST", "/api/v1/frontend/font-mode"}, "missing mode"},
    {{"GET", "/api/v1/frontend/getscreen?rows=0"}, "invalid screen slice"},
    {{"GET", "/api/v1/frontend/getscreen?rows=26"}, "invalid screen slice"},
    {{"GET", "/api/v1/frontend/getscreen?cols=81"}, "invalid screen slice"},
    {{"GET", "/api/v1/frontend/getscreen?row_from=25"}, "invalid screen slice"},
    {{"GET", "/api/v1/frontend/getscreen?col_from=80"}, "invalid screen slice"},
    {{"GET", "/api/v1/frontend/getscreen?row_from=x"}, "invalid row_from"},
    {{"GET", "/api/v1/frontend/getscreen?rows=abc"}, "invalid rows"},
    {{"GET", "/api/v1/frontend/getscreen?col_from=-"}, "invalid col_from"},
    {{"GET", "/api/v1/frontend/getscreen?cols=1.5"}, "invalid cols"},
    {{"GET", "/api/v1/frontend/getscreenbitmap?mode=Color"}, "unsupported bitmap mode"},
    {{"GET", "/api/v1/frontend/vram?size=4097"}, "invalid vram range"},
    {{"GET", "/api/v1/frontend/vram?size=0"}, "invalid vram range"},
    {{"GET", "/api/v1/frontend/vram?offset=0x100000000"}, "invalid vram range"},
    {{"GET", "/api/v1/frontend/vram?size=abc"}, "invalid size"},
    {{"GET", "/api/v1/frontend/vram?offset=z"}, "invalid offset"},
    {{"POST", "/api/v1/frontend/sendinput"}, "missing ascii"},
    {{"POST", "/api/v1/frontend/sendinput?ascii=256"}, "invalid ascii"},
    {{"POST", "/api/v1/frontend/sendinput?ascii=1&scancode=256"}, "invalid scancode"},
    {{"POST", "/api/v1/frontend/sendinput?ascii=1&keyup=2"}, "invalid keyup"},
    {{"POST", "/api/v1/frontend/sendinput?ascii=1&keyup=true"}, "invalid keyup"},
    {{"POST", "/api/v1/frontend/sendinput?ascii=1&raw=2"}, "invalid raw"},
    {{"POST", "/api/v1/frontend/sendmouse?x=1"}, "missing x or y"},
    {{"POST", "/api/v1/frontend/sendmouse?x=65536&y=0"}, "invalid x"},
    {{"POST", "/api/v1/frontend/sendmouse?x=0&y=-1"}, "invalid y"},
    {{"POST", "/api/v1/frontend/sendmouse?x=0&y=0&buttons=8"}, "invalid buttons"},
    {{"POST", "/api/v1/frontend/sendmouse-relative?dx=1"}, "missing dx or dy"},
    {{"POST", "/api/v1/frontend/sendmouse-relative?dx=abc&dy=1"}, "invalid dx or dy"},
    {{"POST", "/api/v1/frontend/sendmouse-relative?dx=-5px&dy=1"}, "invalid dx or dy"},
    {{"POST", "/api/v1/frontend/sendmouse-relative?dx=1.5&dy=1"}, "invalid dx or dy"},
    {{"POST", "/api/v1/frontend/sendmouse-relative?dx=1&dy=1e3"}, "invalid dx or dy"},
    {{"POST", "/api/v1/frontend/sendmouse-relative?dx=0x10&dy=1"}, "invalid dx or dy"},
    {{"POST", "/api/v1/frontend/sendmouse-relative?dx=40000&dy=x"}, "invalid dx or dy"},
    {{"POST", "/api/v1/frontend/sendmouse-relative?dx=3000000000&dy=0"}, "invalid dx or dy"},
    {{"POST", "/api/v1/frontend/sendmouse-relative?dx=40000&dy=0"}, "dx or dy out of range"},
    {{"POST", "/api/v1/frontend/sendmouse-relative?dx=1&dy=-32769"}, "dx or dy out of range"},
    {{"POST", "/api/v1/frontend/sendmouse-relative?dx=1&dy=1&buttons=8"}, "invalid buttons"},
    {{"GET", "/api/v1/frontend/mouse/trace?limit=257"}, "invalid limit"},
    {{"GET", "/api/v1/frontend/mouse/trace?limit=0"}, "invalid limit"},
    {{"POST", "/api/v1/cpu/target-mhz"}, "missing value"},
    {{"POST", "/api/v1/cpu/target-mhz?value=10000.5"}, "invalid value"},
    {{"POST", "/api/v1/cpu/target-mhz?value=-1"}, "invalid value"},
    {{"POST", "/api/v1/cpu/target-mhz?value=4.77MHz"}, "invalid value"},
    {{"POST", "/api/v1/cpu/target-mhz?value="}, "invalid value"},
    {{"POST", "/api/v1/cpu/target-mhz?value=nan"}, "invalid value"},
    {{"POST", "/api/v1/cpu/target-mhz?value=inf"}, "invalid value"},
    {{"GET", "/api/v1/cpu/dbg/descriptors?selector=0x10000"}, "invalid selector"},
    {{"GET", "/api/v1/memory/dbg/read?address=0"}, "missing address or size"},
    {{"GET", "/api/v1/memory/dbg/read?address=0x100000000&size=1"}, "invalid address"},
    {{"GET", "/api/v1/memory/dbg/read?address=0&size=4097"}, "invalid size"},
    {{"POST", "/api/v1/memory/read-batch"}, "empty request body"},
    {{"POST", "/api/v1/memory/read-batch", "nope", kJson}, "invalid json body"},
    {{"POST", "/api/v1/memory/read-batch", R"({"reads":[]})", kJson}, "invalid reads count"},
    {{"POST", "/api/v1/memory/read-batch", R"({"reads":{}})", kJson}, "missing reads array"},
    {{"POST", "/api/v1/memory/read-batch", R"([{"address":0,"size":1}])", kJson},
     "missing reads array"},
    {{"POST", "/api/v1/memory/read-batch", R"({"reads":[{"address":"1","size":1}]})", kJson},
     "invalid read entry"},
    {{"POST", "/api/v1/memory/read-batch", R"({"reads":[{"address":-1,"size":1}]})", kJson},
     "invalid read entry"},
    {{"POST", "/api/v1/memory/read-batch", R"({"reads":[{"address":0,"size":16.0}]})", kJson},
     "invalid read entry"},
    {{"POST", "/api/v1/memory/read-batch", R"({"reads":[{"address":0,"size":1},{"size":1}]})",
      kJson},
     "invalid read entry"},
    {{"POST", "/api/v1/memory/read-batch", R"({"reads":[5]})", kJson}, "invalid read entry"},
    {{"POST", "/api/v1/memory/read-batch", R"({"reads":[{"address":0,"size":0}]})", kJson},
     "invalid read range"},
    {{"POST", "/api/v1/memory/read-batch", R"({"reads":[{"address":0,"size":4097}]})", kJson},
     "invalid read range"},
    {{"POST", "/api/v1/memory/read-batch", R"({"reads":[{"address":4294967296,"size":1}]})", kJson},
     "invalid read range"},
    {{"POST", "/api/v1/memory/read-batch", R"({"reads":[{"address":4294967290,"size":16}]})",
      kJson},
     "address+size overflow"},
    {{"GET", "/api/v1/memory/dump?address=0"}, "missing address or size"},
    {{"GET", "/api/v1/memory/dump?address=0&size=65537"}, "invalid size"},
    {{"GET", "/api/v1/memory/dump?address=0xFFFFFFF8&size=16"}, "address+size overflow"},
    {{"GET", "/api/v1/memory/dump?address=0&size=16&format=HEX"}, "unsupported format"},
    {{"POST", "/api/v1/dbg/watchpoints/add?address=1&size=1"}, "missing address, size or mode"},
    {{"POST", "/api/v1/dbg/watchpoints/add?address=0x1000000&size=1&mode=w"}, "invalid address"},
    {{"POST", "/api/v1/dbg/watchpoints/add?address=0&size=65&mode=w"}, "invalid size"},
    {{"POST", "/api/v1/dbg/watchpoints/add?address=0&size=0&mode=w"}, "invalid size"},
    {{"POST", "/api/v1/dbg/watchpoints/add?address=0&size=1&mode=w&once=yes"}, "invalid once"},
    {{"GET", "/api/v1/trace/int?limit=257"}, "invalid limit"},
    {{"GET", "/api/v1/trace/irq?limit=0"}, "invalid limit"},
    {{"GET", "/api/v1/trace/faults?limit=x"}, "invalid limit"},
    {{"GET", "/api/v1/trace/io?limit=513"}, "invalid limit"},
    {{"POST", "/api/v1/trace/io/config"}, "missing enabled"},
    {{"POST", "/api/v1/trace/io/config?enabled=on"}, "invalid enabled"},
    {{"GET", "/api/v1/dos/ivt/vector"}, "missing int"},
    {{"GET", "/api/v1/dos/ivt/vector?int=256"}, "invalid int"},
};

// Runs the whole table once without handlers and once with them: a 400 instead of a 501 in the
// first pass shows that parameters are checked before the slot.
TEST_F(HttpRoutes, BadInputIsRefusedBeforeTheHandlerSlot) {
  httplib::Client client = Client();
  Recorder recorder;
  for (bool installed : {false, true}) {
    if (installed) recorder.InstallAll(*server_);
    for (const BadCase& c : kBadRequests) {
      SCOPED_TRACE(Name(c.request) + (installed ? " with handlers" : " without handlers"));
      const auto res = Send(client, c.request);
      ASSERT_TRUE(res);
      EXPECT_EQ(res->status, 400);
      // The error text is inserted as written, so these texts contain nothing that needs escaping.
      EXPECT_EQ(res->body, std::string("{\"ok\":false,\"error\":\"") + c.error + "\"}");
      // No handler was reached in either pass.
      EXPECT_EQ(recorder.TakeLastCall(), "");
    }
  }
}

// Snapshot is the reverse order: an out-of-range trace_limit (0 or 129, outside 1..128) gets the
// 501 while the slot is empty, and the 400 only once a handler is installed.
TEST_F(HttpRoutes, SnapshotLooksAtItsSlotBeforeItsParameter) {
  httplib::Client client = Client();
  for (const char* target :
       {"/api/v1/dbg/snapshot?trace_limit=0", "/api/v1/dbg/snapshot?trace_limit=129"}) {
    SCOPED_TRACE(target);
    // Cleared in each round, because the previous round's recorder installed a snapshot handler.
    server_->SetDebugSnapshotHandler(nullptr);
    auto res = client.Post(target);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 501);
    EXPECT_EQ(res->body, R"({"ok":false,"error":"debug snapshot handler not configured"})");

    Recorder recorder;
    recorder.InstallAll(*server_);
    res = client.Post(target);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 400);
    EXPECT_EQ(res->body, R"({"ok":false,"error":"invalid trace_limit"})");
    EXPECT_EQ(recorder.TakeLastCall(), "");
  }
}

// A status of 0 means 200 and any other non-negative status is used as given. Empty JSON becomes
// {"ok":true}. A non-empty error replaces the JSON with the error envelope, and a negative status
// with an error comes back as 409.
TEST_F(HttpRoutes, EvalHandlerChoosesItsStatus) {
  httplib::Client client = Client();
  struct Case {
    quarnix::core::HttpDebugEvalResult result;
    int status;
    const char* body;
  };
  const Case cases[] = {
      {{0, "", ""}, 200, R"({"ok":true})"},
      {{0, R"({"value":3})", ""}, 200, R"({"value":3})"},
      {{201, R"({"value":3})", ""}, 201, R"({"value":3})"},
      {{400, R"({"ignored":1})", "unknown \"op\""},
       400,
       R"({"ok":false,"error":"unknown \"op\""})"},
      {{-5, "", "machine must be paused"}, 409, R"({"ok":false,"error":"machine must be paused"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    // Captures this round's case by reference; each round installs a new handler before its
    // request.
    server_->SetDebugEvalHandler([&](const std::string&) { return c.result; });
    const auto res = client.Post("/api/v1/dbg/eval", "{\"expr\":1}", kJson);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, c.status);
    EXPECT_EQ(res->body, c.body);
    EXPECT_EQ(res->get_header_value("Content-Type"), "application/json");
  }
}

TEST_F(HttpRoutes, WriteBodiesArriveByteForByte) {
  httplib::Client client = Client();
  std::string seen;
  server_->SetHddWriteHandler(
      [&](uint8_t, uint64_t, const std::string& data, std::string&, std::string&) {
        seen = data;
        return true;
      });
  server_->SetHddFsWriteHandler(
      [&](uint8_t, const std::string&, const std::string& data, std::string&, std::string&) {
        seen = data;
        return true;
      });
  std::string binary;
  // i * 7 cast to char cycles through all 256 byte values, NUL included, since 7 and 256 share no
  // factor. 12288 bytes is three full 4096-byte blocks.
  for (int i = 0; i < 3 * 4096; ++i) binary += static_cast<char>(i * 7);
  for (const char* target : {"/api/v1/hdd/write?offset=0", "/api/v1/hdd/fs/write?path=/B.BIN"}) {
    SCOPED_TRACE(target);
    seen.clear();
    const auto res = client.Post(target, binary, kOctets);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 202);
    EXPECT_EQ(seen, binary);
  }
  // Under the form content type the same body is a form, which the library caps at 8 KiB.
  const auto res =
      client.Post("/api/v1/hdd/write?offset=0", binary, "application/x-www-form-urlencoded");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 413);
  EXPECT_EQ(res->body,
            R"x({"ok":false,"error":"form-encoded body too large: 12288 bytes, at most 8192 )x"
            R"x((send JSON as application/json, other data as application/octet-stream)"})x");
}

TEST_F(HttpRoutes, PostWithoutLengthHasNoBody) {
  Recorder recorder;
  recorder.InstallAll(*server_);
  // What `curl -X POST` sends: no Content-Length. It is answered at once, and the connection
  // serves the next request.
  const std::string host = "Host: 127.0.0.1:" + std::to_string(port_) + "\r\n";
  quarnix::core::testing::RawConnection connection(port_);
  ASSERT_TRUE(connection.connected());
  // The request head ends at the blank line, with no Content-Length, so the server must take the
  // body to be empty rather than wait for one.
  connection.Send("POST /api/v1/gdb/pause HTTP/1.1\r\n" + host + "\r\n");
  const std::string first = connection.ReceiveReply();
  EXPECT_EQ(first.rfind("HTTP/1.1 202 Accepted\r\n", 0), 0u) << first;
  EXPECT_EQ(recorder.TakeLastCall(), "execution(true)");
  // Sent on the same connection; Connection: close lets ReceiveUntilClosed end when the server
  // closes it.
  connection.Send("GET /api/v1/dos HTTP/1.1\r\n" + host + "Connection: close\r\n\r\n");
  const std::string second = connection.ReceiveUntilClosed();
  EXPECT_EQ(second.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << second;
}

// The client sends the whole body before it reads anything: it must read the refusal, which
// the server sends as soon as it has the head, rather than a reset. Each request is made whole
// before its connection opens, so that a slow machine delays no byte after the connect (the
// server closes a connection that sends nothing for its keep-alive time), and the server gives
// a request as long as a loaded machine may need to pass 100 MiB.
TEST_F(HttpRoutes, BodiesPastOneHundredMebibytesAreRefused) {
  HttpControlServerConfig config{"127.0.0.1", 0};
  // 300000 ms, five minutes, for the server to read one request of about 100 MiB.
  config.request_read_limit_ms = 300'000;
  StartServer(config);
  size_t seen = 0;
  server_->SetHddWriteHandler(
      [&](uint8_t, uint64_t, const std::string& data, std::string&, std::string&) {
        seen = data.size();
        return true;
      });
  const uint16_t port = port_;
  // 104857600 bytes. Exactly this many are accepted and handed over whole, while one byte more is
  // refused.
  constexpr size_t kLimit = 100 * 1024 * 1024;
  const auto post = [port](size_t body_bytes) {
    std::string request = "POST /api/v1/hdd/write?offset=0 HTTP/1.1\r\nHost: 127.0.0.1:" +
                          std::to_string(port) +
                          "\r\nContent-Type: application/octet-stream\r\nContent-Length: " +
                          std::to_string(body_bytes) + "\r\n\r\n";
    // The body is appended in place as 'x' bytes, so the whole request exists before the
    // connection opens.
    request.resize(request.size() + body_bytes, 'x');
    RawConnection connection(port);
    EXPECT_TRUE(connection.Send(request)) << "the connection failed while the body was sent";
    // Waits up to 120 s for the reply, whether acceptance or refusal.
    return connection.ReceiveReply(120'000);
  };

  std::string reply = post(kLimit);
  EXPECT_EQ(reply.rfind("HTTP/1.1 202 Accepted\r\n", 0), 0u) << reply.substr(0, 300);
  EXPECT_EQ(seen, kLimit);

  seen = 0;
  reply = post(kLimit + 1);
  EXPECT_EQ(reply.rfind("HTTP/1.1 413 Payload Too Large\r\n", 0), 0u) << reply.substr(0, 300);
  const std::string refusal =
      R"({"ok":false,"error":"request body too large: 104857601 bytes, at most 104857600"})";
  // Compares the reply's tail with the refusal; the min keeps substr from starting past the end
  // when the reply is shorter than the refusal.
  EXPECT_EQ(reply.substr(reply.size() - std::min(reply.size(), refusal.size())), refusal);
  EXPECT_EQ(seen, 0u) << "the handler never sees the body";
}

// A handler that throws gets a 500 with an empty body. what() goes into the EXCEPTION_WHAT header
// with CR and LF written as \r and \n text, and a thrown non-exception value gives "UNKNOWN".
TEST_F(HttpRoutes, HandlerExceptionsBecomeAnEmpty500) {
  httplib::Client client = Client();
  server_->SetFloppyInfoHandler(
      [](std::string&, std::string&) -> bool { throw std::runtime_error("disk gone\r\nreally"); });
  auto res = client.Get("/api/v1/floppy");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 500);
  EXPECT_EQ(res->body, "");
  EXPECT_EQ(res->get_header_value("EXCEPTION_WHAT"), "disk gone\\r\\nreally");

  server_->SetFloppyInfoHandler([](std::string&, std::string&) -> bool { throw 42; });
  res = client.Get("/api/v1/floppy");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 500);
  EXPECT_EQ(res->get_header_value("EXCEPTION_WHAT"), "UNKNOWN");

  // The worker survives and serves the next request.
  res = client.Get("/api/v1/health");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
}

}  // namespace
