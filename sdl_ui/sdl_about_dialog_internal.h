#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace quarnix::frontend::gui::detail {

// The build facts the About box shows, fixed when the library was built.
struct BuildFacts {
  std::string version;     // "v0.1.0"
  std::string build_date;  // "Apr 12 2026 09:53:28"
  std::string compiler;    // "GNU 12.2.0"
  std::string platform;    // "Linux"
  std::string arch;        // "x86_64 (64-bit)"
  std::string flags;       // "LTO OFF  PGO OFF  O2 ON  O3 OFF"
};
BuildFacts GetBuildFacts();

// One link row: what it shows, and what a click opens (empty when the document is not there:
// the row is then plain text and a click does nothing).
struct AboutLink {
  std::string text;
  std::string url;
};

// The link to `document`, a path relative to the program's tree ("docs/sdl_ui.md"): the
// document in the program's folder, or in the folder above when the program sits in "bin" (the
// build tree and an installed tree alike). Found, it shows and opens its file:// address (the
// path percent-encoded where a URL needs it); missing, it shows `document` as plain text.
AboutLink ResolveAboutLink(const std::filesystem::path& program, const std::string& document);

// The two link rows for the running program: its user documents, the guide to these dialogs
// (labelled "DIALOGS GUIDE") and the README ("HOMEPAGE").
AboutLink AboutDialogsGuideLink();
AboutLink AboutHomepageLink();

// Test hook: the program path the two rows resolve against (std::nullopt: the running program).
void SetAboutProgramForTesting(std::optional<std::filesystem::path> program);

}  // namespace quarnix::frontend::gui::detail
