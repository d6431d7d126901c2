#include "tests/launcher/own_display.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/launcher/gui_process.h"

// Last: their macros (None, Status, Bool) clash with names in the headers above.
#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/keysym.h>

namespace quarnix::launcher::testing {
namespace {

using namespace std::chrono_literals;

// How long the server and the window manager may take to come up. Only a bound: each wait ends
// as soon as they are there (well under a second on an idle host), but a host whose disk is busy
// can hold every process for many seconds (a program's start stood still for 24 s while another
// test wrote its disk images), and a server that took longer than 20 s failed a test.
constexpr auto kStartLimit = 60s;

// Starts `argv` with its output thrown away; -1 when it cannot be started. `inherited`, when
// not -1, is a descriptor the program is given open.
pid_t Spawn(const std::vector<std::string>& args, const std::string& display = "",
            int inherited = -1) {
  std::vector<std::string> text = args;
  std::vector<char*> argv;
  for (std::string& a : text) argv.push_back(a.data());
  argv.push_back(nullptr);
  const pid_t pid = fork();
  if (pid == 0) {
    const int null = open("/dev/null", O_WRONLY);
    dup2(null, 1);
    dup2(null, 2);
    if (!display.empty()) setenv("DISPLAY", display.c_str(), 1);
    if (inherited >= 0) fcntl(inherited, F_SETFD, 0);
    execvp(argv[0], argv.data());
    _exit(127);
  }
  return pid;
}

// Ends a child by its PID and reaps it; a child that already ended is only reaped.
void EndChild(pid_t& pid) {
  if (pid <= 0) return;
  if (waitpid(pid, nullptr, WNOHANG) == 0) {
    kill(pid, SIGTERM);
    waitpid(pid, nullptr, 0);
  }
  pid = -1;
}

// Set by an X error on a request of the test's own connection (another window manager holds the
// map requests, or a window is gone).
bool g_refused = false;
int NoteRefusal(Display*, XErrorEvent*) {
  g_refused = true;
  return 0;
}

bool Installed(const char* program) {
  return std::system((std::string("command -v ") + program + " >/dev/null 2>&1").c_str()) == 0;
}

// Whether a window manager says it manages the display (the check window of the EWMH).
bool Managed(const std::string& name) {
  Display* d = XOpenDisplay(name.c_str());
  if (d == nullptr) return false;
  const Atom check = XInternAtom(d, "_NET_SUPPORTING_WM_CHECK", True);
  bool managed = false;
  if (check != 0) {
    Atom type = 0;
    int format = 0;
    unsigned long items = 0, after = 0;
    unsigned char* data = nullptr;
    managed = XGetWindowProperty(d, DefaultRootWindow(d), check, 0, 1, False, AnyPropertyType,
                                 &type, &format, &items, &after, &data) == Success &&
              items == 1;
    if (data != nullptr) XFree(data);
  }
  XCloseDisplay(d);
  return managed;
}

// Whether the window manager maps a window within kStartLimit. openbox says that it manages the
// display (its check window) before it has read its configuration, theme and menus, and a map
// request that comes meanwhile stays in its queue, unanswered, until another event reaches it: a
// window asked for at once stood unmapped while the display was idle. The request is made again
// every 200 ms, each a new event, until openbox has mapped the window.
bool MapsWindows(const std::string& name) {
  Display* d = XOpenDisplay(name.c_str());
  if (d == nullptr) return false;
  const Window probe = XCreateSimpleWindow(d, DefaultRootWindow(d), 0, 0, 10, 10, 0, 0, 0);
  int polls = 0;
  const bool mapped = WaitUntil(
      [&] {
        if (polls++ % 10 == 0) {
          XMapWindow(d, probe);
          XSync(d, False);
        }
        XWindowAttributes attributes{};
        return XGetWindowAttributes(d, probe, &attributes) != 0 &&
               attributes.map_state == IsViewable;
      },
      kStartLimit);
  XCloseDisplay(d);  // the window goes with the connection
  return mapped;
}

}  // namespace

OwnDisplay::OwnDisplay(const std::string& screen) {
  if (!Installed("Xvfb")) return;
  // The server takes the first free display number itself and writes it once it accepts
  // connections: a number chosen here from the sockets present could be taken by a test
  // starting beside this one, which then shared its server.
  int number_pipe[2];
  if (pipe2(number_pipe, O_CLOEXEC) != 0) return;
  pid_ = Spawn({"Xvfb", "-displayfd", std::to_string(number_pipe[1]), "-screen", "0", screen,
                "-nolisten", "tcp", "-noreset"},
               "", number_pipe[1]);
  close(number_pipe[1]);
  std::string number;
  const auto deadline = std::chrono::steady_clock::now() + kStartLimit;
  while (number.find('\n') == std::string::npos) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    pollfd ready{number_pipe[0], POLLIN, 0};
    if (left.count() <= 0 || poll(&ready, 1, static_cast<int>(left.count())) <= 0) break;
    char chunk[16];
    const ssize_t got = read(number_pipe[0], chunk, sizeof chunk);
    if (got <= 0) break;  // the server ended before it listened
    number.append(chunk, static_cast<size_t>(got));
  }
  close(number_pipe[0]);
  if (number.find('\n') != std::string::npos && Running()) {
    name_ = ":" + number.substr(0, number.find('\n'));
  } else {
    End();
  }
}

