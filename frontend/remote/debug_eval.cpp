/*
 * Evaluates a JSON debug request against guest state that is reached through hooks. A bounded SAX
 * builder parses the body. An Evaluator then runs "expr", after any "vars", while it counts
 * operations, time, memory reads and bytes built. A serializer writes the reply and checks the
 * stop flag as it goes. DebugEvalRequest keeps its state between Parse, Evaluate and Write, and
 * they must run in that order: Evaluate reads the request that Parse built, and Write dereferences
 * the evaluator that Evaluate created. The evaluation and the reply share one built-bytes counter,
 * and every held value is at most kDebugEvalMaxNesting deep, which bounds each recursive walk
 * here.
 */
#include "frontend/remote/debug_eval.h"

#include <algorithm>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "utils/utf8.h"

namespace quarnix::frontend::gui {

namespace {

using json = nlohmann::json;
using Clock = std::chrono::steady_clock;

// Default and ceiling for a request's max_ops, the number of Eval calls the Evaluator allows;
// every Eval call spends one, whatever form it evaluates.
constexpr uint64_t kDefaultMaxOps = 1'000'000;
constexpr uint64_t kMaxMaxOps = 10'000'000;
// Default and ceiling for max_bytes, which bounds the size of a single mem read; the total read by
// one request is bounded separately by limits.max_read_bytes.
constexpr uint64_t kDefaultMaxBytes = 65536;
constexpr uint64_t kMaxMaxBytes = 1u << 20;
// Expressions nested deeper than this are refused; one at this depth is still evaluated.
constexpr uint64_t kMaxEvalDepth = 256;
// Most digits the hex op pads to; a width outside 1..32 is refused.
constexpr uint64_t kMaxHexWidth = 32;
// Guest addresses are 32-bit: a phys address wraps modulo 2^32, and a mem range must end at or
// below 2^32.
constexpr uint64_t kAddressSpace = uint64_t{1} << 32;

// Stores message in error and returns false, so each failing check is a single return statement.
bool Fail(std::string& error, std::string message) {
  error = std::move(message);
  return false;
}

// For example "value nested deeper than N levels", with N the value of kDebugEvalMaxNesting.
std::string NestingMessage(const char* what) {
  return std::string(what) + " nested deeper than " + std::to_string(kDebugEvalMaxNesting) +
         " levels";
}

// The keys that make an object an expression form.
bool IsExpressionKey(const std::string& key) {
  // A one-key object whose key is one of these but is not dispatched on its own, such as {"while":
  // x} or {"set": "a"}, is refused in EvalObject rather than evaluated as plain data.
  static const std::unordered_set<std::string> keys = {"literal",  "var",   "set",  "do",  "let",
                                                       "if",       "while", "op",   "reg", "flag",
                                                       "seg_base", "state", "phys", "mem", "get"};
  return keys.contains(key);
}

// ASCII-only: bytes at or above 0x80 pass through unchanged, so UTF-8 names keep their bytes.
std::string ToLower(std::string s) {
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return s;
}

constexpr char kUpperHexDigits[] = "0123456789ABCDEF";

// "0x" and the upper-case digits of value, padded with '0' to at least width digits.
std::string HexValue(uint64_t value, uint64_t width) {
  // Digits are prepended from the low nibble up, so HexValue(0x1F, 4) builds "F", then "1F", pads
  // to "001F" and returns "0x001F"; the do-while runs once for zero, giving "0x0" at width 1.
  std::string digits;
  do {
    digits.insert(digits.begin(), kUpperHexDigits[value & 0xF]);
    value >>= 4;
  } while (value != 0);
  if (digits.size() < width) digits.insert(0, width - digits.size(), '0');
  return "0x" + digits;
}

// Arrays and objects around the deepest scalar of a value (0 for a scalar). Every value the
// evaluator holds is at most kDebugEvalMaxNesting deep, which bounds this recursion.
int Nesting(const json& value) {
  // For example [1, [2]] gives 2 and an empty {} gives 1, because an empty container still counts
  // its own level.
  if (!value.is_structured()) return 0;
  int deepest = 0;
  for (const json& child : value) deepest = std::max(deepest, Nesting(child));
  return deepest + 1;
}

// What a value holds in built bytes: the length of each string, and for each member of an array
// or object one JSON value's size (and an object member's key length). A number, boolean or
// null standing alone counts nothing. Values are at most kDebugEvalMaxNesting deep, which
// bounds this recursion.
uint64_t BuiltBytes(const json& value) {
  // For example ["ab", 3] counts sizeof(json) + 2 for the string element plus sizeof(json) + 0 for
  // the number.
  uint64_t bytes = 0;
  if (value.is_string()) {
    bytes = value.get_ref<const json::string_t&>().size();
  } else if (value.is_array()) {
    for (const json& child : value) bytes += sizeof(json) + BuiltBytes(child);
  } else if (value.is_object()) {
    for (auto it = value.begin(); it != value.end(); ++it) {
      bytes += sizeof(json) + it.key().size() + BuiltBytes(it.value());
    }
  }
  return bytes;
}

// Built bytes of a "mem" result of `size` bytes in `format` (an ascii character takes up to two).
uint64_t MemBuiltBytes(const std::string& format, uint64_t size) {
  // hex writes two digits per byte and BytesAsLatin1 one or two per byte; bytes holds one json per
  // byte; a numeric format yields one number and counts nothing, and an unknown format, refused
  // later by FormatMemBytes, counts nothing too.
  if (format == "hex" || format == "ascii") return 2 * size;
  if (format == "bytes") return sizeof(json) * size;
  return 0;
}

// Characters of a UTF-8 string: every byte that does not continue a sequence.
uint64_t CountCharacters(const std::string& s) {
  // Every byte of the form 10xxxxxx continues a sequence, so the two bytes C3 A9 of "é" count as
  // one character.
  return static_cast<uint64_t>(std::count_if(
      s.begin(), s.end(), [](char c) { return (static_cast<uint8_t>(c) & 0xC0) != 0x80; }));
}

// Guest text as the characters of the same numbers (ISO 8859-1): the reply stays valid UTF-8,
// and a client gets each byte back as one character's code.
std::string BytesAsLatin1(const std::vector<uint8_t>& bytes) {
  std::string text;
  text.reserve(bytes.size());
  for (const uint8_t b : bytes) {
    // Bytes below 0x80 are already one-byte UTF-8; others become a two-byte sequence, so 0xE9
    // becomes 0xC0|3 = 0xC3 and 0x80|0x29 = 0xA9.
    if (b < 0x80) {
      text += static_cast<char>(b);
    } else {
      text += static_cast<char>(0xC0 | (b >> 6));
      text += static_cast<char>(0x80 | (b & 0x3F));
    }
  }
  return text;
}

// Widths of the numeric formats; every other format reads one byte unless a size is given.
uint64_t DefaultMemSize(const std::string& format) {
  if (format == "u16") return 2;
  if (format == "u32") return 4;
  return 1;
}

bool FormatMemBytes(const std::string& format, const std::vector<uint8_t>& bytes, json& out,
                    std::string& error) {
  if (format == "u8" || format == "u16" || format == "u32") {
    // A numeric format must read exactly its width, so {"format": "u16", "size": 4} fails here,
    // after the bytes were read.
    if (bytes.size() != DefaultMemSize(format)) {
      return Fail(error, "mem numeric format size mismatch");
    }
    uint64_t value = 0;
    // Little-endian: for [0x34, 0x12] the loop takes index 1 and then index 0, giving 0x12 and
    // then 0x1234.
    for (size_t i = bytes.size(); i-- > 0;) value = value << 8 | bytes[i];
    out = value;
    return true;
  }
  if (format == "hex") {
    std::string text;
    text.reserve(bytes.size() * 2);
    for (const uint8_t b : bytes) {
      // High nibble first in upper case, so byte 0xA5 becomes "A5".
      text += kUpperHexDigits[b >> 4];
      text += kUpperHexDigits[b & 0xF];
    }
    out = std::move(text);
    return true;
  }
  if (format == "bytes") {
    out = json::array();
    out.get_ref<json::array_t&>().reserve(bytes.size());
    for (const uint8_t b : bytes) out.push_back(b);
    return true;
  }
  if (format == "ascii") {
    out = BytesAsLatin1(bytes);
    return true;
  }
  return Fail(error, "unsupported mem format: " + format);
}

// Reading for arithmetic and comparisons: an unsigned value keeps its 64-bit pattern.
bool ToSigned(const json& value, int64_t& out, std::string& error) {
  // The unsigned case is tested first because nlohmann's is_number_integer is also true for
  // unsigned values; 2^64-1 is read as -1.
  if (value.is_number_unsigned()) {
    out = static_cast<int64_t>(value.get<uint64_t>());
  } else if (value.is_number_integer()) {
    out = value.get<int64_t>();
  } else if (value.is_boolean()) {
    out = value.get<bool>() ? 1 : 0;
  } else {
    return Fail(error, "expected integer value");
  }
  return true;
}

// Negation modulo 2^64 (INT64_MIN stays itself), computed unsigned to stay defined.
int64_t Negate(int64_t value) { return static_cast<int64_t>(0 - static_cast<uint64_t>(value)); }

// INT64_MIN / -1 overflows a host division (and traps on x86); it wraps like the other
// arithmetic: the quotient is INT64_MIN and the remainder 0.
int64_t Quotient(int64_t dividend, int64_t divisor) {
  // The caller has refused a zero divisor already; only -1 is special-cased here.
  return divisor == -1 ? Negate(dividend) : dividend / divisor;
}

int64_t Remainder(int64_t dividend, int64_t divisor) {
  // Any value modulo -1 is 0, so the host's % is never run with INT64_MIN and -1.
  return divisor == -1 ? 0 : dividend % divisor;
}

// The operators of one or more numbers: every argument is converted before anything is
// computed, so a bad argument fails the same wherever it stands.
template <class T>
bool ConvertArguments(const std::string& name, const std::vector<json>& args,
                      bool (*convert)(const json&, T&, std::string&), std::vector<T>& values,
                      std::string& error) {
  // No argument is refused here, so each caller may read values[0].
  if (args.empty()) return Fail(error, name + " expects at least one argument");
  values.resize(args.size());
  for (size_t i = 0; i < args.size(); ++i) {
    if (!convert(args[i], values[i], error)) return false;
  }
  return true;
}

// One request's evaluation: the budget, the scopes and the bounds.
class Evaluator {
 public:
  // scopes_(1) creates the global scope that DefineGlobal and GlobalVariables use; the deadline is
  // fixed here, so time is counted from the moment Evaluate builds the evaluator.
  Evaluator(const DebugEvalHooks& hooks, uint64_t max_ops, uint64_t max_bytes,
            const DebugEvalLimits& limits)
      : hooks_(hooks),
        max_ops_(max_ops),
        max_bytes_(max_bytes),
        max_read_bytes_(limits.max_read_bytes),
        max_built_bytes_(limits.max_built_bytes),
        deadline_(Clock::now() + limits.time_limit),
        stop_(limits.stop),
        scopes_(1) {}

