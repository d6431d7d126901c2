/*
 * Shows a modal picker of one existing file in four variants, each described by a static
 * PickerVariant: title, resizability, default folder, filter, header line and row tag.
 * RunFilePicker opens the dialog window, reads the start folder's rows and fills PickerLoopHooks
 * with lambdas that share `rows`, `folder`, `list`, `chosen` and `done` by reference;
 * RunPickerLoop drives those hooks until `done` is set. Activating a folder row re-reads the
 * listing in place, while activating a file row stores its path and ends the loop. The result
 * stays empty on cancel or when the window cannot be opened.
 */
#include "sdl_ui/sdl_file_picker.h"

#include <SDL2/SDL.h>

#include <algorithm>

#include "sdl_ui/sdl_dialog_kit.h"
#include "sdl_ui/sdl_file_picker_internal.h"
#include "sdl_ui/sdl_picker_list.h"

namespace quarnix::frontend::gui {

using namespace detail;
namespace fs = std::filesystem;

namespace {

constexpr int kWindowW = 760;
constexpr int kWindowH = 520;
// Passed to RunPickerLoop as the height that is not given to the list; the footer drawn below
// takes its bottom 46 pixels.
constexpr int kReservedHeight = 102;  // header band above the list, footer below it
constexpr SDL_Color kColFooter{28, 32, 38, 255};
constexpr SDL_Color kColButton{70, 76, 84, 255};

// Opened on the first draw at 15 points from the full candidate list; if that fails it is not
// retried, so `font` stays null and DrawText draws nothing.
DialogFontSlot g_font{FullFontCandidates(), 15};

struct PickerVariant {
  const char* title;
  bool resizable;
  const char* default_folder;  // nullptr: the working folder
  PickerFileFilter filter;
  const char* header_line;
  std::string (*tag)(const PickerEntry&);
};

// The comparison is exact, so each accepted entry must carry its dot and be lower-case; "DISK.IMG"
// matches ".img" only because the extension is lowered first.
bool ExtensionIn(const fs::path& path, std::initializer_list<const char*> accepted) {
  const std::string ext = LowerExtension(path);
  return std::any_of(accepted.begin(), accepted.end(),
                     [&](const char* candidate) { return ext == candidate; });
}

// Both buttons are 70x30 and end 8 pixels above the bottom edge. At w = 760 Cancel spans x
// 590..660 and Open 670..740. They are recomputed from the current size on every call, so they
// follow a resize.
SDL_Rect CancelButton(int w, int h) { return SDL_Rect{w - 170, h - 38, 70, 30}; }
SDL_Rect OpenButton(int w, int h) { return SDL_Rect{w - 90, h - 38, 70, 30}; }

std::string RunFilePicker(SDL_Window* parent, const std::string& start_folder,
                          const PickerVariant& variant) {
  // A null default becomes an empty path, which the header gives as the working folder.
  const fs::path fallback =
      variant.default_folder != nullptr ? fs::path(variant.default_folder) : fs::path();
  fs::path folder = ResolveStartFolder(start_folder, fallback);

  DialogWindow dialog;
  if (!dialog.Open(parent, {.title = variant.title,
                            .width = kWindowW,
                            .height = kWindowH,
                            .offset_x = 60,
                            .offset_y = 60,
                            .resizable = variant.resizable})) {
    return {};
  }
  SDL_Renderer* renderer = dialog.renderer();

  // The list state is reset with each new row count, so a selection never points past a re-read
  // listing.
  std::vector<PickerEntry> rows = ReadEntries(folder, variant.filter);
  PickerListState list;
  list.Reset(static_cast<int>(rows.size()));
  std::string chosen;
  bool done = false;

  PickerLoopHooks hooks;
  hooks.row_count = [&] { return static_cast<int>(rows.size()); };
  hooks.activate = [&](int row) {
    // Copied by value because the folder branch assigns `rows` below, which would leave a
    // reference into the old vector dangling.
    const PickerEntry entry = rows[static_cast<size_t>(row)];
    if (entry.is_dir) {
      folder = entry.path;
      rows = ReadEntries(folder, variant.filter);
      list.Reset(static_cast<int>(rows.size()));
    } else {
      // Events already queued in this frame are still handled before the picker closes.
      chosen = entry.path.string();
      done = true;
    }
  };
  // Cancel ends the loop with `chosen` still empty. Open does nothing without a valid selection;
  // with one it behaves like activation, so a selected folder is entered rather than returned.
  hooks.release_outside = [&](int x, int y, int w, int h) {
    if (Inside(CancelButton(w, h), x, y)) {
      done = true;
    } else if (Inside(OpenButton(w, h), x, y) &&
               list.SelectionValid(static_cast<int>(rows.size()))) {
      hooks.activate(list.selected());
    }
  };
  hooks.draw = [&](const PickerGeometry& g, int w, int h) {
    TTF_Font* font = EnsureFont(g_font);
    std::vector<std::string> texts;
    texts.reserve(rows.size());
    // Row texts are rebuilt on every frame from the tag and the name, e.g. "[IMG] " + "disk.img".
    for (const PickerEntry& entry : rows) texts.push_back(variant.tag(entry) + entry.name);
    DrawPickerBody(renderer, font, g, variant.header_line, folder.string(), texts, list);
    // Drawn after the body, so the footer band covers the list's bottom edge. The label offsets
    // are fixed pixels inside each button.
    FillRect(renderer, SDL_Rect{0, h - 46, w, 46}, kColFooter);
    const SDL_Rect cancel = CancelButton(w, h);
    const SDL_Rect open = OpenButton(w, h);
    FillRect(renderer, cancel, kColButton);
    FillRect(renderer, open, kColButton);
    DrawText(renderer, font, "Cancel", cancel.x + 9, cancel.y + 7, kPickerText);
    DrawText(renderer, font, "Open", open.x + 15, open.y + 7, kPickerText);
  };
  RunPickerLoop(dialog, kReservedHeight, list, done, hooks);

  // Reached both on a choice and on cancel; Close hands raise and focus back to the parent.
  dialog.Close();
  return chosen;
}

}  // namespace

namespace detail {

bool IsAllowedImage(const fs::path& path) { return ExtensionIn(path, {".ima", ".img"}); }

// An .img file passes both image filters, so it appears in the floppy and the hard-disk picker.
bool IsHardDiskImage(const fs::path& path) { return ExtensionIn(path, {".img"}); }

bool IsShaderFile(const fs::path& path) {
  return ExtensionIn(path, {".glsl", ".glslp", ".frag", ".vert", ".fs", ".vs"});
}

bool IsTtfFontFile(const fs::path& path) { return ExtensionIn(path, {".ttf", ".otf"}); }

std::vector<PickerEntry> ReadEntries(const fs::path& folder, PickerFileFilter filter) {
  return ReadPickerRows(folder, filter);
}

// Also used by the hard-disk picker, whose files all get the "[IMG] " tag.
std::string FloppyRowTag(const PickerEntry& entry) { return entry.is_dir ? "[DIR] " : "[IMG] "; }

std::string ShaderRowTag(const PickerEntry& entry) {
  if (entry.is_dir) return "[DIR] ";
  // Only .glslp gets its own tag; every other accepted extension shows "[SHD] ".
  return LowerExtension(entry.path) == ".glslp" ? "[PST] " : "[SHD] ";
}

std::string FontRowTag(const PickerEntry& entry) {
  if (entry.is_dir) return "[DIR] ";
  return LowerExtension(entry.path) == ".otf" ? "[OTF] " : "[TTF] ";
}

}  // namespace detail

std::string ShowSimpleFloppyFilePicker(SDL_Window* parent, const std::string& start_folder) {
  // The static variant is built on the first call and reused; "floppies" is relative, so it
  // follows the working folder.
  static const PickerVariant variant{
      "Load Floppy Image", false, "floppies", IsAllowedImage, "Select floppy image (*.ima, *.img)",
      FloppyRowTag};
  return RunFilePicker(parent, start_folder, variant);
}

std::string ShowSimpleHddFilePicker(SDL_Window* parent, const std::string& start_folder) {
  static const PickerVariant variant{"Load Hard Disk Image",
                                     false,
                                     nullptr,
                                     IsHardDiskImage,
                                     "Select hard disk image (*.img)",
                                     FloppyRowTag};
  return RunFilePicker(parent, start_folder, variant);
}

std::string ShowSimpleShaderFilePicker(SDL_Window* parent, const std::string& start_folder) {
  // The shader and font pickers are resizable; the two image pickers are not.
  static const PickerVariant variant{"Select Shader",
                                     true,
                                     nullptr,
                                     IsShaderFile,
                                     "Select shader (*.glsl, *.glslp, *.frag, *.vert, *.fs, *.vs)",
                                     ShaderRowTag};
  return RunFilePicker(parent, start_folder, variant);
}

std::string ShowSimpleTtfFilePicker(SDL_Window* parent, const std::string& start_folder) {
  static const PickerVariant variant{
      "Select TTF Font", true, "data/ttf", IsTtfFontFile, "Select font (*.ttf, *.otf)", FontRowTag};
  return RunFilePicker(parent, start_folder, variant);
}

}  // namespace quarnix::frontend::gui
