#include "frontend/remote/runtime_http_handlers.h"

#include "http_control/http_control_server.h"

namespace quarnix::frontend::gui {

void ConfigureRuntimeHttpHandlers(core::HttpControlServer& /*server*/,
                                  const RuntimeHttpContext& /*context*/) {
  // No operation is bound to the machine yet: the server answers every route with "not
  // configured" (501) until the handlers are written.
}

}  // namespace quarnix::frontend::gui