  // depth starts at 0 for each top-level call, and every form passes depth + 1 to the parts it
  // evaluates.
  bool Eval(const json& expr, json& out, std::string& error, uint64_t depth);

  // Writes to the outermost scope and replaces any earlier value of the name; Evaluate calls it
  // between Evals, when every let has popped its scope again, and the value's bytes were counted
  // when Eval built it.
  void DefineGlobal(const std::string& name, json value) {
    scopes_.front()[name] = std::move(value);
  }
  // A copy of the request's own variables, counted as built.
  bool GlobalVariables(json& vars, std::string& error) {
    // Every global is included, also one that a set created at top level while expr ran; the total
    // is counted before anything is copied, so a copy past the bound is never made.
    uint64_t bytes = 0;
    for (const auto& [name, value] : scopes_.front()) {
      bytes += sizeof(json) + name.size() + BuiltBytes(value);
    }
    if (!Build(bytes, error)) return false;
    vars = json::object();
    for (const auto& [name, value] : scopes_.front()) vars[name] = value;
    return true;
  }
  // Reported in the reply as "ops".
  uint64_t ops_used() const { return ops_used_; }

  // Counts `bytes` of a value about to be built; false, with nothing counted, past the bound.
  bool Build(uint64_t bytes, std::string& error) {
    return Count(bytes, "values built by one request exceed ", error);
  }
  // Counts the reply's bytes as written, after every value it holds.
  bool BuildReply(uint64_t bytes, std::string& error) {
    // Uses the same counter as Build, so the written reply and every value built during evaluation
    // must fit max_built_bytes_ together.
    return Count(bytes, "values built by one request and its reply exceed ", error);
  }

  static bool CoerceBool(const json& value, bool& out, std::string& error);
  static bool CoerceUint(const json& value, uint64_t& out, std::string& error);

 private:
  using Scope = std::unordered_map<std::string, json>;

  bool EvalObject(const json& expr, json& out, std::string& error, uint64_t depth);
  bool EvalElements(const json& expr, json& out, std::string& error, uint64_t depth);
  bool EvalVar(const json& name, json& out, std::string& error);
  bool EvalSet(const json& expr, json& out, std::string& error, uint64_t depth);
  bool EvalLet(const json& expr, json& out, std::string& error, uint64_t depth);
  bool EvalDo(const json& list, json& out, std::string& error, uint64_t depth);
  bool EvalIf(const json& expr, json& out, std::string& error, uint64_t depth);
  bool EvalWhile(const json& expr, json& out, std::string& error, uint64_t depth);
  bool EvalGet(const json& expr, json& out, std::string& error, uint64_t depth);
  bool EvalOp(const json& expr, json& out, std::string& error, uint64_t depth);
  bool EvalArithmeticOp(const std::string& name, const std::vector<json>& args, json& out,
                        std::string& error);
  bool EvalBitwiseOp(const std::string& name, const std::vector<json>& args, json& out,
                     std::string& error);
  bool EvalCompareOp(const std::string& name, const std::vector<json>& args, json& out,
                     std::string& error);
  bool EvalHex(const json& expr, const std::vector<json>& args, json& out, std::string& error,
               uint64_t depth);
  bool EvalSymbol(const json& expr, const char* kind, json& out, std::string& error) const;
  bool EvalPhys(const json& expr, json& out, std::string& error, uint64_t depth);
  bool EvalMem(const json& expr, json& out, std::string& error, uint64_t depth);
  bool PhysAddress(const json& spec, const json* offset, uint64_t& address, std::string& error,
                   uint64_t depth);
  bool EvalUint(const json& expr, uint64_t& out, std::string& error, uint64_t depth);
  json* FindVariable(const std::string& name);
  bool Count(uint64_t bytes, const char* message, std::string& error) {
    // The subtraction cannot wrap because built_bytes_ never exceeds max_built_bytes_. For
    // example, with a maximum of 100, 90 already built and 11 asked, 11 > 10 fails and nothing is
    // counted.
    if (bytes > max_built_bytes_ - built_bytes_) {
      return Fail(error, message + std::to_string(max_built_bytes_) + " bytes");
    }
    built_bytes_ += bytes;
    return true;
  }

