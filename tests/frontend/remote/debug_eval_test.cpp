// The debugger's expression evaluator on its own, against a fake machine: request checks, every
// form and operator with its messages, the budgets and scopes, and hostile requests.

#include "frontend/remote/debug_eval.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace quarnix::frontend::gui {
namespace {

using json = nlohmann::json;

// Symbols from a table and memory from a sparse byte map (0 elsewhere), with every call
// recorded; a read can be made to fail.
struct FakeMachine {
  // Symbols are keyed by kind and name. The "bad" segment base holds a string so that a
  // non-numeric base can be tested, and the "name" state holds bytes that are not valid UTF-8.
  std::map<std::pair<std::string, std::string>, json> symbols = {
      {{"reg", "ax"}, 0x1234},         {{"reg", "ip"}, 0x0100},
      {{"flag", "zf"}, true},          {{"state", "cycles"}, 99},
      {{"seg_base", "ds"}, 0x10000},   {{"seg_base", "ss"}, 0x20000},
      {{"seg_base", "cs"}, 0xF0000},   {{"seg_base", "bad"}, "not a number"},
      {{"state", "name"}, "\xFF\xFEz"}};
  // Addresses match the fake bases: ds 10000h + 10h holds 42h, ss 20000h holds 99h, and cs F0000h
  // + ip 100h holds EAh. FFFFFFFFh is the last 32-bit address.
  std::map<uint32_t, uint8_t> memory = {{0, 0x12},       {1, 0xAB},       {2, 0x34},
                                        {3, 0x56},       {16, 0x77},      {0x10010, 0x42},
                                        {0x20000, 0x99}, {0xF0100, 0xEA}, {0xFFFFFFFF, 0x5A}};
  // Each entry is "kind:name" as the reader received it, in call order.
  std::vector<std::string> symbol_calls;
  std::vector<uint32_t> reads;
  // The index is compared with reads.size() before the read is recorded, so the value 2 fails the
  // third read. While unset, the optional never equals a size and no read fails.
  std::optional<size_t> failing_read;  // index of the read that fails
  // Only successful reads sleep, which slows a loop enough for the wall-clock limit to end it.
  std::chrono::milliseconds read_delay{0};

  DebugEvalHooks Hooks() {
    DebugEvalHooks hooks;
    // The callbacks capture `this`, so the FakeMachine must outlive the hooks and every evaluation
    // that uses them.
    hooks.symbol_reader = [this](const std::string& kind, const std::string& name, json& value,
                                 std::string& error) {
      symbol_calls.push_back(kind + ":" + name);
      const auto it = symbols.find({kind, name});
      if (it == symbols.end()) {
        error = "no symbol " + kind + " " + name;
        return false;
      }
      value = it->second;
      return true;
    };
    hooks.memory_reader = [this](uint32_t address, uint8_t& value, std::string& error) {
      // The failing address is recorded as well, so tests can count it among the reads.
      if (failing_read == reads.size()) {
        error = "bus error at " + std::to_string(address);
        reads.push_back(address);
        return false;
      }
      reads.push_back(address);
      if (read_delay.count() > 0) std::this_thread::sleep_for(read_delay);
      const auto it = memory.find(address);
      // Any address not in the map reads 0.
      value = it == memory.end() ? 0 : it->second;
      return true;
    };
    return hooks;
  }
};

struct Outcome {
  bool ok = false;
  json reply;         // the parsed reply when ok
  std::string text;   // the reply as written
  std::string error;  // the message when not ok
};

// Runs one request and checks what every request must keep: a reply that a strict parser
// accepts, or an error message that is valid UTF-8 and an untouched reply string.
Outcome Evaluate(const std::string& body, const DebugEvalHooks& hooks,
                 const DebugEvalLimits& limits = {}) {
  Outcome o;
  // Evaluation must leave this marker in place on failure, which the else branch checks.
  o.text = "untouched";
  o.ok = EvaluateDebugEvalRequest(body, hooks, o.text, o.error, limits);
  if (o.ok) {
    EXPECT_NO_THROW(o.reply = json::parse(o.text)) << o.text;
  } else {
    EXPECT_EQ(o.text, "untouched");
    EXPECT_FALSE(o.error.empty());
    // json::dump throws on ill-formed UTF-8, so the dump fails the test if the message is not
    // text.
    EXPECT_NO_THROW((void)json(o.error).dump()) << "error text is not valid UTF-8";
  }
  return o;
}

std::string Expr(const std::string& expr) { return R"({"expr":)" + expr + "}"; }

// `levels` arrays around `inner`.
std::string Nested(int levels, const std::string& inner) {
  // For example, Nested(3, "1") is "[[[1]]]".
  return std::string(levels, '[') + inner + std::string(levels, ']');
}

struct Case {
  const char* name;
  std::string body;
  const char* value;  // JSON text of the expected value, or null when the request fails
  const char* error;  // the expected message when it fails
  // The default of -1 leaves the count unchecked.
  int64_t ops = -1;   // the expected operation count, when checked
};

void RunCases(const std::vector<Case>& cases) {
  // No case is about the time limit: a slow host (a race detector's build) must not reach it.
  DebugEvalLimits limits;
  // The deadline is far enough off that only the operation and size bounds can end these cases.
  limits.time_limit = std::chrono::minutes(1);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeMachine fake;
    const Outcome o = Evaluate(c.body, fake.Hooks(), limits);
    if (c.value == nullptr) {
      EXPECT_FALSE(o.ok) << o.text;
      EXPECT_EQ(o.error, c.error);
      continue;
    }
    ASSERT_TRUE(o.ok) << o.error;
    // Values are compared as parsed JSON, so spacing and member order in the expected text do not
    // matter.
    EXPECT_EQ(o.reply["value"], json::parse(c.value));
    if (c.ops >= 0) {
      EXPECT_EQ(o.reply["ops"], c.ops);
    }
  }
}

TEST(DebugEvalRequestTest, ExampleReplyIsCompactAndSorted) {
  FakeMachine fake;
  const Outcome o = Evaluate(R"({"expr":{"op":"add","args":[1,5]}})", fake.Hooks());
  ASSERT_TRUE(o.ok);
  // The reply has sorted keys and no spaces, and carries the default max_bytes and max_ops. Its
  // ops of 3 count the op form and its two arguments.
  EXPECT_EQ(o.text, R"({"max_bytes":65536,"max_ops":1000000,"ok":true,"ops":3,"value":6})");
}

