// The parsers and the JSON escaping behind every route, on their own.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "http_control/http_params.h"
#include "http_control/http_reply.h"

namespace {

using quarnix::core::http::AppendFormPairs;
using quarnix::core::http::EscapeJson;
using quarnix::core::http::ParseBoolParam;
using quarnix::core::http::ParseDriveIndex;
using quarnix::core::http::ParseInt32;
using quarnix::core::http::ParseUint64;
using quarnix::core::http::ParseWholeDouble;
using quarnix::core::http::RequestParams;

// Prefixes follow C: 0x or 0X is hex and a leading 0 is octal, so "010" is 8 and "08" is refused.
// Leading whitespace and '+' are accepted, trailing characters are not, and a value one past
// UINT64_MAX is refused rather than clamped.
TEST(HttpParams, ParseUint64AcceptsCNotationAndNeverWraps) {
  struct Case {
    const char* text;
    bool valid;
    uint64_t value;
  };
  const Case cases[] = {
      {"0x10", true, 16},
      {"0X1f", true, 31},
      {"010", true, 8},
      {"0", true, 0},
      {" 5", true, 5},
      {"+7", true, 7},
      {"18446744073709551615", true, UINT64_MAX},
      {"5 ", false, 0},
      {"", false, 0},
      {" ", false, 0},
      {"0x", false, 0},
      {"1e3", false, 0},
      {"08", false, 0},
      {"abc", false, 0},
      // strtoull would hand back 2^64 - 1 for these; they are refused instead.
      {"-1", false, 0},
      {" -0x10", false, 0},
      {"-0", false, 0},
      {"18446744073709551616", false, 0},
      {"0x10000000000000000", false, 0},
  };
  for (const Case& c : cases) {
    // The sentinel 12345 shows that a refused text leaves the output untouched.
    uint64_t value = 12345;
    EXPECT_EQ(ParseUint64(c.text, &value), c.valid) << '"' << c.text << '"';
    EXPECT_EQ(value, c.valid ? c.value : 12345u) << '"' << c.text << '"';
  }
  uint64_t value = 1;
  // The string's length is 2, with a NUL inside, so the parser must check the whole std::string
  // rather than stop at the C string's end.
  EXPECT_FALSE(ParseUint64(std::string("5\0", 2), &value)) << "a decoded %00 is a trailing byte";
}

// Only "1", "true" and "TRUE" mean yes and only "0", "false" and "FALSE" mean no; mixed case,
// other words and padding are refused.
TEST(HttpParams, BoolAndDriveWordsAreExact) {
  for (const char* yes : {"1", "true", "TRUE"}) {
    bool value = false;
    EXPECT_TRUE(ParseBoolParam(yes, &value) && value) << yes;
  }
  for (const char* no : {"0", "false", "FALSE"}) {
    bool value = true;
    EXPECT_TRUE(ParseBoolParam(no, &value) && !value) << no;
  }
  for (const char* bad : {"True", "yes", "on", "", " 1", "2"}) {
    bool value = true;
    EXPECT_FALSE(ParseBoolParam(bad, &value)) << bad;
    EXPECT_TRUE(value) << "left unchanged";
  }

  struct Case {
    const char* text;
    int drive;  // -1: invalid
  };
  // Each drive has four spellings: 0/c/C/0x80 is drive 0 and 1/d/D/0x81 is drive 1. "128" (0x80 in
  // decimal) and "00" are refused, so these are matched as exact words, not parsed as numbers.
  const Case drives[] = {{"0", 0}, {"c", 0},     {"C", 0},    {"0x80", 0}, {"0X80", 0}, {"1", 1},
                         {"d", 1}, {"D", 1},     {"0x81", 1}, {"0X81", 1}, {"2", -1},   {"e", -1},
                         {"", -1}, {"0x82", -1}, {" c", -1},  {"128", -1}, {"00", -1}};
  for (const Case& c : drives) {
    // 9 is no valid drive, so a wrong write on a valid case would show.
    uint8_t drive = 9;
    EXPECT_EQ(ParseDriveIndex(c.text, &drive), c.drive >= 0) << c.text;
    if (c.drive >= 0) {
      EXPECT_EQ(drive, c.drive) << c.text;
    }
  }
}

// Decimal only, over the whole text, with leading whitespace and a sign allowed. The bounds are
// exact: INT32_MAX + 1 and INT32_MIN - 1 are refused.
TEST(HttpParams, Int32NeedsTheWholeTextInDecimal) {
  struct Case {
    const char* text;
    bool valid;
    int32_t value;
  };
  const Case cases[] = {
      {"-5", true, -5},
      {"  +12", true, 12},
      {"40000", true, 40000},
      {"-2147483648", true, INT32_MIN},
      {"2147483647", true, INT32_MAX},
      {"2147483648", false, 0},
      {"-2147483649", false, 0},
      {"-5abc", false, 0},
      {"1.5", false, 0},
      {"1e3", false, 0},
      {"0x10", false, 0},
      {"5 ", false, 0},
      {"abc", false, 0},
      {"", false, 0},
      {"-", false, 0},
  };
  for (const Case& c : cases) {
    // The sentinel 77 proves refused texts leave the value alone.
    int32_t value = 77;
    EXPECT_EQ(ParseInt32(c.text, &value), c.valid) << c.text;
    EXPECT_EQ(value, c.valid ? c.value : 77) << c.text;
  }
}

// Accepts what strtod reads over the whole text: hex floats (0x1p3 is 1 × 2³ = 8), a leading space
// and "nan". Trailing text such as "MHz" or a space is refused. The target-mhz route refuses nan
// on its own.
TEST(HttpParams, WholeDoubleNeedsTheWholeText) {
  double value = 0;
  EXPECT_TRUE(ParseWholeDouble("4.77", &value));
  EXPECT_DOUBLE_EQ(value, 4.77);
  EXPECT_TRUE(ParseWholeDouble("0x1p3", &value));
  EXPECT_DOUBLE_EQ(value, 8.0);
  EXPECT_TRUE(ParseWholeDouble(" 1e2", &value));
  EXPECT_DOUBLE_EQ(value, 100.0);
  EXPECT_TRUE(ParseWholeDouble("nan", &value));
  EXPECT_TRUE(std::isnan(value));
  for (const char* bad : {"", "4.77MHz", "4,77", "1 ", "abc"}) {
    EXPECT_FALSE(ParseWholeDouble(bad, &value)) << bad;
  }
}

// Segments split at '&', and key from value at the first '='. "=v" (empty key) and the empty
// segment between "&&" are dropped. "flag" gets an empty value. '+' becomes a space and %2B and
// %41 decode, while the bad escapes %zz, a lone % and the cut %4 stay as written.
TEST(HttpParams, FormPairsSplitAtTheFirstEqualsSign) {
  std::vector<std::pair<std::string, std::string>> pairs;
  AppendFormPairs("a=b=c&=v&flag&&x=1+2%2B3&%41%zz=%&y=%4", &pairs);
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"a", "b=c"}, {"flag", ""}, {"x", "1 2+3"}, {"A%zz", "%"}, {"y", "%4"}};
  EXPECT_EQ(pairs, expected);
}

