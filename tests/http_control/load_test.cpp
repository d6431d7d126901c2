// A bounded load on the loopback interface: many kept-alive clients for a few seconds. No
// request may fail, and the server must give back every thread and descriptor it took. The
// figures are printed for the record; nothing here judges speed.

#include <dirent.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/http_control/server_harness.h"

namespace {

using quarnix::core::HttpControlServer;
using quarnix::core::HttpControlServerConfig;
using Clock = std::chrono::steady_clock;

constexpr int kClients = 48;  // more than the pool's largest size on an 8-thread machine
// Each client starts no new request after start + 3 s, but a request already begun still finishes,
// so the measured `seconds` can run slightly past 3.
constexpr auto kDuration = std::chrono::seconds(3);
// A second bound on each client's loop besides the deadline; whichever is reached first ends it.
constexpr int kMaxRequestsPerClient = 100'000;

// Counts the entries whose names do not start with '.', which gives thread ids under
// /proc/self/task and open descriptors under /proc/self/fd. A folder that cannot be opened counts
// as 0. The descriptor opendir holds is open while /proc/self/fd is read, so it is in both the
// before and after counts and cancels out.
int CountEntries(const char* folder) {
  int count = 0;
  if (DIR* dir = opendir(folder)) {
    while (const dirent* entry = readdir(dir)) count += entry->d_name[0] != '.' ? 1 : 0;
    closedir(dir);
  }
  return count;
}

// Waits (a few seconds at most) for the process's thread count to come back to `expected`.
int SettledThreadCount(int expected) {
  // Polls every 10 ms for at most 500 rounds, about 5 s, and returns the last count seen, so a
  // count that never settles reaches the caller's comparison as it is.
  int count = CountEntries("/proc/self/task");
  for (int i = 0; i < 500 && count != expected; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    count = CountEntries("/proc/self/task");
  }
  return count;
}

// Written by exactly one client thread and read only after that thread is joined, so it needs no
// lock.
struct ClientTally {
  int requests = 0;
  int failures = 0;
  std::string first_failure;
  // One entry per request in microseconds, failed requests included.
  std::vector<double> latencies_us;
};

// Uses one kept-alive connection and cycles four request kinds by (i + seed) % 4, so the clients
// are spread over all routes at once. For example, seed 3 starts with the POST case at i = 0.
void RunClient(uint16_t port, Clock::time_point deadline, int seed, ClientTally* tally) {
  httplib::Client client("127.0.0.1", port);
  client.set_keep_alive(true);
  client.set_tcp_nodelay(true);
  // 30 s is ten times the run, so a reply slowed by the load still arrives instead of becoming a
  // transport error.
  client.set_read_timeout(30);
  // The fill letter comes from the seed: seed 27 gives 27 % 26 = 1, so 'b'.
  const std::string block(4096, static_cast<char>('a' + seed % 26));
  // Address seed * 16 (seed 2 reads 32). The test's handler echoes the address, so each reply
  // shows it answered this client's own request.
  const std::string read_target =
      "/api/v1/memory/dbg/read?address=" + std::to_string(seed * 16) + "&size=16";
  // Room for 65536 latencies, so push_back does not reallocate inside the timed loop until that
  // many requests.
  tally->latencies_us.reserve(1 << 16);
  for (int i = 0; i < kMaxRequestsPerClient && Clock::now() < deadline; ++i) {
    const auto start = Clock::now();
    int expected_status = 200;
    std::string expected_body;
    // The lambda sets expected_status and expected_body as it picks the request, so both are ready
    // for the check after it returns.
    httplib::Result res = [&] {
      switch ((i + seed) % 4) {
        case 0:
          expected_body = "{\"ok\":true,\"running\":true,\"port\":" + std::to_string(port) + "}";
          return client.Get("/api/v1/health");
        case 1:
          // There is no expected text here: an empty expected_body makes the check below compare
          // only the reply's length, 2730 bytes.
          return client.Get("/api/v1/capabilities");
        case 2:
          expected_body = "{\"address\":" + std::to_string(seed * 16) + "}";
          return client.Get(read_target);
        default:
          expected_status = 202;
          expected_body = "{\"ok\":true,\"accepted\":true}";
          // Each POST writes its 4096-byte block to offset i; the server's handler only adds the
          // size to bytes_written.
          return client.Post("/api/v1/hdd/write?offset=" + std::to_string(i), block,
                             "application/octet-stream");
      }
    }();
    // Measured after the reply or the transport error, so failures are timed too.
    const double us = std::chrono::duration<double, std::micro>(Clock::now() - start).count();
    tally->requests++;
    tally->latencies_us.push_back(us);
    const bool ok = res && res->status == expected_status &&
                    (expected_body.empty() ? res->body.size() == 2730 : res->body == expected_body);
    if (!ok) {
      // The post-increment is 0 only on the first failure, so only that one's text is kept.
      if (tally->failures++ == 0) {
        // A failed Result holds no response, so its error code is printed in place of status and
        // body.
        tally->first_failure = res ? std::to_string(res->status) + " " + res->body
                                   : "transport error " + httplib::to_string(res.error());
      }
    }
  }
}

TEST(HttpLoad, ManyKeptAliveClientsForAFewSeconds) {
  // Both counts are taken before the server exists, so anything it leaves behind after destruction
  // shows as a difference.
  const int descriptors_before = CountEntries("/proc/self/fd");
  const int threads_before = CountEntries("/proc/self/task");
  std::vector<ClientTally> tallies(kClients);
  // Atomic because the write handler runs on the server's worker threads, several at once.
  std::atomic<uint64_t> bytes_written{0};
  // Written only by the sampler thread and read after it is joined.
  int peak_threads = 0;
  double seconds = 0;
  {
    // Port 0 lets the system pick a free port; BoundPort reports the one chosen.
    HttpControlServer server(HttpControlServerConfig{"127.0.0.1", 0});
    server.SetMemoryDebugReadHandler(
        [](uint32_t address, uint32_t, std::string& json, std::string&) {
          json = "{\"address\":" + std::to_string(address) + "}";
          return true;
        });
    server.SetHddWriteHandler(
        [&](uint8_t, uint64_t, const std::string& data, std::string&, std::string&) {
          bytes_written += data.size();
          return true;
        });
    ASSERT_TRUE(server.Start(nullptr));
    const uint16_t port = server.BoundPort();

    std::atomic<bool> sampling{true};
    // Samples every 20 ms, so the peak also counts the 48 client threads and the sampler itself.
    std::thread sampler([&] {
      while (sampling) {
        peak_threads = std::max(peak_threads, CountEntries("/proc/self/task"));
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
    });
    const auto start = Clock::now();
    const auto deadline = start + kDuration;
    std::vector<std::thread> clients;
    for (int c = 0; c < kClients; ++c) {
      clients.emplace_back(RunClient, port, deadline, c, &tallies[c]);
    }
    for (std::thread& t : clients) t.join();
    seconds = std::chrono::duration<double>(Clock::now() - start).count();
    sampling = false;
    sampler.join();
    // The server is stopped here and destroyed at the closing brace, so everything below counts
    // with it gone.
    server.Stop();
  }

  int requests = 0, failures = 0;
  std::vector<double> latencies;
  for (const ClientTally& t : tallies) {
    requests += t.requests;
    failures += t.failures;
    if (t.failures > 0) ADD_FAILURE() << "client failure: " << t.first_failure;
    latencies.insert(latencies.end(), t.latencies_us.begin(), t.latencies_us.end());
  }
  std::sort(latencies.begin(), latencies.end());
  // The index is p * (n - 1), truncated. With 1001 samples, p = 0.99 gives index 990 and p = 1.0
  // gives the maximum. An empty list gives 0.
  const auto percentile = [&](double p) {
    return latencies.empty() ? 0.0 : latencies[static_cast<size_t>(p * (latencies.size() - 1))];
  };
  std::printf(
      "load: %d clients, %.2f s, %d requests (%.0f/s), %d failed, latency p50 %.0f us, "
      "p99 %.0f us, max %.0f us, %.1f MiB written, peak threads %d (before %d)\n",
      kClients, seconds, requests, requests / seconds, failures, percentile(0.5), percentile(0.99),
      percentile(1.0), bytes_written / 1048576.0, peak_threads, threads_before);
  RecordProperty("requests", requests);
  RecordProperty("requests_per_second", static_cast<int>(requests / seconds));

  // More than kClients requests in total, so the clients did more than one round between them.
  EXPECT_GT(requests, kClients) << "every client got through at least once";
  EXPECT_EQ(failures, 0);
  // Threads get up to 5 s to leave /proc/self/task; descriptors are counted only once.
  EXPECT_EQ(SettledThreadCount(threads_before), threads_before) << "threads left behind";
  EXPECT_EQ(CountEntries("/proc/self/fd"), descriptors_before) << "descriptors left open";
}

}  // namespace
