#include "http_control/http_listening_server.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <string_view>

#include "http_control/http_byte_ranges.h"
#include "http_control/http_head_fields.h"
#include "http_control/http_reply.h"
#include "http_control/http_reply_encoding.h"
#include "http_control/http_request_framing.h"
#include "http_control/http_worker_pool.h"

namespace quarnix::core::http {

namespace {

// The connection a worker thread is serving, for the library's hooks, which are given only the
// request.
thread_local ConnectionStream* t_connection = nullptr;

// Connections on the listener thread (waiting for a request, for their clients to read a reply,
// or closing), at most: a quarter of the descriptors the process may open, so that a flood of
// idle clients never leaves the emulator without descriptors for its own files.
constexpr size_t kMaxWaitingConnections = 512;
constexpr size_t kMinWaitingConnections = 64;

size_t MaxWaitingConnections() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) {
    return kMaxWaitingConnections;
  }
  return std::clamp<size_t>(limit.rlim_cur / 4, kMinWaitingConnections, kMaxWaitingConnections);
}

// How long a worker waits for the next request on its connection before it parks it.
constexpr Milliseconds kNextRequestGrace{2};
// Once Stop has begun, how long replies may still take to reach their clients.
constexpr Milliseconds kStopDrain{1'000};

constexpr int kServiceUnavailable = 503;

// Hands a reply's body to the connection, which keeps it until its client has read it, instead
// of the library's blocking writes; one the connections may not hold is answered with 503.
void HoldReplyBody(const httplib::Request& req, httplib::Response& res, ConnectionStream& stream) {
  // The library writes no body for HEAD, and counts none it has not measured.
  if (req.method == "HEAD" || res.body.empty() || !res.has_header("Content-Length")) return;
  if (stream.HoldBody(res.body)) return;
  ReplaceWithJsonError(
      res, kServiceUnavailable,
      "reply of " + std::to_string(res.body.size()) +
          " bytes refused: replies waiting for their clients to read them may hold at most " +
          std::to_string(ConnectionTable::kMaxHeldReplyBytes) + " bytes together");
}

Milliseconds ToMilliseconds(time_t seconds, time_t microseconds) {
  return Milliseconds(seconds * 1000 + microseconds / 1000);
}

}  // namespace

ListeningServer::ListeningServer(Milliseconds request_read_limit, Milliseconds reply_wait)
    : request_read_limit_(request_read_limit), reply_wait_(reply_wait) {
  set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
    if (t_connection == nullptr) return HandlerResponse::Unhandled;
    // The library hands this hook a request it owns and has not made const.
    auto& request = const_cast<httplib::Request&>(req);
    const bool answered = FrameRequest(request, res, *t_connection, payload_max_length_);
    return answered ? HandlerResponse::Handled : HandlerResponse::Unhandled;
  });
  set_expect_100_continue_handler([this](const httplib::Request& req, httplib::Response& res) {
    if (t_connection == nullptr) return 100;
    return AnswerExpectContinue(const_cast<httplib::Request&>(req), res, *t_connection,
                                payload_max_length_);
  });
  set_error_handler(HandlerWithResponse([](const httplib::Request& req, httplib::Response& res) {
    if (t_connection == nullptr) return HandlerResponse::Unhandled;
    return AnswerLibraryRefusal(const_cast<httplib::Request&>(req), res, *t_connection)
               ? HandlerResponse::Handled
               : HandlerResponse::Unhandled;
  }));
  // Runs once the reply is complete, just before the library writes it.
  set_post_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
    if (t_connection == nullptr) return;
    const std::string_view head = t_connection->head();
    // A part or the refusal of a range is cut from the reply as it is, whatever the client
    // takes; a whole reply is compressed for a client that takes gzip.
    if (!ServeRange(req, res, HeadFieldValues(head, "Range")) && CodingFollowsAcceptEncoding(res)) {
      VaryWithAcceptEncoding(res);
      if (AcceptsGzip(HeadFieldValues(head, "Accept-Encoding"))) {
        GzipReply(res, [this] { return poller_.Stopping(); });
      }
    }
    HoldReplyBody(req, res, *t_connection);
  });
}