TEST(DebugEvalRequestTest, RequestKeysAndTheirErrors) {
  // Bounds are checked in a fixed order: parsing first, then the object kind, then expr, then
  // max_ops (1 to 10000000) before max_bytes (1 to 1048576). A vars member may use the members
  // before it; here "b" reads "a", 3 operations in all with the expression.
  RunCases({
      {"empty body", "", nullptr, "invalid json body"},
      {"truncated", R"({"expr":1)", nullptr, "invalid json body"},
      {"trailing text", R"({"expr":1} x)", nullptr, "invalid json body"},
      {"comment", R"({"expr":1 /* c */})", nullptr, "invalid json body"},
      {"ill-formed UTF-8", "{\"expr\":\"\xFF\"}", nullptr, "invalid json body"},
      {"not an object", "[1]", nullptr, "request body must be a JSON object"},
      {"no expr", R"({"max_ops":5})", nullptr, "missing expr"},
      {"other keys ignored", R"({"expr":1,"extra":{"x":1.5}})", "1", nullptr, 1},
      {"max_ops 0", R"({"expr":1,"max_ops":0})", nullptr, "max_ops out of range"},
      {"max_ops too big", R"({"expr":1,"max_ops":10000001})", nullptr, "max_ops out of range"},
      {"max_ops largest", R"({"expr":1,"max_ops":10000000})", "1", nullptr},
      {"max_ops negative", R"({"expr":1,"max_ops":-1})", nullptr,
       "max_ops must be an unsigned integer"},
      {"max_ops float", R"({"expr":1,"max_ops":5.0})", nullptr,
       "max_ops must be an unsigned integer"},
      {"max_ops string", R"({"expr":1,"max_ops":"5"})", nullptr,
       "max_ops must be an unsigned integer"},
      {"max_bytes 0", R"({"expr":1,"max_bytes":0})", nullptr, "max_bytes out of range"},
      {"max_bytes too big", R"({"expr":1,"max_bytes":1048577})", nullptr, "max_bytes out of range"},
      {"max_bytes negative", R"({"expr":1,"max_bytes":-1})", nullptr,
       "max_bytes must be an unsigned integer"},
      {"max_ops checked before max_bytes", R"({"expr":1,"max_ops":0,"max_bytes":0})", nullptr,
       "max_ops out of range"},
      {"return_vars kind", R"({"expr":1,"return_vars":1})", nullptr,
       "return_vars must be a boolean"},
      {"vars kind", R"({"expr":1,"vars":[1]})", nullptr, "vars must be an object"},
      {"vars see earlier members", R"({"expr":{"var":"b"},"vars":{"a":1,"b":{"var":"a"}}})", "1",
       nullptr, 3},
      {"vars do not see later members", R"({"expr":1,"vars":{"a":{"var":"b"},"b":1}})", nullptr,
       "undefined variable: b"},
  });
}

// return_vars returns only globals: "a" from vars, and "b" set at the top level. The let binding
// "t" is not returned, nor is "inner", which the set made local to the let because no outer
// variable of that name existed. The reply echoes the budgets it ran with, and without return_vars
// it has no vars key.
TEST(DebugEvalRequestTest, ReplyCarriesLimitsAndGlobalVariables) {
  FakeMachine fake;
  const Outcome o = Evaluate(R"({"expr":{"do":[{"set":"b","value":2},
      {"let":{"t":0},"in":{"set":"inner","value":3}}]},
      "vars":{"a":1},"return_vars":true,"max_ops":50,"max_bytes":7})",
                             fake.Hooks());
  ASSERT_TRUE(o.ok) << o.error;
  EXPECT_EQ(o.reply["vars"], json::parse(R"({"a":1,"b":2})"));
  EXPECT_EQ(o.reply["max_ops"], 50);
  EXPECT_EQ(o.reply["max_bytes"], 7);
  EXPECT_EQ(Evaluate(R"({"expr":1,"vars":{"a":1}})", fake.Hooks()).reply.contains("vars"), false);
}

// Each evaluated node costs one operation, so the four-element array costs 5. An object is a form
// only with a form's exact key set; anything else, such as "if" without "then" or "op" with a
// foreign key, is a plain object whose members are evaluated. A float must be wrapped in
// "literal", which returns its content unevaluated for one operation. Nesting of 256 levels is
// accepted and 257 is not.
TEST(DebugEvalFormsTest, ValuesLiteralsAndPlainObjects) {
  RunCases({
      {"number", Expr("5"), "5", nullptr, 1},
      {"empty array", Expr("[]"), "[]", nullptr, 1},
      {"empty object", Expr("{}"), "{}", nullptr, 1},
      {"scalars", Expr(R"([null,"s",true,-3])"), R"([null,"s",true,-3])", nullptr, 5},
      {"float", Expr("1.5"), nullptr, "unsupported expression value"},
      {"float literal", Expr(R"({"literal":1.5})"), "1.5", nullptr, 1},
      {"literal not evaluated", Expr(R"({"literal":{"var":"x"}})"), R"({"var":"x"})", nullptr, 1},
      {"literal with more", Expr(R"({"literal":1,"x":2})"), nullptr,
       "literal expression accepts only the literal field"},
      {"lone set", Expr(R"({"set":"x"})"), nullptr, "invalid expression object"},
      {"lone if", Expr(R"({"if":true})"), nullptr, "invalid expression object"},
      {"if without then", Expr(R"({"if":true,"else":1})"), R"({"else":1,"if":true})", nullptr, 3},
      {"plain object", Expr(R"({"a":{"op":"add","args":[1,2]},"b":[{"var":"x"}]})"), nullptr,
       "undefined variable: x"},
      {"plain object evaluated", Expr(R"({"z":{"op":"add","args":[1,2]},"a":[true]})"),
       R"({"a":[true],"z":3})", nullptr},
      {"four keys are plain", Expr(R"({"op":"add","args":[1],"width":1,"x":0})"),
       R"({"args":[1],"op":"add","width":1,"x":0})", nullptr},
      {"op with foreign key is plain", Expr(R"({"op":"add","args":[1],"x":0})"),
       R"({"args":[1],"op":"add","x":0})", nullptr},
      {"budget", R"({"expr":[1,2],"max_ops":2})", nullptr, "operation budget exceeded"},
      {"budget just enough", R"({"expr":[1,2],"max_ops":3})", "[1,2]", nullptr, 3},
      {"256 levels", Expr(Nested(256, "1")), Nested(256, "1").c_str(), nullptr},
      {"257 levels", Expr(Nested(257, "1")), nullptr, "expression nesting too deep"},
  });
}

// Let bindings are evaluated in order, each seeing the ones before it but not itself, and they end
// with the let. A set inside a let changes an outer variable of that name, but an unknown name
// becomes local to the let. "set then read" costs do, set, value and var: 4.
TEST(DebugEvalFormsTest, VariablesAndScopes) {
  RunCases({
      {"var name kind", Expr(R"({"var":5})"), nullptr,
       "var expression requires a string variable name"},
      {"undefined", Expr(R"({"var":"nope"})"), nullptr, "undefined variable: nope"},
      {"set name kind", Expr(R"({"set":1,"value":2})"), nullptr,
       "set expression requires set=<name> and value"},
      {"set then read", Expr(R"({"do":[{"set":"x","value":2},{"var":"x"}]})"), "2", nullptr, 4},
      {"set yields value", Expr(R"({"set":"x","value":[1]})"), "[1]", nullptr},
      {"let bindings in order",
       Expr(R"({"let":{"a":1,"b":{"op":"add","args":[{"var":"a"},1]}},"in":{"var":"b"}})"), "2",
       nullptr},
      {"let needs object", Expr(R"({"let":[1],"in":1})"), nullptr,
       "let expression requires let=<object> and in"},
      {"let shadows and ends",
       R"({"expr":{"do":[{"let":{"x":2},"in":{"var":"x"}},{"var":"x"}]},"vars":{"x":1}})", "1",
       nullptr},
      {"set inside let changes outer",
       R"({"expr":{"do":[{"let":{"y":0},"in":{"set":"x","value":5}},{"var":"x"}]},
           "vars":{"x":1}})",
       "5", nullptr},
      {"set inside let creates local",
       Expr(R"({"do":[{"let":{"y":0},"in":{"set":"t","value":1}},{"var":"t"}]})"), nullptr,
       "undefined variable: t"},
      {"binding not yet visible in itself", Expr(R"({"let":{"a":{"var":"a"}},"in":1})"), nullptr,
       "undefined variable: a"},
  });
}

