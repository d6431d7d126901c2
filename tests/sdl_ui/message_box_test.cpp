#include "sdl_ui/sdl_message_box.h"

#include <gtest/gtest.h>

#include "sdl_ui/sdl_dialog_kit.h"
#include "sdl_ui/sdl_message_box_internal.h"
#include "tests/sdl_ui/dialog_driver.h"

namespace quarnix::frontend::gui::test {
namespace {

using MessageBox = SdlMessageBox;

MessageBox::Button MakeButton(int id, const char* label, bool cancel = false,
                              std::function<void()> on_click = {}) {
  MessageBox::Button button;
  button.id = id;
  button.label = label;
  button.cancel = cancel;
  button.on_click = std::move(on_click);
  return button;
}

class MessageBoxTest : public DummyVideoTest {};

TEST_F(MessageBoxTest, DefaultConfigHasOneOkButton) {
  MessageBox::Config config;
  config.message = "Hello";
  MessageBox box(std::move(config));
  {
    ScriptedHeartbeat script;
    script.At(1, [] { PushKey(SDLK_ESCAPE); });
    EXPECT_EQ(box.Show(nullptr, 1.0f), 1);
  }
  {
    // The one OK button is centred right-aligned: x0 = 520 - 30 - 84.
    ScriptedHeartbeat script;
    int h = 0;
    script.At(1, [&] {
      SDL_GetWindowSize(NewestWindow(), nullptr, &h);
      PushClick(406 + 10, h - 40);
    });
    EXPECT_EQ(box.Show(nullptr, 1.0f), 1);
    SDL_Window* w = NewestWindow();
    EXPECT_EQ(w, nullptr);
  }
  {
    ScriptedHeartbeat script;
    script.At(2, [] { PushCloseOfDialog(); });
    EXPECT_EQ(box.Show(nullptr, 1.0f), -1);
  }
}

}  // namespace
}  // namespace quarnix::frontend::gui::test
