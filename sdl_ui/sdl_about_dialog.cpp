#include "sdl_ui/sdl_about_dialog.h"

#include <SDL2/SDL.h>
#include <SDL2/SDL_ttf.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <optional>
#include <string>

#include "sdl_ui/sdl_about_dialog_internal.h"
#include "sdl_ui/sdl_dialog_kit.h"
#include "sdl_ui/sdl_modal_runtime.h"

// Set by the build from the compiler flags it uses.
#ifndef QUARNIX_BUILD_LTO
#define QUARNIX_BUILD_LTO 0
#endif
#ifndef QUARNIX_BUILD_PGO
#define QUARNIX_BUILD_PGO 0
#endif
#ifndef QUARNIX_BUILD_O2
#define QUARNIX_BUILD_O2 0
#endif
#ifndef QUARNIX_BUILD_O3
#define QUARNIX_BUILD_O3 0
#endif

namespace quarnix::frontend::gui {

using namespace detail;

namespace {

// The program version (the front-end library carries the same constant).
constexpr const char* kProgramVersion = "0.1.0";

constexpr SDL_Color kColTextHi{232, 237, 244, 255};
constexpr SDL_Color kColTextMid{170, 178, 192, 255};
constexpr SDL_Color kColTextDim{100, 108, 122, 255};
constexpr SDL_Color kColAccentFg{106, 166, 255, 255};
constexpr SDL_Color kColBackground{18, 21, 27, 255};
constexpr SDL_Color kColFrame{52, 58, 70, 255};
constexpr SDL_Color kColPanel{24, 27, 34, 255};
constexpr SDL_Color kColFooter{22, 25, 32, 255};
constexpr SDL_Color kColBox{20, 23, 30, 255};
constexpr SDL_Color kColLinkHover{40, 46, 60, 255};

// The outline from x 14 to 845 and the rows from x 39 to 820 are placed for this width, so a
// change here needs those numbers changed too.
constexpr int kWindowW = 860;
// Sleep after each frame, which also paces the event polling.
constexpr Uint32 kFrameDelayMs = 12;
constexpr const char* kContactLine = "Contact: quarnix@example.invalid";

// When set, AboutProgram returns this path instead of reading the running program's path.
std::optional<std::filesystem::path> g_program_for_testing;

// The running program, as the kernel names it; empty when that cannot be read.
std::filesystem::path AboutProgram() {
  if (g_program_for_testing) return *g_program_for_testing;
  std::error_code ec;
  // On failure read_symlink reports through ec and returns an empty path, which ResolveAboutLink
  // turns into plain-text rows.
  return std::filesystem::read_symlink("/proc/self/exe", ec);
}

// "Apr  2 2026" (the compiler pads single-digit days) reads "Apr 2 2026".
std::string BuildDate() {
  // __DATE__ pads a day below 10 with a space, so removing the first of the two spaces leaves
  // single spacing. __TIME__ is then appended after one space.
  std::string date = __DATE__;
  const size_t pad = date.find("  ");
  if (pad != std::string::npos) date.erase(pad, 1);
  return date + " " + __TIME__;
}

std::string BuildYear() {
  // The last four characters of __DATE__ are the year.
  const std::string date = __DATE__;
  return date.substr(date.size() - 4);
}

// The box's six fonts. Any of them may stay null when no font file opens; the helpers then draw no
// text and use fallback heights.
struct AboutFonts {
  TTF_Font* title = nullptr;
  TTF_Font* body = nullptr;
  TTF_Font* label = nullptr;
  TTF_Font* value = nullptr;
  TTF_Font* link = nullptr;
  TTF_Font* footer = nullptr;

