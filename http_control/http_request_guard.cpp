#include "http_control/http_request_guard.h"

#include <arpa/inet.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>

namespace quarnix::core::http {

namespace {

std::string AsciiLower(std::string_view text) {
  std::string lower(text);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return lower;
}

bool HostNamesThisServer(const std::string& host, const RequestGuardPolicy& policy) {
  const std::string lower = AsciiLower(host);
  const std::string port = ":" + std::to_string(policy.port);
  for (std::string_view name : {std::string_view("localhost"), std::string_view("127.0.0.1"),
                                std::string_view("[::1]"), std::string_view(policy.bound_host)}) {
    if (name.empty()) continue;
    if (lower == std::string(name) + port) return true;
    // A client leaves out the port when it is the scheme's default.
    if (policy.port == 80 && lower == name) return true;
  }
  return false;
}

}  // namespace

RequestGuardPolicy PolicyForListeningSocket(int fd) {
  RequestGuardPolicy policy;
  sockaddr_storage address{};
  socklen_t length = sizeof(address);
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) return policy;
  char text[INET6_ADDRSTRLEN] = {};
  if (address.ss_family == AF_INET) {
    const auto& v4 = reinterpret_cast<const sockaddr_in&>(address);
    policy.port = ntohs(v4.sin_port);
    policy.loopback = (ntohl(v4.sin_addr.s_addr) >> 24) == 127;
    inet_ntop(AF_INET, &v4.sin_addr, text, sizeof(text));
    policy.bound_host = text;
  } else if (address.ss_family == AF_INET6) {
    const auto& v6 = reinterpret_cast<const sockaddr_in6&>(address);
    policy.port = ntohs(v6.sin6_port);
    const in6_addr& a = v6.sin6_addr;
    policy.loopback =
        IN6_IS_ADDR_LOOPBACK(&a) || (IN6_IS_ADDR_V4MAPPED(&a) && a.s6_addr[12] == 127);
    inet_ntop(AF_INET6, &a, text, sizeof(text));
    policy.bound_host = std::string("[") + text + "]";
  }
  return policy;
}

const char* RefuseRequestSource(const httplib::Request& req, const RequestGuardPolicy& policy) {
  const size_t host_count = req.get_header_value_count("Host");
  const std::string host = req.get_header_value("Host");
  if (policy.loopback && (host_count != 1 || !HostNamesThisServer(host, policy))) {
    return "forbidden host";
  }
  // A browser names the page's origin; only pages of this server itself may call it.
  const size_t origin_count = req.get_header_value_count("Origin");
  for (size_t i = 0; i < origin_count; ++i) {
    if (host.empty() ||
        AsciiLower(req.get_header_value("Origin", i)) != "http://" + AsciiLower(host)) {
      return "forbidden origin";
    }
  }
  return nullptr;
}

}  // namespace quarnix::core::http
