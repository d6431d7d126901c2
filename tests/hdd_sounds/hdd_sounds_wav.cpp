// Writes the hard-disk sound demo (spin-up, seeks, spin-down) to a WAV file to listen to.
//
//   hdd_sounds_wav [out.wav] [defaults profile] [user profile]
//
// The defaults profile is data/hdd_sounds/default_profile.json of the source tree unless given.

#include <cstdio>
#include <string>

#include "hdd_sounds/config.h"
#include "tests/hdd_sounds/demo_scene.h"

int main(int argc, char** argv) {
  const std::string out = argc > 1 ? argv[1] : "hdd_sounds_demo.wav";
  const std::string defaults = argc > 2 ? argv[2]
                                        : std::string(QUARNIX_SOURCE_DIR) +
                                              "/data/hdd_sounds/default_profile.json";
  const std::string user = argc > 3 ? argv[3] : "";

  hdd_sounds::AppConfig profile;
  hdd_sounds::LoadReport report;
  hdd_sounds::LoadConfig(defaults, user, &profile, &report);
  if (!report.warning.empty()) std::fprintf(stderr, "profile: %s\n", report.warning.c_str());

  const auto samples = hdd_sounds::demo::RenderDemoScene(profile);
  const double rate = hdd_sounds::demo::RenderRate(profile);
  if (!hdd_sounds::demo::WriteWav16(out, samples, static_cast<int>(rate))) {
    std::fprintf(stderr, "cannot write %s\n", out.c_str());
    return 1;
  }
  std::printf("wrote %s: %zu frames, %.1f s at %.0f Hz\n", out.c_str(), samples.size(),
              samples.size() / rate, rate);
  return 0;
}
