#pragma once

#include <pthread.h>

#include <cstring>

namespace quarnix::core {

// Names the calling thread as debuggers and `top -H` show it. Linux keeps at most 15
// characters, so longer names are cut.
inline void SetCurrentThreadName(const char* name) {
  if (name == nullptr) return;
  char shortened[16] = {};
  std::strncpy(shortened, name, sizeof(shortened) - 1);
  pthread_setname_np(pthread_self(), shortened);
}

}  // namespace quarnix::core
