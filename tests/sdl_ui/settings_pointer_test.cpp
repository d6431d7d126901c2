// The settings dialog's pages hit-test the pointer's own position, so these cases run with the
// real pointer on the X display.

#include <gtest/gtest.h>

#include "sdl_ui/sdl_dialog_kit.h"
#include "sdl_ui/sdl_settings_dialog.h"
#include "tests/sdl_ui/dialog_driver.h"
#include "tests/sdl_ui/settings_steps.h"

namespace quarnix::frontend::gui::test {
namespace {

// The settings pages hit-test the real pointer, so this fixture needs an X display and is skipped
// without one.
class SettingsDialogPointerTest : public XDisplayTest {
 protected:
  void SetUp() override {
    XDisplayTest::SetUp();
    // If the base fixture skipped, return before any font or pointer work.
    if (IsSkipped()) return;
    // The dialog's font is opened at size 15 only to measure its height. The page's first row
    // depends on that height: a height of 18 gives y0_ = 2 * 18 + 46 = 82.
    TTF_Font* font = detail::OpenFirstFont(detail::FullFontCandidates(), 15);
    if (font == nullptr) GTEST_SKIP() << "no dialog font installed";
    y0_ = 2 * TTF_FontHeight(font) + 46;  // where a page with a description starts
    TTF_CloseFont(font);
    // Parks the pointer at the screen origin so each case starts from a known position.
    MovePointerToScreen(0, 0);
  }
  // The move happens on the prepare frame and the click on the next one, so the dialog has already
  // read the new position when the button goes down.
  Step ClickAt(int x, int y) {
    return {[this, x, y] { MovePointerTo(x, y); }, [this] { ClickLeft(); }};
  }
  // Drags along a slider band: press at x0, move to x1, release.
  std::vector<Step> Drag(int x0, int x1, int y) {
    // The middle step only moves and the last only releases, so the button stays held from the
    // press through the move.
    return {{[this, x0, y] { MovePointerTo(x0, y); }, [this] { PressLeft(); }},
            {[this, x1, y] { MovePointerTo(x1, y); }, {}},
            {{}, [this] { ReleaseLeft(); }}};
  }
  // Stays 0 until SetUp has measured the font.
  int y0_ = 0;
};

// Each case applies its steps to default values and then presses Apply. Its lambda edits a default
// record into the expected one. Option rows are 34 apart from y0, and +17 lands mid-row: y0 + 34 *
// 2 + 17 is the third font option.
TEST_F(SettingsDialogPointerTest, PagesChangeTheWorkingCopy) {
  const int y0 = y0_;
  struct Case {
    const char* name;
    std::vector<Step> steps;
    std::function<void(SettingsDialogValues&)> change;
  } cases[] = {
      {"font mode radio",
       {ClickAt(300, y0 + 34 * 2 + 17)},
       [](SettingsDialogValues& v) { v.font_mode = "ttf-hires"; }},
      {"fps page",
       {Sidebar(2), ClickAt(400, y0 + 34 * 3 + 5)},
       [](SettingsDialogValues& v) { v.fps = 60; }},
      {"renderer page",
       {Sidebar(3), ClickAt(300, y0 + 34 + 17)},
       [](SettingsDialogValues& v) { v.renderer_mode = "software"; }},
      {"a click on a group header changes nothing",
       {ClickAt(60, 10 + 30 * 5 + 15), ClickAt(300, y0 + 17 + 34)},
       [](SettingsDialogValues& v) { v.font_mode = "ttf"; }},
      {"check box toggles once per press",
       {Sidebar(6), ClickAt(300, y0 + 78 + 8)},
       [](SettingsDialogValues& v) { v.allow_mouse_capture_in_text_mode = true; }},
      {"pressing twice toggles back",
       {Sidebar(6), ClickAt(300, y0 + 78 + 8), ClickAt(310, y0 + 78 + 8)},
       [](SettingsDialogValues&) {}},
      {"hdd sounds check box",
       {Sidebar(12), ClickAt(260, y0 + 8)},
       [](SettingsDialogValues& v) { v.hdd_sounds_enabled = true; }},
      {"screenshots page",
       {Sidebar(4), ClickAt(300, y0 + 86 + 8), ClickAt(300, y0 + 146 + 17)},
       [](SettingsDialogValues& v) {
         v.capture_with_opengl_shaders = true;
         v.capture_size_mode = 0;
       }},
      {"CPU speed page asks for nothing",
       {Sidebar(8), ClickAt(300, y0 + 5)},
       [](SettingsDialogValues&) {}},
  };
  // `cases` is not const, so Apply is appended to each case's own steps.
  for (Case& c : cases) {
    c.steps.push_back(kApply);
    const auto applied = RunSettings(SettingsDialogValues{}, c.steps);
    ASSERT_EQ(applied.size(), 1u) << c.name;
    SettingsDialogValues expected;
    c.change(expected);
    EXPECT_TRUE(Same(applied[0], expected)) << c.name;
  }
}

// Drags past either end clamp to the range: volume runs 0 to 1 and gain 0.25 to 3.0. x 387 is the
// middle of the volume track, which gives 0.5.
TEST_F(SettingsDialogPointerTest, SlidersFollowTheHeldButton) {
  const int y0 = y0_;
  struct Case {
    const char* name;
    int sidebar_row;
    int band_y;
    int x0, x1;
    double volume, gain;
  } cases[] = {
      {"volume dragged left of the track", 12, y0 + 68, 300, 240, 0.0, 1.0},
      {"volume dragged right of the track", 12, y0 + 68, 300, 530, 1.0, 1.0},
      {"volume in the middle", 12, y0 + 68, 300, 387, 0.5, 1.0},
      {"gain at the left end", 6, y0 + 30, 400, 240, 0.5, 0.25},
      {"gain at the right end", 6, y0 + 30, 400, 533, 0.5, 3.0},
  };
  for (const Case& c : cases) {
    std::vector<Step> steps{Sidebar(c.sidebar_row)};
    for (const Step& s : Drag(c.x0, c.x1, c.band_y)) steps.push_back(s);
    steps.push_back(kApply);
    // Gain starts at 1.0, so the volume cases also show that the gain is untouched.
    SettingsDialogValues values;
    values.mouse_capture_gain = 1.0;
    const auto applied = RunSettings(values, steps);
    ASSERT_EQ(applied.size(), 1u) << c.name;
    EXPECT_NEAR(applied[0].hdd_sounds_volume, c.volume, 1e-9) << c.name;
    EXPECT_NEAR(applied[0].mouse_capture_gain, c.gain, 1e-9) << c.name;
  }
  // Moving over a slider without the button held changes nothing.
  const auto hover =
      RunSettings(SettingsDialogValues{},
                  {Sidebar(12), {[this, y0] { MovePointerTo(500, y0 + 68); }, {}}, kApply});
  ASSERT_EQ(hover.size(), 1u);
  // 0.5 is the default volume, so the hover left it as it was.
  EXPECT_EQ(hover[0].hdd_sounds_volume, 0.5);
}

// With font mode "ttf-custom", the custom rows are shown and Browse sits at (740, y0 + 156). It
// opens a file picker whose choice replaces the custom path in the working copy.
TEST_F(SettingsDialogPointerTest, BrowseSetsTheCustomFontInTheWorkingCopy) {
  TempFolder dir;
  dir.File("fonts/b.ttf");
  dir.File("fonts/a.otf");
  SettingsDialogValues values;
  values.font_mode = "ttf-custom";
  values.custom_ttf_path = (dir.path() / "fonts" / "b.ttf").string();
  const int y1 = y0_ + 136;
  std::string picker_title;
  const Step pick_in_picker{{}, [&] {
                              picker_title = SDL_GetWindowTitle(NewestWindow());
                              PushKey(SDLK_DOWN);  // row 0 "..", row 1 a.otf
                              PushKey(SDLK_RETURN);
                            }};
  const auto applied = RunSettings(values, {ClickAt(740, y1 + 20), pick_in_picker, kApply});
  EXPECT_EQ(picker_title, "Select TTF Font");
  ASSERT_EQ(applied.size(), 1u);
  EXPECT_EQ(applied[0].custom_ttf_path, (dir.path() / "fonts" / "a.otf").string());
  EXPECT_EQ(applied[0].font_mode, "ttf-custom");

  // Picking pixel hides the custom rows: a click where Browse was does nothing.
  const auto hidden = RunSettings(values, {ClickAt(300, y0_ + 17), ClickAt(740, y1 + 20), kApply});
  ASSERT_EQ(hidden.size(), 1u);
  EXPECT_EQ(hidden[0].font_mode, "pixel");
  EXPECT_EQ(hidden[0].custom_ttf_path, values.custom_ttf_path);
}

}  // namespace
}  // namespace quarnix::frontend::gui::test
