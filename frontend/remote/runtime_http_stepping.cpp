// The operations that work on the paused machine on the GUI thread: stepping until instructions
// have retired, running until a condition holds, and evaluating debugger expressions. The runs
// hold the machine lock and the GUI thread throughout, so each is bounded in wall-clock time and
// ends when the front end begins to shut down; the reply then says so and where it stopped.

#include <algorithm>
#include <array>
#include <chrono>
#include <set>
#include <string_view>

#include "frontend/remote/debug_eval.h"
#include "frontend/remote/debug_eval_machine.h"
#include "frontend/remote/runtime_http_env.h"
#include "frontend/remote/runtime_http_json.h"

namespace quarnix::frontend::gui {

namespace {

using Clock = std::chrono::steady_clock;
using machine::kRegCs;
using machine::kRegIp;
using machine::Machine;

constexpr uint32_t kLinearMask = 0xFFFFFF;
// Ticks between two looks at the clock and the shutdown flag.
constexpr uint64_t kTicksPerLook = 256;
constexpr size_t kMaxWatchBytes = 64;

uint8_t ByteAt(const Machine& m, uint32_t address) {
  return static_cast<uint8_t>(m.ReadMemory(address));
}

// Ends a run early. Looked at once every kTicksPerLook ticks: at the deadline, or once the
// front end shuts down, Stop names the reason.
class RunBound {
 public:
  explicit RunBound(const RuntimeHttpEnv& env)
      : env_(env), deadline_(Clock::now() + env.limits.run_time_limit) {}

  // Null while the run may go on, else "deadline" or "shutdown".
  const char* Stop() {
    if (++ticks_ % kTicksPerLook != 0) return nullptr;
    if (env_.ShuttingDown()) return "shutdown";
    if (Clock::now() >= deadline_) return "deadline";
    return nullptr;
  }

