#include <gtest/gtest.h>

#include <cstring>
#include <map>

#include "sdl_ui/sdl_about_dialog.h"
#include "sdl_ui/sdl_about_dialog_internal.h"
#include "sdl_ui/sdl_dialog_kit.h"
#include "tests/sdl_ui/dialog_driver.h"

namespace quarnix::frontend::gui::test {
namespace {

namespace fs = std::filesystem;

class AboutDialogTest : public DummyVideoTest {
 protected:
  void TearDown() override {
    detail::SetAboutProgramForTesting(std::nullopt);
    DummyVideoTest::TearDown();
  }
};

TEST_F(AboutDialogTest, WithoutFontsTheBoxUsesFallbackHeightsAndStillWorks) {
  detail::SetFontCandidatesForTesting(std::vector<std::string>{});
  // A program tree with its documents, and one without: a row whose document is missing is
  // plain text, and clicking it opens nothing.
  TempFolder tree;
  tree.File("bin/quarnix_gui");
  tree.File("docs/sdl_ui.md", "dialogs");
  tree.File("README.md", "readme");
  tree.File("bare/quarnix_gui");
  for (bool documents : {true, false}) {
    SCOPED_TRACE(documents ? "documents beside the program" : "no documents");
    detail::SetAboutProgramForTesting(tree.path() / (documents ? "bin" : "bare") / "quarnix_gui");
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
    const std::vector<std::string> opened =
        documents ? std::vector<std::string>{"file://" + (tree.path() / "docs/sdl_ui.md").string(),
                                             "file://" + (tree.path() / "README.md").string()}
                  : std::vector<std::string>{};
    EXPECT_EQ(opener.Opened(opened.size()), opened);
  }
}

// Each link row's label says what the row opens: the guide to these dialogs and the README
// (the first row, which opens the dialogs' guide, was labelled "YOUTUBE").
TEST_F(AboutDialogTest, EachLinkRowIsLabelledForWhatItOpens) {
  TempFolder tree;
  tree.File("bin/quarnix_gui");
  tree.File("docs/sdl_ui.md", "dialogs");
  tree.File("README.md", "readme");
  detail::SetAboutProgramForTesting(tree.path() / "bin" / "quarnix_gui");
  std::vector<detail::DrawnItem> drawn;
  detail::SetDrawRecorderForTesting(&drawn);
  ScriptedHeartbeat script;
  script.At(1, [&] { drawn.clear(); });
  script.At(2, [] { PushKey(SDLK_ESCAPE); });
  ShowSimpleAboutDialog(nullptr, 1.0f);
  detail::SetDrawRecorderForTesting(nullptr);
  if (drawn.empty()) GTEST_SKIP() << "no dialog font installed";
  // A row draws its label, then its link text.
  std::map<std::string, std::string> label_of;
  for (size_t i = 1; i < drawn.size(); ++i) {
    for (const char* document : {"docs/sdl_ui.md", "README.md"}) {
      const std::string& text = drawn[i].text;
      if (text.size() >= std::strlen(document) &&
          text.compare(text.size() - std::strlen(document), std::string::npos, document) == 0) {
        label_of[document] = drawn[i - 1].text;
      }
    }
  }
  EXPECT_EQ(label_of["docs/sdl_ui.md"], "DIALOGS GUIDE");
  EXPECT_EQ(label_of["README.md"], "HOMEPAGE");
}

// The links are looked up beside the running program at run time, never where the sources
// were built: in the program's folder, or the folder above when it is "bin".
TEST(AboutLinks, ResolvedBesideTheProgram) {
  TempFolder tree;
  tree.File("build/bin/quarnix_gui");
  tree.File("build/docs/sdl_ui.md", "dialogs");
  tree.File("tools/quarnix_gui");
  tree.File("tools/README.md", "readme");
  tree.File("bin/quarnix_gui");
  tree.Folder("bin/docs/sdl_ui.md");  // a folder, not a document
  tree.File("my docs/bin/quarnix_gui");
  tree.File("my docs/README.md", "readme");
  const fs::path root = tree.path();
  struct Case {
    const char* name;
    fs::path program;
    const char* document;
    std::string url;  // empty: plain text
  };
  const Case cases[] = {
      {"above bin", root / "build/bin/quarnix_gui", "docs/sdl_ui.md",
       "file://" + (root / "build/docs/sdl_ui.md").string()},
      {"beside a program outside bin", root / "tools/quarnix_gui", "README.md",
       "file://" + (root / "tools/README.md").string()},
      {"missing", root / "build/bin/quarnix_gui", "README.md", ""},
      {"a folder of that name", root / "bin/quarnix_gui", "docs/sdl_ui.md", ""},
      {"a space in the path", root / "my docs/bin/quarnix_gui", "README.md",
       "file://" + root.string() + "/my%20docs/README.md"},
      {"no program", fs::path(), "README.md", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const detail::AboutLink link = detail::ResolveAboutLink(c.program, c.document);
    EXPECT_EQ(link.url, c.url);
    if (c.url.empty()) {
      EXPECT_EQ(link.text, c.document);
    } else {
      EXPECT_EQ(link.text.rfind("file://" + root.string(), 0), 0u) << link.text;
      EXPECT_NE(link.text.find(c.document), std::string::npos) << link.text;
    }
  }
}

// The build tree holds the documents where a program in its bin/ finds them.
TEST(AboutLinks, TheBuildTreeHoldsTheDocuments) {
  const fs::path program = fs::path(QUARNIX_BINARY_DIR) / "bin" / "quarnix_gui";
  for (const char* document : {"docs/sdl_ui.md", "README.md"}) {
    EXPECT_FALSE(detail::ResolveAboutLink(program, document).url.empty()) << document;
  }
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

}  // namespace
}  // namespace quarnix::frontend::gui::test
