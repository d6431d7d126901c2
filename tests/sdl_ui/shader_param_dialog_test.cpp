#include <gtest/gtest.h>

#include "sdl_ui/sdl_dialog_kit.h"
#include "sdl_ui/sdl_shader_param_dialog.h"
#include "tests/sdl_ui/dialog_driver.h"

namespace quarnix::frontend::gui::test {
namespace {

// Rows start at y 56 and are 80 apart; each row's slider track is {260, row y + 34, 275, 13}.
int SliderY(int row) { return 56 + 80 * row + 40; }

class ShaderParameterDialogTest : public DummyVideoTest {
 protected:
  std::string WriteShader(const std::string& pragmas) {
    dir_.File("s.glsl", pragmas + "void main() {}\n");
    return (dir_.path() / "s.glsl").string();
  }
  struct Outcome {
    ShaderParameterDialogResult result;
    std::vector<std::vector<ShaderParameterValue>> applied;
    int frames = 0;
  };
  Outcome RunDialog(const std::string& shader, const std::vector<std::function<void()>>& frames,
                    const std::vector<ShaderParameterValue>& initial = {}) {
    Outcome outcome;
    ScriptedHeartbeat script;
    for (size_t i = 0; i < frames.size(); ++i) script.At(static_cast<int>(i) + 1, frames[i]);
    script.At(static_cast<int>(frames.size()) + 3, PushCloseOfDialog);
    outcome.result = ShowShaderParameterDialog(
        nullptr, shader, 1.0f,
        [&](const std::vector<ShaderParameterValue>& v) { outcome.applied.push_back(v); }, initial);
    outcome.frames = script.frames();
    return outcome;
  }
  TempFolder dir_;
};

float ValueOf(const std::vector<ShaderParameterValue>& values, const std::string& name) {
  for (const ShaderParameterValue& v : values) {
    if (v.name == name) return v.value;
  }
  return -999.0f;
}

const char* kThree =
    "#pragma parameter Q \"Quarter\" 0.6 0 1 0.25\n"
    "#pragma parameter S \"Smooth\" 0.6 0 1 0\n"
    "#pragma parameter F \"Flat\" 3 2 2 0\n";

void PressApply() { PushClick(900 - 98 + 5, 330 - 39 + 5); }
void PressCancel() { PushClick(900 - 192 + 5, 330 - 39 + 5); }

TEST_F(ShaderParameterDialogTest, StartingValuesAreMatchedClampedAndSnapped) {
  const std::string shader = WriteShader(kThree);
  int w = 0;
  int h = 0;
  const Outcome o = RunDialog(shader, {[&] { SDL_GetWindowSize(NewestWindow(), &w, &h); }},
                              {{"S", 0.3f}, {"unknown", 5.0f}, {"S", 0.9f}});
  EXPECT_EQ(w, 900);
  EXPECT_EQ(h, 330);
  EXPECT_FALSE(o.result.applied);
  ASSERT_EQ(o.result.values.size(), 3u);
  EXPECT_EQ(o.result.values[0].name, "Q");
  EXPECT_FLOAT_EQ(o.result.values[0].value, 0.5f);  // 0.6 snapped to the 0.25 grid
  EXPECT_FLOAT_EQ(o.result.values[1].value, 0.3f);  // the first matching entry counts
  EXPECT_FLOAT_EQ(o.result.values[2].value, 2.0f);  // clamped into an empty range
}

TEST_F(ShaderParameterDialogTest, SlidersFollowThePointer) {
  const std::string shader = WriteShader(kThree);
  struct Case {
    const char* name;
    std::vector<std::function<void()>> frames;
    const char* param;
    float expected;
  } cases[] = {
      {"left end sets the minimum", {[] { PushClick(260, SliderY(1)); }}, "S", 0.0f},
      {"drag beyond the right end sets the maximum",
       {[] {
          PushButton(true, 300, SliderY(1));
          SDL_Event e{};
          e.type = SDL_MOUSEMOTION;
          e.motion.windowID = NewestWindowId();
          e.motion.x = 880;
          e.motion.y = 20;  // far outside the row: the value still follows x
          SDL_PushEvent(&e);
        },
        [] { PushButton(false, 880, 20); }},
       "S",
       1.0f},
      {"steps snap", {[] { PushClick(260 + 275 * 3 / 10, SliderY(0)); }}, "Q", 0.25f},
      {"empty range gives the minimum", {[] { PushClick(500, SliderY(2)); }}, "F", 2.0f},
      {"a press beside the track does nothing", {[] { PushClick(200, SliderY(1)); }}, "S", 0.6f},
  };
  for (const Case& c : cases) {
    const Outcome o = RunDialog(shader, c.frames);
    EXPECT_NEAR(ValueOf(o.result.values, c.param), c.expected, 1e-6) << c.name;
  }
}

TEST_F(ShaderParameterDialogTest, ApplyCancelAndClosing) {
  const std::string shader = WriteShader(kThree);
  // Apply twice: two calls, dialog open; then Cancel: not applied, though the callback ran.
  Outcome o =
      RunDialog(shader, {[] { PushClick(260, SliderY(1)); }, PressApply, PressApply, PressCancel});
  ASSERT_EQ(o.applied.size(), 2u);
  EXPECT_FLOAT_EQ(ValueOf(o.applied[0], "S"), 0.0f);
  EXPECT_FALSE(o.result.applied);
  EXPECT_EQ(o.frames, 5);
  // Return applies like the button and leaves later events of the frame for the next one.
  o = RunDialog(shader, {[] {
                  PushKey(SDLK_RETURN);
                  PushKey(SDLK_KP_ENTER);
                }});
  EXPECT_EQ(o.applied.size(), 2u);
  EXPECT_TRUE(o.result.applied) << "closing the window keeps the last applied state";
  // Escape and Cancel never call the callback.
  for (auto end : std::vector<std::function<void()>>{[] { PushKey(SDLK_ESCAPE); }, PressCancel}) {
    o = RunDialog(shader, {end});
    EXPECT_TRUE(o.applied.empty());
    EXPECT_FALSE(o.result.applied);
    EXPECT_EQ(o.frames, 2);
  }
  o = RunDialog(shader, {PressApply, PushQuit});
  EXPECT_TRUE(o.result.applied);
  EXPECT_EQ(QueuedQuitEvents(), 0);
  // An empty callback is allowed.
  ScriptedHeartbeat script;
  script.At(1, PressApply);
  script.At(2, [] { PushKey(SDLK_ESCAPE); });
  EXPECT_FALSE(ShowShaderParameterDialog(nullptr, shader, 1.0f, {}, {}).applied);
}

TEST_F(ShaderParameterDialogTest, ScrollBarDragMovesTheRows) {
  // Six rows: window 500 high, list 412, content 500, so 88 pixels of scrolling.
  std::string pragmas;
  for (int i = 0; i < 6; ++i) {
    pragmas += "#pragma parameter P" + std::to_string(i) + " \"P\" 0.5 0 1 0\n";
  }
  const std::string shader = WriteShader(pragmas);
  // Drag the thumb to the bottom, then click the left end of the slider that is now at the top
  // of row 1's old place: with offset 88, row 1 starts at 56 + 80 - 88 = 48.
  const Outcome o = RunDialog(shader, {[] {
                                         PushButton(true, 900 - 10, 40);
                                         SDL_Event e{};
                                         e.type = SDL_MOUSEMOTION;
                                         e.motion.windowID = NewestWindowId();
                                         e.motion.y = 40 + 1000;
                                         SDL_PushEvent(&e);
                                         PushButton(false, 900 - 10, 1040);
                                       },
                                       [] { PushClick(260, 48 + 40); }});
  EXPECT_FLOAT_EQ(ValueOf(o.result.values, "P1"), 0.0f);
  EXPECT_FLOAT_EQ(ValueOf(o.result.values, "P0"), 0.5f);
}

TEST_F(ShaderParameterDialogTest, NoParametersOrNoFontEndsAtOnce) {
  // The platform message box cannot show without a display; the call still returns at once.
  const std::string shader = WriteShader("void main() {}\n");
  Outcome o = RunDialog(shader, {});
  EXPECT_EQ(o.frames, 0);
  EXPECT_FALSE(o.result.applied);
  EXPECT_TRUE(o.result.values.empty());
  EXPECT_EQ(NewestWindow(), nullptr);

  detail::SetFontCandidatesForTesting(std::vector<std::string>{});
  o = RunDialog(WriteShader(kThree), {});
  EXPECT_EQ(o.frames, 0);
  EXPECT_FALSE(o.result.applied);
  ASSERT_EQ(o.result.values.size(), 3u);  // the starting values
  EXPECT_FLOAT_EQ(o.result.values[0].value, 0.5f);
  EXPECT_EQ(NewestWindow(), nullptr);
}

}  // namespace
}  // namespace quarnix::frontend::gui::test
