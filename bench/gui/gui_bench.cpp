// Speed of the windowed front end's emulation thread against the machine alone. The boot form
// of the speed workload, on a 1.44 MB floppy image, is booted by the project's ROM twice:
//   1. by Machine::RunTicks uncapped, as machine_bench does: the ticks until the workload has
//      written "DONE EDF2" to the screen, and the time they take;
//   2. by the front end (the quarnix_gui entry, --target-mhz 0) while its GUI thread draws a
//      frame every frame period (QUARNIX_FORCE_FULL_REDRAW=1), or, with --as-user, only the
//      frames that a user's run draws (the variable unset: the screen of the workload stays
//      still, so about two frames a second): the time from the ROM's banner to "DONE EDF2"; a
//      watcher thread reads the screen and then ends the run with SIGTERM.
// The second run takes the first run's ticks, so the ratio of the two times is the share of
// the machine's speed that the emulation thread keeps.
//
//   gui_bench [runs] [--offscreen] [--as-user]    defaults: 3 runs, a real window (needs a
//                                                 display), a frame every period

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "frontend/runtime/frontend_gui_entrypoints.h"
#include "machine/machine.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using quarnix::machine::Machine;

constexpr uint64_t kRamBytes = 4 * 1024 * 1024;  // the front end's default
constexpr uint64_t kVramBytes = 512 * 1024;
constexpr uint64_t kFloppyBytes = 1474560;
constexpr double kUncappedRate = 30000000.0;
constexpr uint64_t kSlice = 100000;
constexpr uint64_t kTickLimit = 4000000000ull;
constexpr const char* kBanner = "Quarnix 286 BIOS";
constexpr const char* kDone = "DONE EDF2";

// Guest video memory is process-wide: every machine of the process draws into the same array,
// so the watcher can read the front end's screen through a pointer taken from an earlier one.
const uint8_t* g_vram = nullptr;

bool OnScreen(const char* text) {
  std::string screen;
  for (int i = 0; i < 80 * 50; ++i) screen.push_back(static_cast<char>(g_vram[2 * i]));
  return screen.find(text) != std::string::npos;
}

struct Timing {
  uint64_t ticks = 0;
  double seconds = 0;
  bool done = false;
};

Timing RunMachine(const std::string& rom, const std::string& floppy) {
  Timing t;
  Machine m(kRamBytes, kVramBytes);
  g_vram = m.GetVgaTextVram();
  if (!m.LoadBIOS(rom) || !m.AttachFloppyImage(floppy, true)) return t;
  m.ConfigureRealtimePeripheralClock(true, kUncappedRate);
  m.Reset();
  const auto start = Clock::now();
  while (t.ticks < kTickLimit && !t.done) {
    m.RunTicks(kSlice);
    t.ticks += kSlice;
    t.done = OnScreen(kDone);
  }
  t.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  return t;
}

// The front end on this (the main) thread; the watcher times the run from the banner to the
// marker and then ends it.
double RunFrontEnd(const std::string& floppy, bool offscreen) {
  std::memset(const_cast<uint8_t*>(g_vram), 0, 80 * 50 * 2);
  std::atomic<bool> finished = false;
  double seconds = 0;
  std::thread watcher([&] {
    while (!finished && !OnScreen(kBanner)) std::this_thread::sleep_for(std::chrono::microseconds(200));
    const auto start = Clock::now();
    while (!finished && !OnScreen(kDone)) std::this_thread::sleep_for(std::chrono::microseconds(200));
    seconds = std::chrono::duration<double>(Clock::now() - start).count();
    kill(getpid(), SIGTERM);
  });
  std::vector<std::string> args = {"quarnix_gui", "--floppy", floppy, "--target-mhz", "0",
                                   "--without-hdd-sounds"};
  if (offscreen) args.push_back("--offscreen");
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  const int status = quarnix::frontend::RunGuiFrontendMain(static_cast<int>(argv.size()), argv.data());
  finished = true;
  watcher.join();
  return status == 0 ? seconds : -1;
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  int runs = 3;
  bool offscreen = false;
  bool as_user = false;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--offscreen") == 0) {
      offscreen = true;
    } else if (std::strcmp(argv[i], "--as-user") == 0) {
      as_user = true;
    } else {
      runs = std::max(1, std::atoi(argv[i]));
    }
  }
  const fs::path boot = fs::absolute(QUARNIX_BENCH_BOOT);
  const fs::path rom = fs::absolute(QUARNIX_BENCH_ROM);
  if (!fs::exists(rom)) {
    std::printf("gui_bench: no BIOS ROM at %s; build the bios area first\n", rom.c_str());
    return 0;
  }
  if (!offscreen && std::getenv("DISPLAY") == nullptr && std::getenv("WAYLAND_DISPLAY") == nullptr) {
    std::printf("gui_bench: no display; run it under a display or with --offscreen\n");
    return 0;
  }
  std::ifstream in(boot, std::ios::binary);
  std::vector<char> sector((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (sector.size() != 512) {
    std::printf("gui_bench: %s is not a 512-byte boot sector\n", boot.c_str());
    return 1;
  }

  // A private working folder and settings file: the front end writes both.
  const fs::path dir = fs::temp_directory_path() / ("quarnix_gui_bench_" + std::to_string(getpid()));
  fs::create_directories(dir);
  const fs::path old_cwd = fs::current_path();
  fs::current_path(dir);
  setenv("QUARNIX_SETTINGS_PATH", (dir / "settings.json").c_str(), 1);
  if (as_user) {
    unsetenv("QUARNIX_FORCE_FULL_REDRAW");
  } else {
    setenv("QUARNIX_FORCE_FULL_REDRAW", "1", 1);
  }
  const fs::path floppy = dir / "loop.img";
  {
    std::vector<char> image(kFloppyBytes, 0);
    std::copy(sector.begin(), sector.end(), image.begin());
    std::ofstream(floppy, std::ios::binary).write(image.data(), static_cast<std::streamsize>(image.size()));
  }

  std::vector<double> machine_rates, gui_rates, shares;
  int status = 0;
  for (int i = 0; i < runs; ++i) {
    const Timing m = RunMachine(rom.string(), floppy.string());
    if (!m.done) {
      std::printf("run %d: no \"%s\" after %llu ticks\n", i + 1, kDone, static_cast<unsigned long long>(m.ticks));
      status = 1;
      break;
    }
    const double gui_seconds = RunFrontEnd(floppy.string(), offscreen);
    if (gui_seconds <= 0) {
      std::printf("run %d: the front end did not finish the workload\n", i + 1);
      status = 1;
      break;
    }
    const double machine_rate = m.ticks / m.seconds;
    const double gui_rate = m.ticks / gui_seconds;
    machine_rates.push_back(machine_rate);
    gui_rates.push_back(gui_rate);
    shares.push_back(gui_rate / machine_rate);
    std::printf("run %d: %llu ticks; machine alone %.3f s = %.1f M/s; front end %.3f s = %.1f M/s (%.0f%%)\n",
                i + 1, static_cast<unsigned long long>(m.ticks), m.seconds, machine_rate / 1e6, gui_seconds,
                gui_rate / 1e6, 100 * gui_rate / machine_rate);
  }
  if (!shares.empty()) {
    std::printf("front end (%s, %s): median %.1f M/s against %.1f M/s alone: %.0f%%\n",
                offscreen ? "offscreen" : "window",
                as_user ? "frames as a user's run" : "frames every period",
                Median(gui_rates) / 1e6, Median(machine_rates) / 1e6, 100 * Median(shares));
  }
  fs::current_path(old_cwd);
  fs::remove_all(dir);
  return status;
}
