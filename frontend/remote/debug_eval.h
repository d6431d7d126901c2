#pragma once

// The debugger's expression evaluator: a client posts one JSON request holding an expression
// (arithmetic and logic over registers, flags, machine state and guest memory, with variables,
// conditionals and loops), limits and initial variables; the evaluator answers with one JSON
// reply. It knows nothing of the machine: every machine access goes through DebugEvalHooks, so
// it runs against callbacks of the caller's choosing. The expression language is described in
// docs/debug_eval.md.

#include <chrono>
#include <cstdint>
#include <functional>
#include <nlohmann/json_fwd.hpp>
#include <string>

namespace quarnix::frontend::gui {

// The two ways into the machine. Either may be empty; then only the forms that need it fail.
// The caller keeps the record alive for the call; the evaluator neither copies nor stores it.
struct DebugEvalHooks {
  // kind is "reg", "flag", "seg_base" or "state", name is lower case. True with the value, or
  // false with the error text, which the reply passes on unchanged.
  std::function<bool(const std::string& kind, const std::string& name, nlohmann::json& value,
                     std::string& error)>
      symbol_reader;
  // One byte of guest memory; called once per byte, in ascending address order.
  std::function<bool(uint32_t address, uint8_t& value, std::string& error)> memory_reader;
};

// Bounds of one request beside the client's own max_ops and max_bytes. The evaluation holds the
// machine lock, so a request may neither run long nor read memory without end.
inline constexpr std::chrono::milliseconds kDebugEvalTimeLimit{2000};
inline constexpr uint64_t kDebugEvalMaxReadBytes = 16u << 20;
// Bytes of the strings, arrays and objects that one request may build, counted as they are
// made (strings by their length, arrays and objects by their members): a value doubled in a
// loop would otherwise exhaust the host's memory well within the time limit.
inline constexpr uint64_t kDebugEvalMaxBuiltBytes = 256u << 20;
// Deepest nesting of arrays and objects in a request or in any value the evaluation builds.
// Copying and writing a JSON value recurse once per level, so this bounds the host stack; it
// leaves room for every expression the evaluation depth limit of 256 admits (up to two JSON
// levels per evaluation level).
inline constexpr int kDebugEvalMaxNesting = 600;

struct DebugEvalLimits {
  std::chrono::nanoseconds time_limit = kDebugEvalTimeLimit;
  // Bytes that all "mem" forms of one request may read together.
  uint64_t max_read_bytes = kDebugEvalMaxReadBytes;
  uint64_t max_built_bytes = kDebugEvalMaxBuiltBytes;
};

// Evaluates the request `body`. True with the compact reply in json_out, or false with one
// message in error_out (json_out is then left as it was). Every reply is valid JSON: guest bytes
// of 80h and above read as "ascii" become the characters of the same number (U+0080 to U+00FF),
// and any other string that is not valid UTF-8 is written with U+FFFD in its place. Memory
// exhaustion is the only exception that leaves it.
bool EvaluateDebugEvalRequest(const std::string& body, const DebugEvalHooks& hooks,
                              std::string& json_out, std::string& error_out,
                              const DebugEvalLimits& limits = {});

}  // namespace quarnix::frontend::gui