// The numeric 0 counts as false. An if evaluates only the branch it takes: condition, branch and
// the if itself make 3. max_iter counts condition evaluations, the final false one included, so k
// true conditions need k + 1 and a limit of 0 fails even on false. A null condition counts as
// false. max_iter must be a literal unsigned integer and is not evaluated. An array get accepts an
// integer or boolean key: get, the two-element target and the key cost 5.
TEST(DebugEvalFormsTest, ControlAndAccessForms) {
  RunCases({
      {"do empty", Expr(R"({"do":[]})"), "null", nullptr, 1},
      {"do last", Expr(R"({"do":[1,2,3]})"), "3", nullptr, 4},
      {"do needs array", Expr(R"({"do":5})"), nullptr, "do expression requires an array"},
      {"if else", Expr(R"({"if":0,"then":1,"else":2})"), "2", nullptr, 3},
      {"if false no else", Expr(R"({"if":false,"then":1})"), "null", nullptr, 2},
      {"if only chosen branch", Expr(R"({"if":true,"then":1,"else":{"var":"missing"}})"), "1",
       nullptr, 3},
      {"if condition kind", Expr(R"({"if":"x","then":1})"), nullptr,
       "expected boolean-compatible value"},
      {"while limit", Expr(R"({"while":true,"do":1,"max_iter":3})"), nullptr,
       "while max_iter exceeded"},
      {"while limit 0", Expr(R"({"while":false,"do":1,"max_iter":0})"), nullptr,
       "while max_iter exceeded"},
      {"while null", Expr(R"({"while":null,"do":1})"), "null", nullptr, 2},
      {"while condition kind", Expr(R"({"while":1.5,"do":1})"), nullptr,
       "unsupported expression value"},
      {"while condition string", Expr(R"({"while":"x","do":1})"), nullptr,
       "expected boolean-compatible value"},
      {"while max_iter kind", Expr(R"({"while":true,"do":1,"max_iter":-1})"), nullptr,
       "while max_iter must be an unsigned integer"},
      {"while max_iter not evaluated", Expr(R"({"while":true,"do":1,"max_iter":{"literal":3}})"),
       nullptr, "while max_iter must be an unsigned integer"},
      {"k true conditions need k + 1",
       R"({"expr":{"while":{"op":"lt","args":[{"var":"i"},3]},
           "do":{"set":"i","value":{"op":"add","args":[{"var":"i"},1]}},"max_iter":4},
           "vars":{"i":0}})",
       "3", nullptr},
      {"k true conditions fail at k",
       R"({"expr":{"while":{"op":"lt","args":[{"var":"i"},3]},
           "do":{"set":"i","value":{"op":"add","args":[{"var":"i"},1]}},"max_iter":3},
           "vars":{"i":0}})",
       nullptr, "while max_iter exceeded"},
      {"get array", Expr(R"({"get":{"target":[10,20],"key":1}})"), "20", nullptr, 5},
      {"get array by boolean", Expr(R"({"get":{"target":[10,20],"key":true}})"), "20", nullptr},
      {"get array out of range", Expr(R"({"get":{"target":[10,20],"key":2}})"), nullptr,
       "array index out of range"},
      {"get array negative", Expr(R"({"get":{"target":[10,20],"key":-1}})"), nullptr,
       "expected non-negative integer"},
      {"get array key kind", Expr(R"({"get":{"target":[10,20],"key":"1"}})"), nullptr,
       "expected integer value"},
      {"get object", Expr(R"({"get":{"target":{"a":1},"key":"a"}})"), "1", nullptr},
      {"get object missing", Expr(R"({"get":{"target":{"a":1},"key":"b"}})"), nullptr,
       "object key not found"},
      {"get object key kind", Expr(R"({"get":{"target":{"a":1},"key":0}})"), nullptr,
       "object get key must be a string"},
      {"get target kind", Expr(R"({"get":{"target":5,"key":0}})"), nullptr,
       "get target must be object or array"},
      {"get needs object", Expr(R"({"get":[1]})"), nullptr, "get expression requires an object"},
      {"get needs both", Expr(R"({"get":{"target":[1]}})"), nullptr, "get requires target and key"},
  });
}

TEST(DebugEvalFormsTest, WhileRunsItsBodyUpToTheLimit) {
  FakeMachine fake;
  const Outcome o =
      Evaluate(Expr(R"({"while":true,"do":{"mem":{"address":0}},"max_iter":3})"), fake.Hooks());
  EXPECT_EQ(o.error, "while max_iter exceeded");
  EXPECT_EQ(fake.reads.size(), 3u);
}

