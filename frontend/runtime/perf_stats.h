#pragma once

#include <string>
#include <vector>

namespace quarnix::frontend::gui {

struct SampleStats {
  double mean = 0;
  double p50 = 0;
  double p90 = 0;
  double p99 = 0;
  double stddev = 0;  // of the population
};

struct PerfStats {
  SampleStats mhz;
  SampleStats fps;
};

enum class PerfStatsFormat { Text = 0, Json = 1 };

// All zero for no samples; percentiles interpolate linearly between neighbours.
SampleStats ComputeSampleStats(const std::vector<double>& samples);
PerfStats ComputePerfStats(const std::vector<double>& mhz_samples,
                           const std::vector<double>& fps_samples);

// Writes the report (JSON with the scenario name, or text) over `path`; an unwritable path is
// passed over silently.
void SavePerfStats(const std::string& path, const PerfStats& stats,
                   const std::vector<double>& mhz_samples, const std::vector<double>& fps_samples,
                   PerfStatsFormat format, const std::string& scenario);

}  // namespace quarnix::frontend::gui
