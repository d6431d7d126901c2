#include "frontend/runtime/emulation_config.h"

namespace quarnix::frontend::gui {

EmulationConfig LoadEmulationConfig(const std::string& /*path*/) {
  // Reading the file comes with the hard-disk timing work; until then every run gets the
  // model switched off, as without a file.
  return {};
}

}  // namespace quarnix::frontend::gui
