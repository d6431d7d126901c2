#pragma once

// The JSON reply envelope of the control API.

#include <string>
#include <string_view>

namespace httplib {
struct Response;
}

namespace quarnix::core::http {

// A JSON string body for `text`: quote and backslash escaped, every control character written
// as \u00XX, and each byte that is not part of valid UTF-8 replaced by \ufffd, so that any text
// (handler errors echo client input) yields valid JSON.
std::string EscapeJson(std::string_view text);

// {"ok":false,"error":"<text>"} with `text` escaped.
std::string ErrorJson(std::string_view text);

// Sets the status and the body with the content type "application/json".
void SetJson(httplib::Response& res, int status, std::string body);

// In place of a reply the library has already measured, and may have compressed or cut to a
// range: ErrorJson(`error`) under `status`, with headers that describe that text alone.
void ReplaceWithJsonError(httplib::Response& res, int status, std::string_view error);

}  // namespace quarnix::core::http
