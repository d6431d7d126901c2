#pragma once

// The names a shared library exports, read with nm, for the tests that check a library's
// interface is all it shows.

#include <cstdio>
#include <set>
#include <string>

namespace quarnix::testing {

// The defined dynamic symbols of `library`, demangled, each cut before its argument list and
// without ABI tags ("ns::Class::Function"); C names stay as they are. `ok` is false when nm
// could not read the library.
inline std::set<std::string> ExportedNames(const std::string& library, bool& ok) {
  std::set<std::string> names;
  FILE* nm = ::popen(("nm -DC --defined-only '" + library + "'").c_str(), "r");
  ok = nm != nullptr;
  if (nm == nullptr) return names;
  char line[4096];
  while (std::fgets(line, sizeof(line), nm) != nullptr) {
    // "<address> <kind> <demangled signature>"
    std::string text(line);
    if (!text.empty() && text.back() == '\n') text.pop_back();
    const size_t kind_end = text.find(' ', text.find(' ') + 1);
    if (kind_end == std::string::npos) continue;
    std::string name = text.substr(kind_end + 1);
    name = name.substr(0, name.find('('));
    for (size_t tag; (tag = name.find("[abi:cxx11]")) != std::string::npos;) name.erase(tag, 11);
    names.insert(name);
  }
  ok = ::pclose(nm) == 0 && ok;
  return names;
}

}  // namespace quarnix::testing
