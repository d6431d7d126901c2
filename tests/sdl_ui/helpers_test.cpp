// Table tests of the dialogs' internal helpers and of the modal heartbeat.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <memory>
#include <stdexcept>
#include <thread>

#include "sdl_ui/sdl_about_dialog_internal.h"
#include "sdl_ui/sdl_dialog_kit.h"
#include "sdl_ui/sdl_file_picker_internal.h"
#include "sdl_ui/sdl_hdd_create_dialog_internal.h"
#include "sdl_ui/sdl_modal_runtime.h"
#include "sdl_ui/sdl_picker_list.h"
#include "sdl_ui/sdl_screenshot_save_dialog_internal.h"
#include "sdl_ui/sdl_shader_param_dialog_internal.h"

namespace quarnix::frontend::gui::test {
namespace {

using namespace detail;

// An empty callable both acts as "none installed" and clears the previous one, so only the two
// pumps in between run it.
TEST(ModalHeartbeat, PumpRunsTheInstalledCallableUntilCleared) {
  int calls = 0;
  PumpModalDialogHeartbeat();  // nothing installed: nothing happens
  SetModalDialogHeartbeat([&] { ++calls; });
  PumpModalDialogHeartbeat();
  PumpModalDialogHeartbeat();
  SetModalDialogHeartbeat({});
  PumpModalDialogHeartbeat();
  EXPECT_EQ(calls, 2);
}

// The successor installed during the first pump runs only on the second pump, and the first
// callable finishes its body after being replaced.
TEST(ModalHeartbeat, CallableMayInstallItsSuccessorWhileRunning) {
  std::vector<std::string> trace;
  SetModalDialogHeartbeat([&] {
    trace.push_back("first");
    SetModalDialogHeartbeat([&] { trace.push_back("second"); });  // must not deadlock
    trace.push_back("first, still alive");  // the pump's copy keeps this callable alive
  });
  PumpModalDialogHeartbeat();
  PumpModalDialogHeartbeat();
  // Clearing here keeps a callable that refers to this test's local `trace` from staying installed
  // after the test returns.
  SetModalDialogHeartbeat({});
  EXPECT_EQ(trace, (std::vector<std::string>{"first", "first, still alive", "second"}));
}

// The exception passes through the pump to the caller unchanged.
TEST(ModalHeartbeat, ThrowingCallableReleasesTheLock) {
  SetModalDialogHeartbeat([] { throw std::runtime_error("redraw failed"); });
  EXPECT_THROW(PumpModalDialogHeartbeat(), std::runtime_error);
  SetModalDialogHeartbeat({});  // would deadlock if the pump had kept the lock
  PumpModalDialogHeartbeat();
}

// Each installed callable owns a shared token; dereferencing it during a run would fail if the
// pump let the callable die while running it.
TEST(ModalHeartbeat, InstallingFromAnotherThreadWhilePumping) {
  // The GUI thread pumps while another thread keeps replacing the callable: every pump runs a
  // whole callable (its captured state alive), and nothing races.
  std::atomic<bool> stop{false};
  std::atomic<int> runs{0};
  std::thread installer([&] {
    for (int i = 0; i < 2000; ++i) {
      auto token = std::make_shared<int>(i);
      SetModalDialogHeartbeat([token, &runs] {
        // Tokens are never negative, so every run counts exactly once.
        if (*token >= 0) runs.fetch_add(1, std::memory_order_relaxed);
      });
    }
    stop = true;
  });
  int pumps = 0;
  // Keeps pumping until the installer has finished and at least ten pumps have run, so pumps
  // overlap the replacements.
  while (!stop || pumps < 10) {
    PumpModalDialogHeartbeat();
    ++pumps;
  }
  installer.join();
  const int before = runs.load();
  PumpModalDialogHeartbeat();  // the last one installed is in place
  SetModalDialogHeartbeat({});
  // After join, one more pump must add exactly one run: the last callable installed stays in
  // place.
  EXPECT_EQ(runs.load(), before + 1);
  // A pump runs at most one callable, and pumps before the first install run none, so the total
  // cannot exceed the pump count plus the final pump.
  EXPECT_LE(runs.load(), pumps + 1);
}

// When the text is longer than `max` bytes, the result is "..." plus the last max − 3 bytes:
// "0123456789" at 8 keeps "56789", "/home/user/x" at 6 keeps "r/x".
TEST(DialogKit, EllipsizeLeftKeepsTheEnd) {
  struct Case {
    const char* text;
    size_t max;
    const char* expected;
  } cases[] = {
      {"0123456789", 10, "0123456789"},
      {"0123456789", 8, "...56789"},
      {"", 4, ""},
      {"/home/user/x", 6, "...r/x"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(EllipsizeLeft(c.text, c.max), c.expected) << c.text << " " << c.max;
  }
  // Bytes, not characters: a two-byte character can be cut.
  EXPECT_EQ(EllipsizeLeft("abc\xC3\xA9", 4), "...\xA9");
}

// Measured with a real font: the result never exceeds the width, keeps as much as fits, and
// cuts between characters.
TEST(DialogKit, FitTextShortensToTheWidth) {
  // Skips rather than fails on machines without SDL_ttf or a usable font.
  if (!EnsureTtfInit()) GTEST_SKIP() << "SDL_ttf unavailable";
  TTF_Font* font = OpenFirstFont(FullFontCandidates(), 15);
  if (font == nullptr) GTEST_SKIP() << "no dialog font installed";
  auto width = [&](const std::string& text) {
    int w = 0;
    EXPECT_TRUE(MeasureText(font, text, &w, nullptr));
    return w;
  };
  const std::string path = "/home/user/.config/quarnix/shaders/crt-geom-deluxe.glsl";
  const std::string accents = "caf\xC3\xA9 na\xC3\xAFve \xC3\xA9t\xC3\xA9 \xC3\xA0 \xC3\xA9l\xC3\xA8ve";
  struct Case {
    const char* name;
    std::string text;
    int max_width;
    bool keep_end;
  };
  // Widths come from measuring with the installed font, so the cases hold for any font; "fits"
  // uses exactly the full width to check that equal width counts as fitting.
  const Case cases[] = {
      {"fits", path, width(path), false},
      {"end cut", path, width(path) / 2, false},
      {"start cut", path, width(path) / 2, true},
      {"two-byte characters, end cut", accents, width(accents) / 2, false},
      {"two-byte characters, start cut", accents, width(accents) / 3, true},
      {"nothing but the dots fits", path, 1, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string fitted = FitText(font, c.text, c.max_width, c.keep_end);
    // Text that fits must come back untouched, with no dots added.
    if (width(c.text) <= c.max_width) {
      EXPECT_EQ(fitted, c.text);
      continue;
    }
    ASSERT_GE(fitted.size(), 3u);
    // `kept` is the part of the original next to the dots: after them when the start is cut,
    // before them when the end is cut.
    const std::string kept = c.keep_end ? fitted.substr(3) : fitted.substr(0, fitted.size() - 3);
    EXPECT_EQ(c.keep_end ? fitted.substr(0, 3) : fitted.substr(fitted.size() - 3), "...");
    // The kept part must be an exact prefix, or suffix for a start cut, of the original.
    EXPECT_EQ(c.keep_end ? c.text.substr(c.text.size() - kept.size()) : c.text.substr(0, kept.size()), kept);
    if (kept.empty()) continue;  // "..." alone may be wider than a tiny width
    EXPECT_LE(width(fitted), c.max_width);
    // The cut falls between characters.
    auto continuation = [&](size_t i) { return (static_cast<unsigned char>(c.text[i]) & 0xC0) == 0x80; };
    // A byte of the form 10xxxxxx continues a UTF-8 character; the byte at the cut must not be
    // one, so no character is split.
    EXPECT_FALSE(continuation(c.keep_end ? c.text.size() - kept.size() : kept.size()));
    // One more character would not have fitted.
    size_t more = kept.size() + 1;
    while (more < c.text.size() && continuation(c.keep_end ? c.text.size() - more : more)) ++more;
    // `more` grows the kept part by one whole character, skipping continuation bytes; if that
    // longer text still fitted, FitText would have cut more than needed.
    if (more < c.text.size()) {
      const std::string longer = c.keep_end ? "..." + c.text.substr(c.text.size() - more) : c.text.substr(0, more) + "...";
      EXPECT_GT(width(longer), c.max_width);
    }
  }
  TTF_CloseFont(font);
}

// The expected values show the rule: a 12-wide track 14 pixels in from the right edge, 2 below the
// top and 4 shorter than the area but at least 8; a thumb of visible × track height ÷ total but at
// least 24; and an offset clamped to 0..total − visible. For example, 10 of 100 rows on a
// 200-pixel track gives 20, raised to 24, and offset 45 of 90 puts the thumb 88 of the 176 free
// pixels down.
TEST(DialogKit, ScrollbarLayout) {
  struct Case {
    const char* name;
    SDL_Rect area;
    int total, visible, offset;
    SDL_Rect track, thumb;
    int max_offset;
  } cases[] = {
      {"everything fits", {8, 56, 744, 418}, 10, 10, 0, {738, 58, 12, 414}, {738, 58, 12, 414}, 0},
      {"fewer rows than fit",
       {8, 56, 744, 418},
       3,
       17,
       5,
       {738, 58, 12, 414},
       {738, 58, 12, 414},
       0},
      {"thumb raised to 24, middle",
       {0, 0, 100, 204},
       100,
       10,
       45,
       {86, 2, 12, 200},
       {86, 2 + 88, 12, 24},
       90},
      {"negative offset at the top",
       {0, 0, 100, 204},
       100,
       10,
       -5,
       {86, 2, 12, 200},
       {86, 2, 12, 24},
       90},
      {"offset past the end at the bottom",
       {0, 0, 100, 204},
       100,
       10,
       500,
       {86, 2, 12, 200},
       {86, 2 + 176, 12, 24},
       90},
      {"tiny area keeps an 8-pixel track",
       {0, 0, 50, 6},
       5,
       1,
       0,
       {36, 2, 12, 8},
       {36, 2, 12, 24},
       4},
      {"proportional thumb",
       {0, 0, 100, 404},
       40,
       20,
       20,
       {86, 2, 12, 400},
       {86, 202, 12, 200},
       20},
  };
  for (const Case& c : cases) {
    const SimpleScrollbarLayout layout = BuildScrollbarLayout(c.area, c.total, c.visible, c.offset);
    EXPECT_TRUE(SDL_RectEquals(&layout.track, &c.track)) << c.name;
    EXPECT_TRUE(SDL_RectEquals(&layout.thumb, &c.thumb))
        << c.name << ": thumb " << layout.thumb.y << "+" << layout.thumb.h;
    EXPECT_EQ(layout.max_offset, c.max_offset) << c.name;
  }
}

// `max` counts bytes, not characters: 178 bytes plus "xyz" stops at 180 with "xy", and a full name
// accepts nothing.
TEST(DialogKit, TextFieldEditing) {
  struct Case {
    const char* name;
    std::string start;
    const char* typed;
    size_t max;
    std::string expected;
  } names[] = {
      {"forbidden bytes dropped", "", "a:b*c?.img", 128, "abc.img"},
      {"all of \"*/:<>?\\| and controls", "", "x\"*/:<>?\\|\x01\ty", 128, "xy"},
      {"UTF-8 passes whole", "", "\xC3\xA9t\xC3\xA9", 128, "\xC3\xA9t\xC3\xA9"},
      {"full name takes nothing", std::string(180, 'n'), "z", 180, std::string(180, 'n')},
      {"stops at the limit", std::string(178, 'n'), "xyz", 180, std::string(178, 'n') + "xy"},
  };
  // Taking the case by value lets each call edit a copy, leaving the table unchanged.
  for (Case c : names) {
    AppendFileNameBytes(c.start, c.typed, c.max);
    EXPECT_EQ(c.start, c.expected) << c.name;
  }
  // Only digits are appended, and only while the text is shorter than `max`: "7501" into a 3-digit
  // field keeps "750".
  Case digits[] = {
      {"letters ignored", "", "a1b2", 10, "12"},
      {"first ten digits kept", "", "12345678901", 10, "1234567890"},
      {"JPEG text of three", "", "7501", 3, "750"},
      {"PNG text of one", "5", "7", 1, "5"},
  };
  for (Case c : digits) {
    AppendDigits(c.start, c.typed, c.max);
    EXPECT_EQ(c.start, c.expected) << c.name;
  }
  // The last character goes with all of its continuation bytes; a lone continuation byte is
  // removed by itself, and an empty string stays empty.
  struct Erase {
    std::string text;
    std::string expected;
  } erases[] = {
      {"", ""},
      {"abc", "ab"},
      {"a\xC3\xA9", "a"},          // two-byte character goes whole
      {"a\xE2\x9C\x94", "a"},      // three bytes
      {"a\xF0\x9F\x98\x80", "a"},  // four bytes
      {"a\x80", "a"},              // a stray continuation byte alone
  };
  for (Erase e : erases) {
    EraseLastCharacter(e.text);
    EXPECT_EQ(e.text, e.expected);
  }
}

// The expected order shows lowercase folding of ASCII letters: "_x" (0x5F) sorts before 'a'
// (0x61), and "B.ima" before "beta" because '.' is below 'e'. Bytes above 0x7F sort after every
// ASCII letter, and stable_sort keeps names equal under folding ("A"/"a", "b"/"B") in their input
// order.
TEST(PickerList, RowOrderIgnoresAsciiCaseAndIsStable) {
  std::vector<std::string> names{"b",        "A", "B.ima", "c.IMG", "alpha2", "Alpha",
                                 "\xC3\xA9", "Z", "beta",  "a",     "_x",     "B"};
  std::stable_sort(names.begin(), names.end(), RowNameLess);
  EXPECT_EQ(names, (std::vector<std::string>{"_x", "A", "a", "Alpha", "alpha2", "b", "B", "B.ima",
                                             "beta", "c.IMG", "Z", "\xC3\xA9"}));
}

// Extensions match without regard to case and only as the last suffix, so "d.img.bak" and "e.imgx"
// are no image; ".ttf" alone counts as a name without an extension, not as a font.
TEST(PickerList, FiltersAndTags) {
  struct Case {
    const char* file;
    bool image, shader, font;
  } cases[] = {
      {"A.IMG", true, false, false},   {"b.Img", true, false, false},
      {"x.ima", true, false, false},   {"d.img.bak", false, false, false},
      {"e.imgx", false, false, false}, {"c.GLSLP", false, true, false},
      {"s.glsl", false, true, false},  {"f.frag", false, true, false},
      {"v.vert", false, true, false},  {"p.FS", false, true, false},
      {"q.vs", false, true, false},    {"t.ttf", false, false, true},
      {"o.OTF", false, false, true},   {".ttf", false, false, false},
      {"noext", false, false, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(IsAllowedImage(c.file), c.image) << c.file;
    EXPECT_EQ(IsShaderFile(c.file), c.shader) << c.file;
    EXPECT_EQ(IsTtfFontFile(c.file), c.font) << c.file;
  }
  // Folders get the same "[DIR] " tag in all three pickers; file tags follow the extension, with
  // presets (".glslp") and shader sources told apart.
  const PickerEntry dir{"d", "d", true};
  EXPECT_EQ(FloppyRowTag(dir), "[DIR] ");
  EXPECT_EQ(ShaderRowTag(dir), "[DIR] ");
  EXPECT_EQ(FontRowTag(dir), "[DIR] ");
  EXPECT_EQ(FloppyRowTag({"a.img", "a.img", false}), "[IMG] ");
  EXPECT_EQ(ShaderRowTag({"x.GLSLP", "x.GLSLP", false}), "[PST] ");
  EXPECT_EQ(ShaderRowTag({"x.GLSL", "x.GLSL", false}), "[SHD] ");
  EXPECT_EQ(FontRowTag({"x.OTF", "x.OTF", false}), "[OTF] ");
  EXPECT_EQ(FontRowTag({"x.ttf", "x.ttf", false}), "[TTF] ");
}

// 31 rows against 18 visible gives offsets 0..13; Wheel bounds only the top, so the 13 after a
// long downward wheel comes from Clamp, while positive wheel amounts scroll up one row per unit.
TEST(PickerList, ListStateScrollsAndSelectsWithinBounds) {
  // 31 rows in the folder picker's 780 x 540 window: 18 visible, offsets 0..13.
  const PickerGeometry g = ComputePickerGeometry(780, 540, 106);
  ASSERT_EQ(g.visible_rows, 18);
  PickerListState list;
  list.Reset(31);
  EXPECT_EQ(list.selected(), 0);
  list.Wheel(-100);
  list.Clamp(g, 31);
  EXPECT_EQ(list.offset(), 13);
  list.Wheel(3);
  EXPECT_EQ(list.offset(), 10);
  list.Wheel(50);
  EXPECT_EQ(list.offset(), 0);
  for (int i = 0; i < 25; ++i) list.Down(31);
  // Down moves the selection only and stops at the last row, 30.
  EXPECT_EQ(list.selected(), 25);  // selection moves without scrolling
  EXPECT_EQ(list.offset(), 0);
  for (int i = 0; i < 40; ++i) list.Down(31);
  EXPECT_EQ(list.selected(), 30);
  const SimpleScrollbarLayout layout = BuildScrollbarLayout(g.list_box, 31, 18, 0);
  // A track press below the thumb pages down and clamps; above it pages up.
  EXPECT_EQ(list.Button(true, layout.track.x + 2, layout.track.y + layout.track.h - 2, 1, g, 31),
            PickerListState::ButtonResult::kNone);
  EXPECT_EQ(list.offset(), 13);
  list.Button(true, layout.track.x + 2, layout.track.y + 1, 1, g, 31);
  EXPECT_EQ(list.offset(), 0);
  // Dragging the thumb far down stops at the last offset after the frame clamp.
  list.Button(true, layout.thumb.x + 2, layout.thumb.y + 2, 1, g, 31);
  // The drag started by the thumb press follows the pointer; Clamp then limits it to the last
  // offset.
  list.Motion(layout.thumb.y + 2000, g, 31);
  list.Clamp(g, 31);
  EXPECT_EQ(list.offset(), 13);
  list.Button(false, 300, 10, 1, g, 31);  // release ends the drag (in the header: outside)
  list.Motion(layout.thumb.y, g, 31);
  // The release ended the drag, so this motion changes nothing.
  EXPECT_EQ(list.offset(), 13);
  // A double click on a row asks for activation; a click in the header is outside the list.
  EXPECT_EQ(list.Button(true, 100, 56 + 24 * 2 + 5, 2, g, 31),
            PickerListState::ButtonResult::kActivate);
  // Rows are 24 pixels tall from y 56; y 109 is the third visible row, and at offset 13 that is
  // row 15.
  EXPECT_EQ(list.selected(), 15);
  EXPECT_EQ(list.Button(false, 100, 20, 1, g, 31), PickerListState::ButtonResult::kOutside);
  PickerListState empty;
  empty.Reset(0);
  EXPECT_EQ(empty.selected(), -1);
  EXPECT_FALSE(empty.SelectionValid(0));
  // With no rows the selection is -1, and a double click in the list activates nothing.
  EXPECT_EQ(empty.Button(true, 100, 60, 2, g, 0), PickerListState::ButtonResult::kNone);
}

// The expected values show that only plain digit strings parse, with no sign or spaces; 0 becomes
// 1, values above 32 bits saturate at 4294967295, and text beyond 64 bits falls back to the
// default.
TEST(HddCreateDialog, ParseSizeMbOrDefault) {
  struct Case {
    const char* text;
    unsigned fallback;
    unsigned expected;
  } cases[] = {
      {"", 128, 128},
      {"abc", 128, 128},
      {"12a", 128, 128},
      {"-5", 128, 128},
      {" 5", 128, 128},
      {"0", 128, 1},
      {"000", 128, 1},
      {"64", 128, 64},
      {"4294967295", 1, 4294967295u},
      {"9999999999", 1, 4294967295u},
      {"18446744073709551615", 7, 4294967295u},
      {"18446744073709551616", 7, 7},  // beyond 64 bits
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ParseSizeMbOrDefault(c.text, c.fallback), c.expected) << '"' << c.text << '"';
  }
}

TEST(ScreenshotSaveDialog, NameHelpers) {
  using F = ScreenshotSaveFormat;
  EXPECT_STREQ(ScreenshotSaveFormatExtension(F::Png), "png");
  EXPECT_STREQ(ScreenshotSaveFormatExtension(F::Jpeg), "jpg");
  EXPECT_STREQ(ScreenshotSaveFormatExtension(F::Bmp), "bmp");
  // An out-of-range format value falls back to "png".
  EXPECT_STREQ(ScreenshotSaveFormatExtension(static_cast<F>(7)), "png");

  // tm_year counts years from 1900 and tm_mon counts months from 0, so month 0 appears as "01" in
  // the name.
  std::tm when{};
  when.tm_year = 125;
  when.tm_mon = 0;
  when.tm_mday = 5;
  when.tm_hour = 7;
  when.tm_min = 8;
  when.tm_sec = 9;
  EXPECT_EQ(FormatScreenshotFilename(when, F::Png), "quarnix_capture_2025_01_05_07_08_09.png");
  EXPECT_EQ(FormatScreenshotFilename(when, F::Bmp), "quarnix_capture_2025_01_05_07_08_09.bmp");
  const std::string now = MakeDefaultScreenshotFilename(F::Jpeg);
  // 16 bytes of "quarnix_capture_", 19 of date and time and 4 of ".jpg" make 39, with the
  // extension starting at byte 35.
  EXPECT_TRUE(now.size() == 39 && now.rfind("quarnix_capture_20", 0) == 0 &&
              now.substr(35) == ".jpg")
      << now;

  struct Case {
    const char* name;
    F format;
    const char* expected;
  } cases[] = {
      {"holiday.png", F::Jpeg, "holiday.jpg"},
      {"x.png", F::Bmp, "x.bmp"},
      {"a.b.c", F::Png, "a.b.png"},
      {"shots/a.png", F::Jpeg, "a.jpg"},
      {"", F::Png, "quarnix_capture.png"},
      {"dir/", F::Bmp, "quarnix_capture.bmp"},
      {".bmp", F::Png, ".bmp.png"},
      {"noext", F::Jpeg, "noext.jpg"},
      {"x.png", static_cast<F>(9), "x.png"},
  };
  // Only the base name is kept and its last extension replaced; an empty base name becomes
  // "quarnix_capture", a name that is only ".bmp" counts as having no extension, and an unknown
  // format keeps ".png".
  for (const Case& c : cases) {
    EXPECT_EQ(ReplaceFilenameExtension(c.name, c.format), c.expected) << c.name;
  }
}

// Out-of-range numbers are clamped (JPEG to 1..100, PNG to 0..9), while empty, non-digit, signed
// or too-large text gives the fallback.
TEST(ScreenshotSaveDialog, ClampFormatValue) {
  using F = ScreenshotSaveFormat;
  struct Case {
    F format;
    const char* text;
    int fallback;
    int expected;
  } cases[] = {
      {F::Jpeg, "750", 90, 100}, {F::Jpeg, "0", 90, 1},         {F::Jpeg, "75", 90, 75},
      {F::Jpeg, "", 90, 90},     {F::Jpeg, "7x", 90, 90},       {F::Jpeg, "-5", 90, 90},
      {F::Png, "12", 2, 9},      {F::Png, "1", 2, 1},           {F::Png, "0", 2, 0},
      {F::Bmp, "4", 2, 4},       {F::Png, "99999999999", 2, 2},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ClampFormatValue(c.format, c.text, c.fallback), c.expected) << c.text;
  }
}

// Snapping rounds (value − min) ÷ step to the nearest whole step, halves away from zero, then
// clamps to the range: 0.625 is 2.5 quarter steps, so 3 steps gives 0.75; -0.76 with min -1 and
// step 0.5 is 0.48 steps, giving -1. A step of 0 leaves the value unsnapped.
TEST(ShaderParameterDialog, SnapToStepAndValueFromMouse) {
  const ShaderParameterSpec quarter{"q", "Q", 0.0f, 0.0f, 1.0f, 0.25f};
  const ShaderParameterSpec smooth{"s", "S", 0.0f, 0.0f, 1.0f, 0.0f};
  const ShaderParameterSpec offset{"o", "O", 0.0f, -1.0f, 1.0f, 0.5f};
  const ShaderParameterSpec flat{"f", "F", 0.0f, 2.0f, 2.0f, 0.1f};
  struct Case {
    const ShaderParameterSpec* param;
    float in;
    float expected;
  } snaps[] = {
      {&quarter, 0.6f, 0.5f},   {&quarter, 0.9f, 1.0f}, {&quarter, 0.625f, 0.75f},  // half away
      {&quarter, -3.0f, 0.0f},  {&quarter, 7.0f, 1.0f}, {&smooth, 0.6f, 0.6f},
      {&offset, -0.76f, -1.0f}, {&offset, 0.3f, 0.5f},  {&flat, 5.0f, 2.0f},
  };
  for (const Case& c : snaps) {
    EXPECT_FLOAT_EQ(SnapToStep(*c.param, c.in), c.expected) << c.param->name << " " << c.in;
  }
  // The default Geometry puts the slider track between x 260 and 535, so x 397 is 137 of 275
  // pixels; for the quarter steps x 500 is 240/275 ≈ 0.87, snapping to 0.75.
  const Geometry g;
  struct MouseCase {
    const ShaderParameterSpec* param;
    int x;
    float expected;
  } mice[] = {
      {&smooth, 260, 0.0f},
      {&smooth, 100, 0.0f},
      {&smooth, 535, 1.0f},
      {&smooth, 900, 1.0f},
      {&smooth, 397, 137.0f / 275.0f},
      {&quarter, 330, 0.25f},
      {&quarter, 500, 0.75f},
      {&quarter, 510, 1.0f},
      {&flat, 500, 2.0f},
  };
  for (const MouseCase& c : mice) {
    EXPECT_FLOAT_EQ(ValueFromMouse(*c.param, g, c.x), c.expected) << c.param->name << " " << c.x;
  }
}

// Heights are 280 for up to two rows, then 80 more per row, capped at 500 from six rows on. The
// offsets fit 80 pixels per row against a view 108 pixels shorter than the window: six rows give
// 480 − 392 = 88, forty give 3200 − 392 = 2808.
TEST(ShaderParameterDialog, WindowHeightAndScrolling) {
  struct Case {
    size_t count;
    int height;
    int max_offset;
  } cases[] = {
      {1, 280, 0},  {2, 280, 0},  {3, 330, 18},    {4, 410, 18},
      {5, 490, 18}, {6, 500, 88}, {40, 500, 2808},
  };
  for (const Case& c : cases) {
    const Geometry g = GeometryFor(c.count);
    EXPECT_EQ(g.window_height, c.height) << c.count;
    const FrameLayout layout =
        ComputeFrameLayout(g, 900, g.window_height, static_cast<int>(c.count), 0);
    EXPECT_EQ(layout.max_offset, c.max_offset) << c.count;
  }
  const Geometry g = GeometryFor(6);
  const FrameLayout top = ComputeFrameLayout(g, 900, 500, 6, 0);
  // The buttons are 78 by 26, right-aligned 20 pixels from the edge with a 16-pixel gap, and 39
  // pixels up from the window bottom.
  EXPECT_TRUE(SDL_RectEquals(&top.cancel, std::array<SDL_Rect, 1>{{{708, 461, 78, 26}}}.data()));
  EXPECT_TRUE(SDL_RectEquals(&top.apply, std::array<SDL_Rect, 1>{{{802, 461, 78, 26}}}.data()));
  EXPECT_EQ(top.thumb.h, 412 * 412 / 500);
  EXPECT_EQ(top.thumb.y, 36);
  const FrameLayout bottom = ComputeFrameLayout(g, 900, 500, 6, 88);
  // At the largest offset the thumb ends exactly at the track bottom, y 448.
  EXPECT_EQ(bottom.thumb.y + bottom.thumb.h, 36 + 412);
  // The first row starts 20 pixels under the header; rows are 80 apart.
  EXPECT_EQ(RowAtPointer(g, 55, 0, 6), -1);
  EXPECT_EQ(RowAtPointer(g, 56, 0, 6), 0);
  EXPECT_EQ(RowAtPointer(g, 135, 0, 6), 0);
  EXPECT_EQ(RowAtPointer(g, 136, 0, 6), 1);
  // With offset 88, y 60 is content y 148, which is 92 pixels into the rows, so row 1.
  EXPECT_EQ(RowAtPointer(g, 60, 88, 6), 1);
  EXPECT_EQ(RowAtPointer(g, 440, 88, 6), 5);
  EXPECT_EQ(RowAtPointer(g, 450, 88, 6), -1);
  // Rows past the last one, or pointers below the view, give -1.
  EXPECT_EQ(RowAtPointer(g, 470, 0, 5), -1);
}

TEST(ShaderParameterFiles, TrimAndExtension) {
  // Spaces, tabs, carriage returns and line feeds are trimmed from both ends only.
  EXPECT_EQ(TrimStr("  a b \t\r\n"), "a b");
  EXPECT_EQ(TrimStr(" \t "), "");
  EXPECT_EQ(TrimStr("x"), "x");
  EXPECT_EQ(ExtLower("dir/x.GLSLP"), ".glslp");
  // A name that is only a leading dot has no extension, and a dot in a folder part does not count.
  EXPECT_EQ(ExtLower(".glslp"), "");
  EXPECT_EQ(ExtLower(".."), "");
  EXPECT_EQ(ExtLower("a.b/c"), "");
}

// Widths are measured with the installed font; the expected values show runs of blanks collapsing
// to one space and blank lines kept, while a trailing line feed adds no line.
TEST(DialogKit, WrapText) {
  if (!EnsureTtfInit()) GTEST_SKIP() << "SDL_ttf unavailable";
  TTF_Font* font = OpenFirstFont(FullFontCandidates(), 14);
  if (font == nullptr) GTEST_SKIP() << "no dialog font installed";
  int word_w = 0;
  ASSERT_TRUE(MeasureText(font, "aaaa", &word_w, nullptr));
  int pair_w = 0;
  ASSERT_TRUE(MeasureText(font, "aaaa aaaa", &pair_w, nullptr));
  const int wide = 1000;
  struct Case {
    const char* name;
    std::string text;
    int width;
    std::vector<std::string> lines;
  } cases[] = {
      {"blank line kept", "a\n\nb", wide, {"a", "", "b"}},
      {"spaces only", "   ", wide, {""}},
      {"empty", "", wide, {""}},
      {"runs collapse, ends trimmed", "  a \t  b  ", wide, {"a b"}},
      {"trailing line feed", "a\n", wide, {"a"}},
      {"wraps at the width", "aaaa aaaa aaaa", std::max(pair_w, 40), {"aaaa aaaa", "aaaa"}},
      {"long word stands alone",
       "a " + std::string(300, 'w') + " b",
       40,
       {"a", std::string(300, 'w'), "b"}},
  };
  // A word wider than the width goes on a line of its own rather than being split.
  for (const Case& c : cases) EXPECT_EQ(WrapText(font, c.text, c.width), c.lines) << c.name;
  // Measuring fails without a font: every word goes on its own line.
  EXPECT_EQ(WrapText(nullptr, "a b", wide), (std::vector<std::string>{"a", "b"}));
  TTF_CloseFont(font);
}

TEST(AboutDialog, BuildFactsComeFromTheCompiler) {
  const BuildFacts facts = GetBuildFacts();
  // The compiler string is built from the GCC version macros, so it matches whatever compiler
  // builds this test.
  EXPECT_EQ(facts.version, "v0.1.0");
  char expected_compiler[32];
  std::snprintf(expected_compiler, sizeof(expected_compiler), "GNU %d.%d.%d", __GNUC__,
                __GNUC_MINOR__, __GNUC_PATCHLEVEL__);
  EXPECT_EQ(facts.compiler, expected_compiler);
  EXPECT_EQ(facts.platform, "Linux");
  EXPECT_EQ(facts.arch, "x86_64 (64-bit)");
  // The flag text starts with "LTO O" and separates its entries by two spaces.
  EXPECT_TRUE(facts.flags.rfind("LTO O", 0) == 0 &&
              facts.flags.find("  PGO O") != std::string::npos &&
              facts.flags.find("  O2 O") != std::string::npos &&
              facts.flags.find("  O3 O") != std::string::npos)
      << facts.flags;
  // A double space, as the standard __DATE__ form puts before days below 10, must not appear in
  // the build date.
  EXPECT_EQ(facts.build_date.find("  "), std::string::npos) << facts.build_date;
}

}  // namespace
}  // namespace quarnix::frontend::gui::test
