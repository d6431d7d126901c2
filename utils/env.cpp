#include "utils/env.h"

#include <cstdlib>

namespace quarnix::utils {
namespace {

bool IsValidName(const char* name) { return name != nullptr && name[0] != '\0'; }

// One platform call per request. An empty value means removal, as on hosts whose
// environment API has no separate unset.
bool PutEnvironment(const char* name, const char* value) {
  if (value[0] == '\0') return ::unsetenv(name) == 0;
  return ::setenv(name, value, 1) == 0;
}

}  // namespace

bool set_environment_variable(const char* name, const char* value) {
  if (!IsValidName(name) || value == nullptr) return false;
  return PutEnvironment(name, value);
}

bool unset_environment_variable(const char* name) {
  if (!IsValidName(name)) return false;
  return PutEnvironment(name, "");
}

bool restore_environment_variable(const char* name, const char* previous) {
  if (!IsValidName(name)) return false;
  return PutEnvironment(name, previous != nullptr ? previous : "");
}

}  // namespace quarnix::utils