// Operator names are case-insensitive and appear lower-cased in messages. Arithmetic is 64-bit and
// wraps, unsigned inputs are read as two's complement, and booleans count as 0 and 1. div
// truncates toward zero, and mod takes the sign of the dividend. All arguments are converted
// before any division, INT64_MIN / -1 wraps to itself, and the same case under mod gives 0. and/or
// stop at the first deciding argument: and(false, …) costs 2 and or(0, 7, …) costs 3. width is not
// evaluated outside hex, and an unknown op evaluates its arguments before failing.
TEST(DebugEvalOperatorsTest, LogicAndArithmetic) {
  RunCases({
      {"case-insensitive", Expr(R"({"op":"ADD","args":[1,2]})"), "3", nullptr, 3},
      {"add none", Expr(R"({"op":"add","args":[]})"), nullptr, "add expects at least one argument"},
      {"name lower-cased in message", Expr(R"({"op":"SUB","args":[]})"), nullptr,
       "sub expects at least one argument"},
      {"sub one", Expr(R"({"op":"sub","args":[5]})"), "-5", nullptr},
      {"sub many", Expr(R"({"op":"sub","args":[10,3,2]})"), "5", nullptr},
      {"add wraps", Expr(R"({"op":"add","args":[9223372036854775807,1]})"), "-9223372036854775808",
       nullptr},
      {"mul wraps", Expr(R"({"op":"mul","args":[4294967296,4294967296]})"), "0", nullptr},
      {"unsigned read as signed", Expr(R"({"op":"add","args":[18446744073709551615,0]})"), "-1",
       nullptr},
      {"add booleans", Expr(R"({"op":"add","args":[true,true]})"), "2", nullptr},
      {"add float", Expr(R"({"op":"add","args":[{"literal":1.5}]})"), nullptr,
       "expected integer value"},
      {"div truncates", Expr(R"({"op":"div","args":[-7,2]})"), "-3", nullptr},
      {"div left to right", Expr(R"({"op":"div","args":[100,5,2]})"), "10", nullptr},
      {"mod sign of dividend", Expr(R"({"op":"mod","args":[-7,2]})"), "-1", nullptr},
      {"div by zero", Expr(R"({"op":"div","args":[1,0]})"), nullptr, "division by zero"},
      {"mod by zero", Expr(R"({"op":"mod","args":[1,0]})"), nullptr, "division by zero"},
      {"mod one argument", Expr(R"({"op":"mod","args":[7]})"), nullptr,
       "mod expects exactly two arguments"},
      {"mod three arguments", Expr(R"({"op":"mod","args":[7,0,1]})"), nullptr,
       "mod expects exactly two arguments"},
      {"all converted before dividing", Expr(R"({"op":"div","args":[1,0,"x"]})"), nullptr,
       "expected integer value"},
      {"INT64_MIN div -1 wraps", Expr(R"({"op":"div","args":[-9223372036854775808,-1]})"),
       "-9223372036854775808", nullptr},
      {"INT64_MIN mod -1", Expr(R"({"op":"mod","args":[-9223372036854775808,-1]})"), "0", nullptr},
      {"INT64_MIN as unsigned div -1", Expr(R"({"op":"div","args":[9223372036854775808,-1,1]})"),
       "-9223372036854775808", nullptr},
      {"INT64_MIN div 0", Expr(R"({"op":"div","args":[-9223372036854775808,0]})"), nullptr,
       "division by zero"},
      {"INT64_MIN mod 0", Expr(R"({"op":"mod","args":[-9223372036854775808,0]})"), nullptr,
       "division by zero"},
      {"INT64_MIN negated", Expr(R"({"op":"neg","args":[-9223372036854775808]})"),
       "-9223372036854775808", nullptr},
      {"min", Expr(R"({"op":"min","args":[3,-2,5]})"), "-2", nullptr},
      {"max compares signed", Expr(R"({"op":"max","args":[18446744073709551615,0]})"), "0",
       nullptr},
      {"single argument", Expr(R"({"op":"mul","args":[true]})"), "1", nullptr},
      {"neg", Expr(R"({"op":"neg","args":[4]})"), "-4", nullptr},
      {"neg count", Expr(R"({"op":"neg","args":[1,2]})"), nullptr, "neg expects one argument"},
      {"not", Expr(R"({"op":"not","args":[0]})"), "true", nullptr},
      {"not count", Expr(R"({"op":"not","args":[]})"), nullptr, "not expects one argument"},
      {"not kind", Expr(R"({"op":"not","args":["x"]})"), nullptr,
       "expected boolean-compatible value"},
      {"and none", Expr(R"({"op":"and","args":[]})"), "true", nullptr},
      {"or none", Expr(R"({"op":"or","args":[]})"), "false", nullptr},
      {"and stops early", Expr(R"({"op":"and","args":[false,{"var":"missing"}]})"), "false",
       nullptr, 2},
      {"or stops early", Expr(R"({"op":"or","args":[0,7,{"var":"missing"}]})"), "true", nullptr, 3},
      {"and null", Expr(R"({"op":"and","args":[null]})"), "false", nullptr},
      {"and all true", Expr(R"({"op":"and","args":[1,true]})"), "true", nullptr},
      {"or kind", Expr(R"({"op":"or","args":["x"]})"), nullptr,
       "expected boolean-compatible value"},
      {"width ignored", Expr(R"({"op":"add","args":[1],"width":"x"})"), "1", nullptr, 2},
      {"op kind", Expr(R"({"op":5,"args":[]})"), nullptr,
       "op expression requires op=<string> and args=<array>"},
      {"args kind", Expr(R"({"op":"add","args":5})"), nullptr,
       "op expression requires op=<string> and args=<array>"},
      {"unknown op", Expr(R"({"op":"nop","args":[1]})"), nullptr, "unsupported op: nop"},
      {"unknown op evaluates arguments", Expr(R"({"op":"nop","args":[{"var":"x"}]})"), nullptr,
       "undefined variable: x"},
  });
}

// Bitwise ops reject negative inputs, and shift counts are taken modulo 64, so 1 shl 65 is 2. bnot
// 0 is written as an unsigned all-ones value but compares as -1. Strings compare byte by byte as
// unsigned, so é (first byte C3h) is above z (7Ah). A string never compares with a number, and
// null is not an integer. len counts characters, not bytes. hex writes upper-case digits with at
// least width digits (1 to 32) and never truncates; width is evaluated, so 1 plus a width of 1 + 2
// costs 5.
TEST(DebugEvalOperatorsTest, BitsComparisonsAndStrings) {
  RunCases({
      {"band", Expr(R"({"op":"band","args":[12,10]})"), "8", nullptr},
      {"bor", Expr(R"({"op":"bor","args":[12,3,16]})"), "31", nullptr},
      {"bxor", Expr(R"({"op":"bxor","args":[12,10]})"), "6", nullptr},
      {"band negative", Expr(R"({"op":"band","args":[-1]})"), nullptr,
       "expected non-negative integer"},
      {"bor none", Expr(R"({"op":"bor","args":[]})"), nullptr, "bor expects at least one argument"},
      {"shl modulo 64", Expr(R"({"op":"shl","args":[1,65]})"), "2", nullptr},
      {"shl top bit", Expr(R"({"op":"shl","args":[1,63]})"), "9223372036854775808", nullptr},
      {"shr zero fill", Expr(R"({"op":"shr","args":[18446744073709551615,60]})"), "15", nullptr},
      {"shr three", Expr(R"({"op":"shr","args":[1,2,3]})"), nullptr,
       "shr expects exactly two arguments"},
      {"shl one", Expr(R"({"op":"shl","args":[1]})"), nullptr, "shl expects exactly two arguments"},
      {"bnot", Expr(R"({"op":"bnot","args":[0]})"), "18446744073709551615", nullptr},
      {"bnot count", Expr(R"({"op":"bnot","args":[]})"), nullptr, "bnot expects one argument"},
      {"huge below zero", Expr(R"({"op":"lt","args":[{"op":"bnot","args":[0]},0]})"), "true",
       nullptr},
      {"strings", Expr(R"({"op":"lt","args":["abc","abd"]})"), "true", nullptr},
      {"prefix first", Expr(R"({"op":"lt","args":["ab","abc"]})"), "true", nullptr},
      {"bytes unsigned", Expr(R"({"op":"gt","args":["é","z"]})"), "true", nullptr},
      {"string against number", Expr(R"({"op":"eq","args":["1",1]})"), nullptr,
       "expected integer value"},
      {"number against string", Expr(R"({"op":"eq","args":[1,"1"]})"), nullptr,
       "expected integer value"},
      {"boolean and number", Expr(R"({"op":"eq","args":[true,1]})"), "true", nullptr},
      {"booleans", Expr(R"({"op":"lt","args":[false,true]})"), "true", nullptr},
      {"nulls", Expr(R"({"op":"eq","args":[null,null]})"), nullptr, "expected integer value"},
      {"ne", Expr(R"({"op":"ne","args":[1,2]})"), "true", nullptr},
      {"le", Expr(R"({"op":"le","args":[2,2]})"), "true", nullptr},
      {"ge", Expr(R"({"op":"ge","args":[-1,2]})"), "false", nullptr},
      {"gt", Expr(R"({"op":"gt","args":[3,2]})"), "true", nullptr},
      {"compare count", Expr(R"({"op":"lt","args":[1]})"), nullptr,
       "lt expects exactly two arguments"},
      {"len array", Expr(R"({"op":"len","args":[[1,2,3]]})"), "3", nullptr},
      {"len object", Expr(R"({"op":"len","args":[{"a":1}]})"), "1", nullptr},
      {"len string counts characters", Expr(R"({"op":"len","args":["héllo"]})"), "5", nullptr},
      {"len kind", Expr(R"({"op":"len","args":[5]})"), nullptr,
       "len expects array, object, or string"},
      {"len count", Expr(R"({"op":"len","args":[]})"), nullptr, "len expects one argument"},
      {"concat", Expr(R"({"op":"concat","args":["ab","cd"]})"), R"("abcd")", nullptr},
      {"concat none", Expr(R"({"op":"concat","args":[]})"), R"("")", nullptr},
      {"concat kind", Expr(R"({"op":"concat","args":["a",1]})"), nullptr,
       "concat expects string arguments"},
      {"hex width", Expr(R"({"op":"hex","args":[255],"width":4})"), R"("0x00FF")", nullptr},
      {"hex default width", Expr(R"({"op":"hex","args":[255]})"), R"("0xFF")", nullptr},
      {"hex zero", Expr(R"({"op":"hex","args":[0]})"), R"("0x0")", nullptr},
      {"hex never shortened", Expr(R"({"op":"hex","args":[4096],"width":2})"), R"("0x1000")",
       nullptr},
      {"hex widest", Expr(R"({"op":"hex","args":[18446744073709551615],"width":32})"),
       R"("0x0000000000000000FFFFFFFFFFFFFFFF")", nullptr},
      {"hex width evaluated", Expr(R"({"op":"hex","args":[1],"width":{"op":"add","args":[1,2]}})"),
       R"("0x001")", nullptr, 5},
      {"hex width 0", Expr(R"({"op":"hex","args":[1],"width":0})"), nullptr,
       "hex width out of range"},
      {"hex width 33", Expr(R"({"op":"hex","args":[1],"width":33})"), nullptr,
       "hex width out of range"},
      {"hex width kind", Expr(R"({"op":"hex","args":[1],"width":"4"})"), nullptr,
       "hex width out of range"},
      {"hex width failing", Expr(R"({"op":"hex","args":[1],"width":{"var":"w"}})"), nullptr,
       "undefined variable: w"},
      {"hex negative", Expr(R"({"op":"hex","args":[-1]})"), nullptr,
       "expected non-negative integer"},
      {"hex count", Expr(R"({"op":"hex","args":[1,2]})"), nullptr, "hex expects one argument"},
  });
}

