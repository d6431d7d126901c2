#pragma once

namespace quarnix::frontend {

// The version shown in the status bar.
inline constexpr char kProgramVersion[] = "0.1.0";

}  // namespace quarnix::frontend
