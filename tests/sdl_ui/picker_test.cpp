// The file pickers and the folder picker: their rows from real folders, and the pickers driven
// by scripted events.

#include <gtest/gtest.h>

#include "sdl_ui/sdl_file_picker.h"
#include "sdl_ui/sdl_file_picker_internal.h"
#include "sdl_ui/sdl_folder_picker.h"
#include "sdl_ui/sdl_picker_list.h"
#include "tests/sdl_ui/dialog_driver.h"

namespace quarnix::frontend::gui::test {
namespace {

namespace fs = std::filesystem;
using namespace detail;

std::vector<std::string> Names(const std::vector<PickerEntry>& rows,
                               std::string (*tag)(const PickerEntry&) = nullptr) {
  std::vector<std::string> names;
  for (const PickerEntry& row : rows) names.push_back((tag ? tag(row) : "") + row.name);
  return names;
}

TEST(PickerRows, FilesFoldersAndParent) {
  TempFolder dir;
  dir.Folder("b");
  dir.Folder("A");
  dir.Folder(".hidden_dir");
  dir.File("c.IMG");
  dir.File("B.ima");
  dir.File("notes.txt");
  dir.File(".secret.img");
  dir.File(
      "raw\xFF"
      "name.img");  // not UTF-8: kept byte for byte
  std::error_code ec;
  fs::create_directory_symlink(dir.path() / "A", dir.path() / "link_to_A", ec);
  fs::create_symlink(dir.path() / "gone.img", dir.path() / "broken.img", ec);

  // Names beginning with "." are listed like any other ("." sorts before letters).
  const std::vector<PickerEntry> rows = ReadEntries(dir.path(), IsAllowedImage);
  EXPECT_EQ(Names(rows, FloppyRowTag),
            (std::vector<std::string>{"[DIR] ..", "[DIR] .hidden_dir", "[DIR] A", "[DIR] b",
                                      "[DIR] link_to_A", "[IMG] .secret.img", "[IMG] B.ima",
                                      "[IMG] c.IMG",
                                      "[IMG] raw\xFF"
                                      "name.img"}));
  EXPECT_EQ(rows[0].path, dir.path().parent_path());
  EXPECT_EQ(rows.back().path, dir.path() /
                                  "raw\xFF"
                                  "name.img");
  // Without a filter only folders are listed (the folder picker).
  EXPECT_EQ(Names(ReadPickerRows(dir.path(), nullptr)),
            (std::vector<std::string>{"..", ".hidden_dir", "A", "b", "link_to_A"}));
}

TEST(PickerRows, WhereTheParentRowIs) {
  TempFolder dir;
  dir.Folder("shaders/crt");
  WorkingFolder cwd(dir.path());
  EXPECT_TRUE(ReadPickerRows("/", nullptr).empty() || ReadPickerRows("/", nullptr)[0].name != "..");
  EXPECT_EQ(Names(ReadPickerRows("shaders", nullptr)), (std::vector<std::string>{"crt"}));
  const std::vector<PickerEntry> inner = ReadPickerRows("shaders/crt", nullptr);
  ASSERT_EQ(inner.size(), 1u);
  EXPECT_EQ(inner[0].path, fs::path("shaders"));
  EXPECT_EQ(Names(ReadPickerRows("missing", nullptr)), std::vector<std::string>{});
}

TEST(PickerRows, StartFolder) {
  TempFolder dir;
  dir.File("floppies/a.img");
  dir.Folder("sub");
  WorkingFolder cwd(dir.path());
  const fs::path here = fs::current_path();
  struct Case {
    const char* start;
    const char* fallback;
    fs::path expected;
  } cases[] = {
      {"", "floppies", "floppies"},       {"", "", here},      {"", "absent", here},
      {"floppies/a.img", "", "floppies"}, {"a.img", "", here},  // a bare name that does not exist
      {"nothing/here", "", here},         {"sub/", "", "sub"}, {"/", "", "/"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ResolveStartFolder(c.start, c.fallback), c.expected) << '"' << c.start << '"';
  }
}

class FilePickerTest : public DummyVideoTest {};

// A working folder with the pickers' default folders.
struct PickerFixture {
  TempFolder dir;
  PickerFixture() {
    dir.File("floppies/b.img");
    dir.File("floppies/a.IMA");
    dir.File("floppies/notes.txt");
    dir.File("floppies/disks/c.img");
    dir.File("data/ttf/mono.ttf");
    dir.File("shaders/crt.glsl");
    dir.File("shaders/set.glslp");
    dir.Folder("empty");
    dir.File("c.img");
    dir.File("d.ima");
  }
};

std::string Pick(std::string (*picker)(SDL_Window*, const std::string&), const std::string& start,
                 const std::vector<std::function<void()>>& frames, SDL_Window* parent = nullptr) {
  ScriptedHeartbeat script;
  for (size_t i = 0; i < frames.size(); ++i) script.At(static_cast<int>(i) + 1, frames[i]);
  script.At(static_cast<int>(frames.size()) + 3, [] { PushKey(SDLK_ESCAPE); });
  return picker(parent, start);
}

std::function<void()> Keys(std::vector<SDL_Keycode> keys) {
  return [keys] {
    for (SDL_Keycode key : keys) PushKey(key);
  };
}

// Row k of the list (at the top of the list) in picker window pixels.
int RowY(int k) { return 56 + 24 * k + 10; }

TEST_F(FilePickerTest, DefaultFoldersAndRelativeResults) {
  PickerFixture f;
  WorkingFolder cwd(f.dir.path());
  // "floppies" is relative and has one component: no ".." row, so row 0 is "disks".
  EXPECT_EQ(Pick(ShowSimpleFloppyFilePicker, "", {Keys({SDLK_DOWN, SDLK_RETURN})}),
            "floppies/a.IMA");
  // Into "disks", whose ".." leads back, then the image there.
  EXPECT_EQ(
      Pick(ShowSimpleFloppyFilePicker, "", {Keys({SDLK_RETURN}), Keys({SDLK_DOWN, SDLK_RETURN})}),
      "floppies/disks/c.img");
  EXPECT_EQ(Pick(ShowSimpleTtfFilePicker, "", {Keys({SDLK_DOWN, SDLK_KP_ENTER})}),
            "data/ttf/mono.ttf");
  // The shader picker starts in the (absolute) working folder.
  EXPECT_EQ(Pick(ShowSimpleShaderFilePicker, "",
                 {Keys({SDLK_DOWN, SDLK_DOWN, SDLK_DOWN, SDLK_DOWN, SDLK_RETURN}),
                  Keys({SDLK_DOWN, SDLK_RETURN})}),
            (fs::current_path() / "shaders" / "crt.glsl").string());
  // So does the hard-disk picker, which lists .img files only.
  EXPECT_EQ(Pick(ShowSimpleHddFilePicker, "",
                 {Keys({SDLK_DOWN, SDLK_DOWN, SDLK_DOWN, SDLK_DOWN, SDLK_DOWN, SDLK_RETURN})}),
            (fs::current_path() / "c.img").string());
  // A start naming a file opens its folder; one naming nothing opens the working folder.
  EXPECT_EQ(Pick(ShowSimpleFloppyFilePicker, "floppies/b.img",
                 {Keys({SDLK_DOWN, SDLK_DOWN, SDLK_RETURN})}),
            "floppies/b.img");
  std::string shown;
  Pick(ShowSimpleFloppyFilePicker, "no/such/place", {[&] {
         const Capture c = CaptureNewestWindow();
         shown = c.pixels.empty() ? "" : "drawn";
         PushKey(SDLK_ESCAPE);
       }});
  EXPECT_EQ(shown, "drawn");
}

TEST_F(FilePickerTest, MouseSelectsAndActivates) {
  PickerFixture f;
  WorkingFolder cwd(f.dir.path());
  // A single click selects without closing; Open takes the selection.
  EXPECT_EQ(Pick(ShowSimpleFloppyFilePicker, "floppies",
                 {[] { PushClick(100, RowY(2)); }, [] { PushClick(760 - 90 + 5, 520 - 38 + 5); }}),
            "floppies/b.img");
  // A double click on a file returns it; on a folder opens it.
  EXPECT_EQ(Pick(ShowSimpleFloppyFilePicker, "floppies", {[] { PushClick(100, RowY(1), 2); }}),
            "floppies/a.IMA");
  EXPECT_EQ(Pick(ShowSimpleFloppyFilePicker, "floppies",
                 {[] { PushClick(100, RowY(0), 2); }, [] { PushClick(100, RowY(1), 2); }}),
            "floppies/disks/c.img");
  // Cancel returns nothing even with a selection.
  EXPECT_EQ(Pick(ShowSimpleFloppyFilePicker, "floppies",
                 {[] { PushClick(100, RowY(1)); }, [] { PushClick(760 - 170 + 5, 520 - 38 + 5); }}),
            "");
}

TEST_F(FilePickerTest, EmptyListAndEndings) {
  PickerFixture f;
  WorkingFolder cwd(f.dir.path());
  // "empty" has no rows at all: Return, double click and Open do nothing.
  EXPECT_EQ(Pick(ShowSimpleFloppyFilePicker, "empty",
                 {Keys({SDLK_RETURN}), [] { PushClick(100, RowY(0), 2); },
                  [] { PushClick(760 - 90 + 5, 520 - 38 + 5); }, Keys({SDLK_ESCAPE})}),
            "");
  SDL_Window* parent = SDL_CreateWindow("main", 0, 0, 320, 200, 0);
  const Uint32 parent_id = SDL_GetWindowID(parent);
  int frames_after_parent_close = 0;
  {
    // A close request for the caller's window is taken and ignored; the picker's own closes it.
    ScriptedHeartbeat script;
    script.At(1, [&] { PushClose(parent_id); });
    script.At(4, [&] {
      frames_after_parent_close = script.frames();
      PushCloseOfDialog();
    });
    EXPECT_EQ(ShowSimpleFloppyFilePicker(parent, "floppies"), "");
  }
  EXPECT_EQ(frames_after_parent_close, 5);
  {
    ScriptedHeartbeat script;
    script.At(1, PushQuit);
    EXPECT_EQ(ShowSimpleTtfFilePicker(parent, ""), "");
    EXPECT_EQ(QueuedQuitEvents(), 0);
  }
  SDL_DestroyWindow(parent);
}

TEST_F(FilePickerTest, WindowsAndResizing) {
  PickerFixture f;
  WorkingFolder cwd(f.dir.path());
  struct Case {
    std::string (*picker)(SDL_Window*, const std::string&);
    const char* title;
    bool resizable;
  } cases[] = {
      {ShowSimpleFloppyFilePicker, "Load Floppy Image", false},
      {ShowSimpleHddFilePicker, "Load Hard Disk Image", false},
      {ShowSimpleShaderFilePicker, "Select Shader", true},
      {ShowSimpleTtfFilePicker, "Select TTF Font", true},
  };
  for (const Case& c : cases) {
    std::string title;
    Uint32 flags = 0;
    Pick(c.picker, "", {[&] {
           title = SDL_GetWindowTitle(NewestWindow());
           flags = SDL_GetWindowFlags(NewestWindow());
           PushKey(SDLK_ESCAPE);
         }});
    EXPECT_EQ(title, c.title);
    EXPECT_EQ((flags & SDL_WINDOW_RESIZABLE) != 0, c.resizable) << c.title;
  }
}

class FolderPickerTest : public DummyVideoTest {};

std::string PickFolder(const FolderPickerOptions& options,
                       const std::vector<std::function<void()>>& frames) {
  ScriptedHeartbeat script;
  for (size_t i = 0; i < frames.size(); ++i) script.At(static_cast<int>(i) + 1, frames[i]);
  script.At(static_cast<int>(frames.size()) + 3, [] { PushKey(SDLK_ESCAPE); });
  return ShowSimpleFolderPicker(nullptr, options);
}

void Confirm() { PushClick(780 - 104 + 5, 540 - 42 + 5); }
void CancelButton() { PushClick(780 - 200 + 5, 540 - 42 + 5); }

TEST_F(FolderPickerTest, WalksAndReturnsTheShownFolder) {
  TempFolder dir;
  dir.Folder("shaders/crt");
  dir.Folder("shaders/lcd");
  dir.Folder("leaf");
  dir.File("shaders/x.glsl");
  WorkingFolder cwd(dir.path());
  FolderPickerOptions options;
  options.initial_folder = "shaders";
  // No ".." for a one-component relative folder; open crt, confirm: a relative answer.
  EXPECT_EQ(PickFolder(options, {Keys({SDLK_RETURN}), Confirm}), "shaders/crt");
  // Confirm takes the shown folder even when another row is selected.
  EXPECT_EQ(PickFolder(options, {Keys({SDLK_DOWN}), Confirm}), "shaders");
  // Return on ".." climbs back.
  EXPECT_EQ(PickFolder(options, {Keys({SDLK_DOWN, SDLK_RETURN}), Keys({SDLK_RETURN}), Confirm}),
            "shaders");
  // A folder without sub-folders and without ".." has an empty list: Return accepts it.
  options.initial_folder = "leaf";
  EXPECT_EQ(PickFolder(options, {Keys({SDLK_RETURN})}), "leaf");
  // A file opens its folder; a missing folder opens the working folder.
  options.initial_folder = "shaders/x.glsl";
  EXPECT_EQ(PickFolder(options, {Confirm}), "shaders");
  options.initial_folder = "absent";
  EXPECT_EQ(PickFolder(options, {Confirm}), fs::current_path().string());
  // Double click opens a row; the release of the second click only selects in the new list.
  options.initial_folder = "shaders";
  EXPECT_EQ(PickFolder(options, {[] { PushClick(100, RowY(1), 2); }, Confirm}), "shaders/lcd");
}

TEST_F(FolderPickerTest, CancelPathsAndDefaults) {
  TempFolder dir;
  FolderPickerOptions options;
  options.initial_folder = dir.path().string();
  EXPECT_EQ(PickFolder(options, {Keys({SDLK_ESCAPE})}), "");
  EXPECT_EQ(PickFolder(options, {CancelButton}), "");
  EXPECT_EQ(PickFolder(options, {PushCloseOfDialog}), "");
  EXPECT_EQ(PickFolder(options, {PushQuit}), "");
  EXPECT_EQ(QueuedQuitEvents(), 0);

  FolderPickerOptions blank;
  blank.title = blank.subtitle = blank.confirm_label = blank.cancel_label = "";
  blank.initial_folder = dir.path().string();
  std::string title;
  EXPECT_EQ(PickFolder(blank, {[&] { title = SDL_GetWindowTitle(NewestWindow()); }, Confirm}),
            dir.path().string());
  EXPECT_EQ(title, "Select Folder");
  const FolderPickerOptions defaults;
  EXPECT_EQ(defaults.subtitle, "Select destination folder");
  EXPECT_EQ(defaults.confirm_label, "Select");
  EXPECT_EQ(defaults.cancel_label, "Cancel");
  EXPECT_EQ(defaults.initial_folder, "");
}

TEST_F(FolderPickerTest, LongListsScrollWithinBounds) {
  TempFolder dir;
  for (int i = 0; i < 30; ++i) dir.Folder("d" + std::to_string(100 + i));
  FolderPickerOptions options;
  options.initial_folder = dir.path().string();
  // 31 rows, 18 visible: wheel far down, then Return on the selected row 0 (".."), is not the
  // point; a click on the first visible row after scrolling selects row 13, which it opens.
  EXPECT_EQ(
      PickFolder(options, {[] { PushWheel(-100); }, [] { PushClick(100, RowY(0), 2); }, Confirm}),
      (dir.path() / "d112").string());
  // Wheel up past the top stays at row 0; Down 25 times then Return opens row 25 (d124).
  EXPECT_EQ(
      PickFolder(options, {[] { PushWheel(50); }, Keys(std::vector<SDL_Keycode>(25, SDLK_DOWN)),
                           Keys({SDLK_RETURN}), Confirm}),
      (dir.path() / "d124").string());
}

}  // namespace
}  // namespace quarnix::frontend::gui::test