// Names are lower-cased before the reader sees them, and a reader's message is passed through
// unchanged. phys is base + offset wrapping at 32 bits, so FFFFFFFFh + 1 is 0 at a cost of 3. A
// segment name reads its seg_base through the reader and takes precedence over "base": ds with
// offset 16 gives 10000h + 16 = 65552, at 2 operations.
TEST(DebugEvalMachineFormsTest, SymbolsAndAddresses) {
  RunCases({
      {"reg name kind", Expr(R"({"reg":5})"), nullptr, "reg expression requires a string name"},
      {"state name kind", Expr(R"({"state":[]})"), nullptr,
       "state expression requires a string name"},
      {"reg lower-cased", Expr(R"({"reg":"AX"})"), "4660", nullptr, 1},
      {"flag", Expr(R"({"flag":"zf"})"), "true", nullptr},
      {"state", Expr(R"({"state":"Cycles"})"), "99", nullptr},
      {"seg_base", Expr(R"({"seg_base":"DS"})"), "65536", nullptr},
      {"reader's message passes", Expr(R"({"reg":"eax"})"), nullptr, "no symbol reg eax"},
      {"phys wraps", Expr(R"({"phys":{"base":4294967295,"offset":1}})"), "0", nullptr, 3},
      {"phys no offset", Expr(R"({"phys":{"base":16}})"), nullptr, "phys requires offset"},
      {"phys no base", Expr(R"({"phys":{"offset":1}})"), nullptr, "phys requires segment or base"},
      {"phys segment kind", Expr(R"({"phys":{"segment":1,"offset":0}})"), nullptr,
       "phys segment must be a string"},
      {"phys segment", Expr(R"({"phys":{"segment":"DS","offset":16}})"), "65552", nullptr, 2},
      {"phys segment wins", Expr(R"({"phys":{"segment":"ds","base":5,"offset":0}})"), "65536",
       nullptr},
      {"phys segment unknown", Expr(R"({"phys":{"segment":"fs","offset":0}})"), nullptr,
       "no symbol seg_base fs"},
      {"phys segment base kind", Expr(R"({"phys":{"segment":"bad","offset":0}})"), nullptr,
       "expected integer value"},
      {"phys base negative", Expr(R"({"phys":{"base":-1,"offset":0}})"), nullptr,
       "expected non-negative integer"},
      {"phys needs object", Expr(R"({"phys":5})"), nullptr, "phys expression requires an object"},
  });
}

TEST(DebugEvalMachineFormsTest, SymbolReaderGetsKindAndLowerCaseName) {
  FakeMachine fake;
  Evaluate(Expr(R"([{"reg":"Ip"},{"phys":{"segment":"DS","offset":0}},{"state":"CYCLES"}])"),
           fake.Hooks());
  // A phys segment reaches the reader under the kind seg_base.
  EXPECT_EQ(fake.symbol_calls, (std::vector<std::string>{"reg:ip", "seg_base:ds", "state:cycles"}));
}

