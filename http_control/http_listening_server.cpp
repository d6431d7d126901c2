#include "http_control/http_listening_server.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>

#include "http_control/http_request_framing.h"
#include "http_control/http_worker_pool.h"

namespace quarnix::core::http {

namespace {

// The connection a worker thread is serving, for the library's hooks, which are given only the
// request.
thread_local ConnectionStream* t_connection = nullptr;

// Connections waiting for a request or closing, at most: a quarter of the descriptors the
// process may open, so that a flood of idle clients never leaves the emulator without
// descriptors for its own files.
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

Milliseconds ToMilliseconds(time_t seconds, time_t microseconds) {
  return Milliseconds(seconds * 1000 + microseconds / 1000);
}

}  // namespace

ListeningServer::ListeningServer(Milliseconds request_read_limit)
    : request_read_limit_(request_read_limit) {
  set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
    if (t_connection == nullptr) return HandlerResponse::Unhandled;
    // The library hands this hook a request it owns and has not made const.
    const bool answered =
        FrameRequest(const_cast<httplib::Request&>(req), res, *t_connection, payload_max_length_);
    return answered ? HandlerResponse::Handled : HandlerResponse::Unhandled;
  });
  set_expect_100_continue_handler([this](const httplib::Request& req, httplib::Response& res) {
    if (t_connection == nullptr) return 100;
    return AnswerExpectContinue(const_cast<httplib::Request&>(req), res, *t_connection,
                                payload_max_length_);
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
  const time_t write_seconds = write_timeout_sec_;
  const time_t write_microseconds = write_timeout_usec_;
  GrowingWorkerPool pool(GrowingWorkerPool::DefaultBase(), GrowingWorkerPool::DefaultLimit(),
                         [this](size_t queued) { connections_.Relieve(queued); });

  ConnectionPoller::Limits waiting;
  waiting.keep_alive = ToMilliseconds(keep_alive_timeout_sec_, 0);
  // A client refused mid-body may still be sending it; it has as long as the request itself
  // had to arrive.
  waiting.linger = request_read_limit_;
  waiting.linger_quiet = limits.read_timeout;
  waiting.max_waiting = MaxWaitingConnections();

  poller_.Run(
      svr_sock_, waiting,
      [&](int fd) {
        const int yes = 1;
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof(yes));
        // A reply is written with blocking sends; a client that stops reading must not hold
        // the worker beyond the write time-out.
        timeval send_timeout{write_seconds, static_cast<suseconds_t>(write_microseconds)};
        setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &send_timeout, sizeof(send_timeout));
        return std::make_unique<Connection>(fd, limits, &connections_);
      },
      [&](std::unique_ptr<Connection> connection) {
        // The task is copied into the pool; a connection the pool never runs is closed with it.
        auto held = std::make_shared<std::unique_ptr<Connection>>(std::move(connection));
        pool.enqueue([this, held] { ServeConnection(std::move(*held)); });
      },
      [&] { pool.on_idle(); });

  const int fd = svr_sock_.exchange(INVALID_SOCKET);
  if (fd != INVALID_SOCKET) close(fd);
  connections_.DropArriving(true);
  pool.shutdown();
}

void ListeningServer::ServeConnection(std::unique_ptr<Connection> connection) {
  ConnectionStream& stream = connection->stream();
  t_connection = &stream;
  bool close_gently = false;
  while (!poller_.Stopping()) {
    const RequestHead head = stream.BeginRequest();
    if (head == RequestHead::kNone) break;
    close_gently = true;
    if (head != RequestHead::kComplete) {
      AnswerRequestHead(stream, head);
      break;
    }
    const bool last = ++connection->requests >= keep_alive_max_count_;
    bool client_closes = false;
    const bool ok = process_request(stream, last, client_closes, nullptr);
    if (!ok || client_closes || last || !stream.CanContinue()) break;
    // A client that sends its next request at once, as a script does, is served on without a
    // round through the poller; only a connection that stays quiet is parked.
    if (!stream.HasBufferedInput() && !stream.InputWithin(kNextRequestGrace)) {
      t_connection = nullptr;
      stream.Park();
      poller_.Park(std::move(connection));
      return;
    }
  }
  t_connection = nullptr;
  if (close_gently && !poller_.Stopping()) poller_.Close(std::move(connection));
}

}  // namespace quarnix::core::http
