/*
 * Runs a program as a child process in its own folder, with standard output and error sent to
 * files there, and lets tests poll, signal, wait on and read back that child; it also has helpers
 * that query or close X windows through shell tools and Xlib. The constructor forks once. Running,
 * Wait and the destructor each collect the child with waitpid and share reaped_ and status_, so
 * the child is collected at most once and later calls reuse the stored status. WaitUntil polls
 * every 20 ms and serves Wait and WindowFrame. WaitWhileTheRunGetsOn judges progress by the log's
 * size and a caller-given text instead.
 */
#include "tests/launcher/gui_process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <regex>
#include <thread>

// Last: its macros (None, Status, Bool) clash with names in the headers above.
#include <X11/Xlib.h>

namespace quarnix::launcher::testing {

GuiProcess::GuiProcess(const fs::path& program, const fs::path& dir,
                       const std::vector<std::string>& args,
                       const std::vector<std::pair<std::string, std::string>>& env)
    : dir_(dir) {
  std::vector<std::string> argv_text = {program.string()};
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  std::vector<char*> argv;
  // The char pointers point into argv_text's strings, so argv_text must not grow or be reordered
  // after this loop.
  for (std::string& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);
  const std::string out = (dir / ".stdout").string();
  const std::string err = (dir / ".stderr").string();
  const std::string settings = (dir / "settings.json").string();
  pid_ = fork();
  if (pid_ == 0) {
    const int out_fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const int err_fd = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    // The files are opened before chdir, so a relative dir is resolved once from the parent's
    // folder. Status 126 (setup failed) and 127 (exec failed) are what Wait then reports.
    if (out_fd < 0 || err_fd < 0 || chdir(dir.c_str()) != 0) _exit(126);
    dup2(out_fd, STDOUT_FILENO);
    dup2(err_fd, STDERR_FILENO);
    setenv("QUARNIX_SETTINGS_PATH", settings.c_str(), 1);
    for (const auto& [name, value] : env) {
      // An empty value removes the variable, e.g. {"DISPLAY", ""} starts the child with no
      // display.
      if (value.empty()) {
        unsetenv(name.c_str());
      } else {
        setenv(name.c_str(), value.c_str(), 1);
      }
    }
    // execv does no PATH search, so program must be a path to the file.
    execv(argv[0], argv.data());
    _exit(127);
  }
}

GuiProcess::~GuiProcess() {
  if (pid_ > 0 && !reaped_) {
    kill(pid_, SIGKILL);
    // Blocks, but SIGKILL cannot be caught, so the child ends and is collected here.
    waitpid(pid_, &status_, 0);
  }
}

bool GuiProcess::Running() {
  if (pid_ <= 0 || reaped_) return false;
  // waitpid returns 0 while the child runs; an error (-1) also counts as running.
  if (waitpid(pid_, &status_, WNOHANG) == pid_) {
    reaped_ = true;
    return false;
  }
  return true;
}

void GuiProcess::Signal(int signal) const {
  if (pid_ > 0 && !reaped_) kill(pid_, signal);
}

std::optional<int> GuiProcess::Wait(std::chrono::milliseconds limit) {
  if (pid_ <= 0) return std::nullopt;
  // A child already collected by Running skips the wait and uses the stored status.
  if (!reaped_ && !WaitUntil([this] { return !Running(); }, limit)) {
    kill(pid_, SIGKILL);
    waitpid(pid_, &status_, 0);
    reaped_ = true;
    return std::nullopt;
  }
  // A child ended by a signal, SIGKILL included, gives nothing.
  if (!WIFEXITED(status_)) return std::nullopt;
  return WEXITSTATUS(status_);
}

std::string GuiProcess::Out() const { return ReadFile(dir_ / ".stdout"); }
std::string GuiProcess::Err() const { return ReadFile(dir_ / ".stderr"); }
std::string GuiProcess::Log() const { return ReadFile(dir_ / "quarnix_gui.log"); }

bool WaitUntil(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    // done is checked before the clock, so a condition already true succeeds even with a limit of
    // 0.
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

::testing::AssertionResult WaitWhileTheRunGetsOn(GuiProcess& p, const std::function<bool()>& done,
                                                 const std::function<std::string()>& shown) {
  using Clock = std::chrono::steady_clock;
  constexpr auto kStill = std::chrono::seconds(60);  // as long as a loaded host held a process
  constexpr auto kLimit = std::chrono::minutes(3);
  const Clock::time_point start = Clock::now();
  Clock::time_point moved = start;
  size_t logged = 0;
  std::string seen;
  const auto seconds = [](Clock::duration span) {
    return std::chrono::duration_cast<std::chrono::seconds>(span).count();
  };
  while (!done()) {
    const Clock::time_point now = Clock::now();
    const size_t log_size = p.Log().size();
    std::string shown_now = shown ? shown() : std::string();
    // Any growth of the log or change of the shown text resets moved, and the 60 s still-timer
    // restarts from now.
    if (log_size != logged || shown_now != seen) {
      logged = log_size;
      seen = std::move(shown_now);
      moved = now;
    }
    std::string why;
    // The checks run in this order, so a program that has ended is reported as ended even when it
    // also stood still.
    if (!p.Running()) {
      why = "the program has ended";
    } else if (now - moved >= kStill) {
      why = "the run stood still (its log and what it shows unchanged) for the last " +
            std::to_string(seconds(now - moved)) + " s";
    } else if (now - start >= kLimit) {
      why = "the run kept getting on without getting there";
    }
    if (!why.empty()) {
      return ::testing::AssertionFailure()
             << "not there after " << seconds(now - start) << " s: " << why;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return ::testing::AssertionSuccess();
}

std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  // A file that cannot be opened reads as an empty string.
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::string Command(const std::string& command) {
  std::string out;
  // When popen fails, the result is an empty string.
  if (FILE* pipe = popen(command.c_str(), "r")) {
    char buffer[256];
    while (fgets(buffer, sizeof buffer, pipe) != nullptr) out += buffer;
    pclose(pipe);
  }
  return out;
}

Geometry WindowGeometry(unsigned long id) {
  // xwininfo, not xdotool: for a window in a window manager's frame, xdotool adds the frame's
  // offset to the position once more.
  const std::string info = Command("xwininfo -id " + std::to_string(id) + " 2>/dev/null");
  Geometry g;
  const auto field = [&](const char* name, int& value) {
    std::smatch m;
    // For a line like "Width: 640" this stores 640; a field that is absent leaves its value at 0.
    if (std::regex_search(info, m, std::regex(std::string(name) + ":\\s+(-?\\d+)"))) {
      value = std::stoi(m[1]);
    }
  };
  field("Absolute upper-left X", g.x);
  field("Absolute upper-left Y", g.y);
  field("Width", g.width);
  field("Height", g.height);
  return g;
}

std::optional<FrameExtents> WindowFrame(unsigned long id, std::chrono::milliseconds limit) {
  std::vector<int> values;
  WaitUntil(
      [&] {
        const std::string extents =
            Command("xprop -id " + std::to_string(id) + " _NET_FRAME_EXTENTS 2>/dev/null");
        values.clear();
        // Only numbers after '=' are taken, so nothing before the values is counted.
        const size_t start = extents.find('=');
        if (start == std::string::npos) return false;
        const std::regex number("\\d+");
        for (auto it = std::sregex_iterator(extents.begin() + start, extents.end(), number);
             it != std::sregex_iterator(); ++it) {
          values.push_back(std::stoi(it->str()));
        }
        // Retries until exactly four numbers appear, e.g. "= 1, 1, 22, 4" gives left 1, right 1,
        // top 22, bottom 4.
        return values.size() == 4;
      },
      limit);
  if (values.size() != 4) return std::nullopt;
  return FrameExtents{values[0], values[1], values[2], values[3]};
}

bool AskToClose(unsigned long window) {
  Display* d = XOpenDisplay(nullptr);
  if (d == nullptr) return false;
  XEvent close{};
  close.xclient.type = ClientMessage;
  close.xclient.window = window;
  close.xclient.message_type = XInternAtom(d, "WM_PROTOCOLS", False);
  close.xclient.format = 32;
  // The WM_PROTOCOLS message carries the WM_DELETE_WINDOW atom in its first long; this is the
  // close request a window manager sends.
  close.xclient.data.l[0] = static_cast<long>(XInternAtom(d, "WM_DELETE_WINDOW", False));
  close.xclient.data.l[1] = CurrentTime;
  XSendEvent(d, window, False, NoEventMask, &close);
  // XCloseDisplay flushes the queued event to the server before the connection closes.
  XCloseDisplay(d);
  return true;
}

}  // namespace quarnix::launcher::testing
