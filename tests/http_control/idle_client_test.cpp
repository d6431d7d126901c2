// Clients that connect and send nothing, or stay connected after their requests: however many
// there are, they hold no worker, and a client that sends its request is answered at once.

#include <dirent.h>
#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tests/http_control/server_harness.h"

namespace {

using quarnix::core::HttpControlServer;
using quarnix::core::HttpControlServerConfig;
using quarnix::core::testing::ExpectAnsweredAtOnce;
using quarnix::core::testing::RawConnection;
using Clock = std::chrono::steady_clock;

constexpr int kNormalRequests = 8;

int ThreadCount() {
  int count = 0;
  if (DIR* dir = opendir("/proc/self/task")) {
    while (const dirent* entry = readdir(dir)) count += entry->d_name[0] != '.' ? 1 : 0;
    closedir(dir);
  }
  return count;
}

// Room for a thousand connections and the server's ends of them in this one process.
void AllowDescriptors(rlim_t wanted) {
  rlimit limit{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &limit), 0);
  if (limit.rlim_cur >= wanted) return;
  limit.rlim_cur = std::min(wanted, limit.rlim_max);
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &limit), 0);
  ASSERT_GE(limit.rlim_cur, wanted) << "the hard limit of open descriptors is too low";
}

class HttpIdleClients : public ::testing::Test {
 protected:
  void SetUp() override {
    AllowDescriptors(4096);
    server_ = std::make_unique<HttpControlServer>(HttpControlServerConfig{"127.0.0.1", 0});
    ASSERT_TRUE(server_->Start(nullptr));
    port_ = server_->BoundPort();
  }

  std::string Request() const {
    return "GET /api/v1/health HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port_) + "\r\n\r\n";
  }

  void ExpectNormalRequestAnswered(const char* during) { ExpectAnsweredAtOnce(port_, during); }

  std::unique_ptr<HttpControlServer> server_;
  uint16_t port_ = 0;
};

TEST_F(HttpIdleClients, KeptAliveAndSilentConnectionsHoldNoWorker) {
  ExpectNormalRequestAnswered("no other client");  // the workers have started
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  const int threads_before = ThreadCount();
  std::vector<std::unique_ptr<RawConnection>> connections;
  // 64 kept-alive clients, each done with its request. A worker looks 2 ms for a client's
  // next request before it gives the connection back; the clients come further apart than that,
  // so that the workers counted are those idle connections would hold.
  for (int i = 0; i < 64; ++i) {
    connections.push_back(std::make_unique<RawConnection>(port_));
    connections.back()->Send(Request());
    ASSERT_EQ(connections.back()->ReceiveReply().rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << i;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  for (int i = 0; i < kNormalRequests; ++i) ExpectNormalRequestAnswered("64 kept-alive clients");
  EXPECT_LE(ThreadCount(), threads_before + 2) << "kept-alive connections hold workers";

  // A thousand connections that send nothing.
  for (int i = 0; i < 1000; ++i) {
    connections.push_back(std::make_unique<RawConnection>(port_));
    ASSERT_TRUE(connections.back()->connected()) << i;
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  // A request may start a worker while the one that served the request before it finishes;
  // an idle connection never does.
  EXPECT_LE(ThreadCount(), threads_before + 2) << "idle connections hold workers";
  for (int i = 0; i < kNormalRequests; ++i) ExpectNormalRequestAnswered("1,000 idle connections");
}

TEST_F(HttpIdleClients, ANormalClientIsAnsweredWhileSilentConnectionsKeepArriving) {
  std::atomic<bool> done{false};
  std::atomic<int> opened{0};
  std::thread flood([&] {
    // 60 new connections a second, none of which ever sends a byte.
    std::vector<std::unique_ptr<RawConnection>> silent;
    const auto start = Clock::now();
    while (!done) {
      silent.push_back(std::make_unique<RawConnection>(port_));
      ++opened;
      std::this_thread::sleep_until(start +
                                    opened.load() * std::chrono::microseconds(1'000'000 / 60));
    }
  });
  for (int i = 0; i < kNormalRequests; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    ExpectNormalRequestAnswered("60 new idle connections a second");
  }
  done = true;
  flood.join();
  EXPECT_GT(opened, 60);
}

// Connections that each send the beginning of a request head and then nothing, 200 new ones a
// second: their heads wait on the listener thread, not on a worker, so a client that sends its
// request whole is answered at once all the same.
TEST_F(HttpIdleClients, ANormalClientIsAnsweredWhilePartialHeadsKeepArriving) {
  constexpr int kPerSecond = 200;
  constexpr auto kFlood = std::chrono::seconds(6);
  const std::string partial =
      "GET /api/v1/health HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port_) + "\r\nX-Partial: ";
  std::atomic<bool> done{false};
  std::atomic<int> opened{0};
  std::thread flood([&] {
    std::vector<std::unique_ptr<RawConnection>> partial_heads;
    const auto start = Clock::now();
    while (!done && Clock::now() < start + kFlood) {
      partial_heads.push_back(std::make_unique<RawConnection>(port_));
      partial_heads.back()->Send(partial);
      ++opened;
      std::this_thread::sleep_until(start + opened.load() *
                                                std::chrono::microseconds(1'000'000 / kPerSecond));
    }
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(1000));
  for (int i = 0; i < 2 * kNormalRequests; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
    ExpectNormalRequestAnswered("200 partial heads a second");
  }
  done = true;
  flood.join();
  EXPECT_GT(opened, kPerSecond * 4);
}

}  // namespace
