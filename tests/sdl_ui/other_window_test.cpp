// Pointer events that name another window of the program reach a dialog's queue too: a click on
// the main window while a dialog is open. No dialog takes them as its own (they pressed its
// buttons, chose rows, moved the focus, dragged and scrolled as if they had happened in the
// dialog at those coordinates); the same events naming the dialog, or no window, still act.
// Keys count whatever window they name.

#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>
#include <string_view>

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

namespace quarnix::frontend::gui::test {
namespace {

// The frames of a case: the pointer events on the second, keys on the fourth, and Escape (in the
// dialog: the settings dialog takes only its own) on the seventh for a dialog still open.
constexpr int kPointerFrame = 2;
constexpr int kKeyFrame = 4;
constexpr int kEndFrame = 7;

struct Case {
  const char* name;
  // Runs the dialog over `main` and tells what it did.
  std::function<std::string(SDL_Window* main)> run;
  // The pointer events, naming the window `to`; the dialog is the newest window.
  std::function<void(Uint32 to)> pointer;
  // Keys and text afterwards (naming the main window: keys are the dialog's whatever window
  // they name); may be empty.
  std::function<void(Uint32 main)> keys;
  std::string pressed;    // what the dialog did with the events as its own
  std::string untouched;  // what it did when they named the main window
  // Whether events naming no window count as the dialog's own (the settings dialog takes only
  // clicks that name its window).
  bool takes_unnamed = true;
};

void DialogSize(int* w, int* h) { SDL_GetWindowSize(NewestWindow(), w, h); }

// A click at a place given from the dialog's bottom-right corner.
std::function<void(Uint32 to)> ClickFromCorner(int from_right, int from_bottom) {
  return [=](Uint32 to) {
    int w = 0, h = 0;
    DialogSize(&w, &h);
    PushClickIn(to, w - from_right, h - from_bottom);
  };
}

// Row k of a picker's list, in its window.
int RowY(int k) { return 56 + 24 * k + 10; }

std::string Pick(SDL_Window* main) { return ShowSimpleFloppyFilePicker(main, ""); }

int ShowStopBox(SDL_Window* main) {
  SdlMessageBox::Config config;
  config.title = "Stop Machine";
  config.message = "Are you sure you want to stop the machine?";
  config.type = SdlMessageBox::Type::Question;
  config.buttons.push_back({0, "Cancel", true, {}});
  config.buttons.push_back({1, "Stop", false, {}});
  return SdlMessageBox(std::move(config)).Show(main, 1.0f);
}

std::string Accepted(bool accepted) { return accepted ? "accepted" : "cancelled"; }

// The values the shader dialog applied last ("none" without an Apply).
std::string RunShaderDialog(SDL_Window* main, const std::string& shader) {
  std::string last = "none";
  ShowShaderParameterDialog(main, shader, 1.0f,
                            [&](const std::vector<ShaderParameterValue>& values) {
                              std::ostringstream out;
                              for (const ShaderParameterValue& v : values) {
                                out << v.name << "=" << v.value;
                              }
                              last = out.str();
                            },
                            {});
  return last;
}

class OtherWindowEventsTest : public DummyVideoTest {
 protected:
  void SetUp() override {
    DummyVideoTest::SetUp();
    // The program's main window, which the dialogs open over.
    main_ = SDL_CreateWindow("main", 0, 0, 1024, 700, SDL_WINDOW_HIDDEN);
    ASSERT_NE(main_, nullptr) << SDL_GetError();
    for (int i = 0; i < 25; ++i) {
      dir_.File("floppies/f" + std::string(i < 10 ? "0" : "") + std::to_string(i) + ".img");
    }
    dir_.File("shader.glsl", "#pragma parameter Q \"Quarter\" 0.5 0 1 0.25\nvoid main() {}\n");
    dir_.File("about/bin/quarnix_gui");
    dir_.File("about/docs/sdl_ui.md", "dialogs");
    dir_.File("about/README.md", "readme");
  }
  void TearDown() override {
    if (main_ != nullptr) SDL_DestroyWindow(main_);
    detail::SetAboutProgramForTesting(std::nullopt);
    DummyVideoTest::TearDown();
  }

