/*
 * Builds the control API's JSON error envelope and writes JSON bodies into library responses.
 * EscapeJson walks the text byte by byte, copying valid UTF-8 sequences whole. ErrorJson wraps the
 * escaped text. ReplaceWithJsonError first clears the headers that described the old body, then
 * has SetJson install the new one and measures it.
 */
#include "http_control/http_reply.h"

#include <httplib.h>

#include <cstdint>

#include "utils/utf8.h"

namespace quarnix::core::http {

std::string EscapeJson(std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string escaped;
  escaped.reserve(text.size() + 8);
  for (size_t i = 0; i < text.size();) {
    const auto c = static_cast<uint8_t>(text[i]);
    if (c == '"' || c == '\\') {
      escaped += '\\';
      escaped += static_cast<char>(c);
      ++i;
    } else if (c < 0x20) {
      escaped += "\\u00";
      escaped += kHex[c >> 4];
      escaped += kHex[c & 0xF];
      ++i;
    } else if (const size_t length = utils::Utf8SequenceLength(text, i); length > 0) {
      escaped.append(text.substr(i, length));
      i += length;
    } else {
      escaped += "\\ufffd";
      ++i;
    }
  }
  return escaped;
}

std::string ErrorJson(std::string_view text) {
  return "{\"ok\":false,\"error\":\"" + EscapeJson(text) + "\"}";
}

void SetJson(httplib::Response& res, int status, std::string body) {
  res.status = status;
  res.body = std::move(body);
  res.set_header("Content-Type", "application/json");
}

void ReplaceWithJsonError(httplib::Response& res, int status, std::string_view error) {
  // The library adds headers rather than replacing them.
  for (const char* header :
       {"Content-Length", "Content-Encoding", "Content-Range", "Content-Type", "Vary"}) {
    res.headers.erase(header);
  }
  SetJson(res, status, ErrorJson(error));
  // Measured after SetJson, so the length counts the error text rather than the replaced body.
  res.set_header("Content-Length", std::to_string(res.body.size()));
}

}  // namespace quarnix::core::http
