// What a request with a Range header gets: a GET whose reply succeeds (200) is given the one
// range it asks for as 206 Partial Content with its Content-Range, or the whole reply as 200
// without one; a range past the end is refused with 416; every other reply is sent whole under
// its own status. Small replies, which leave at once, and a reply of tens of megabytes, which
// the listener thread writes as its client reads, take different roads and are checked alike.

#include <map>
#include <string>
#include <vector>

#include "tests/http_control/server_harness.h"

namespace {

using quarnix::core::testing::HostLine;
using quarnix::core::testing::RawConnection;
using quarnix::core::testing::Recorder;
using quarnix::core::testing::ServerFixture;

// Long enough for a reply of tens of megabytes on a loaded host.
constexpr int kReplyTimeoutMs = 120'000;

const std::string kPastTheEnd = R"({"ok":false,"error":"range past the end of the reply"})";
const std::string kInvalidRange = R"({"ok":false,"error":"invalid range"})";

struct Reply {
  std::string status_line;
  std::string head;  // the header lines, each ending in CRLF
  std::string body;

  // The value of the header `name`, "(none)" without one and "(twice)" with two.
  std::string Header(const std::string& name) const {
    const std::string line = "\r\n" + name + ": ";
    const size_t at = ("\r\n" + head).find(line);
    if (at == std::string::npos) return "(none)";
    if (("\r\n" + head).find(line, at + 1) != std::string::npos) return "(twice)";
    const size_t begin = at + line.size() - 2;
    return head.substr(begin, head.find("\r\n", begin) - begin);
  }
};

Reply Split(const std::string& raw) {
  Reply reply;
  const size_t line_end = raw.find("\r\n");
  const size_t head_end = raw.find("\r\n\r\n");
  if (line_end == std::string::npos || head_end == std::string::npos) return reply;
  reply.status_line = raw.substr(0, line_end);
  reply.head = raw.substr(line_end + 2, head_end + 2 - (line_end + 2));
  reply.body = raw.substr(head_end + 4);
  return reply;
}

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
    Reply reply;
    // The connection answered a further request whole, which it cannot have done when the
    // reply's Content-Length was wrong; false when it was closed after the reply.
    bool went_on = false;
  };

  // One GET on a kept-alive connection, and its reply as its Content-Length measures it.
  Exchanged Exchange(const std::string& target, const std::string& headers) {
    RawConnection connection(port_);
    EXPECT_TRUE(connection.connected());
    connection.Send(Request("GET", target, headers));
    Exchanged exchanged{Split(connection.ReceiveReply(kReplyTimeoutMs))};
    connection.Send(Request("GET", "/api/v1/health", ""));
    const Reply next = Split(connection.ReceiveReply(kReplyTimeoutMs));
    if (next.status_line.empty() && connection.ClosedByPeer()) return exchanged;
    EXPECT_EQ(next.status_line, "HTTP/1.1 200 OK") << "after " << exchanged.reply.head;
    EXPECT_EQ(next.body, health_) << "after " << exchanged.reply.head;
    exchanged.went_on = true;
    return exchanged;
  }

  // One request whose connection closes after its reply: everything the server sent.
  Reply ExchangeAndClose(const std::string& method, const std::string& target,
                         const std::string& headers, const char* host = nullptr,
                         const std::string& body = "") {
    RawConnection connection(port_);
    EXPECT_TRUE(connection.connected());
    connection.Send(Request(method, target, headers + "Connection: close\r\n", host) + body);
    return Split(connection.ReceiveUntilClosed());
  }

  Recorder recorder_;
  std::string health_;
};

