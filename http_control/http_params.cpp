/*
 * Turns a request's query string and form-encoded body into name/value pairs, and reads parameter
 * values as numbers, booleans and drive indexes. RequestParams gathers the pairs through
 * AppendFormPairs and DecodeFormComponent, query pairs first, so a query value wins over a body
 * value of the same name in Find. Each parser accepts only a whole text and writes its output only
 * on success. ReadNumber combines Find, ParseUint64 and a range check into a three-way result.
 */
#include "http_control/http_params.h"

#include <locale.h>

#include <cerrno>
#include <climits>
#include <cstdlib>

namespace quarnix::core::http {

namespace {

constexpr std::string_view kFormContentType = "application/x-www-form-urlencoded";

int HexDigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The white space that the C conversions skip in the "C" locale.
bool IsCSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

char AsciiLower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace

RequestParams::RequestParams(std::string_view target, std::string_view content_type,
                             std::string_view body) {
  const size_t question = target.find('?');
  if (question != std::string_view::npos) AppendFormPairs(target.substr(question + 1), &pairs_);
  // A prefix comparison, so a form content type followed by parameters such as "; charset=utf-8"
  // still has its body read.
  if (content_type.substr(0, kFormContentType.size()) == kFormContentType) {
    AppendFormPairs(body, &pairs_);
  }
}

const std::string* RequestParams::Find(std::string_view name) const {
  for (const auto& [key, value] : pairs_) {
    if (key == name) return &value;
  }
  return nullptr;
}

void AppendFormPairs(std::string_view text, std::vector<std::pair<std::string, std::string>>* out) {
  size_t begin = 0;
  // With `<=`, a text ending in '&', or an empty text, gets one more pass over an empty pair,
  // which is dropped because its name is empty. For example, "a=1&" yields "a" = "1" only; after
  // the last pair, begin becomes size + 1 and the loop ends.
  while (begin <= text.size()) {
    size_t end = text.find('&', begin);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view pair = text.substr(begin, end - begin);
    const size_t equals = pair.find('=');
    // With no '=', substr(0, npos) makes the whole pair the name.
    std::string name = DecodeFormComponent(pair.substr(0, equals));
    if (!name.empty()) {
      std::string value = equals == std::string_view::npos
                              ? std::string()
                              : DecodeFormComponent(pair.substr(equals + 1));
      out->emplace_back(std::move(name), std::move(value));
    }
    begin = end + 1;
  }
}

std::string DecodeFormComponent(std::string_view text) {
  std::string decoded;
  decoded.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '+') {
      decoded += ' ';
    } else if (c == '%' && i + 2 < text.size() && HexDigitValue(text[i + 1]) >= 0 &&
               HexDigitValue(text[i + 2]) >= 0) {
      // For example, "%41" gives 4 * 16 + 1 = 65, the letter 'A'.
      decoded += static_cast<char>(HexDigitValue(text[i + 1]) * 16 + HexDigitValue(text[i + 2]));
      i += 2;
    } else {
      decoded += c;
    }
  }
  return decoded;
}

bool ParseUint64(const std::string& text, uint64_t* out) {
  if (text.empty()) return false;
  const char* begin = text.c_str();
  // Leading space is skipped here only to find a minus sign; strtoull is still given `begin` and
  // skips the space itself.
  const char* first = begin;
  while (IsCSpace(*first)) ++first;
  // strtoull would negate the value modulo 2^64: "-1" must not become the largest number.
  if (*first == '-') return false;
  errno = 0;
  char* end = nullptr;
  // Base 0 picks the base from the prefix: "0x10" is 16, "010" is 8, "10" is 10.
  const unsigned long long value = std::strtoull(begin, &end, 0);
  // The end must reach the text's full length, so "12abc", trailing space or an embedded NUL are
  // refused.
  if (end == begin || end != begin + text.size() || errno == ERANGE) return false;
  *out = value;
  return true;
}

bool ParseBoolParam(const std::string& text, bool* out) {
  if (text == "1" || text == "true" || text == "TRUE") {
    *out = true;
    return true;
  }
  if (text == "0" || text == "false" || text == "FALSE") {
    *out = false;
    return true;
  }
  return false;
}

bool ParseDriveIndex(const std::string& text, uint8_t* out) {
  if (text.empty()) return false;
  std::string lower;
  lower.reserve(text.size());
  for (char c : text) lower += AsciiLower(c);
  if (lower == "0" || lower == "c" || lower == "0x80") {
    *out = 0;
    return true;
  }
  if (lower == "1" || lower == "d" || lower == "0x81") {
    *out = 1;
    return true;
  }
  return false;
}

bool ParseInt32(const std::string& text, int32_t* out) {
  const char* begin = text.c_str();
  errno = 0;
  char* end = nullptr;
  // An empty text stops with end == begin and is refused without a separate check.
  const long value = std::strtol(begin, &end, 10);
  // Both checks are needed: the INT32 bounds catch "3000000000" where long is 64 bits wide, and
  // ERANGE catches values past long's range.
  if (end == begin || end != begin + text.size() || errno == ERANGE || value < INT32_MIN ||
      value > INT32_MAX) {
    return false;
  }
  *out = static_cast<int32_t>(value);
  return true;
}

bool ParseWholeDouble(const std::string& text, double* out) {
  if (text.empty()) return false;
  // A host program may switch LC_NUMERIC to a locale with a decimal comma; the API is not
  // localised.
  static const locale_t c_locale = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(0));
  const char* begin = text.c_str();
  char* end = nullptr;
  const double value = strtod_l(begin, &end, c_locale);
  if (end == begin || end != begin + text.size()) return false;
  *out = value;
  return true;
}

ParamState ReadNumber(const RequestParams& params, std::string_view name, uint64_t min,
                      uint64_t max, uint64_t* out) {
  const std::string* text = params.Find(name);
  if (text == nullptr) return ParamState::kAbsent;
  uint64_t value = 0;
  // A parse failure and an out-of-range value both give kInvalid. For example, with min 1 and max
  // 64, "0" is kInvalid and `*out` stays untouched.
  if (!ParseUint64(*text, &value) || value < min || value > max) return ParamState::kInvalid;
  *out = value;
  return ParamState::kValid;
}

}  // namespace quarnix::core::http
