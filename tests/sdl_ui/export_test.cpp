// libquarnix_sdl_ui exports the dialog interface and nothing else.

#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <string>

#include "tests/support/exported_symbols.h"

namespace quarnix::frontend::gui::test {
namespace {

// Builds the expected set by prefixing each bare name with the namespace, then compares whole
// sets, so the test fails both when a listed name stops being exported and when any other name
// becomes visible.
TEST(SdlUiLibrary, ExportsExactlyTheDialogInterface) {
  const std::string library = std::string(QUARNIX_BINARY_DIR) + "/lib/libquarnix_sdl_ui.so";
  ASSERT_TRUE(std::filesystem::exists(library)) << library;
  bool read = false;
  // ExportedNames reports through `read` whether the library could be read at all; asserting it
  // separately keeps an unreadable file from passing as an empty export set.
  const std::set<std::string> exported = quarnix::testing::ExportedNames(library, read);
  ASSERT_TRUE(read);
  const std::string ns = "quarnix::frontend::gui::";
  std::set<std::string> expected;
  // Entries are qualified names without parameter lists, and the expected and exported values are
  // sets, so several symbols sharing one name count as one entry.
  for (const char* name : {"SetModalDialogHeartbeat",
                           "PumpModalDialogHeartbeat",
                           "SdlMessageBox::SdlMessageBox",
                           "SdlMessageBox::Show",
                           "SdlMessageBox::Config::~Config",
                           "ShowSettingsDialog",
                           "SettingsDialogValues::~SettingsDialogValues",
                           "ShowSimpleFloppyFilePicker",
                           "ShowSimpleHddFilePicker",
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