  // Runs every case with its pointer events aimed at the dialog, at no window and at the main
  // window.
  void RunCases(const std::vector<Case>& cases) {
    WorkingFolder cwd(dir_.path());
    const Uint32 main_id = SDL_GetWindowID(main_);
    struct Aim {
      const char* name;
      std::function<Uint32()> to;
      bool own;  // for a case that takes events naming no window
    } aims[] = {
        {"the dialog's window", NewestWindowId, true},
        {"no window", [] { return Uint32{0}; }, true},
        {"the main window", [&] { return main_id; }, false},
    };
    for (const Case& c : cases) {
      for (const Aim& aim : aims) {
        SCOPED_TRACE(std::string(c.name) + ", events naming " + aim.name);
        SDL_FlushEvents(SDL_FIRSTEVENT, SDL_LASTEVENT);  // nothing left from the case before
        ScriptedHeartbeat script;
        script.At(kPointerFrame, [&] { c.pointer(aim.to()); });
        if (c.keys) script.At(kKeyFrame, [&] { c.keys(main_id); });
        script.At(kEndFrame, [] { PushKey(SDLK_ESCAPE); });
        const bool unnamed = std::string_view(aim.name) == "no window";
        const bool own = unnamed ? c.takes_unnamed : aim.own;
        EXPECT_EQ(c.run(main_), own ? c.pressed : c.untouched);
        EXPECT_EQ(NewestWindow(), main_) << "the dialog is still open";
      }
    }
  }

