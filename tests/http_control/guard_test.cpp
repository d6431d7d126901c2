// Requests a web page could make a local control port answer are refused with 403.

#include <string>

#include "http_control/http_request_guard.h"
#include "tests/http_control/server_harness.h"

namespace {

using quarnix::core::HttpControlServer;
using quarnix::core::HttpControlServerConfig;
using quarnix::core::http::RefuseRequestSource;
using quarnix::core::http::RequestGuardPolicy;
using quarnix::core::testing::RawConnection;
using quarnix::core::testing::RawExchange;
using quarnix::core::testing::Recorder;
using quarnix::core::testing::ServerFixture;

using HttpGuard = ServerFixture;

// The fixture's server listens on loopback. Each case sends its Host and Origin to two routes and
// checks either a 200 or a 403 whose JSON body names the refusal. The recorder then shows whether
// any handler ran: a served case must leave floppy() as the last call, and a refused case must
// leave none.
TEST_F(HttpGuard, LoopbackServerAnswersOnlyItsOwnHostAndOrigin) {
  const std::string p = std::to_string(port_);
  // This is a port that is never the bound one. It wraps so that it stays a valid port number:
  // port_ 8080 gives 8081, and port_ 65535 gives 1.
  const std::string other = std::to_string(port_ == 65535 ? 1 : port_ + 1);
  struct Case {
    // When this is empty, no Host header is added, so the client library sends its own.
    std::string host;     // empty: the client's own
    std::string origin;   // empty: none
    const char* refusal;  // null: served
  };
  const Case cases[] = {
      {"", "", nullptr},
      {"localhost:" + p, "", nullptr},
      {"LocalHost:" + p, "", nullptr},
      {"127.0.0.1:" + p, "", nullptr},
      {"[::1]:" + p, "", nullptr},
      {"127.0.0.1:" + p, "http://127.0.0.1:" + p, nullptr},
      {"localhost:" + p, "http://LOCALHOST:" + p, nullptr},
      {"attacker.example:" + p, "", "forbidden host"},
      {"attacker.example", "", "forbidden host"},
      {"localhost", "", "forbidden host"},
      {"localhost:" + other, "", "forbidden host"},
      {"localhost.:" + p, "", "forbidden host"},
      {"127.0.0.1:" + p + "@attacker.example", "", "forbidden host"},
      {"", "http://attacker.example", "forbidden origin"},
      {"", "null", "forbidden origin"},
      {"", "https://127.0.0.1:" + p, "forbidden origin"},
      {"127.0.0.1:" + p, "http://localhost:" + p, "forbidden origin"},
      {"attacker.example:" + p, "http://attacker.example:" + p, "forbidden host"},
  };
  httplib::Client client = Client();
  Recorder recorder;
  recorder.InstallAll(*server_);
  // Each case's headers go over both paths, so the guard is seen acting on a route with a recorded
  // handler as well as on one without.
  for (const Case& c : cases) {
    SCOPED_TRACE("Host '" + c.host + "' Origin '" + c.origin + "'");
    httplib::Headers headers;
    if (!c.host.empty()) headers.emplace("Host", c.host);
    if (!c.origin.empty()) headers.emplace("Origin", c.origin);
    for (const char* path : {"/api/v1/health", "/api/v1/floppy"}) {
      const auto res = client.Get(path, headers);
      ASSERT_TRUE(res);
      if (c.refusal == nullptr) {
        EXPECT_EQ(res->status, 200) << path;
        // A served case checks only the status, since the body depends on the route.
        continue;
      }
      EXPECT_EQ(res->status, 403) << path;
      EXPECT_EQ(res->body, std::string("{\"ok\":false,\"error\":\"") + c.refusal + "\"}");
      EXPECT_EQ(res->get_header_value("Content-Type"), "application/json");
    }
    // This is read once, after both paths have run, so it reflects the whole case rather than one
    // request.
    const std::string call = recorder.TakeLastCall();
    EXPECT_EQ(call, c.refusal == nullptr ? "floppy()" : "");
  }
}

// An HTTP/1.0 request with no Host, and an HTTP/1.1 request with Host twice, must both get a 403
// status line.
TEST_F(HttpGuard, RequestsWithoutOrWithTwoHostHeadersAreRefused) {
  const std::string host = "Host: 127.0.0.1:" + std::to_string(port_) + "\r\n";
  const std::string no_host = RawExchange(port_, "GET /api/v1/health HTTP/1.0\r\n\r\n");
  // rfind from position 0 can only match at the start, so this checks that the reply begins with
  // that status.
  EXPECT_EQ(no_host.rfind("HTTP/1.1 403 ", 0), 0u) << no_host;
  const std::string two_hosts = RawExchange(
      port_, "GET /api/v1/health HTTP/1.1\r\n" + host + host + "Connection: close\r\n\r\n");
  EXPECT_EQ(two_hosts.rfind("HTTP/1.1 403 ", 0), 0u) << two_hosts;
}

// The outer request names a foreign host, and its Content-Length covers a complete inner request.
// After the 403, those bytes must be consumed as body and not parsed as the pause request.
TEST_F(HttpGuard, ARefusedRequestsBodyIsNeverReadAsARequest) {
  Recorder recorder;
  recorder.InstallAll(*server_);
  const std::string good_host = "Host: 127.0.0.1:" + std::to_string(port_) + "\r\n";
  const std::string inner =
      "POST /api/v1/gdb/pause HTTP/1.1\r\n" + good_host + "Content-Length: 0\r\n\r\n";
  const std::string outer =
      "POST /api/v1/gdb/continue HTTP/1.1\r\nHost: attacker.example:" + std::to_string(port_) +
      "\r\nContent-Length: " + std::to_string(inner.size()) + "\r\n\r\n" + inner;
  RawConnection connection(port_);
  ASSERT_TRUE(connection.connected());
  ASSERT_TRUE(connection.Send(outer));
  const std::string reply = connection.ReceiveReply();
  EXPECT_EQ(reply.rfind("HTTP/1.1 403 ", 0), 0u) << reply;
  // The connection stays open, and its next request gets the next reply: a request read from
  // the refused one's body would have been answered first.
  ASSERT_TRUE(
      connection.Send("GET /api/v1/health HTTP/1.1\r\n" + good_host + "Connection: close\r\n\r\n"));
  const std::string rest = connection.ReceiveUntilClosed();
  EXPECT_EQ(rest.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << rest;
  // Searching from position 1 finds any second status line, which would mean the inner request was
  // answered too.
  EXPECT_EQ(rest.find("HTTP/1.1", 1), std::string::npos) << "one reply only: " << rest;
  EXPECT_EQ(recorder.TakeLastCall(), "");
}

TEST(HttpGuardPolicy, OtherLoopbackAddressesNameThemselves) {
  HttpControlServer server(HttpControlServerConfig{"127.0.0.2", 0});
  std::string error;
  ASSERT_TRUE(server.Start(&error)) << error;
  httplib::Client client("127.0.0.2", server.BoundPort());
  const auto res = client.Get("/api/v1/health");  // Host: 127.0.0.2:<port>
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
}

// Off loopback the Host header is not checked, and it proves nothing: a page whose name was
// rebound to this server's address sends that name as Host and Origin alike. So an Origin
// must name the server itself, by a loopback name or an address of the server.
TEST(HttpGuardPolicy, AnOriginMustNameTheServerItselfOnAnyAddress) {
  // No server runs here. Each case fills a RequestGuardPolicy and an httplib::Request by hand,
  // including the local address the client reached.
  struct Case {
    const char* name;
    bool loopback;
    const char* bound_host;  // empty: every interface
    const char* local_addr;  // the address the client reached
    const char* host;
    const char* origin;   // null: none
    const char* refusal;  // null: served
  };
  const Case cases[] = {
      {"no origin, any name", false, "", "192.168.1.5", "emulator.lan:7070", nullptr, nullptr},
      {"the address reached", false, "", "192.168.1.5", "192.168.1.5:7070",
       "http://192.168.1.5:7070", nullptr},
      {"localhost", false, "", "192.168.1.5", "localhost:7070", "http://localhost:7070", nullptr},
      {"the bound address", false, "192.168.1.5", "192.168.1.5", "192.168.1.5:7070",
       "http://192.168.1.5:7070", nullptr},
      {"IPv4 reached through a dual-stack socket", false, "", "::ffff:192.168.1.5",
       "192.168.1.5:7070", "http://192.168.1.5:7070", nullptr},
      {"IPv6", false, "", "2001:db8::5", "[2001:db8::5]:7070", "http://[2001:DB8::5]:7070",
       nullptr},
      {"a rebound name", false, "", "192.168.1.5", "attacker.example:7070",
       "http://attacker.example:7070", "forbidden origin"},
      {"a name on the network", false, "", "192.168.1.5", "emulator.lan:7070",
       "http://emulator.lan:7070", "forbidden origin"},
      {"another site", false, "", "192.168.1.5", "192.168.1.5:7070", "http://attacker.example",
       "forbidden origin"},
      {"another port", false, "", "192.168.1.5", "192.168.1.5:7071", "http://192.168.1.5:7071",
       "forbidden origin"},
      {"every interface is no name", false, "", "192.168.1.5", "0.0.0.0:7070",
       "http://0.0.0.0:7070", "forbidden origin"},
      {"a host name on loopback", true, "127.0.0.1", "127.0.0.1", "emulator.lan:7070", nullptr,
       "forbidden host"},
      {"a rebound name on loopback", true, "127.0.0.1", "127.0.0.1", "attacker.example:7070",
       "http://attacker.example:7070", "forbidden host"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh policy is built for each case, with the port fixed at 7070. A Host or Origin on 7070
    // can name the server, while one on 7071 cannot.
    RequestGuardPolicy policy;
    policy.loopback = c.loopback;
    policy.bound_host = c.bound_host;
    policy.port = 7070;
    httplib::Request req;
    req.local_addr = c.local_addr;
    req.headers.emplace("Host", c.host);
    if (c.origin != nullptr) req.headers.emplace("Origin", c.origin);
    // A null return means the request is served; otherwise the return is the refusal text.
    // EXPECT_STREQ compares the contents and counts two nulls as equal.
    const char* refusal = RefuseRequestSource(req, policy);
    EXPECT_STREQ(refusal, c.refusal);
  }

  // With port 80, a Host without a port, "localhost", is accepted on loopback. In the first test
  // the same "localhost" is refused, because the fixture's port is not 80.
  RequestGuardPolicy policy;
  policy.loopback = true;
  policy.bound_host = "127.0.0.1";
  policy.port = 80;
  httplib::Request default_port;
  default_port.headers.emplace("Host", "localhost");
  EXPECT_EQ(RefuseRequestSource(default_port, policy), nullptr);
}

}  // namespace
