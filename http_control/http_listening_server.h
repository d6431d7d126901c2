#pragma once

// The library's HTTP server with the connection handling the control port needs: Stop may
// close its listening socket at any moment, every connection is read through a
// ConnectionStream (requests sent together are answered in order, each request has a time
// limit), the framing of each request is checked before its body is read, and slow
// connections are dropped when other clients wait for a worker.

#include <httplib.h>

#include "http_control/http_connection.h"

namespace quarnix::core::http {

class ListeningServer : public httplib::Server {
 public:
  // `request_read_limit`: how long a request's head and body may take to arrive.
  explicit ListeningServer(Milliseconds request_read_limit);

  // Takes the listening socket out of the server; -1 when there is none.
  int TakeListeningSocket() { return svr_sock_.exchange(INVALID_SOCKET); }
  int ListeningSocket() const { return svr_sock_; }

 private:
  // Serves the requests of one accepted connection, in place of the library's loop.
  bool process_and_close_socket(socket_t sock) override;

  const Milliseconds request_read_limit_;
  ConnectionTable connections_;
};

}  // namespace quarnix::core::http
