#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

// The probe program run as a separate process in a private working folder (it writes the
// CMOS state file there, and a log file redirects its whole standard output).
namespace quarnix::frontend::probe::testing {

namespace fs = std::filesystem;

struct ProbeRun {
  int exit_status = -1;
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
  // The same with "--bios <the project's ROM>" in front.
  ProbeRun RunWithRom(const std::vector<std::string>& args) const;

  fs::path Path(const std::string& name) const { return dir_ / name; }
  static std::string ReadText(const fs::path& path);

  fs::path dir_;
};

}  // namespace quarnix::frontend::probe::testing
