#include "http_control/http_reply.h"

#include <httplib.h>

#include <cstdint>

namespace quarnix::core::http {

namespace {

// Length of the well-formed UTF-8 sequence that starts at `i`, or 0 when there is none.
size_t Utf8SequenceLength(std::string_view text, size_t i) {
  const auto byte = [&](size_t k) { return static_cast<uint8_t>(text[k]); };
  const uint8_t lead = byte(i);
  size_t length = 0;
  uint8_t second_min = 0x80, second_max = 0xBF;
  if (lead < 0x80) return 1;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    if (lead == 0xE0) second_min = 0xA0;  // no overlong forms
    if (lead == 0xED) second_max = 0x9F;  // no UTF-16 surrogates
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) second_min = 0x90;
    if (lead == 0xF4) second_max = 0x8F;  // nothing past U+10FFFF
  } else {
    return 0;
  }
  if (i + length > text.size()) return 0;
  if (byte(i + 1) < second_min || byte(i + 1) > second_max) return 0;
  for (size_t k = 2; k < length; ++k) {
    if ((byte(i + k) & 0xC0) != 0x80) return 0;
  }
  return length;
}

}  // namespace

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
    } else if (const size_t length = Utf8SequenceLength(text, i); length > 0) {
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

}  // namespace quarnix::core::http
