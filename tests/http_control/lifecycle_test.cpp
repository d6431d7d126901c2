// Start, Stop and destruction of a real server, including while requests are in flight.

#include <dirent.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/http_control/server_harness.h"

namespace {

using quarnix::core::HttpControlServer;
using quarnix::core::HttpControlServerConfig;
using quarnix::core::testing::Gate;

// Tests compare the whole error string, so this must match the server's text exactly.
constexpr const char* kBindError = "failed to bind HTTP server socket";

// Names of this process's threads.
std::vector<std::string> ThreadNames() {
  // Each entry of /proc/self/task is one thread of this process, so this only works where that
  // directory exists. If it cannot be opened, the empty list makes every count zero.
  std::vector<std::string> names;
  DIR* dir = opendir("/proc/self/task");
  if (dir == nullptr) return names;
  while (const dirent* entry = readdir(dir)) {
    // This skips "." and "..".
    if (entry->d_name[0] == '.') continue;
    // comm holds the thread name, and getline drops its newline. If a thread exits between readdir
    // and the open, the read fails and an empty name is listed, which matches no name that is
    // counted.
    std::ifstream comm(std::string("/proc/self/task/") + entry->d_name + "/comm");
    std::string name;
    std::getline(comm, name);
    names.push_back(name);
  }
  closedir(dir);
  return names;
}

// Only exact matches count, so a name that is longer than "http-ctl" or a prefix of it is not
// counted.
int CountThreadsNamed(const std::string& name) {
  int count = 0;
  for (const std::string& n : ThreadNames()) count += n == name ? 1 : 0;
  return count;
}

// Returns the status, or -1 when no reply arrives, for example when the connection is refused or
// the 2-second connect timeout passes.
int HealthStatus(uint16_t port, const std::string& address = "127.0.0.1") {
  httplib::Client client(address, port);
  client.set_connection_timeout(2);
  // This client would write an IPv6 address without brackets.
  const bool v6 = address.find(':') != std::string::npos;
  // With "::1" and port 8080, the Host header becomes "[::1]:8080".
  const std::string host = v6 ? "[" + address + "]" : address;
  const auto res = client.Get("/api/v1/health", {{"Host", host + ":" + std::to_string(port)}});
  return res ? res->status : -1;
}

TEST(HttpLifecycle, StartBindsOnceAndNamesItsThread) {
  // The count starts from a baseline, so listener threads of other servers alive in this process
  // do not skew the checks.
  const int before = CountThreadsNamed("http-ctl");
  HttpControlServer server(HttpControlServerConfig{"127.0.0.1", 0});
  EXPECT_FALSE(server.IsRunning());
  EXPECT_EQ(server.BoundPort(), 0);
  std::string worker_name;
  // The handler records the name of the thread that runs it. 16 bytes is the size pthread thread
  // names fit in, including the terminator.
  server.SetCpuDebugStateHandler([&](std::string&, std::string&) {
    char name[16] = {};
    pthread_getname_np(pthread_self(), name, sizeof(name));
    worker_name = name;
    return true;
  });

  // The sentinel shows that a successful Start leaves the error string alone.
  std::string error = "untouched";
  ASSERT_TRUE(server.Start(&error));
  EXPECT_EQ(error, "untouched");
  const uint16_t port = server.BoundPort();
  EXPECT_NE(port, 0);
  EXPECT_TRUE(server.IsRunning());
  // The listener has its name by the time Start returns.
  EXPECT_GE(CountThreadsNamed("http-ctl"), before + 1);

  // Start on a running server succeeds and keeps the same port.
  EXPECT_TRUE(server.Start(&error)) << "a listening server binds nothing new";
  EXPECT_EQ(server.BoundPort(), port);
  EXPECT_EQ(HealthStatus(port), 200);

  // The workers that run the routes do not pass for the listener.
  httplib::Client client("127.0.0.1", port);
  ASSERT_TRUE(client.Get("/api/v1/cpu/dbg/state"));
  EXPECT_FALSE(worker_name.empty());
  EXPECT_NE(worker_name, "http-ctl");

  server.Stop();
  EXPECT_FALSE(server.IsRunning());
  // BoundPort still reports the last port after Stop, while IsRunning turns false.
  EXPECT_EQ(server.BoundPort(), port) << "Stop keeps the last port";
  // By the time Stop returns, the listener thread is gone.
  EXPECT_EQ(CountThreadsNamed("http-ctl"), before);
  EXPECT_EQ(HealthStatus(port), -1);
}

// Stop before any Start, and Stop repeated after a run, change nothing.
TEST(HttpLifecycle, StopBeforeStartAndTwiceDoesNothing) {
  HttpControlServer server(HttpControlServerConfig{"127.0.0.1", 0});
  server.Stop();
  server.Stop();
  EXPECT_FALSE(server.IsRunning());
  ASSERT_TRUE(server.Start(nullptr));
  server.Stop();
  server.Stop();
  EXPECT_FALSE(server.IsRunning());
}

// A port the system has just given out and taken back, free for a server with a fixed port.
uint16_t FreePort() {
  // Port 0 lets the system choose. Stopping the probe releases the port for the caller to bind by
  // number.
  HttpControlServer probe(HttpControlServerConfig{"127.0.0.1", 0});
  EXPECT_TRUE(probe.Start(nullptr));
  const uint16_t port = probe.BoundPort();
  probe.Stop();
  return port;
}

TEST(HttpLifecycle, FixedPortsTakeLocalhostOrANumericAddress) {
  const int free_port = FreePort();
  struct Case {
    const char* host;
    int port;
    const char* error;  // null: it binds
  };
  // A fixed port never reaches the resolver with a name; "localhost" is the loopback address.
  // Without a host the resolver gives the loopback address, which is ::1 where IPv6 is
  // preferred.
  const std::string hint =
      std::string(kBindError) + " (a fixed port needs a numeric address, such as 127.0.0.1)";
  // Each case gives a host, a port and the expected error. A fixed port succeeds with "localhost"
  // in any case, but fails with another name and adds the numeric-address hint. Port 0 lets a name
  // resolve, so only an unresolvable name fails, and without the hint. The port -5 is expected to
  // bind and get a nonzero port, the same as port 0.
  const Case cases[] = {{"localhost", free_port, nullptr},
                        {"LocalHost", free_port, nullptr},
                        {"emulator.invalid", free_port, hint.c_str()},
                        {"no-such-host.invalid", 0, kBindError},
                        {"localhost", 0, nullptr},
                        {"", 0, nullptr},
                        {"127.0.0.1", -5, nullptr}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.host) + ":" + std::to_string(c.port));
    HttpControlServer server(HttpControlServerConfig{c.host, c.port});
    std::string error;
    const bool binds = c.error == nullptr;
    EXPECT_EQ(server.Start(&error), binds) << error;
    EXPECT_EQ(server.IsRunning(), binds);
    if (binds) {
      EXPECT_NE(server.BoundPort(), 0);
      const uint16_t port = server.BoundPort();
      EXPECT_TRUE(HealthStatus(port, "127.0.0.1") == 200 || HealthStatus(port, "::1") == 200);
    } else {
      // For "emulator.invalid" the expected error is the full hint string, not the bare
      // kBindError.
      EXPECT_EQ(error, c.error);
      EXPECT_EQ(server.BoundPort(), 0);
    }
  }
}

