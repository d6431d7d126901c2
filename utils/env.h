#pragma once

#include "utils/export.h"

#define QUARNIX_UTILS_API QUARNIX_EXPORT

namespace quarnix::utils {

// Sets `name` to `value` in the process environment. An empty value removes the variable.
// False for a null or empty name, a null value, or when the platform refuses.
QUARNIX_UTILS_API bool set_environment_variable(const char* name, const char* value);

// Removes `name` from the process environment. False for a null or empty name.
QUARNIX_UTILS_API bool unset_environment_variable(const char* name);

// Puts back the value saved before a set_environment_variable: `previous` when it is not
// null, otherwise removes the variable. False for a null or empty name.
QUARNIX_UTILS_API bool restore_environment_variable(const char* name, const char* previous);

}  // namespace quarnix::utils