  // Held by reference, so the hooks must outlive every Eval; after evaluation, Write uses the
  // evaluator only for BuildReply, which does not touch them.
  const DebugEvalHooks& hooks_;
  const uint64_t max_ops_;
  const uint64_t max_bytes_;
  const uint64_t max_read_bytes_;
  const uint64_t max_built_bytes_;
  const Clock::time_point deadline_;
  // Called once per Eval when set.
  const std::function<bool()> stop_;
  uint64_t ops_used_ = 0;
  // Sum of all mem sizes in this request, checked against max_read_bytes_.
  uint64_t read_bytes_ = 0;
  uint64_t built_bytes_ = 0;
  // The innermost scope is last; FindVariable searches from the back, and the front is the global
  // scope.
  std::vector<Scope> scopes_;
};

// Integers are true when nonzero and null is false; strings, arrays, objects and floats fail.
bool Evaluator::CoerceBool(const json& value, bool& out, std::string& error) {
  if (value.is_boolean()) {
    out = value.get<bool>();
  } else if (value.is_number_integer()) {
    out = value.get<int64_t>() != 0;
  } else if (value.is_null()) {
    out = false;
  } else {
    return Fail(error, "expected boolean-compatible value");
  }
  return true;
}

// Negative integers fail and booleans read as 0 or 1; floats, strings and containers fail.
bool Evaluator::CoerceUint(const json& value, uint64_t& out, std::string& error) {
  if (value.is_number_unsigned()) {
    out = value.get<uint64_t>();
  } else if (value.is_number_integer()) {
    const int64_t v = value.get<int64_t>();
    if (v < 0) return Fail(error, "expected non-negative integer");
    out = static_cast<uint64_t>(v);
  } else if (value.is_boolean()) {
    out = value.get<bool>() ? 1 : 0;
  } else {
    return Fail(error, "expected integer value");
  }
  return true;
}

bool Evaluator::Eval(const json& expr, json& out, std::string& error, uint64_t depth) {
  // The depth check comes before the charge, so a too-deep part spends no operation. Once charged,
  // the operation stays spent even if the time or stop check then fails. With max_ops 3, three
  // Eval calls pass and the fourth fails.
  if (depth > kMaxEvalDepth) return Fail(error, "expression nesting too deep");
  if (ops_used_ >= max_ops_) return Fail(error, "operation budget exceeded");
  ++ops_used_;
  if (Clock::now() > deadline_) return Fail(error, "evaluation time limit exceeded");
  if (stop_ && stop_()) return Fail(error, kDebugEvalStopped);
  switch (expr.type()) {
    case json::value_t::string:
      // A string copy allocates, so it is counted; the other scalars count nothing in BuiltBytes
      // and skip the call.
      if (!Build(BuiltBytes(expr), error)) return false;
      out = expr;
      return true;
    case json::value_t::null:
    case json::value_t::boolean:
    case json::value_t::number_integer:
    case json::value_t::number_unsigned:
      out = expr;
      return true;
    case json::value_t::array:
      return EvalElements(expr, out, error, depth);
    case json::value_t::object:
      return EvalObject(expr, out, error, depth);
    // A float from the request reaches this case, so a float anywhere in an evaluated expression
    // fails; one held under "literal" is copied unchanged.
    default:
      return Fail(error, "unsupported expression value");
  }
}

bool Evaluator::EvalObject(const json& expr, json& out, std::string& error, uint64_t depth) {
  const size_t n = expr.size();
  // The value is copied without evaluation, so {"literal": {"op": "add"}} yields that object
  // itself; "literal" must be the only key.
  if (const auto literal = expr.find("literal"); literal != expr.end()) {
    if (n != 1) return Fail(error, "literal expression accepts only the literal field");
    if (!Build(BuiltBytes(*literal), error)) return false;
    out = *literal;
    return true;
  }
  // A one-key object is a form only when its key is dispatched here; any other key makes it data.
  if (n == 1) {
    const auto only = expr.begin();
    const std::string& key = only.key();
    if (key == "var") return EvalVar(only.value(), out, error);
    if (key == "do") return EvalDo(only.value(), out, error, depth);
    if (key == "reg" || key == "flag" || key == "seg_base" || key == "state") {
      return EvalSymbol(expr, key.c_str(), out, error);
    }
    if (key == "phys") return EvalPhys(expr, out, error, depth);
    if (key == "mem") return EvalMem(expr, out, error, depth);
    if (key == "get") return EvalGet(expr, out, error, depth);
    if (IsExpressionKey(key)) return Fail(error, "invalid expression object");
    // For example {"x": {"op": "add", "args": [1, 2]}} yields {"x": 3}.
    return EvalElements(expr, out, error, depth);
  }
  const auto has = [&](const char* key) { return expr.contains(key); };
  // The multi-key forms need exactly their own keys; an object with an extra key, such as a set
  // with a third member, falls through and is evaluated as a plain object.
  if (n == 2 && has("set") && has("value")) return EvalSet(expr, out, error, depth);
  if (n == 2 && has("let") && has("in")) return EvalLet(expr, out, error, depth);
  if (n == 2 || n == 3) {
    // "else", "max_iter" and "width" are the optional third keys of their forms.
    if (has("if") && has("then") && (n == 2 || has("else"))) {
      return EvalIf(expr, out, error, depth);
    }
    if (has("while") && has("do") && (n == 2 || has("max_iter"))) {
      return EvalWhile(expr, out, error, depth);
    }
    if (has("op") && has("args") && (n == 2 || has("width"))) {
      return EvalOp(expr, out, error, depth);
    }
  }
  return EvalElements(expr, out, error, depth);
}

// An array, or an object that is no form: each member evaluated in order. Only these build
// deeper values, so the nesting bound is kept here.
bool Evaluator::EvalElements(const json& expr, json& out, std::string& error, uint64_t depth) {
  // The result starts empty, so an empty array or object evaluates to itself.
  json result = expr.is_array() ? json::array() : json::object();
  if (expr.is_array()) result.get_ref<json::array_t&>().reserve(expr.size());
  int deepest = 0;
  for (auto it = expr.begin(); it != expr.end(); ++it) {
    // The member itself; its value counted where it was built.
    if (!Build(sizeof(json) + (expr.is_object() ? it.key().size() : 0), error)) return false;
    json value;
    if (!Eval(it.value(), value, error, depth + 1)) return false;
    // The result is one level deeper than its deepest member, so refusing a member at
    // kDebugEvalMaxNesting keeps the result at most that deep.
    deepest = std::max(deepest, Nesting(value));
    if (deepest >= kDebugEvalMaxNesting) return Fail(error, NestingMessage("value"));
    if (expr.is_array()) {
      result.push_back(std::move(value));
    } else {
      // An object keeps its keys, so the output has the same keys as the input.
      result[it.key()] = std::move(value);
    }
  }
  out = std::move(result);
  return true;
}

json* Evaluator::FindVariable(const std::string& name) {
  // Innermost scope first, so a let binding shadows an outer or global variable of the same name.
  for (auto scope = scopes_.rbegin(); scope != scopes_.rend(); ++scope) {
    if (const auto hit = scope->find(name); hit != scope->end()) return &hit->second;
  }
  return nullptr;
}

bool Evaluator::EvalVar(const json& name, json& out, std::string& error) {
  // The name must be a string in the expression; it is not itself evaluated.
  if (!name.is_string()) return Fail(error, "var expression requires a string variable name");
  const auto& text = name.get_ref<const std::string&>();
  const json* value = FindVariable(text);
  if (value == nullptr) return Fail(error, "undefined variable: " + text);
  // The variable keeps its value, so the copy handed out is counted.
  if (!Build(BuiltBytes(*value), error)) return false;
  out = *value;
  return true;
}

bool Evaluator::EvalSet(const json& expr, json& out, std::string& error, uint64_t depth) {
  const json& name = *expr.find("set");
  if (!name.is_string()) return Fail(error, "set expression requires set=<name> and value");
  json value;
  if (!Eval(*expr.find("value"), value, error, depth + 1)) return false;
  // The value out was counted when it was built; this counts the second copy that the variable
  // keeps.
  if (!Build(BuiltBytes(value), error)) return false;  // the variable's copy
  const auto& text = name.get_ref<const std::string&>();
  // An existing binding is updated in the nearest scope that holds the name. A new name goes into
  // the innermost scope, so inside a let it vanishes when that let ends; at top level it becomes a
  // global.
  if (json* slot = FindVariable(text)) {
    *slot = value;
  } else {
    scopes_.back()[text] = value;
  }
  out = std::move(value);
  return true;
}

bool Evaluator::EvalLet(const json& expr, json& out, std::string& error, uint64_t depth) {
  const json& bindings = *expr.find("let");
  if (!bindings.is_object()) return Fail(error, "let expression requires let=<object> and in");
  // The scope is addressed by index, not by reference, because nested lets also emplace into
  // scopes_, and a reallocation would move the scope.
  scopes_.emplace_back();
  const size_t scope = scopes_.size() - 1;
  bool ok = true;
  // The bindings are evaluated in key order, since nlohmann's default object is a sorted map, and
  // the new scope is already pushed. So in {"a": 1, "b": {"var": "a"}} the binding b sees a.
  for (auto it = bindings.begin(); ok && it != bindings.end(); ++it) {
    json value;
    ok = Eval(it.value(), value, error, depth + 1);
    if (ok) scopes_[scope][it.key()] = std::move(value);
  }
  if (ok) ok = Eval(*expr.find("in"), out, error, depth + 1);
  // Popped on both success and failure, which keeps scopes_ matched to the open lets.
  scopes_.pop_back();
  return ok;
}

bool Evaluator::EvalDo(const json& list, json& out, std::string& error, uint64_t depth) {
  if (!list.is_array()) return Fail(error, "do expression requires an array");
  // An empty do yields null; otherwise the result is the last step's value.
  out = nullptr;
  for (const json& step : list) {
    if (!Eval(step, out, error, depth + 1)) return false;
  }
  return true;
}

bool Evaluator::EvalIf(const json& expr, json& out, std::string& error, uint64_t depth) {
  json cond;
  bool chosen = false;
  if (!Eval(*expr.find("if"), cond, error, depth + 1)) return false;
  // The condition must coerce to a boolean, so a string condition fails.
  if (!CoerceBool(cond, chosen, error)) return false;
  if (chosen) return Eval(*expr.find("then"), out, error, depth + 1);
  if (const auto otherwise = expr.find("else"); otherwise != expr.end()) {
    return Eval(*otherwise, out, error, depth + 1);
  }
  // A false condition with no else yields null.
  out = nullptr;
  return true;
}

bool Evaluator::EvalWhile(const json& expr, json& out, std::string& error, uint64_t depth) {
  // Without max_iter, only the operation budget bounds the loop.
  uint64_t limit = max_ops_;
  if (const auto max_iter = expr.find("max_iter"); max_iter != expr.end()) {
    // Must be a literal JSON unsigned number; an expression here is refused, and a non-negative
    // integer in the body parses as unsigned.
    if (!max_iter->is_number_unsigned()) {
      return Fail(error, "while max_iter must be an unsigned integer");
    }
    limit = max_iter->get<uint64_t>();
  }
  out = nullptr;
  // Zero fails even when the condition would be false at once.
  if (limit == 0) return Fail(error, "while max_iter exceeded");
  const json& cond_expr = *expr.find("while");
  const json& body = *expr.find("do");
  for (uint64_t count = 0;;) {
    json cond;
    bool again = false;
    if (!Eval(cond_expr, cond, error, depth + 1)) return false;
    if (!CoerceBool(cond, again, error)) return false;
    // The result is the last body value, or null if the body never ran.
    if (!again) return true;
    if (!Eval(body, out, error, depth + 1)) return false;
    // count counts body runs. With max_iter 2, the second body run fails the loop before the
    // condition is checked again.
    if (++count >= limit) return Fail(error, "while max_iter exceeded");
  }
}

bool Evaluator::EvalGet(const json& expr, json& out, std::string& error, uint64_t depth) {
  // The single key's value is a spec object; members other than target and key are ignored.
  const json& spec = expr.begin().value();
  if (!spec.is_object()) return Fail(error, "get expression requires an object");
  const auto target_expr = spec.find("target");
  const auto key_expr = spec.find("key");
  if (target_expr == spec.end() || key_expr == spec.end()) {
    return Fail(error, "get requires target and key");
  }
  json target, key;
  // The target is evaluated before the key.
  if (!Eval(*target_expr, target, error, depth + 1)) return false;
  if (!Eval(*key_expr, key, error, depth + 1)) return false;
  if (target.is_object()) {
    if (!key.is_string()) return Fail(error, "object get key must be a string");
    const auto member = target.find(key.get_ref<const std::string&>());
    if (member == target.end()) return Fail(error, "object key not found");
    // target is this call's own copy, so the member is moved out of it.
    out = std::move(*member);
    return true;
  }
  if (target.is_array()) {
    uint64_t index = 0;
    // A negative or non-integer index fails in CoerceUint, and one at or past the size fails
    // below.
    if (!CoerceUint(key, index, error)) return false;
    if (index >= target.size()) return Fail(error, "array index out of range");
    out = std::move(target[index]);
    return true;
  }
  return Fail(error, "get target must be object or array");
}

bool Evaluator::EvalOp(const json& expr, json& out, std::string& error, uint64_t depth) {
  const json& op = *expr.find("op");
  const json& arg_exprs = *expr.find("args");
  if (!op.is_string() || !arg_exprs.is_array()) {
    return Fail(error, "op expression requires op=<string> and args=<array>");
  }
  // Op names are case-insensitive in ASCII, so "ADD" works as "add".
  const std::string name = ToLower(op.get<std::string>());

  // The result is a boolean, not the deciding argument; with no arguments, and gives true and or
  // gives false.
  if (name == "and" || name == "or") {
    // The deciding value ends the form: "and" stops at the first false, "or" at the first true.
    const bool decisive = name == "or";
    for (const json& arg_expr : arg_exprs) {
      json value;
      bool b = false;
      if (!Eval(arg_expr, value, error, depth + 1)) return false;
      if (!CoerceBool(value, b, error)) return false;
      if (b == decisive) {
        out = decisive;
        return true;
      }
    }
    out = !decisive;
    return true;
  }

  // Every other op evaluates all its arguments first, in order, before it checks them.
  std::vector<json> args;
  args.reserve(arg_exprs.size());
  for (const json& arg_expr : arg_exprs) {
    json value;
    if (!Eval(arg_expr, value, error, depth + 1)) return false;
    args.push_back(std::move(value));
  }

  static const std::unordered_set<std::string> arithmetic = {"add", "sub", "mul", "div",
                                                             "mod", "min", "max"};
  static const std::unordered_set<std::string> bitwise = {"band", "bor", "bxor", "shl", "shr"};
  static const std::unordered_set<std::string> compare = {"eq", "ne", "lt", "le", "gt", "ge"};
  if (arithmetic.contains(name)) return EvalArithmeticOp(name, args, out, error);
  if (bitwise.contains(name)) return EvalBitwiseOp(name, args, out, error);
  if (compare.contains(name)) return EvalCompareOp(name, args, out, error);
  if (name == "neg") {
    int64_t value = 0;
    if (args.size() != 1) return Fail(error, "neg expects one argument");
    if (!ToSigned(args[0], value, error)) return false;
    // Wraps, so neg of INT64_MIN stays INT64_MIN.
    out = Negate(value);
    return true;
  }
  if (name == "not") {
    bool value = false;
    if (args.size() != 1) return Fail(error, "not expects one argument");
    if (!CoerceBool(args[0], value, error)) return false;
    out = !value;
    return true;
  }
  if (name == "bnot") {
    uint64_t value = 0;
    if (args.size() != 1) return Fail(error, "bnot expects one argument");
    if (!CoerceUint(args[0], value, error)) return false;
    // Complement of the 64-bit unsigned value, so bnot 0 gives 2^64-1.
    out = ~value;
    return true;
  }
  if (name == "len") {
    if (args.size() != 1) return Fail(error, "len expects one argument");
    const json& value = args[0];
    if (value.is_array() || value.is_object()) {
      // Containers count their top-level members and strings count characters, so len "é" is 1.
      out = static_cast<uint64_t>(value.size());
    } else if (value.is_string()) {
      out = CountCharacters(value.get_ref<const std::string&>());
    } else {
      return Fail(error, "len expects array, object, or string");
    }
    return true;
  }
  // With no arguments, concat gives "". The total length is counted before the string is built.
  if (name == "concat") {
    uint64_t length = 0;
    for (const json& value : args) {
      if (!value.is_string()) return Fail(error, "concat expects string arguments");
      length += value.get_ref<const std::string&>().size();
    }
    if (!Build(length, error)) return false;
    std::string text;
    text.reserve(length);
    for (const json& value : args) text += value.get_ref<const std::string&>();
    out = std::move(text);
    return true;
  }
  // hex also reads the form's optional "width" key, so it needs the whole expression.
  if (name == "hex") return EvalHex(expr, args, out, error, depth);
  return Fail(error, "unsupported op: " + name);
}

bool Evaluator::EvalArithmeticOp(const std::string& name, const std::vector<json>& args, json& out,
                                 std::string& error) {
  // Every argument is read as signed, so an unsigned value above INT64_MAX takes part as a
  // negative number.
  std::vector<int64_t> values;
  if (!ConvertArguments(name, args, ToSigned, values, error)) return false;
  // mod takes exactly two arguments; div takes any count and folds from the left, so div [100, 5,
  // 2] gives 10.
  if (name == "mod" && values.size() != 2) return Fail(error, "mod expects exactly two arguments");

  // Sums, differences and products wrap modulo 2^64, computed unsigned to stay defined.
  const auto wrap = [](uint64_t v) { return static_cast<int64_t>(v); };
  int64_t result = values[0];
  if (name == "min") {
    result = *std::min_element(values.begin(), values.end());
  } else if (name == "max") {
    result = *std::max_element(values.begin(), values.end());
  } else if (name == "mod") {
    if (values[1] == 0) return Fail(error, "division by zero");
    result = Remainder(values[0], values[1]);
  } else if (name == "sub" && values.size() == 1) {
    result = Negate(result);
  } else {
    for (size_t i = 1; i < values.size(); ++i) {
      const auto a = static_cast<uint64_t>(result), b = static_cast<uint64_t>(values[i]);
      if (name == "add") {
        result = wrap(a + b);
      } else if (name == "sub") {
        result = wrap(a - b);
      } else if (name == "mul") {
        result = wrap(a * b);
      } else {
        // Each divisor is checked as it is reached. Division truncates toward zero, as in C++: div
        // [-7, 2] gives -3 and mod [-7, 2] gives -1.
        if (values[i] == 0) return Fail(error, "division by zero");
        result = Quotient(result, values[i]);
      }
    }
  }
  // Stored as a signed number, so the reply writes such results with a sign.
  out = result;
  return true;
}

bool Evaluator::EvalBitwiseOp(const std::string& name, const std::vector<json>& args, json& out,
                              std::string& error) {
  std::vector<uint64_t> values;
  if (!ConvertArguments(name, args, CoerceUint, values, error)) return false;
  // Shift counts are taken modulo 64, so shl [1, 65] gives 2.
  const bool shift = name == "shl" || name == "shr";
  if (shift && values.size() != 2) return Fail(error, name + " expects exactly two arguments");
  uint64_t result = values[0];
  if (name == "shl") {
    result <<= values[1] % 64;
  } else if (name == "shr") {
    result >>= values[1] % 64;
  } else {
    for (size_t i = 1; i < values.size(); ++i) {
      // With a single argument, band, bor and bxor return it unchanged.
      if (name == "band") result &= values[i];
      if (name == "bor") result |= values[i];
      if (name == "bxor") result ^= values[i];
    }
  }
  out = result;
  return true;
}

bool Evaluator::EvalCompareOp(const std::string& name, const std::vector<json>& args, json& out,
                              std::string& error) {
  if (args.size() != 2) return Fail(error, name + " expects exactly two arguments");
  int order = 0;
  // A string compares only with a string; a string against a number fails with "expected integer
  // value".
  if (args[0].is_string()) {
    if (!args[1].is_string()) return Fail(error, "expected integer value");
    // Byte order, which for UTF-8 is also the order of the characters' codes.
    const int c =
        args[0].get_ref<const std::string&>().compare(args[1].get_ref<const std::string&>());
    order = (c > 0) - (c < 0);
  } else {
    int64_t a = 0, b = 0;
    // Numbers compare as signed, so 2^64-1 reads as -1 and is less than 0.
    if (!ToSigned(args[0], a, error) || !ToSigned(args[1], b, error)) return false;
    order = (a > b) - (a < b);
  }
  bool result = false;
  if (name == "eq") result = order == 0;
  if (name == "ne") result = order != 0;
  if (name == "lt") result = order < 0;
  if (name == "le") result = order <= 0;
  if (name == "gt") result = order > 0;
  if (name == "ge") result = order >= 0;
  out = result;
  return true;
}

bool Evaluator::EvalHex(const json& expr, const std::vector<json>& args, json& out,
                        std::string& error, uint64_t depth) {
  // The default width is 1, so hex 0 gives "0x0".
  uint64_t value = 0, width = 1;
  if (args.size() != 1) return Fail(error, "hex expects one argument");
  if (!CoerceUint(args[0], value, error)) return false;
  if (const auto width_expr = expr.find("width"); width_expr != expr.end()) {
    json width_value;
    // A failing coercion's own message is dropped for the single range message; a failure while
    // evaluating the width expression still passes its own error through.
    std::string ignored;
    if (!Eval(*width_expr, width_value, error, depth + 1)) return false;
    if (!CoerceUint(width_value, width, ignored) || width < 1 || width > kMaxHexWidth) {
      return Fail(error, "hex width out of range");
    }
  }
  out = HexValue(value, width);
  // Counted after the string is made, since its length is known only then.
  return Build(BuiltBytes(out), error);
}

bool Evaluator::EvalSymbol(const json& expr, const char* kind, json& out,
                           std::string& error) const {
  // The key's value is the name. The symbol reader receives the kind and the lowercased name, and
  // its result and error pass through unchanged.
  const json& name = expr.begin().value();
  if (!name.is_string())
    return Fail(error, std::string(kind) + " expression requires a string name");
  if (!hooks_.symbol_reader) return Fail(error, "symbol reader not configured");
  return hooks_.symbol_reader(kind, ToLower(name.get<std::string>()), out, error);
}

bool Evaluator::EvalUint(const json& expr, uint64_t& out, std::string& error, uint64_t depth) {
  json value;
  // depth is passed on unchanged; each caller already adds one.
  return Eval(expr, value, error, depth) && CoerceUint(value, out, error);
}

// The address a phys specification names; `offset` is its offset expression, or null when it
// has none.
bool Evaluator::PhysAddress(const json& spec, const json* offset, uint64_t& address,
                            std::string& error, uint64_t depth) {
  uint64_t base = 0;
  // A segment takes precedence over a base. It is a literal name, not evaluated, and is looked up
  // through the symbol reader as kind "seg_base".
  if (const auto segment = spec.find("segment"); segment != spec.end()) {
    if (!segment->is_string()) return Fail(error, "phys segment must be a string");
    if (!hooks_.symbol_reader) return Fail(error, "symbol reader not configured");
    json value;
    if (!hooks_.symbol_reader("seg_base", ToLower(segment->get<std::string>()), value, error)) {
      return false;
    }
    if (!CoerceUint(value, base, error)) return false;
  } else if (const auto base_expr = spec.find("base"); base_expr != spec.end()) {
    if (!EvalUint(*base_expr, base, error, depth + 1)) return false;
  } else {
    return Fail(error, "phys requires segment or base");
  }
  // Checked after the base is read, so a base expression runs and spends operations before a
  // missing offset fails.
  if (offset == nullptr) return Fail(error, "phys requires offset");
  uint64_t displacement = 0;
  if (!EvalUint(*offset, displacement, error, depth + 1)) return false;
  // Wraps to 32 bits: base 0xFFFFFFF0 plus offset 0x20 gives 0x10.
  address = (base + displacement) % kAddressSpace;
  return true;
}

bool Evaluator::EvalPhys(const json& expr, json& out, std::string& error, uint64_t depth) {
  const json& spec = expr.begin().value();
  if (!spec.is_object()) return Fail(error, "phys expression requires an object");
  const auto offset = spec.find("offset");
  uint64_t address = 0;
  // phys passes null when there is no offset, so PhysAddress requires one here.
  if (!PhysAddress(spec, offset == spec.end() ? nullptr : &*offset, address, error, depth)) {
    return false;
  }
  out = address;
  return true;
}

bool Evaluator::EvalMem(const json& expr, json& out, std::string& error, uint64_t depth) {
  const json& spec = expr.begin().value();
  if (!spec.is_object()) return Fail(error, "mem expression requires an object");
  if (!hooks_.memory_reader) return Fail(error, "memory reader not configured");

  uint64_t address = 0;
  // An address takes precedence over a segment and is not wrapped, so a value of 2^32 or more
  // fails below.
  if (const auto address_expr = spec.find("address"); address_expr != spec.end()) {
    if (!EvalUint(*address_expr, address, error, depth + 1)) return false;
  } else if (spec.contains("segment")) {
    // mem with a segment and no offset reads at the segment's base.
    static const json kZeroOffset = 0u;
    const auto offset = spec.find("offset");
    if (!PhysAddress(spec, offset == spec.end() ? &kZeroOffset : &*offset, address, error, depth)) {
      return false;
    }
  } else {
    return Fail(error, "mem requires address or segment");
  }
  if (address >= kAddressSpace) return Fail(error, "address out of range");

  std::string format = "u8";
  if (const auto format_value = spec.find("format"); format_value != spec.end()) {
    if (!format_value->is_string()) return Fail(error, "mem format must be a string");
    format = ToLower(format_value->get<std::string>());
  }
  // The size defaults to the format's width, so u16 reads 2 bytes; an explicit size of 0 is
  // refused.
  uint64_t size = DefaultMemSize(format);
  if (const auto size_expr = spec.find("size"); size_expr != spec.end()) {
    if (!EvalUint(*size_expr, size, error, depth + 1)) return false;
    if (size == 0) return Fail(error, "mem size out of range");
  }
  // Checked in this order: the single-read bound, then the address range, then the request's
  // total.
  if (size > max_bytes_) return Fail(error, "mem size out of range");
  // address is below 2^32 and size at most 2^20, so the sum cannot wrap; address 0xFFFFFFFF with
  // size 2 fails here.
  if (address + size > kAddressSpace) return Fail(error, "mem range overflows address space");
  // Same subtraction form as Count, and read_bytes_ never exceeds max_read_bytes_.
  if (size > max_read_bytes_ - read_bytes_) {
    return Fail(error,
                "memory reads of one request exceed " + std::to_string(max_read_bytes_) + " bytes");
  }
  // Reads and built bytes are counted before any hook call, so they stay spent if the reader later
  // fails.
  read_bytes_ += size;
  if (!Build(MemBuiltBytes(format, size), error)) return false;

  std::vector<uint8_t> bytes(size);
  for (uint64_t i = 0; i < size; ++i) {
    // One hook call per byte. address + i stays below 2^32, so the narrowing keeps it exact, and
    // the reader's error passes through.
    if (!hooks_.memory_reader(static_cast<uint32_t>(address + i), bytes[i], error)) return false;
  }
  // The format is checked only here, so an unsupported format fails after its bytes were read.
  return FormatMemBytes(format, bytes, out, error);
}

// An optional unsigned request key within 1..max.
bool ReadLimit(const json& request, const std::string& key, uint64_t fallback, uint64_t max,
               uint64_t& out, std::string& error) {
  // A missing key gives the fallback. A negative number parses as signed and fails the type check,
  // and 0 parses as unsigned but fails the range.
  const auto value = request.find(key);
  if (value == request.end()) {
    out = fallback;
    return true;
  }
  if (!value->is_number_unsigned()) return Fail(error, key + " must be an unsigned integer");
  out = value->get<uint64_t>();
  if (out < 1 || out > max) return Fail(error, key + " out of range");
  return true;
}

// What storing a parsed value takes from the host beside the value itself: nlohmann keeps a
// string, array or object behind a pointer, and an object member in a tree node with its key.
constexpr uint64_t kStringBytes = sizeof(json::string_t);
constexpr uint64_t kArrayBytes = sizeof(json::array_t);
constexpr uint64_t kObjectBytes = sizeof(json::object_t);
constexpr uint64_t kMemberBytes = 4 * sizeof(void*) + sizeof(json::string_t);
// Parse events between two looks at the stop flag.
constexpr uint64_t kEventsPerStopLook = 4096;

// Builds the request from the parser's events, as nlohmann's own builder does, and stops the
// parse at the first value past the nesting bound or the byte bound, or once the request is to
// stop: nothing deeper or larger is ever built, and a body of any size is read only as far as
// it is kept.
class BoundedRequestBuilder {
 public:
  // root_ is written in place, and limits_ must outlive the builder.
  explicit BoundedRequestBuilder(json& root, const DebugEvalLimits& limits)
      : root_(root), limits_(limits) {}

