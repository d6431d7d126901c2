#include "http_control/http_listening_server.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include "http_control/http_request_framing.h"
#include "http_control/http_worker_pool.h"

namespace quarnix::core::http {

namespace {

// The connection a worker thread is serving, for the library's pre-routing hook, which is
// given only the request.
thread_local ConnectionStream* t_connection = nullptr;

// How often the accept loop, while no client connects, lets the pool look for slow
// connections to drop on behalf of the connections queued behind them.
constexpr time_t kIdleCheckMicroseconds = 100'000;

Milliseconds ToMilliseconds(time_t seconds, time_t microseconds) {
  return Milliseconds(seconds * 1000 + microseconds / 1000);
}

}  // namespace

ListeningServer::ListeningServer(Milliseconds request_read_limit)
    : request_read_limit_(request_read_limit) {
  new_task_queue = [this] {
    return new GrowingWorkerPool(GrowingWorkerPool::DefaultBase(),
                                 GrowingWorkerPool::DefaultLimit(),
                                 [this](size_t queued) { connections_.Relieve(queued); });
  };
  set_idle_interval(0, kIdleCheckMicroseconds);
  set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
    if (t_connection == nullptr) return HandlerResponse::Unhandled;
    // The library hands this hook a request it owns and has not made const.
    const bool answered =
        FrameRequest(const_cast<httplib::Request&>(req), res, *t_connection, payload_max_length_);
    return answered ? HandlerResponse::Handled : HandlerResponse::Unhandled;
  });
}

bool ListeningServer::process_and_close_socket(socket_t sock) {
  const int yes = 1;
  setsockopt(sock, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof(yes));
  ConnectionLimits limits;
  limits.keep_alive = ToMilliseconds(keep_alive_timeout_sec_, 0);
  limits.read_timeout = ToMilliseconds(read_timeout_sec_, read_timeout_usec_);
  limits.write_timeout = ToMilliseconds(write_timeout_sec_, write_timeout_usec_);
  limits.request_read = request_read_limit_;

  bool ok = true;
  {
    ConnectionStream connection(sock, limits, &connections_);
    t_connection = &connection;
    for (size_t left = keep_alive_max_count_; left > 0; --left) {
      // Once Stop has taken the listening socket, no further request is begun.
      if (svr_sock_ == INVALID_SOCKET || !connection.BeginRequest()) break;
      bool client_closes = false;
      ok = process_request(connection, left == 1, client_closes, nullptr);
      if (!ok || client_closes || !connection.CanContinue()) break;
    }
    t_connection = nullptr;
  }
  shutdown(sock, SHUT_RDWR);
  close(sock);
  return ok;
}

}  // namespace quarnix::core::http