TEST(DebugEvalMachineFormsTest, MemoryForm) {
  struct MemCase {
    const char* name;
    std::string body;
    const char* value;  // null when it fails
    const char* error;
    // The addresses read, in order. The list is empty where a check ends the request before any
    // read.
    std::vector<uint32_t> reads;
  };
  const MemCase cases[] = {
      {"u8 default", Expr(R"({"mem":{"address":1}})"), "171", nullptr, {1}},
      {"segment alone", Expr(R"({"mem":{"segment":"ss"}})"), "153", nullptr, {0x20000}},
      {"address wins", Expr(R"({"mem":{"segment":"ss","address":16}})"), "119", nullptr, {16}},
      {"segment and offset",
       Expr(R"({"mem":{"segment":"ds","offset":{"op":"add","args":[8,8]}}})"),
       "66",
       nullptr,
       {0x10010}},
      {"cs:ip bytes",
       Expr(R"({"mem":{"segment":"cs","offset":{"reg":"ip"},"format":"bytes","size":2}})"),
       "[234,0]",
       nullptr,
       {0xF0100, 0xF0101}},
      {"u16 upper-case format",
       Expr(R"({"mem":{"address":0,"format":"U16"}})"),
       "43794",
       nullptr,
       {0, 1}},
      {"u32", Expr(R"({"mem":{"address":0,"format":"u32"}})"), "1446292242", nullptr, {0, 1, 2, 3}},
      {"hex",
       Expr(R"({"mem":{"address":0,"format":"hex","size":2}})"),
       R"("12AB")",
       nullptr,
       {0, 1}},
      {"bytes",
       Expr(R"({"mem":{"address":0,"format":"bytes","size":2}})"),
       "[18,171]",
       nullptr,
       {0, 1}},
      {"last address", Expr(R"({"mem":{"address":4294967295}})"), "90", nullptr, {0xFFFFFFFF}},
      {"address too big",
       Expr(R"({"mem":{"address":4294967296}})"),
       nullptr,
       "address out of range",
       {}},
      {"range past the end",
       Expr(R"({"mem":{"address":4294967295,"size":2,"format":"bytes"}})"),
       nullptr,
       "mem range overflows address space",
       {}},
      {"size 0", Expr(R"({"mem":{"address":0,"size":0}})"), nullptr, "mem size out of range", {}},
      {"size at max_bytes",
       R"({"expr":{"mem":{"address":0,"size":2,"format":"hex"}},"max_bytes":2})",
       R"("12AB")",
       nullptr,
       {0, 1}},
      {"size past max_bytes",
       R"({"expr":{"mem":{"address":0,"size":3,"format":"hex"}},"max_bytes":2})",
       nullptr,
       "mem size out of range",
       {}},
      {"default size past max_bytes",
       R"({"expr":{"mem":{"address":0,"format":"u16"}},"max_bytes":1})",
       nullptr,
       "mem size out of range",
       {}},
      {"size mismatch read first",
       Expr(R"({"mem":{"address":0,"size":2}})"),
       nullptr,
       "mem numeric format size mismatch",
       {0, 1}},
      {"unknown format read first",
       Expr(R"({"mem":{"address":0,"format":"Text"}})"),
       nullptr,
       "unsupported mem format: text",
       {0}},
      {"format kind",
       Expr(R"({"mem":{"address":0,"format":5}})"),
       nullptr,
       "mem format must be a string",
       {}},
      {"needs object", Expr(R"({"mem":5})"), nullptr, "mem expression requires an object", {}},
      {"needs address",
       Expr(R"({"mem":{"size":1}})"),
       nullptr,
       "mem requires address or segment",
       {}},
      {"address kind", Expr(R"({"mem":{"address":"0"}})"), nullptr, "expected integer value", {}},
  };
  for (const MemCase& c : cases) {
    SCOPED_TRACE(c.name);
    FakeMachine fake;
    const Outcome o = Evaluate(c.body, fake.Hooks());
    if (c.value == nullptr) {
      EXPECT_EQ(o.error, c.error);
    } else {
      ASSERT_TRUE(o.ok) << o.error;
      EXPECT_EQ(o.reply["value"], json::parse(c.value));
    }
    // Checking reads on failures too shows which errors come before any read (address, size,
    // format kind) and which come after (size mismatch, unknown format).
    EXPECT_EQ(fake.reads, c.reads);
  }
}

TEST(DebugEvalMachineFormsTest, SegmentDefaultOffsetCostsOneOperation) {
  FakeMachine fake;
  // The mem form costs 1 and the implied offset of 0 costs 1 more.
  EXPECT_EQ(Evaluate(Expr(R"({"mem":{"segment":"ss"}})"), fake.Hooks()).reply["ops"], 2);
}

TEST(DebugEvalMachineFormsTest, FailingReadEndsTheRequestWithItsMessage) {
  FakeMachine fake;
  // The third read, at 100 + 2, fails. Its message becomes the request's error, and no read
  // follows it.
  fake.failing_read = 2;
  const Outcome o =
      Evaluate(Expr(R"({"mem":{"address":100,"size":4,"format":"hex"}})"), fake.Hooks());
  EXPECT_EQ(o.error, "bus error at 102");
  EXPECT_EQ(fake.reads.size(), 3u);
}

TEST(DebugEvalMachineFormsTest, MissingCallbacks) {
  // A default DebugEvalHooks has neither callback. A phys with a numeric base reads no symbol and
  // so succeeds without one.
  const DebugEvalHooks none;
  struct NoHookCase {
    const char* expr;
    const char* error;  // null when it succeeds without a callback
  };
  const NoHookCase cases[] = {
      {R"({"flag":"zf"})", "symbol reader not configured"},
      {R"({"phys":{"segment":"ds","offset":0}})", "symbol reader not configured"},
      {R"({"mem":{"address":0}})", "memory reader not configured"},
      {R"({"phys":{"base":1,"offset":2}})", nullptr},
  };
  for (const NoHookCase& c : cases) {
    SCOPED_TRACE(c.expr);
    const Outcome o = Evaluate(Expr(c.expr), none);
    EXPECT_EQ(o.ok, c.error == nullptr);
    if (c.error != nullptr) {
      EXPECT_EQ(o.error, c.error);
    }
  }
}

// Requests built to exhaust the host: nesting, loops, reads, arithmetic traps, text.

TEST(DebugEvalHostileTest, DeepRequestsAreRefusedWhileParsing) {
  // The parser counts every JSON level of the body. "literal at the bound" has 598 arrays inside
  // the request object and the literal object, 600 levels, which passes. One more array, or 600
  // arrays under an ignored key plus the request object, makes 601 and is refused.
  const std::string refused = "request nested deeper than 600 levels";
  RunCases({
      {"deep literal", Expr(R"({"literal":)" + Nested(200000, "1") + "}"), nullptr,
       refused.c_str()},
      {"deep vars", R"({"expr":1,"vars":{"a":)" + Nested(200000, "") + "}}", nullptr,
       refused.c_str()},
      {"deep unknown key", R"({"expr":1,"x":)" + Nested(600, "") + "}", nullptr, refused.c_str()},
      {"literal at the bound", Expr(R"({"literal":)" + Nested(598, "7") + "}"),
       Nested(598, "7").c_str(), nullptr, 1},
      {"literal past the bound", Expr(R"({"literal":)" + Nested(599, "7") + "}"), nullptr,
       refused.c_str()},
  });
}

// The deepest expression the evaluation admits (two JSON levels per level) is not refused by
// the request's own bound.
TEST(DebugEvalHostileTest, DeepestEvaluableExpressionFitsTheRequestBound) {
  std::string expr = "1";
  // Each level adds an object and its args array, so 256 levels make 512 JSON levels plus the
  // request object, below 600.
  for (int i = 0; i < 256; ++i) expr = R"({"op":"add","args":[)" + expr + "]}";
  FakeMachine fake;
  const Outcome o = Evaluate(Expr(expr), fake.Hooks());
  ASSERT_TRUE(o.ok) << o.error;
  EXPECT_EQ(o.reply["value"], 1);
}

TEST(DebugEvalHostileTest, LoopsCannotBuildValuesDeeperThanTheBound) {
  const std::string refused = "value nested deeper than 600 levels";
  // Built values are held to the same 600-level bound. Five arrays around a variable holding 595
  // arrays reach exactly 600, and six go past it. The loops wrap the value until the check stops
  // them, well before max_iter.
  RunCases({
      {"array around itself", Expr(R"({"do":[{"set":"x","value":0},
           {"while":true,"do":{"set":"x","value":[{"var":"x"}]},"max_iter":1000000}]})"),
       nullptr, refused.c_str()},
      {"object around itself", Expr(R"({"do":[{"set":"x","value":0},
           {"while":true,"do":{"set":"x","value":{"a":{"var":"x"}}},"max_iter":1000000}]})"),
       nullptr, refused.c_str()},
      {"copies at the bound",
       R"({"expr":)" + Nested(5, R"({"var":"x"})") + R"(,"vars":{"x":{"literal":)" +
           Nested(595, "1") + "}}}",
       Nested(600, "1").c_str(), nullptr},
      {"copies past the bound",
       R"({"expr":)" + Nested(6, R"({"var":"x"})") + R"(,"vars":{"x":{"literal":)" +
           Nested(595, "1") + "}}}",
       nullptr, refused.c_str()},
  });
}