  const char* failure() const { return failure_; }

  // Scalars count only their json slot; a float is accepted here and refused later by Eval, unless
  // it sits under "literal".
  bool null() { return Add(nullptr, 0); }
  bool boolean(bool value) { return Add(value, 0); }
  bool number_integer(json::number_integer_t value) { return Add(value, 0); }
  bool number_unsigned(json::number_unsigned_t value) { return Add(value, 0); }
  bool number_float(json::number_float_t value, const json::string_t&) { return Add(value, 0); }
  // The string is moved out of the parser's buffer, and its payload is counted with it.
  bool string(json::string_t& value) {
    const uint64_t bytes = kStringBytes + value.size();
    return Add(std::move(value), bytes);
  }
  bool binary(json::binary_t&) { return Stop("invalid json body"); }  // JSON text has none
  bool key(json::string_t& name) {
    // The member is created as null in the innermost open object at once, and member_ points at it
    // until the value arrives. A repeated key finds the same member, so its later value replaces
    // the earlier one.
    if (!Take(kMemberBytes + name.size())) return false;
    member_ = &(*stack_.back())[name];
    return true;
  }
  // The size argument is not used.
  bool start_object(std::size_t) { return Open(json::object(), kObjectBytes); }
  bool start_array(std::size_t) { return Open(json::array(), kArrayBytes); }
  bool end_object() { return Close(); }
  bool end_array() { return Close(); }
  // Returning false ends sax_parse, which then returns false to Parse.
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) {
    return Stop("invalid json body");
  }

