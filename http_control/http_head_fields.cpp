/*
 * Reads header fields straight from a request head's raw text. ForEachHeadField walks the lines
 * after the request line, keeps those that end in CRLF and have a non-empty name before a colon,
 * and hands the name and trimmed value to a callback. HeadFieldValues gathers the values of one
 * name, compared without ASCII case, as views into the head, which must outlive them.
 */
#include "http_control/http_head_fields.h"

namespace quarnix::core::http {

namespace {

char LowerAscii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace

bool EqualsIgnoringCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (LowerAscii(a[i]) != LowerAscii(b[i])) return false;
  }
  return true;
}

std::string_view TrimSpace(std::string_view text) {
  const size_t begin = text.find_first_not_of(" \t");
  // An empty or all-blank text yields an empty view at its end.
  if (begin == std::string_view::npos) return text.substr(text.size());
  return text.substr(begin, text.find_last_not_of(" \t") - begin + 1);
}

void ForEachHeadField(
    std::string_view head,
    const std::function<void(std::string_view name, std::string_view value)>& visit) {
  // Starting at the first newline skips the request line; a last line with no newline after it is
  // never visited.
  size_t begin = head.find('\n');
  while (begin != std::string_view::npos) {
    ++begin;
    const size_t end = head.find('\n', begin);
    if (end == std::string_view::npos) break;
    std::string_view line = head.substr(begin, end - begin);
    begin = end;
    if (line.empty() || line.back() != '\r') continue;
    line.remove_suffix(1);
    const size_t colon = line.find(':');
    if (colon == 0 || colon == std::string_view::npos) continue;
    visit(line.substr(0, colon), TrimSpace(line.substr(colon + 1)));
  }
}

std::vector<std::string_view> HeadFieldValues(std::string_view head, std::string_view name) {
  std::vector<std::string_view> values;
  ForEachHeadField(head, [&](std::string_view field, std::string_view value) {
    if (EqualsIgnoringCase(field, name)) values.push_back(value);
  });
  return values;
}

}  // namespace quarnix::core::http
