#pragma once

// quarnix_gui run as a separate process in a private working folder, with its settings file
// there, its output in files, under a time limit; only the process started here is signalled,
// by its PID.

#include <gtest/gtest.h>
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace quarnix::launcher::testing {

namespace fs = std::filesystem;

// The program under test, and the FreeDOS floppy of the outside test material.
inline const fs::path kProgram = QUARNIX_GUI_PROGRAM;
inline const fs::path kFreeDos =
    fs::path(QUARNIX_TESTDATA_DIR) / "freedos" / "freedos-boot-1440k.img";

inline bool Contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

class GuiProcess {
 public:
  // Starts `program` with `args` in `dir`, with QUARNIX_SETTINGS_PATH = dir/settings.json and
  // the extra environment variables given (an empty value removes the variable).
  GuiProcess(const fs::path& program, const fs::path& dir, const std::vector<std::string>& args,
             const std::vector<std::pair<std::string, std::string>>& env = {});
  ~GuiProcess();  // a process still running is killed (SIGKILL) and reaped
  GuiProcess(const GuiProcess&) = delete;
  GuiProcess& operator=(const GuiProcess&) = delete;

  pid_t pid() const { return pid_; }
  bool Running();
  void Signal(int signal) const;
  // The exit status, or nothing when the process did not end within `limit` (it is then
  // killed) or ended by a signal.
  std::optional<int> Wait(std::chrono::milliseconds limit);

  std::string Out() const;
  std::string Err() const;
  std::string Log() const;  // quarnix_gui.log in the working folder

 private:
  fs::path dir_;
  pid_t pid_ = -1;
  bool reaped_ = false;
  int status_ = 0;
};

// Polls `done` every 20 ms until it holds or `limit` passed.
bool WaitUntil(const std::function<bool()>& done, std::chrono::milliseconds limit);

// Waits until `done` holds for as long as the run of `p` gets on: a host busy with other work can
// hold a run's start many times as long as an idle one (a start stood still for 24 s while
// another test wrote its disk images, and FreeDOS's first prompt took longer than 30 s), so no
// fixed time fits. It gives up when neither the run's log nor `shown` (what else shows the run
// getting on, such as the guest's screen as `done` last read it) has changed for a minute, when
// the process has ended, or after three minutes however it gets on; the failure says which.
::testing::AssertionResult WaitWhileTheRunGetsOn(GuiProcess& p, const std::function<bool()>& done,
                                                 const std::function<std::string()>& shown = {});

std::string ReadFile(const fs::path& path);

// What a shell command prints on its standard output.
std::string Command(const std::string& command);

// Where an X window's inside lies on the screen (zeros when it cannot tell).
struct Geometry {
  int x = 0, y = 0, width = 0, height = 0;
};
Geometry WindowGeometry(unsigned long id);

// The frame a window manager draws around a window (_NET_FRAME_EXTENTS), waited for up to
// `limit`; nothing when it tells none.
struct FrameExtents {
  int left = 0, right = 0, top = 0, bottom = 0;
};
std::optional<FrameExtents> WindowFrame(unsigned long id, std::chrono::milliseconds limit);

// Sends the window what a window manager sends when its close button is clicked
// (WM_DELETE_WINDOW); false without a display.
bool AskToClose(unsigned long window);

}  // namespace quarnix::launcher::testing