// An IPv6 address in brackets, as a URL writes it and as clients name the server, is that
// address.
TEST(HttpLifecycle, AnIpv6AddressMayBeGivenInBrackets) {
  {
    // The probe lives in its own scope, so it is destroyed before the loop. The test is skipped
    // where ::1 cannot be bound.
    HttpControlServer probe(HttpControlServerConfig{"::1", 0});
    if (!probe.Start(nullptr)) GTEST_SKIP() << "no IPv6 loopback address here";
  }
  // Both a system-chosen port and a fixed port are tried, because fixed ports take a different
  // path through address resolution.
  for (const int port : {0, static_cast<int>(FreePort())}) {
    SCOPED_TRACE(port);
    HttpControlServer server(HttpControlServerConfig{"[::1]", port});
    std::string error;
    ASSERT_TRUE(server.Start(&error)) << error;
    EXPECT_EQ(HealthStatus(server.BoundPort(), "::1"), 200);
  }
}

TEST(HttpLifecycle, SecondServerOnTheSamePortFailsToBind) {
  HttpControlServer first(HttpControlServerConfig{"127.0.0.1", 0});
  ASSERT_TRUE(first.Start(nullptr));
  const uint16_t port = first.BoundPort();

  HttpControlServer second(HttpControlServerConfig{"127.0.0.1", port});
  std::string error;
  EXPECT_FALSE(second.Start(&error));
  EXPECT_EQ(error, kBindError);
  EXPECT_FALSE(second.IsRunning());
  EXPECT_EQ(second.BoundPort(), 0);
  // A failed Start with a null error pointer still returns false, and only the error text is lost.
  EXPECT_FALSE(second.Start(nullptr)) << "a null error pointer is fine";

  // After a failed bind the server refuses to bind again until it is stopped, even once the
  // port is free.
  first.Stop();
  error.clear();
  EXPECT_FALSE(second.Start(&error));
  EXPECT_EQ(error, kBindError);
  // Stop clears the failed state; after it, the same server binds the port it was configured with.
  second.Stop();
  ASSERT_TRUE(second.Start(&error)) << error;
  EXPECT_EQ(second.BoundPort(), port);
  EXPECT_EQ(HealthStatus(port), 200);
}

