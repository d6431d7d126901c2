#pragma once

// The pieces the remote-control replies are written from: a compact JSON writer that keeps the
// fixed key order of each reply, and the reply parts that several operations share (hex windows
// of guest memory, descriptor objects, trace entry arrays, the watchpoint list).

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "frontend/runtime/gui_utils.h"
#include "machine/machine.h"

namespace quarnix::frontend::gui {

// Compact JSON (no spaces or line breaks) written member by member in the order of the calls.
// A `name` of null writes an array element; otherwise the member's name, which must be plain
// text. Hex members are strings of "0x" and upper-case digits.
class JsonText {
 public:
  JsonText() { out_.reserve(512); }

  JsonText& Object(const char* name = nullptr);
  JsonText& Array(const char* name = nullptr);
  JsonText& End();  // closes the innermost object or array

  JsonText& Num(const char* name, uint64_t value);
  JsonText& Int(const char* name, int64_t value);
  // Up to six significant digits, as a stream writes a double by default; a value that JSON
  // cannot hold (not a number, infinite) is written as 0.
  JsonText& Real(const char* name, double value);
  JsonText& Bool(const char* name, bool value);
  JsonText& Hex2(const char* name, uint8_t value);
  JsonText& Hex4(const char* name, uint16_t value);
  JsonText& Hex24(const char* name, uint32_t value);
  // Any text, escaped with EscapeJsonString.
  JsonText& Str(const char* name, const std::string& text);
  // Guest or disk bytes, escaped with EscapeJsonBytes: one character per byte.
  JsonText& Bytes(const char* name, const std::string& bytes);
  // Text known to need no escaping: fixed words, hex digits.
  JsonText& Plain(const char* name, std::string_view text);
  // A value that is JSON already.
  JsonText& Raw(const char* name, std::string_view json);

  // The text; every object and array must be closed.
  std::string Take();

 private:
  void Key(const char* name);
  JsonText& Hex(const char* name, uint32_t value, int digits);

  std::string out_;
  std::string closers_;  // what End writes, innermost last
  bool first_ = true;    // nothing written yet in the innermost object or array
};

// The hex text (two upper-case digits per byte) of `length` guest RAM bytes from `address`;
// bytes beyond RAM read "FF". Machine lock held.
std::string ReadMemoryHexWindow(const machine::Machine& machine, uint32_t address, uint32_t length);

// The member `name`: {"address":"0xAAAAAA","size":N,"focus_offset":F,"data":"..."}.
void AppendHexWindowJson(JsonText& out, const char* name, uint32_t address, uint32_t size,
                         uint32_t focus_offset, const std::string& data);

// The member `name`: the descriptor with its access byte decoded field by field.
void AppendDescriptorJson(JsonText& out, const char* name,
                          const machine::Machine::CpuDescriptorInfo& info);

// The member `name`: an array of trace entries, in vector order.
void AppendIntTraceEntriesJson(JsonText& out, const char* name,
                               const std::vector<DebugIntTraceEntry>& entries);
void AppendIrqTraceEntriesJson(JsonText& out, const char* name,
                               const std::vector<DebugIrqTraceEntry>& entries);
void AppendFaultTraceEntriesJson(JsonText& out, const char* name,
                                 const std::vector<DebugFaultTraceEntry>& entries);
void AppendIoTraceEntriesJson(JsonText& out, const char* name,
                              const std::vector<DebugIoTraceEntry>& entries);

// {"ok":true,"accepted":true,"cleared":N}: what a request that empties a list answers.
std::string ClearedReply(uint64_t cleared);

// Replaces `out` with the watchpoint list document:
// {"ok":true,"count":N,"capacity":16,"entries":[{"id":..,"address":..,"size":..,"mode":..,
// "once":..},...]}.
void AppendWatchpointsPayload(const DebugWatchpointState& state, std::string& out);

}  // namespace quarnix::frontend::gui
