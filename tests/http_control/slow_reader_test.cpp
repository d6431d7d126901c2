// Clients that read their replies slowly: a reply waits for its client without holding a
// worker, however many such clients there are, and as long as the client takes some of it now
// and then; the replies that wait are bounded in memory together; and Stop gives them about a
// second before it closes their connections.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <iterator>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "http_control/http_worker_pool.h"
#include "tests/http_control/server_harness.h"

namespace {

using quarnix::core::HttpControlServer;
using quarnix::core::HttpControlServerConfig;
using quarnix::core::http::GrowingWorkerPool;
using quarnix::core::testing::ElapsedMs;
using quarnix::core::testing::ExpectAnsweredAtOnce;
using quarnix::core::testing::HostLine;
using quarnix::core::testing::RawConnection;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr int kNormalRequests = 8;
// A slow but steady reader: a small receive buffer, 16 KiB every tenth of a second.
constexpr int kReceiveBufferBytes = 64 * 1024;
constexpr size_t kReadBytes = 16 * 1024;
constexpr auto kReadPause = 100ms;
// A read of a client that takes what comes at once.
constexpr size_t kFastReadBytes = 1 << 20;
// How long a reply waits for a client that takes none of it, shortened from the documented
// minute: past a reader's pause below, with room for a loaded host, and short enough for a test.
constexpr auto kReplyWait = 15s;
// A reader that limits its rate in bursts, as command-line clients do: a few megabytes as they
// come, then a pause longer than a read time-out, then the rest.
constexpr size_t kBurstBytes = 2u << 20;
constexpr auto kBurstPause = 8s;
// Bounds on waits only: a loaded host may take seconds to get there.
constexpr auto kWaitLimit = 30s;

size_t ContentLength(const std::string& head) {
  const size_t at = head.find("Content-Length: ");
  return at == std::string::npos ? 0 : std::strtoull(head.c_str() + at + 16, nullptr, 10);
}

// The most the system may hold of a reply on its way to a client of ours: the server's send
// buffer at its largest and the client's small receive buffer (which the system doubles).
size_t BytesInFlightAtMost() {
  size_t send_buffer_max = 4u << 20;
  if (std::FILE* f = std::fopen("/proc/sys/net/ipv4/tcp_wmem", "r")) {
    unsigned long low = 0, initial = 0, high = 0;
    if (std::fscanf(f, "%lu %lu %lu", &low, &initial, &high) == 3) send_buffer_max = high;
    std::fclose(f);
  }
  return send_buffer_max + 2 * kReceiveBufferBytes;
}

// How a client reads its reply until told to read fast: `bytes` every tenth of a second (0
// takes nothing), and once it has `pause_after` bytes (when not 0), nothing for `pause`.
struct Pace {
  size_t bytes = kReadBytes;
  size_t pause_after = 0;
  Clock::duration pause{};
};

// Clients that each ask for one reply and then read it slowly, on a thread of their own, which
// goes on reading (at each client's pace, or at full speed once told) until every reply has
// ended.
class SlowReaders {
 public:
  SlowReaders(uint16_t port, size_t count, const std::string& request)
      : SlowReaders(port, std::vector<Pace>(count), request) {}
  SlowReaders(uint16_t port, std::vector<Pace> paces, const std::string& request)
      : paces_(std::move(paces)),
        starts_(paces_.size()),
        received_(paces_.size(), 0),
        closed_(paces_.size(), false),
        resumes_(paces_.size()) {
    for (size_t i = 0; i < paces_.size(); ++i) {
      connections_.push_back(std::make_unique<RawConnection>(port, kReceiveBufferBytes));
      connections_.back()->Send(request);
    }
    reader_ = std::thread([this] {
      while (!done_) {
        const bool fast = fast_;
        for (size_t i = 0; i < connections_.size(); ++i) {
          if (fast) {
            Take(i, kFastReadBytes);
          } else if (paces_[i].bytes > 0 && Clock::now() >= resumes_[i]) {
            Take(i, paces_[i].bytes);
          }
        }
        if (!fast) std::this_thread::sleep_for(kReadPause);
      }
    });
  }
  ~SlowReaders() {
    done_ = true;
    reader_.join();
  }

