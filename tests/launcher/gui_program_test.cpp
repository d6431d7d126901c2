// The program quarnix_gui as a user starts it: in a private working folder with its settings
// file there, ended only by the signal sent to its own PID. The window tests read the guest's
// screen back from the window's pixels and need a display (scripts/run-tests.sh gives the run
// a private Xvfb); they skip without DISPLAY.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "tests/launcher/gui_program_fixture.h"
#include "tests/launcher/own_display.h"
#include "tests/launcher/window_frames.h"
#include "tests/support/loopback_port.h"

namespace quarnix::launcher::testing {
namespace {

using namespace std::chrono_literals;

// A loopback port that is in use while the returned socket stays open.
int BusyLoopbackPort(int& socket_fd) {
  socket_fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = 0;
  if (bind(socket_fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0 ||
      listen(socket_fd, 1) != 0) {
    return -1;
  }
  socklen_t length = sizeof(a);
  getsockname(socket_fd, reinterpret_cast<sockaddr*>(&a), &length);
  return ntohs(a.sin_port);
}

TEST_F(GuiProgramTest, StartUpFailuresEndWithTheirExitCodes) {
  std::ofstream(Path("odd.img"), std::ios::binary) << std::string(1000, '\0');
  std::ofstream(Path("small.img"), std::ios::binary) << std::string(512 * 1024, '\0');
  fs::create_directories(Path("folder"));
  int busy_socket = -1;
  const int busy_port = BusyLoopbackPort(busy_socket);
  ASSERT_GT(busy_port, 0);

  struct Case {
    const char* name;
    std::vector<std::string> args;
    int status;
    const char* err;  // a text the standard error holds
  };
  const Case cases[] = {
      {"missing BIOS file", {"--bios", "nothing.bin"}, 5, "Failed to load BIOS: nothing.bin"},
      {"RAM above 16M", {"--ram", "17M"}, 2, ""},
      {"RAM below the ROM's megabyte",
       {"--ram", "1023K"},
       5,
       "(--ram 1047552 bytes is below the 1048576 bytes (1M) the BIOS ROM needs"},
      {"RAM not a size", {"--ram", "lots"}, 2, ""},
      {"VRAM above 512K", {"--vram", "1M"}, 2, ""},
      {"missing floppy", {"--floppy", "none.img"}, 6, "Failed to load floppy image: none.img"},
      {"floppy of no known size", {"--floppy", "odd.img"}, 6, "Failed to load floppy image"},
      {"log file that cannot be created",
       {"--log", "odd.img/gui.log"},
       8,
       "Failed to open log file: odd.img/gui.log"},
      {"hard-disk image that cannot be created",
       {"--hdimg", "/proc/quarnix/c.img"},
       12,
       "Failed to prepare hard disk image: /proc/quarnix/c.img "
       "(failed to create hdimg parent directories)"},
      {"missing second hard disk",
       {"--second-hdimg", "none.img"},
       16,
       "Failed to load second hard disk image: none.img"},
      {"folder and second hard disk",
       {"--second-hdimg", "small.img", "--mount-folder", "folder", "--mounted-size", "8M"},
       2,
       "--mount-folder cannot be combined with --second-hdimg"},
      {"folder without size",
       {"--mount-folder", "folder"},
       2,
       "--mount-folder requires --mounted-size"},
      {"folder drive above 32M",
       {"--mount-folder", "folder", "--mounted-size", "33M"},
       2,
       "Use --mounted-size 32M or smaller."},
      {"TrueType picture wider than the frame buffer",
       {"--font", "ttf", "--width", "2100", "--scale", "2"},
       1,
       "render size exceeds framebuffer limit: 4200x"},
      {"HTTP port in use",
       {"--http-control", "--http-control-port", std::to_string(busy_port)},
       11,
       "Failed to start HTTP control server"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args = {"--offscreen"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const Finished f = RunToEnd(args);
    EXPECT_EQ(f.status, c.status) << f.err;
    EXPECT_TRUE(Contains(f.err, c.err)) << f.err;
  }
  close(busy_socket);
}

// The summary's with_hdd_sounds says whether the disk is heard: the sounds run (the default,
// or --with-hdd-sounds) and the stored switch, which a new settings file has off and the two
// options set, lets them through. The runs end at the missing BIOS, after the summary.
TEST_F(GuiProgramTest, TheSummarySaysWhetherTheDiskIsHeard) {
  struct Case {
    const char* name;
    const char* stored;  // settings.json before the run; empty: none
    const char* option;  // empty: none
    const char* line;
  };
  const char* switched_on = R"({"audio": {"hdd_sounds_enabled": true}})";
  const Case cases[] = {
      {"new settings", "", "", "  with_hdd_sounds: off\n"},
      {"new settings, --with-hdd-sounds", "", "--with-hdd-sounds", "  with_hdd_sounds: on\n"},
      {"switched on", switched_on, "", "  with_hdd_sounds: on\n"},
      {"switched on, --without-hdd-sounds", switched_on, "--without-hdd-sounds",
       "  with_hdd_sounds: off\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(Path("settings.json"));
    if (*c.stored != '\0') std::ofstream(Path("settings.json")) << c.stored;
    std::vector<std::string> args = {"--offscreen", "--bios", "nothing.bin"};
    if (*c.option != '\0') args.push_back(c.option);
    GuiProcess p(kProgram, dir_, args, {{"SDL_AUDIODRIVER", "dummy"}});
    EXPECT_EQ(p.Wait(20s), 5) << p.Err();
    EXPECT_TRUE(Contains(p.Out(), c.line)) << p.Out();
  }
}

// Every size a refusal suggests is one the program then takes: the run with it reaches its
// main loop.
TEST_F(GuiProgramTest, TheSizesTheMessagesSuggestAreTaken) {
  fs::create_directories(Path("folder"));
  const std::vector<std::string> drive = {"--mount-folder", "folder"};
  struct Case {
    const char* name;
    std::vector<std::string> refused;  // after --offscreen
    const char* option;                // the size option the suggestions are for
  };
  const Case cases[] = {
      {"drive D: without a size", drive, "--mounted-size"},
      {"drive D: size not a size", {"--mount-folder", "folder", "--mounted-size", "lots"},
       "--mounted-size"},
      {"video memory not a size", {"--vram", "lots"}, "--vram"},
      {"memory not a size", {"--ram", "lots"}, "--ram"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args = {"--offscreen"};
    args.insert(args.end(), c.refused.begin(), c.refused.end());
    const Finished f = RunToEnd(args);
    EXPECT_EQ(f.status, 2) << f.err;
    std::smatch m;
    ASSERT_TRUE(std::regex_search(f.err, m, std::regex("\\(e\\.g\\. ([^)]*)\\)"))) << f.err;
    std::vector<std::string> sizes;
    const std::string list = m[1];
    const std::regex item("(?:--[a-z-]+ )?([0-9]+[KM]?)");
    for (auto it = std::sregex_iterator(list.begin(), list.end(), item);
         it != std::sregex_iterator(); ++it) {
      sizes.push_back((*it)[1]);
    }
    EXPECT_FALSE(sizes.empty()) << f.err;
    for (const std::string& size : sizes) {
      SCOPED_TRACE(size);
      std::vector<std::string> run = {"--offscreen", c.option, size};
      if (std::string(c.option) == "--mounted-size") run.insert(run.end(), drive.begin(), drive.end());
      const Finished f = RunThroughTheLoop(run);
      EXPECT_TRUE(f.looped) << f.err;
      EXPECT_EQ(f.status, 0) << f.err;
    }
  }
}

// Drive D is the second hard disk, which DOS finds only next to a first one: a run that mounts
// a folder without --hdimg says so once, on standard error and in the log, naming --hdimg (the
// log said the drive was attached while DOS reported no hard disk at all).
TEST_F(GuiProgramTest, AFolderWithoutAFirstHardDiskIsWarnedAbout) {
  fs::create_directories(Path("folder"));
  std::ofstream(Path("c.img"), std::ios::binary) << std::string(2 * 516096, '\0');
  const std::string warning =
      "WARNING: drive D: DOS finds the mounted folder only next to a first hard disk, and none "
      "is given: add --hdimg";
  struct Case {
    const char* name;
    std::vector<std::string> disk;
    int warnings;
  };
  const Case cases[] = {
      {"no first hard disk", {}, 1},
      {"a first hard disk", {"--hdimg", "c.img"}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args = {"--offscreen", "--mount-folder", "folder", "--mounted-size",
                                     "8M"};
    args.insert(args.end(), c.disk.begin(), c.disk.end());
    const Finished f = RunThroughTheLoop(args);
    ASSERT_TRUE(f.looped) << f.err;
    EXPECT_EQ(f.status, 0) << f.err;
    int told = 0;
    for (size_t at = f.err.find(warning); at != std::string::npos;
         at = f.err.find(warning, at + 1)) {
      ++told;
    }
    EXPECT_EQ(told, c.warnings) << f.err;
    EXPECT_EQ(Contains(f.log, "[warning] drive D: no first hard disk (--hdimg)"),
              c.warnings == 1)
        << f.log;
  }
}

TEST_F(GuiProgramTest, NoBiosNearTheProgramEndsWithTen) {
  // A copy of the program in a folder "bin" whose parent holds no data folder, with the
  // libraries it loads beside it as the build tree has them.
  fs::create_directories(Path("tree/bin"));
  fs::copy_file(kProgram, Path("tree/bin/quarnix_gui"));
  fs::create_directory_symlink(kProgram.parent_path().parent_path() / "lib", Path("tree/lib"));
  const Finished f = RunToEnd({"--offscreen"}, Path("tree/bin/quarnix_gui"));
  EXPECT_EQ(f.status, 10);
  EXPECT_TRUE(Contains(f.err,
                       "ERROR: BIOS path not provided and no default BIOS was found near the "
                       "executable\nExpected one of: data/bios286.bin or data/bios/bios286.bin\n"
                       "Usage: quarnix_gui\n"))
      << f.err;
}

TEST_F(GuiProgramTest, HelpPrintsTheUsage) {
  const Finished f = RunToEnd({"--help"});
  EXPECT_EQ(f.status, 0);
  EXPECT_EQ(f.out.rfind("Usage: quarnix_gui\n  --bios <path>", 0), 0u) << f.out;
}

TEST_F(GuiProgramTest, ARemoteControlHostOffThisMachineIsWarnedAbout) {
  // 192.0.2.1 is a documentation address: no interface has it, so the bind fails after the
  // warning and nothing is ever reachable.
  const Finished f = RunToEnd({"--offscreen", "--http-control", "--http-control-host",
                               "192.0.2.1", "--http-control-port", "7079"});
  EXPECT_EQ(f.status, 11);
  EXPECT_TRUE(Contains(f.err, "Warning: the HTTP control port on 192.0.2.1:7079 is reachable "
                              "from other machines and has no authentication"))
      << f.err;
}

// The IPv6 loopback address as a URL writes it, in brackets: the port listens there, and it is
// not taken for an address other machines reach.
TEST_F(GuiProgramTest, TheIpv6LoopbackMayBeGivenInBrackets) {
  const int probe = socket(AF_INET6, SOCK_STREAM, 0);
  sockaddr_in6 address{};
  address.sin6_family = AF_INET6;
  address.sin6_addr = in6addr_loopback;
  const bool ipv6 = bind(probe, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
  socklen_t length = sizeof(address);
  getsockname(probe, reinterpret_cast<sockaddr*>(&address), &length);
  close(probe);
  if (!ipv6) GTEST_SKIP() << "no IPv6 loopback address here";
  const int port = ntohs(address.sin6_port);

  GuiProcess p(kProgram, dir_,
               {"--offscreen", "--http-control", "--http-control-host", "[::1]",
                "--http-control-port", std::to_string(port)},
               {{"SDL_AUDIODRIVER", "dummy"}});
  const auto listening = [&] { return Contains(p.Log(), "HTTP control server listening"); };
  WaitUntil([&] { return listening() || !p.Running(); }, 30s);
  ASSERT_TRUE(listening()) << p.Err() << p.Log();
  const int client = socket(AF_INET6, SOCK_STREAM, 0);
  const timeval reply_limit{20, 0};  // a bound only: the server closes after its reply
  setsockopt(client, SOL_SOCKET, SO_RCVTIMEO, &reply_limit, sizeof(reply_limit));
  ASSERT_EQ(connect(client, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
  const std::string request = "GET /api/v1/health HTTP/1.1\r\nHost: [::1]:" + std::to_string(port) +
                              "\r\nConnection: close\r\n\r\n";
  ASSERT_EQ(send(client, request.data(), request.size(), MSG_NOSIGNAL),
            static_cast<ssize_t>(request.size()));
  std::string reply;
  char buffer[4096];
  for (ssize_t n; (n = recv(client, buffer, sizeof(buffer), 0)) > 0;) reply.append(buffer, n);
  close(client);
  EXPECT_EQ(reply.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << reply;
  p.Signal(SIGTERM);
  EXPECT_EQ(p.Wait(20s), 0) << p.Err();
  EXPECT_FALSE(Contains(p.Err(), "reachable from other machines")) << p.Err();
}

TEST_F(GuiProgramTest, SigtermEndsTheRunInOrderAndKeepsTheSettings) {
  {
    GuiProcess p(kProgram, dir_, {"--offscreen", "--width", "1024", "--target-mhz", "0"});
    ASSERT_TRUE(WaitForLoop(p)) << p.Log() << p.Err();
    p.Signal(SIGTERM);
    EXPECT_EQ(p.Wait(20s), 0) << p.Err();
    const std::string out = p.Out();
    const std::string log = p.Log();
    for (const char* line :
         {"quarnix_gui starting...\n", "  window: 1024x600 scale=2.000\n",
          "  target_mhz: uncapped (0)\n", "  target_fps: 60\n", "  ram_size: 4194304 bytes\n",
          "  vram_size: 524288 bytes\n", "  offscreen: on\n", "  renderer: software\n",
          "  http_control: off\n", "  log_path: quarnix_gui.log\n", "  font: "}) {
      EXPECT_TRUE(Contains(out, line)) << line << "\n" << out;
    }
    EXPECT_TRUE(Contains(out, "  bios_path: ")) << out;
    EXPECT_TRUE(Contains(log, "renderer backend: name='software'")) << log;
    EXPECT_TRUE(Contains(log, "received signal, shutting down")) << log;
    EXPECT_TRUE(Contains(log, "] shutdown")) << log;
    EXPECT_TRUE(fs::exists(Path("quarnix_cmos.json")));
    const std::string settings = ReadFile(Path("settings.json"));
    EXPECT_TRUE(Contains(settings, "\"width\": 1024")) << settings;
    EXPECT_TRUE(Contains(settings, "\"target_mhz\": 0.0")) << settings;
  }
  // The next run starts from what the first one stored.
  fs::remove(Path("quarnix_gui.log"));
  GuiProcess p(kProgram, dir_, {"--offscreen"});
  ASSERT_TRUE(WaitForLoop(p)) << p.Log() << p.Err();
  p.Signal(SIGINT);
  EXPECT_EQ(p.Wait(20s), 0) << p.Err();
  EXPECT_TRUE(Contains(p.Out(), "  window: 1024x600 scale=2.000\n")) << p.Out();
  EXPECT_TRUE(Contains(p.Out(), "  target_mhz: uncapped (0)\n")) << p.Out();
}

// Closing the terminal (SIGHUP) and SIGQUIT end the run as SIGTERM does: in order, with the
// CMOS state saved and status 0.
TEST_F(GuiProgramTest, HangUpAndQuitEndTheRunAsTermDoes) {
  for (const int signal : {SIGHUP, SIGQUIT}) {
    SCOPED_TRACE(strsignal(signal));
    fs::remove(Path("quarnix_gui.log"));
    fs::remove(Path("quarnix_cmos.json"));
    GuiProcess p(kProgram, dir_, {"--offscreen", "--target-mhz", "0"},
                 {{"SDL_AUDIODRIVER", "dummy"}});
    ASSERT_TRUE(WaitForLoop(p)) << p.Log() << p.Err();
    p.Signal(signal);
    EXPECT_EQ(p.Wait(20s), 0) << p.Err();
    EXPECT_TRUE(Contains(p.Log(), "received signal, shutting down")) << p.Log();
    EXPECT_TRUE(Contains(p.Log(), "] shutdown")) << p.Log();
    EXPECT_TRUE(fs::exists(Path("quarnix_cmos.json")));
  }
}

// What the CMOS state file says of the guest's CMOS: the byte at 40h and the clock's offset.
struct StoredCmos {
  int byte40 = -1;
  int64_t offset = 0;
};
std::optional<StoredCmos> ReadStoredCmos(const fs::path& path) {
  const nlohmann::json state = nlohmann::json::parse(ReadFile(path), nullptr, false);
  if (!state.is_object() || !state.contains("registers") || !state["registers"].is_array() ||
      state["registers"].size() != 128 || !state.contains("clock_offset_seconds")) {
    return std::nullopt;
  }
  return StoredCmos{state["registers"][0x40].get<int>(),
                    state["clock_offset_seconds"].get<int64_t>()};
}

// How far the guest's 1999-12-31 23:59:30 is from host local time `t`, counted as the clock
// counts it: calendar seconds, without a time zone.
int64_t OffsetOfTheGuestsTimeAt(std::time_t t) {
  std::tm local{};
  localtime_r(&t, &local);
  std::tm guest{};
  guest.tm_year = 99;
  guest.tm_mon = 11;
  guest.tm_mday = 31;
  guest.tm_hour = 23;
  guest.tm_min = 59;
  guest.tm_sec = 30;
  return static_cast<int64_t>(timegm(&guest)) - static_cast<int64_t>(timegm(&local));
}

ino_t InodeOf(const fs::path& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

// What the guest sets in the CMOS reaches the state file while the run goes on (within a second
// or so), so that a run ended without its shutdown (killed, aborted) keeps it: here a byte and
// the date and time set through INT 1Ah, then SIGKILL. A guest that goes on reading the clock
// and writing the byte's own value again gets no more writes of the file.
TEST_F(GuiProgramTest, WhatTheGuestSetsInTheCmosOutlivesAKill) {
  std::ifstream code_file(QUARNIX_CMOS_GUEST_BOOT, std::ios::binary);
  WriteBootFloppy(Path("boot.img"),
                  std::vector<uint8_t>(std::istreambuf_iterator<char>(code_file), {}));
  const fs::path state_file = Path("quarnix_cmos.json");
  const std::time_t started = std::time(nullptr);
  GuiProcess p(kProgram, dir_, {"--offscreen", "--floppy", "boot.img"},
               {{"SDL_AUDIODRIVER", "dummy"}});
  // The offset lies between those of the host times before the start and now (a second either
  // way for the clocks' steps): the guest set the time meanwhile.
  std::optional<StoredCmos> stored;
  const bool saved = WaitUntil(
      [&] {
        stored = ReadStoredCmos(state_file);
        return stored && stored->byte40 == 0xA5 &&
               stored->offset <= OffsetOfTheGuestsTimeAt(started) + 1 &&
               stored->offset >= OffsetOfTheGuestsTimeAt(std::time(nullptr)) - 1;
      },
      60s);
  ASSERT_TRUE(saved) << ReadFile(state_file) << p.Log() << p.Err();
  const ino_t written = InodeOf(state_file);
  std::this_thread::sleep_for(2s);  // four checks, while the guest's clock goes on
  EXPECT_EQ(InodeOf(state_file), written) << "the file was written again with nothing changed";
  p.Signal(SIGKILL);
  EXPECT_FALSE(p.Wait(20s).has_value());
  const std::optional<StoredCmos> after = ReadStoredCmos(state_file);
  ASSERT_TRUE(after) << ReadFile(state_file);
  EXPECT_EQ(after->byte40, 0xA5);
  EXPECT_EQ(after->offset, stored->offset);
}

// Without a display SDL would run the window on a driver that shows nothing, unseen until
// killed: the run ends at once and names the ways to run without a window.
TEST_F(GuiProgramTest, NoDisplayWithoutOffscreenEndsWithOne) {
  GuiProcess p(kProgram, dir_, {},
               {{"DISPLAY", ""}, {"WAYLAND_DISPLAY", ""}, {"SDL_VIDEODRIVER", ""},
                {"SDL_AUDIODRIVER", "dummy"}});
  EXPECT_EQ(p.Wait(10s), 1) << p.Err();
  EXPECT_TRUE(Contains(p.Err(), "SDL_Init failed: no display")) << p.Err();
  EXPECT_TRUE(Contains(p.Err(), "--offscreen")) << p.Err();
  EXPECT_TRUE(Contains(p.Err(), "headless probe (quarnix_frontend")) << p.Err();
  EXPECT_FALSE(Contains(p.Out(), "quarnix_gui starting...")) << p.Out();
}

// The display going away under the window (the X server ended, the session dropped) ends the
// run as closing the window does: in order, the disks written back and the CMOS state saved.
TEST_F(GuiProgramTest, LosingTheDisplayEndsTheRunInOrder) {
  if (std::system("command -v Xvfb >/dev/null 2>&1") != 0) GTEST_SKIP() << "no Xvfb";
  OwnDisplay display;
  ASSERT_FALSE(display.name().empty()) << "Xvfb did not start";
  GuiProcess p(kProgram, dir_, {"--target-mhz", "0", "--scale", "1"},
               {{"DISPLAY", display.name()},
                {"LIBGL_ALWAYS_SOFTWARE", "1"},
                {"SDL_AUDIODRIVER", "dummy"}});
  ASSERT_TRUE(WaitForLoop(p)) << p.Log() << p.Err();
  display.End();
  EXPECT_EQ(p.Wait(20s), 0) << p.Err();
  EXPECT_TRUE(Contains(p.Log(), "lost the display (its connection broke or it failed), "
                                "shutting down"))
      << p.Log();
  EXPECT_TRUE(Contains(p.Log(), "] shutdown")) << p.Log();
  EXPECT_TRUE(fs::exists(Path("quarnix_cmos.json")));
}

// A window manager puts a new window's frame where the window asks to be: a window that is not
// moved opens where it was closed, start after start, whole on the screen (it moved down by its
// title bar at every start while the inside's corner was stored). On a display of the test's
// own, the size of a common screen, with openbox.
TEST_F(GuiProgramTest, AWindowThatWasNotMovedOpensWhereItWas) {
  if (!OwnDisplay::WindowManagerInstalled()) GTEST_SKIP() << "no window manager (openbox)";
  OwnDisplay display("1920x1080x24");
  ASSERT_FALSE(display.name().empty()) << "Xvfb did not start";
  ASSERT_TRUE(display.StartWindowManager()) << "openbox did not manage the display";
  ASSERT_TRUE(display.MakeCurrent());
  std::vector<Geometry> places;
  for (int start = 1; start <= 5; ++start) {
    SCOPED_TRACE("start " + std::to_string(start));
    fs::remove(Path("quarnix_gui.log"));  // the loop is seen in this run's log
    GuiProcess p(kProgram, dir_,
                 {"--width", "640", "--height", "480", "--scale", "1", "--font", "pixel",
                  "--target-mhz", "0"},
                 {{"LIBGL_ALWAYS_SOFTWARE", "1"}, {"SDL_AUDIODRIVER", "dummy"}});
    ASSERT_TRUE(WaitForLoop(p)) << p.Log() << p.Err();
    WindowGrabber grabber;
    ASSERT_TRUE(grabber.connected());
    ASSERT_TRUE(WaitWhileTheRunGetsOn(p, [&] { return grabber.Attach(p.pid()); })) << p.Err();
    places.push_back(WindowGeometry(grabber.window()));
    p.Signal(SIGTERM);
    ASSERT_EQ(p.Wait(20s), 0) << p.Err();
  }
  for (const Geometry& g : places) {
    EXPECT_NEAR(g.x, places.front().x, 2);
    EXPECT_NEAR(g.y, places.front().y, 2);
    EXPECT_GE(g.y, 0);
    EXPECT_LE(g.y + g.height, 1080) << "the status bar is off the screen";
  }
}

// Moved to 100,150 on a larger display and closed, the window starts on a 1366 x 768 one at a
// lower scale: it is moved up just enough to lie whole on the screen, status bar included, and
// keeps its place across. It opened at the stored place, its bottom 68 pixels below the screen.
TEST_F(GuiProgramTest, AWindowLeftPartlyOffTheDisplayIsMovedJustEnough) {
  if (!OwnDisplay::WindowManagerInstalled()) GTEST_SKIP() << "no window manager (openbox)";
  OwnDisplay display("1366x768x24");
  ASSERT_FALSE(display.name().empty()) << "Xvfb did not start";
  ASSERT_TRUE(display.StartWindowManager()) << "openbox did not manage the display";
  ASSERT_TRUE(display.MakeCurrent());
  fs::remove(Path("quarnix_gui.log"));
  std::ofstream(Path("settings.json")) << R"({"graphics": {"window_x": 100, "window_y": 150}})";
  GuiProcess p(kProgram, dir_, {"--target-mhz", "0"},
               {{"LIBGL_ALWAYS_SOFTWARE", "1"}, {"SDL_AUDIODRIVER", "dummy"}});
  ASSERT_TRUE(WaitForLoop(p)) << p.Log() << p.Err();
  WindowGrabber grabber;
  ASSERT_TRUE(grabber.connected());
  ASSERT_TRUE(WaitWhileTheRunGetsOn(p, [&] { return grabber.Attach(p.pid()); })) << p.Err();
  const std::optional<FrameExtents> frame = WindowFrame(grabber.window(), 10s);
  ASSERT_TRUE(frame) << "the window manager tells no frame";
  Geometry g;
  // The window manager may take a moment to carry out the last move.
  WaitUntil(
      [&] {
        g = WindowGeometry(grabber.window());
        return g.y + g.height + frame->bottom <= 768;
      },
      10s);
  p.Signal(SIGTERM);
  EXPECT_EQ(p.Wait(20s), 0) << p.Err();
  EXPECT_TRUE(Contains(p.Log(), "does not fit the display's usable area")) << p.Log();
  EXPECT_TRUE(Contains(p.Log(), "off the display's usable area")) << p.Log();
  EXPECT_EQ(g.x - frame->left, 100) << "moved sideways";
  EXPECT_GE(g.y - frame->top, 0);
  EXPECT_EQ(g.y + g.height + frame->bottom, 768) << g.y << "+" << g.height
                                                 << ": not whole, or "
                                                    "moved more than needed";
}

// ---- with a display ----

TEST_F(GuiWindowTest, TheRomScreenAppearsInTheWindow) {
  auto p = StartWindow({});
  WindowGrabber grabber;
  ASSERT_TRUE(grabber.connected());
  const std::string screen =
      WaitForScreenText(*p, grabber, {"Quarnix 286 BIOS", "CPU: Intel 80286", "No bootable disk"});
  EXPECT_TRUE(Contains(screen, "Quarnix 286 BIOS")) << screen << p->Log();
  EXPECT_TRUE(Contains(screen, "No bootable disk. Press a key to try again.")) << screen;
  EXPECT_TRUE(Contains(p->Log(), "is_opengl=1")) << p->Log();
  EndRun(*p);
}

// The first window on a display smaller than it (the test display is 1280 x 1024; the default
// window at scale 2 is 1600 x 1266) opens at a lower scale for the run, whole on the screen;
// a stored position that puts any part of the window off the screen is not kept as it is. The
// stored scale stays as it was.
TEST_F(GuiWindowTest, TheWindowOpensWholeOnTheScreen) {
  struct Case {
    const char* name;
    const char* settings;  // settings.json before the start; empty: none
  };
  const Case cases[] = {
      {"fresh settings", ""},
      {"stored position above the screen",
       R"({"graphics": {"resolution": {"width": 640, "height": 480}, "ui_scale": 1.0,
           "window_x": 100, "window_y": -400}})"},
      {"stored position right of the screen",
       R"({"graphics": {"resolution": {"width": 640, "height": 480}, "ui_scale": 1.0,
           "window_x": 5000, "window_y": 10}})"},
      {"stored position low on the screen",
       R"({"graphics": {"resolution": {"width": 640, "height": 480}, "ui_scale": 1.0,
           "window_x": 100, "window_y": 700}})"},
  };
  const std::string screen = Command("xdotool getdisplaygeometry");
  int screen_w = 0, screen_h = 0;
  ASSERT_EQ(std::sscanf(screen.c_str(), "%d %d", &screen_w, &screen_h), 2) << screen;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(Path("settings.json"));
    fs::remove(Path("quarnix_gui.log"));  // the loop is seen in this run's log
    if (*c.settings != '\0') std::ofstream(Path("settings.json")) << c.settings;
    GuiProcess p(kProgram, dir_, {},
                 {{"LIBGL_ALWAYS_SOFTWARE", "1"}, {"SDL_AUDIODRIVER", "dummy"}});
    // The renderer may make the window anew: the one to look at exists once the loop runs.
    ASSERT_TRUE(WaitForLoop(p)) << p.Log();
    WindowGrabber grabber;
    ASSERT_TRUE(grabber.connected());
    ASSERT_TRUE(WaitWhileTheRunGetsOn(p, [&] { return grabber.Attach(p.pid()); })) << p.Err();
    const Geometry g = WindowGeometry(grabber.window());
    EXPECT_GT(g.width, 0);
    EXPECT_GE(g.x, 0);
    EXPECT_GE(g.y, 0);
    EXPECT_LE(g.x + g.width, screen_w) << g.x << "+" << g.width;
    EXPECT_LE(g.y + g.height, screen_h) << g.y << "+" << g.height;
    p.Signal(SIGTERM);
    EXPECT_EQ(p.Wait(20s), 0) << p.Err();
    if (*c.settings == '\0') {
      EXPECT_TRUE(Contains(p.Log(), "does not fit the display's usable area")) << p.Log();
      EXPECT_TRUE(Contains(ReadFile(Path("settings.json")), "\"ui_scale\": 2.0"));
    }
  }
}

// A window manager that does not show the window, as a busy host can hold one back, holds neither
// the start nor the end of the run: the log says what the run waits for, SIGTERM or Ctrl+C during
// the wait ends the run in order, and after the wait's bound the machine runs, the window's close
// ends the run, and the window shows the guest's screen once the manager maps it. The test itself
// is that manager, on a display of its own. The program waited with no bound, and a stop signal
// then killed it before it had written anything back.
TEST_F(GuiWindowTest, AWindowManagerThatDoesNotShowTheWindowHoldsNeitherTheStartNorTheEnd) {
  OwnDisplay display("1024x768x24");
  ASSERT_FALSE(display.name().empty()) << "Xvfb did not start";
  ASSERT_TRUE(display.MakeCurrent());
  ASSERT_TRUE(display.TakeMapRequests());
  struct Case {
    const char* name;
    bool past_the_bound;  // ended once the run went on without the window shown
    bool mapped_late;     // ... and the manager mapped the window then
    int signal;           // 0: the window's close
  };
  const Case cases[] = {
      {"SIGTERM during the wait", false, false, SIGTERM},
      {"SIGINT during the wait", false, false, SIGINT},
      {"the close of a window not yet shown", true, false, 0},
      {"SIGTERM once the window manager has mapped the window late", true, true, SIGTERM},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(Path("settings.json"));
    fs::remove(Path("quarnix_gui.log"));
    auto p = StartWindow({});
    ASSERT_TRUE(WaitWhileTheRunGetsOn(*p, [&] {
      return Contains(p->Log(), "waiting for the display's window manager to show the window");
    })) << p->Log();
    if (c.past_the_bound) {
      ASSERT_TRUE(WaitForLoop(*p)) << p->Log();
      EXPECT_TRUE(Contains(p->Log(), "the window is not shown after 10 s: the run goes on"))
          << p->Log();
    }
    if (c.mapped_late) {
      display.MapWhatWasAsked();
      WindowGrabber grabber;
      ASSERT_TRUE(grabber.connected());
      const std::string screen = WaitForScreenText(*p, grabber, {"No bootable disk"});
      EXPECT_TRUE(Contains(screen, "No bootable disk")) << screen << p->Log();
    }
    if (c.signal != 0) {
      p->Signal(c.signal);
    } else {
      const unsigned long window = std::strtoul(
          Command("xdotool search --pid " + std::to_string(p->pid()) + " --name '^Quarnix GUI v'")
              .c_str(),
          nullptr, 10);
      ASSERT_NE(window, 0u);
      ASSERT_TRUE(AskToClose(window));
    }
    EXPECT_EQ(p->Wait(20s), 0) << p->Err() << p->Log();
    EXPECT_TRUE(Contains(p->Log(), "] shutdown")) << p->Log();
  }
}

TEST_F(GuiWindowTest, TheShaderPassDrawsThePicture) {
  // Inverts the picture: the guest's black background turns white, the text stays readable.
  WriteShader(Path("invert.glsl"), "vec4(1.0 - c.rgb, 1.0)");
  auto p = StartWindow({"--shader", Path("invert.glsl").string()});
  WindowGrabber grabber;
  ASSERT_TRUE(grabber.connected());
  WindowPicture picture;
  const std::string screen =
      WaitForScreenText(*p, grabber, {"Quarnix 286 BIOS", "No bootable disk"}, &picture);
  ASSERT_TRUE(Contains(screen, "No bootable disk")) << screen << p->Log();
  EXPECT_FALSE(Contains(p->Log(), "failed to load")) << p->Log();
  // The bottom-right corner of the picture is guest background.
  EXPECT_EQ(picture.At(picture.width - 2, picture.height - kStatusBarHeight - 2), 0xFFFFFFFFu);
  EndRun(*p);
}

TEST_F(GuiWindowTest, FreeDosRunsACommandTypedIntoTheWindow) {
  if (!fs::exists(kFreeDos)) GTEST_SKIP() << "no FreeDOS image at " << kFreeDos;
  fs::copy_file(kFreeDos, Path("freedos.img"));
  fs::permissions(Path("freedos.img"), fs::perms::owner_write, fs::perm_options::add);
  const std::string before = ReadFile(Path("freedos.img"));
  auto p = StartWindow({"--floppy", "freedos.img"});
  WindowGrabber grabber;
  ASSERT_TRUE(grabber.connected());
  // Typed once the prompt shows: while it boots FreeDOS waits a moment for a key that skips its
  // start-up files, and takes the first key typed then (on a busy host that moment can come late).
  ASSERT_TRUE(Contains(WaitForScreenText(*p, grabber, {"A:\\>"}), "A:\\>")) << p->Log();
  EXPECT_EQ(std::system(("xdotool windowfocus --sync " + std::to_string(grabber.window()) +
                         " type --delay 50 'echo ok-typed' && xdotool key Return")
                            .c_str()),
            0);
  const std::string screen = WaitForScreenText(
      *p, grabber, {"A:\\>echo ok-typed", "\nok-typed "});
  EXPECT_TRUE(Contains(screen, "A:\\>")) << screen << p->Log();
  EXPECT_TRUE(Contains(screen, "\nok-typed ")) << screen << p->Log();
  EndRun(*p);
  EXPECT_TRUE(ReadFile(Path("freedos.img")) == before) << "the floppy image changed";
}

// The block that stands for the guest's mouse pointer is drawn while the guest's mouse driver
// shows its pointer (INT 33h function 1), not while it hides it (function 2) or never showed
// it; the host pointer over the picture alone draws nothing.
TEST_F(GuiWindowTest, TheGuestPointerIsDrawnOnlyWhileTheGuestShowsIt) {
  const std::vector<uint8_t> show = {0xB8, 0x01, 0x00, 0xCD, 0x33};  // mov ax, 1; int 33h
  const std::vector<uint8_t> hide = {0xB8, 0x02, 0x00, 0xCD, 0x33};  // mov ax, 2; int 33h
  struct Case {
    const char* name;
    std::vector<std::vector<uint8_t>> calls;
    bool drawn;
  };
  const Case cases[] = {
      {"never shown", {}, false},
      {"shown", {show}, true},
      {"shown, then hidden", {show, hide}, false},
  };
  // A blank stretch of the guest screen (row 13, column 62 of the 640 x 480 picture box).
  constexpr int kX = 500, kY = 300;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<uint8_t> code;
    for (const auto& call : c.calls) code.insert(code.end(), call.begin(), call.end());
    code.insert(code.end(), kMarkerCode.begin(), kMarkerCode.end());
    code.insert(code.end(), {0xEB, 0xFE});  // jmp $
    WindowGrabber grabber;
    auto p = BootShowingMarker(code, grabber);
    Command("xdotool mousemove --window " + std::to_string(grabber.window()) + " " +
            std::to_string(kX) + " " + std::to_string(kY));
    // Grey pixels of the block (white at part strength over the black background) near the
    // host pointer.
    int grey = 0;
    WaitUntil(
        [&] {
          const std::optional<WindowPicture> picture = grabber.Grab();
          if (!picture) return false;
          grey = 0;
          for (int y = kY - 30; y < kY + 30; ++y) {
            for (int x = kX - 30; x < kX + 30; ++x) {
              const uint32_t px = picture->At(x, y);
              const int r = (px >> 16) & 0xFF, g = (px >> 8) & 0xFF, b = px & 0xFF;
              if (r == g && g == b && r > 40 && r < 220) ++grey;
            }
          }
          return grey > 0;
        },
        c.drawn ? 10s : 2s);
    if (c.drawn) {
      EXPECT_GT(grey, 20) << "no pointer block";
    } else {
      EXPECT_EQ(grey, 0) << "a pointer block the guest does not show";
    }
    Command("xdotool mousemove 0 0");
    EndRun(*p);
  }
}

// Boot-sector code that shows kMarkerCode's "<>" and then types every key it reads through
// INT 16h on the screen, a key without a character as '.'.
std::vector<uint8_t> KeyEchoCode() {
  std::vector<uint8_t> code = kMarkerCode;
  code.insert(code.end(), {
                              0xB4, 0x00,        // next: mov ah, 0
                              0xCD, 0x16,        // int 16h
                              0x84, 0xC0,        // test al, al
                              0x75, 0x02,        // jnz show
                              0xB0, 0x2E,        // mov al, '.'
                              0xB4, 0x0E,        // show: mov ah, 0Eh
                              0xBB, 0x07, 0x00,  // mov bx, 7
                              0xCD, 0x10,        // int 10h
                              0xEB, 0xED,        // jmp next
                          });
  return code;
}

// The guest's Num Lock follows the host's: at start (read from the BIOS flag over the control
// port before anything is typed) and whenever the window gains the focus, so the keypad types
// digits exactly while the host's Num Lock is lit; Num Lock pressed in the window switches both.
// The guest used to start with Num Lock off whatever the host's, and keypad digits moved the
// cursor while the host's light was on. On a display of the test's own, whose Num Lock the test
// switches as a user does in another window (xdotool presses the keypad keys by their unshifted
// names, so it leaves Num Lock alone).
TEST_F(GuiWindowTest, TheGuestsNumLockFollowsTheHosts) {
  if (std::system("command -v curl >/dev/null 2>&1") != 0) GTEST_SKIP() << "no curl";
  OwnDisplay display("1024x768x24");
  ASSERT_FALSE(display.name().empty()) << "Xvfb did not start";
  ASSERT_TRUE(display.MakeCurrent());
  ASSERT_TRUE(display.SetNumLock(true));
  const int port = testing_support::FreeLoopbackPort();
  ASSERT_GT(port, 0);
  WriteBootFloppy(Path("boot.img"), KeyEchoCode());
  auto p = StartWindow({"--floppy", "boot.img", "--http-control", "--http-control-port",
                        std::to_string(port)});
  WindowGrabber grabber;
  ASSERT_TRUE(grabber.connected());
  ASSERT_TRUE(Contains(WaitForScreenText(*p, grabber, {"<>"}), "<>")) << p->Log();
  const auto guest_num_lock = [&] {
    const std::string reply = Command("curl -s 'http://127.0.0.1:" + std::to_string(port) +
                                      "/api/v1/memory/dbg/read?address=0x417&size=1'");
    std::smatch m;
    EXPECT_TRUE(std::regex_search(reply, m, std::regex("\"data\":\\[(\\d+)\\]"))) << reply;
    return m.empty() ? -1 : (std::stoi(m[1]) >> 5) & 1;
  };
  EXPECT_EQ(guest_num_lock(), 1) << "at start";

  const std::string window = std::to_string(grabber.window());
  const std::string root = Command("xwininfo -root | sed -n 's/.*Window id: \\(0x[0-9a-f]*\\).*/\\1/p'");
  const auto focus = [&](const std::string& id) {
    EXPECT_EQ(std::system(("xdotool windowfocus --sync " + id + " >/dev/null 2>&1").c_str()), 0)
        << id;
  };
  const auto type = [&](const std::string& keys) {
    EXPECT_EQ(std::system(("xdotool key --delay 50 " + keys + " >/dev/null 2>&1").c_str()), 0);
  };
  struct Step {
    const char* name;
    int host_num_lock;  // switched in another window first; -1: left as it is
    const char* keys;
    const char* shown;  // what the keys have typed on the screen by then
    int guest_num_lock;
  };
  const Step steps[] = {
      {"lit at start", -1, "q KP_Home KP_Up KP_Prior q", "q789q", 1},
      {"put out in another window", 0, "w KP_Home KP_Up KP_Prior w", "q789qw...w", 0},
      {"Num Lock pressed in the window", -1, "Num_Lock e KP_End e", "q789qw...we1e", 1},
      {"put out in another window again", 0, "r KP_End r", "q789qw...we1er.r", 0},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.name);
    if (s.host_num_lock >= 0) {
      focus(root.empty() ? "0" : root.substr(0, root.find('\n')));
      ASSERT_TRUE(display.SetNumLock(s.host_num_lock == 1));
    }
    focus(window);
    type(s.keys);
    const std::string screen = WaitForScreenText(*p, grabber, {s.shown});
    EXPECT_TRUE(Contains(screen, s.shown)) << screen;
    EXPECT_EQ(guest_num_lock(), s.guest_num_lock);
  }
  EndRun(*p);
}

// The guest runs all the time and the emulation thread hands over its screen every few
// milliseconds, but a screen that stays the same is drawn for the cursor's blink (twice a
// second) and not at the frame rate; a screen that changes is drawn at the frame rate.
TEST_F(GuiWindowTest, AStillScreenIsNotRedrawnAtTheFrameRate) {
  // Both boot sectors put "<>" in the top-left corner of the screen (7C00-7C12) and then loop
  // for ever.
  struct Case {
    const char* name;
    std::vector<uint8_t> loop;  // after the marker, at 7C13
    int min_draws_per_second;
    int max_draws_per_second;
  };
  const Case cases[] = {
      {"writes the same two cells again", {0xEB, 0xF0}, 0, 4},  // jmp 7C05
      {"counts in the cell below",
       {0x26, 0xFF, 0x06, 0xA0, 0x00,  // 7C13 inc word [es:00A0h]
        0xEB, 0xF9},                   // 7C18 jmp 7C13
       10, 1000},
  };
  constexpr auto kSpan = 2s;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<uint8_t> code = kMarkerCode;
    code.insert(code.end(), c.loop.begin(), c.loop.end());
    WindowGrabber grabber;
    auto p = BootShowingMarker(code, grabber);
    WindowDrawCounter counter;
    ASSERT_TRUE(counter.ready()) << "no damage extension on the display";
    const int draws = counter.CountDraws(grabber.window(), kSpan);
    const int seconds = static_cast<int>(kSpan.count());
    EXPECT_GE(draws, c.min_draws_per_second * seconds);
    EXPECT_LE(draws, c.max_draws_per_second * seconds);
    EndRun(*p);
  }
}

}  // namespace
}  // namespace quarnix::launcher::testing
