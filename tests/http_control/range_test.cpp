// What a request with a Range header gets: a GET whose reply succeeds (200) is given the one
// range it asks for as 206 Partial Content with its Content-Range, or the whole reply as 200
// without one; a range past the end is refused with 416; a Range that cannot be read is
// ignored; every other reply is sent whole under its own status. Small replies, which leave at
// once, and a reply of tens of megabytes, which the listener thread writes as its client reads,
// take different roads and are checked alike.

#include <string>
#include <vector>

#include "tests/http_control/server_harness.h"

namespace {

using quarnix::core::testing::Gunzip;
using quarnix::core::testing::HostLine;
using quarnix::core::testing::HttpReply;
using quarnix::core::testing::RawConnection;
using quarnix::core::testing::Recorder;
using quarnix::core::testing::ServerFixture;
using quarnix::core::testing::SplitReply;

// Long enough for a reply of tens of megabytes on a loaded host.
constexpr int kReplyTimeoutMs = 120'000;

const std::string kPastTheEnd = R"({"ok":false,"error":"range past the end of the reply"})";

// A reply of 24 MB, written in pieces as its client reads: numbers counting up, so that a slice
// from the wrong place shows.
std::string LargeReply() {
  std::string json = R"({"ok":true,"data":")";
  for (size_t i = 0; json.size() < (24u << 20); ++i) json += std::to_string(i) + ' ';
  return json + "\"}";
}

class HttpRanges : public ServerFixture {
 protected:
  void SetUp() override {
    ServerFixture::SetUp();
    recorder_.InstallAll(*server_);
  }

  // `headers` after the Host line, each ending in CRLF; a `host` line of its own in place of
  // the server's.
  std::string Request(const std::string& method, const std::string& target,
                      const std::string& headers, const char* host = nullptr) const {
    return method + " " + target + " HTTP/1.1\r\n" + (host ? host : HostLine(port_)) + headers +
           "\r\n";
  }

  struct Exchanged {
    HttpReply reply;
    // The connection answered a further request whole, which it cannot have done when the
    // reply's Content-Length was wrong; false when it was closed after the reply.
    bool went_on = false;
  };

  // One GET on a kept-alive connection, and its reply as its Content-Length measures it.
  Exchanged Exchange(const std::string& target, const std::string& headers) {
    RawConnection connection(port_);
    EXPECT_TRUE(connection.connected());
    connection.Send(Request("GET", target, headers));
    Exchanged exchanged{SplitReply(connection.ReceiveReply(kReplyTimeoutMs))};
    connection.Send(Request("GET", "/api/v1/health", ""));
    const HttpReply next = SplitReply(connection.ReceiveReply(kReplyTimeoutMs));
    if (next.status_line.empty() && connection.ClosedByPeer()) return exchanged;
    EXPECT_EQ(next.status_line, "HTTP/1.1 200 OK") << "after " << exchanged.reply.head;
    EXPECT_EQ(next.body, health_) << "after " << exchanged.reply.head;
    exchanged.went_on = true;
    return exchanged;
  }

  // One request whose connection closes after its reply: everything the server sent.
  HttpReply ExchangeAndClose(const std::string& method, const std::string& target,
                             const std::string& headers, const char* host = nullptr,
                             const std::string& body = "") {
    RawConnection connection(port_);
    EXPECT_TRUE(connection.connected());
    connection.Send(Request(method, target, headers + "Connection: close\r\n", host) + body);
    return SplitReply(connection.ReceiveUntilClosed());
  }

  Recorder recorder_;
  std::string health_;
};

