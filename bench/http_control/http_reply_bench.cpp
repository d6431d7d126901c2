// What one large reply of the HTTP control port takes, from the request to its last byte on a
// loopback client, by what the client's Accept-Encoding names: nothing, brotli alone, gzip, and
// what curl --compressed and browsers send (brotli and gzip among others); and a range of it
// asked for with brotli. The replies are files of random bytes read as hex, as hdd/fs/read
// answers them (6 MB and 50 MB): text that compresses to about half and no better. The client
// takes the bytes as sent and decodes nothing, so that the figures are the server's. The
// handler hands over a reply made beforehand; with no encoding the time is the writing alone.
//
// Run: build/bench/http_control/http_reply_bench [--benchmark_filter=...]
#include <benchmark/benchmark.h>
#include <httplib.h>

#include <cstdint>
#include <memory>
#include <string>

#include "http_control/http_control_server.h"
#include "tests/http_control/random_hex_reply.h"

namespace {

using quarnix::core::HttpControlServer;
using quarnix::core::HttpControlServerConfig;
using quarnix::core::testing::RandomHexReply;

// One server for the whole run, whose file-read route answers with the reply of the size asked
// for in the path ("/6" or "/50", megabytes).
class ReplyServer {
 public:
  ReplyServer()
      : server_(HttpControlServerConfig{"127.0.0.1", 0}),
        six_(RandomHexReply(3'000'000)),
        fifty_(RandomHexReply(25'000'000)) {
    server_.SetHddFsReadHandler([this](uint8_t, const std::string& path, const std::string&,
                                       std::string& json, std::string&) {
      json = path == "/50" ? fifty_ : six_;
      return true;
    });
    server_.Start(nullptr);
  }
  uint16_t port() const { return server_.BoundPort(); }

 private:
  HttpControlServer server_;
  const std::string six_;
  const std::string fifty_;
};

ReplyServer& Server() {
  static ReplyServer server;
  return server;
}

void Reply(benchmark::State& state, const char* megabytes, const char* accept_encoding,
           const char* range) {
  httplib::Client client("127.0.0.1", Server().port());
  client.set_decompress(false);
  client.set_read_timeout(600);
  httplib::Headers headers;
  if (accept_encoding != nullptr) headers.emplace("Accept-Encoding", accept_encoding);
  if (range != nullptr) headers.emplace("Range", range);
  const std::string target = std::string("/api/v1/hdd/fs/read?path=/") + megabytes + "&format=hex";
  size_t bytes = 0;
  for (auto _ : state) {
    const httplib::Result result = client.Get(target, headers);
    if (!result || (result->status != 200 && result->status != 206)) {
      state.SkipWithError("the request failed");
      return;
    }
    bytes = result->body.size();
    state.SetLabel(result->get_header_value("Content-Encoding"));
  }
  state.counters["sent_MB"] = static_cast<double>(bytes) / 1e6;
}

constexpr const char* kCurlCompressed = "deflate, gzip, br, zstd";
constexpr const char* kBrowser = "gzip, deflate, br";

BENCHMARK_CAPTURE(Reply, plain_6MB, "6", nullptr, nullptr)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(Reply, br_6MB, "6", "br", nullptr)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(Reply, gzip_6MB, "6", "gzip", nullptr)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(Reply, curl_compressed_6MB, "6", kCurlCompressed, nullptr)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(Reply, browser_6MB, "6", kBrowser, nullptr)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(Reply, plain_50MB, "50", nullptr, nullptr)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(Reply, curl_compressed_50MB, "50", kCurlCompressed, nullptr)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(Reply, curl_compressed_range_of_50MB, "50", kCurlCompressed, "bytes=1000000-")
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
