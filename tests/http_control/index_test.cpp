// The routes that answer by themselves: health, capabilities and the namespace indexes, and
// what the HTTP layer answers around the route table.

#include <string>

#include "tests/http_control/server_harness.h"

namespace {

using quarnix::core::testing::RawExchange;
using quarnix::core::testing::ServerFixture;

// One expected index reply. name is the segment after /api/v1/, length is the byte count checked
// before the full text, and text is the exact body. length has to be updated by hand whenever text
// changes, because the test asserts both.
struct NamespaceIndex {
  const char* name;
  size_t length;
  const char* text;
};

// The published texts, one endpoint a line.
const char kCapabilities[] =
    R"({"ok":true,"namespaces":[)"
    R"("frontend",)"
    R"("dbg",)"
    R"("gdb",)"
    R"("floppy",)"
    R"("hdd",)"
    R"("cpu",)"
    R"("memory",)"
    R"("trace",)"
    R"("dos"],"endpoints":[)"
    R"("GET /api/v1/health",)"
    R"("GET /api/v1/capabilities",)"
    R"("GET /api/v1/frontend",)"
    R"("POST /api/v1/frontend/font-mode?mode=pixel|ttf|ttf-hires",)"
    R"("GET /api/v1/frontend/getscreen?row_from=0&rows=25&col_from=0&cols=80",)"
    R"("GET /api/v1/frontend/getscreenbitmap",)"
    R"("GET /api/v1/frontend/vram?offset=0&size=160",)"
    R"("POST /api/v1/frontend/sendinput?ascii=N&scancode=N&keyup=0|1&raw=0|1",)"
    R"("POST /api/v1/frontend/sendmouse?x=N&y=N&buttons=N",)"
    R"("POST /api/v1/frontend/sendmouse-relative?dx=N&dy=N&buttons=N",)"
    R"("GET /api/v1/frontend/mouse/state",)"
    R"("GET /api/v1/frontend/mouse/trace?limit=N",)"
    R"("POST /api/v1/frontend/mouse/trace/clear",)"
    R"("GET /api/v1/dbg",)"
    R"("POST /api/v1/dbg/step?count=N",)"
    R"("POST /api/v1/dbg/step-retired?count=N&max_ticks_per_step=N",)"
    R"("POST /api/v1/dbg/eval",)"
    R"("POST /api/v1/dbg/run-until?address=0xXXXXXX|opcode=0xXX|irq_vector=0xXX|int_vector=0xXX|int_return_vector=0xXX|cs=0xXXXX&ip=0xXXXX&memory_address=0xXXXXXX&memory_size=N&break_on_breakpoint=0|1&protected_mode=enter|leave|change&max_steps=N",)"
    R"("POST /api/v1/dbg/breakpoint/toggle?address=0xXXXXXX",)"
    R"("GET /api/v1/dbg/breakpoint/toggle?address=0xXXXXXX",)"
    R"("GET /api/v1/dbg/watchpoints",)"
    R"("POST /api/v1/dbg/watchpoints/add?address=0xXXXXXX&size=N&mode=write|execute&once=0|1",)"
    R"("POST /api/v1/dbg/watchpoints/clear",)"
    R"("POST /api/v1/dbg/snapshot?trace_limit=N",)"
    R"("GET /api/v1/cpu",)"
    R"("POST /api/v1/cpu/target-mhz?value=N",)"
    R"("GET /api/v1/cpu/dbg/state",)"
    R"("GET /api/v1/cpu/dbg/context",)"
    R"("GET /api/v1/cpu/dbg/descriptors?selector=0xXXXX",)"
    R"("GET /api/v1/memory",)"
    R"("GET /api/v1/memory/dbg/read?address=0xXXXXX&size=N",)"
    R"("POST /api/v1/memory/read-batch",)"
    R"("GET /api/v1/memory/dump?address=0xXXXXX&size=N&format=hex",)"
    R"("GET /api/v1/trace",)"
    R"("GET /api/v1/trace/int?limit=N",)"
    R"("GET /api/v1/trace/irq?limit=N",)"
    R"("GET /api/v1/trace/faults?limit=N",)"
    R"("GET /api/v1/trace/io?limit=N",)"
    R"("POST /api/v1/trace/io/config?enabled=0|1",)"
    R"("GET /api/v1/dos",)"
    R"("GET /api/v1/dos/ivt/vector?int=0xXX",)"
    R"("GET /api/v1/dos/int21/last-read",)"
    R"("GET /api/v1/gdb",)"
    R"("GET /api/v1/gdb/registers",)"
    R"("POST /api/v1/gdb/pause",)"
    R"("POST /api/v1/gdb/continue",)"
    R"("POST /api/v1/gdb/step?count=N",)"
    R"("POST /api/v1/gdb/breakpoint/toggle?address=0xXXXXXX",)"
    R"("GET /api/v1/gdb/breakpoint/toggle?address=0xXXXXXX",)"
    R"("GET /api/v1/floppy",)"
    R"("POST /api/v1/floppy/attach?path=/abs/or/rel/image&read_only=0|1",)"
    R"("POST /api/v1/floppy/eject",)"
    R"("GET /api/v1/hdd",)"
    R"("GET /api/v1/hdd/info?drive=0|1|0x80|0x81|c|d",)"
    R"("GET /api/v1/hdd/read?drive=...&offset=...&size=...&format=hex|bytes",)"
    R"("POST /api/v1/hdd/write?drive=...&offset=...",)"
    R"("GET /api/v1/hdd/fs/list?drive=...&path=/...",)"
    R"("GET /api/v1/hdd/fs/read?drive=...&path=/...&format=text|hex",)"
    R"("GET /api/v1/hdd/fs/search?drive=...&query=...",)"
    R"("POST /api/v1/hdd/fs/write?drive=...&path=/..."]})";

// One entry per namespace whose bare path answers with an index. floppy is absent because its bare
// path is a handler route. These entries differ from the capabilities list: none repeats its
// namespace's own GET line, and several write "..." where the capabilities list writes N. So
// neither text can be derived from the other.
const NamespaceIndex kIndexes[] = {
    {"frontend", 539,
     R"({"ok":true,"namespace":"frontend",)"
     R"("endpoints":[)"
     R"("POST /api/v1/frontend/font-mode?mode=...",)"
     R"("GET /api/v1/frontend/getscreen?...",)"
     R"("GET /api/v1/frontend/getscreenbitmap",)"
     R"("GET /api/v1/frontend/vram?offset=...&size=...",)"
     R"("POST /api/v1/frontend/sendinput?ascii=...&scancode=...&keyup=0|1&raw=0|1",)"
     R"("POST /api/v1/frontend/sendmouse?x=...&y=...&buttons=...",)"
     R"("POST /api/v1/frontend/sendmouse-relative?dx=...&dy=...&buttons=...",)"
     R"("GET /api/v1/frontend/mouse/state",)"
     R"("GET /api/v1/frontend/mouse/trace?limit=...",)"
     R"("POST /api/v1/frontend/mouse/trace/clear"]})"},
    {"dbg", 704,
     R"({"ok":true,"namespace":"dbg",)"
     R"("endpoints":[)"
     R"("POST /api/v1/dbg/step?count=N",)"
     R"("POST /api/v1/dbg/step-retired?count=N&max_ticks_per_step=N",)"
     R"("POST /api/v1/dbg/eval",)"
     R"("POST /api/v1/dbg/run-until?address=0xXXXXXX|opcode=0xXX|irq_vector=0xXX|int_vector=0xXX|int_return_vector=0xXX|cs=0xXXXX&ip=0xXXXX&memory_address=0xXXXXXX&memory_size=N&break_on_breakpoint=0|1&protected_mode=enter|leave|change&max_steps=N",)"
     R"("POST /api/v1/dbg/breakpoint/toggle?address=0xXXXXXX",)"
     R"("GET /api/v1/dbg/breakpoint/toggle?address=0xXXXXXX",)"
     R"("GET /api/v1/dbg/watchpoints",)"
     R"("POST /api/v1/dbg/watchpoints/add?address=0xXXXXXX&size=N&mode=write|execute&once=0|1",)"
     R"("POST /api/v1/dbg/watchpoints/clear",)"
     R"("POST /api/v1/dbg/snapshot?trace_limit=N"]})"},
    {"trace", 218,
     R"({"ok":true,"namespace":"trace",)"
     R"("endpoints":[)"
     R"("GET /api/v1/trace/int?limit=N",)"
     R"("GET /api/v1/trace/irq?limit=N",)"
     R"("GET /api/v1/trace/faults?limit=N",)"
     R"("GET /api/v1/trace/io?limit=N",)"
     R"("POST /api/v1/trace/io/config?enabled=0|1"]})"},
    {"dos", 115,
     R"({"ok":true,"namespace":"dos",)"
     R"("endpoints":[)"
     R"("GET /api/v1/dos/ivt/vector?int=0xXX",)"
     R"("GET /api/v1/dos/int21/last-read"]})"},
    {"hdd", 396,
     R"({"ok":true,"namespace":"hdd",)"
     R"("endpoints":[)"
     R"("GET /api/v1/hdd/info?drive=...",)"
     R"("GET /api/v1/hdd/read?drive=...&offset=...&size=...&format=hex|bytes",)"
     R"("POST /api/v1/hdd/write?drive=...&offset=...",)"
     R"("GET /api/v1/hdd/fs/list?drive=...&path=/...",)"
     R"("GET /api/v1/hdd/fs/read?drive=...&path=/...&format=text|hex",)"
     R"("GET /api/v1/hdd/fs/search?drive=...&query=...",)"
     R"("POST /api/v1/hdd/fs/write?drive=...&path=/..."]})"},
    {"cpu", 189,
     R"({"ok":true,"namespace":"cpu",)"
     R"("endpoints":[)"
     R"("POST /api/v1/cpu/target-mhz?value=N",)"
     R"("GET /api/v1/cpu/dbg/state",)"
     R"("GET /api/v1/cpu/dbg/context",)"
     R"("GET /api/v1/cpu/dbg/descriptors?selector=0xXXXX"]})"},
    {"memory", 188,
     R"({"ok":true,"namespace":"memory",)"
     R"("endpoints":[)"
     R"("GET /api/v1/memory/dbg/read?address=...&size=...",)"
     R"("POST /api/v1/memory/read-batch",)"
     R"("GET /api/v1/memory/dump?address=...&size=...&format=hex"]})"},
    {"gdb", 263,
     R"({"ok":true,"namespace":"gdb",)"
     R"("endpoints":[)"
     R"("GET /api/v1/gdb/registers",)"
     R"("POST /api/v1/gdb/pause",)"
     R"("POST /api/v1/gdb/continue",)"
     R"("POST /api/v1/gdb/step?count=N",)"
     R"("POST /api/v1/gdb/breakpoint/toggle?address=0xXXXXXX",)"
     R"("GET /api/v1/gdb/breakpoint/toggle?address=0xXXXXXX"]})"},
};

using HttpIndexRoutes = ServerFixture;

// The expected texts are compared byte for byte, so any change to the published capabilities or
// index text must change both the string and its length here. The size check runs first so that a
// mismatch also reports the two lengths.
TEST_F(HttpIndexRoutes, CapabilitiesAndIndexesAreTheExactTexts) {
  httplib::Client client = Client();
  const auto caps = client.Get("/api/v1/capabilities");
  ASSERT_TRUE(caps);
  EXPECT_EQ(caps->status, 200);
  EXPECT_EQ(caps->get_header_value("Content-Type"), "application/json");
  // 2730 is also the Content-Length the HEAD test expects, so the two numbers change together.
  EXPECT_EQ(caps->body.size(), 2730u);
  EXPECT_EQ(caps->body, kCapabilities);

  // Each namespace is requested on its own and tagged with SCOPED_TRACE, so the order of kIndexes
  // does not matter and a failure names the namespace.
  for (const NamespaceIndex& index : kIndexes) {
    SCOPED_TRACE(index.name);
    // The path is built by concatenation, so the name "dos" gives "/api/v1/dos".
    const auto res = client.Get(std::string("/api/v1/") + index.name);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
    EXPECT_EQ(res->get_header_value("Content-Type"), "application/json");
    EXPECT_EQ(res->body.size(), index.length);
    EXPECT_EQ(res->body, index.text);
  }
  // The floppy path is a handler route, not an index.
  const auto floppy = client.Get("/api/v1/floppy");
  ASSERT_TRUE(floppy);
  // 501 is the answer of a handler route that has no handler installed. The lifecycle test gets
  // the same status after clearing the floppy handler with nullptr.
  EXPECT_EQ(floppy->status, 501);
}

// The body must name the fixture's port exactly. If port_ is 43121, the expected body is
// {"ok":true,"running":true,"port":43121}.
TEST_F(HttpIndexRoutes, HealthReportsTheChosenPort) {
  httplib::Client client = Client();
  const auto res = client.Get("/api/v1/health");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->get_header_value("Content-Type"), "application/json");
  EXPECT_EQ(res->body, "{\"ok\":true,\"running\":true,\"port\":" + std::to_string(port_) + "}");
}

