#pragma once

// Request parameters of the control API and the parsers of their values.

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quarnix::core::http {

// The parameters of one request in arrival order: the pairs of the query string, then those of
// a form-encoded body. A name given twice keeps its first value.
class RequestParams {
 public:
  RequestParams(std::string_view target, std::string_view content_type, std::string_view body);

  bool Has(std::string_view name) const { return Find(name) != nullptr; }
  // The first value of `name`, or null when it is absent.
  const std::string* Find(std::string_view name) const;

 private:
  std::vector<std::pair<std::string, std::string>> pairs_;
};

// Splits "a=1&b&=x&c=d=e" into pairs: the name ends at the first "=", a pair without "=" has an
// empty value, a pair with an empty name is dropped; both sides are percent-decoded with "+"
// read as a space.
void AppendFormPairs(std::string_view text, std::vector<std::pair<std::string, std::string>>* out);
std::string DecodeFormComponent(std::string_view text);

// An unsigned number in C notation: decimal, "0x" hexadecimal or leading-zero octal, with
// leading white space and "+" allowed and nothing after the digits. Negative values and values
// past 2^64 - 1 are refused rather than wrapped.
bool ParseUint64(const std::string& text, uint64_t* out);

// "1", "true", "TRUE" or "0", "false", "FALSE".
bool ParseBoolParam(const std::string& text, bool* out);

// A hard-disk name: "0", "c", "0x80" for the first, "1", "d", "0x81" for the second, in any
// letter case.
bool ParseDriveIndex(const std::string& text, uint8_t* out);

// A signed decimal integer: leading white space, an optional sign, digits and nothing after
// them ("1.5", "1e3" and "0x10" are refused, not read as 1, 1 and 0). Refuses a value outside
// the 32-bit signed range.
bool ParseInt32(const std::string& text, int32_t* out);

// A whole text read as a C floating-point number (decimal or hexadecimal, or the words for
// infinity and not-a-number), independent of the process locale.
bool ParseWholeDouble(const std::string& text, double* out);

// The outcome of reading an optional parameter.
enum class ParamState { kAbsent, kValid, kInvalid };

// Reads `name` as a number from `min` to `max`; `*out` changes only when it is valid.
ParamState ReadNumber(const RequestParams& params, std::string_view name, uint64_t min,
                      uint64_t max, uint64_t* out);

}  // namespace quarnix::core::http
