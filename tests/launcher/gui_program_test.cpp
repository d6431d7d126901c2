// The program quarnix_gui as a user starts it: in a private working folder with its settings
// file there, ended only by the signal sent to its own PID. The window tests read the guest's
// screen back from the window's pixels and need a display (scripts/run-tests.sh gives the run
// a private Xvfb); they skip without DISPLAY.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "tests/launcher/gui_program_fixture.h"
#include "tests/launcher/window_frames.h"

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

// ---- with a display ----

// A 1.44 MB floppy whose boot sector holds `code` (run at 0000:7C00).
void WriteBootFloppy(const fs::path& path, const std::vector<uint8_t>& code) {
  std::string image(1474560, '\0');
  std::copy(code.begin(), code.end(), image.begin());
  image[510] = '\x55';
  image[511] = '\xAA';
  std::ofstream(path, std::ios::binary) << image;
}

TEST_F(GuiWindowTest, TheRomScreenAppearsInTheWindow) {
  auto p = StartWindow({});
  WindowGrabber grabber;
  ASSERT_TRUE(grabber.connected());
  const std::string screen =
      WaitForScreenText(*p, grabber, {"Quarnix 286 BIOS", "CPU: Intel 80286", "No bootable disk"});
  EXPECT_TRUE(Contains(screen, "Quarnix 286 BIOS")) << screen << p->Log();
  EXPECT_TRUE(Contains(screen, "No bootable disk. Press a key to try again.")) << screen;
  EXPECT_TRUE(Contains(p->Log(), "is_opengl=true")) << p->Log();
  EndRun(*p);
}

TEST_F(GuiWindowTest, TheShaderPassDrawsThePicture) {
  // Inverts the picture: the guest's black background turns white, the text stays readable.
  std::ofstream(Path("invert.glsl"))
      << "#if defined(VERTEX)\n"
         "attribute vec4 VertexCoord;\nattribute vec4 TexCoord;\nuniform mat4 MVPMatrix;\n"
         "varying vec2 uv;\n"
         "void main() { gl_Position = MVPMatrix * VertexCoord; uv = TexCoord.xy; }\n"
         "#elif defined(FRAGMENT)\n"
         "uniform sampler2D Texture;\nvarying vec2 uv;\n"
         "void main() { vec4 c = texture2D(Texture, uv); gl_FragColor = vec4(1.0 - c.rgb, 1.0); }\n"
         "#endif\n";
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
  auto p = StartWindow({"--floppy", "freedos.img"},
                       // At most 16 keys: the keyboard controller holds 32 bytes.
                       {{"QUARNIX_SYNTH_SDL_TEXT", "echo ok-typed\n"},
                        {"QUARNIX_SYNTH_SDL_TEXT_AFTER_SEC", "3"}});
  WindowGrabber grabber;
  ASSERT_TRUE(grabber.connected());
  const std::string screen = WaitForScreenText(
      *p, grabber, {"A:\\>echo ok-typed", "\nok-typed "});
  EXPECT_TRUE(Contains(screen, "A:\\>")) << screen << p->Log();
  EXPECT_TRUE(Contains(screen, "\nok-typed ")) << screen << p->Log();
  EndRun(*p);
  EXPECT_TRUE(ReadFile(Path("freedos.img")) == before) << "the floppy image changed";
}

// The guest runs all the time and the emulation thread hands over its screen every few
// milliseconds, but a screen that stays the same is drawn for the cursor's blink (twice a
// second) and not at the frame rate; a screen that changes is drawn at the frame rate.
TEST_F(GuiWindowTest, AStillScreenIsNotRedrawnAtTheFrameRate) {
  // Both boot sectors put "<>" in the top-left corner of the screen and then loop for ever.
  const std::vector<uint8_t> marker = {
      0xB8, 0x00, 0xB8,                          // 7C00 mov ax, B800h
      0x8E, 0xC0,                                // 7C03 mov es, ax
      0x26, 0xC7, 0x06, 0x00, 0x00, 0x3C, 0x07,  // 7C05 mov word [es:0], 073Ch  '<'
      0x26, 0xC7, 0x06, 0x02, 0x00, 0x3E, 0x07,  // 7C0C mov word [es:2], 073Eh  '>'
  };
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
    std::vector<uint8_t> code = marker;
    code.insert(code.end(), c.loop.begin(), c.loop.end());
    WriteBootFloppy(Path("boot.img"), code);
    auto p = StartWindow({"--floppy", "boot.img"});
    WindowGrabber grabber;
    ASSERT_TRUE(grabber.connected());
    const std::string screen = WaitForScreenText(*p, grabber, {"<>"});
    ASSERT_TRUE(Contains(screen, "<>")) << screen << p->Log();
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