// A raw exchange shows the exact bytes the server writes. Connection: close asks the server to end
// the connection after this single reply.
TEST_F(HttpIndexRoutes, HeadAnswersLikeGetWithoutABody) {
  const std::string reply = RawExchange(
      port_, "HEAD /api/v1/capabilities HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port_) +
                 "\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(reply.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << reply;
  // A HEAD reply advertises the GET body's length even though it sends no body.
  EXPECT_NE(reply.find("Content-Length: 2730\r\n"), std::string::npos) << reply;
  // Everything after the first blank line would be a body, so it must be empty. If no blank line
  // were found, npos + 4 wraps to 3, and the non-empty remainder would fail the check rather than
  // throw.
  EXPECT_EQ(reply.substr(reply.find("\r\n\r\n") + 4), "") << "no body after the headers";
}

// Routes match the method and the path exactly. A trailing slash, a different case, a missing
// segment or the wrong method on a known path all get a 404 with an empty body. For example, POST
// on the health route gets 404, not 405.
TEST_F(HttpIndexRoutes, UnknownPathsAndMethodsAreTheLibrarysAnswers) {
  httplib::Client client = Client();
  struct Case {
    const char* method;
    const char* path;
  };
  const Case not_found[] = {{"POST", "/api/v1/health"},       {"GET", "/api/v1/health/"},
                            {"GET", "/api/v1/floppy/"},       {"GET", "/api/v1"},
                            {"GET", "/api/v1/nothing"},       {"POST", "/api/v1/floppy"},
                            {"GET", "/api/v1/floppy/attach"}, {"GET", "/API/V1/HEALTH"}};
  for (const Case& c : not_found) {
    SCOPED_TRACE(std::string(c.method) + " " + c.path);
    // Only GET and POST appear in the table; any other method string here would be sent as a POST.
    const auto res = std::string(c.method) == "GET" ? client.Get(c.path) : client.Post(c.path);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 404);
    EXPECT_EQ(res->body, "");
  }
  const std::string reply = RawExchange(
      port_, "BREW /api/v1/health HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port_) +
                 "\r\nConnection: close\r\n\r\n");
  // An unknown method gets a 400 rather than the 404 that an unknown path gets.
  EXPECT_EQ(reply.rfind("HTTP/1.1 400 ", 0), 0u) << reply;
}

}  // namespace
