// Debian's HTTP library is built without ThreadSanitizer. It initialises some function-local
// statics (the set of method names its request parser looks up) on the first request it
// parses, and publishes them through loads the sanitizer cannot see, so two workers parsing
// their first requests at the same time are reported as a race. One request answered before
// any test runs makes that initialisation happen before every later thread is created.

#include <gtest/gtest.h>
#include <httplib.h>

#include "http_control/http_control_server.h"

#ifdef __SANITIZE_THREAD__

namespace {

class FirstRequestFirst : public ::testing::Environment {
 public:
  void SetUp() override {
    quarnix::core::HttpControlServer server(quarnix::core::HttpControlServerConfig{"127.0.0.1", 0});
    ASSERT_TRUE(server.Start(nullptr));
    httplib::Client client("127.0.0.1", server.BoundPort());
    ASSERT_TRUE(client.Get("/api/v1/health"));
    ASSERT_TRUE(client.Post("/api/v1/dbg/eval", "{}", "application/json"));
  }
};

[[maybe_unused]] ::testing::Environment* const kFirstRequest =
    ::testing::AddGlobalTestEnvironment(new FirstRequestFirst);

}  // namespace

#endif
