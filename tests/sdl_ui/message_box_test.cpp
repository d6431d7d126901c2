/*
 * Drives SdlMessageBox through ScriptedHeartbeat, which runs a queued action on a given frame of
 * Show's loop. The tests then check what Show returns and the state it leaves behind: the queued
 * quit events, the newest window, and the window's title, size, position and pixels. Clicks are
 * placed from the fixed button layout, worked out from the window width and height. One box is
 * reused across several Show calls, so each call must reopen and then destroy its own window.
 */
#include <gtest/gtest.h>

#include "sdl_ui/sdl_dialog_kit.h"
#include "sdl_ui/sdl_message_box.h"
#include "tests/sdl_ui/dialog_driver.h"

namespace quarnix::frontend::gui::test {
namespace {

using MessageBox = SdlMessageBox;

// Builds one button for a Config; `cancel` marks the button that Escape activates, and `on_click`
// runs when the button is pressed.
MessageBox::Button MakeButton(int id, const char* label, bool cancel = false,
                              std::function<void()> on_click = {}) {
  MessageBox::Button button;
  button.id = id;
  button.label = label;
  button.cancel = cancel;
  button.on_click = std::move(on_click);
  return button;
}

// The button row sits at fixed offsets from the bottom edge, so clicks use the height read at the
// time of the frame rather than a constant.
int WindowHeight() {
  int h = 0;
  SDL_GetWindowSize(NewestWindow(), nullptr, &h);
  return h;
}

class MessageBoxTest : public DummyVideoTest {};

// With no buttons configured, the box supplies a single OK button with id 1 that is also the
// cancel button, so Escape and a click both return 1, while a close or quit returns -1.
TEST_F(MessageBoxTest, DefaultConfigHasOneOkButton) {
  MessageBox::Config config;
  config.message = "Hello";
  MessageBox box(std::move(config));
  struct Case {
    const char* name;
    std::function<void()> action;
    int expected;
  } cases[] = {
      {"Escape activates the cancel button", [] { PushKey(SDLK_ESCAPE); }, 1},
      // One OK button right-aligned in the 520-wide window: x0 = 520 - 30 - 84.
      {"click on OK", [] { PushClick(406 + 10, WindowHeight() - 40); }, 1},
      {"close button", [] { PushCloseOfDialog(); }, -1},
      {"quit request", [] { PushQuit(); }, -1},
  };
  for (const Case& c : cases) {
    // Each case gets a fresh script: frame 1 reads the title while the window is open, and frame 2
    // fires the action that ends the box.
    ScriptedHeartbeat script;
    std::string title;
    script.At(1, [&] { title = SDL_GetWindowTitle(NewestWindow()); });
    script.At(2, c.action);
    EXPECT_EQ(box.Show(nullptr, 1.0f), c.expected) << c.name;
    EXPECT_EQ(title, "Message") << c.name;
    EXPECT_EQ(QueuedQuitEvents(), 0) << c.name << ": the box consumes a quit request";
    EXPECT_EQ(NewestWindow(), nullptr) << c.name;
  }
}

TEST_F(MessageBoxTest, EscapeRules) {
  {
    MessageBox::Config config;
    config.buttons.push_back(MakeButton(5, "Yes"));
    config.buttons.push_back(MakeButton(6, "No"));
    MessageBox box(std::move(config));
    ScriptedHeartbeat script;
    script.At(1, [] { PushKey(SDLK_ESCAPE); });
    // Escape only resolves through a button marked cancel, so with none the box ends and returns
    // -1.
    EXPECT_EQ(box.Show(nullptr, 1.0f), -1) << "no cancel button: ends without a result";
  }
  {
    bool clicked = false;
    MessageBox::Config config;
    // With `allow_escape` false, Escape must neither end the box nor run the cancel button's
    // callback; only the close on frame 4 ends it.
    config.allow_escape = false;
    config.buttons.push_back(MakeButton(7, "Stay", true, [&] { clicked = true; }));
    MessageBox box(std::move(config));
    ScriptedHeartbeat script;
    script.At(1, [] { PushKey(SDLK_ESCAPE); });
    script.At(4, [] { PushCloseOfDialog(); });
    EXPECT_EQ(box.Show(nullptr, 1.0f), -1);
    // Had Escape ended the box on frame 1, the count would stay below 5.
    EXPECT_GE(script.frames(), 5) << "Escape was ignored";
    EXPECT_FALSE(clicked);
  }
}

TEST_F(MessageBoxTest, ButtonRowHitTests) {
  std::vector<int> clicks;
  MessageBox::Config config;
  config.message = "Restart the machine?";
  config.type = MessageBox::Type::Question;
  config.buttons.push_back(MakeButton(10, "Cancel", true, [&] { clicks.push_back(10); }));
  config.buttons.push_back(MakeButton(20, "Restart", false, [&] { clicks.push_back(20); }));
  MessageBox box(std::move(config));
  // 520 wide: x0 = 520 - 30 - 176 = 314; buttons at 314 and 406, 84 wide, from H - 50 to H - 22.
  struct Case {
    const char* name;
    int x, dy;  // dy: y relative to the window height
    bool hits;
  } misses[] = {
      {"right edge of the first button is exclusive", 314 + 84, -40, false},
      {"y = H - 22 is below the row", 320, -22, false},
      {"y = H - 51 is above the row", 320, -51, false},
      {"left of the row", 313, -40, false},
  };
  for (const Case& c : misses) {
    ScriptedHeartbeat script;
    // These are button releases, which are what the hit test acts on; each one lands just outside
    // a button edge.
    script.At(1, [&] { PushButton(false, c.x, WindowHeight() + c.dy); });
    // With nothing hit, only the close on frame 4 ends the box, returning -1 and leaving `clicks`
    // empty.
    script.At(4, [] { PushCloseOfDialog(); });
    EXPECT_EQ(box.Show(nullptr, 1.0f), -1) << c.name;
  }
  EXPECT_TRUE(clicks.empty());
  {
    // Two releases in one frame: the second one's button wins, both callbacks run in order.
    ScriptedHeartbeat script;
    script.At(1, [] {
      // (314, H-50) is Cancel's top-left pixel and (489, H-23) is Restart's last pixel inside its
      // exclusive right and bottom edges, so both releases hit.
      PushButton(false, 314, WindowHeight() - 50);
      PushButton(false, 406 + 83, WindowHeight() - 23);
    });
    EXPECT_EQ(box.Show(nullptr, 1.0f), 20);
    EXPECT_EQ(clicks, (std::vector<int>{10, 20}));
  }
}

TEST_F(MessageBoxTest, LayoutNormalisesAndFitsTheMessage) {
  TTF_Font* body = detail::OpenFirstFont(detail::FullFontCandidates(), 14);
  if (body == nullptr) GTEST_SKIP() << "no dialog font installed";
  int line_h = 0;
  // The height of one rendered line at size 14 feeds the expected fitted heights below.
  detail::MeasureText(body, "Ag", nullptr, &line_h);
  TTF_CloseFont(body);
  {
    MessageBox::Config config;
    config.title = "Short";
    config.message = "One line.";
    config.width = 100;   // raised to 320
    config.height = 140;  // the window opens at 180, then fits the text
    // Ids 0 to 5; the click at x 30 must return 0.
    for (int i = 0; i < 6; ++i) config.buttons.push_back(MakeButton(i, "B"));
    MessageBox box(std::move(config));
    ScriptedHeartbeat script;
    int opened_h = 0;
    int fitted_w = 0;
    int fitted_h = 0;
    script.At(0, [&] { opened_h = WindowHeight(); });
    script.At(3, [&] { SDL_GetWindowSize(NewestWindow(), &fitted_w, &fitted_h); });
    // Six buttons do not fit 320 pixels: the row starts at x 30, so x 30 hits the first.
    script.At(4, [&] { PushButton(false, 30, fitted_h - 40); });
    EXPECT_EQ(box.Show(nullptr, 2.5f), 0);
    EXPECT_EQ(opened_h, 180);
    EXPECT_EQ(fitted_w, 320);
    // For example, with line_h 17 the fitted height is 17 + 144 + 44 = 205, and 160 is the floor.
    EXPECT_EQ(fitted_h, std::max(line_h + 144 + 44, 160));
  }
  {
    MessageBox::Config config;
    config.message = "a\nb\nc\nd\ne\nf\ng\nh";
    config.height = 140;
    MessageBox box(std::move(config));
    ScriptedHeartbeat script;
    int fitted_h = 0;
    script.At(3, [&] { fitted_h = WindowHeight(); });
    script.At(4, [] { PushKey(SDLK_ESCAPE); });
    // No buttons were given, so the default OK with id 1 answers Escape.
    EXPECT_EQ(box.Show(nullptr, 1.0f), 1);
    EXPECT_EQ(fitted_h, 8 * line_h + 144 + 44);
  }
}

TEST_F(MessageBoxTest, TypeChoosesTheAccentColour) {
  struct Case {
    int type;
    Uint32 accent;
  } cases[] =
      {
          {0, Rgb(86, 172, 255)}, {1, Rgb(70, 148, 255)}, {2, Rgb(255, 180, 0)},
          {3, Rgb(255, 92, 92)},  {4, Rgb(255, 36, 36)},  {5, Rgb(92, 204, 108)},
          {9, Rgb(86, 172, 255)},  // unknown values show as Info
      };
  for (const Case& c : cases) {
    MessageBox::Config config;
    config.message = "x";
    // Raw integers are cast into the enum so that the out-of-range value 9 can be tested.
    config.type = static_cast<MessageBox::Type>(c.type);
    MessageBox box(std::move(config));
    ScriptedHeartbeat script;
    Uint32 bar = 0;
    script.At(2, [&] {
      const Capture capture = CaptureNewestWindow();
      ASSERT_FALSE(capture.pixels.empty());
      // The bar rectangle {31, 31, 4, 44} covers x 31 to 34 and y 31 to 74, so (32, 70) lies
      // inside it.
      bar = capture.At(32, 70);  // the accent bar {31, 31, 4, 44}
      PushKey(SDLK_ESCAPE);
    });
    box.Show(nullptr, 1.0f);
    EXPECT_EQ(bar, c.accent) << "type " << c.type;
  }
}

TEST_F(MessageBoxTest, OpensOverItsParent) {
  SDL_Window* parent = SDL_CreateWindow("main", 100, 120, 640, 480, 0);
  ASSERT_NE(parent, nullptr);
  MessageBox::Config config;
  config.message = "x";
  MessageBox box(std::move(config));
  ScriptedHeartbeat script;
  int x = 0;
  int y = 0;
  script.At(1, [&] {
    SDL_GetWindowPosition(NewestWindow(), &x, &y);
    PushKey(SDLK_ESCAPE);
  });
  EXPECT_EQ(box.Show(parent, 1.0f), 1);
  // The box opens 80 pixels right of and below the parent's origin at (100, 120).
  EXPECT_EQ(x, 180);
  EXPECT_EQ(y, 200);
  // Once the box's window is destroyed, the parent is the newest window again.
  EXPECT_EQ(NewestWindow(), parent);
  SDL_DestroyWindow(parent);
}

TEST_F(MessageBoxTest, NoFontMeansNoBox) {
  // An empty candidate list means no font can be opened, so Show returns -1 before creating a
  // window or running a frame.
  detail::SetFontCandidatesForTesting(std::vector<std::string>{});
  MessageBox box(MessageBox::Config{});
  ScriptedHeartbeat script;
  EXPECT_EQ(box.Show(nullptr, 1.0f), -1);
  EXPECT_EQ(script.frames(), 0);
  EXPECT_EQ(NewestWindow(), nullptr);
}

}  // namespace
}  // namespace quarnix::frontend::gui::test
