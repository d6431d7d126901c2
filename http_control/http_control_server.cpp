#include "http_control/http_control_server.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <exception>

#include "http_control/http_control_impl.h"
#include "utils/thread_name.h"

namespace quarnix::core {

namespace {

constexpr const char* kBindError = "failed to bind HTTP server socket";
constexpr const char* kNumericAddressHint =
    " (a fixed port needs a numeric address, such as 127.0.0.1)";
constexpr size_t kMaxBodyBytes = 100 * 1024 * 1024;
constexpr size_t kRequestsPerConnection = 100;
constexpr time_t kKeepAliveSeconds = 5;
constexpr time_t kReadWriteTimeoutSeconds = 5;
// The library listens with a backlog of 5; a burst of script clients connecting at once, or a
// flood of connections while the listener thread waits for a processor, would overflow it, and
// each dropped handshake stalls its client for a second or more.
constexpr int kListenBacklog = 1024;

// SO_REUSEADDR lets a restarted server bind while old connections linger in TIME_WAIT.
// SO_REUSEPORT (the library's choice on Linux) is left off: with it a second server could bind
// the same port and take half of the connections.
void SetListeningSocketOptions(int fd) {
  const int yes = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof(yes));
}

bool IsNumericAddress(const std::string& host) {
  in6_addr address{};
  return host.empty() || inet_pton(AF_INET, host.c_str(), &address) == 1 ||
         inet_pton(AF_INET6, host.c_str(), &address) == 1;
}

// An exception that leaves a route answers 500 with an empty body and its message in the
// header "EXCEPTION_WHAT" (line breaks written as \r and \n, which a header cannot carry).
void AnswerException(const httplib::Request&, httplib::Response& res, std::exception_ptr error) {
  std::string what = "UNKNOWN";
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    what.clear();
    for (const char* p = e.what(); *p != '\0'; ++p) {
      if (*p == '\r') {
        what += "\\r";
      } else if (*p == '\n') {
        what += "\\n";
      } else {
        what += *p;
      }
    }
  } catch (...) {
  }
  res.status = 500;
  res.body.clear();
  res.headers.clear();
  res.set_header("EXCEPTION_WHAT", what);
}

}  // namespace

std::string BindAddress(const std::string& host) {
  std::string lower = host;
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (lower == "localhost") return "127.0.0.1";
  if (host.size() > 2 && host.front() == '[' && host.back() == ']' &&
      host.find(':') != std::string::npos) {
    return host.substr(1, host.size() - 2);
  }
  return host;
}

HttpControlServer::Impl::Impl(HttpControlServerConfig config_in)
    : config(std::move(config_in)),
      server(http::Milliseconds(config.request_read_limit_ms),
             http::Milliseconds(config.reply_wait_ms)) {
  server.set_payload_max_length(kMaxBodyBytes);
  server.set_keep_alive_max_count(kRequestsPerConnection);
  server.set_keep_alive_timeout(kKeepAliveSeconds);
  server.set_read_timeout(kReadWriteTimeoutSeconds);
  server.set_write_timeout(kReadWriteTimeoutSeconds);
  server.set_tcp_nodelay(true);
  server.set_socket_options(SetListeningSocketOptions);
  server.set_exception_handler(AnswerException);
}

void HttpControlServer::Impl::ListenerMain() {
  SetCurrentThreadName("http-ctl");
  bool bound = false;
  int port = 0;
  bool refused;
  {
    std::lock_guard lock(state_mutex);
    refused = binds_refused;
  }
  const std::string host = BindAddress(config.host);
  if (!refused) {
    if (config.port <= 0) {
      // Resolver flags 0: a host name is resolved, and an empty host means loopback.
      port = server.bind_to_any_port(host, 0);
      bound = port > 0;
    } else {
      // A fixed port takes a numeric address only; an empty host means every interface.
      bound = server.bind_to_port(host, config.port, AI_PASSIVE | AI_NUMERICHOST);
      port = config.port;
    }
  }
  if (bound) {
    // Listening again on a listening socket only changes its backlog.
    listen(server.ListeningSocket(), kListenBacklog);
    guard_policy = http::PolicyForListeningSocket(server.ListeningSocket());
  }

  std::unique_lock lock(state_mutex);
  if (!bound) {
    binds_refused = true;
    start_ok = false;
    start_error = kBindError;
    if (config.port > 0 && !IsNumericAddress(host)) start_error += kNumericAddressHint;
    start_done = true;
    start_cv.notify_all();
    return;
  }
  bound_port = static_cast<uint16_t>(port);
  running = true;
  start_done = true;
  start_ok = true;
  start_cv.notify_all();
  lock.unlock();

  server.Serve();
  running = false;
}

HttpControlServer::HttpControlServer(HttpControlServerConfig config)
    : config_(config), impl_(std::make_unique<Impl>(std::move(config))) {}

HttpControlServer::~HttpControlServer() {
  Stop();
  impl_.reset();
}

bool HttpControlServer::Start(std::string* error) {
  Impl& impl = *impl_;
  if (impl.running) return true;
  if (!impl.routes_installed) {
    impl.InstallRoutes();
    impl.routes_installed = true;
  }
  {
    std::lock_guard lock(impl.state_mutex);
    impl.start_done = false;
    impl.start_ok = false;
    impl.start_error.clear();
    impl.bound_port = 0;
  }
  // A run whose accept loop ended by itself leaves its finished thread to be joined here.
  if (impl.listener_thread.joinable()) impl.listener_thread.join();
  impl.server.PrepareToServe();
  impl.listener_thread = std::thread([&impl] { impl.ListenerMain(); });

  std::unique_lock lock(impl.state_mutex);
  impl.start_cv.wait(lock, [&] { return impl.start_done; });
  if (impl.start_ok) return true;
  const std::string message = impl.start_error;
  lock.unlock();
  impl.listener_thread.join();
  if (error != nullptr) *error = message;
  return false;
}

void HttpControlServer::Stop() {
  Impl& impl = *impl_;
  impl.server.Shutdown();
  {
    std::lock_guard lock(impl.state_mutex);
    impl.binds_refused = false;
  }
  if (impl.listener_thread.joinable()) impl.listener_thread.join();
  impl.running = false;
}

bool HttpControlServer::IsRunning() const { return impl_->running; }

uint16_t HttpControlServer::BoundPort() const { return impl_->bound_port; }

#define QUARNIX_HTTP_DEFINE_SETTER(Name, member)                      \
  void HttpControlServer::Set##Name##Handler(Name##Handler handler) { \
    impl_->Store(impl_->member, std::move(handler));                  \
  }
QUARNIX_HTTP_HANDLER_SLOTS(QUARNIX_HTTP_DEFINE_SETTER)
#undef QUARNIX_HTTP_DEFINE_SETTER

}  // namespace quarnix::core