// For each Range a client may send, on a small reply and on a large one: 206 with exactly the
// slice its Content-Range names, the whole reply as 200 without a Content-Range, or 416 with
// its JSON text; with or without the library's compression of the reply.
TEST_F(HttpRanges, AGetThatSucceedsGetsItsRangeAs206OrTheWholeReplyAs200) {
  enum class Answer { kSlice, kWhole, kPastTheEnd, kInvalid };
  struct Case {
    const char* name;
    std::string headers;  // each line ending in CRLF
    Answer answer;
    size_t first = 0;  // the slice of the reply, for kSlice
    size_t last = 0;
  };
  const auto cases_for = [](size_t n) {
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
        {"a suffix longer than the reply", "Range: bytes=-99999999999\r\n", Answer::kSlice, 0,
         n - 1},
        {"a gzip-compressed reply", "Accept-Encoding: gzip\r\nRange: bytes=0-4\r\n", Answer::kSlice,
         0, 4},
        {"past the end", "Range: bytes=" + past + "-\r\n", Answer::kPastTheEnd},
        {"well past the end", bytes(n + 10, n + 20), Answer::kPastTheEnd},
        {"no bytes at the end", "Range: bytes=-0\r\n", Answer::kPastTheEnd},
        {"two ranges", "Range: bytes=0-1,3-4\r\n", Answer::kWhole},
        {"two ranges, one past the end", "Range: bytes=" + past + "-,0-1\r\n", Answer::kWhole},
        {"two ranges, both past the end", "Range: bytes=" + past + "-," + past + "-\r\n",
         Answer::kPastTheEnd},
        {"only for an unchanged reply", "If-Range: \"v1\"\r\nRange: bytes=0-4\r\n", Answer::kWhole},
        {"a last byte before the first", "Range: bytes=5-2\r\n", Answer::kInvalid},
        {"a range and a bad one", "Range: bytes=0-4,5-2\r\n", Answer::kInvalid},
        {"no numbers", "Range: bytes=-\r\n", Answer::kInvalid},
        {"not a number", "Range: bytes=abc\r\n", Answer::kInvalid},
        {"another unit", "Range: items=0-4\r\n", Answer::kInvalid},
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
    // The whole reply as sent without a Range, for each way the reply is encoded.
    std::map<std::string, std::string> whole;
    for (const Case& c : cases_for(source.body.size())) {
      SCOPED_TRACE(c.name);
      const std::string encoding =
          c.headers.rfind("Accept-Encoding: gzip\r\n", 0) == 0 ? "Accept-Encoding: gzip\r\n" : "";
      if (whole.count(encoding) == 0) {
        whole[encoding] = Exchange(source.target, encoding).reply.body;
      }
      const std::string& all = whole[encoding];
      ASSERT_EQ(encoding.empty(), all == source.body);

      const Exchanged exchanged = Exchange(source.target, c.headers);
      const Reply& reply = exchanged.reply;
      EXPECT_EQ(reply.Header("Content-Length"), std::to_string(reply.body.size()));
      // A Range that cannot be read is refused as the other requests that cannot be read are.
      EXPECT_EQ(exchanged.went_on, c.answer != Answer::kInvalid);
      switch (c.answer) {
        case Answer::kSlice:
          EXPECT_EQ(reply.status_line, "HTTP/1.1 206 Partial Content");
          EXPECT_EQ(reply.Header("Content-Range"), "bytes " + std::to_string(c.first) + "-" +
                                                       std::to_string(c.last) + "/" +
                                                       std::to_string(all.size()));
          EXPECT_TRUE(reply.body == all.substr(c.first, c.last - c.first + 1))
              << reply.body.size() << " bytes, beginning " << reply.body.substr(0, 40);
          EXPECT_EQ(reply.Header("Content-Type"), "application/json");
          break;
        case Answer::kWhole:
          EXPECT_EQ(reply.status_line, "HTTP/1.1 200 OK");
          EXPECT_EQ(reply.Header("Content-Range"), "(none)");
          EXPECT_TRUE(reply.body == all) << reply.body.size() << " bytes";
          break;
        case Answer::kPastTheEnd:
        case Answer::kInvalid:
          EXPECT_EQ(reply.status_line, "HTTP/1.1 416 Range Not Satisfiable");
          EXPECT_EQ(reply.Header("Content-Range"), "(none)");
          EXPECT_EQ(reply.body, c.answer == Answer::kInvalid ? kInvalidRange : kPastTheEnd);
          EXPECT_EQ(reply.Header("Content-Type"), "application/json");
          break;
      }
    }
  }
}

// A Range applies to a GET's successful reply alone: a HEAD, a POST (a command's 202 among
// them) and every refusal and failure are the same reply as without it, under their own status
// and without a Content-Range. A Range that cannot be read is refused whatever the request.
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
    const Reply whole = ExchangeAndClose(c.method, c.target, "", c.host);
    ASSERT_EQ(whole.status_line, c.status_line);
    for (const char* range : {"bytes=0-4", "bytes=-3", "bytes=1000000-"}) {
      SCOPED_TRACE(range);
      const Reply reply =
          ExchangeAndClose(c.method, c.target, std::string("Range: ") + range + "\r\n", c.host);
      EXPECT_EQ(reply.status_line, c.status_line);
      EXPECT_EQ(reply.Header("Content-Range"), "(none)");
      EXPECT_EQ(reply.Header("Content-Length"), whole.Header("Content-Length"));
      EXPECT_EQ(reply.body, whole.body);
    }
  }

  // A Range that cannot be read is refused whatever the request, before its body is read; the
  // body is not taken for a further request.
  recorder_.TakeLastCall();
  const std::string inner = Request("POST", "/api/v1/gdb/pause", "");
  const Reply refused = ExchangeAndClose(
      "POST", "/api/v1/hdd/write?offset=0",
      "Range: bytes=-\r\nContent-Length: " + std::to_string(inner.size()) + "\r\n", nullptr, inner);
  EXPECT_EQ(refused.status_line, "HTTP/1.1 416 Range Not Satisfiable");
  EXPECT_EQ(refused.body, kInvalidRange);
  EXPECT_EQ(recorder_.TakeLastCall(), "");
}

}  // namespace
