// libquarnix_sdl_ui exports the dialog interface and nothing else.

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <set>
#include <string>

namespace quarnix::frontend::gui::test {
namespace {

TEST(SdlUiLibrary, ExportsExactlyTheDialogInterface) {
  const std::string library = std::string(QUARNIX_BINARY_DIR) + "/lib/libquarnix_sdl_ui.so";
  ASSERT_TRUE(std::filesystem::exists(library)) << library;
  FILE* nm = ::popen(("nm -DC --defined-only '" + library + "'").c_str(), "r");
  ASSERT_NE(nm, nullptr);
  std::set<std::string> exported;
  char line[4096];
  while (std::fgets(line, sizeof(line), nm) != nullptr) {
    std::string text(line);
    // "<address> T <demangled signature>": keep the qualified name in front of its arguments.
    const size_t name_start = text.find(' ', text.find(' ') + 1) + 1;
    std::string name = text.substr(name_start, text.find('(') - name_start);
    const size_t tag = name.find("[abi:cxx11]");
    if (tag != std::string::npos) name.erase(tag);
    exported.insert(name);
  }
  ASSERT_EQ(::pclose(nm), 0);
  const std::string ns = "quarnix::frontend::gui::";
  std::set<std::string> expected;
  for (const char* name : {"SetModalDialogHeartbeat",
                           "PumpModalDialogHeartbeat",
                           "SdlMessageBox::SdlMessageBox",
                           "SdlMessageBox::Show",
                           "SdlMessageBox::Config::~Config",
                           "ShowSettingsDialog",
                           "SettingsDialogValues::~SettingsDialogValues",
                           "ShowSimpleFloppyFilePicker",
                           "ShowSimpleShaderFilePicker",
                           "ShowSimpleTtfFilePicker",
                           "ShowSimpleFolderPicker",
                           "ShowSimpleHddCreateDialog",
                           "ShowScreenshotSaveDialog",
                           "MakeDefaultScreenshotFilename",
                           "ScreenshotSaveFormatExtension",
                           "ParseShaderParameterSpecs",
                           "ParseGlslpParameterOverrides",
                           "ResolveShaderGlslPath",
                           "ShowShaderParameterDialog",
                           "ShowSimpleAboutDialog"}) {
    expected.insert(ns + name);
  }
  EXPECT_EQ(exported, expected);
}

}  // namespace
}  // namespace quarnix::frontend::gui::test
