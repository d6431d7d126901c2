/*
 * Checks the percentile and spread figures ComputeSampleStats gives for small sample sets, then
 * the exact bytes SavePerfStats writes in its JSON and text layouts for one fixed set of MHz and
 * FPS samples. The fixture gives each run a scratch folder, computes the stats from its own
 * vectors and reads the written report back as a string. A last test writes to a path whose parent
 * does not exist.
 */
#include "frontend/runtime/perf_stats.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

namespace quarnix::frontend::gui {
namespace {

namespace fs = std::filesystem;

TEST(ComputeSampleStatsTest, Table) {
  struct Case {
    const char* name;
    std::vector<double> samples;
    SampleStats expected;
  };
  // The expected values match percentiles interpolated between sorted samples at rank p times (n -
  // 1), and a deviation divided by n. For {4, 2, 1, 3}, sorted 1 2 3 4, P90 sits at rank 2.7,
  // giving 3 + 0.7 = 3.7; the squared deviations sum to 5, so sqrt(5 / 4) = 1.118. No samples
  // gives all zeros.
  const Case cases[] = {
      {"none", {}, {0, 0, 0, 0, 0}},
      {"one", {7.5}, {7.5, 7.5, 7.5, 7.5, 0}},
      {"four", {4, 2, 1, 3}, {2.5, 2.5, 3.7, 3.97, 1.118033988749895}},
      {"equal", {3, 3, 3}, {3, 3, 3, 3, 0}},
      {"two", {10, 20}, {15, 15, 19, 19.9, 5}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const SampleStats s = ComputeSampleStats(c.samples);
    EXPECT_NEAR(s.mean, c.expected.mean, 1e-9);
    EXPECT_NEAR(s.p50, c.expected.p50, 1e-9);
    EXPECT_NEAR(s.p90, c.expected.p90, 1e-9);
    EXPECT_NEAR(s.p99, c.expected.p99, 1e-9);
    EXPECT_NEAR(s.stddev, c.expected.stddev, 1e-9);
  }
}

class SavePerfStatsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps concurrent runs of this binary out of each other's folder.
    dir_ = fs::temp_directory_path() / ("quarnix_perf_" + std::to_string(getpid()));
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  std::string Save(PerfStatsFormat format, const std::string& scenario) {
    const fs::path path = dir_ / "report";
    SavePerfStats(path.string(), ComputePerfStats(mhz_, fps_), mhz_, fps_, format, scenario);
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }
  fs::path dir_;
  std::vector<double> mhz_ = {11.5, 12.5, 12.0};
  std::vector<double> fps_ = {60, 59, 61, 60};
};

// The scenario's quote, tab and backslash come out escaped. FPS carries no stddev. Figures have
// two decimals, except the four-decimal stddev: MHz {11.5, 12.5, 12.0} gives sqrt(0.5 / 3) =
// 0.4082.
TEST_F(SavePerfStatsTest, Json) {
  EXPECT_EQ(Save(PerfStatsFormat::Json, "boot \"dos\"\t\\"),
            "{\n"
            "  \"scenario\": \"boot \\\"dos\\\"\\t\\\\\",\n"
            "  \"fps\": {\n"
            "    \"samples\": 4,\n"
            "    \"avg\": 60.00,\n"
            "    \"median\": 60.00,\n"
            "    \"p90\": 60.70,\n"
            "    \"p99\": 60.97\n"
            "  },\n"
            "  \"mhz\": {\n"
            "    \"samples\": 3,\n"
            "    \"avg\": 12.00,\n"
            "    \"stddev\": 0.4082,\n"
            "    \"median\": 12.00,\n"
            "    \"p90\": 12.40,\n"
            "    \"p99\": 12.49\n"
            "  }\n"
            "}\n");
}

// The text layout leaves the scenario out, so any string gives these same bytes.
TEST_F(SavePerfStatsTest, Text) {
  EXPECT_EQ(Save(PerfStatsFormat::Text, "ignored"),
            "Performance Statistics\n"
            "======================\n"
            "FPS samples: 4\n"
            "FPS avg:     60.00\n"
            "FPS median:  60.00\n"
            "FPS P90:     60.70\n"
            "FPS P99:     60.97\n"
            "MHz samples: 3\n"
            "MHz avg:     12.00\n"
            "MHz stddev:  0.4082\n"
            "MHz median:  12.00\n"
            "MHz P90:     12.40\n"
            "MHz P99:     12.49\n");
}

// The parent folder does not exist: the call must return without creating it and without throwing.
TEST_F(SavePerfStatsTest, UnwritablePathIsPassedOver) {
  SavePerfStats((dir_ / "missing" / "report").string(), PerfStats{}, {}, {}, PerfStatsFormat::Json,
                "x");
  EXPECT_FALSE(fs::exists(dir_ / "missing"));
}

}  // namespace
}  // namespace quarnix::frontend::gui
