/*
 * Holds the fixed lists of API namespaces and endpoints, and builds two JSON replies from them.
 * CapabilitiesJson lists both arrays as they stand. NamespaceIndexJson keeps the endpoints whose
 * path lies under "/api/v1/<ns>/" and swaps in the shorter wording from kIndexWording, matched by
 * 1-based position in kEndpoints. Both write their arrays through AppendStringArray, which passes
 * every string through EscapeJson.
 */
#include "http_control/http_api_index.h"

#include <array>
#include <utility>
#include <vector>

#include "http_control/http_reply.h"

namespace quarnix::core::http {

namespace {

// Reported in this order as the capabilities "namespaces" array.
constexpr std::array<std::string_view, 9> kNamespaces = {
    "frontend", "dbg", "gdb", "floppy", "hdd", "cpu", "memory", "trace", "dos"};

// kIndexWording names entries by their position here, so inserting, removing or reordering an
// entry must shift the positions there too.
constexpr std::array<std::string_view, 60> kEndpoints = {
    "GET /api/v1/health",
    "GET /api/v1/capabilities",
    "GET /api/v1/frontend",
    "POST /api/v1/frontend/font-mode?mode=pixel|ttf|ttf-hires",
    "GET /api/v1/frontend/getscreen?row_from=0&rows=25&col_from=0&cols=80",
    "GET /api/v1/frontend/getscreenbitmap",
    "GET /api/v1/frontend/vram?offset=0&size=160",
    "POST /api/v1/frontend/sendinput?ascii=N&scancode=N&keyup=0|1&raw=0|1",
    "POST /api/v1/frontend/sendmouse?x=N&y=N&buttons=N",
    "POST /api/v1/frontend/sendmouse-relative?dx=N&dy=N&buttons=N",
    "GET /api/v1/frontend/mouse/state",
    "GET /api/v1/frontend/mouse/trace?limit=N",
    "POST /api/v1/frontend/mouse/trace/clear",
    "GET /api/v1/dbg",
    "POST /api/v1/dbg/step?count=N",
    "POST /api/v1/dbg/step-retired?count=N&max_ticks_per_step=N",
    "POST /api/v1/dbg/eval",
    "POST /api/v1/dbg/run-until?address=0xXXXXXX|opcode=0xXX|irq_vector=0xXX|int_vector=0xXX|"
    "int_return_vector=0xXX|cs=0xXXXX&ip=0xXXXX&memory_address=0xXXXXXX&memory_size=N&"
    "break_on_breakpoint=0|1&protected_mode=enter|leave|change&max_steps=N",
    "POST /api/v1/dbg/breakpoint/toggle?address=0xXXXXXX",
    "GET /api/v1/dbg/breakpoint/toggle?address=0xXXXXXX",
    "GET /api/v1/dbg/watchpoints",
    "POST /api/v1/dbg/watchpoints/add?address=0xXXXXXX&size=N&mode=write|execute&once=0|1",
    "POST /api/v1/dbg/watchpoints/clear",
    "POST /api/v1/dbg/snapshot?trace_limit=N",
    "GET /api/v1/cpu",
    "POST /api/v1/cpu/target-mhz?value=N",
    "GET /api/v1/cpu/dbg/state",
    "GET /api/v1/cpu/dbg/context",
    "GET /api/v1/cpu/dbg/descriptors?selector=0xXXXX",
    "GET /api/v1/memory",
    "GET /api/v1/memory/dbg/read?address=0xXXXXX&size=N",
    "POST /api/v1/memory/read-batch",
    "GET /api/v1/memory/dump?address=0xXXXXX&size=N&format=hex",
    "GET /api/v1/trace",
    "GET /api/v1/trace/int?limit=N",
    "GET /api/v1/trace/irq?limit=N",
    "GET /api/v1/trace/faults?limit=N",
    "GET /api/v1/trace/io?limit=N",
    "POST /api/v1/trace/io/config?enabled=0|1",
    "GET /api/v1/dos",
    "GET /api/v1/dos/ivt/vector?int=0xXX",
    "GET /api/v1/dos/int21/last-read",
    "GET /api/v1/gdb",
    "GET /api/v1/gdb/registers",
    "POST /api/v1/gdb/pause",
    "POST /api/v1/gdb/continue",
    "POST /api/v1/gdb/step?count=N",
    "POST /api/v1/gdb/breakpoint/toggle?address=0xXXXXXX",
    "GET /api/v1/gdb/breakpoint/toggle?address=0xXXXXXX",
    "GET /api/v1/floppy",
    "POST /api/v1/floppy/attach?path=/abs/or/rel/image&read_only=0|1",
    "POST /api/v1/floppy/eject",
    "GET /api/v1/hdd",
    "GET /api/v1/hdd/info?drive=0|1|0x80|0x81|c|d",
    "GET /api/v1/hdd/read?drive=...&offset=...&size=...&format=hex|bytes",
    "POST /api/v1/hdd/write?drive=...&offset=...",
    "GET /api/v1/hdd/fs/list?drive=...&path=/...",
    "GET /api/v1/hdd/fs/read?drive=...&path=/...&format=text|hex",
    "GET /api/v1/hdd/fs/search?drive=...&query=...",
    "POST /api/v1/hdd/fs/write?drive=...&path=/...",
};

// Index entries written differently from their capabilities entry, by capabilities position
// (counted from 1).
constexpr std::pair<size_t, std::string_view> kIndexWording[] = {
    {4, "POST /api/v1/frontend/font-mode?mode=..."},
    {5, "GET /api/v1/frontend/getscreen?..."},
    {7, "GET /api/v1/frontend/vram?offset=...&size=..."},
    {8, "POST /api/v1/frontend/sendinput?ascii=...&scancode=...&keyup=0|1&raw=0|1"},
    {9, "POST /api/v1/frontend/sendmouse?x=...&y=...&buttons=..."},
    {10, "POST /api/v1/frontend/sendmouse-relative?dx=...&dy=...&buttons=..."},
    {12, "GET /api/v1/frontend/mouse/trace?limit=..."},
    {31, "GET /api/v1/memory/dbg/read?address=...&size=..."},
    {33, "GET /api/v1/memory/dump?address=...&size=...&format=hex"},
    {54, "GET /api/v1/hdd/info?drive=..."},
};

// The path of "METHOD /path?query".
std::string_view EndpointPath(std::string_view endpoint) {
  // With no space, find gives npos and npos + 1 wraps to 0, so the whole string is taken as the
  // target.
  const size_t space = endpoint.find(' ');
  const std::string_view target = endpoint.substr(space + 1);
  // Without a '?', substr(0, npos) keeps the whole target.
  return target.substr(0, target.find('?'));
}

template <class Strings>
void AppendStringArray(std::string* json, const Strings& strings) {
  *json += '[';
  // Puts a comma before every element but the first, so an empty list yields "[]".
  bool first = true;
  for (std::string_view s : strings) {
    if (!first) *json += ',';
    first = false;
    *json += '"' + EscapeJson(s) + '"';
  }
  *json += ']';
}

}  // namespace

// The function-local static is built once, on the first call, and the returned reference stays
// valid for the rest of the program.
const std::string& CapabilitiesJson() {
  static const std::string json = [] {
    std::string text = "{\"ok\":true,\"namespaces\":";
    AppendStringArray(&text, kNamespaces);
    text += ",\"endpoints\":";
    AppendStringArray(&text, kEndpoints);
    text += '}';
    return text;
  }();
  return json;
}

std::string NamespaceIndexJson(std::string_view ns) {
  // The trailing slash leaves out the namespace root itself: "GET /api/v1/frontend" has the path
  // "/api/v1/frontend", which lacks the final '/', so it is not listed in the frontend index.
  const std::string prefix = "/api/v1/" + std::string(ns) + "/";
  std::vector<std::string_view> entries;
  for (size_t i = 0; i < kEndpoints.size(); ++i) {
    // When the path is shorter than the prefix, substr returns the whole path, and the comparison
    // simply fails.
    if (EndpointPath(kEndpoints[i]).substr(0, prefix.size()) != prefix) continue;
    std::string_view entry = kEndpoints[i];
    for (const auto& [position, wording] : kIndexWording) {
      // Positions count from 1. The loop index i = 3 ("POST
      // /api/v1/frontend/font-mode?mode=pixel|ttf|ttf-hires") matches position 4, so it becomes
      // "...?mode=...".
      if (position == i + 1) entry = wording;
    }
    entries.push_back(entry);
  }
  // An unknown namespace still gives ok:true, with an empty endpoints array.
  std::string json = "{\"ok\":true,\"namespace\":\"" + EscapeJson(ns) + "\",\"endpoints\":";
  AppendStringArray(&json, entries);
  json += '}';
  return json;
}

}  // namespace quarnix::core::http
