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

// The connection's own address as a Host header writes it: IPv6 in brackets, and an IPv4
// address reached through a dual-stack socket as the IPv4 address it is.
std::string LocalHostName(const std::string& local_addr) {
  constexpr std::string_view kMappedPrefix = "::ffff:";
  if (local_addr.rfind(kMappedPrefix, 0) == 0 &&
      local_addr.find(':', kMappedPrefix.size()) == std::string::npos) {
    return local_addr.substr(kMappedPrefix.size());
  }
  if (local_addr.find(':') != std::string::npos) return "[" + local_addr + "]";
  return local_addr;
}

// Whether `host` (a Host header, or an origin without its scheme) names this server: one of its
// loopback names, its bound address or the address the client reached, with its port.
bool NamesThisServer(const std::string& host, const RequestGuardPolicy& policy,
                     const std::string& local_addr) {
  const std::string lower = AsciiLower(host);
  const std::string port = ":" + std::to_string(policy.port);
  const std::string local = AsciiLower(LocalHostName(local_addr));
  for (std::string_view name : {std::string_view("localhost"), std::string_view("127.0.0.1"),
                                std::string_view("[::1]"), std::string_view(policy.bound_host),
                                std::string_view(local)}) {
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
    // Every interface: the address a client reached names the server instead.
    if (v4.sin_addr.s_addr != htonl(INADDR_ANY)) policy.bound_host = text;
  } else if (address.ss_family == AF_INET6) {
    const auto& v6 = reinterpret_cast<const sockaddr_in6&>(address);
    policy.port = ntohs(v6.sin6_port);
    const in6_addr& a = v6.sin6_addr;
    policy.loopback =
        IN6_IS_ADDR_LOOPBACK(&a) || (IN6_IS_ADDR_V4MAPPED(&a) && a.s6_addr[12] == 127);
    inet_ntop(AF_INET6, &a, text, sizeof(text));
    if (!IN6_IS_ADDR_UNSPECIFIED(&a)) policy.bound_host = std::string("[") + text + "]";
  }
  return policy;
}

const char* RefuseRequestSource(const httplib::Request& req, const RequestGuardPolicy& policy) {
  const size_t host_count = req.get_header_value_count("Host");
  const std::string host = req.get_header_value("Host");
  if (policy.loopback && (host_count != 1 || !NamesThisServer(host, policy, req.local_addr))) {
    return "forbidden host";
  }
  // A browser names the page's origin; only pages of this server itself may call it. Off
  // loopback the Host header proves nothing (a page whose name was rebound to this server
  // sends its own name as both), so the origin must name the server itself.
  const size_t origin_count = req.get_header_value_count("Origin");
  for (size_t i = 0; i < origin_count; ++i) {
    const std::string origin = AsciiLower(req.get_header_value("Origin", i));
    constexpr std::string_view kScheme = "http://";
    if (host.empty() || origin != std::string(kScheme) + AsciiLower(host) ||
        !NamesThisServer(origin.substr(kScheme.size()), policy, req.local_addr)) {
      return "forbidden origin";
    }
  }
  return nullptr;
}

}  // namespace quarnix::core::http