// The query is read before the body, and the first value of a name wins: a=1 beats a=2 in the
// query and a=3 in the body. A form content type followed by parameters after ';' still counts as
// a form.
TEST(HttpParams, QueryComesBeforeFormBodyAndFirstValueWins) {
  const RequestParams form("/p?a=1&a=2&drive", "application/x-www-form-urlencoded; charset=x",
                           "a=3&b=4");
  ASSERT_NE(form.Find("a"), nullptr);
  EXPECT_EQ(*form.Find("a"), "1");
  EXPECT_EQ(*form.Find("b"), "4");
  EXPECT_TRUE(form.Has("drive"));
  EXPECT_EQ(*form.Find("drive"), "");
  EXPECT_FALSE(form.Has("c"));

  // An octet-stream body is never parsed for parameters, even when it looks like a form.
  const RequestParams binary("/p?a=1", "application/octet-stream", "b=4");
  EXPECT_FALSE(binary.Has("b")) << "only form-encoded bodies carry parameters";
  // A target without '?' has no parameters; the path "/p" does not become one.
  const RequestParams no_query("/p", "", "");
  EXPECT_FALSE(no_query.Has("p"));
}

TEST(HttpReply, EscapeJsonAlwaysYieldsValidJson) {
  struct Case {
    std::string text;
    std::string escaped;
  };
  const Case cases[] = {
      {"machine not ready", "machine not ready"},
      {"a \"quoted\" \\path\\", "a \\\"quoted\\\" \\\\path\\\\"},
      {"line\nfeed\ttab\r", "line\\u000afeed\\u0009tab\\u000d"},
      {std::string("nul\0x", 5), "nul\\u0000x"},
      {"\x1f\x7f", "\\u001f\x7f"},
      {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80", "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80"},
      {"bad \xff byte", "bad \\ufffd byte"},
      {"cut \xe2\x82", "cut \\ufffd\\ufffd"},
      {"overlong \xc0\xaf", "overlong \\ufffd\\ufffd"},
      {"surrogate \xed\xa0\x80", "surrogate \\ufffd\\ufffd\\ufffd"},
  };
  for (const Case& c : cases) {
    const std::string escaped = EscapeJson(c.text);
    EXPECT_EQ(escaped, c.escaped);
    // Wrapping in quotes must give a JSON string that nlohmann accepts, whatever the input.
    const std::string document = "\"" + escaped + "\"";
    EXPECT_TRUE(nlohmann::json::accept(document)) << document;
  }
  // A round trip through the parser gives back the original text.
  const nlohmann::json parsed = nlohmann::json::parse("\"" + EscapeJson("x\n\"y\"") + "\"");
  EXPECT_EQ(parsed.get<std::string>(), "x\n\"y\"") << "escaping keeps the text";
}

}  // namespace
