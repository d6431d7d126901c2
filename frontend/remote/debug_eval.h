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
#include <memory>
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
// made (strings by their length, arrays and objects by their members), and of its reply as
// written (every escape counted): a value doubled in a loop, or a string of control characters
// that escaping makes six times longer, would otherwise exhaust the host's memory well within
// the time limit.
inline constexpr uint64_t kDebugEvalMaxBuiltBytes = 256u << 20;
// Host bytes that the parsed body may take (every value with its storage, every string and key
// with its characters): as much as the largest body the server accepts. The parser stops when
// it would take more, so a body of small numbers cannot take many times its own size.
inline constexpr uint64_t kDebugEvalMaxRequestBytes = 100u << 20;
// Deepest nesting of arrays and objects in a request or in any value the evaluation builds.
// Copying and writing a JSON value recurse once per level, so this bounds the host stack; it
// leaves room for every expression the evaluation depth limit of 256 admits (up to two JSON
// levels per evaluation level). The parser stops at the first level beyond it.
inline constexpr int kDebugEvalMaxNesting = 600;

struct DebugEvalLimits {
  std::chrono::nanoseconds time_limit = kDebugEvalTimeLimit;
  // Bytes that all "mem" forms of one request may read together.
  uint64_t max_read_bytes = kDebugEvalMaxReadBytes;
  uint64_t max_built_bytes = kDebugEvalMaxBuiltBytes;
  uint64_t max_request_bytes = kDebugEvalMaxRequestBytes;
  // True once the request is to end at once (the program is shutting down). Parsing,
  // evaluation and the writing of the reply look at it as they go and then fail with
  // kDebugEvalStopped. May be empty.
  std::function<bool()> stop;
};

inline constexpr const char kDebugEvalStopped[] = "evaluation stopped";

// One request in three steps, so that only the evaluation needs the machine: Parse and Write
// may run on any thread, Evaluate runs where the hooks may be called (with the machine lock
// held) and is the only step the time limit bounds. Each step needs the one before it to have
// succeeded. Whatever the request built is freed by the destructor, on the thread that
// destroys it.
class DebugEvalRequest {
 public:
  explicit DebugEvalRequest(DebugEvalLimits limits = {});
  ~DebugEvalRequest();
  DebugEvalRequest(const DebugEvalRequest&) = delete;
  DebugEvalRequest& operator=(const DebugEvalRequest&) = delete;

  // Parses the body (strict JSON, one object); false with "invalid json body", "request nested
  // deeper than 600 levels", "request values exceed 104857600 bytes" or kDebugEvalStopped.
  bool Parse(const std::string& body, std::string& error);
  // Checks the request's keys and evaluates it; false with the first failure's message.
  bool Evaluate(const DebugEvalHooks& hooks, std::string& error);
  // The compact reply: true with it in json_out, or false (json_out untouched) when the reply
  // as written would pass what the request may still build, or with kDebugEvalStopped.
  bool Write(std::string& json_out, std::string& error);

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// The three steps in one call: true with the compact reply in json_out, or false with one
// message in error_out (json_out is then left as it was). Every reply is valid JSON: guest bytes
// of 80h and above read as "ascii" become the characters of the same number (U+0080 to U+00FF),
// and any other string that is not valid UTF-8 is written with U+FFFD in its place. Memory
// exhaustion is the only exception that leaves it.
bool EvaluateDebugEvalRequest(const std::string& body, const DebugEvalHooks& hooks,
                              std::string& json_out, std::string& error_out,
                              const DebugEvalLimits& limits = {});

}  // namespace quarnix::frontend::gui
