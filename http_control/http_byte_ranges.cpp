#include "http_control/http_byte_ranges.h"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "http_control/http_reply.h"

namespace quarnix::core::http {

namespace {

constexpr int kOk = 200;
constexpr int kPartialContent = 206;
constexpr int kRangeNotSatisfiable = 416;

struct ByteRange {
  std::optional<uint64_t> first;  // absent: the last `count` bytes
  std::optional<uint64_t> last;   // absent: to the end
  uint64_t count = 0;
};

std::string_view TrimSpace(std::string_view text) {
  const size_t begin = text.find_first_not_of(" \t");
  if (begin == std::string_view::npos) return {};
  return text.substr(begin, text.find_last_not_of(" \t") - begin + 1);
}

// Decimal digits, or none (absent); false for anything else and for a number past 64 bits.
bool ParsePosition(std::string_view text, std::optional<uint64_t>* value) {
  if (text.empty()) return true;
  uint64_t number = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    const auto digit = static_cast<uint64_t>(c - '0');
    if (number > (UINT64_MAX - digit) / 10) return false;
    number = number * 10 + digit;
  }
  *value = number;
  return true;
}

// The ranges of a Range header's value; none for an empty value (the library drops such a
// header, so it counts as none). False when the value cannot be read.
bool ParseRanges(std::string_view value, std::vector<ByteRange>* ranges) {
  if (value.empty()) return true;
  constexpr std::string_view kUnit = "bytes=";
  if (value.substr(0, kUnit.size()) != kUnit) return false;
  value.remove_prefix(kUnit.size());
  for (;;) {
    const size_t comma = value.find(',');
    const std::string_view item = TrimSpace(value.substr(0, comma));
    const size_t dash = item.find('-');
    if (dash == std::string_view::npos) return false;
    ByteRange range;
    std::optional<uint64_t> last;
    if (!ParsePosition(item.substr(0, dash), &range.first) ||
        !ParsePosition(item.substr(dash + 1), &last) || !(range.first || last)) {
      return false;
    }
    if (range.first) {
      if (last && *last < *range.first) return false;
      range.last = last;
    } else {
      range.count = *last;
    }
    ranges->push_back(range);
    if (comma == std::string_view::npos) return true;
    value.remove_prefix(comma + 1);
  }
}

// The first and last byte that `range` names of a reply of `size` bytes; false when it names
// none of them.
bool Locate(const ByteRange& range, uint64_t size, uint64_t* first, uint64_t* last) {
  if (size == 0) return false;
  if (!range.first) {
    if (range.count == 0) return false;
    *first = size - std::min(range.count, size);
    *last = size - 1;
    return true;
  }
  if (*range.first >= size) return false;
  *first = *range.first;
  *last = std::min(range.last.value_or(size - 1), size - 1);
  return true;
}

}  // namespace

bool RangeIsReadable(const httplib::Request& req) {
  std::vector<ByteRange> ranges;
  return ParseRanges(req.get_header_value("Range"), &ranges);
}

void ServeRange(const httplib::Request& req, httplib::Response& res) {
  // A range is defined for GET alone: a HEAD answers as a GET without a Range would.
  if (req.method != "GET" || res.status != kOk || res.body.empty()) return;
  std::vector<ByteRange> ranges;
  if (!ParseRanges(req.get_header_value("Range"), &ranges) || ranges.empty()) return;
  if (req.has_header("If-Range")) return;

  const uint64_t size = res.body.size();
  uint64_t first = 0, last = 0;
  const bool within = std::any_of(ranges.begin(), ranges.end(), [&](const ByteRange& range) {
    return Locate(range, size, &first, &last);
  });
  if (!within) {
    return ReplaceWithJsonError(res, kRangeNotSatisfiable, "range past the end of the reply");
  }
  // Several ranges would take a multipart reply, which carries every range asked for: one
  // request naming the whole reply many times over would make a reply many times its size.
  // The whole reply is sent once instead.
  if (ranges.size() > 1) return;

  // A copy of the part alone, so that the whole reply's memory is freed at once.
  res.body = res.body.substr(first, last - first + 1);
  res.status = kPartialContent;
  // The library adds headers rather than replacing them.
  res.headers.erase("Content-Length");
  res.set_header("Content-Length", std::to_string(res.body.size()));
  res.set_header("Content-Range", "bytes " + std::to_string(first) + "-" + std::to_string(last) +
                                      "/" + std::to_string(size));
}

}  // namespace quarnix::core::http
