// Clients that send their requests slowly, on purpose or not: each request has a time limit,
// and however many such clients there are, a normal client is still served.

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "http_control/http_worker_pool.h"
#include "tests/http_control/server_harness.h"

namespace {

using quarnix::core::HttpControlServer;
using quarnix::core::HttpControlServerConfig;
using quarnix::core::http::GrowingWorkerPool;
using quarnix::core::testing::Gate;
using quarnix::core::testing::HostLine;
using quarnix::core::testing::RawConnection;
using quarnix::core::testing::ElapsedMs;
using quarnix::core::testing::Recorder;
using quarnix::core::testing::TimedHealthRequest;
using quarnix::core::testing::TimedReply;
using Clock = std::chrono::steady_clock;

TEST(HttpSlowClients, EachRequestMustArriveWithinTheTimeLimit) {
  HttpControlServerConfig config{"127.0.0.1", 0};
  config.request_read_limit_ms = 500;
  HttpControlServer server(config);
  Recorder recorder;
  recorder.InstallAll(server);
  ASSERT_TRUE(server.Start(nullptr));
  const uint16_t port = server.BoundPort();

  std::string one_byte_chunks;
  for (int i = 0; i < 40; ++i) one_byte_chunks += "1\r\nb\r\n";
  struct Case {
    const char* name;
    std::string start;    // sent at once
    std::string trickle;  // then one byte every 50 ms
  };
  const Case cases[] = {
      {"head", "GET /api/v1/floppy HTTP/1.1\r\n" + HostLine(port),
       "X-Slow: " + std::string(200, 's')},
      {"body",
       "POST /api/v1/hdd/write?offset=0 HTTP/1.1\r\n" + HostLine(port) +
           "Content-Length: 200\r\n\r\n",
       std::string(200, 'b')},
      {"chunks",
       "POST /api/v1/hdd/write?offset=0 HTTP/1.1\r\n" + HostLine(port) +
           "Transfer-Encoding: chunked\r\n\r\n",
       one_byte_chunks},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RawConnection connection(port);
    const auto start = Clock::now();
    connection.Send(c.start);
    bool closed = false;
    for (size_t i = 0; i < c.trickle.size() && !closed; ++i) {
      connection.Send(c.trickle.substr(i, 1));
      closed = connection.ClosedByPeer(50);
    }
    const int elapsed = ElapsedMs(start);
    EXPECT_TRUE(closed) << "still open after " << elapsed << " ms";
    EXPECT_LT(elapsed, 2000);
    EXPECT_EQ(recorder.TakeLastCall(), "");
  }

  // The limit is per request: a kept-alive connection may live longer than it.
  RawConnection connection(port);
  const auto start = Clock::now();
  for (int i = 0; ElapsedMs(start) < 1200; ++i) {
    SCOPED_TRACE(i);
    connection.Send("GET /api/v1/floppy HTTP/1.1\r\n" + HostLine(port) + "\r\n");
    const std::string reply = connection.ReceiveReply();
    ASSERT_EQ(reply.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << reply;
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
  }
}

// More slow clients than the pool has threads, each dropped connection replaced at once: a
// normal client must still get its answer within a few seconds.
TEST(HttpSlowClients, ManySlowClientsCannotStarveANormalOne) {
  HttpControlServer server(HttpControlServerConfig{"127.0.0.1", 0});
  ASSERT_TRUE(server.Start(nullptr));
  const uint16_t port = server.BoundPort();
  const size_t slow_clients = GrowingWorkerPool::DefaultLimit() + 8;
  const std::string head = "GET /api/v1/health HTTP/1.1\r\n" + HostLine(port) + "X-Slow: ";

  std::atomic<bool> done{false};
  std::thread trickler([&] {
    std::vector<std::unique_ptr<RawConnection>> slow(slow_clients);
    std::vector<size_t> sent(slow_clients, 0);
    while (!done) {
      for (size_t i = 0; i < slow.size(); ++i) {
        if (slow[i] != nullptr && slow[i]->ClosedByPeer(0)) slow[i].reset();
        if (slow[i] == nullptr) {
          slow[i] = std::make_unique<RawConnection>(port);
          sent[i] = 0;
        }
        slow[i]->Send(sent[i] < head.size() ? head.substr(sent[i], 1) : "s");
        ++sent[i];
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(300));

  const TimedReply reply = TimedHealthRequest(port, 10);
  const auto& res = reply.result;
  const int elapsed = reply.elapsed_ms;
  done = true;
  trickler.join();

  ASSERT_TRUE(res) << httplib::to_string(res.error()) << " after " << elapsed << " ms";
  EXPECT_EQ(res->status, 200);
  EXPECT_LT(elapsed, 5000);
  std::printf("%zu slow clients: a normal client was served after %d ms\n", slow_clients, elapsed);
}

// Dropping slow connections must never cost a request that has arrived whole, with or without
// a body, however long its handler runs while others wait.
TEST(HttpSlowClients, RequestsInHandAreNeverDropped) {
  HttpControlServer server(HttpControlServerConfig{"127.0.0.1", 0});
  Gate gate;
  server.SetCpuDebugStateHandler([&](std::string&, std::string&) {
    gate.Arrive();
    return true;
  });
  server.SetHddWriteHandler([&](uint8_t, uint64_t, const std::string&, std::string&, std::string&) {
    gate.Arrive();
    return true;
  });
  ASSERT_TRUE(server.Start(nullptr));
  const uint16_t port = server.BoundPort();

  const int busy = static_cast<int>(GrowingWorkerPool::DefaultLimit());
  std::vector<std::future<int>> replies;
  for (int i = 0; i < busy; ++i) {
    replies.push_back(std::async(std::launch::async, [port, i] {
      httplib::Client client("127.0.0.1", port);
      client.set_read_timeout(30);
      const auto res = i % 2 == 0 ? client.Get("/api/v1/cpu/dbg/state")
                                  : client.Post("/api/v1/hdd/write?offset=0",
                                                std::string(1024, 'w'), "application/octet-stream");
      return res ? res->status : -1;
    }));
  }
  gate.WaitForArrivals(busy);
  // Connections queue behind the held workers for longer than a connection may wait unread.
  std::vector<std::unique_ptr<RawConnection>> queued;
  for (int i = 0; i < 4; ++i) {
    queued.push_back(std::make_unique<RawConnection>(port));
    queued.back()->Send("GET /api/v1/health HTTP/1.1\r\n" + HostLine(port) + "\r\n");
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  gate.Open();

  for (int i = 0; i < busy; ++i) EXPECT_EQ(replies[i].get(), i % 2 == 0 ? 200 : 202) << i;
  for (auto& connection : queued) {
    EXPECT_EQ(connection->ReceiveReply().rfind("HTTP/1.1 200 OK\r\n", 0), 0u);
  }
}

}  // namespace
