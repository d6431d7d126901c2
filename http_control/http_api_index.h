#pragma once

// The fixed self-descriptions of the control API: capabilities and the namespace indexes.

#include <string>
#include <string_view>

namespace quarnix::core::http {

// {"ok":true,"namespaces":[...],"endpoints":[...]}: every endpoint with its parameters.
const std::string& CapabilitiesJson();

// {"ok":true,"namespace":"<ns>","endpoints":[...]} for "frontend", "dbg", "trace", "dos", "hdd",
// "cpu", "memory" and "gdb".
std::string NamespaceIndexJson(std::string_view ns);

}  // namespace quarnix::core::http
