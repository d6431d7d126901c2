// FreeDOS from the shared test material, booted by the probe with the project's ROM. The
// probe runs in this process, so that the screen can be read from the adapter's memory
// (process-wide) after the run.

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "devices/vga_text.h"
#include "probe/main.h"
#include "tests/probe/probe_test_support.h"

namespace quarnix::frontend::probe::testing {
namespace {

const fs::path kFreeDos = fs::path(QUARNIX_TESTDATA_DIR) / "freedos" / "freedos-boot-1440k.img";
// The boot takes about 10.4 million ticks; the bound leaves room for slower changes.
constexpr const char* kTickBound = "40000000";

class ProbeFreeDos : public ProbeTest {
 protected:
  void SetUp() override {
    ProbeTest::SetUp();
    if (!fs::exists(kFreeDos)) GTEST_SKIP() << "no FreeDOS image at " << kFreeDos;
    fs::copy_file(kFreeDos, Path("freedos.img"));
    fs::permissions(Path("freedos.img"), fs::perms::owner_write, fs::perm_options::add);
  }

  // RunCliFrontendMain in the working folder, its standard output into a file.
  int RunProbeHere(std::vector<std::string> args) {
    args.insert(args.begin(), "quarnix_frontend");
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    const fs::path old_cwd = fs::current_path();
    fs::current_path(dir_);
    std::fflush(stdout);
    const int saved = dup(STDOUT_FILENO);
    const int out = open("probe.out", O_WRONLY | O_CREAT | O_TRUNC, 0644);
    dup2(out, STDOUT_FILENO);
    close(out);
    const int status = RunCliFrontendMain(static_cast<int>(argv.size()), argv.data());
    std::fflush(stdout);
    dup2(saved, STDOUT_FILENO);
    close(saved);
    fs::current_path(old_cwd);
    return status;
  }

  static std::string Screen() {
    const uint8_t* vram = devices::VGAText::vram();
    std::string text;
    for (int row = 0; row < 25; ++row) {
      for (int column = 0; column < 80; ++column) text += static_cast<char>(vram[(row * 80 + column) * 2]);
      text += '\n';
    }
    return text;
  }
};

TEST_F(ProbeFreeDos, BootsToThePrompt) {
  ASSERT_EQ(RunProbeHere({"--bios", QUARNIX_BIOS_IMAGE, "--floppy", Path("freedos.img").string(), "--ticks",
                          kTickBound}),
            0);
  const std::string screen = Screen();
  EXPECT_NE(screen.find("FreeDOS kernel"), std::string::npos) << screen;
  EXPECT_NE(screen.find("A:\\>"), std::string::npos) << screen;
}

TEST_F(ProbeFreeDos, RunsAProgramFromAutoexec) {
  if (std::string(QUARNIX_MCOPY).empty()) GTEST_SKIP() << "mtools (mcopy) is not installed";
  {
    std::FILE* f = std::fopen(Path("AUTOEXEC.BAT").c_str(), "wb");
    ASSERT_NE(f, nullptr);
    std::fputs("@echo off\r\nA:\\FREEDOS\\BIN\\MEM\r\n", f);
    std::fclose(f);
  }
  const std::string copy = std::string(QUARNIX_MCOPY) + " -o -i " + Path("freedos.img").string() + " " +
                           Path("AUTOEXEC.BAT").string() + " ::/AUTOEXEC.BAT";
  ASSERT_EQ(std::system(copy.c_str()), 0);
  ASSERT_EQ(RunProbeHere({"--bios", QUARNIX_BIOS_IMAGE, "--floppy", Path("freedos.img").string(), "--ticks",
                          kTickBound}),
            0);
  const std::string screen = Screen();
  EXPECT_NE(screen.find("Conventional"), std::string::npos) << screen;
  EXPECT_NE(screen.find("Total memory"), std::string::npos) << screen;
  EXPECT_NE(screen.find("A:\\>"), std::string::npos) << screen;
}

}  // namespace
}  // namespace quarnix::frontend::probe::testing
