#pragma once

// Who may use the control port. The API reads and writes guest memory and disk images and
// opens host files, so the server refuses requests that a web page could make it answer: on a
// loopback address, a Host header naming anything but this server (DNS rebinding), and on any
// address, an Origin header that does not name this server itself (cross-site requests from a
// browser, and pages whose names were rebound to this server's address).

#include <cstdint>
#include <string>
#include <string_view>

namespace httplib {
struct Request;
}

namespace quarnix::core::http {

struct RequestGuardPolicy {
  // The listening socket's address is a loopback address; only then is Host checked.
  bool loopback = false;
  // The bound address as it appears in a Host header ("127.0.0.2", "[::1]"); empty when the
  // server listens on every interface.
  std::string bound_host;
  uint16_t port = 0;
};

// The policy for the listening socket `fd`.
RequestGuardPolicy PolicyForListeningSocket(int fd);

// Null when the request may proceed, else the error text of its 403 reply. The request's
// `local_addr`, the address its client reached, also names the server.
const char* RefuseRequestSource(const httplib::Request& req, const RequestGuardPolicy& policy);

}  // namespace quarnix::core::http
