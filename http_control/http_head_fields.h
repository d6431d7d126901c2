#pragma once

// The header fields of a request's head as the client sent it, for the headers the server reads
// itself rather than through the library's parse of them.

#include <functional>
#include <string_view>
#include <vector>

namespace quarnix::core::http {

// ASCII letters compared without their case, as header names and most tokens are.
bool EqualsIgnoringCase(std::string_view a, std::string_view b);

// `text` without the spaces and tabs around it (HTTP's optional white space).
std::string_view TrimSpace(std::string_view text);

// Calls `visit` with the name and the value (white space around it left out) of each header
// line of `head`: a line after the request line that ends in CRLF and has a name before its
// first colon. Lines without them the library skips too.
void ForEachHeadField(
    std::string_view head,
    const std::function<void(std::string_view name, std::string_view value)>& visit);

// The values of the fields named `name` (in any case), in the order sent; views into `head`.
std::vector<std::string_view> HeadFieldValues(std::string_view head, std::string_view name);

}  // namespace quarnix::core::http