  // Waits until `count` clients (all when 0) have the head of their reply; false after the
  // wait limit.
  bool WaitForHeads(size_t count = 0) {
    if (count == 0) count = starts_.size();
    return WaitFor([&] {
      return static_cast<size_t>(std::count_if(starts_.begin(), starts_.end(), [](auto& s) {
               return s.find("\r\n\r\n") != s.npos;
             })) >= count;
    });
  }
  // From now on the clients read as fast as the server writes.
  void ReadFast() { fast_ = true; }
  // Waits until every reply has arrived whole or its connection has closed; false after the
  // wait limit.
  bool WaitUntilEnded() {
    return WaitFor([&] {
      for (size_t i = 0; i < starts_.size(); ++i) {
        if (!closed_[i] && !WholeLocked(i)) return false;
      }
      return true;
    });
  }
  std::string StatusLine(size_t i) {
    std::lock_guard lock(mutex_);
    return starts_[i].substr(0, starts_[i].find("\r\n"));
  }
  bool Whole(size_t i) {
    std::lock_guard lock(mutex_);
    return WholeLocked(i);
  }
  bool Closed(size_t i) {
    std::lock_guard lock(mutex_);
    return closed_[i];
  }

 private:
  void Take(size_t i, size_t max_bytes) {
    const size_t n = connections_[i]->ReceiveInto(buffer_.data(), max_bytes, 0);
    std::lock_guard lock(mutex_);
    if (n == 0) {
      closed_[i] = connections_[i]->PeerClosed();
      return;
    }
    const Pace& pace = paces_[i];
    if (pace.pause_after > 0 && received_[i] < pace.pause_after &&
        received_[i] + n >= pace.pause_after) {
      resumes_[i] = Clock::now() + pace.pause;
    }
    received_[i] += n;
    if (starts_[i].size() < kStartBytes) {
      starts_[i].append(buffer_.data(), std::min(n, kStartBytes - starts_[i].size()));
    }
  }
  // The head's length and the body it announces have all arrived.
  bool WholeLocked(size_t i) const {
    const size_t head_end = starts_[i].find("\r\n\r\n");
    return head_end != std::string::npos &&
           received_[i] == head_end + 4 + ContentLength(starts_[i].substr(0, head_end + 2));
  }
  bool WaitFor(const std::function<bool()>& done) {
    const auto end = Clock::now() + kWaitLimit;
    while (Clock::now() < end) {
      {
        std::lock_guard lock(mutex_);
        if (done()) return true;
      }
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }

  static constexpr size_t kStartBytes = 4096;

  const std::vector<Pace> paces_;
  std::vector<std::unique_ptr<RawConnection>> connections_;
  std::vector<char> buffer_ = std::vector<char>(kFastReadBytes);  // the reader thread's
  std::mutex mutex_;
  std::vector<std::string> starts_;  // the first bytes of each reply
  std::vector<size_t> received_;
  std::vector<bool> closed_;
  std::vector<Clock::time_point> resumes_;  // the reader thread's: when a paused client reads on
  std::atomic<bool> fast_{false};
  std::atomic<bool> done_{false};
  std::thread reader_;
};

// A server whose memory dump handler answers with a reply of `address` bytes of text: the tests
// choose each reply's size through its address.
class HttpSlowReaders : public ::testing::Test {
 protected:
  void SetUp() override {
    server_.SetMemoryDumpHandler([](uint32_t bytes, uint32_t, std::string& json, std::string&) {
      json = "{\"ok\":true,\"data\":\"" + std::string(bytes, 'x') + "\"}";
      return true;
    });
    ASSERT_TRUE(server_.Start(nullptr));
    port_ = server_.BoundPort();
  }

