/*
 * Builds compact JSON text by appending to one string. JsonText keeps a stack of pending closing
 * brackets and a flag for whether the innermost container has a member yet, so commas and brackets
 * come out right when each Object or Array call is matched by one End before Take. The free
 * functions either write shared reply fragments into a caller's JsonText or build whole small
 * documents. They read guest memory and debug state through the machine and trace types they are
 * given.
 */
#include "frontend/remote/runtime_http_json.h"

#include <cassert>
#include <cmath>
#include <cstdio>

namespace quarnix::frontend::gui {

// ---- JsonText ----

void JsonText::Key(const char* name) {
  // Every value but the first in the innermost container gets a leading comma; e.g.
  // Object().Bool("ok",true).Num("n",1) gives {"ok":true,"n":1}.
  if (!first_) out_ += ',';
  first_ = false;
  // A null name stops after the comma, which is how array elements are written without a key.
  if (name == nullptr) return;
  out_ += '"';
  out_ += name;
  out_ += "\":";
}

JsonText& JsonText::Object(const char* name) {
  Key(name);
  out_ += '{';
  // closers_ works as a stack: its length is the nesting depth, and End pops the matching bracket.
  closers_ += '}';
  // Reset so that the new container's first member is not preceded by a comma.
  first_ = true;
  return *this;
}

JsonText& JsonText::Array(const char* name) {
  Key(name);
  out_ += '[';
  closers_ += ']';
  first_ = true;
  return *this;
}

JsonText& JsonText::End() {
  // Each End must match an earlier Object or Array.
  assert(!closers_.empty());
  out_ += closers_.back();
  closers_.pop_back();
  // The closed container now counts as a value in its parent, so a following sibling gets its
  // comma.
  first_ = false;
  return *this;
}

JsonText& JsonText::Num(const char* name, uint64_t value) {
  Key(name);
  out_ += std::to_string(value);
  return *this;
}

JsonText& JsonText::Int(const char* name, int64_t value) {
  Key(name);
  out_ += std::to_string(value);
  return *this;
}

JsonText& JsonText::Real(const char* name, double value) {
  Key(name);
  char text[32];
  // %g gives at most six significant digits, e.g. 0.1 gives "0.1" and 1234567.0 gives
  // "1.23457e+06"; the buffer holds any %g output of a double.
  std::snprintf(text, sizeof text, "%g", std::isfinite(value) ? value : 0.0);
  out_ += text;
  return *this;
}

JsonText& JsonText::Bool(const char* name, bool value) {
  Key(name);
  out_ += value ? "true" : "false";
  return *this;
}

JsonText& JsonText::Hex(const char* name, uint32_t value, int digits) {
  Key(name);
  out_ += "\"0x";
  AppendHexDigits(out_, value, digits);
  out_ += '"';
  return *this;
}

JsonText& JsonText::Hex2(const char* name, uint8_t value) { return Hex(name, value, 2); }
JsonText& JsonText::Hex4(const char* name, uint16_t value) { return Hex(name, value, 4); }
JsonText& JsonText::Hex24(const char* name, uint32_t value) {
  // The value is masked to its low 24 bits first, so 0x12345678 is written as "0x345678".
  return Hex(name, value & 0xFFFFFFu, 6);
}

JsonText& JsonText::Str(const char* name, const std::string& text) {
  // The escaped text goes to Plain, which only adds the quotes.
  return Plain(name, EscapeJsonString(text));
}

JsonText& JsonText::Bytes(const char* name, const std::string& bytes) {
  return Plain(name, EscapeJsonBytes(bytes));
}

JsonText& JsonText::Plain(const char* name, std::string_view text) {
  Key(name);
  out_ += '"';
  out_ += text;
  out_ += '"';
  return *this;
}

// Written with no quotes or escaping, so the text must be a complete JSON value or the whole
// document is broken.
JsonText& JsonText::Raw(const char* name, std::string_view json) {
  Key(name);
  out_ += json;
  return *this;
}

std::string JsonText::Take() {
  // Moves the text out and resets first_; the reply is complete only when every container is
  // closed.
  assert(closers_.empty());
  first_ = true;
  return std::move(out_);
}

// ---- shared reply parts ----

std::string ClearedReply(uint64_t cleared) {
  // Built as a fresh document, so the result is the complete reply text.
  return JsonText()
      .Object()
      .Bool("ok", true)
      .Bool("accepted", true)
      .Num("cleared", cleared)
      .End()
      .Take();
}

std::string ReadMemoryHexWindow(const machine::Machine& machine, uint32_t address,
                                uint32_t length) {
  std::string text;
  // Two hex characters per byte, so a 16-byte window is 32 characters.
  text.reserve(2 * static_cast<size_t>(length));
  for (uint32_t k = 0; k < length; ++k) {
    // address + k is unsigned 32-bit arithmetic and wraps past 0xFFFFFFFF; only the low byte of
    // each read is kept.
    AppendHexDigits(text, machine.ReadMemory(address + k) & 0xFF, 2);
  }
  return text;
}

void AppendHexWindowJson(JsonText& out, const char* name, uint32_t address, uint32_t size,
                         uint32_t focus_offset, const std::string& data) {
  // data is written as it is inside quotes, so it must already be hex text such as
  // ReadMemoryHexWindow returns.
  out.Object(name)
      .Hex24("address", address)
      .Num("size", size)
      .Num("focus_offset", focus_offset)
      .Plain("data", data)
      .End();
}

void AppendDescriptorJson(JsonText& out, const char* name,
                          const machine::Machine::CpuDescriptorInfo& info) {
  const uint8_t access = info.access;
  const bool segment = (access & 0x10) != 0;  // S: code or data, not a system descriptor
  // Bit 3 of a code-or-data access byte picks code, and the code-only and data-only fields below
  // are false when bit 4 is clear. For access 0x9A: present, DPL 0, type 0x0A, executable and
  // readable, not conforming, not accessed.
  const bool code = segment && (access & 0x08) != 0;
  const bool data = segment && !code;
  // Bit 2 of the selector picks the table and its low two bits are the RPL, e.g. selector 0x000F
  // gives table "ldt", rpl 3.
  out.Object(name)
      .Hex4("selector", info.selector)
      .Hex24("base", info.base)
      .Hex4("limit", info.limit)
      .Hex2("access", access)
      .Bool("valid", info.valid)
      .Plain("table", (info.selector & 0x4) != 0 ? "ldt" : "gdt")
      .Num("rpl", info.selector & 0x3)
      .Bool("present", (access & 0x80) != 0)
      .Num("dpl", (access >> 5) & 0x3)
      .Hex2("type", access & 0x0F)
      .Bool("system", segment)
      .Bool("executable", code)
      .Bool("readable", code && (access & 0x02) != 0)
      .Bool("writable", data && (access & 0x02) != 0)
      .Bool("conforming", code && (access & 0x04) != 0)
      .Bool("expand_down", data && (access & 0x04) != 0)
      .Bool("accessed", (access & 0x01) != 0)
      .End();
}

void AppendIntTraceEntriesJson(JsonText& out, const char* name,
                               const std::vector<DebugIntTraceEntry>& entries) {
  // An empty vector yields an empty array; the End after the loop closes the array itself.
  out.Array(name);
  for (const DebugIntTraceEntry& e : entries) {
    out.Object()
        .Num("seq", e.seq)
        .Num("tick", e.tick)
        .Num("count", e.count)
        .Num("vector", e.vector)
        .Hex4("ax", e.ax)
        .Hex4("bx", e.bx)
        .Hex4("cx", e.cx)
        .Hex4("dx", e.dx)
        .Hex4("ds", e.ds)
        .Hex4("es", e.es)
        .Hex4("ss", e.ss)
        .Hex4("sp", e.sp)
        .Hex4("cs", e.cs)
        .Hex4("ip", e.ip)
        .Hex4("target_cs", e.target_cs)
        .Hex4("target_ip", e.target_ip)
        .Bool("hooked", e.hooked)
        .Num("return_seq", e.return_seq)
        .Num("return_vector", e.return_vector)
        .Hex4("return_caller_cs", e.return_caller_cs)
        .Hex4("return_caller_ip", e.return_caller_ip)
        .Hex4("return_resume_cs", e.return_resume_cs)
        .Hex4("return_resume_ip", e.return_resume_ip)
        .End();
  }
  out.End();
}

void AppendIrqTraceEntriesJson(JsonText& out, const char* name,
                               const std::vector<DebugIrqTraceEntry>& entries) {
  out.Array(name);
  for (const DebugIrqTraceEntry& e : entries) {
    out.Object()
        .Num("seq", e.seq)
        .Num("tick", e.tick)
        .Num("count", e.count)
        .Num("vector", e.vector)
        .Hex4("cs", e.cs)
        .Hex4("ip", e.ip)
        .Num("pending_count", e.pending_count)
        .End();
  }
  out.End();
}

void AppendFaultTraceEntriesJson(JsonText& out, const char* name,
                                 const std::vector<DebugFaultTraceEntry>& entries) {
  out.Array(name);
  for (const DebugFaultTraceEntry& e : entries) {
    out.Object()
        .Num("seq", e.seq)
        .Num("tick", e.tick)
        .Num("count", e.count)
        .Num("vector", e.vector)
        .Hex4("error_code", e.error_code)
        .Hex4("cs", e.cs)
        .Hex4("ip", e.ip)
        .Hex2("opcode", e.opcode)
        .Bool("pushes_error_code", e.pushes_error_code)
        .Bool("delivery_failed", e.delivery_failed)
        .Bool("shutdown", e.shutdown)
        .End();
  }
  out.End();
}

void AppendIoTraceEntriesJson(JsonText& out, const char* name,
                              const std::vector<DebugIoTraceEntry>& entries) {
  out.Array(name);
  for (const DebugIoTraceEntry& e : entries) {
    out.Object()
        .Num("seq", e.seq)
        .Num("tick", e.tick)
        .Hex4("port", e.port)
        .Hex2("value", e.value)
        .Num("width", e.width)
        .Hex4("cs", e.cs)
        .Hex4("ip", e.ip)
        .Hex2("opcode", e.opcode)
        .Plain("direction", e.write ? "write" : "read")
        .Bool("unmapped", e.unmapped)
        .End();
  }
  out.End();
}

void AppendWatchpointsPayload(const DebugWatchpointState& state, std::string& out) {
  // CopyEntries fills a fixed buffer and a count, and only the first count entries are read below.
  DebugWatchpointState::Entries entries{};
  size_t count = 0;
  state.CopyEntries(entries, count);
  JsonText json;
  // capacity is the fixed maximum kMaxEntries, not the number of entries in use.
  json.Object()
      .Bool("ok", true)
      .Num("count", count)
      .Num("capacity", DebugWatchpointState::kMaxEntries)
      .Array("entries");
  for (size_t i = 0; i < count; ++i) {
    const DebugWatchpointEntry& e = entries[i];
    json.Object()
        .Num("id", e.id)
        .Hex24("address", e.address)
        .Num("size", e.size)
        .Plain("mode", RemoteWatchpointModeToString(e.mode))
        .Bool("once", e.once)
        .End();
  }
  // The first End closes the entries array and the second closes the top-level object.
  json.End().End();
  // out is replaced with the finished document rather than appended to.
  out = json.Take();
}

}  // namespace quarnix::frontend::gui