// For each Range a client may send, on a small reply and on a large one: 206 with exactly the
// slice its Content-Range names, the whole reply as 200 without a Content-Range, or 416 with
// its JSON text and the reply's length. A part is always cut from the reply as it is, whether
// or not the client asks for a compressed reply, so that a client that decodes a compressed
// download and resumes it from the bytes it has gets the rest of the same bytes.
TEST_F(HttpRanges, AGetThatSucceedsGetsItsRangeAs206OrTheWholeReplyAs200) {
  enum class Answer { kSlice, kWhole, kPastTheEnd };
  struct Case {
    const char* name;
    std::string headers;  // each line ending in CRLF
    Answer answer;
    size_t first = 0;  // the slice of the reply, for kSlice
    size_t last = 0;
  };
  // Far past any reply, and past 64 bits.
  const std::string huge = "99999999999999999999999";
  const std::string gzip = "Accept-Encoding: gzip\r\n";
  const std::string curl_compressed = "Accept-Encoding: deflate, gzip, br, zstd\r\n";
  const auto cases_for = [&](size_t n) {
    const auto bytes = [](size_t first, size_t last) {
      return "Range: bytes=" + std::to_string(first) + "-" + std::to_string(last) + "\r\n";
    };
    const std::string past = std::to_string(n);
    return std::vector<Case>{
        {"no range", "", Answer::kWhole},
        {"the first byte", "Range: bytes=0-0\r\n", Answer::kSlice, 0, 0},
        {"the first five bytes", "Range: bytes=0-4\r\n", Answer::kSlice, 0, 4},
        {"the last three bytes", "Range: bytes=-3\r\n", Answer::kSlice, n - 3, n - 1},
        {"from the sixth byte on", "Range: bytes=5-\r\n", Answer::kSlice, 5, n - 1},
        {"the last byte", bytes(n - 1, n - 1), Answer::kSlice, n - 1, n - 1},
        {"an end past the end", "Range: bytes=2-99999999999\r\n", Answer::kSlice, 2, n - 1},
        {"an end of 2^63", "Range: bytes=2-9223372036854775808\r\n", Answer::kSlice, 2, n - 1},
        {"an end past 64 bits", "Range: bytes=2-" + huge + "\r\n", Answer::kSlice, 2, n - 1},
        {"a suffix longer than the reply", "Range: bytes=-99999999999\r\n", Answer::kSlice, 0,
         n - 1},
        {"a suffix past 64 bits", "Range: bytes=-" + huge + "\r\n", Answer::kSlice, 0, n - 1},
        {"the unit in capitals", "Range: Bytes=0-4\r\n", Answer::kSlice, 0, 4},
        {"an empty item after", "Range: bytes=0-4,\r\n", Answer::kSlice, 0, 4},
        {"empty items around", "Range: bytes= , 0-4 ,,\r\n", Answer::kSlice, 0, 4},
        {"a range of a compressed reply", gzip + "Range: bytes=0-4\r\n", Answer::kSlice, 0, 4},
        {"curl --compressed resuming", curl_compressed + "Range: bytes=5-\r\n", Answer::kSlice, 5,
         n - 1},
        {"past the end", "Range: bytes=" + past + "-\r\n", Answer::kPastTheEnd},
        {"well past the end", bytes(n + 10, n + 20), Answer::kPastTheEnd},
        {"a start past 64 bits", "Range: bytes=" + huge + "-\r\n", Answer::kPastTheEnd},
        {"no bytes at the end", "Range: bytes=-0\r\n", Answer::kPastTheEnd},
        {"past the end of a compressed reply", gzip + "Range: bytes=" + past + "-\r\n",
         Answer::kPastTheEnd},
        {"two ranges", "Range: bytes=0-1,3-4\r\n", Answer::kWhole},
        {"two ranges of a compressed reply", gzip + "Range: bytes=0-1,3-4\r\n", Answer::kWhole},
        {"two ranges, one past the end", "Range: bytes=" + past + "-,0-1\r\n", Answer::kWhole},
        {"two ranges, both past the end", "Range: bytes=" + past + "-," + past + "-\r\n",
         Answer::kPastTheEnd},
        {"only for an unchanged reply", "If-Range: \"v1\"\r\nRange: bytes=0-4\r\n", Answer::kWhole},
        // A Range that cannot be read is ignored.
        {"a last byte before the first", "Range: bytes=5-2\r\n", Answer::kWhole},
        {"a last byte before the first, past 64 bits",
         "Range: bytes=" + huge + "-1" + huge.substr(1) + "\r\n", Answer::kWhole},
        {"a range and a bad one", "Range: bytes=0-4,5-2\r\n", Answer::kWhole},
        {"no numbers", "Range: bytes=-\r\n", Answer::kWhole},
        {"no ranges", "Range: bytes=,\r\n", Answer::kWhole},
        {"not a number", "Range: bytes=abc\r\n", Answer::kWhole},
        {"a sign", "Range: bytes=+0-4\r\n", Answer::kWhole},
        {"another unit", "Range: items=0-4\r\n", Answer::kWhole},
        {"two Range headers", "Range: bytes=0-4\r\nRange: bytes=5-9\r\n", Answer::kWhole},
        {"a compressed reply with a bad range", curl_compressed + "Range: bytes=5-2\r\n",
         Answer::kWhole},
    };
  };

  health_ = ExchangeAndClose("GET", "/api/v1/health", "").body;
  ASSERT_NE(health_, "");
  const std::string large = LargeReply();
  struct Source {
    const char* name;
    std::string target;
    std::string body;
  };
  const Source sources[] = {
      {"a small reply", "/api/v1/health", health_},
      {"a large reply", "/api/v1/hdd/fs/read?path=/BIG.BIN", large},
  };
  recorder_.SetScript({true, large, ""});
  for (const Source& source : sources) {
    SCOPED_TRACE(source.name);
    const std::string& all = source.body;
    for (const Case& c : cases_for(all.size())) {
      SCOPED_TRACE(c.name);
      const Exchanged exchanged = Exchange(source.target, c.headers);
      const HttpReply& reply = exchanged.reply;
      EXPECT_EQ(reply.Header("Content-Length"), std::to_string(reply.body.size()));
      EXPECT_TRUE(exchanged.went_on);
      const bool compressed = c.headers.find("gzip") != std::string::npos;
      switch (c.answer) {
        case Answer::kSlice:
          EXPECT_EQ(reply.status_line, "HTTP/1.1 206 Partial Content");
          EXPECT_EQ(reply.Header("Content-Range"), "bytes " + std::to_string(c.first) + "-" +
                                                       std::to_string(c.last) + "/" +
                                                       std::to_string(all.size()));
          EXPECT_EQ(reply.Header("Content-Encoding"), "(none)");
          EXPECT_EQ(reply.Header("Vary"), "(none)");  // a part is never compressed
          EXPECT_TRUE(reply.body == all.substr(c.first, c.last - c.first + 1))
              << reply.body.size() << " bytes, beginning " << reply.body.substr(0, 40);
          EXPECT_EQ(reply.Header("Content-Type"), "application/json");
          break;
        case Answer::kWhole:
          EXPECT_EQ(reply.status_line, "HTTP/1.1 200 OK");
          EXPECT_EQ(reply.Header("Content-Range"), "(none)");
          // A whole reply may be compressed for a client that asks for it.
          EXPECT_EQ(reply.Header("Content-Encoding"), compressed ? "gzip" : "(none)");
          EXPECT_EQ(reply.Header("Vary"), "Accept-Encoding") << reply.head;
          EXPECT_TRUE((compressed ? Gunzip(reply.body) : reply.body) == all)
              << reply.body.size() << " bytes";
          break;
        case Answer::kPastTheEnd:
          EXPECT_EQ(reply.status_line, "HTTP/1.1 416 Range Not Satisfiable");
          EXPECT_EQ(reply.Header("Content-Range"), "bytes */" + std::to_string(all.size()));
          EXPECT_EQ(reply.Header("Content-Encoding"), "(none)");
          EXPECT_EQ(reply.Header("Vary"), "(none)");
          EXPECT_EQ(reply.body, kPastTheEnd);
          EXPECT_EQ(reply.Header("Content-Type"), "application/json");
          break;
      }
    }
  }
}

