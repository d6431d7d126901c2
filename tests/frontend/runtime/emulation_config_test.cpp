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

// Each test gets one temporary path named by the process id, so concurrent test processes do not
// share a file. TearDown removes only that path, and a path that was never written gives it
// nothing to remove.
class EmulationConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    path_ = fs::temp_directory_path() / ("quarnix_emu_config_" + std::to_string(getpid()));
  }
  void TearDown() override { fs::remove(path_); }
  fs::path path_;
};

// These cases show a key search rather than a full JSON parse. The first quoted key found
// anywhere, even inside a nested object, gives its value. That value ends at a comma or closing
// brace, blanks and CR around it are skipped, and text after the number is ignored, so 1e1ms reads
// 10.
TEST_F(EmulationConfigTest, ReadsTheFirstValueOfEachKey) {
  struct Case {
    const char* name;
    const char* text;
    EmulationConfig expected;
  };
  // Expected values follow the struct's field order: latency, transfer, full stroke, jitter. For
  // example, {0, 1024, 0, 0} sets only transfer_kbps.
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
    // Every case overwrites the same file in binary mode, so CR LF pairs reach the reader
    // unchanged.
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
  // An empty path counts as no config: nothing is printed, unlike a named file that is missing.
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

// Only a regular file of at most 1 MiB is read, and never waited for: a FIFO without a writer, a
// folder, a device that never ends and a file of the process's memory are all "could not open",
// at once; a larger file is named as too large.
TEST_F(EmulationConfigTest, AnythingButARegularFileOfAFewKilobytesIsNotOpened) {
  const fs::path folder = path_.string() + "_entries";
  fs::create_directories(folder);
  ASSERT_EQ(mkfifo((folder / "fifo").c_str(), 0600), 0);
  // Writes a valid snippet, then extends the file with zero bytes, so the file's size and not its
  // text decides whether it is read.
  const auto sparse = [&](const char* name, uint64_t bytes) {
    std::ofstream(folder / name) << "{\"transfer_kbps\": 512}";
    fs::resize_file(folder / name, bytes);  // sparse: cheap to make
    return folder / name;
  };
  const std::string not_open = "Warning: could not open emulation config: ";
  struct Case {
    fs::path path;
    std::string warning;
  };
  // Each entry must print exactly its warning and leave transfer_kbps at 0. The oversized file's
  // message carries its byte count, 2097152.
  const Case cases[] = {
      {folder / "fifo", not_open + (folder / "fifo").string() + "\n"},
      {folder, not_open + folder.string() + "\n"},
      {"/dev/zero", not_open + "/dev/zero\n"},
      {"/proc/self/mem", not_open + "/proc/self/mem\n"},
      {sparse("big.json", 2 * 1024 * 1024),
       "Warning: emulation config " + (folder / "big.json").string() +
           " is 2097152 bytes, larger than the 1 MiB (1048576 bytes) allowed; not read\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path.string());
    ::testing::internal::CaptureStderr();
    const EmulationConfig got = LoadEmulationConfig(c.path.string());
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), c.warning);
    EXPECT_EQ(got.transfer_kbps, 0);
  }
  // Exactly 1 MiB is read.
  const EmulationConfig largest = LoadEmulationConfig(sparse("largest.json", 1024 * 1024).string());
  EXPECT_EQ(largest.transfer_kbps, 512);
  // This also deletes the FIFO and the sparse files, which TearDown's removal of path_ alone would
  // leave behind.
  fs::remove_all(folder);
}

}  // namespace
}  // namespace quarnix::frontend::gui
