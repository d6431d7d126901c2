#pragma once

// The emulation configuration file: the hard-disk timing model of the machine.

#include <string>

namespace quarnix::frontend::gui {

// The four hard-disk timing values; 0 for what the file does not give.
struct EmulationConfig {
  double latency_ms = 0;
  double transfer_kbps = 0;  // 0 or less turns the delay model off
  double full_stroke_ms = 0;
  double jitter_full_stroke_pct = 0;
};

// The configuration in the file at `path`, a JSON-style text that is scanned rather than
// parsed: each key's first occurrence gives its value, read as a number as far as one goes;
// what cannot be read stays 0. All zeros for an empty path (nothing is opened) and for a file
// that cannot be opened (with a warning on standard error); so is anything but a regular file
// of at most 1 MiB.
EmulationConfig LoadEmulationConfig(const std::string& path);

}  // namespace quarnix::frontend::gui