  SDL_Window* main_ = nullptr;
  TempFolder dir_;
};

TEST_F(OtherWindowEventsTest, TheStopBoxAndTheAboutBox) {
  const std::string guide = "file://" + (dir_.path() / "about/docs/sdl_ui.md").string();
  const std::string home = "file://" + (dir_.path() / "about/README.md").string();
  const std::vector<Case> cases = {
      {"a click on Stop (Escape picks Cancel)",
       [](SDL_Window* main) { return std::to_string(ShowStopBox(main)); },
       [](Uint32 to) {
         int w = 0, h = 0;
         DialogSize(&w, &h);
         PushClickIn(to, 406 + 10, h - 40);  // 520 wide: Cancel at x 314, Stop at x 406
       },
       {},
       "1",
       "0"},
      {"a press on the first link row, then one on the second in the box",
       [&](SDL_Window* main) {
         // Without fonts the rows lie at fixed places: {39, 163, 782, 86} and {39, 261, ...}.
         detail::SetFontCandidatesForTesting(std::vector<std::string>{});
         detail::SetAboutProgramForTesting(dir_.path() / "about/bin/quarnix_gui");
         FakeXdgOpen opener;
         ShowSimpleAboutDialog(main, 1.0f);
         std::vector<std::string> opened = opener.Opened(2);
         std::sort(opened.begin(), opened.end());
         std::string all;
         for (const std::string& url : opened) all += url + ";";
         detail::SetFontCandidatesForTesting(std::nullopt);
         return all;
       },
       [](Uint32 to) {
         PushButtonIn(to, true, 40, 164);
         PushButtonIn(NewestWindowId(), true, 40, 262);
       },
       {},
       std::min(guide, home) + ";" + std::max(guide, home) + ";",
       home + ";"},
  };
  RunCases(cases);
}

TEST_F(OtherWindowEventsTest, TheFileAndFolderPickers) {
  const std::vector<Case> cases = {
      {"a double click on a row",
       Pick,
       [](Uint32 to) { PushClickIn(to, 100, RowY(2), 2); },
       {},
       "floppies/f02.img",
       ""},
      {"a click on a row, then Return", Pick, [](Uint32 to) { PushClickIn(to, 100, RowY(2)); },
       [](Uint32 main) { PushKeyIn(main, SDLK_RETURN); }, "floppies/f02.img", "floppies/f00.img"},
      {"the wheel, then a double click on the first row shown",
       Pick,
       [](Uint32 to) {
         PushWheelIn(to, -3);
         PushClickIn(NewestWindowId(), 100, RowY(0), 2);
       },
       {},
       "floppies/f03.img",
       "floppies/f00.img"},
      {"the thumb dragged down, then a double click on the first row shown",
       Pick,
       [](Uint32 to) {
         // 25 rows, 17 shown: the thumb {738, 58, 12, 281} travels 133 pixels for 8 rows.
         const Uint32 own = NewestWindowId();
         PushButtonIn(own, true, 744, 100);
         PushMotionIn(to, 744, 100 + 140);
         PushButtonIn(own, false, 744, 100 + 140);
         PushClickIn(own, 100, RowY(0), 2);
       },
       {},
       "floppies/f08.img",
       "floppies/f00.img"},
      {"a click on the folder picker's confirm button",
       [](SDL_Window* main) {
         FolderPickerOptions options;
         options.initial_folder = "floppies";
         return ShowSimpleFolderPicker(main, options);
       },
       [](Uint32 to) { PushClickIn(to, 780 - 104 + 5, 540 - 42 + 5); },
       {},
       "floppies",
       ""},
  };
  RunCases(cases);
}

TEST_F(OtherWindowEventsTest, TheDialogsWithTextFields) {
  const auto screenshot = [](SDL_Window* main) {
    const ScreenshotSaveDialogResult r = ShowScreenshotSaveDialog(
        main, "/shots", "shot.png", ScreenshotSaveFormat::Png, 90, 2, true);
    return Accepted(r.accepted) + " " + r.file_name;
  };
  const auto hdd = [](SDL_Window* main) {
    const HddCreateDialogResult r = ShowSimpleHddCreateDialog(main, "", 10);
    return Accepted(r.accepted) + " " + std::to_string(r.size_mb) + " MB " + r.file_name;
  };
  const std::vector<Case> cases = {
      {"screenshot: a click on Save",
       screenshot,
       ClickFromCorner(130 - 10, 58 - 10),
       {},
       "accepted shot.png",
       "cancelled shot.png"},
      {"screenshot: a click on the header takes the focus off the file name", screenshot,
       [](Uint32 to) { PushClickIn(to, 600, 20); },
       [](Uint32 main) {
         PushTextIn(main, "-2.x");
         PushKeyIn(main, SDLK_RETURN);
       },
       "accepted shot.png", "accepted shot.png-2.png"},
      {"hard disk: a click on Create",
       hdd,
       [](Uint32 to) { PushClickIn(to, 750, 330); },
       {},
       "accepted 10 MB disk.img",
       "cancelled 10 MB disk.img"},
      {"hard disk: a click on the name field moves the typing there", hdd,
       [](Uint32 to) { PushClickIn(to, 300, 150); },
       [](Uint32 main) {
         PushTextIn(main, "7");
         PushKeyIn(main, SDLK_RETURN);
       },
       "accepted 10 MB disk.img7", "accepted 107 MB disk.img"},
      {"settings: a click on Apply",
       [](SDL_Window* main) {
         int applied = 0;
         ShowSettingsDialog(main, 1.0f, SettingsDialogValues{},
                            [&](const SettingsDialogValues&) { ++applied; });
         return std::to_string(applied);
       },
       [](Uint32 to) { PushClickIn(to, 730, 460); },
       {},
       "1",
       "0",
       false},
  };
  RunCases(cases);
}

TEST_F(OtherWindowEventsTest, TheShaderParameterDialog) {
  const std::string shader = (dir_.path() / "shader.glsl").string();
  const auto run = [&](SDL_Window* main) { return RunShaderDialog(main, shader); };
  const auto apply = [](Uint32 main) { PushKeyIn(main, SDLK_RETURN); };
  // One row: the first slider's track is {260, 90, 275, 13}. (Its wheel acts only while the
  // pointer is over the dialog.)
  const std::vector<Case> cases = {
      {"a click on Apply", run, ClickFromCorner(98 - 5, 39 - 5), {}, "Q=0.5", "none"},
      {"a press on the slider", run, [](Uint32 to) { PushButtonIn(to, true, 534, 96); }, apply,
       "Q=1", "Q=0.5"},
      {"the slider dragged", run,
       [](Uint32 to) {
         const Uint32 own = NewestWindowId();
         PushButtonIn(own, true, 260, 96);
         PushMotionIn(to, 535, 96);
         PushButtonIn(own, false, 535, 96);
       },
       apply, "Q=1", "Q=0"},
  };
  RunCases(cases);
}

}  // namespace
}  // namespace quarnix::frontend::gui::test
