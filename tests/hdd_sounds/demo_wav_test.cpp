#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "tests/hdd_sounds/demo_scene.h"

namespace hdd_sounds::demo {
namespace {

uint32_t U32(const std::vector<char>& b, size_t at) {
  return uint8_t(b[at]) | uint8_t(b[at + 1]) << 8 | uint8_t(b[at + 2]) << 16 |
         uint32_t(uint8_t(b[at + 3])) << 24;
}
uint16_t U16(const std::vector<char>& b, size_t at) {
  return static_cast<uint16_t>(uint8_t(b[at]) | uint8_t(b[at + 1]) << 8);
}

// The demo file reads back as a canonical 16-bit mono WAV holding the rendered scene, which
// sounds while the disk runs and ends in silence.
TEST(DemoWav, ReadsBackAsTheRenderedScene) {
  AppConfig profile;
  profile.sample_rate = 22050;
  const std::vector<float> scene = RenderDemoScene(profile);
  const std::string path = (std::filesystem::temp_directory_path() /
                            ("quarnix_demo_" + std::to_string(::getpid()) + ".wav"))
                               .string();
  ASSERT_TRUE(WriteWav16(path, scene, 22050));
  std::ifstream in(path, std::ios::binary);
  const std::vector<char> b((std::istreambuf_iterator<char>(in)), {});
  std::filesystem::remove(path);

  ASSERT_EQ(b.size(), 44 + 2 * scene.size());
  EXPECT_EQ(std::string(b.data(), 4), "RIFF");
  EXPECT_EQ(U32(b, 4), b.size() - 8);
  EXPECT_EQ(std::string(b.data() + 8, 8), "WAVEfmt ");
  EXPECT_EQ(U32(b, 16), 16u);
  EXPECT_EQ(U16(b, 20), 1);      // PCM
  EXPECT_EQ(U16(b, 22), 1);      // mono
  EXPECT_EQ(U32(b, 24), 22050u);
  EXPECT_EQ(U32(b, 28), 44100u);  // bytes per second
  EXPECT_EQ(U16(b, 32), 2);
  EXPECT_EQ(U16(b, 34), 16);
  EXPECT_EQ(std::string(b.data() + 36, 4), "data");
  EXPECT_EQ(U32(b, 40), 2 * scene.size());

  size_t last_sound = 0;
  for (size_t i = 0; i < scene.size(); ++i) {
    ASSERT_EQ(static_cast<int16_t>(U16(b, 44 + 2 * i)), std::lround(scene[i] * 32767.0f)) << i;
    if (scene[i] != 0.0f) last_sound = i;
  }
  // Spin-up 3.3 s, seeks 2.76 s, spin-down 2.5 s, then about 0.5 s of silence.
  EXPECT_NEAR(last_sound / 22050.0, 3.3 + 12 * 0.18 + 0.6 + 2.5, 0.01);
  EXPECT_NEAR((scene.size() - last_sound) / 22050.0, 0.5, 0.01);
}

}  // namespace
}  // namespace hdd_sounds::demo
