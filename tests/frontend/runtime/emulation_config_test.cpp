// The emulation configuration file as users write it, and the ways it goes wrong.

#include "frontend/runtime/emulation_config.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

namespace quarnix::frontend::gui {
namespace {

namespace fs = std::filesystem;

class EmulationConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    path_ = fs::temp_directory_path() / ("quarnix_emu_config_" + std::to_string(getpid()));
  }
  void TearDown() override { fs::remove(path_); }
  fs::path path_;
};

TEST_F(EmulationConfigTest, ReadsTheFirstValueOfEachKey) {
  struct Case {
    const char* name;
    const char* text;
    EmulationConfig expected;
  };
  const Case cases[] = {
      {"all four",
       "{\n  \"latency_ms\": 2.5,\n  \"transfer_kbps\": 4096,\n  \"full_stroke_ms\": 28,\n"
       "  \"jitter_full_stroke_pct\": 10\n}\n",
       {2.5, 4096, 28, 10}},
      {"the closing brace ends the last value", "{\"transfer_kbps\": 1024}", {0, 1024, 0, 0}},
      {"blanks around the number", "{\"transfer_kbps\": \t1024 , \"x\": 1}", {0, 1024, 0, 0}},
      {"Windows line ends",
       "{\r\n\"latency_ms\":\r\n3\r\n,\r\n\"full_stroke_ms\": 7\r\n}\r\n",
       {3, 0, 7, 0}},
      {"a number given as a string reads 0", "{\"transfer_kbps\": \"1024\"}", {0, 0, 0, 0}},
      {"nothing between colon and comma",
       "{\"latency_ms\":   ,\"transfer_kbps\": 5}",
       {0, 5, 0, 0}},
      {"the first occurrence wins", "{\"latency_ms\": 1, \"latency_ms\": 9}", {1, 0, 0, 0}},
      {"a nested object's comma ends its value",
       "{\"disk\": {\"latency_ms\": 3}, \"transfer_kbps\": 512}",
       {3, 512, 0, 0}},
      {"exponent, hexadecimal and trailing text",
       "{\"latency_ms\": 1e1ms, \"transfer_kbps\": 0x10, \"full_stroke_ms\": -4.5}",
       {10, 16, -4.5, 0}},
      {"no colon, comma or brace after the key", "\"latency_ms\" 5", {0, 0, 0, 0}},
      {"the key without its quotes does not count", "latency_ms: 5,", {0, 0, 0, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::ofstream(path_, std::ios::binary) << c.text;
    const EmulationConfig got = LoadEmulationConfig(path_.string());
    EXPECT_EQ(got.latency_ms, c.expected.latency_ms);
    EXPECT_EQ(got.transfer_kbps, c.expected.transfer_kbps);
    EXPECT_EQ(got.full_stroke_ms, c.expected.full_stroke_ms);
    EXPECT_EQ(got.jitter_full_stroke_pct, c.expected.jitter_full_stroke_pct);
  }
}

TEST_F(EmulationConfigTest, AFileThatCannotBeOpenedWarnsAndGivesZeros) {
  ::testing::internal::CaptureStderr();
  const EmulationConfig none = LoadEmulationConfig("");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(none.transfer_kbps, 0);

  const std::string missing = (path_.parent_path() / "quarnix_no_such_config.json").string();
  ::testing::internal::CaptureStderr();
  const EmulationConfig got = LoadEmulationConfig(missing);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "Warning: could not open emulation config: " + missing + "\n");
  EXPECT_EQ(got.latency_ms, 0);
  EXPECT_EQ(got.transfer_kbps, 0);
}

// Only a regular file is read, and never waited for: a FIFO without a writer, a folder, a device
// that never ends and a file of the process's memory are all "could not open", at once.
TEST_F(EmulationConfigTest, AnythingButARegularFileOfAFewKilobytesIsNotOpened) {
  const fs::path folder = path_.string() + "_entries";
  fs::create_directories(folder);
  ASSERT_EQ(mkfifo((folder / "fifo").c_str(), 0600), 0);
  std::ofstream(folder / "big.json") << "{\"transfer_kbps\": 512}";
  fs::resize_file(folder / "big.json", 2 * 1024 * 1024);  // sparse: cheap to make
  for (const fs::path& p : {folder / "fifo", folder, fs::path("/dev/zero"),
                            fs::path("/proc/self/mem"), folder / "big.json"}) {
    SCOPED_TRACE(p.string());
    ::testing::internal::CaptureStderr();
    const EmulationConfig got = LoadEmulationConfig(p.string());
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "Warning: could not open emulation config: " + p.string() + "\n");
    EXPECT_EQ(got.transfer_kbps, 0);
  }
  fs::remove_all(folder);
}

}  // namespace
}  // namespace quarnix::frontend::gui
