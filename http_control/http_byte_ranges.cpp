#include "http_control/http_byte_ranges.h"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>

#include "http_control/http_head_fields.h"
#include "http_control/http_reply.h"

namespace quarnix::core::http {

namespace {

constexpr int kOk = 200;
constexpr int kPartialContent = 206;
constexpr int kRangeNotSatisfiable = 416;

// Positions past 2^64 - 1 are read as 2^64 - 1: no reply is that long, so a first byte there
// lies past its end, and a last byte or a count there reaches its end.
struct ByteRange {
  bool suffix = false;           // "-count": the last `count` bytes
  uint64_t first = 0;            // otherwise
  std::optional<uint64_t> last;  // absent: to the end
  uint64_t count = 0;
};

bool IsDigits(std::string_view text) {
  return !text.empty() &&
         std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

uint64_t ReadPosition(std::string_view digits) {
  uint64_t number = 0;
  for (char c : digits) {
    const auto digit = static_cast<uint64_t>(c - '0');
    if (number > (UINT64_MAX - digit) / 10) return UINT64_MAX;
    number = number * 10 + digit;
  }
  return number;
}

// Whether the number `a` is below `b`, both decimal digits of any length.
bool DigitsBelow(std::string_view a, std::string_view b) {
  a.remove_prefix(std::min(a.find_first_not_of('0'), a.size()));
  b.remove_prefix(std::min(b.find_first_not_of('0'), b.size()));
  return a.size() != b.size() ? a.size() < b.size() : a < b;
}

// One item of the list: "first-last", "first-" or "-count".
bool ParseRange(std::string_view item, ByteRange* range) {
  const size_t dash = item.find('-');
  if (dash == std::string_view::npos) return false;
  const std::string_view first = item.substr(0, dash);
  const std::string_view last = item.substr(dash + 1);
  if (first.empty()) {
    if (!IsDigits(last)) return false;
    range->suffix = true;
    range->count = ReadPosition(last);
    return true;
  }
  if (!IsDigits(first) || (!last.empty() && !IsDigits(last))) return false;
  if (!last.empty() && DigitsBelow(last, first)) return false;
  range->first = ReadPosition(first);
  if (!last.empty()) range->last = ReadPosition(last);
  return true;
}

// The ranges of the Range field; false when there is none, or it cannot be read.
bool ParseRanges(const std::vector<std::string_view>& fields, std::vector<ByteRange>* ranges) {
  if (fields.size() != 1) return false;
  std::string_view value = fields.front();
  const size_t equals = value.find('=');
  if (equals == std::string_view::npos || !EqualsIgnoringCase(value.substr(0, equals), "bytes")) {
    return false;
  }
  value.remove_prefix(equals + 1);
  for (;;) {
    const size_t comma = value.find(',');
    if (const std::string_view item = TrimSpace(value.substr(0, comma)); !item.empty()) {
      ByteRange range;
      if (!ParseRange(item, &range)) return false;
      ranges->push_back(range);
    }
    if (comma == std::string_view::npos) return !ranges->empty();
    value.remove_prefix(comma + 1);
  }
}

// The first and last byte that `range` names of a reply of `size` bytes (not 0); false when it
// names none of them.
bool Locate(const ByteRange& range, uint64_t size, uint64_t* first, uint64_t* last) {
  if (range.suffix) {
    if (range.count == 0) return false;
    *first = size - std::min(range.count, size);
    *last = size - 1;
    return true;
  }
  if (range.first >= size) return false;
  *first = range.first;
  *last = std::min(range.last.value_or(size - 1), size - 1);
  return true;
}

}  // namespace

bool ServeRange(const httplib::Request& req, httplib::Response& res,
                const std::vector<std::string_view>& range_fields) {
  // A range is defined for GET alone: a HEAD answers as a GET without a Range would.
  if (req.method != "GET" || res.status != kOk || res.body.empty()) return false;
  std::vector<ByteRange> ranges;
  if (!ParseRanges(range_fields, &ranges) || req.has_header("If-Range")) return false;

  const uint64_t size = res.body.size();
  uint64_t first = 0, last = 0;
  const bool within = std::any_of(ranges.begin(), ranges.end(), [&](const ByteRange& range) {
    return Locate(range, size, &first, &last);
  });
  if (!within) {
    ReplaceWithJsonError(res, kRangeNotSatisfiable, "range past the end of the reply");
    res.set_header("Content-Range", "bytes */" + std::to_string(size));
    return true;
  }
  if (ranges.size() > 1) return false;

  // A copy of the part alone, so that the whole reply's memory is freed at once.
  res.body = res.body.substr(first, last - first + 1);
  res.status = kPartialContent;
  // The library adds headers rather than replacing them.
  res.headers.erase("Content-Length");
  res.set_header("Content-Length", std::to_string(res.body.size()));
  res.set_header("Content-Range", "bytes " + std::to_string(first) + "-" + std::to_string(last) +
                                      "/" + std::to_string(size));
  return true;
}

}  // namespace quarnix::core::http