// The floppy handler is set once before the first Start and must survive each Stop and Start. A
// new client is made every run because port 0 may give a different port each time.
TEST(HttpLifecycle, RestartServesTheSameRoutes) {
  HttpControlServer server(HttpControlServerConfig{"127.0.0.1", 0});
  server.SetFloppyInfoHandler([](std::string& json, std::string&) {
    json = "{\"drive\":\"A\"}";
    return true;
  });
  for (int run = 0; run < 3; ++run) {
    SCOPED_TRACE(run);
    ASSERT_TRUE(server.Start(nullptr));
    httplib::Client client("127.0.0.1", server.BoundPort());
    const auto res = client.Get("/api/v1/floppy");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->body, "{\"drive\":\"A\"}");
    EXPECT_EQ(HealthStatus(server.BoundPort()), 200);
    server.Stop();
  }
}

// The 50 back-to-back cycles check that Stop right after Start neither hangs nor leaves Start
// failing.
TEST(HttpLifecycle, StopRightAfterStartAndDuringConnects) {
  HttpControlServer server(HttpControlServerConfig{"127.0.0.1", 0});
  for (int i = 0; i < 50; ++i) {
    ASSERT_TRUE(server.Start(nullptr));
    server.Stop();
  }
  // Clients keep connecting while the server starts and stops under them.
  ASSERT_TRUE(server.Start(nullptr));
  const uint16_t port = server.BoundPort();
  std::atomic<bool> done{false};
  // The client keeps the first port and ignores every result. Only that Start keeps succeeding
  // while clients connect is checked.
  std::thread client([&] {
    while (!done) HealthStatus(port);
  });
  for (int i = 0; i < 20; ++i) {
    server.Stop();
    ASSERT_TRUE(server.Start(nullptr));
  }
  done = true;
  client.join();
  server.Stop();
  EXPECT_FALSE(server.IsRunning());
}

// The test relies on the Gate holding each handler in Arrive until Open. That way all 12 requests
// are inside handlers when Stop begins.
TEST(HttpLifecycle, StopWaitsForTheRequestsInFlight) {
  HttpControlServer server(HttpControlServerConfig{"127.0.0.1", 0});
  Gate gate;
  std::atomic<int> answered{0};
  server.SetCpuDebugStateHandler([&](std::string& json, std::string&) {
    gate.Arrive();
    json = "{\"late\":true}";
    answered++;
    return true;
  });
  ASSERT_TRUE(server.Start(nullptr));
  const uint16_t port = server.BoundPort();

  constexpr int kClients = 12;  // more than the pool's base, so it has to grow
  std::vector<std::future<std::string>> replies;
  for (int i = 0; i < kClients; ++i) {
    replies.push_back(std::async(std::launch::async, [port] {
      httplib::Client client("127.0.0.1", port);
      // The 30-second read timeout outlasts the time the handlers are held, so the clients do not
      // give up before the gate opens.
      client.set_read_timeout(30);
      const auto res = client.Get("/api/v1/cpu/dbg/state");
      return res ? std::to_string(res->status) + " " + res->body : std::string("no reply");
    }));
  }
  // This returns once all 12 handlers are running at the same time, which needs 12 workers busy
  // together.
  gate.WaitForArrivals(kClients);

  std::atomic<bool> stopped{false};
  std::thread stopper([&] {
    server.Stop();
    stopped = true;
  });
  // Stop cannot return while every handler is held at the gate.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_FALSE(stopped);
  // Once Stop has begun, a new connection may be refused (-1) or may fail some other way, but it
  // must not get a 200.
  EXPECT_NE(HealthStatus(port), 200) << "no new connection is served once Stop has begun";
  gate.Open();
  stopper.join();

  EXPECT_EQ(answered, kClients);
  // Every held request still gets its full reply, even though Stop was called while it ran.
  for (auto& reply : replies) EXPECT_EQ(reply.get(), "200 {\"late\":true}");
  EXPECT_FALSE(server.IsRunning());
}

