#pragma once

#include <cstdint>
#include <string>

namespace quarnix::frontend::probe {

// The path that the log-file value "tmp" stands for.
constexpr const char* kTmpLogPath = "/tmp/quarnix_frontend.log";

// Sends standard output and standard error into the log file `value` (the value of
// --log-file; "tmp" names kTmpLogPath) for the rest of the process, after rotating it. Prints
// the start line into the log on success, the failure on standard error otherwise; the probe
// goes on either way.
void StartLogFile(const std::string& value, uint64_t max_bytes);

// Moves `path` to path + ".1" (replacing that) when it is larger than `max_bytes`; 0 never
// rotates.
void RotateLogFile(const std::string& path, uint64_t max_bytes, bool shared_tmp);

// Opens `path` for appending; returns the descriptor or -1. A file in the shared temporary
// folder (`shared_tmp`) is opened without following a symbolic link and created private to
// the user, so that another user can neither point it at one of our files nor read the log.
int OpenLogFile(const std::string& path, bool shared_tmp);

}  // namespace quarnix::frontend::probe
