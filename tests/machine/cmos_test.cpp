#include "machine/cmos.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <string>

#include "machine_fixture.h"

namespace quarnix::machine {
namespace {

using testing::TempFolderTest;
namespace fs = std::filesystem;

std::time_t g_now = 0;
std::time_t FakeNow() { return g_now; }

// 2024-02-29 23:59:58 local time.
std::time_t LeapDayEvening() {
  std::tm t{};
  t.tm_year = 124;
  t.tm_mon = 1;
  t.tm_mday = 29;
  t.tm_hour = 23;
  t.tm_min = 59;
  t.tm_sec = 58;
  t.tm_isdst = -1;
  return std::mktime(&t);
}

class CmosTest : public TempFolderTest {
 protected:
  void SetUp() override {
    TempFolderTest::SetUp();
    g_now = LeapDayEvening();
  }
  uint8_t Reg(CmosClock& c, uint8_t i) {
    c.WritePort(0x70, i);
    return c.ReadPort(0x71);
  }
};

TEST_F(CmosTest, ClockRegistersFromHostTime) {
  CmosClock c(&FakeNow);
  c.SetFromHostTime();
  struct Case {
    uint8_t reg, value;
  };
  const Case cases[] = {{0x00, 0x58}, {0x02, 0x59}, {0x04, 0x23}, {0x06, 0x04}, {0x07, 0x29},
                        {0x08, 0x02}, {0x09, 0x24}, {0x0A, 0x26}, {0x0B, 0x02}, {0x0C, 0x00},
                        {0x0D, 0x80}, {0x32, 0x20}, {0x10, 0x00}};
  for (const Case& k : cases) EXPECT_EQ(Reg(c, k.reg), k.value) << std::hex << int(k.reg);
  c.WritePort(0x70, 0x8F);
  EXPECT_EQ(c.ReadPort(0x70), 0x8F);  // the index reads back whole
  c.WritePort(0x71, 0x5A);
  EXPECT_EQ(Reg(c, 0x0F), 0x5A);
}

// The clock runs with host time, across midnight and the leap day.
TEST_F(CmosTest, ClockAdvancesWithHostTime) {
  CmosClock c(&FakeNow);
  c.SetFromHostTime();
  g_now += 3;
  EXPECT_EQ(Reg(c, 0x00), 0x01);
  EXPECT_EQ(Reg(c, 0x07), 0x01);
  EXPECT_EQ(Reg(c, 0x08), 0x03);
  EXPECT_EQ(Reg(c, 0x06), 0x05);  // Friday
}

// A time the guest sets is kept as an offset from host time and survives the state file.
TEST_F(CmosTest, GuestTimeIsAnOffsetKeptInTheStateFile) {
  {
    CmosClock c(&FakeNow);
    c.SetFromHostTime();
    c.WritePort(0x70, 0x09);
    c.WritePort(0x71, 0x28);  // year 2028, a leap year too
    c.WritePort(0x70, 0x04);
    c.WritePort(0x71, 0x10);  // 10 o'clock
    c.WritePort(0x70, 0x21);
    c.WritePort(0x71, 0x77);  // a configuration byte
    ASSERT_TRUE(c.SaveToJson("quarnix_cmos.json"));
  }
  g_now += 3600;  // an hour later the machine starts again
  CmosClock d(&FakeNow);
  d.SetFromHostTime();
  ASSERT_TRUE(d.LoadFromJson("quarnix_cmos.json"));
  EXPECT_EQ(Reg(d, 0x09), 0x28);
  EXPECT_EQ(Reg(d, 0x07), 0x29);
  EXPECT_EQ(Reg(d, 0x04), 0x11);
  EXPECT_EQ(Reg(d, 0x02), 0x59);
  EXPECT_EQ(Reg(d, 0x21), 0x77);
}

TEST_F(CmosTest, StateFileRoundTripAndFormat) {
  CmosClock c(&FakeNow);
  c.SetFromHostTime();
  for (int i = 0x0E; i < 128; ++i) {
    if (i == 0x32) continue;
    c.WriteRegister(static_cast<uint8_t>(i), static_cast<uint8_t>(i * 3));
  }
  ASSERT_TRUE(c.SaveToJson("state.json"));
  std::ifstream in("state.json");
  std::string first, second, third;
  std::getline(in, first);
  std::getline(in, second);
  std::getline(in, third);
  EXPECT_EQ(first, "{");
  EXPECT_EQ(second, "  \"version\": 1,");
  EXPECT_EQ(third, "  \"clock_offset_seconds\": 0,");
  CmosClock d(&FakeNow);
  d.SetFromHostTime();
  ASSERT_TRUE(d.LoadFromJson("state.json"));
  const uint8_t* a = c.Registers();
  const uint8_t* b = d.Registers();
  EXPECT_EQ(std::vector<uint8_t>(a, a + 128), std::vector<uint8_t>(b, b + 128));
}

// A copy of the state differs from an earlier one only when a machine started from it would: the
// clock going on and the guest reading it, or writing a register with the value it holds, are
// no change (the file is not written again for them); a register, the time or date the guest
// sets and the clock's mode are.
TEST_F(CmosTest, TheStoredStateChangesOnlyWithWhatAStartTakesFromIt) {
  struct Case {
    const char* name;
    void (*act)(CmosClock&);
    bool same;
  };
  const Case cases[] = {
      {"three days later, into March", [](CmosClock&) { g_now += 3 * 86400 + 7; }, true},
      {"the seconds read as they go on",
       [](CmosClock& c) {
         for (int i = 0; i < 5; ++i, ++g_now) c.ReadRegister(0x00);
       },
       true},
      {"a register written with its value", [](CmosClock& c) { c.WriteRegister(0x40, 0); }, true},
      {"the day of the week alone: a start computes it",
       [](CmosClock& c) { c.WriteRegister(0x06, 0x01); }, true},
      {"a configuration byte", [](CmosClock& c) { c.WriteRegister(0x40, 0xA5); }, false},
      {"the shutdown code", [](CmosClock& c) { c.WriteRegister(0x0F, 0x09); }, false},
      {"the hour the guest sets", [](CmosClock& c) { c.WriteRegister(0x04, 0x10); }, false},
      {"the day the guest sets", [](CmosClock& c) { c.WriteRegister(0x07, 0x28); }, false},
      {"the clock in 12-hour mode", [](CmosClock& c) { c.WriteRegister(0x0B, 0x00); }, false},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    g_now = LeapDayEvening();
    CmosClock c(&FakeNow);
    c.SetFromHostTime();
    const CmosState before = c.State();
    k.act(c);
    EXPECT_EQ(SameStoredCmos(c.State(), before), k.same);
  }
}

// Malformed files keep what was read before the first bad element; the clock registers come
// from host time whatever the file says (a file without the offset is an older one).
TEST_F(CmosTest, LoaderStopsAtTheFirstBadElement) {
  struct Case {
    const char* text;
    uint8_t r10, r11, r12;
  };
  const Case cases[] = {
      {"[1,2,3]", 1, 2, 3},           {"[10, 300, 20]", 10, 0xEE, 0xEE},
      {"[10, -5]", 10, 0xEE, 0xEE},   {"[7, 8", 0xEE, 0xEE, 0xEE},
      {"garbage", 0xEE, 0xEE, 0xEE},  {"[0255, 9]", 255, 9, 0xEE},
  };
  for (const Case& k : cases) {
    // The first three registers are clock registers; shift the values onto 10h-12h.
    std::string text = k.text;
    const size_t open = text.find('[');
    if (open != std::string::npos) text.insert(open + 1, "0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,");
    std::ofstream("bad.json") << text;
    CmosClock c(&FakeNow);
    c.SetFromHostTime();
    for (uint8_t i = 0x10; i <= 0x12; ++i) c.WriteRegister(i, 0xEE);
    c.LoadFromJson("bad.json");
    EXPECT_EQ(Reg(c, 0x10), k.r10) << k.text;
    EXPECT_EQ(Reg(c, 0x11), k.r11) << k.text;
    EXPECT_EQ(Reg(c, 0x12), k.r12) << k.text;
    EXPECT_EQ(Reg(c, 0x00), 0x58) << k.text;  // host time
  }
  CmosClock c(&FakeNow);
  EXPECT_FALSE(c.LoadFromJson("missing.json"));
}

// A damaged offset, however large, leaves the clock at the nearest time the registers can hold.
TEST_F(CmosTest, AnOffsetBeyondTheClocksRangeIsCut) {
  struct Case {
    const char* offset;
    uint8_t century, year;
  };
  const Case cases[] = {
      {"9223372036854775807", 0x99, 0x99},
      {"-9223372036854775808", 0x00, 0x00},
      {"123456789012345678901234567890", 0x99, 0x99},
      {"-100000000000", 0x00, 0x00},  // some 3,169 years back: before the year 0
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.offset);
    std::ofstream("far.json") << "{\"clock_offset_seconds\": " << k.offset
                              << ", \"registers\": []}";
    CmosClock c(&FakeNow);
    c.SetFromHostTime();
    ASSERT_TRUE(c.LoadFromJson("far.json"));
    EXPECT_EQ(Reg(c, 0x32), k.century);
    EXPECT_EQ(Reg(c, 0x09), k.year);
  }
}

// The state file is saved as the settings are: through a temporary file of its own, so a link
// planted under the name an earlier version used leads nowhere, and what a reader finds is the
// old file or the new one, never a part.
TEST_F(CmosTest, SavingNeverFollowsAPlantedTemporaryName) {
  fs::create_directories("elsewhere");
  std::ofstream("elsewhere/victim.txt") << "keep me";
  fs::create_symlink(dir_ / "elsewhere" / "victim.txt", "quarnix_cmos.json.tmp");
  CmosClock c(&FakeNow);
  c.SetFromHostTime();
  ASSERT_TRUE(c.SaveToJson("quarnix_cmos.json"));
  std::ifstream victim("elsewhere/victim.txt");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(victim), {}), "keep me");
  EXPECT_TRUE(fs::is_regular_file(fs::symlink_status("quarnix_cmos.json")));
  EXPECT_TRUE(fs::is_symlink(fs::symlink_status("quarnix_cmos.json.tmp")));
  // Only the two names of the test and the folder: no temporary file stays.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 3);
}

