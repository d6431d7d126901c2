// Compressed replies: which clients get gzip (and none brotli, which the library took at its
// slowest setting, two seconds a megabyte on a file read as hex), that a gzip reply is the
// reply once zlib decodes it, and that the compression of a reply gives way to Stop.

#include <chrono>
#include <cstdint>
#include <future>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "http_control/http_reply_encoding.h"
#include "tests/http_control/random_hex_reply.h"
#include "tests/http_control/server_harness.h"

namespace {

using quarnix::core::HttpControlServer;
using quarnix::core::HttpControlServerConfig;
using quarnix::core::http::AcceptsGzip;
using quarnix::core::http::GzipReply;
using quarnix::core::http::VaryWithAcceptEncoding;
using quarnix::core::testing::Gate;
using quarnix::core::testing::Gunzip;
using quarnix::core::testing::HostLine;
using quarnix::core::testing::HttpReply;
using quarnix::core::testing::RandomHexReply;
using quarnix::core::testing::RawConnection;
using quarnix::core::testing::Recorder;
using quarnix::core::testing::ServerFixture;
using quarnix::core::testing::SplitReply;

TEST(HttpReplyEncoding, GzipIsTakenWhenTheClientNamesItWithAWeightAboveZero) {
  struct Case {
    const char* name;
    std::vector<std::string_view> fields;
    bool gzip;
  };
  const Case cases[] = {
      {"no Accept-Encoding", {}, false},
      {"gzip", {"gzip"}, true},
      {"in capitals", {"GZIP"}, true},
      {"its other name", {"x-gzip"}, true},
      {"curl --compressed", {"deflate, gzip, br, zstd"}, true},
      {"a browser", {"gzip, deflate, br"}, true},
      {"brotli alone", {"br"}, false},
      {"weighed", {"br;q=1.0, gzip;q=0.5"}, true},
      {"the smallest weight", {"gzip;q=0.001"}, true},
      {"refused", {"gzip;q=0"}, false},
      {"refused with zeros and spaces", {"br, gzip ; Q = 0.000"}, false},
      {"refused, other parameters first", {"gzip;level=9;q=0."}, false},
      {"in a second field", {"br", "gzip"}, true},
      {"a longer name", {"gzipped, xgzip"}, false},
      {"any coding", {"*"}, false},
      {"identity", {"identity"}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(AcceptsGzip(c.fields), c.gzip);
  }
}

// The compression asks `stop` before each slice of a megabyte; once it says true, the reply is
// left as it was, so that it can go as it is.
TEST(HttpReplyEncoding, GzipGivesWayBetweenSlicesAndLeavesTheReplyAsItWas) {
  const std::string reply = RandomHexReply(3'000'000);  // 6 MB, six slices
  struct Case {
    const char* name;
    const char* content_type;
    const char* content_encoding;  // null: none
    int stop_at_look;              // 0: never
    bool compressed;
    int looks;  // how often `stop` was asked
  };
  const Case cases[] = {
      {"never stopped", "application/json", nullptr, 0, true, 6},
      {"stopped at once", "application/json", nullptr, 1, false, 1},
      {"stopped within", "application/json", nullptr, 3, false, 3},
      {"text", "text/plain", nullptr, 0, true, 6},
      {"a picture", "image/png", nullptr, 0, false, 0},
      {"already encoded", "application/json", "gzip", 0, false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    httplib::Response res;
    res.status = 200;
    res.body = reply;
    res.set_header("Content-Type", c.content_type);
    if (c.content_encoding != nullptr) res.set_header("Content-Encoding", c.content_encoding);
    res.set_header("Content-Length", std::to_string(reply.size()));
    int looks = 0;
    EXPECT_EQ(GzipReply(res, [&] { return ++looks == c.stop_at_look; }), c.compressed);
    EXPECT_EQ(looks, c.looks);
    EXPECT_EQ(res.get_header_value_count("Content-Length"), 1u);
    EXPECT_EQ(res.get_header_value("Content-Length"), std::to_string(res.body.size()));
    if (c.compressed) {
      EXPECT_EQ(res.get_header_value("Content-Encoding"), "gzip");
      EXPECT_LT(res.body.size(), reply.size() * 2 / 3);
      EXPECT_TRUE(Gunzip(res.body) == reply);
    } else {
      EXPECT_EQ(res.get_header_value("Content-Encoding"), c.content_encoding ? "gzip" : "");
      EXPECT_TRUE(res.body == reply);
    }
  }
}

// Accept-Encoding joins what a reply's Vary names already, once.
TEST(HttpReplyEncoding, VaryNamesAcceptEncodingOnce) {
  struct Case {
    const char* name;
    const char* vary;  // null: none
    const char* after;
  };
  const Case cases[] = {
      {"none yet", nullptr, "Accept-Encoding"},
      {"another field", "Origin", "Origin, Accept-Encoding"},
      {"named already", "Origin, accept-encoding", "Origin, accept-encoding"},
      {"every field", "*", "*"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    httplib::Response res;
    if (c.vary != nullptr) res.set_header("Vary", c.vary);
    VaryWithAcceptEncoding(res);
    EXPECT_EQ(res.get_header_value_count("Vary"), 1u);
    EXPECT_EQ(res.get_header_value("Vary"), c.after);
  }
}

class HttpCompression : public ServerFixture {
 protected:
  void SetUp() override {
    ServerFixture::SetUp();
    recorder_.InstallAll(*server_);
  }

  HttpReply Get(const std::string& method, const std::string& target, const std::string& headers) {
    RawConnection connection(port_);
    EXPECT_TRUE(connection.connected());
    connection.Send(method + " " + target + " HTTP/1.1\r\n" + HostLine(port_) + headers +
                    "Connection: close\r\n\r\n");
    return SplitReply(connection.ReceiveUntilClosed());
  }

  Recorder recorder_;
};

// The reply a client gets for each Accept-Encoding it may send: gzip when it names gzip, as it
// is otherwise, brotli never, and always with "Vary: Accept-Encoding", so that a cache between
// never hands one client's coding to another; a HEAD measures the reply the same GET gets.
TEST_F(HttpCompression, ClientsThatNameGzipGetGzipAndNoneGetsBrotli) {
  struct Case {
    const char* name;
    const char* accept_encoding;  // null: none
    bool gzip;
  };
  const Case cases[] = {
      {"none", nullptr, false},
      {"brotli alone", "br", false},
      {"gzip", "gzip", true},
      {"curl --compressed", "deflate, gzip, br, zstd", true},
      {"brotli preferred", "br;q=1.0, gzip;q=0.1", true},
      {"gzip refused", "br, gzip;q=0", false},
  };
  const std::string large = RandomHexReply(3'000'000);
  recorder_.SetScript({true, large, ""});
  const std::string health = Get("GET", "/api/v1/health", "").body;
  ASSERT_NE(health, "");
  struct Source {
    const char* name;
    const char* target;
    const std::string& body;
  };
  const Source sources[] = {
      {"a small reply", "/api/v1/health", health},
      {"a 6 MB reply", "/api/v1/hdd/fs/read?path=/BIG.BIN&format=hex", large},
  };
  for (const Source& source : sources) {
    SCOPED_TRACE(source.name);
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      const std::string headers =
          c.accept_encoding ? std::string("Accept-Encoding: ") + c.accept_encoding + "\r\n" : "";
      const HttpReply reply = Get("GET", source.target, headers);
      EXPECT_EQ(reply.status_line, "HTTP/1.1 200 OK");
      EXPECT_EQ(reply.Header("Content-Type"), "application/json");
      EXPECT_EQ(reply.Header("Content-Length"), std::to_string(reply.body.size()));
      EXPECT_EQ(reply.Header("Content-Encoding"), c.gzip ? "gzip" : "(none)");
      // Compressed or not, the reply depends on Accept-Encoding.
      EXPECT_EQ(reply.Header("Vary"), "Accept-Encoding");
      EXPECT_TRUE((c.gzip ? Gunzip(reply.body) : reply.body) == source.body)
          << reply.body.size() << " bytes, beginning " << reply.body.substr(0, 40);

      const HttpReply head = Get("HEAD", source.target, headers);
      EXPECT_EQ(head.status_line, "HTTP/1.1 200 OK");
      EXPECT_EQ(head.Header("Content-Encoding"), reply.Header("Content-Encoding"));
      EXPECT_EQ(head.Header("Content-Length"), reply.Header("Content-Length"));
      EXPECT_EQ(head.Header("Vary"), "Accept-Encoding");
      EXPECT_EQ(head.body, "");
    }
  }

  // A picture goes as it is to every client: its coding follows no header.
  recorder_.SetScript({true, "picture bytes", ""});
  const HttpReply picture =
      Get("GET", "/api/v1/frontend/getscreenbitmap", "Accept-Encoding: gzip\r\n");
  EXPECT_EQ(picture.Header("Content-Type"), "image/png");
  EXPECT_EQ(picture.Header("Content-Encoding"), "(none)");
  EXPECT_EQ(picture.Header("Vary"), "(none)");
}

// Stop while a reply that the client asked for compressed is being made: it returns within
// the second that replies being written get, not when the compression would have ended (with
// brotli, minutes).
TEST(HttpCompressionStop, StopDoesNotWaitForACompression) {
  constexpr int kStopLimitMs = 10'000;  // generous: about one second is expected
  HttpControlServer server(HttpControlServerConfig{"127.0.0.1", 0});
  const std::string reply = RandomHexReply(16'000'000);  // 32 MB
  Gate arrived;
  server.SetHddFsReadHandler(
      [&](uint8_t, const std::string&, const std::string&, std::string& json, std::string&) {
        json = reply;
        arrived.Arrive();
        return true;
      });
  arrived.Open();  // handlers pass at once; the test waits for the first to arrive
  ASSERT_TRUE(server.Start(nullptr));
  const uint16_t port = server.BoundPort();

  auto client = std::async(std::launch::async, [port] {
    RawConnection connection(port);
    connection.Send("GET /api/v1/hdd/fs/read?path=/BIG.BIN&format=hex HTTP/1.1\r\n" +
                    HostLine(port) + "Accept-Encoding: deflate, gzip, br, zstd\r\n\r\n");
    return connection.ReceiveUntilClosed(60'000).size();
  });
  arrived.WaitForArrivals(1);
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  const auto start = std::chrono::steady_clock::now();
  server.Stop();
  EXPECT_LT(quarnix::core::testing::ElapsedMs(start), kStopLimitMs);
  client.wait();
}

}  // namespace
