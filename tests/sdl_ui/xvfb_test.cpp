// Cases that need a real X display: hover and pointer state from real pointer motion (XTest
// through xdotool), and a screenshot of every dialog kept in the build tree for a person to look
// at (build/tests/sdl_ui/screenshots/). Skipped without DISPLAY.

#include <gtest/gtest.h>

#include "sdl_ui/sdl_about_dialog.h"
#include "sdl_ui/sdl_about_dialog_internal.h"
#include "sdl_ui/sdl_dialog_kit.h"
#include "sdl_ui/sdl_file_picker.h"
#include "sdl_ui/sdl_folder_picker.h"
#include "sdl_ui/sdl_hdd_create_dialog.h"
#include "sdl_ui/sdl_message_box.h"
#include "sdl_ui/sdl_screenshot_save_dialog.h"
#include "sdl_ui/sdl_settings_dialog.h"
#include "sdl_ui/sdl_shader_param_dialog.h"
#include "tests/sdl_ui/dialog_driver.h"

// SDL's X11 driver talks to D-Bus, whose library keeps a buffer it never frees.
extern "C" __attribute__((visibility("default"), used)) const char* __lsan_default_suppressions() {
  return "leak:libdbus-1.so\n";
}

namespace quarnix::frontend::gui::test {
namespace {

namespace fs = std::filesystem;

class PointerTest : public XDisplayTest {
 protected:
  void SetUp() override {
    XDisplayTest::SetUp();
    if (IsSkipped()) return;
    // Read-back after present is reliable with the software renderer.
    SDL_SetHint(SDL_HINT_RENDER_DRIVER, "software");
    MovePointerToScreen(0, 0);
  }
  Uint32 PixelAt(int x, int y) {
    const Capture capture = CaptureNewestWindow();
    return capture.pixels.empty() ? 0 : capture.At(x, y);
  }
};

TEST_F(PointerTest, MessageBoxButtonFollowsThePointer) {
  SdlMessageBox::Config config;
  config.message = "Hover";
  SdlMessageBox box(std::move(config));
  ScriptedHeartbeat script;
  int h = 0;
  Uint32 before = 0;
  Uint32 over = 0;
  Uint32 after = 0;
  // One OK button at {406, H - 50, 84, 28} in the 520-wide box; (408, H - 48) is inside its fill.
  script.At(2, [&] {
    SDL_GetWindowSize(NewestWindow(), nullptr, &h);
    before = PixelAt(408, h - 48);
    MovePointerTo(420, h - 40);
  });
  script.At(5, [&] {
    over = PixelAt(408, h - 48);
    MovePointerToScreen(0, 0);
  });
  script.At(8, [&] {
    after = PixelAt(408, h - 48);
    PushKey(SDLK_ESCAPE);
  });
  EXPECT_EQ(box.Show(nullptr, 1.0f), 1);
  EXPECT_EQ(before, Rgb(48, 54, 68));
  EXPECT_EQ(over, Rgb(68, 76, 92));
  EXPECT_EQ(after, Rgb(48, 54, 68));
}

// The build tree's documents, where a program in its bin/ finds them: the About box's link rows
// are live then.
struct AboutInBuildTree {
  AboutInBuildTree() {
    detail::SetAboutProgramForTesting(fs::path(QUARNIX_BINARY_DIR) / "bin" / "quarnix_gui");
  }
  ~AboutInBuildTree() { detail::SetAboutProgramForTesting(std::nullopt); }
};

TEST_F(PointerTest, AboutLinkRowHighlightFollowsMouseFocus) {
  const AboutInBuildTree documents;
  SDL_Window* other = SDL_CreateWindow("other", 1000, 800, 200, 200, SDL_WINDOW_SHOWN);
  ASSERT_NE(other, nullptr);
  SDL_Window* about = nullptr;
  Uint32 plain = 0;
  Uint32 hovered = 0;
  Uint32 other_focus = 0;
  ScriptedHeartbeat script;
  // The first link row's left edge at x 39; (41, row y + 2) is inside its fill for any font.
  int row_y = 0;
  script.At(2, [&] {
    about = NewestWindow();
    const Capture c = CaptureNewestWindow();
    // Find the first row: the first y below 140 whose pixel at x 41 is the row fill.
    for (int y = 140; y < c.h && row_y == 0; ++y) {
      if (c.At(41, y) == Rgb(20, 23, 30)) row_y = y;
    }
    plain = row_y != 0 ? c.At(41, row_y + 2) : 0;
    MovePointerTo(300, row_y + 20);
  });
  script.At(5, [&] {
    hovered = PixelAt(41, row_y + 2);
    MovePointerToScreen(1100, 900);  // over the other window: it takes the mouse focus
  });
  script.At(8, [&] {
    other_focus = PixelAt(41, row_y + 2);
    PushKey(SDLK_ESCAPE);
  });
  ShowSimpleAboutDialog(nullptr, 1.0f);
  ASSERT_NE(row_y, 0);
  EXPECT_NE(about, other);
  EXPECT_EQ(plain, Rgb(20, 23, 30));
  EXPECT_EQ(hovered, Rgb(40, 46, 60));
  EXPECT_EQ(other_focus, Rgb(20, 23, 30));
  SDL_DestroyWindow(other);
}

TEST_F(PointerTest, ShaderDialogWheelNudgesTheRowUnderThePointer) {
  TempFolder dir;
  dir.File("s.glsl",
           "#pragma parameter A \"Stepped\" 0.5 0 1 0.05\n"
           "#pragma parameter B \"Smooth\" 1 0 2 0\n");
  struct Case {
    const char* name;
    int row;
    const char* button;  // X wheel buttons: 4 up, 5 down
    float a, b;
  } cases[] = {
      {"up over a stepped row", 0, "click 4", 0.55f, 1.0f},
      {"down over a stepped row", 0, "click 5", 0.45f, 1.0f},
      {"up over a smooth row: 2 % of the range", 1, "click 4", 0.5f, 1.04f},
      {"down over a smooth row", 1, "click 5", 0.5f, 0.96f},
  };
  for (const Case& c : cases) {
    ScriptedHeartbeat script;
    script.At(2, [&] { MovePointerTo(600, 56 + 80 * c.row + 20); });
    script.At(5, [&] { ASSERT_EQ(std::system((std::string("xdotool ") + c.button).c_str()), 0); });
    script.At(9, [] { PushKey(SDLK_ESCAPE); });
    const ShaderParameterDialogResult r =
        ShowShaderParameterDialog(nullptr, (dir.path() / "s.glsl").string(), 1.0f, {}, {});
    ASSERT_EQ(r.values.size(), 2u);
    EXPECT_NEAR(r.values[0].value, c.a, 1e-5) << c.name;
    EXPECT_NEAR(r.values[1].value, c.b, 1e-5) << c.name;
    MovePointerToScreen(0, 0);
  }
}

// ---- screenshots -------------------------------------------------------------------------------

// Where the texts of one frame landed, against the window and what was drawn before them:
// every text inside the window, no text on an earlier text, and no text running across the
// edge of a box filled before it (a card, a field, a band). A text that sits on a box drawn
// later than what it covers (an open drop-down list) is an overlay and may cover anything.
// One line per fault.
std::vector<std::string> TextFitFaults(const std::vector<detail::DrawnItem>& items, int w, int h) {
  using detail::DrawnItem;
  auto inside = [](const SDL_Rect& a, const SDL_Rect& b) {
    return a.x >= b.x && a.y >= b.y && a.x + a.w <= b.x + b.w && a.y + a.h <= b.y + b.h;
  };
  auto describe = [](const DrawnItem& item) {
    const SDL_Rect& r = item.rect;
    const std::string at = "{" + std::to_string(r.x) + ", " + std::to_string(r.y) + ", " +
                           std::to_string(r.w) + ", " + std::to_string(r.h) + "}";
    return item.kind == DrawnItem::Kind::kText ? "\"" + item.text + "\" at " + at : "the box " + at;
  };
  std::vector<std::string> faults;
  const SDL_Rect window{0, 0, w, h};
  for (size_t i = 0; i < items.size(); ++i) {
    const DrawnItem& text = items[i];
    if (text.kind != DrawnItem::Kind::kText) continue;
    if (!inside(text.rect, window)) faults.push_back(describe(text) + " leaves the window");
    for (size_t j = 0; j < i; ++j) {
      const DrawnItem& under = items[j];
      if (!SDL_HasIntersection(&text.rect, &under.rect)) continue;
      if (under.kind == DrawnItem::Kind::kFill && inside(text.rect, under.rect)) continue;
      bool overlay = false;
      for (size_t k = j + 1; k < i && !overlay; ++k) {
        overlay = items[k].kind == DrawnItem::Kind::kFill && inside(text.rect, items[k].rect);
      }
      if (overlay) continue;
      faults.push_back(describe(text) + (under.kind == DrawnItem::Kind::kText ? " runs into "
                                                                                : " crosses the edge of ") +
                       describe(under));
    }
  }
  return faults;
}

class DialogScreenshots : public PointerTest {
 protected:
  void SetUp() override {
    PointerTest::SetUp();
    detail::SetDrawRecorderForTesting(&drawn_);
  }
  static fs::path Folder() {
    return fs::path(QUARNIX_BINARY_DIR) / "tests" / "sdl_ui" / "screenshots";
  }
  // Takes the newest window on frame `frame`, writes it, checks that the texts of the frame
  // before fit (the fonts are the project's, as a user has them) and then ends the dialog with
  // `end`.
  void Shoot(
      ScriptedHeartbeat& script, int frame, const std::string& name,
      std::function<void()> end = [] { PushKey(SDLK_ESCAPE); }) {
    script.At(frame - 1, [this] { drawn_.clear(); });
    script.At(frame, [this, name, end] {
      int w = 0, h = 0;
      SDL_GetWindowSize(NewestWindow(), &w, &h);
      for (const std::string& fault : TextFitFaults(drawn_, w, h)) ADD_FAILURE() << name << ": " << fault;
      const Capture capture = CaptureNewestWindow();
      ASSERT_FALSE(capture.pixels.empty()) << name;
      Uint32 first = capture.pixels[0];
      bool varied = false;
      for (Uint32 p : capture.pixels) varied = varied || p != first;
      EXPECT_TRUE(varied) << name << " is a blank picture";
      const fs::path file = Folder() / (name + ".png");
      EXPECT_TRUE(WritePng(capture, file)) << file;
      written_.push_back(file);
      end();
    });
  }
  void TearDown() override {
    detail::SetDrawRecorderForTesting(nullptr);
    for (const fs::path& file : written_) EXPECT_TRUE(fs::exists(file)) << file;
    PointerTest::TearDown();
  }
  std::vector<fs::path> written_;
  std::vector<detail::DrawnItem> drawn_;
};

TEST_F(DialogScreenshots, EveryDialog) {
  TempFolder dir;
  dir.File("floppies/dos622.img");
  dir.File("floppies/games.ima");
  dir.File("floppies/tools/norton.img");
  dir.File("shaders/crt.glsl",
           "#pragma parameter CURVATURE \"Screen curvature\" 0.12 0 0.5 0.01\n"
           "#pragma parameter SCANLINES \"Scanline strength\" 0.6 0 1 0.05\n"
           "#pragma parameter GLOW \"Phosphor glow\" 0.3 0 1 0\n");
  dir.Folder("shaders/presets");
  const std::string long_shader =
      "shaders/a folder whose name alone is wider than the header band of the dialog/"
      "crt-royale-with-every-option-turned-on.glsl";
  dir.File(long_shader,
           "#pragma parameter WIDE \"A parameter label far too long to stand beside its slider\" "
           "250000.5 -1000000.25 1000000.75 0.125\n");
  WorkingFolder cwd(dir.path());
  {
    SdlMessageBox::Config config;
    config.title = "Restart machine";
    config.message = "Restart the emulated machine? Unsaved work in the guest is lost.";
    config.type = SdlMessageBox::Type::Warning;
    SdlMessageBox::Button cancel;
    cancel.id = 0;
    cancel.label = "Cancel";
    cancel.cancel = true;
    SdlMessageBox::Button restart;
    restart.id = 1;
    restart.label = "Restart";
    config.buttons = {cancel, restart};
    SdlMessageBox box(std::move(config));
    ScriptedHeartbeat script;
    Shoot(script, 3, "message_box");
    box.Show(nullptr, 1.0f);
  }
  {
    ScriptedHeartbeat script;
    Shoot(script, 3, "settings_font_mode");
    SettingsDialogValues values;
    values.font_mode = "ttf-custom";
    values.custom_ttf_path = "/usr/share/fonts/pc/Px_IBM_VGA8.ttf";
    ShowSettingsDialog(nullptr, 1.0f, values, {});
  }
  {
    ScriptedHeartbeat script;
    script.At(1, [] { PushClick(60, 10 + 30 * 12 + 15); });  // HDD Sounds
    // The page's note tells the default as it is: the setting starts off.
    script.At(4, [this] {
      const bool enabled_by_default = SettingsDialogValues{}.hdd_sounds_enabled;
      bool told = false;
      for (const detail::DrawnItem& item : drawn_) {
        const bool says_off = item.text.rfind("Off by default.", 0) == 0;
        const bool says_on = item.text.rfind("Enabled by default.", 0) == 0;
        EXPECT_FALSE(says_on && !enabled_by_default) << item.text;
        EXPECT_FALSE(says_off && enabled_by_default) << item.text;
        told = told || says_off || says_on;
      }
      EXPECT_TRUE(told) << "the HDD Sounds page names its default";
    });
    Shoot(script, 4, "settings_hdd_sounds");
    SettingsDialogValues values;
    values.hdd_sounds_enabled = true;
    ShowSettingsDialog(nullptr, 1.0f, values, {});
  }
  // Every other page of the settings dialog, each from its sidebar entry.
  const struct {
    int sidebar_row;
    const char* name;
  } settings_pages[] = {
      {2, "settings_target_fps"},  {3, "settings_renderer"},   {4, "settings_screenshots"},
      {6, "settings_mouse_capture"}, {8, "settings_cpu_speed"}, {10, "settings_logger"},
  };
  for (const auto& page : settings_pages) {
    ScriptedHeartbeat script;
    script.At(1, [row = page.sidebar_row] { PushClick(60, 10 + 30 * row + 15); });
    Shoot(script, 4, page.name);
    ShowSettingsDialog(nullptr, 1.0f, SettingsDialogValues{}, {});
  }
  {
    ScriptedHeartbeat script;
    script.At(1, [] { PushKey(SDLK_DOWN); });
    Shoot(script, 3, "floppy_picker");
    ShowSimpleFloppyFilePicker(nullptr, "");
  }
  {
    ScriptedHeartbeat script;
    Shoot(script, 3, "folder_picker");
    FolderPickerOptions options;
    options.title = "Select Shader Folder";
    options.subtitle = "Navigate to a shader directory and click Select";
    options.initial_folder = dir.path().string();
    ShowSimpleFolderPicker(nullptr, options);
  }
  {
    ScriptedHeartbeat script;
    script.At(1, [] { PushClick(300, 230); });  // open the format list
    Shoot(script, 3, "screenshot_save", [] {
      PushClick(300, 252 + 34 + 10);  // JPEG
      PushKey(SDLK_ESCAPE);
    });
    ShowScreenshotSaveDialog(nullptr, dir.path().string(), "", ScreenshotSaveFormat::Png, 90, 2,
                             true);
  }
  {
    ScriptedHeartbeat script;
    Shoot(script, 3, "hdd_create");
    ShowSimpleHddCreateDialog(nullptr, dir.path().string(), 128);
  }
  {
    ScriptedHeartbeat script;
    Shoot(script, 3, "shader_parameters");
    ShowShaderParameterDialog(nullptr, (dir.path() / "shaders/crt.glsl").string(), 1.0f, {}, {});
  }
  {
    ScriptedHeartbeat script;
    Shoot(script, 3, "shader_parameters_long_texts");
    ShowShaderParameterDialog(nullptr, (dir.path() / long_shader).string(), 1.0f, {}, {});
  }
  {
    ScriptedHeartbeat script;
    Shoot(script, 3, "about");
    const AboutInBuildTree documents;
    ShowSimpleAboutDialog(nullptr, 1.0f);
  }
  EXPECT_EQ(written_.size(), 16u);
}

}  // namespace
}  // namespace quarnix::frontend::gui::test