// Connections waiting for a request are closed as Stop begins: a kept-alive client that is
// done, or one that never sent anything, must not delay the stop by the keep-alive time.
TEST(HttpLifecycle, StopClosesWaitingConnectionsAtOnce) {
  HttpControlServer server(HttpControlServerConfig{"127.0.0.1", 0});
  ASSERT_TRUE(server.Start(nullptr));
  const uint16_t port = server.BoundPort();
  // This client finished its request and stays connected. The silent one below connects and never
  // sends anything.
  quarnix::core::testing::RawConnection kept_alive(port);
  kept_alive.Send("GET /api/v1/health HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                  "\r\n\r\n");
  ASSERT_EQ(kept_alive.ReceiveReply().rfind("HTTP/1.1 200 OK\r\n", 0), 0u);
  quarnix::core::testing::RawConnection silent(port);
  ASSERT_TRUE(silent.connected());
  // The pause gives the server time to accept both connections before Stop.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));

  const auto start = std::chrono::steady_clock::now();
  server.Stop();
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now() - start);
  // Closing both idle connections must take well under a second, far less than a keep-alive wait.
  EXPECT_LT(took.count(), 1000) << "Stop waited for idle connections";
  EXPECT_TRUE(kept_alive.ClosedByPeer());
  EXPECT_TRUE(silent.ClosedByPeer());
}

// The handler is copied when the request starts. So the request held at the gate answers "old"
// even though the handler is replaced before it finishes, and the next request answers "new".
TEST(HttpLifecycle, ARunningRequestKeepsTheHandlerItCopied) {
  HttpControlServer server(HttpControlServerConfig{"127.0.0.1", 0});
  Gate gate;
  server.SetFloppyInfoHandler([&](std::string& json, std::string&) {
    gate.Arrive();
    json = "\"old\"";
    return true;
  });
  ASSERT_TRUE(server.Start(nullptr));
  const uint16_t port = server.BoundPort();
  auto first = std::async(std::launch::async, [port] {
    httplib::Client client("127.0.0.1", port);
    const auto res = client.Get("/api/v1/floppy");
    return res ? res->body : std::string("no reply");
  });
  gate.WaitForArrivals(1);
  server.SetFloppyInfoHandler([](std::string& json, std::string&) {
    json = "\"new\"";
    return true;
  });
  gate.Open();
  EXPECT_EQ(first.get(), "\"old\"");
  httplib::Client client("127.0.0.1", port);
  const auto second = client.Get("/api/v1/floppy");
  ASSERT_TRUE(second);
  EXPECT_EQ(second->body, "\"new\"");

  // A null handler makes the route answer 501.
  server.SetFloppyInfoHandler(nullptr);
  const auto emptied = client.Get("/api/v1/floppy");
  ASSERT_TRUE(emptied);
  EXPECT_EQ(emptied->status, 501);
}

// use_count counts the token's holders: the local pointer plus one copy in each of the three
// lambdas gives 4. Clearing one handler drops it to 3 before the setter returns.
TEST(HttpLifecycle, SettersReleaseOldHandlersAndDestructionReleasesTheRest) {
  auto token = std::make_shared<int>(0);
  auto server = std::make_unique<HttpControlServer>(HttpControlServerConfig{"127.0.0.1", 0});
  server->SetWatchpointListHandler([token](std::string&, std::string&) { return true; });
  server->SetTraceFlightClearHandler([token](std::string&, std::string&) { return true; });
  server->SetDebugEvalHandler(
      [token](const std::string&) { return quarnix::core::HttpDebugEvalResult{}; });
  EXPECT_EQ(token.use_count(), 4);
  server->SetWatchpointListHandler(nullptr);
  EXPECT_EQ(token.use_count(), 3) << "the replaced handler is gone once the setter returns";

  ASSERT_TRUE(server->Start(nullptr));
  const uint16_t port = server->BoundPort();
  // Destroying the server stops it and drops the two remaining handlers, leaving only the local
  // pointer, so the count is 1. Its port then refuses connections, so HealthStatus returns -1.
  server.reset();  // stops the listening server first
  EXPECT_EQ(token.use_count(), 1);
  EXPECT_EQ(HealthStatus(port), -1);
}

}  // namespace