 private:
  // Only the first reason is kept; later stops do not overwrite it.
  bool Stop(const char* failure) {
    if (failure_ == nullptr) failure_ = failure;
    return false;
  }
  // Counts `bytes` of the host's memory, and one event.
  bool Take(uint64_t bytes) {
    // The stop flag is called only on every 4096th event, such as the 4096th and the 8192nd, which
    // keeps the calls rare on a large body.
    if (++events_ % kEventsPerStopLook == 0 && limits_.stop && limits_.stop()) {
      return Stop(kDebugEvalStopped);
    }
    // Same subtraction form as Evaluator::Count; taken_ never exceeds the bound.
    if (bytes > limits_.max_request_bytes - taken_) return Stop(too_large_.c_str());
    taken_ += bytes;
    return true;
  }
  // Places a value where the parser stands: the root, the next element of an array, or the
  // member whose key came last.
  json* Place(json&& value) {
    // With no container open, the value is the root, so a top-level scalar body becomes the root
    // itself.
    if (stack_.empty()) {
      root_ = std::move(value);
      return &root_;
    }
    // The returned pointer is kept only while that element is open, and nothing is appended to its
    // array in that time, so a reallocation cannot move it while it is used.
    if (stack_.back()->is_array()) {
      stack_.back()->get_ref<json::array_t&>().push_back(std::move(value));
      return &stack_.back()->get_ref<json::array_t&>().back();
    }
    *member_ = std::move(value);
    return member_;
  }
  template <class T>
  bool Add(T&& value, uint64_t bytes) {
    // Counts the json slot plus any payload, then places the value.
    if (!Take(sizeof(json) + bytes)) return false;
    Place(json(std::forward<T>(value)));
    return true;
  }
  bool Open(json&& container, uint64_t bytes) {
    // Checked before counting: with kDebugEvalMaxNesting containers open, a further one stops the
    // parse, so the request is never deeper than that.
    if (stack_.size() >= static_cast<size_t>(kDebugEvalMaxNesting)) {
      return Stop(nesting_.c_str());
    }
    if (!Take(sizeof(json) + bytes)) return false;
    stack_.push_back(Place(std::move(container)));
    return true;
  }
  bool Close() {
    // The parser sends an end event only for a container it opened, so the stack is not empty
    // here.
    stack_.pop_back();
    return true;
  }