ListeningServer::~ListeningServer() = default;

ConnectionLimits ListeningServer::Limits() const {
  ConnectionLimits limits;
  limits.read_timeout = ToMilliseconds(read_timeout_sec_, read_timeout_usec_);
  limits.write_timeout = ToMilliseconds(write_timeout_sec_, write_timeout_usec_);
  limits.request_read = request_read_limit_;
  return limits;
}

void ListeningServer::PrepareToServe() {
  poller_.Reset();
  connections_.DropArriving(false);
}

void ListeningServer::Serve() {
  const ConnectionLimits limits = Limits();
  GrowingWorkerPool pool(GrowingWorkerPool::DefaultBase(), GrowingWorkerPool::DefaultLimit(),
                         [this](size_t queued) { connections_.Relieve(queued); });

  ConnectionPoller::Limits waiting;
  waiting.keep_alive = ToMilliseconds(keep_alive_timeout_sec_, 0);
  waiting.request_read = request_read_limit_;
  waiting.read_quiet = limits.read_timeout;
  waiting.write_quiet = reply_wait_;
  waiting.stop_drain = kStopDrain;
  waiting.max_waiting = MaxWaitingConnections();

  ConnectionPoller::Callbacks callbacks;
  callbacks.accept = [&](int fd) {
    const int yes = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof(yes));
    return std::make_unique<Connection>(fd, limits, &connections_);
  };
  callbacks.ready = [&](std::unique_ptr<Connection> connection) {
    // The task is copied into the pool; a connection the pool never runs is closed with it.
    auto held = std::make_shared<std::unique_ptr<Connection>>(std::move(connection));
    pool.enqueue([this, held] { ServeConnection(std::move(*held)); });
  };
  callbacks.tick = [&] { pool.on_idle(); };
  callbacks.busy = [&] { return pool.Busy(); };
  callbacks.stopping = [&] {
    const int fd = svr_sock_.exchange(INVALID_SOCKET);
    if (fd != INVALID_SOCKET) close(fd);
    connections_.DropArriving(true);
  };
  poller_.Run(svr_sock_, waiting, callbacks);

  const int fd = svr_sock_.exchange(INVALID_SOCKET);
  if (fd != INVALID_SOCKET) close(fd);
  connections_.DropArriving(true);
  pool.shutdown();
}

void ListeningServer::ServeConnection(std::unique_ptr<Connection> connection) {
  ConnectionStream& stream = connection->stream();
  t_connection = &stream;
  bool close = true;
  while (!poller_.Stopping()) {
    const RequestHead head = stream.ScanHead();
    if (head != RequestHead::kComplete) {
      AnswerRequestHead(stream, head);  // a further head sent together, over a limit
      break;
    }
    stream.BeginRequest();
    // Served here once the reply is complete (http_byte_ranges.h, http_reply_encoding.h).
    stream.HideFromLibrary({"Range", "Accept-Encoding"});
    const bool last = ++connection->requests >= keep_alive_max_count_;
    bool client_closes = false;
    const bool ok = process_request(stream, last, client_closes, nullptr);
    if (!ok || client_closes || last || !stream.CanContinue()) break;
    // A reply the client does not take at once is written by the poller, which then waits
    // for the next request; a client that sends its next request at once, as a script does,
    // is served on here without a round through the poller.
    if (stream.OutputPending() && stream.SendSome() != Sent::kAll) {
      close = false;
      break;
    }
    if (!stream.HeadWithin(kNextRequestGrace)) {
      close = false;
      break;
    }
  }
  t_connection = nullptr;
  // What the client takes at once leaves now; the poller writes the rest.
  if (stream.SendSome() == Sent::kFailed) return;
  stream.Park();
  if (close) {
    poller_.Close(std::move(connection));
  } else {
    poller_.Park(std::move(connection));
  }
}

}  // namespace quarnix::core::http