  // Closes each opened font and nulls every pointer, so a second Close closes nothing.
  void Close() {
    for (TTF_Font** font : {&title, &body, &label, &value, &link, &footer}) {
      if (*font != nullptr) TTF_CloseFont(*font);
      *font = nullptr;
    }
  }
};

// Tries the full candidate list at this size; the style is set only on a font that opened.
TTF_Font* OpenFont(int point_size, bool bold) {
  TTF_Font* font = OpenFirstFont(FullFontCandidates(), point_size);
  if (font != nullptr) TTF_SetFontStyle(font, bold ? TTF_STYLE_BOLD : TTF_STYLE_NORMAL);
  return font;
}

// A link row; a link whose document is missing is plain text: dimmer, never highlighted.
void DrawLinkRow(SDL_Renderer* renderer, TTF_Font* label_font, TTF_Font* link_font,
                 const SDL_Rect& rect, const std::string& label, const AboutLink& link,
                 bool hovered) {
  // lh is the label line plus a 4-pixel gap (18 without a font), and kh is the link line (16
  // without one). The leftover c centres both lines, or with under 18 pixels left they start 8
  // pixels down. For example, rect.h=67, lh=24 and kh=22 give c=21 and top=rect.y+10.
  const bool live = !link.url.empty();
  FillRect(renderer, rect, hovered && live ? kColLinkHover : kColBox);
  OutlineRect(renderer, rect, kColFrame);
  const int lh = label_font != nullptr ? TTF_FontHeight(label_font) + 4 : 18;
  const int kh = FontHeight(link_font, 16);
  const int c = rect.h - lh - kh;
  const int top = c < 18 ? rect.y + 8 : rect.y + c / 2;
  DrawText(renderer, label_font, label, rect.x + 12, top, kColTextDim);
  // The link text is shortened from the front, keeping its end, to the row width less 12 pixels of
  // padding on each side.
  DrawText(renderer, link_font, FitText(link_font, link.text, rect.w - 24, true), rect.x + 12,
           top + lh, live ? kColAccentFg : kColTextMid);
}

// The widest of `texts` in `font` (0 without a font).
int WidestText(TTF_Font* font, std::initializer_list<std::string> texts) {
  int widest = 0;
  for (const std::string& text : texts) {
    int w = 0;
    // A text that fails to measure counts as width 0.
    if (MeasureText(font, text, &w, nullptr)) widest = std::max(widest, w);
  }
  return widest;
}

}  // namespace

namespace detail {

// Every fact is fixed at build time by preprocessor macros. The arch string adds the pointer width
// in bits, so 8-byte pointers give "(64-bit)".
BuildFacts GetBuildFacts() {
  BuildFacts facts;
  facts.version = std::string("v") + kProgramVersion;
  facts.build_date = BuildDate();
#if defined(__clang__)
  facts.compiler = "Clang " + std::to_string(__clang_major__) + "." +
                   std::to_string(__clang_minor__) + "." + std::to_string(__clang_patchlevel__);
#elif defined(__GNUC__)
  facts.compiler = "GNU " + std::to_string(__GNUC__) + "." + std::to_string(__GNUC_MINOR__) + "." +
                   std::to_string(__GNUC_PATCHLEVEL__);
#else
  facts.compiler = "Unknown 0.0.0";
#endif
#if defined(__linux__)
  facts.platform = "Linux";
#elif defined(__APPLE__)
  facts.platform = "macOS";
#elif defined(_WIN32)
  facts.platform = "Windows";
#else
  facts.platform = "Unknown";
#endif
#if defined(__x86_64__)
  const char* arch = "x86_64";
#elif defined(__aarch64__)
  const char* arch = "arm64";
#elif defined(__i386__)
  const char* arch = "x86";
#else
  const char* arch = "unknown";
#endif
  facts.arch = std::string(arch) + " (" + std::to_string(sizeof(void*) * 8) + "-bit)";
  // Any nonzero macro value reads ON.
  auto state = [](bool on) { return on ? "ON" : "OFF"; };
  facts.flags = std::string("LTO ") + state(QUARNIX_BUILD_LTO) + "  PGO " +
                state(QUARNIX_BUILD_PGO) + "  O2 " + state(QUARNIX_BUILD_O2) + "  O3 " +
                state(QUARNIX_BUILD_O3);
  return facts;
}

// One trailing "bin" folder is dropped from the program's folder, so /opt/x/bin/prog looks for
// docs/sdl_ui.md at /opt/x/docs/sdl_ui.md.
AboutLink ResolveAboutLink(const std::filesystem::path& program, const std::string& document) {
  namespace fs = std::filesystem;
  fs::path base = program.parent_path();
  if (base.filename() == "bin") base = base.parent_path();
  std::error_code ec;
  // absolute() prefixes the current directory to a relative base, and lexically_normal removes "."
  // and ".." segments without touching the disk.
  const fs::path file = fs::absolute(base / document, ec).lexically_normal();
  // An empty program path gives plain text even when the document exists under the current
  // directory. Any filesystem error gives plain text too.
  if (ec || program.empty() || !fs::is_regular_file(file, ec)) return {document, ""};
  const std::string path = file.string();
  std::string url = "file://";
  // Each byte outside what std::isalnum accepts and outside /-._~ becomes %XX with uppercase hex,
  // one escape per byte. A space becomes %20, and a two-byte UTF-8 character becomes two escapes.
  for (const char c : path) {
    const auto byte = static_cast<unsigned char>(c);
    if (std::isalnum(byte) || std::strchr("/-._~", c) != nullptr) {
      url += c;
    } else {
      static constexpr char kHex[] = "0123456789ABCDEF";
      url += '%';
      url += kHex[byte >> 4];
      url += kHex[byte & 0x0F];
    }
  }
  // The shown text keeps the path unencoded; only the opened url is encoded.
  return {"file://" + path, url};
}

void SetAboutProgramForTesting(std::optional<std::filesystem::path> program) {
  g_program_for_testing = std::move(program);
}

AboutLink AboutDialogsGuideLink() {
  return ResolveAboutLink(AboutProgram(), "docs/sdl_ui.md");
}
AboutLink AboutHomepageLink() { return ResolveAboutLink(AboutProgram(), "README.md"); }

}  // namespace detail

void ShowSimpleAboutDialog(SDL_Window* parent, float /*scale*/) {
  AboutFonts fonts;
  fonts.title = OpenFont(24, true);
  fonts.body = OpenFont(17, false);
  fonts.label = OpenFont(16, true);
  fonts.value = OpenFont(17, false);
  fonts.link = OpenFont(17, true);
  fonts.footer = OpenFont(16, false);
  const int h_title = FontHeight(fonts.title, 34);
  const int h_body = FontHeight(fonts.body, 22);
  const int h_label = FontHeight(fonts.label, 20);
  const int h_value = FontHeight(fonts.value, 22);
  const int h_link = FontHeight(fonts.link, 22);
  const int h_footer = FontHeight(fonts.footer, 19);
  // A link row is at least 67 pixels, or else its two lines plus 44 pixels of padding. With the
  // fallback heights 20 and 22 that is 86.
  const int link_row_h = std::max(67, h_label + h_link + 44);
  // The label line and three value lines plus 62 pixels of spacing: with fallbacks, 20 + 3*22 + 62
  // = 148.
  const int box_h = h_label + 3 * h_value + 62;
  // All blocks plus 180 pixels of fixed margins and gaps. The y positions below are spread over
  // this total, and the footer is placed from its bottom, so a gap changed there must also change
  // 180.
  const int window_h = h_title + 2 * h_body + 2 * link_row_h + box_h + h_footer + 180;

  DialogWindow dialog;
  // On failure the fonts are closed here, because the cleanup after the loop is never reached.
  if (!dialog.Open(parent, {.title = "About Quarnix",
                            .width = kWindowW,
                            .height = window_h,
                            .offset_x = 80,
                            .offset_y = 80})) {
    fonts.Close();
    return;
  }
  SDL_Renderer* renderer = dialog.renderer();

  const BuildFacts facts = GetBuildFacts();
  const AboutLink guide = AboutDialogsGuideLink();
  const AboutLink homepage = AboutHomepageLink();
  const std::string author = "Author: the Quarnix developers, " + BuildYear();
  // The blocks stack down from the title at y 37, each one placed by the height above it plus a
  // fixed gap.
  const int contact_y = 37 + h_title + 12;
  const int author_y = contact_y + h_body + 6;
  const int separator_y = author_y + h_body + 13;
  const SDL_Rect first_row{39, separator_y + 17, 782, link_row_h};
  const SDL_Rect second_row{39, first_row.y + link_row_h + 12, 782, link_row_h};
  const SDL_Rect box{39, second_row.y + link_row_h + 17, 782, box_h};
  const int footer_y = window_h - h_footer - 43;
  // The first build row sits below the box's label line; each of the next two follows a value
  // height plus 11 pixels later.
  const int y1 = box.y + 14 + h_label + 12;
  const int y2 = y1 + h_value + 11;
  const int y3 = y2 + h_value + 11;
  // The build rows' columns: labels at box x + 17 and C + 29, values at box x + 120 and C + 115,
  // each value column moved right of its widest label when the fonts need it, and the right
  // column moved left as far as its widest value needs (never onto the left values). A value
  // that still does not fit is shortened.
  const int right_column = box.x + 17 + (box.w - 63) / 2;
  const int box_right = box.x + box.w - 12;
  const int left_label_x = box.x + 17;
  const int left_value_x =
      std::max(box.x + 120, left_label_x + WidestText(fonts.value, {"Version", "Compiler", "Arch"}) + 16);
  const int left_values_end =
      left_value_x + WidestText(fonts.value, {facts.version, facts.compiler, facts.arch});
  const int right_label_w = WidestText(fonts.value, {"Build date", "Platform", "Flags"});
  const int right_value_w = WidestText(fonts.value, {facts.build_date, facts.platform, facts.flags});
  int right_label_x = right_column + 29;
  int right_value_x = std::max(right_column + 115, right_label_x + right_label_w + 16);
  // If the right values start at 530 and the widest is 300, overflow = 830 - 809 = 21. The shift
  // is 21 unless that would bring the right labels within 24 pixels of the left values' end.
  const int overflow = right_value_x + right_value_w - box_right;
  if (overflow > 0) {
    const int shift = std::min(overflow, std::max(0, right_label_x - (left_values_end + 24)));
    right_label_x -= shift;
    right_value_x -= shift;
  }

  bool closing = false;
  while (!closing) {
    PumpModalDialogHeartbeat();
    SDL_Event event;
    while (dialog.PollEvent(&event)) {
      if (event.type == SDL_QUIT || dialog.IsCloseRequest(event)) {
        closing = true;
      } else if (event.type == SDL_KEYDOWN && event.key.keysym.sym == SDLK_ESCAPE) {
        closing = true;
      } else if (event.type == SDL_MOUSEBUTTONDOWN && event.button.button == SDL_BUTTON_LEFT) {
        // A failure to open the address changes nothing: the box stays open.
        if (Inside(first_row, event.button.x, event.button.y) && !guide.url.empty()) {
          SDL_OpenURL(guide.url.c_str());
        } else if (Inside(second_row, event.button.x, event.button.y) && !homepage.url.empty()) {
          SDL_OpenURL(homepage.url.c_str());
        }
      }
    }
    // -1,-1 lies outside both rows, so no row is highlighted while the pointer is over another
    // window.
    int mx = -1;
    int my = -1;
    if (SDL_GetMouseFocus() == dialog.window()) SDL_GetMouseState(&mx, &my);

    SetColor(renderer, kColBackground);
    SDL_RenderClear(renderer);
    OutlineRect(renderer, SDL_Rect{14, 14, 832, window_h - 28}, kColFrame);
    FillRect(renderer, SDL_Rect{15, 15, 830, window_h - h_footer - 58}, kColPanel);
    FillRect(renderer, SDL_Rect{15, footer_y, 830, h_footer + 28}, kColFooter);
    DrawLine(renderer, 15, footer_y, 844, footer_y, kColFrame);
    DrawText(renderer, fonts.title, "Quarnix", 39, 37, kColTextHi);
    DrawText(renderer, fonts.body, kContactLine, 39, contact_y, kColTextMid);
    DrawText(renderer, fonts.body, author, 39, author_y, kColTextMid);
    DrawLine(renderer, 39, separator_y, 821, separator_y, kColFrame);
    DrawLinkRow(renderer, fonts.label, fonts.link, first_row, "DIALOGS GUIDE", guide,
                Inside(first_row, mx, my));
    DrawLinkRow(renderer, fonts.label, fonts.link, second_row, "HOMEPAGE", homepage,
                Inside(second_row, mx, my));
    FillRect(renderer, box, kColBox);
    OutlineRect(renderer, box, kColFrame);
    DrawText(renderer, fonts.label, "BUILD INFO", box.x + 17, box.y + 14, kColTextDim);
    // The members refer to strings in facts, which outlive every frame.
    const struct {
      int y;
      const char* left_label;
      const std::string& left_value;
      const char* right_label;
      const std::string& right_value;
    } rows[] = {
        {y1, "Version", facts.version, "Build date", facts.build_date},
        {y2, "Compiler", facts.compiler, "Platform", facts.platform},
        {y3, "Arch", facts.arch, "Flags", facts.flags},
    };
    for (const auto& row : rows) {
      DrawText(renderer, fonts.value, row.left_label, left_label_x, row.y, kColTextDim);
      // Left values are cut to end 16 pixels before the right labels; right values are cut at the
      // box's inner right edge.
      DrawText(renderer, fonts.value,
               FitText(fonts.value, row.left_value, right_label_x - 16 - left_value_x),
               left_value_x, row.y, kColTextHi);
      DrawText(renderer, fonts.value, row.right_label, right_label_x, row.y, kColTextDim);
      DrawText(renderer, fonts.value, FitText(fonts.value, row.right_value, box_right - right_value_x),
               right_value_x, row.y, kColTextHi);
    }
    DrawText(renderer, fonts.footer, "ESC to close", 38, footer_y + 14, kColTextDim);
    dialog.Present(kFrameDelayMs);
  }

  // Fonts are closed before the window, and both happen on the one way out of the loop.
  fonts.Close();
  dialog.Close();
}

}  // namespace quarnix::frontend::gui
