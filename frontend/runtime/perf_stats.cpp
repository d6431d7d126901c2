/*
 * Summarises per-sample CPU speed and frame rate readings and writes them as a report.
 * ComputeSampleStats gives the mean, population deviation and linearly interpolated 50th, 90th and
 * 99th percentiles of one series. ComputePerfStats pairs two such summaries. SavePerfStats then
 * prints them, with the sample counts the caller supplies, either as JSON carrying a scenario name
 * or as aligned text.
 */
#include "frontend/runtime/perf_stats.h"

#include <algorithm>
#include <cmath>
#include <fstream>
#include <iomanip>

namespace quarnix::frontend::gui {

namespace {

double Percentile(const std::vector<double>& sorted, double percent) {
  // The percentile is a fractional position in the sorted list. With 5 samples and 90, pos = 4*0.9
  // = 3.6.
  const double pos = static_cast<double>(sorted.size() - 1) * percent / 100.0;
  const size_t lo = static_cast<size_t>(pos);
  // The clamp keeps hi inside the list when lo is the last index, as for a single sample or the
  // 100th percentile.
  const size_t hi = std::min(lo + 1, sorted.size() - 1);
  const double f = pos - static_cast<double>(lo);
  // Continuing the example, f = 0.6 gives sorted[3]*0.4 + sorted[4]*0.6.
  return sorted[lo] * (1.0 - f) + sorted[hi] * f;
}

// Escapes the characters that would end or break a JSON string literal: quote, backslash, tab,
// newline and carriage return. Other bytes are copied unchanged.
std::string EscapeScenario(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    switch (c) {
      case '\t':
        out += "\\t";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      default:
        out += c;
    }
  }
  return out;
}

}  // namespace

SampleStats ComputeSampleStats(const std::vector<double>& samples) {
  SampleStats s;
  // The empty case returns here before the mean divides by zero and before Percentile computes
  // size()-1 on an empty list.
  if (samples.empty()) return s;
  const double n = static_cast<double>(samples.size());
  double sum = 0;
  for (const double v : samples) sum += v;
  s.mean = sum / n;
  double squares = 0;
  // The mean is found in a first pass and the squared deviations are summed in a second.
  for (const double v : samples) squares += (v - s.mean) * (v - s.mean);
  // Dividing by n, not n-1, gives 0 for a single sample.
  s.stddev = std::sqrt(squares / n);
  // A copy is sorted, so the caller's sample order is kept.
  std::vector<double> sorted = samples;
  std::sort(sorted.begin(), sorted.end());
  s.p50 = Percentile(sorted, 50);
  s.p90 = Percentile(sorted, 90);
  s.p99 = Percentile(sorted, 99);
  return s;
}

PerfStats ComputePerfStats(const std::vector<double>& mhz_samples,
                           const std::vector<double>& fps_samples) {
  return {ComputeSampleStats(mhz_samples), ComputeSampleStats(fps_samples)};
}

void SavePerfStats(const std::string& path, const PerfStats& stats,
                   const std::vector<double>& mhz_samples, const std::vector<double>& fps_samples,
                   PerfStatsFormat format, const std::string& scenario) {
  // An existing file is replaced, and a path that cannot be opened returns with nothing written.
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (!out) return;
  out << std::fixed << std::setprecision(2);
  const SampleStats& fps = stats.fps;
  const SampleStats& mhz = stats.mhz;
  // The deviation is printed with 4 decimals, and the stream goes back to the 2 used by every
  // other number.
  auto stddev = [&out](double v) { out << std::setprecision(4) << v << std::setprecision(2); };
  if (format == PerfStatsFormat::Json) {
    out << "{\n  \"scenario\": \"" << EscapeScenario(scenario) << "\",\n";
    // Only the MHz block carries a deviation, in both formats. The sample counts come from the
    // vectors passed in, not from `stats`.
    out << "  \"fps\": {\n    \"samples\": " << fps_samples.size() << ",\n    \"avg\": " << fps.mean
        << ",\n    \"median\": " << fps.p50 << ",\n    \"p90\": " << fps.p90
        << ",\n    \"p99\": " << fps.p99 << "\n  },\n";
    out << "  \"mhz\": {\n    \"samples\": " << mhz_samples.size() << ",\n    \"avg\": " << mhz.mean
        << ",\n    \"stddev\": ";
    stddev(mhz.stddev);
    out << ",\n    \"median\": " << mhz.p50 << ",\n    \"p90\": " << mhz.p90
        << ",\n    \"p99\": " << mhz.p99 << "\n  }\n}\n";
    return;
  }
  // The text form has the same values in the same order as the JSON form, under a fixed-width
  // label column.
  out << "Performance Statistics\n======================\n";
  out << "FPS samples: " << fps_samples.size() << "\n";
  out << "FPS avg:     " << fps.mean << "\n";
  out << "FPS median:  " << fps.p50 << "\n";
  out << "FPS P90:     " << fps.p90 << "\n";
  out << "FPS P99:     " << fps.p99 << "\n";
  out << "MHz samples: " << mhz_samples.size() << "\n";
  out << "MHz avg:     " << mhz.mean << "\n";
  out << "MHz stddev:  ";
  stddev(mhz.stddev);
  out << "\n";
  out << "MHz median:  " << mhz.p50 << "\n";
  out << "MHz P90:     " << mhz.p90 << "\n";
  out << "MHz P99:     " << mhz.p99 << "\n";
}

}  // namespace quarnix::frontend::gui