// A Range applies to a GET's successful reply alone: a HEAD, a POST (a command's 202 among
// them) and every refusal and failure are the same reply as without it, under their own status
// and without a Content-Range.
TEST_F(HttpRanges, OtherRepliesAreSentWholeUnderTheirOwnStatus) {
  struct Case {
    const char* name;
    const char* method;
    const char* target;
    const char* host;  // null: the server's own
    bool handler_fails;
    const char* status_line;
  };
  const Case cases[] = {
      {"a HEAD", "HEAD", "/api/v1/health", nullptr, false, "HTTP/1.1 200 OK"},
      {"a command", "POST", "/api/v1/floppy/eject", nullptr, false, "HTTP/1.1 202 Accepted"},
      {"a POST that reads", "POST", "/api/v1/dbg/step-retired", nullptr, false, "HTTP/1.1 200 OK"},
      {"a failed read", "GET", "/api/v1/floppy", nullptr, true, "HTTP/1.1 409 Conflict"},
      {"a bad parameter", "GET", "/api/v1/hdd/read", nullptr, false, "HTTP/1.1 400 Bad Request"},
      {"a refused Host", "GET", "/api/v1/health", "Host: evil.test\r\n", false,
       "HTTP/1.1 403 Forbidden"},
      {"no such path", "GET", "/api/v1/nothing", nullptr, false, "HTTP/1.1 404 Not Found"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    recorder_.SetScript({!c.handler_fails, R"({"ok":true,"data":"0123456789abcdef"})",
                         "the drive is empty: no floppy image is attached"});
    const HttpReply whole = ExchangeAndClose(c.method, c.target, "", c.host);
    ASSERT_EQ(whole.status_line, c.status_line);
    for (const char* range : {"bytes=0-4", "bytes=-3", "bytes=1000000-"}) {
      SCOPED_TRACE(range);
      const HttpReply reply =
          ExchangeAndClose(c.method, c.target, std::string("Range: ") + range + "\r\n", c.host);
      EXPECT_EQ(reply.status_line, c.status_line);
      EXPECT_EQ(reply.Header("Content-Range"), "(none)");
      EXPECT_EQ(reply.Header("Content-Length"), whole.Header("Content-Length"));
      EXPECT_EQ(reply.body, whole.body);
    }
  }

  // A Range that cannot be read is ignored whatever the request: a POST's body is read as
  // without one, and is not taken for a further request.
  recorder_.TakeLastCall();
  const std::string inner = Request("POST", "/api/v1/gdb/pause", "");
  const HttpReply written = ExchangeAndClose(
      "POST", "/api/v1/hdd/write?offset=0",
      "Range: bytes=-\r\nContent-Length: " + std::to_string(inner.size()) + "\r\n", nullptr, inner);
  EXPECT_EQ(written.status_line, "HTTP/1.1 202 Accepted");
  EXPECT_EQ(recorder_.TakeLastCall(), "hdd_write(0,0,'" + inner + "')");
}

}  // namespace