TEST(DebugEvalHostileTest, WallClockLimitEndsLongRequests) {
  FakeMachine fake;
  // With 1 ms per read and a 50 ms limit, fewer than 10000 reads shows the clock ended the loop,
  // not max_ops.
  fake.read_delay = std::chrono::milliseconds(1);
  DebugEvalLimits limits;
  limits.time_limit = std::chrono::milliseconds(50);
  const Outcome o =
      Evaluate(R"({"expr":{"while":true,"do":{"mem":{"address":0}}},"max_ops":10000000})",
               fake.Hooks(), limits);
  EXPECT_EQ(o.error, "evaluation time limit exceeded");
  EXPECT_LT(fake.reads.size(), 10000u);
}

TEST(DebugEvalHostileTest, MemoryReadsOfOneRequestAreCapped) {
  DebugEvalLimits limits;
  // The read bound is for the whole request: two reads of 50 bytes fit. With 51, the second read
  // is refused before it starts, so only 51 addresses are read.
  limits.max_read_bytes = 100;
  const std::string two_reads =
      R"({"expr":[{"mem":{"address":0,"size":N,"format":"hex"}},
                  {"mem":{"address":0,"size":N,"format":"hex"}}]})";
  const auto with_size = [&](int n) {
    std::string body = two_reads;
    // Each N in the template is replaced by the size.
    for (size_t at; (at = body.find('N')) != std::string::npos;)
      body.replace(at, 1, std::to_string(n));
    return body;
  };
  FakeMachine within;
  EXPECT_TRUE(Evaluate(with_size(50), within.Hooks(), limits).ok);
  EXPECT_EQ(within.reads.size(), 100u);
  FakeMachine beyond;
  const Outcome o = Evaluate(with_size(51), beyond.Hooks(), limits);
  EXPECT_EQ(o.error, "memory reads of one request exceed 100 bytes");
  EXPECT_EQ(beyond.reads.size(), 51u);
}

// Values doubled in a loop would reach gigabytes well within the time limit; what a request
// builds is counted (strings by their length, array and object members at one JSON value each)
// and the request fails past the bound, every way of building counted.
TEST(DebugEvalHostileTest, ValuesBuiltByOneRequestAreCapped) {
  const std::string refused = "values built by one request exceed 4096 bytes";
  const auto doubling = [](const std::string& start, const std::string& grow) {
    return Expr(R"({"do":[{"set":"x","value":)" + start + R"(},{"while":true,"do":{"set":"x","value":)" +
                grow + R"(}}]})");
  };
  // A single 4000-character string fits the 4096 bound, but two copies of it, or three iterations
  // of the same literal, do not.
  const std::string string_4000 = "\"" + std::string(4000, 'a') + "\"";
  struct Case {
    const char* name;
    std::string body;
    bool ok;
  };
  const Case cases[] = {
      {"string doubled by concat",
       doubling(R"("ab")", R"({"op":"concat","args":[{"var":"x"},{"var":"x"}]})"), false},
      {"array doubled", doubling("[1]", R"([{"var":"x"},{"var":"x"}])"), false},
      {"object doubled", doubling("{}", R"({"a":{"var":"x"},"b":{"var":"x"}})"), false},
      {"copies of a variable", Expr(R"({"do":[{"set":"x","value":)" + string_4000 +
                                    R"(},[{"var":"x"},{"var":"x"}]]})"),
       false},
      {"literal copied in a loop",
       Expr(R"({"while":true,"do":{"literal":)" + string_4000 + R"(},"max_iter":3})"), false},
      {"memory read as hex", Expr(R"({"mem":{"address":0,"size":3000,"format":"hex"}})"), false},
      {"memory read as bytes",
       Expr(R"({"mem":{"address":0,"size":300,"format":"bytes"}})"), false},
      {"variables returned", R"({"expr":1,"vars":{"x":)" + string_4000 + R"(},"return_vars":true})",
       false},
      {"one string within the bound, reply included",
       Expr("\"" + std::string(2000, 'a') + "\""), true},
      {"numbers cost nothing",
       Expr(R"({"do":[{"set":"i","value":0},{"while":{"op":"lt","args":[{"var":"i"},10000]},
                 "do":{"set":"i","value":{"op":"add","args":[{"var":"i"},1]}}}]})"),
       true},
  };
  DebugEvalLimits limits;
  limits.max_built_bytes = 4096;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeMachine fake;
    const Outcome o = Evaluate(c.body, fake.Hooks(), limits);
    EXPECT_EQ(o.ok, c.ok) << o.error;
    if (!c.ok) {
      EXPECT_EQ(o.error, refused);
    }
  }
  // The bound every request has: a doubling string ends with the message, not with the
  // host's memory (given all the time it takes, so that the time limit cannot end it first).
  DebugEvalLimits defaults;
  defaults.time_limit = std::chrono::minutes(5);
  FakeMachine fake;
  const Outcome o = Evaluate(
      doubling(R"("ab")", R"({"op":"concat","args":[{"var":"x"},{"var":"x"}]})"), fake.Hooks(),
      defaults);
  EXPECT_EQ(o.error, "values built by one request exceed 268435456 bytes");
}