OwnDisplay::~OwnDisplay() {
  if (connection_ != nullptr) XCloseDisplay(connection_);
  connection_ = nullptr;
  if (made_current_) {
    if (previous_display_) {
      setenv("DISPLAY", previous_display_->c_str(), 1);
    } else {
      unsetenv("DISPLAY");
    }
  }
  End();
}

void OwnDisplay::End() {
  EndChild(window_manager_pid_);
  EndChild(pid_);
}

bool OwnDisplay::WindowManagerInstalled() { return Installed("openbox"); }

bool OwnDisplay::StartWindowManager() {
  if (name_.empty() || !WindowManagerInstalled()) return false;
  // The first key a test gives through XTEST switches the server's keyboard to the XTEST device,
  // and every client is told that the keyboard map changed. openbox then ungrabs all its key
  // bindings and grabs them again one by one, a round trip each: on a loaded host that took long
  // enough for the F4 of the test's Alt+F4, 12 ms after the Alt, to come while Alt+F4 was not
  // grabbed, and it went to the window as a plain key. The switch is made here, with a key that
  // reaches no window, before openbox is there to rebind anything.
  if (Installed("xdotool")) {
    pid_t switcher = Spawn({"xdotool", "key", "shift"}, name_);
    if (switcher > 0) waitpid(switcher, nullptr, 0);
  }
  window_manager_pid_ = Spawn({"openbox"}, name_);
  return WaitUntil([&] { return Managed(name_); }, kStartLimit) && MapsWindows(name_);
}

bool OwnDisplay::MakeCurrent() {
  if (name_.empty()) return false;
  if (!made_current_) {
    if (const char* previous = std::getenv("DISPLAY")) previous_display_ = previous;
    made_current_ = true;
  }
  setenv("DISPLAY", name_.c_str(), 1);
  if (connection_ == nullptr) connection_ = XOpenDisplay(name_.c_str());
  return connection_ != nullptr;
}

bool OwnDisplay::TakeMapRequests() {
  if (connection_ == nullptr) return false;
  g_refused = false;
  XErrorHandler previous = XSetErrorHandler(NoteRefusal);
  XSelectInput(connection_, DefaultRootWindow(connection_), SubstructureRedirectMask);
  XSync(connection_, False);
  XSetErrorHandler(previous);
  return !g_refused;
}

void OwnDisplay::MapWhatWasAsked() {
  if (connection_ == nullptr) return;
  // A window that asked and is gone since makes an error, which is no error of the test.
  XErrorHandler previous = XSetErrorHandler(NoteRefusal);
  XSync(connection_, False);
  while (XPending(connection_) > 0) {
    XEvent event;
    XNextEvent(connection_, &event);
    if (event.type == MapRequest) XMapWindow(connection_, event.xmaprequest.window);
  }
  XSync(connection_, False);
  XSetErrorHandler(previous);
}

bool OwnDisplay::SetNumLock(bool on) {
  if (connection_ == nullptr) return false;
  const unsigned int num_lock = XkbKeysymToModifiers(connection_, XK_Num_Lock);
  if (num_lock == 0 ||
      !XkbLockModifiers(connection_, XkbUseCoreKbd, num_lock, on ? num_lock : 0)) {
    return false;
  }
  XSync(connection_, False);
  XkbStateRec state{};
  return XkbGetState(connection_, XkbUseCoreKbd, &state) == Success &&
         ((state.locked_mods & num_lock) != 0) == on;
}

// Reaps the server once it has ended, so that its PID is never signalled afterwards.
bool OwnDisplay::Running() {
  if (pid_ <= 0) return false;
  if (waitpid(pid_, nullptr, WNOHANG) == 0) return true;
  pid_ = -1;
  return false;
}

}  // namespace quarnix::launcher::testing