// Only a regular file of a state file's size is read, and never waited for: a FIFO without a
// writer, a folder, a device and a huge file leave the clock at host time, with a message.
TEST_F(CmosTest, OnlyARegularFileOfAStateFilesSizeIsRead) {
  ASSERT_EQ(mkfifo("fifo.json", 0600), 0);
  fs::create_directories("folder.json");
  fs::create_symlink("/dev/zero", "zero.json");
  std::ofstream("big.json") << "{\"registers\": [0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0, 77]}";
  fs::resize_file("big.json", 1024 * 1024);
  struct Case {
    const char* name;
    const char* message;
  };
  const Case cases[] = {{"fifo.json", "is not a regular file"},
                        {"folder.json", "is not a regular file"},
                        {"zero.json", "is not a regular file"},
                        {"big.json", "is too large"}};
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    CmosClock c(&FakeNow);
    c.SetFromHostTime();
    ::testing::internal::CaptureStderr();
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(c.LoadFromJson(k.name));
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find(std::string("CMOS state file ") + k.name + " " + k.message), std::string::npos)
        << err;
    EXPECT_EQ(Reg(c, 0x10), 0);
    EXPECT_EQ(Reg(c, 0x00), 0x58);
  }
}

}  // namespace
}  // namespace quarnix::machine
