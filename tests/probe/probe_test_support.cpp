/*
 * Runs the frontend program as a child process for the probe tests. SetUp makes a fresh folder for
 * each test. Start forks and execs the program in that folder, with standard output and error
 * written to hidden files there. Finish polls until the child ends, kills it past a time limit,
 * and reads both files back into a ProbeRun. Each Start needs a matching Finish, because only
 * Finish reaps the child and removes the output files. WaitWhileRunning lets a test poll its own
 * condition between the two calls.
 */
#include "tests/probe/probe_test_support.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <fstream>
#include <iterator>
#include <sstream>
#include <thread>

namespace quarnix::frontend::probe::testing {

std::vector<std::string> ProbeRun::OutLines() const {
  std::vector<std::string> lines;
  std::istringstream in(out);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// rfind from position 0 can only match at the start, so this is a prefix test; an empty prefix
// matches the first line.
std::string ProbeRun::Line(const std::string& prefix) const {
  for (const std::string& line : OutLines())
    if (line.rfind(prefix, 0) == 0) return line;
  return "";
}

void ProbeTest::SetUp() {
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  // The folder name joins the process id with the suite and test names, so separate test processes
  // and separate tests get separate folders.
  dir_ = fs::temp_directory_path() / (std::string("quarnix_probe_") + std::to_string(getpid()) + "_" +
                                      info->test_suite_name() + "_" + info->name());
  // Clears whatever an earlier run left under the same name before the folder is made again.
  fs::remove_all(dir_);
  fs::create_directories(dir_);
}

void ProbeTest::TearDown() { fs::remove_all(dir_); }

std::string ProbeTest::ReadText(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

ProbeRun ProbeTest::Run(const std::vector<std::string>& args) const { return Finish(Start(args)); }

pid_t ProbeTest::Start(const std::vector<std::string>& args) const {
  const fs::path out_path = dir_ / ".probe_stdout";
  const fs::path err_path = dir_ / ".probe_stderr";
  std::vector<std::string> argv_text = {QUARNIX_FRONTEND_PROGRAM};
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);

  const pid_t child = fork();
  if (child == 0) {
    const int out = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    // These exits run in the child: 126 means the output files or the folder could not be opened.
    if (out < 0 || err < 0 || chdir(dir_.c_str()) != 0) _exit(126);
    dup2(out, STDOUT_FILENO);
    dup2(err, STDERR_FILENO);
    execv(argv[0], argv.data());
    // Reached only when execv fails, so the test sees exit status 127.
    _exit(127);
  }
  return child;
}

ProbeRun ProbeTest::Finish(pid_t child, int limit_seconds) const {
  ProbeRun run;
  int status = 0;
  pid_t waited = 0;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(limit_seconds);
  // A failed fork (-1) skips the loop, which leaves waited at 0 and exit_status at -1.
  while (child > 0 && (waited = waitpid(child, &status, WNOHANG)) == 0) {
    if (std::chrono::steady_clock::now() >= deadline) {
      ADD_FAILURE() << "the probe ran longer than " << limit_seconds << " s";
      kill(child, SIGKILL);
      // Blocks until the killed child is reaped, so WIFSIGNALED reports SIGKILL.
      waited = waitpid(child, &status, 0);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  if (waited == child && WIFEXITED(status)) run.exit_status = WEXITSTATUS(status);
  if (waited == child && WIFSIGNALED(status)) run.signal = WTERMSIG(status);
  const fs::path out_path = dir_ / ".probe_stdout";
  const fs::path err_path = dir_ / ".probe_stderr";
  run.out = ReadText(out_path);
  run.err = ReadText(err_path);
  fs::remove(out_path);
  fs::remove(err_path);
  return run;
}

bool ProbeTest::WaitWhileRunning(pid_t child, const std::function<bool()>& done) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (std::chrono::steady_clock::now() < deadline) {
    if (done()) return true;
    // The state is the field after the parenthesised program name of /proc/PID/stat.
    std::ifstream in("/proc/" + std::to_string(child) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const size_t name_end = text.rfind(')');
    // Two characters past the closing parenthesis is the state letter. Both a missing stat file
    // (empty text) and state Z (exited but not reaped) count as ended.
    if (name_end == std::string::npos || text.compare(name_end + 2, 1, "Z") == 0) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

ProbeRun ProbeTest::RunWithRom(const std::vector<std::string>& args) const {
  std::vector<std::string> all = {"--bios", QUARNIX_BIOS_IMAGE};
  all.insert(all.end(), args.begin(), args.end());
  return Run(all);
}

}  // namespace quarnix::frontend::probe::testing