  json& root_;
  const DebugEvalLimits& limits_;
  // too_large_ reads limits_, which is declared, and so initialized, before it.
  const std::string nesting_ = NestingMessage("request");
  const std::string too_large_ =
      "request values exceed " + std::to_string(limits_.max_request_bytes) + " bytes";
  std::vector<json*> stack_;  // the open arrays and objects, innermost last
  // Points into the innermost open object, at the member whose key came last.
  json* member_ = nullptr;
  uint64_t taken_ = 0;
  uint64_t events_ = 0;
  // Points to a literal or to one of this builder's strings; Parse reads it while the builder is
  // still alive.
  const char* failure_ = nullptr;
};

// Decimal digits of a number as written.
uint64_t DigitCount(uint64_t value) {
  // One digit for 0; 12345 gives 5.
  uint64_t digits = 1;
  while (value >= 10) {
    value /= 10;
    ++digits;
  }
  return digits;
}

// Looks at a request's stop flag once per kBytesPerStopLook bytes of work: a reply of hundreds
// of megabytes takes long enough to count and to write that the end of the program must not
// wait for it.
class StopLook {
 public:
  // Holds a reference, so the function must outlive the StopLook; Write passes the one kept in the
  // request's State.
  explicit StopLook(const std::function<bool()>& stop) : stop_(stop) {}

