#include "frontend/render/clipboard_x11.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <ctime>

#include "utils/file_io.h"

extern char** environ;

namespace quarnix::frontend::gui {

namespace {

// Writes all bytes to a pipe whose reader may be gone, without letting SIGPIPE end the process:
// the signal is blocked for this thread and a pending one is taken back before unblocking.
bool WriteToPipe(int fd, const std::string& bytes) {
  sigset_t pipe_only, previous;
  sigemptyset(&pipe_only);
  sigaddset(&pipe_only, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_only, &previous);
  const bool ok = utils::WriteAll(fd, bytes);
  if (!ok && errno == EPIPE) {
    const timespec no_wait{0, 0};
    sigtimedwait(&pipe_only, nullptr, &no_wait);
  }
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  return ok;
}

}  // namespace

bool OfferPngOnX11Clipboard(const std::string& png, std::string& error) {
  const char* display = std::getenv("DISPLAY");
  if (display == nullptr || display[0] == '\0') {
    error = "clipboard unavailable: no X display";
    return false;
  }
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) {
    error = "clipboard unavailable: cannot create a pipe";
    return false;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[0], STDIN_FILENO);
  // xclip stays behind to serve the clipboard; it must not hold our output streams open.
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  // Nor anything else of ours (a listening socket, the log file), and no terminal signal of our
  // session reaches it.
  posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSID);
  char* const argv[] = {const_cast<char*>("xclip"),     const_cast<char*>("-selection"),
                        const_cast<char*>("clipboard"), const_cast<char*>("-t"),
                        const_cast<char*>("image/png"), const_cast<char*>("-i"),
                        nullptr};
  pid_t pid = -1;
  const int spawned = posix_spawnp(&pid, "xclip", &actions, &attributes, argv, environ);
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&actions);
  close(fds[0]);
  if (spawned != 0) {
    close(fds[1]);
    error = "clipboard unavailable: xclip cannot be started";
    return false;
  }
  const bool written = WriteToPipe(fds[1], png);
  close(fds[1]);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (!written || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    error = "clipboard refused the picture";
    return false;
  }
  return true;
}

}  // namespace quarnix::frontend::gui
