// The route table of the control API: each route's parameter checks, the handler it calls and
// the reply envelope around the handler's result.

#include <cstdint>
#include <limits>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "http_control/http_api_index.h"
#include "http_control/http_control_impl.h"
#include "http_control/http_reply.h"

namespace quarnix::core {

namespace {

using http::ParamState;
using http::ReadNumber;
using http::RequestParams;
using httplib::Request;
using httplib::Response;

// Statuses the routes answer with; the 409 answer carries any handler failure, whatever its cause.
constexpr int kOk = 200;
constexpr int kAccepted = 202;
constexpr int kBadRequest = 400;
constexpr int kForbidden = 403;
constexpr int kConflict = 409;
constexpr int kPayloadTooLarge = 413;
constexpr int kNotImplemented = 501;

// The bodies a successful handler's empty result is replaced with, so every success still carries
// JSON.
constexpr const char* kOkBody = "{\"ok\":true}";
constexpr const char* kAcceptedBody = "{\"ok\":true,\"accepted\":true}";

// An upper bound that lets every uint64_t through ReadNumber's range test, for parameters whose
// meaning only the handler can judge.
constexpr uint64_t kAnyNumber = std::numeric_limits<uint64_t>::max();
constexpr uint64_t kAddressSpace = uint64_t{1} << 32;  // linear addresses of the debug routes
constexpr uint64_t kMax24BitAddress = 0xFFFFFF;        // the 80286's physical address space
// Caps both the count of dbg/step-retired and the max_steps of dbg/run-until.
constexpr uint64_t kMaxRunSteps = 100'000'000;
// A read batch: what its 32 reads need with room to spare for white space (a larger body is
// refused before it is parsed), and an object holding an array of objects, nothing deeper.
constexpr size_t kMaxReadBatchBodyBytes = 8192;
// The parse callback counts depth from 0 for the outermost value: the body object opens at depth
// 0, "reads" at 1 and each entry object at 2, so a container opening at depth 3 or more is
// refused.
constexpr int kMaxReadBatchNesting = 3;
// Must name the same number as kMaxReadBatchBodyBytes, since the text is written out rather than
// built from it.
constexpr const char* kReadBatchTooLarge = "read batch body over 8192 bytes";

// Returns void so that a route can end with `return BadRequest(...)` at each check it fails.
void BadRequest(Response& res, const char* text) {
  http::SetJson(res, kBadRequest, http::ErrorJson(text));
}

// The 501 answer for a route whose handler slot is empty, e.g. "hdd read handler not configured".
void NotConfigured(Response& res, const char* name) {
  http::SetJson(res, kNotImplemented,
                http::ErrorJson(std::string(name) + " handler not configured"));
}

// Turns a handler's outcome into the reply: failure is 409 with `error` as the JSON error text;
// success sends `json` with `success_status`, or the fixed body when the handler left `json`
// empty.
void AnswerResult(Response& res, bool ok, std::string json, const std::string& error,
                  int success_status) {
  if (!ok) return http::SetJson(res, kConflict, http::ErrorJson(error));
  // Example: an empty result with success_status 202 sends {"ok":true,"accepted":true}; with 200
  // it sends {"ok":true}.
  if (json.empty()) json = success_status == kAccepted ? kAcceptedBody : kOkBody;
  http::SetJson(res, success_status, std::move(json));
}

// An optional number: false when it is given and is not a number from `min` to `max`.
bool OptionalNumber(const RequestParams& params, const char* name, uint64_t min, uint64_t max,
                    uint64_t* value) {
  // An absent parameter passes, so each caller sets `*value` to its default before the call; only
  // kInvalid fails.
  return ReadNumber(params, name, min, max, value) != ParamState::kInvalid;
}

// The `drive` parameter: the first hard disk when absent.
bool ReadDrive(const RequestParams& params, uint8_t* drive) {
  *drive = 0;
  // With no "drive" the result stays 0; a given one is accepted only if ParseDriveIndex accepts
  // it.
  const std::string* text = params.Find("drive");
  return text == nullptr || http::ParseDriveIndex(*text, drive);
}

// An optional text parameter limited to `allowed`; `*value` keeps its default when absent.
bool OptionalChoice(const RequestParams& params, const char* name,
                    std::initializer_list<const char*> allowed, std::string* value) {
  // Absence is not an error: the caller's preset value, such as "hex", is what the handler gets.
  const std::string* text = params.Find(name);
  if (text == nullptr) return true;
  // The comparison is exact and case-sensitive, so "HEX" is refused where "hex" is accepted.
  for (const char* choice : allowed) {
    if (*text == choice) {
      *value = *text;
      return true;
    }
  }
  return false;
}

// The fallback is used only when the parameter is absent; a parameter given with an empty value is
// passed as it is.
std::string TextOr(const RequestParams& params, const char* name, const char* fallback) {
  const std::string* text = params.Find(name);
  return text != nullptr ? *text : std::string(fallback);
}

}  // namespace

// Calls a handler that fills a JSON result and an error text: the slot is read through Copy once
// per request, the copy is called with the route's values followed by the two output strings, and
// AnswerResult builds the reply.
template <class Handler, class... Values>
void HttpControlServer::Impl::Dispatch(Response& res, const Handler& slot, const char* name,
                                       int success_status, const Values&... values) {
  const Handler handler = Copy(slot);
  // An unset slot is answered with 501 before any value reaches a handler.
  if (!handler) return NotConfigured(res, name);
  std::string json, error;
  const bool ok = handler(values..., json, error);
  AnswerResult(res, ok, std::move(json), error, success_status);
}

// For handlers that report only an error: a JSON result is never taken from them, so success is
// always 202 with the fixed accepted body.
template <class Handler, class... Values>
void HttpControlServer::Impl::DispatchCommand(Response& res, const Handler& slot, const char* name,
                                              const Values&... values) {
  const Handler handler = Copy(slot);
  if (!handler) return NotConfigured(res, name);
  std::string error;
  const bool ok = handler(values..., error);
  AnswerResult(res, ok, std::string(), error, kAccepted);
}

// Wraps every route body: the request-source check runs first and a refusal ends the request with
// 403 before any parameter is parsed; only then are the query and form parameters built from the
// target, Content-Type and body.
httplib::Server::Handler HttpControlServer::Impl::Guarded(RouteBody body) {
  return [this, body = std::move(body)](const Request& req, Response& res) {
    if (const char* refusal = http::RefuseRequestSource(req, guard_policy)) {
      return http::SetJson(res, kForbidden, http::ErrorJson(refusal));
    }
    const RequestParams params(req.target, req.get_header_value("Content-Type"), req.body);
    body(req, res, params);
  };
}

// Registers every route under /api/v1/, each one wrapped by Guarded, so none can be reached
// without the request-source check.
void HttpControlServer::Impl::InstallRoutes() {
  const auto get = [this](const std::string& path, RouteBody body) {
    server.Get("/api/v1/" + path, Guarded(std::move(body)));
  };
  const auto post = [this](const std::string& path, RouteBody body) {
    server.Post("/api/v1/" + path, Guarded(std::move(body)));
  };
  // The text is computed once, when the routes are installed, and every request gets it with 200.
  const auto fixed_text = [](std::string text) -> RouteBody {
    return [text = std::move(text)](const Request&, Response& res, const RequestParams&) {
      http::SetJson(res, kOk, text);
    };
  };
  // A route with no parameters whose handler takes only the two output strings.
  const auto reply_only = [this](HttpControlServer::ReplyHandler Impl::*slot, const char* name,
                                 int success_status) -> RouteBody {
    // The lambda keeps a pointer to the member, not the handler, so `this->*slot` is read at each
    // request and sees a handler set after installation.
    return [this, slot, name, success_status](const Request&, Response& res, const RequestParams&) {
      Dispatch(res, this->*slot, name, success_status);
    };
  };
  // A trace read: "limit" from 1 to `max_limit`, 64 when absent.
  const auto limited_read = [this](HttpControlServer::LimitHandler Impl::*slot, const char* name,
                                   uint64_t max_limit) -> RouteBody {
    return
        [this, slot, name, max_limit](const Request&, Response& res, const RequestParams& params) {
          // The default when "limit" is absent; a given one outside 1 to max_limit is refused with
          // 400.
          uint64_t limit = 64;
          if (!OptionalNumber(params, "limit", 1, max_limit, &limit)) {
            return BadRequest(res, "invalid limit");
          }
          // The narrowing cannot cut the value, since each max_limit passed here is 256 or 512.
          Dispatch(res, this->*slot, name, kOk, static_cast<uint32_t>(limit));
        };
  };

  // 1-6: health, capabilities and the first namespace indexes.
  get("health", [this](const Request&, Response& res, const RequestParams&) {
    // Built by hand: only the running flag and the bound port vary.
    http::SetJson(res, kOk,
                  std::string("{\"ok\":true,\"running\":") + (running ? "true" : "false") +
                      ",\"port\":" + std::to_string(bound_port.load()) + "}");
  });
  get("capabilities", fixed_text(http::CapabilitiesJson()));
  get("frontend", fixed_text(http::NamespaceIndexJson("frontend")));
  get("dbg", fixed_text(http::NamespaceIndexJson("dbg")));
  get("trace", fixed_text(http::NamespaceIndexJson("trace")));
  get("dos", fixed_text(http::NamespaceIndexJson("dos")));

  // 7-17: drive A and the hard disks.
  get("floppy", reply_only(&Impl::floppy_info, "floppy info", kOk));
  post("floppy/attach", [this](const Request&, Response& res, const RequestParams& params) {
    const std::string* path = params.Find("path");
    // The path is required; no default file is attached.
    if (path == nullptr) return BadRequest(res, "missing path");
    // A host path ends at its first NUL: the file opened would not be the one named.
    if (path->find('\0') != std::string::npos) return BadRequest(res, "invalid path");
    // The drive is attached writable unless read_only is given and parses as true.
    bool read_only = false;
    const std::string* read_only_text = params.Find("read_only");
    if (read_only_text != nullptr && !http::ParseBoolParam(*read_only_text, &read_only)) {
      return BadRequest(res, "invalid read_only");
    }
    Dispatch(res, floppy_attach, "floppy attach", kAccepted, *path, read_only);
  });
  post("floppy/eject", reply_only(&Impl::floppy_eject, "floppy eject", kAccepted));
  get("hdd", fixed_text(http::NamespaceIndexJson("hdd")));
  get("hdd/info", [this](const Request&, Response& res, const RequestParams& params) {
    uint8_t drive = 0;
    if (!ReadDrive(params, &drive)) return BadRequest(res, "invalid drive");
    Dispatch(res, hdd_info, "hdd info", kOk, drive);
  });
  get("hdd/read", [this](const Request&, Response& res, const RequestParams& params) {
    uint8_t drive = 0;
    if (!ReadDrive(params, &drive)) return BadRequest(res, "invalid drive");
    // Presence is checked first because OptionalNumber lets an absent parameter pass.
    if (!params.Has("offset") || !params.Has("size")) {
      return BadRequest(res, "missing offset or size");
    }
    uint64_t offset = 0, size = 0;
    if (!OptionalNumber(params, "offset", 0, kAnyNumber, &offset)) {
      return BadRequest(res, "invalid offset");
    }
    // A size from 1 to 65536 fits the uint32_t the handler takes; the offset is passed on with any
    // value.
    if (!OptionalNumber(params, "size", 1, 65536, &size)) return BadRequest(res, "invalid size");
    std::string format = "hex";
    if (!OptionalChoice(params, "format", {"hex", "bytes"}, &format)) {
      return BadRequest(res, "unsupported format");
    }
    Dispatch(res, hdd_read, "hdd read", kOk, drive, offset, static_cast<uint32_t>(size), format);
  });
  post("hdd/write", [this](const Request& req, Response& res, const RequestParams& params) {
    uint8_t drive = 0;
    if (!ReadDrive(params, &drive)) return BadRequest(res, "invalid drive");
    if (!params.Has("offset")) return BadRequest(res, "missing offset");
    uint64_t offset = 0;
    if (!OptionalNumber(params, "offset", 0, kAnyNumber, &offset)) {
      return BadRequest(res, "invalid offset");
    }
    // A write needs at least one byte; the raw body, not a parameter, holds the data.
    if (req.body.empty()) return BadRequest(res, "empty request body");
    Dispatch(res, hdd_write, "hdd write", kAccepted, drive, offset, req.body);
  });
  get("hdd/fs/list", [this](const Request&, Response& res, const RequestParams& params) {
    uint8_t drive = 0;
    if (!ReadDrive(params, &drive)) return BadRequest(res, "invalid drive");
    // A listing without "path" lists "/".
    Dispatch(res, hdd_fs_list, "hdd fs list", kOk, drive, TextOr(params, "path", "/"));
  });
  get("hdd/fs/read", [this](const Request&, Response& res, const RequestParams& params) {
    uint8_t drive = 0;
    if (!ReadDrive(params, &drive)) return BadRequest(res, "invalid drive");
    const std::string* path = params.Find("path");
    // Unlike fs/list, reading a file has no default path.
    if (path == nullptr) return BadRequest(res, "missing path");
    std::string format = "text";
    if (!OptionalChoice(params, "format", {"text", "hex"}, &format)) {
      return BadRequest(res, "unsupported format");
    }
    Dispatch(res, hdd_fs_read, "hdd fs read", kOk, drive, *path, format);
  });
  get("hdd/fs/search", [this](const Request&, Response& res, const RequestParams& params) {
    uint8_t drive = 0;
    if (!ReadDrive(params, &drive)) return BadRequest(res, "invalid drive");
    const std::string* query = params.Find("query");
    if (query == nullptr) return BadRequest(res, "missing query");
    Dispatch(res, hdd_fs_search, "hdd fs search", kOk, drive, *query);
  });
  // Path and body are both required; the body is handed over as the file's contents.
  post("hdd/fs/write", [this](const Request& req, Response& res, const RequestParams& params) {
    uint8_t drive = 0;
    if (!ReadDrive(params, &drive)) return BadRequest(res, "invalid drive");
    const std::string* path = params.Find("path");
    if (path == nullptr) return BadRequest(res, "missing path");
    if (req.body.empty()) return BadRequest(res, "empty request body");
    Dispatch(res, hdd_fs_write, "hdd fs write", kAccepted, drive, *path, req.body);
  });

  // 18-20: more namespace indexes.
  get("cpu", fixed_text(http::NamespaceIndexJson("cpu")));
  get("memory", fixed_text(http::NamespaceIndexJson("memory")));
  get("gdb", fixed_text(http::NamespaceIndexJson("gdb")));

  // 21-26: debugger execution.
  const RouteBody step = [this](const Request&, Response& res, const RequestParams& params) {
    // One step when "count" is absent; no upper bound is set here.
    uint64_t count = 1;
    if (!OptionalNumber(params, "count", 1, kAnyNumber, &count)) {
      return BadRequest(res, "invalid count");
    }
    DispatchCommand(res, machine_step, "machine step", count);
  };
  const RouteBody toggle_breakpoint = [this](const Request&, Response& res,
                                             const RequestParams& params) {
    // A required 24-bit physical address, checked for presence first since OptionalNumber accepts
    // absence.
    if (!params.Has("address")) return BadRequest(res, "missing address");
    uint64_t address = 0;
    if (!OptionalNumber(params, "address", 0, kMax24BitAddress, &address)) {
      return BadRequest(res, "invalid address");
    }
    // Answers through Dispatch, not DispatchCommand, so a JSON result the handler fills is sent
    // with 202.
    Dispatch(res, breakpoint_toggle, "breakpoint", kAccepted, static_cast<uint32_t>(address));
  };
  post("dbg/step", step);
  post("dbg/step-retired", [this](const Request&, Response& res, const RequestParams& params) {
    // Defaults: one step, each allowed up to 100000 ticks.
    uint64_t count = 1, max_ticks = 100'000;
    if (!OptionalNumber(params, "count", 1, kMaxRunSteps, &count)) {
      return BadRequest(res, "invalid count");
    }
    if (!OptionalNumber(params, "max_ticks_per_step", 1, 10'000'000, &max_ticks)) {
      return BadRequest(res, "invalid max_ticks_per_step");
    }
    Dispatch(res, debug_step_retired, "debug step-retired", kOk, count, max_ticks);
  });
  post("dbg/eval", [this](const Request& req, Response& res, const RequestParams&) {
    // The handler parses the body itself, with bounds, and refuses one that is not JSON: a
    // whole parse here could not be cut short and would cost as much again.
    if (req.body.empty()) return BadRequest(res, "empty request body");
    // This handler takes the raw body and returns its own status, so it is called directly instead
    // of through Dispatch.
    const DebugEvalHandler handler = Copy(debug_eval);
    if (!handler) return NotConfigured(res, "debug eval");
    HttpDebugEvalResult result = handler(req.body);
    if (result.error.empty()) {
      if (result.json.empty()) result.json = kOkBody;
      // A status of 0 or less in the result means the default: 200 on success, 409 on an error.
      http::SetJson(res, result.status >= 1 ? result.status : kOk, std::move(result.json));
    } else {
      http::SetJson(res, result.status >= 1 ? result.status : kConflict,
                    http::ErrorJson(result.error));
    }
  });
  post("dbg/run-until", [this](const Request&, Response& res, const RequestParams& params) {
    HttpDebugRunUntilRequest request;
    uint64_t value = 0;
    // Reads an optional byte into `field` and sets `*given` only when the parameter is valid;
    // absence passes and leaves both alone. All calls share `value`.
    const auto byte_condition = [&](const char* name, uint8_t* field, bool* given) {
      const ParamState state = ReadNumber(params, name, 0, 0xFF, &value);
      if (state == ParamState::kValid) {
        *field = static_cast<uint8_t>(value);
        *given = true;
      }
      return state != ParamState::kInvalid;
    };

    // The three states are told apart: absent leaves has_address false, invalid refuses the
    // request.
    switch (ReadNumber(params, "address", 0, kMax24BitAddress, &value)) {
      case ParamState::kInvalid:
        return BadRequest(res, "invalid address");
      case ParamState::kValid:
        request.address = static_cast<uint32_t>(value);
        request.has_address = true;
        break;
      case ParamState::kAbsent:
        break;
    }
    if (!byte_condition("opcode", &request.opcode, &request.has_opcode)) {
      return BadRequest(res, "invalid opcode");
    }
    if (!byte_condition("irq_vector", &request.irq_vector, &request.has_irq_vector)) {
      return BadRequest(res, "invalid irq_vector");
    }
    if (!byte_condition("int_vector", &request.int_vector, &request.has_int_vector)) {
      return BadRequest(res, "invalid int_vector");
    }
    if (!byte_condition("int_return_vector", &request.int_return_vector,
                        &request.has_int_return_vector)) {
      return BadRequest(res, "invalid int_return_vector");
    }

    // cs and ip only count together: either one alone reads the other as kAbsent, which is not
    // kValid, so cs=0x1000 without ip is refused.
    if (params.Has("cs") || params.Has("ip")) {
      uint64_t cs = 0, ip = 0;
      if (ReadNumber(params, "cs", 0, 0xFFFF, &cs) != ParamState::kValid ||
          ReadNumber(params, "ip", 0, 0xFFFF, &ip) != ParamState::kValid) {
        return BadRequest(res, "invalid cs/ip");
      }
      request.cs = static_cast<uint16_t>(cs);
      request.ip = static_cast<uint16_t>(ip);
      request.has_cs_ip = true;
    }
    // The watch needs both fields, and its last byte must lie below 2^32: address 0xFFFFFFF0 with
    // size 16 ends exactly at 2^32 and passes; with size 17 it is refused.
    if (params.Has("memory_address") || params.Has("memory_size")) {
      uint64_t address = 0, size = 0;
      if (ReadNumber(params, "memory_address", 0, kAddressSpace - 1, &address) !=
              ParamState::kValid ||
          ReadNumber(params, "memory_size", 1, 64, &size) != ParamState::kValid ||
          address + size > kAddressSpace) {
        return BadRequest(res, "invalid memory watch");
      }
      request.memory_address = static_cast<uint32_t>(address);
      request.memory_size = static_cast<uint32_t>(size);
      request.has_memory_watch = true;
    }
    // Only a given and valid value changes break_on_breakpoint from its default.
    if (const std::string* text = params.Find("break_on_breakpoint");
        text != nullptr && !http::ParseBoolParam(*text, &request.break_on_breakpoint)) {
      return BadRequest(res, "invalid break_on_breakpoint");
    }
    // "enter" breaks only on entering protected mode, "leave" only on leaving it, and "change" on
    // both.
    if (const std::string* mode = params.Find("protected_mode"); mode != nullptr) {
      if (*mode != "enter" && *mode != "leave" && *mode != "change") {
        return BadRequest(res, "invalid protected_mode");
      }
      request.break_on_protected_mode_enter = *mode != "leave";
      request.break_on_protected_mode_leave = *mode != "enter";
    }
    // Keeps the request's own default for max_steps when absent; max_steps alone is not a
    // condition.
    if (!OptionalNumber(params, "max_steps", 1, kMaxRunSteps, &request.max_steps)) {
      return BadRequest(res, "invalid max_steps");
    }
    // A run with no condition is refused rather than left to run until max_steps.
    const bool has_condition =
        request.has_address || request.has_opcode || request.has_irq_vector ||
        request.has_int_vector || request.has_int_return_vector || request.has_cs_ip ||
        request.has_memory_watch || request.break_on_breakpoint ||
        request.break_on_protected_mode_enter || request.break_on_protected_mode_leave;
    // At least one stop condition is required.
    if (!has_condition) return BadRequest(res, "missing run-until condition");
    Dispatch(res, debug_run_until, "debug run-until", kOk, request);
  });
  post("dbg/breakpoint/toggle", toggle_breakpoint);
  get("dbg/breakpoint/toggle", toggle_breakpoint);

  // 27-36: the front end's screen, keyboard and mouse.
  post("frontend/font-mode", [this](const Request&, Response& res, const RequestParams& params) {
    const std::string* mode = params.Find("mode");
    // The mode text is passed on unchecked; the handler accepts or refuses it.
    if (mode == nullptr) return BadRequest(res, "missing mode");
    DispatchCommand(res, gui_font_mode, "GUI font mode", *mode);
  });
  get("frontend/getscreen", [this](const Request&, Response& res, const RequestParams& params) {
    // Defaults describe the whole 80x25 text screen from its top-left corner.
    uint64_t row_from = 0, rows = 25, col_from = 0, cols = 80;
    if (!OptionalNumber(params, "row_from", 0, kAnyNumber, &row_from)) {
      return BadRequest(res, "invalid row_from");
    }
    if (!OptionalNumber(params, "rows", 0, kAnyNumber, &rows)) {
      return BadRequest(res, "invalid rows");
    }
    if (!OptionalNumber(params, "col_from", 0, kAnyNumber, &col_from)) {
      return BadRequest(res, "invalid col_from");
    }
    if (!OptionalNumber(params, "cols", 0, kAnyNumber, &cols)) {
      return BadRequest(res, "invalid cols");
    }
    // The window must start on an 80x25 screen; whether it ends there is the handler's
    // question, as it knows the guest's current text geometry.
    if (rows < 1 || rows > 25 || cols < 1 || cols > 80 || row_from > 24 || col_from > 79) {
      return BadRequest(res, "invalid screen slice");
    }
    // The casts keep every value, since the test above holds each one to at most 80.
    Dispatch(res, frontend_screen, "frontend screen", kOk, static_cast<uint32_t>(row_from),
             static_cast<uint32_t>(rows), static_cast<uint32_t>(col_from),
             static_cast<uint32_t>(cols));
  });
  get("frontend/getscreenbitmap",
      [this](const Request&, Response& res, const RequestParams& params) {
        // The aliases are passed to the handler as given, without being folded into one name.
        std::string mode = "color";
        if (!OptionalChoice(params, "mode", {"color", "grayscale", "gray", "mono", "monochrome"},
                            &mode)) {
          return BadRequest(res, "unsupported bitmap mode");
        }
        const FrontendScreenBitmapHandler handler = Copy(frontend_screen_bitmap);
        // Called directly because its result is binary with a content type, not a JSON text.
        if (!handler) return NotConfigured(res, "frontend bitmap");
        std::string bytes, error, content_type;
        if (!handler(mode, bytes, error, content_type)) {
          return http::SetJson(res, kConflict, http::ErrorJson(error));
        }
        // A handler that names no type gets the generic binary type.
        if (content_type.empty()) content_type = "application/octet-stream";
        // The body is set by hand since SetJson would label the bytes as JSON.
        res.status = kOk;
        res.body = std::move(bytes);
        res.set_header("Content-Type", content_type);
      });
  get("frontend/vram", [this](const Request&, Response& res, const RequestParams& params) {
    // Defaults read 160 bytes from offset 0.
    uint64_t offset = 0, size = 160;
    if (!OptionalNumber(params, "offset", 0, kAnyNumber, &offset)) {
      return BadRequest(res, "invalid offset");
    }
    if (!OptionalNumber(params, "size", 0, kAnyNumber, &size)) {
      return BadRequest(res, "invalid size");
    }
    // The offset must lie below 2^32 and the size within 1 to 4096; the casts that follow keep
    // both values.
    if (size < 1 || size > 4096 || offset >= kAddressSpace) {
      return BadRequest(res, "invalid vram range");
    }
    Dispatch(res, frontend_vram, "frontend vram", kOk, static_cast<uint32_t>(offset),
             static_cast<uint32_t>(size));
  });
  post("frontend/sendinput", [this](const Request&, Response& res, const RequestParams& params) {
    // ascii is required; scancode defaults to 0, and keyup and raw accept only 0 or 1, passed on
    // as bools.
    if (!params.Has("ascii")) return BadRequest(res, "missing ascii");
    uint64_t ascii = 0, scancode = 0, keyup = 0, raw = 0;
    if (!OptionalNumber(params, "ascii", 0, 0xFF, &ascii)) return BadRequest(res, "invalid ascii");
    if (!OptionalNumber(params, "scancode", 0, 0xFF, &scancode)) {
      return BadRequest(res, "invalid scancode");
    }
    if (!OptionalNumber(params, "keyup", 0, 1, &keyup)) return BadRequest(res, "invalid keyup");
    if (!OptionalNumber(params, "raw", 0, 1, &raw)) return BadRequest(res, "invalid raw");
    DispatchCommand(res, frontend_send_input, "frontend sendinput", static_cast<uint8_t>(ascii),
                    static_cast<uint8_t>(scancode), keyup != 0, raw != 0);
  });
  post("frontend/sendmouse", [this](const Request&, Response& res, const RequestParams& params) {
    // The position is absolute and required; buttons is a 3-bit mask, 0 when absent.
    if (!params.Has("x") || !params.Has("y")) return BadRequest(res, "missing x or y");
    uint64_t x = 0, y = 0, buttons = 0;
    if (!OptionalNumber(params, "x", 0, 0xFFFF, &x)) return BadRequest(res, "invalid x");
    if (!OptionalNumber(params, "y", 0, 0xFFFF, &y)) return BadRequest(res, "invalid y");
    if (!OptionalNumber(params, "buttons", 0, 7, &buttons)) {
      return BadRequest(res, "invalid buttons");
    }
    DispatchCommand(res, frontend_send_mouse, "frontend mouse", static_cast<uint16_t>(x),
                    static_cast<uint16_t>(y), static_cast<uint8_t>(buttons));
  });
  post("frontend/sendmouse-relative",
       [this](const Request&, Response& res, const RequestParams& params) {
         const std::string* dx_text = params.Find("dx");
         const std::string* dy_text = params.Find("dy");
         // Both deltas are required and are parsed as signed numbers, which ReadNumber does not
         // read.
         if (dx_text == nullptr || dy_text == nullptr) return BadRequest(res, "missing dx or dy");
         int32_t dx = 0, dy = 0;
         if (!http::ParseInt32(*dx_text, &dx) || !http::ParseInt32(*dy_text, &dy)) {
           return BadRequest(res, "invalid dx or dy");
         }
         constexpr int32_t kMin = std::numeric_limits<int16_t>::min();
         constexpr int32_t kMax = std::numeric_limits<int16_t>::max();
         // The deltas must fit int16_t, the type the handler takes: 40000 is refused here rather
         // than cut by the cast.
         if (dx < kMin || dx > kMax || dy < kMin || dy > kMax) {
           return BadRequest(res, "dx or dy out of range");
         }
         uint64_t buttons = 0;
         // Whether buttons was given is passed on, so the handler can tell an absent mask from a
         // mask of 0.
         const ParamState buttons_state = ReadNumber(params, "buttons", 0, 7, &buttons);
         if (buttons_state == ParamState::kInvalid) return BadRequest(res, "invalid buttons");
         DispatchCommand(res, frontend_send_mouse_relative, "frontend relative mouse",
                         static_cast<int16_t>(dx), static_cast<int16_t>(dy),
                         buttons_state == ParamState::kValid, static_cast<uint8_t>(buttons));
       });
  get("frontend/mouse/state", reply_only(&Impl::frontend_mouse_state, "frontend mouse state", kOk));
  get("frontend/mouse/trace",
      limited_read(&Impl::frontend_mouse_trace, "frontend mouse trace", 256));
  // Clearing answers 202 with the fixed accepted body unless the handler fills a result.
  post("frontend/mouse/trace/clear",
       reply_only(&Impl::frontend_mouse_trace_clear, "frontend mouse trace clear", kAccepted));

  // 37-43: CPU and memory.
  post("cpu/target-mhz", [this](const Request&, Response& res, const RequestParams& params) {
    // The speed is required, in MHz, from 0 to 10000.
    const std::string* text = params.Find("value");
    if (text == nullptr) return BadRequest(res, "missing value");
    double mhz = 0;
    // Written so that not-a-number fails the range test too; 0 asks for the uncapped speed.
    if (!http::ParseWholeDouble(*text, &mhz) || !(mhz >= 0.0 && mhz <= 10'000.0)) {
      return BadRequest(res, "invalid value");
    }
    // A command: success is 202 with the accepted body.
    DispatchCommand(res, cpu_target_mhz, "cpu target mhz", mhz);
  });
  get("cpu/dbg/state", reply_only(&Impl::cpu_debug_state, "cpu debug state", kOk));
  get("cpu/dbg/context", reply_only(&Impl::cpu_debug_context, "cpu debug context", kOk));
  get("cpu/dbg/descriptors", [this](const Request&, Response& res, const RequestParams& params) {
    uint64_t selector = 0;
    // The selector is optional; the handler gets a flag saying whether it was given along with its
    // value, 0 when absent.
    const ParamState state = ReadNumber(params, "selector", 0, 0xFFFF, &selector);
    if (state == ParamState::kInvalid) return BadRequest(res, "invalid selector");
    Dispatch(res, cpu_debug_descriptors, "cpu debug descriptors", kOk, state == ParamState::kValid,
             static_cast<uint16_t>(selector));
  });
  get("memory/dbg/read", [this](const Request&, Response& res, const RequestParams& params) {
    // Address and size are both required, the size at most 4096 bytes.
    if (!params.Has("address") || !params.Has("size")) {
      return BadRequest(res, "missing address or size");
    }
    uint64_t address = 0, size = 0;
    if (!OptionalNumber(params, "address", 0, kAddressSpace - 1, &address)) {
      return BadRequest(res, "invalid address");
    }
    if (!OptionalNumber(params, "size", 1, 4096, &size)) return BadRequest(res, "invalid size");
    Dispatch(res, memory_debug_read, "memory debug read", kOk, static_cast<uint32_t>(address),
             static_cast<uint32_t>(size));
  });
  // Checks run from the cheapest on: empty body, size, parse with bounded depth, then the shape,
  // the count and each entry, and the handler is called only if every entry passes.
  post("memory/read-batch", [this](const Request& req, Response& res, const RequestParams&) {
    if (req.body.empty()) return BadRequest(res, "empty request body");
    // Refused with 413 before parsing, so no parse is ever spent on a larger body.
    if (req.body.size() > kMaxReadBatchBodyBytes) {
      return http::SetJson(res, kPayloadTooLarge, http::ErrorJson(kReadBatchTooLarge));
    }
    bool too_deep = false;
    // Only container openings are judged; a false return makes the parser discard that container,
    // and the sticky flag tells a too-deep body apart from one that is not JSON.
    const auto bounded = [&too_deep](int depth, nlohmann::json::parse_event_t event,
                                     nlohmann::json&) {
      if (event != nlohmann::json::parse_event_t::object_start &&
          event != nlohmann::json::parse_event_t::array_start) {
        return true;
      }
      too_deep = too_deep || depth >= kMaxReadBatchNesting;
      return !too_deep;
    };
    // With exceptions turned off the parser returns a discarded value on bad JSON instead of
    // throwing.
    const nlohmann::json body = nlohmann::json::parse(req.body, bounded, false);
    if (body.is_discarded()) return BadRequest(res, "invalid json body");
    if (too_deep) return BadRequest(res, "json nested too deep");
    // find is called only on an object; any other body gets end() and is refused below.
    const auto reads = body.is_object() ? body.find("reads") : body.end();
    if (!body.is_object() || reads == body.end() || !reads->is_array()) {
      return BadRequest(res, "missing reads array");
    }
    // From 1 to 32 reads per batch.
    if (reads->empty() || reads->size() > 32) return BadRequest(res, "invalid reads count");
    std::vector<HttpMemoryReadBatchEntry> entries;
    entries.reserve(reads->size());
    for (const nlohmann::json& read : *reads) {
      // is_number_unsigned accepts only non-negative integer literals, so -1 or 1.5 as an address
      // or size fails here.
      if (!read.is_object() || !read.contains("address") || !read.contains("size") ||
          !read["address"].is_number_unsigned() || !read["size"].is_number_unsigned()) {
        return BadRequest(res, "invalid read entry");
      }
      const uint64_t address = read["address"].get<uint64_t>();
      const uint64_t size = read["size"].get<uint64_t>();
      // The address must lie below 2^32 and the size from 1 to 4096.
      if (size < 1 || size > 4096 || address >= kAddressSpace) {
        return BadRequest(res, "invalid read range");
      }
      // The read must end at or below 2^32: address 0xFFFFF000 with size 4096 ends exactly there
      // and passes; 0xFFFFFFFF with size 2 is refused.
      if (address + size > kAddressSpace) return BadRequest(res, "address+size overflow");
      entries.push_back({static_cast<uint32_t>(address), static_cast<uint32_t>(size)});
    }
    Dispatch(res, memory_read_batch, "memory read batch", kOk, entries);
  });
  get("memory/dump", [this](const Request&, Response& res, const RequestParams& params) {
    // Both parameters are required; a dump reaches 65536 bytes where memory/dbg/read stops at
    // 4096.
    if (!params.Has("address") || !params.Has("size")) {
      return BadRequest(res, "missing address or size");
    }
    uint64_t address = 0, size = 0;
    if (!OptionalNumber(params, "address", 0, kAddressSpace - 1, &address)) {
      return BadRequest(res, "invalid address");
    }
    if (!OptionalNumber(params, "size", 1, 65536, &size)) return BadRequest(res, "invalid size");
    // No sum can overflow: the address is below 2^32 and the size at most 65536.
    if (address + size > kAddressSpace) return BadRequest(res, "address+size overflow");
    std::string format = "hex";
    // Only "hex" is accepted; the format is checked but is not passed to the handler.
    if (!OptionalChoice(params, "format", {"hex"}, &format)) {
      return BadRequest(res, "unsupported format");
    }
    Dispatch(res, memory_dump, "memory dump", kOk, static_cast<uint32_t>(address),
             static_cast<uint32_t>(size));
  });

  // 44-49: the gdb-style paths.
  get("gdb/registers", reply_only(&Impl::cpu_debug_state, "cpu debug state", kOk));
  // Both routes share one handler: true pauses the guest, false lets it continue.
  post("gdb/pause", [this](const Request&, Response& res, const RequestParams&) {
    DispatchCommand(res, execution_control, "execution control", true);
  });
  post("gdb/continue", [this](const Request&, Response& res, const RequestParams&) {
    DispatchCommand(res, execution_control, "execution control", false);
  });
  // The same route bodies as dbg/step and dbg/breakpoint/toggle, under the gdb-style paths.
  post("gdb/step", step);
  post("gdb/breakpoint/toggle", toggle_breakpoint);
  get("gdb/breakpoint/toggle", toggle_breakpoint);

  // 50-60: watchpoints, traces, the debug snapshot and DOS.
  get("dbg/watchpoints", reply_only(&Impl::watchpoint_list, "watchpoint list", kOk));
  post("dbg/watchpoints/add", [this](const Request&, Response& res, const RequestParams& params) {
    // mode is required but checked only by the handler; the watched range is 1 to 64 bytes at a
    // 24-bit address.
    const std::string* mode = params.Find("mode");
    if (!params.Has("address") || !params.Has("size") || mode == nullptr) {
      return BadRequest(res, "missing address, size or mode");
    }
    uint64_t address = 0, size = 0;
    if (!OptionalNumber(params, "address", 0, kMax24BitAddress, &address)) {
      return BadRequest(res, "invalid address");
    }
    if (!OptionalNumber(params, "size", 1, 64, &size)) return BadRequest(res, "invalid size");
    // once defaults to false.
    bool once = false;
    if (const std::string* text = params.Find("once");
        text != nullptr && !http::ParseBoolParam(*text, &once)) {
      return BadRequest(res, "invalid once");
    }
    Dispatch(res, watchpoint_add, "watchpoint add", kAccepted, static_cast<uint32_t>(address),
             static_cast<uint32_t>(size), *mode, once);
  });
  post("dbg/watchpoints/clear", reply_only(&Impl::watchpoint_clear, "watchpoint clear", kAccepted));
  get("trace/int", limited_read(&Impl::trace_int, "trace int", 256));
  get("trace/irq", limited_read(&Impl::trace_irq, "trace irq", 256));
  get("trace/faults", limited_read(&Impl::trace_fault, "trace faults", 256));
  get("trace/io", limited_read(&Impl::trace_io, "trace io", 512));
  // "enabled" is required and must parse as a bool.
  post("trace/io/config", [this](const Request&, Response& res, const RequestParams& params) {
    const std::string* text = params.Find("enabled");
    if (text == nullptr) return BadRequest(res, "missing enabled");
    bool enabled = false;
    if (!http::ParseBoolParam(*text, &enabled)) return BadRequest(res, "invalid enabled");
    Dispatch(res, trace_io_config, "trace io config", kAccepted, enabled);
  });
  post("dbg/snapshot", [this](const Request&, Response& res, const RequestParams& params) {
    // This route looks at its slot before its parameter.
    const DebugSnapshotHandler handler = Copy(debug_snapshot);
    if (!handler) return NotConfigured(res, "debug snapshot");
    HttpDebugSnapshotRequest request;
    // Starts from the request's default trace_limit, which stays when the parameter is absent.
    uint64_t limit = request.trace_limit;
    if (!OptionalNumber(params, "trace_limit", 1, 128, &limit)) {
      return BadRequest(res, "invalid trace_limit");
    }
    request.trace_limit = static_cast<uint32_t>(limit);
    std::string json, error;
    const bool ok = handler(request, json, error);
    AnswerResult(res, ok, std::move(json), error, kOk);
  });
  get("dos/ivt/vector", [this](const Request&, Response& res, const RequestParams& params) {
    // The vector number is required and must fit one byte.
    if (!params.Has("int")) return BadRequest(res, "missing int");
    uint64_t vector = 0;
    if (!OptionalNumber(params, "int", 0, 0xFF, &vector)) return BadRequest(res, "invalid int");
    Dispatch(res, dos_ivt_vector, "dos ivt vector", kOk, static_cast<uint8_t>(vector));
  });
  get("dos/int21/last-read", reply_only(&Impl::dos_last_int21_read, "dos int21 last-read", kOk));
}

}  // namespace quarnix::core