// The reply counts in the same bound as written, so that escaping cannot multiply what a request
// built: a NUL byte read as "ascii" is one character and six bytes of reply.
TEST(DebugEvalHostileTest, RepliesCountAsWrittenInTheBound) {
  DebugEvalLimits limits;
  limits.max_built_bytes = 8192;
  struct Case {
    const char* name;
    std::string expr;
    const char* error;  // null when it fits
  };
  const Case cases[] = {
      {"1200 NULs: 2400 built and 7202 written",
       R"({"mem":{"address":5000,"size":1200,"format":"ascii"}})",
       "values built by one request and its reply exceed 8192 bytes"},
      {"1200 letters: 2400 built and 1202 written",
       R"({"mem":{"address":5000,"size":1200,"format":"ascii"}})", nullptr},
      {"quotes and backslashes: two bytes each",
       R"({"literal":")" + std::string(4000, '\\') + R"("})", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeMachine fake;
    if (c.error == nullptr) {
      // The letters overwrite the NULs (unset addresses read 0) for the cases expected to fit.
      for (uint32_t a = 5000; a < 6200; ++a) fake.memory[a] = 'x';
    }
    const Outcome o = Evaluate(Expr(c.expr), fake.Hooks(), limits);
    EXPECT_EQ(o.ok, c.error == nullptr) << o.error;
    if (c.error != nullptr) {
      EXPECT_EQ(o.error, c.error);
    }
  }
}

// The body is parsed as far as it is kept: past the byte bound, past the nesting bound, or once
// the request is to stop, the parser ends at once, however much of the body is left.
TEST(DebugEvalHostileTest, TheParserStopsAtItsBounds) {
  DebugEvalLimits small;
  // A 4096-byte bound on what parsing keeps. 2001 numbers, a 5000-character string and 200 keys
  // each go past it, and the four-value literal stays within it.
  small.max_request_bytes = 4096;
  const std::string refused = "request values exceed 4096 bytes";
  struct Case {
    const char* name;
    std::string body;
    const char* error;  // null when it parses
  };
  std::string flat = "[0";
  for (int i = 0; i < 2000; ++i) flat += ",0";
  flat += "]";
  const Case cases[] = {
      {"many small numbers", Expr(R"({"literal":)" + flat + "}"), refused.c_str()},
      {"a long string", Expr('"' + std::string(5000, 'a') + '"'), refused.c_str()},
      {"many keys", R"({"expr":1,"x":{)" + [] {
         std::string members;
         for (int i = 0; i < 200; ++i) members += (i ? ",\"" : "\"") + std::to_string(i) + "\":0";
         return members;
       }() + "}}",
       refused.c_str()},
      {"a small request", Expr(R"({"literal":[0,0,0,"abc"]})"), nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DebugEvalRequest request(small);
    std::string error;
    EXPECT_EQ(request.Parse(c.body, error), c.error == nullptr) << error;
    if (c.error != nullptr) {
      EXPECT_EQ(error, c.error);
    }
  }
  // A body of many numbers stops within what it may keep, before the parser has read much of it.
  std::string huge = R"({"expr":{"literal":[)";
  while (huge.size() < (16u << 20)) huge += "0,0,0,0,0,0,0,0,";
  huge += "0]}}";
  size_t looks = 0;
  DebugEvalLimits counting;
  counting.max_request_bytes = 1u << 20;
  // The hook only counts the times the parser looks at it and never asks for a stop.
  counting.stop = [&looks] {
    ++looks;
    return false;
  };
  DebugEvalRequest request(counting);
  std::string error;
  EXPECT_FALSE(request.Parse(huge, error));
  EXPECT_EQ(error, "request values exceed 1048576 bytes");
  // Taking each look to stand for up to 4096 parsed values, the values parsed must stay below what
  // 1 MiB holds at sizeof(json) each.
  EXPECT_LT(looks * 4096, (1u << 20) / sizeof(json)) << "values parsed before the stop";
  // The stop flag ends a parse and an evaluation.
  DebugEvalLimits stopped;
  // A flag that is always set ends parsing and evaluation with kDebugEvalStopped.
  stopped.stop = [] { return true; };
  DebugEvalRequest parse(stopped);
  EXPECT_FALSE(parse.Parse(huge, error));
  EXPECT_EQ(error, kDebugEvalStopped);
  FakeMachine fake;
  const Outcome o = Evaluate(Expr("1"), fake.Hooks(), stopped);
  EXPECT_EQ(o.error, kDebugEvalStopped);
}

// Writing a reply of many megabytes looks at the stop flag as it goes, once a mebibyte or so,
// and ends where it sees it set, however much of the reply is left.
TEST(DebugEvalHostileTest, WritingAReplyEndsAtTheStopFlag) {
  // A kilobyte of text doubled into 2 MiB, four times over: 8 MiB as written.
  std::string doubling;
  // Eleven doublings turn 1024 characters into 2 MiB (1024 × 2^11), and the final array holds four
  // copies.
  for (int i = 0; i < 11; ++i) {
    doubling += R"({"set":"a","value":{"op":"concat","args":[{"var":"a"},{"var":"a"}]}},)";
  }
  const std::string body = R"({"vars":{"a":{"literal":")" + std::string(1024, 'x') +
                           R"("}},"expr":{"do":[)" + doubling +
                           R"([{"var":"a"},{"var":"a"},{"var":"a"},{"var":"a"}]]}})";
  FakeMachine fake;
  size_t looks = 0;
  size_t stop_from = 0;  // the look from which on the request is to stop; 0 for none
  DebugEvalLimits limits;
  limits.time_limit = std::chrono::minutes(1);
  // Nothing stops and nothing is counted while stop_from is 0. SIZE_MAX counts the looks without
  // ever stopping.
  limits.stop = [&] { return stop_from != 0 && ++looks >= stop_from; };
  // Parsed and evaluated with the flag clear; the looks of the writing alone are counted.
  const auto written = [&](size_t stop_at_look, std::string& text, std::string& error) {
    DebugEvalRequest request(limits);
    stop_from = 0;
    EXPECT_TRUE(request.Parse(body, error) && request.Evaluate(fake.Hooks(), error)) << error;
    looks = 0;
    stop_from = stop_at_look == 0 ? SIZE_MAX : stop_at_look;
    return request.Write(text, error);
  };
  std::string text;
  std::string error;
  ASSERT_TRUE(written(0, text, error)) << error;
  EXPECT_GT(text.size(), 4 * (2u << 20));
  const size_t looks_while_writing = looks;
  // At least one look per MiB written.
  EXPECT_GE(looks_while_writing, text.size() >> 20) << "the flag was not looked at as it wrote";
  // Stopping at the first look, at the middle one and at the last, each must leave the text
  // untouched and end at exactly that look.
  for (const size_t stop_at : {size_t{1}, looks_while_writing / 2, looks_while_writing}) {
    SCOPED_TRACE("stop at look " + std::to_string(stop_at));
    std::string untouched = "untouched";
    EXPECT_FALSE(written(stop_at, untouched, error));
    EXPECT_EQ(error, kDebugEvalStopped);
    EXPECT_EQ(untouched, "untouched");
    EXPECT_EQ(looks, stop_at) << "the writing went on past the flag";
  }
}

TEST(DebugEvalHostileTest, RepliesAreValidJsonWhateverTheText) {
  FakeMachine fake;
  fake.memory = {{0, 'A'}, {1, 0x80}, {2, 0xFF}, {3, 0x00}, {4, '"'}};
  // Guest bytes come back as the characters of the same number, one character per byte.
  const Outcome ascii =
      Evaluate(Expr(R"({"mem":{"address":0,"size":5,"format":"ascii"}})"), fake.Hooks());
  ASSERT_TRUE(ascii.ok) << ascii.error;
  // 80h becomes U+0080 (C2 80) and FFh becomes U+00FF (C3 BF), while the NUL and the quote stay
  // single characters, so len gives 5.
  EXPECT_EQ(ascii.reply["value"], json(std::string("A\xC2\x80\xC3\xBF") + '\0' + "\""));
  const Outcome length =
      Evaluate(Expr(R"({"op":"len","args":[{"mem":{"address":0,"size":5,"format":"ascii"}}]})"),
               fake.Hooks());
  EXPECT_EQ(length.reply["value"], 5);
  // A callback's text that is not UTF-8 is written with replacement characters.
  const Outcome symbol =
      Evaluate(R"({"expr":1,"vars":{"n":{"state":"name"}},"return_vars":true})", fake.Hooks());
  ASSERT_TRUE(symbol.ok) << symbol.error;
  // Each of the two bytes that are not UTF-8 becomes U+FFFD (EF BF BD), and the valid "z" is kept.
  EXPECT_EQ(symbol.reply["vars"]["n"], "\xEF\xBF\xBD\xEF\xBF\xBDz");
  // Error texts that echo the request stay text (Run checks that they are valid UTF-8).
  EXPECT_EQ(Evaluate(Expr(R"({"var":"zählér\n"})"), fake.Hooks()).error,
            "undefined variable: zählér\n");
  // Lower-casing touches only ASCII letters, so "ÄDD" becomes "Ädd".
  EXPECT_EQ(Evaluate(Expr(R"({"op":"ÄDD","args":[]})"), fake.Hooks()).error, "unsupported op: Ädd");
}

}  // namespace
}  // namespace quarnix::frontend::gui