  // Counts `bytes` of work done; true once the flag was seen set.
  bool After(uint64_t bytes) {
    // Bytes add up across calls, and the flag is called only once 1 MiB of work has built up;
    // After(0) just reports what was seen.
    since_look_ += bytes;
    if (since_look_ >= kBytesPerStopLook) Look();
    return stopped_;
  }
  // Looks now; true once the flag was seen set.
  bool Look() {
    since_look_ = 0;
    // Sticky: once set is seen, the flag is not called again.
    stopped_ = stopped_ || (stop_ && stop_());
    return stopped_;
  }

 private:
  static constexpr uint64_t kBytesPerStopLook = 1u << 20;

  const std::function<bool()>& stop_;
  uint64_t since_look_ = 0;
  bool stopped_ = false;
};

// Bytes of a string as the reply writes it, quotes included: two for a quote, a backslash and
// the control characters with a short escape, six for the other control characters, and for a
// byte that is not part of valid UTF-8 the three of its replacement character.
uint64_t WrittenStringBytes(const std::string& text) {
  // Starts at 2 for the quotes; for example a, a quote and byte 0x01 give 2 + 1 + 2 + 6 = 11.
  uint64_t bytes = 2;
  for (size_t i = 0; i < text.size();) {
    const auto c = static_cast<uint8_t>(text[i]);
    if (c >= 0x80) {
      // A nonzero length is a sequence copied as written; zero is one byte, which the replace
      // handler writes as U+FFFD in three bytes.
      const size_t length = utils::Utf8SequenceLength(text, i);
      bytes += length > 0 ? length : 3;
      i += length > 0 ? length : 1;
      continue;
    }
    if (c == '"' || c == '\\' || c == '\b' || c == '\f' || c == '\n' || c == '\r' || c == '\t') {
      bytes += 2;
    } else if (c < 0x20) {
      bytes += 6;
    } else {
      bytes += 1;
    }
    ++i;
  }
  return bytes;
}

// Bytes of a value as the compact reply writes it (a float counted at its longest), its strings
// counted as work for `look`; what it returns once `look` has stopped means nothing. Values are
// at most kDebugEvalMaxNesting deep, which bounds this recursion.
uint64_t WrittenBytes(const json& value, StopLook& look) {
  // Counts a float at its longest written form rather than formatting it.
  constexpr uint64_t kLongestFloat = 25;
  switch (value.type()) {
    case json::value_t::string: {
      const json::string_t& text = value.get_ref<const json::string_t&>();
      look.After(text.size());
      return WrittenStringBytes(text);
    }
    case json::value_t::boolean:
      // "true" is 4 bytes and "false" 5.
      return value.get<bool>() ? 4 : 5;
    case json::value_t::number_unsigned:
      return DigitCount(value.get<uint64_t>());
    case json::value_t::number_integer: {
      const int64_t v = value.get<int64_t>();
      // A minus sign plus the digits of the magnitude, taken unsigned so that INT64_MIN gives 1 +
      // 19 digits.
      return v < 0 ? 1 + DigitCount(0 - static_cast<uint64_t>(v))
                   : DigitCount(static_cast<uint64_t>(v));
    }
    case json::value_t::number_float:
      return kLongestFloat;
    case json::value_t::array: {
      // Two brackets plus one comma between elements, so [1,2,3] gives 2 + 2 + 3 = 7.
      uint64_t bytes = 2 + (value.empty() ? 0 : value.size() - 1);
      for (const json& element : value) {
        // Stops counting once the flag is seen; the caller then discards the total.
        if (look.After(0)) break;
        bytes += WrittenBytes(element, look);
      }
      return bytes;
    }
    case json::value_t::object: {
      uint64_t bytes = 2 + (value.empty() ? 0 : value.size() - 1);
      for (auto it = value.begin(); it != value.end() && !look.After(it.key().size()); ++it) {
        // The quoted key, a colon and the value, so {"a":1} gives 2 + 3 + 1 + 1 = 7.
        bytes += WrittenStringBytes(it.key()) + 1 + WrittenBytes(it.value(), look);
      }
      return bytes;
    }
    default:
      // Any other type is written as "null", which is 4 bytes.
      return 4;  // null
  }
}

// The reply's text as the serializer writes it, the writing counted as work for `look`: once
// the flag is seen set, the writing ends with WriteStopped.
struct WriteStopped {};
// Output adapter for nlohmann's serializer: every write appends to text_ and counts its length
// against look_, so a long dump can end midway.
class StoppableOutput final : public nlohmann::detail::output_adapter_protocol<char> {
 public:
  StoppableOutput(std::string& text, StopLook& look) : text_(text), look_(look) {}

