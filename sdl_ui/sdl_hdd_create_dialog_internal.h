#pragma once

#include <string>

namespace quarnix::frontend::gui::detail {

// Digits only (else `fallback`); a number beyond 64 bits gives `fallback`; 0 gives 1; above
// 4,294,967,295 gives 4,294,967,295.
unsigned int ParseSizeMbOrDefault(const std::string& text, unsigned int fallback);

}  // namespace quarnix::frontend::gui::detail
