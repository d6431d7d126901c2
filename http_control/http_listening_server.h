#pragma once

// The library's HTTP server with the connection handling the control port needs: connections
// wait for their requests, and their replies wait for their clients, without holding a worker;
// each request is read through the connection's own ConnectionStream (requests sent together
// are answered in order, each request has a time limit and a bounded head), the framing of each
// request is checked before its body is read, a refused request's client reads its answer
// before the connection closes, every refusal carries a JSON text, slow requests are dropped
// when other clients wait for a worker, the replies held for slow readers are bounded, and the
// parts and the compression of replies are the server's own, never the library's.

#include <httplib.h>

#include <memory>

#include "http_control/http_connection.h"
#include "http_control/http_connection_poller.h"

namespace quarnix::core::http {

class ListeningServer : public httplib::Server {
 public:
  // `request_read_limit`: how long a request's head and body may take to arrive; `reply_wait`:
  // how long a reply the client does not take at once waits for it to take more.
  ListeningServer(Milliseconds request_read_limit, Milliseconds reply_wait);
  ~ListeningServer() override;

  // Serves on the socket bound by bind_to_port or bind_to_any_port until Shutdown (or until
  // accepting fails): closes the listening socket, closes the connections that wait between
  // requests at once and drops requests still arriving, gives the replies still being written
  // a second to reach their clients, and returns once the workers have answered the requests
  // they hold.
  void Serve();
  // Any thread: Serve ends, at once when it has not begun. Until PrepareToServe, a further
  // Serve ends at once too.
  void Shutdown() { poller_.Stop(); }
  // Before the thread that will call Serve is started.
  void PrepareToServe();

  int ListeningSocket() const { return svr_sock_; }

 private:
  ConnectionLimits Limits() const;
  // On a worker: serves the requests whose heads the client has sent whole, then gives the
  // connection back to the poller to write the rest of the reply and wait for more, or to
  // close it.
  void ServeConnection(std::unique_ptr<Connection> connection);

  const Milliseconds request_read_limit_;
  const Milliseconds reply_wait_;
  ConnectionTable connections_;
  ConnectionPoller poller_;
};

}  // namespace quarnix::core::http