  // `headers` after the Host line, each ending in CRLF.
  std::string SizedReplyRequest(size_t bytes, const std::string& headers = "") const {
    return "GET /api/v1/memory/dump?address=" + std::to_string(bytes) + "&size=1 HTTP/1.1\r\n" +
           HostLine(port_) + headers + "\r\n";
  }

  static HttpControlServerConfig Config() {
    HttpControlServerConfig config{"127.0.0.1", 0};
    config.reply_wait_ms = static_cast<uint32_t>(std::chrono::milliseconds(kReplyWait).count());
    return config;
  }

  HttpControlServer server_{Config()};
  uint16_t port_ = 0;
};

// More clients than the pool can have workers each read a reply of several megabytes at a
// steady 160 KB/s: normal clients are still answered at once, and every slow client gets its
// reply whole in the end.
TEST_F(HttpSlowReaders, SlowReadersOfLargeRepliesHoldNoWorker) {
  // Past what the kernel buffers for one connection, and all of them together within what the
  // server holds for slow readers.
  constexpr size_t kReplyBytes = 6u << 20;
  const size_t clients = GrowingWorkerPool::DefaultLimit() + 8;

  SlowReaders readers(port_, clients, SizedReplyRequest(kReplyBytes));
  // Once the replies have begun, as many as there can be workers, and while the slow readers
  // read them, not once they are done.
  ASSERT_TRUE(readers.WaitForHeads(GrowingWorkerPool::DefaultLimit()));
  for (int i = 0; i < kNormalRequests; ++i) {
    std::this_thread::sleep_for(300ms);
    ExpectAnsweredAtOnce(port_, "slow readers of large replies");
  }
  readers.ReadFast();
  EXPECT_TRUE(readers.WaitUntilEnded());
  for (size_t i = 0; i < clients; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(readers.StatusLine(i), "HTTP/1.1 200 OK");
    EXPECT_TRUE(readers.Whole(i)) << "the reply did not arrive whole";
  }
}

// Clients that keep reading get their replies whole, however slowly they read: what they take
// keeps the reply coming even while the server cannot write (the system wakes a writer only once
// a good part of the socket's buffer is free again, which at these rates takes longer than a
// read time-out), and one that reads in bursts gets it whole across pauses of several seconds,
// with its receive buffer full meanwhile. A client that takes nothing for as long as a reply
// waits is still dropped, with its reply.
TEST_F(HttpSlowReaders, ReadersThatKeepTakingGetTheirWholeReplyAndStoppedOnesAreDropped) {
  struct Case {
    const char* name;
    Pace pace;
    bool whole;
  };
  const Case cases[] = {
      {"64 KB/s", {6400}, true},
      {"480 KB/s", {48'000}, true},
      {"bursts with a pause", {kFastReadBytes, kBurstBytes, kBurstPause}, true},
      {"stopped", {0}, false},
  };
  // Past what the system can hold for a client, also after a burst, so that a reply dropped
  // cannot arrive whole and the server has more to write while the bursting client pauses.
  const size_t reply_bytes = BytesInFlightAtMost() + kBurstBytes + (2u << 20);
  std::vector<Pace> paces;
  for (const Case& c : cases) paces.push_back(c.pace);

  SlowReaders readers(port_, paces, SizedReplyRequest(reply_bytes));
  ASSERT_TRUE(readers.WaitForHeads(3));  // the stopped client reads not even its head
  // Longer than a reply waits for a client that takes nothing, with room for a loaded host.
  std::this_thread::sleep_for(kReplyWait + 4s);
  readers.ReadFast();
  EXPECT_TRUE(readers.WaitUntilEnded());
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].name);
    if (cases[i].whole) {
      EXPECT_EQ(readers.StatusLine(i), "HTTP/1.1 200 OK");
      EXPECT_TRUE(readers.Whole(i)) << "the reply did not arrive whole";
    } else {
      EXPECT_TRUE(readers.Closed(i) && !readers.Whole(i)) << "the reply waited for ever";
    }
  }
}

// The replies that wait for their clients take at most 256 MiB together: one more large reply
// is refused with a text that names the bound (a large part of one too, and that refusal is
// no part), a small one is always sent (a small part of a large one too), and the room comes
// back once a client has gone.
TEST_F(HttpSlowReaders, RepliesWaitingForTheirClientsAreBounded) {
  constexpr size_t kHeldBytes = 250u << 20;
  constexpr size_t kLargeBytes = 8u << 20;

  auto idle = std::make_unique<RawConnection>(port_, kReceiveBufferBytes);
  idle->Send(SizedReplyRequest(kHeldBytes));
  // Its reply has begun: the rest of it waits in the server.
  ASSERT_EQ(idle->ReceiveUpTo(16, 30'000).rfind("HTTP/1.1 200", 0), 0u);

  struct Case {
    const char* name;
    size_t bytes;
    const char* range;  // a Range header's value, or null
    const char* status_line;
  };
  const Case cases[] = {
      {"a large reply past the bound", kLargeBytes, nullptr, "HTTP/1.1 503 Service Unavailable"},
      {"a large part past the bound", kLargeBytes, "bytes=1-", "HTTP/1.1 503 Service Unavailable"},
      {"a small reply", 1024, nullptr, "HTTP/1.1 200 OK"},
      {"a small part of a large reply", kLargeBytes, "bytes=0-1023",
       "HTTP/1.1 206 Partial Content"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RawConnection client(port_);
    client.Send(SizedReplyRequest(
        c.bytes, c.range != nullptr ? std::string("Range: ") + c.range + "\r\n" : ""));
    const std::string reply = client.ReceiveReply(30'000);
    EXPECT_EQ(reply.substr(0, reply.find("\r\n")), c.status_line);
    const std::string head = reply.substr(0, reply.find("\r\n\r\n") + 2);
    EXPECT_EQ(head.find("\r\nContent-Range:") != std::string::npos,
              std::string(c.status_line).find(" 206 ") != std::string::npos)
        << head;
    if (std::string(c.status_line).find(" 503 ") != std::string::npos) {
      EXPECT_NE(reply.find("\r\nContent-Type: application/json\r\n"), std::string::npos) << reply;
      EXPECT_NE(reply.find("{\"ok\":false,\"error\":\"reply of "), std::string::npos) << reply;
      EXPECT_NE(reply.find("may hold at most 268435456 bytes together\"}"), std::string::npos)
          << reply;
    }
  }

  idle.reset();
  const auto start = Clock::now();
  std::string status;
  while (ElapsedMs(start) < 30'000) {
    RawConnection client(port_);
    client.Send(SizedReplyRequest(kLargeBytes));
    const std::string reply = client.ReceiveReply(30'000);
    status = reply.substr(0, reply.find("\r\n"));
    if (status == "HTTP/1.1 200 OK") break;
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_EQ(status, "HTTP/1.1 200 OK") << "the room of a client gone never came back";
}

// Slow readers still reading when Stop begins: Stop returns about a second later, having closed
// their connections, rather than when their replies are read.
TEST_F(HttpSlowReaders, StopGivesRepliesBeingWrittenASecond) {
  constexpr size_t kReplyBytes = 16u << 20;
  constexpr size_t kClients = 4;

  SlowReaders readers(port_, kClients, SizedReplyRequest(kReplyBytes));
  ASSERT_TRUE(readers.WaitForHeads());
  const auto start = Clock::now();
  server_.Stop();
  const int took = ElapsedMs(start);
  EXPECT_LT(took, 4000) << "Stop waited for slow readers";
  EXPECT_GE(took, 900) << "Stop gave the replies no time";
  // What the system still holds of each reply (megabytes) comes after the close; read at the
  // clients' pace it would take most of the wait limit.
  readers.ReadFast();
  EXPECT_TRUE(readers.WaitUntilEnded());
  for (size_t i = 0; i < kClients; ++i) {
    SCOPED_TRACE(i);
    EXPECT_TRUE(readers.Closed(i) && !readers.Whole(i)) << "a reply was read whole after all";
  }
}

}  // namespace