  void write_character(char c) override {
    text_.push_back(c);
    Count(1);
  }
  void write_characters(const char* s, std::size_t length) override {
    text_.append(s, length);
    Count(length);
  }

 private:
  void Count(std::size_t bytes) {
    // Thrown from inside the serializer's dump and caught in Write, which discards the partial
    // text.
    if (look_.After(bytes)) throw WriteStopped{};
  }

  std::string& text_;
  StopLook& look_;
};

}  // namespace

// Keeps the limits, the parsed request, the evaluator and the reply between Parse, Evaluate and
// Write; the evaluator is optional because it can only be built in Evaluate, which has the hooks.
struct DebugEvalRequest::State {
  explicit State(DebugEvalLimits l) : limits(std::move(l)) {}

  DebugEvalLimits limits;
  json request;
  std::optional<Evaluator> evaluator;
  json reply;
};

DebugEvalRequest::DebugEvalRequest(DebugEvalLimits limits)
    : state_(std::make_unique<State>(std::move(limits))) {}

// Defaulted here, where State is a complete type, as std::unique_ptr requires.
DebugEvalRequest::~DebugEvalRequest() = default;

bool DebugEvalRequest::Parse(const std::string& body, std::string& error) {
  BoundedRequestBuilder builder(state_->request, state_->limits);
  // With strict set to true, text after the value fails. sax_parse returns false as soon as the
  // builder stops.
  if (json::sax_parse(body, &builder, json::input_format_t::json, true)) return true;
  // A partial request is dropped, so Evaluate sees null and refuses it.
  state_->request = nullptr;  // what was built up to the stop
  // Falls back to the generic message when the builder recorded no reason.
  return Fail(error, builder.failure() != nullptr ? builder.failure() : "invalid json body");
}

bool DebugEvalRequest::Evaluate(const DebugEvalHooks& hooks, std::string& error) {
  const json& request = state_->request;
  // Only a top-level object is accepted, and it must have "expr".
  if (!request.is_object()) return Fail(error, "request body must be a JSON object");
  const auto expr = request.find("expr");
  if (expr == request.end()) return Fail(error, "missing expr");

  uint64_t max_ops = 0, max_bytes = 0;
  bool return_vars = false;
  // Limits are read before the evaluator exists, so a bad limit fails before anything is
  // evaluated.
  if (!ReadLimit(request, "max_ops", kDefaultMaxOps, kMaxMaxOps, max_ops, error) ||
      !ReadLimit(request, "max_bytes", kDefaultMaxBytes, kMaxMaxBytes, max_bytes, error)) {
    return false;
  }
  if (const auto value = request.find("return_vars"); value != request.end()) {
    if (!value->is_boolean()) return Fail(error, "return_vars must be a boolean");
    return_vars = value->get<bool>();
  }

  // emplace replaces any earlier evaluator, and its deadline starts here.
  Evaluator& evaluator = state_->evaluator.emplace(hooks, max_ops, max_bytes, state_->limits);
  if (const auto vars = request.find("vars"); vars != request.end()) {
    if (!vars->is_object()) return Fail(error, "vars must be an object");
    // The vars are evaluated in key order at depth 0, and each is defined before the next runs. So
    // {"a": 1, "b": {"var": "a"}} works, while {"a": {"var": "b"}, "b": 1} fails because a comes
    // first.
    for (auto it = vars->begin(); it != vars->end(); ++it) {
      json value;
      // The vars share the operation budget, the time limit and the built-bytes count with expr.
      if (!evaluator.Eval(it.value(), value, error, 0)) return false;
      evaluator.DefineGlobal(it.key(), std::move(value));
    }
  }
  json value;
  if (!evaluator.Eval(*expr, value, error, 0)) return false;

  json& reply = state_->reply;
  // The reply echoes the limits in force and the operations used, beside ok and the value.
  reply = json::object();
  reply["max_bytes"] = max_bytes;
  reply["max_ops"] = max_ops;
  reply["ok"] = true;
  reply["ops"] = evaluator.ops_used();
  reply["value"] = std::move(value);
  if (return_vars) {
    json vars;
    // The copy of the globals is counted before it is made; a failure here fails the whole
    // request.
    if (!evaluator.GlobalVariables(vars, error)) return false;
    reply["vars"] = std::move(vars);
  }
  return true;
}

bool DebugEvalRequest::Write(std::string& json_out, std::string& error) {
  StopLook look(state_->limits.stop);
  // A stop already set ends the write before any counting.
  if (look.Look()) return Fail(error, kDebugEvalStopped);
  // The size is known before writing, so BuildReply can refuse an oversized reply before a byte is
  // written, and the text can reserve it in one go.
  const uint64_t bytes = WrittenBytes(state_->reply, look);
  // After a stop the total means nothing, so it is checked before use.
  if (look.Look()) return Fail(error, kDebugEvalStopped);
  if (!state_->evaluator->BuildReply(bytes, error)) return false;
  std::string text;
  text.reserve(bytes);
  try {
    // Guest text is valid UTF-8 already; a callback's string that is not is written with
    // U+FFFD rather than failing the whole reply.
    nlohmann::detail::serializer<json> serializer(std::make_shared<StoppableOutput>(text, look),
                                                  ' ', json::error_handler_t::replace);
    // Arguments: not pretty, not ensure_ascii, indent 0. This gives the compact UTF-8 form that
    // WrittenBytes counts.
    serializer.dump(state_->reply, false, false, 0);
  } catch (const WriteStopped&) {
    return Fail(error, kDebugEvalStopped);
  }
  // json_out is changed only when the whole reply was written.
  json_out = std::move(text);
  return true;
}

bool EvaluateDebugEvalRequest(const std::string& body, const DebugEvalHooks& hooks,
                              std::string& json_out, std::string& error_out,
                              const DebugEvalLimits& limits) {
  // Each step runs only if the one before succeeded, so error_out holds the first failure and
  // json_out is left untouched on any failure.
  DebugEvalRequest request(limits);
  return request.Parse(body, error_out) && request.Evaluate(hooks, error_out) &&
         request.Write(json_out, error_out);
}

}  // namespace quarnix::frontend::gui
