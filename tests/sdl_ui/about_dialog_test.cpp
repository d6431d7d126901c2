#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include "sdl_ui/sdl_about_dialog.h"
#include "sdl_ui/sdl_about_dialog_internal.h"
#include "sdl_ui/sdl_dialog_kit.h"
#include "tests/sdl_ui/dialog_driver.h"

namespace quarnix::frontend::gui::test {
namespace {

namespace fs = std::filesystem;

// An `xdg-open` first on PATH that only writes down what it was asked to open.
class FakeXdgOpen {
 public:
  FakeXdgOpen() {
    const fs::path script = dir_.path() / "xdg-open";
    log_ = dir_.path() / "opened.txt";
    std::ofstream(script) << "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" << log_.string() << "'\n";
    chmod(script.c_str(), 0755);
    const char* path = std::getenv("PATH");
    old_path_ = path != nullptr ? path : "";
    setenv("PATH", (dir_.path().string() + ":" + old_path_).c_str(), 1);
  }
  ~FakeXdgOpen() { setenv("PATH", old_path_.c_str(), 1); }

  // The addresses opened so far; SDL starts the opener in the background, so wait for `count`.
  std::vector<std::string> Opened(size_t count) const {
    std::vector<std::string> lines;
    for (int tries = 0; tries < 200; ++tries) {
      lines.clear();
      std::ifstream in(log_);
      for (std::string line; std::getline(in, line);) lines.push_back(line);
      if (lines.size() >= count) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return lines;
  }

 private:
  TempFolder dir_;
  fs::path log_;
  std::string old_path_;
};

class AboutDialogTest : public DummyVideoTest {};

TEST_F(AboutDialogTest, WithoutFontsTheBoxUsesFallbackHeightsAndStillWorks) {
  detail::SetFontCandidatesForTesting(std::vector<std::string>{});
  FakeXdgOpen opener;
  ScriptedHeartbeat script;
  int w = 0;
  int h = 0;
  // Fallback heights: link rows {39, 163, 782, 86} and {39, 261, 782, 86}.
  script.At(1, [&] {
    SDL_GetWindowSize(NewestWindow(), &w, &h);
    PushButton(true, 40, 164);
  });
  script.At(2, [] { PushButton(true, 820, 346); });
  script.At(3, [] {
    PushButton(true, 40, 251);   // the 12-pixel gap between the rows
    PushButton(true, 40, 400);   // the build box
    PushButton(false, 40, 164);  // releases open nothing
    PushKey(SDLK_RETURN);
    PushKey(SDLK_SPACE);
  });
  script.At(6, [] { PushKey(SDLK_ESCAPE); });
  ShowSimpleAboutDialog(nullptr, 3.0f);
  EXPECT_EQ(w, 860);
  EXPECT_EQ(h, 597);
  EXPECT_EQ(script.frames(), 7) << "only Escape closed the box";
  EXPECT_EQ(opener.Opened(2), (std::vector<std::string>{detail::AboutVideoAddress(),
                                                        detail::AboutHomepageAddress()}));
}

TEST_F(AboutDialogTest, ClosingEvents) {
  struct Case {
    const char* name;
    std::function<void()> end;
  } cases[] = {
      {"Escape", [] { PushKey(SDLK_ESCAPE); }},
      {"close button", PushCloseOfDialog},
      {"quit request", PushQuit},
  };
  SDL_Window* parent = SDL_CreateWindow("main", 50, 60, 640, 480, 0);
  for (const Case& c : cases) {
    ScriptedHeartbeat script;
    int x = 0;
    int y = 0;
    script.At(1, [&] {
      SDL_GetWindowPosition(NewestWindow(), &x, &y);
      c.end();
      PushKey(SDLK_a);  // every event of the frame is still handled
    });
    ShowSimpleAboutDialog(parent, 1.0f);
    EXPECT_EQ(script.frames(), 2) << c.name;
    EXPECT_EQ(x, 130) << c.name;
    EXPECT_EQ(y, 140) << c.name;
    EXPECT_EQ(QueuedQuitEvents(), 0) << c.name;
  }
  SDL_DestroyWindow(parent);
}

TEST_F(AboutDialogTest, AddressesStayOnThisMachine) {
  for (const std::string& address : {detail::AboutVideoAddress(), detail::AboutHomepageAddress()}) {
    ASSERT_EQ(address.rfind("file://", 0), 0u) << address;
    EXPECT_TRUE(fs::exists(address.substr(7))) << address << " (the build tree's documents)";
  }
}

}  // namespace
}  // namespace quarnix::frontend::gui::test
