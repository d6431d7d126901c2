#pragma once

#include <gtest/gtest.h>
#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

// The probe program run as a separate process in a private working folder (it writes the
// CMOS state file there, and a log file redirects its whole standard output).
namespace quarnix::frontend::probe::testing {

namespace fs = std::filesystem;

struct ProbeRun {
  int exit_status = -1;  // -1 when the process did not exit by itself
  int signal = 0;        // the signal that ended it, if one did
  std::string out;  // standard output
  std::string err;  // standard error
  std::vector<std::string> OutLines() const;
  // The first line of standard output starting with `prefix`, or "" when none does.
  std::string Line(const std::string& prefix) const;
};

class ProbeTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // Runs quarnix_frontend with `args` in the working folder.
  ProbeRun Run(const std::vector<std::string>& args) const;
  // Starts it without waiting; Finish waits for it and collects its output.
  pid_t Start(const std::vector<std::string>& args) const;
  // Waits up to `limit_seconds` for the process `child`, then kills it (by its id).
  ProbeRun Finish(pid_t child, int limit_seconds = 120) const;
  // Waits until `done()` holds while the process `child` runs (at most 60 s); false when the
  // process ended or the time ran out first.
  static bool WaitWhileRunning(pid_t child, const std::function<bool()>& done);
  // The same with "--bios <the project's ROM>" in front.
  ProbeRun RunWithRom(const std::vector<std::string>& args) const;

  fs::path Path(const std::string& name) const { return dir_ / name; }
  static std::string ReadText(const fs::path& path);

  fs::path dir_;
};

}  // namespace quarnix::frontend::probe::testing