 private:
  const RuntimeHttpEnv& env_;
  const Clock::time_point deadline_;
  uint64_t ticks_ = 0;
};

// The refusals of the runs and of evaluation; null when the machine may be used.
const char* RunRefusal(const RuntimeHttpEnv& env) {
  if (!env.context.machine_ready->load()) return kMachineNotReady;
  if (!env.context.paused->load()) return kMachineMustBePaused;
  return nullptr;
}

bool StepRetired(const RuntimeHttpEnv& env, uint64_t count, uint64_t max_ticks_per_step,
                 std::string& json_out, std::string& error_out) {
  if (const char* refusal = RunRefusal(env)) {
    error_out = refusal;
    return false;
  }
  Machine& m = *env.context.machine;
  RunBound bound(env);
  const char* stop_reason = "count";
  uint64_t retired = 0;
  uint64_t ticks = 0;
  while (retired < count) {
    const uint64_t before = m.GetCPUState().instruction_seq;
    bool stopped = false;
    for (uint64_t spent = 0;; ++spent) {
      if (spent >= max_ticks_per_step) {
        stop_reason = "max_ticks_per_step";
        stopped = true;
        break;
      }
      if (const char* early = bound.Stop()) {
        stop_reason = early;
        stopped = true;
        break;
      }
      m.RunTicks(1);
      ++ticks;
      if (m.GetCPUState().instruction_seq != before) break;
    }
    if (stopped) break;
    ++retired;
  }
  const core::CPUState s = m.GetCPUState();
  json_out = JsonText()
                 .Object()
                 .Bool("ok", true)
                 .Bool("completed", retired == count)
                 .Num("retired_requested", count)
                 .Num("retired_completed", retired)
                 .Num("ticks", ticks)
                 .Num("instruction_seq", s.instruction_seq)
                 .Plain("stop_reason", stop_reason)
                 .Hex24("final_phys", machine::LinearCsIp(m))
                 .Hex4("cs", static_cast<uint16_t>(m.GetRegister(kRegCs)))
                 .Hex4("ip", static_cast<uint16_t>(m.GetRegister(kRegIp)))
                 .Object("last")
                 .Hex4("cs", s.last_cs)
                 .Hex4("ip", s.last_ip)
                 .Hex2("opcode", s.last_opcode)
                 .End()
                 .End()
                 .Take();
  return true;
}

// The conditions of a run-until that are tested at a position, before its instruction runs.
const char* MatchBeforeTick(const Machine& m, const core::HttpDebugRunUntilRequest& r,
                            const std::set<uint32_t>* breakpoints, uint32_t next) {
  if (r.has_address && next == (r.address & kLinearMask)) return "address";
  if (r.has_cs_ip && m.GetRegister(kRegCs) == r.cs && m.GetRegister(kRegIp) == r.ip) {
    return "cs_ip";
  }
  if (r.break_on_breakpoint && breakpoints != nullptr && breakpoints->count(next) != 0) {
    return "breakpoint";
  }
  if (r.has_opcode && ByteAt(m, next) == r.opcode) return "opcode";
  return nullptr;
}

bool RunUntil(const RuntimeHttpEnv& env, const core::HttpDebugRunUntilRequest& r,
              std::string& json_out, std::string& error_out) {
  if (const char* refusal = RunRefusal(env)) {
    error_out = refusal;
    return false;
  }
  Machine& m = *env.context.machine;
  // The breakpoint set changes only on the GUI thread, this one.
  const std::set<uint32_t>* breakpoints = env.context.breakpoints;
  // The route lets no watch past 64 bytes through; a longer one is cut to what is kept.
  const uint32_t watch_size =
      r.has_memory_watch ? std::min<uint32_t>(r.memory_size, kMaxWatchBytes) : 0;
  std::array<uint8_t, kMaxWatchBytes> watched{};
  for (uint32_t k = 0; k < watch_size; ++k) watched[k] = ByteAt(m, r.memory_address + k);
  const bool started_protected = m.GetCpuProtectedMode();
  const core::CPUState baseline = m.GetCPUState();

  RunBound bound(env);
  const char* reason = "max_steps";
  bool matched = false;
  uint64_t steps = 0;
  while (steps < r.max_steps) {
    if (const char* hit = MatchBeforeTick(m, r, breakpoints, machine::LinearCsIp(m))) {
      reason = hit;
      matched = true;
      break;
    }
    if (const char* early = bound.Stop()) {
      reason = early;
      break;
    }
    m.RunTicks(1);
    const core::CPUState s = m.GetCPUState();
    const char* hit = nullptr;
    for (uint32_t k = 0; k < watch_size && hit == nullptr; ++k) {
      if (ByteAt(m, r.memory_address + k) != watched[k]) hit = "memory_change";
    }
    if (hit == nullptr && r.has_irq_vector && s.irq_count > baseline.irq_count &&
        s.last_irq == r.irq_vector) {
      hit = "irq_vector";
    }
    if (hit == nullptr && r.has_int_vector && s.sw_int_count > baseline.sw_int_count &&
        s.last_sw_int_vector == r.int_vector) {
      hit = "int_vector";
    }
    if (hit == nullptr && r.has_int_return_vector &&
        s.last_sw_int_return_seq > baseline.last_sw_int_return_seq &&
        s.last_sw_int_return_vector == r.int_return_vector) {
      hit = "int_return_vector";
    }
    if (hit == nullptr &&
        (r.break_on_protected_mode_enter || r.break_on_protected_mode_leave)) {
      const bool now_protected = m.GetCpuProtectedMode();
      if (!started_protected && now_protected && r.break_on_protected_mode_enter) {
        hit = "protected_mode_enter";
      } else if (started_protected && !now_protected && r.break_on_protected_mode_leave) {
        hit = "protected_mode_leave";
      }
    }
    if (hit != nullptr) {  // the tick that made it true is not counted
      reason = hit;
      matched = true;
      break;
    }
    ++steps;
  }

  // Where the run ended may itself be what was asked for.
  const uint32_t next = machine::LinearCsIp(m);
  const auto final_match = [&](bool holds, const char* name) {
    if (!holds) return;
    matched = true;
    if (std::string_view(reason) == "max_steps") reason = name;
  };
  final_match(r.has_opcode && ByteAt(m, next) == r.opcode, "opcode");
  final_match(r.has_address && next == (r.address & kLinearMask), "address");
  final_match(r.has_cs_ip && m.GetRegister(kRegCs) == r.cs && m.GetRegister(kRegIp) == r.ip,
              "cs_ip");

  json_out = JsonText()
                 .Object()
                 .Bool("ok", true)
                 .Bool("matched", matched)
                 .Hex24("target_address", r.address)
                 .Hex24("final_phys", next)
                 .Num("steps", steps)
                 .Plain("stop_reason", reason)
                 .End()
                 .Take();
  return true;
}

}  // namespace

Server::DebugStepRetiredHandler MakeDebugStepRetiredHandler(const RuntimeHttpEnv& env) {
  return [env](uint64_t count, uint64_t max_ticks_per_step, std::string& json_out,
               std::string& error_out) {
    return RunGuiTask(
        env,
        [&] { return StepRetired(env, count, max_ticks_per_step, json_out, error_out); },
        error_out);
  };
}

Server::DebugRunUntilHandler MakeDebugRunUntilHandler(const RuntimeHttpEnv& env) {
  return [env](const core::HttpDebugRunUntilRequest& request, std::string& json_out,
               std::string& error_out) {
    return RunGuiTask(env, [&] { return RunUntil(env, request, json_out, error_out); },
                      error_out);
  };
}

// The body is parsed and the reply written on the worker; the GUI thread holds the machine for
// the evaluation alone. The request keeps its waiting place from the parse to the reply, so that
// at most as many bodies are parsed at once as requests may wait. Once the front end shuts
// down, each step ends at its next look and the request is answered 503: no reply is begun
// from then on, so that the end of the program waits neither for an evaluation nor for the
// writing of its reply (hundreds of megabytes, perhaps).
Server::DebugEvalHandler MakeDebugEvalHandler(const RuntimeHttpEnv& env) {
  return [env](const std::string& body) {
    constexpr int kServiceUnavailable = 503;
    core::HttpDebugEvalResult result;
    const auto fail = [&result](int status, std::string error) {
      result.status = status;
      result.error = std::move(error);
      return result;
    };
    const auto shut_down = [&] { return fail(kServiceUnavailable, kShuttingDown); };
    if (env.ShuttingDown()) return shut_down();
    const RequestPlace place(env);
    if (!place.taken()) return fail(409, kTooManyWaiting);
    // Looked at once more on the GUI thread; here they spare a parse that would be refused.
    if (const char* refusal = RunRefusal(env)) return fail(409, refusal);
    DebugEvalLimits limits = env.limits.eval;
    limits.stop = [&env] { return env.ShuttingDown(); };
    DebugEvalRequest request(limits);
    std::string error;
    const auto evaluation_failed = [&] {
      return env.ShuttingDown() ? shut_down() : fail(400, std::move(error));
    };
    if (!request.Parse(body, error)) return evaluation_failed();
    int status = 200;
    const auto work = [&] {
      if (const char* refusal = RunRefusal(env)) {
        status = 409;
        return Fail(error, refusal);
      }
      const DebugEvalHooks hooks = MachineDebugEvalHooks(*env.context.machine);
      status = 400;
      return request.Evaluate(hooks, error);
    };
    std::string refusal;
    if (!RunGuiTask(env, work, refusal)) {
      if (refusal == kShuttingDown) return shut_down();
      if (!refusal.empty()) return fail(409, std::move(refusal));
      if (status == 409) return fail(409, std::move(error));
      return evaluation_failed();
    }
    if (!request.Write(result.json, error)) return evaluation_failed();
    if (env.ShuttingDown()) {
      result.json.clear();
      return shut_down();
    }
    result.status = 200;
    return result;
  };
}

}  // namespace quarnix::frontend::gui
