#pragma once

// The fixtures of the tests that run quarnix_gui as a user runs it: a private working folder
// per test, runs to their end, and windows whose guest screen is read back from the X server.

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "tests/launcher/gui_process.h"
#include "tests/launcher/window_text.h"

namespace quarnix::launcher::testing {

using namespace std::chrono_literals;

// A 1.44 MB floppy whose boot sector holds `code` (run at 0000:7C00).
inline void WriteBootFloppy(const fs::path& path, const std::vector<uint8_t>& code) {
  std::string image(1474560, '\0');
  std::copy(code.begin(), code.end(), image.begin());
  image[510] = '\x55';
  image[511] = '\xAA';
  std::ofstream(path, std::ios::binary) << image;
}

// Boot-sector code that puts "<>" in the top-left corner of the text screen (19 bytes).
inline const std::vector<uint8_t> kMarkerCode = {
    0xB8, 0x00, 0xB8,                          // mov ax, B800h
    0x8E, 0xC0,                                // mov es, ax
    0x26, 0xC7, 0x06, 0x00, 0x00, 0x3C, 0x07,  // mov word [es:0], 073Ch  '<'
    0x26, 0xC7, 0x06, 0x02, 0x00, 0x3E, 0x07,  // mov word [es:2], 073Eh  '>'
};

// A one-pass GLSL shader whose fragment stage writes `colour`, an expression of the source
// pixel `c`.
inline void WriteShader(const fs::path& path, const std::string& colour) {
  std::ofstream(path)
      << "#if defined(VERTEX)\n"
         "attribute vec4 VertexCoord;\nattribute vec4 TexCoord;\nuniform mat4 MVPMatrix;\n"
         "varying vec2 uv;\n"
         "void main() { gl_Position = MVPMatrix * VertexCoord; uv = TexCoord.xy; }\n"
         "#elif defined(FRAGMENT)\n"
         "uniform sampler2D Texture;\nvarying vec2 uv;\n"
         "void main() { vec4 c = texture2D(Texture, uv); gl_FragColor = "
      << colour << "; }\n#endif\n";
}

class GuiProgramTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    dir_ = fs::temp_directory_path() / (std::string("quarnix_gui_") + std::to_string(getpid()) +
                                        "_" + info->test_suite_name() + "_" + info->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  fs::path Path(const std::string& name) const { return dir_ / name; }

  // Runs the program to its end (start-up failures end it by themselves).
  struct Finished {
    std::optional<int> status;
    std::string out, err, log;
    bool looped = false;  // RunThroughTheLoop: the main loop was reached
  };
  // Every run starts from no stored settings (a run stores what its command line gave).
  Finished RunToEnd(const std::vector<std::string>& args, const fs::path& program = kProgram) {
    fs::remove(Path("settings.json"));
    GuiProcess p(program, dir_, args, {{"SDL_AUDIODRIVER", "dummy"}});
    Finished f;
    f.status = p.Wait(20s);
    f.out = p.Out();
    f.err = p.Err();
    f.log = p.Log();
    return f;
  }

  // Runs the program until its main loop runs, then ends it with SIGTERM; from no stored
  // settings and no log, as RunToEnd.
  Finished RunThroughTheLoop(const std::vector<std::string>& args) {
    fs::remove(Path("settings.json"));
    fs::remove(Path("quarnix_gui.log"));  // the loop is seen in this run's log
    GuiProcess p(kProgram, dir_, args, {{"SDL_AUDIODRIVER", "dummy"}});
    Finished f;
    f.looped = WaitForLoop(p);
    p.Signal(SIGTERM);
    f.status = p.Wait(20s);
    f.out = p.Out();
    f.err = p.Err();
    f.log = p.Log();
    return f;
  }

  // Waits until the run is about to enter its main loop (the renderer line comes just before).
  static ::testing::AssertionResult WaitForLoop(GuiProcess& p) {
    return WaitWhileTheRunGetsOn(p, [&] { return Contains(p.Log(), "renderer backend:"); });
  }

  fs::path dir_;
};

// A run with a window; skipped without a display.
class GuiWindowTest : public GuiProgramTest {
 protected:
  void SetUp() override {
    GuiProgramTest::SetUp();
    if (std::getenv("DISPLAY") == nullptr) GTEST_SKIP() << "no display";
  }

  // Starts a window of 640 x 480 guest pixels at scale 1 with the pixel font, on Mesa's
  // software OpenGL.
  std::unique_ptr<GuiProcess> StartWindow(
      std::vector<std::string> args, std::vector<std::pair<std::string, std::string>> env = {}) {
    const std::vector<std::string> base = {"--width",      "640", "--height", "480",
                                           "--scale",      "1",   "--font",   "pixel",
                                           "--target-mhz", "0"};
    args.insert(args.begin(), base.begin(), base.end());
    env.emplace_back("LIBGL_ALWAYS_SOFTWARE", "1");
    env.emplace_back("SDL_AUDIODRIVER", "dummy");
    return std::make_unique<GuiProcess>(kProgram, dir_, args, env);
  }

  // Reads the window until every text is on the guest's screen, for as long as the run gets on
  // (its log or the guest's screen changes); returns the last screen read.
  std::string WaitForScreenText(GuiProcess& p, WindowGrabber& grabber,
                                const std::vector<std::string>& texts,
                                WindowPicture* last = nullptr) {
    std::string screen;
    WaitWhileTheRunGetsOn(
        p,
        [&] {
          if (!grabber.Attach(p.pid())) return false;
          const std::optional<WindowPicture> picture = grabber.Grab();
          if (!picture) return false;
          screen = JoinRows(ReadGuestText(*picture, kMenuBarHeight, kStatusBarHeight));
          if (last != nullptr) *last = *picture;
          for (const std::string& t : texts) {
            if (!Contains(screen, t)) return false;
          }
          return true;
        },
        [&] { return screen; });
    return screen;
  }

  // Boots a floppy whose boot sector runs `code`, which shows kMarkerCode's "<>", and waits
  // until the window shows it.
  std::unique_ptr<GuiProcess> BootShowingMarker(const std::vector<uint8_t>& code,
                                                WindowGrabber& grabber) {
    WriteBootFloppy(Path("boot.img"), code);
    auto p = StartWindow({"--floppy", "boot.img"});
    EXPECT_TRUE(grabber.connected());
    const std::string screen = WaitForScreenText(*p, grabber, {"<>"});
    EXPECT_TRUE(Contains(screen, "<>")) << screen << p->Log();
    return p;
  }

  static void EndRun(GuiProcess& p) {
    p.Signal(SIGTERM);
    EXPECT_EQ(p.Wait(20s), 0) << p.Err();
  }
};

}  // namespace quarnix::launcher::testing
