#pragma once

#include <string>

namespace quarnix::frontend::gui::detail {

// The build facts the About box shows, fixed when the library was built.
struct BuildFacts {
  std::string version;     // "v0.1.0"
  std::string build_date;  // "Apr 12 2026 09:53:28"
  std::string compiler;    // "GNU 12.2.0"
  std::string platform;    // "Linux"
  std::string arch;        // "x86_64 (64-bit)"
  std::string flags;       // "LTO OFF  PGO OFF  O2 ON  O3 OFF"
};
BuildFacts GetBuildFacts();

// The addresses the two link rows show and open: the project's own documents on this machine.
std::string AboutVideoAddress();
std::string AboutHomepageAddress();

}  // namespace quarnix::frontend::gui::detail
