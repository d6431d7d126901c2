// How the server reads where a request ends: body lengths and encodings, the body limit
// whatever the framing, headers sent with empty values, and several requests sent at once.
// Raw sockets throughout, since an HTTP client would not send most of these.

#include <string>

#include "tests/http_control/server_harness.h"

namespace {

using quarnix::core::HttpControlServerConfig;
using quarnix::core::testing::RawConnection;
using quarnix::core::testing::Recorder;
using quarnix::core::testing::ServerFixture;

constexpr size_t kBodyLimit = 100 * 1024 * 1024;

// "hello", gzip-compressed.
const std::string kGzipHello(
    "\x1f\x8b\x08\x00\x00\x00\x00\x00\x02\xff\xcb\x48\xcd\xc9\xc9\x07\x00\x86\xa6\x10\x36\x05"
    "\x00\x00\x00",
    25);

class HttpFraming : public ServerFixture {
 protected:
  void SetUp() override {
    ServerFixture::SetUp();
    recorder_.InstallAll(*server_);
  }

  std::string Host() const { return "Host: 127.0.0.1:" + std::to_string(port_) + "\r\n"; }

  static std::string StatusLine(const std::string& reply) {
    return reply.substr(0, reply.find("\r\n"));
  }

  Recorder recorder_;
};

TEST_F(HttpFraming, BodyLengthAndEncodingsDecideWhatReachesTheHandler) {
  struct Case {
    const char* name;
    std::string headers;  // after Host, each line ending in CRLF
    std::string body;
    const char* status_line;
    const char* call;  // empty: the handler is not called
    bool stays_open;   // the connection serves a further request
  };
  const Case cases[] = {
      {"one length", "Content-Length: 4\r\n", "DATA", "HTTP/1.1 202 Accepted",
       "hdd_write(0,0,'DATA')", true},
      {"the same length twice", "Content-Length: 4\r\nContent-Length: 4\r\n", "DATA",
       "HTTP/1.1 202 Accepted", "hdd_write(0,0,'DATA')", true},
      {"two different lengths", "Content-Length: 4\r\nContent-Length: 40\r\n", "DATA",
       "HTTP/1.1 400 Bad Request", "", false},
      {"two lengths in one header", "Content-Length: 4, 40\r\n", "DATA", "HTTP/1.1 400 Bad Request",
       "", false},
      {"a length that is not a number", "Content-Length: 4x\r\n", "DATA",
       "HTTP/1.1 400 Bad Request", "", false},
      {"an empty length", "Content-Length:\r\n", "DATA", "HTTP/1.1 400 Bad Request", "", false},
      {"a length and chunks", "Content-Length: 4\r\nTransfer-Encoding: chunked\r\n",
       "4\r\nDATA\r\n0\r\n\r\n", "HTTP/1.1 400 Bad Request", "", false},
      {"chunks", "Transfer-Encoding: chunked\r\n",
       "2;note=first\r\nDA\r\n2\r\nTA\r\n0\r\nX-Trailer: 1\r\n\r\n", "HTTP/1.1 202 Accepted",
       "hdd_write(0,0,'DATA')", true},
      {"chunks in capitals", "Transfer-Encoding: Chunked\r\n", "4\r\nDATA\r\n0\r\n\r\n",
       "HTTP/1.1 202 Accepted", "hdd_write(0,0,'DATA')", true},
      {"a bad chunk size", "Transfer-Encoding: chunked\r\n", "x\r\nDATA\r\n0\r\n\r\n",
       "HTTP/1.1 400 Bad Request", "", false},
      {"a coding other than chunks", "Transfer-Encoding: gzip, chunked\r\n",
       "4\r\nDATA\r\n0\r\n\r\n", "HTTP/1.1 501 Not Implemented", "", false},
      {"a compressed body", "Content-Encoding: gzip\r\nContent-Length: 25\r\n", kGzipHello,
       "HTTP/1.1 415 Unsupported Media Type", "", true},
      {"a compressed body in chunks", "Content-Encoding: deflate\r\nTransfer-Encoding: chunked\r\n",
       "4\r\nDATA\r\n0\r\n\r\n", "HTTP/1.1 415 Unsupported Media Type", "", true},
      {"an identity coding", "Content-Encoding: identity\r\nContent-Length: 4\r\n", "DATA",
       "HTTP/1.1 202 Accepted", "hdd_write(0,0,'DATA')", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RawConnection connection(port_);
    ASSERT_TRUE(connection.connected());
    connection.Send("POST /api/v1/hdd/write?offset=0 HTTP/1.1\r\n" + Host() + c.headers + "\r\n" +
                    c.body);
    const std::string reply = connection.ReceiveReply();
    EXPECT_EQ(StatusLine(reply), c.status_line) << reply;
    EXPECT_EQ(recorder_.TakeLastCall(), c.call);
    if (!c.stays_open) {
      EXPECT_TRUE(connection.ClosedByPeer()) << "the rest of the bytes are not a request";
      continue;
    }
    connection.Send("GET /api/v1/floppy HTTP/1.1\r\n" + Host() + "\r\n");
    EXPECT_EQ(StatusLine(connection.ReceiveReply()), "HTTP/1.1 200 OK");
    EXPECT_EQ(recorder_.TakeLastCall(), "floppy()");
  }
}

TEST_F(HttpFraming, ChunkedBodiesStopAtTheBodyLimit) {
  // As long as a loaded machine may need to pass 100 MiB.
  HttpControlServerConfig config{"127.0.0.1", 0};
  config.request_read_limit_ms = 300'000;
  StartServer(config);
  recorder_.InstallAll(*server_);
  std::string mebibyte_chunk = "100000\r\n" + std::string(1 << 20, 'c') + "\r\n";
  const std::string head = "POST /api/v1/hdd/write?offset=0 HTTP/1.1\r\n" + Host() +
                           "Transfer-Encoding: chunked\r\n\r\n";
  {
    SCOPED_TRACE("one chunk announced past the limit");
    RawConnection connection(port_);
    connection.Send(head + "6400001\r\n");
    EXPECT_EQ(StatusLine(connection.ReceiveReply()), "HTTP/1.1 413 Payload Too Large");
    EXPECT_TRUE(connection.ClosedByPeer());
  }
  {
    SCOPED_TRACE("the limit in whole chunks, then one byte more");
    RawConnection connection(port_);
    connection.Send(head);
    for (size_t sent = 0; sent < kBodyLimit; sent += 1 << 20) connection.Send(mebibyte_chunk);
    connection.Send("1\r\n");
    const std::string reply = connection.ReceiveReply(120'000);
    EXPECT_EQ(StatusLine(reply), "HTTP/1.1 413 Payload Too Large");
    EXPECT_NE(reply.find("request body too large: more than 104857600 bytes, at most 104857600"),
              std::string::npos)
        << reply.substr(0, 300);
    EXPECT_TRUE(connection.ClosedByPeer());
  }
  EXPECT_EQ(recorder_.TakeLastCall(), "");
}

TEST_F(HttpFraming, RequestsSentTogetherAreAnsweredInOrder) {
  RawConnection connection(port_);
  connection.Send("GET /api/v1/floppy HTTP/1.1\r\n" + Host() + "\r\n" +
                  "POST /api/v1/hdd/write?offset=9 HTTP/1.1\r\n" + Host() +
                  "Content-Length: 3\r\n\r\nabc" + "POST /api/v1/gdb/pause HTTP/1.1\r\n" + Host() +
                  "\r\n" + "GET /api/v1/dos HTTP/1.1\r\n" + Host() + "Connection: close\r\n\r\n");
  EXPECT_EQ(StatusLine(connection.ReceiveReply()), "HTTP/1.1 200 OK");
  EXPECT_EQ(StatusLine(connection.ReceiveReply()), "HTTP/1.1 202 Accepted");
  EXPECT_EQ(StatusLine(connection.ReceiveReply()), "HTTP/1.1 202 Accepted");
  EXPECT_EQ(recorder_.TakeLastCall(), "execution(true)");
  const std::string last = connection.ReceiveReply();
  EXPECT_EQ(StatusLine(last), "HTTP/1.1 200 OK");
  EXPECT_NE(last.find("\"namespace\":\"dos\""), std::string::npos) << last;
  EXPECT_TRUE(connection.ClosedByPeer());
}

// What the library refuses by itself, before any route sees the request, is answered with a JSON
// error text like every other refusal, and the connection closes.
TEST_F(HttpFraming, RefusalsOfTheLibraryCarryAJsonText) {
  struct Case {
    const char* name;
    std::string request;
    bool cut_short;  // the client sends nothing after the request
    const char* status_line;
    const char* error;
  };
  const Case cases[] = {
      {"a request line without a version", "GET /api/v1/floppy\r\n" + Host() + "\r\n", false,
       "HTTP/1.1 400 Bad Request", "invalid request line"},
      {"an unknown method", "BREW /api/v1/floppy HTTP/1.1\r\n" + Host() + "\r\n", false,
       "HTTP/1.1 400 Bad Request", "invalid request line"},
      {"the HTTP/2 preface", "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n", false, "HTTP/1.1 400 Bad Request",
       "invalid request line"},
      {"a body cut short",
       "POST /api/v1/hdd/write?offset=0 HTTP/1.1\r\n" + Host() +
           "Content-Type: application/octet-stream\r\nContent-Length: 10\r\n\r\nDATA",
       true, "HTTP/1.1 400 Bad Request", "incomplete body"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RawConnection connection(port_);
    ASSERT_TRUE(connection.connected());
    connection.Send(c.request);
    if (c.cut_short) connection.ShutdownWrite();
    const std::string reply = connection.ReceiveReply();
    EXPECT_EQ(StatusLine(reply), c.status_line) << reply;
    EXPECT_NE(reply.find("\r\nContent-Type: application/json\r\n"), std::string::npos) << reply;
    EXPECT_NE(reply.find(std::string("\r\n\r\n{\"ok\":false,\"error\":\"") + c.error + "\"}"),
              std::string::npos)
        << reply;
    EXPECT_TRUE(connection.ClosedByPeer());
    EXPECT_EQ(recorder_.TakeLastCall(), "");
  }
}

// A range past the end of the reply (every range, when several are asked for) is refused once
// the route has answered, and that refusal carries its JSON text too, under its own headers
// and the reply's length; the connection goes on.
TEST_F(HttpFraming, ARangePastTheEndOfTheReplyIsRefusedWithAJsonText) {
  recorder_.SetScript({true, R"({"ok":true,"data":"0123456789"})", ""});
  const std::string error = R"({"ok":false,"error":"range past the end of the reply"})";
  for (const char* range : {"bytes=1000-", "bytes=40-50", "bytes=1000-2000,3000-"}) {
    SCOPED_TRACE(range);
    RawConnection connection(port_);
    connection.Send("GET /api/v1/floppy HTTP/1.1\r\n" + Host() + "Range: " + range + "\r\n\r\n");
    const std::string reply = connection.ReceiveReply();
    EXPECT_EQ(StatusLine(reply), "HTTP/1.1 416 Range Not Satisfiable") << reply;
    const std::string head = reply.substr(0, reply.find("\r\n\r\n") + 2);
    EXPECT_EQ(reply.substr(head.size() + 2), error) << reply;
    EXPECT_NE(head.find("\r\nContent-Type: application/json\r\n"), std::string::npos) << head;
    EXPECT_EQ(head.find("Content-Type:"), head.rfind("Content-Type:")) << head;
    EXPECT_NE(head.find("\r\nContent-Range: bytes */31\r\n"), std::string::npos) << head;
    EXPECT_EQ(head.find("Content-Range:"), head.rfind("Content-Range:")) << head;
    EXPECT_EQ(recorder_.TakeLastCall(), "floppy()");
    connection.Send("GET /api/v1/floppy HTTP/1.1\r\n" + Host() + "\r\n");
    EXPECT_EQ(StatusLine(connection.ReceiveReply()), "HTTP/1.1 200 OK");
  }
}

// A GET request's body is never read by the library, so it must not be taken for the next
// request either.
TEST_F(HttpFraming, TheBodyOfAGetIsNotAnotherRequest) {
  const std::string inner = "POST /api/v1/gdb/pause HTTP/1.1\r\n" + Host() + "\r\n";
  RawConnection connection(port_);
  connection.Send("GET /api/v1/health HTTP/1.1\r\n" + Host() +
                  "Content-Length: " + std::to_string(inner.size()) + "\r\n\r\n" + inner);
  EXPECT_EQ(StatusLine(connection.ReceiveReply()), "HTTP/1.1 200 OK");
  EXPECT_TRUE(connection.ClosedByPeer());
  EXPECT_EQ(recorder_.TakeLastCall(), "");
}

TEST_F(HttpFraming, HeadersWithEmptyValuesStillCount) {
  for (const char* origin : {"Origin:\r\n", "Origin: \r\n", "origin:\t\r\n"}) {
    SCOPED_TRACE(origin);
    RawConnection connection(port_);
    connection.Send("GET /api/v1/floppy HTTP/1.1\r\n" + Host() + origin + "\r\n");
    const std::string reply = connection.ReceiveReply();
    EXPECT_EQ(StatusLine(reply), "HTTP/1.1 403 Forbidden");
    EXPECT_NE(reply.find("{\"ok\":false,\"error\":\"forbidden origin\"}"), std::string::npos);
    EXPECT_EQ(recorder_.TakeLastCall(), "");
  }
}

// A head over a limit is answered with its own status and a text that says which limit, and
// the connection closes only once the client has sent the rest.
TEST_F(HttpFraming, OversizedHeadsAreAnsweredWithTheirStatus) {
  std::string many_headers;
  for (int i = 0; i < 200; ++i)
    many_headers += "X-Filler-" + std::to_string(i) + ": " + std::string(1000, 'f') + "\r\n";
  struct Case {
    const char* name;
    std::string request;
    const char* status_line;
    const char* error;  // the start of the error text
  };
  const Case cases[] = {
      {"a 70 KB request line",
       "GET /api/v1/floppy?x=" + std::string(70 * 1024, 'a') + " HTTP/1.1\r\n" + Host() + "\r\n",
       "HTTP/1.1 414 URI Too Long", "request line too long: at most 8192 bytes"},
      {"a 9 KB request line",
       "GET /api/v1/floppy?x=" + std::string(9 * 1024, 'a') + " HTTP/1.1\r\n" + Host() + "\r\n",
       "HTTP/1.1 414 URI Too Long", "request line too long"},
      {"a 9 KB header line",
       "GET /api/v1/floppy HTTP/1.1\r\n" + Host() + "X-Long: " + std::string(9 * 1024, 'h') +
           "\r\n\r\n",
       "HTTP/1.1 431 Request Header Fields Too Large", "request headers too large"},
      {"200 KB of headers", "GET /api/v1/floppy HTTP/1.1\r\n" + Host() + many_headers + "\r\n",
       "HTTP/1.1 431 Request Header Fields Too Large",
       "request headers too large: at most 8192 bytes a line and 65536 bytes in all"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RawConnection connection(port_);
    ASSERT_TRUE(connection.connected());
    EXPECT_TRUE(connection.Send(c.request)) << "the server stopped reading before answering";
    const std::string reply = connection.ReceiveReply();
    EXPECT_EQ(StatusLine(reply), c.status_line) << reply.substr(0, 200);
    EXPECT_NE(reply.find("\r\nConnection: close\r\n"), std::string::npos) << reply;
    EXPECT_NE(reply.find(std::string("\r\n\r\n{\"ok\":false,\"error\":\"") + c.error),
              std::string::npos)
        << reply;
    EXPECT_TRUE(connection.ClosedByPeer());
    EXPECT_EQ(recorder_.TakeLastCall(), "");
  }
}

// A body announced past a limit is refused as soon as the head has arrived, and the text says
// which limit. A client that sends its body before it reads still reads the refusal: the
// server reads and drops what the client sends until the client closes.
TEST_F(HttpFraming, BodiesAnnouncedPastALimitAreRefusedBeforeTheyAreSent) {
  const std::string too_large = std::to_string(kBodyLimit + 1);
  struct Case {
    const char* name;
    std::string headers;
    const char* error;
  };
  const Case cases[] = {
      {"past 100 MiB", "Content-Length: " + too_large + "\r\n",
       "request body too large: 104857601 bytes, at most 104857600"},
      {"past 100 MiB, waiting for 100 Continue",
       "Content-Length: " + too_large + "\r\nExpect: 100-continue\r\n",
       "request body too large: 104857601 bytes, at most 104857600"},
      {"a form past 8 KiB",
       "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: 8193\r\n",
       "form-encoded body too large: 8193 bytes, at most 8192 (send JSON as application/json, "
       "other data as application/octet-stream)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RawConnection connection(port_);
    ASSERT_TRUE(connection.connected());
    connection.Send("POST /api/v1/dbg/eval HTTP/1.1\r\n" + Host() + c.headers + "\r\n");
    const std::string reply = connection.ReceiveReply();
    EXPECT_EQ(StatusLine(reply), "HTTP/1.1 413 Payload Too Large") << reply;
    EXPECT_NE(reply.find(std::string("\r\n\r\n{\"ok\":false,\"error\":\"") + c.error + "\"}"),
              std::string::npos)
        << reply;
    EXPECT_NE(reply.find("\r\nConnection: close\r\n"), std::string::npos) << reply;
    EXPECT_EQ(reply.find("Content-Length:"), reply.rfind("Content-Length:")) << reply;
    // What the client sends after the refusal is read and dropped, not answered with a reset.
    const std::string mebibyte(1 << 20, 'b');
    for (int i = 0; i < 16; ++i) ASSERT_TRUE(connection.Send(mebibyte)) << i << " MiB sent";
    EXPECT_TRUE(connection.ClosedByPeer());
    EXPECT_EQ(recorder_.TakeLastCall(), "");
  }
}

}  // namespace
