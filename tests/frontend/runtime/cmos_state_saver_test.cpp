// The CMOS state file kept in step with the guest by the GUI thread, on a real machine in a
// private working folder.

#include "frontend/runtime/cmos_state_saver.h"

#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/spdlog.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "machine/machine.h"
#include "machine/machine_impl.h"

namespace quarnix::frontend::gui {
namespace {

namespace fs = std::filesystem;

constexpr const char* kStateFile = "quarnix_cmos.json";

class CmosStateSaverTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    dir_ = fs::temp_directory_path() /
           ("quarnix_cmos_saver_" + std::to_string(getpid()) + "_" + info->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    previous_ = fs::current_path();
    fs::current_path(dir_);  // the machine keeps its CMOS state in the working folder
    machine_ = std::make_unique<machine::Machine>(1024 * 1024, 256 * 1024);
    logger_ = std::make_shared<spdlog::logger>(
        "cmos_saver_test", std::make_shared<spdlog::sinks::ostream_sink_mt>(log_));
  }
  void TearDown() override {
    machine_.reset();
    fs::current_path(previous_);
    fs::remove_all(dir_);
  }

  // What the guest's port writes do.
  void GuestWrites(uint8_t index, uint8_t value) {
    machine::CmosClock& cmos = machine_->impl()->cmos;
    cmos.WritePort(0x70, index);
    cmos.WritePort(0x71, value);
  }
  bool Poll(uint64_t now_ms) { return saver_.Poll(now_ms, *machine_, machine_mutex_, logger_); }
  // The file's register `index` as a number, -1 when the file holds none.
  static int StoredRegister(int index) {
    std::ifstream in(kStateFile);
    const std::string text((std::istreambuf_iterator<char>(in)), {});
    const size_t open = text.find('[');
    if (open == std::string::npos) return -1;
    std::istringstream values(text.substr(open + 1));
    int value = -1;
    char comma;
    for (int i = 0; i <= index; ++i) {
      if (!(values >> value) || (i < index && !(values >> comma))) return -1;
    }
    return value;
  }
  static ino_t StoredInode() {
    struct stat st {};
    return stat(kStateFile, &st) == 0 ? st.st_ino : 0;
  }
  // The log's lines, each without its time and level.
  std::vector<std::string> LogLines() const {
    std::vector<std::string> lines;
    std::istringstream in(log_.str());
    for (std::string line; std::getline(in, line);)
      lines.push_back(line.substr(line.rfind("] ") + 2));
    return lines;
  }

  fs::path dir_;
  fs::path previous_;
  std::unique_ptr<machine::Machine> machine_;
  MachineMutex machine_mutex_;
  std::ostringstream log_;
  RuntimeLogger logger_;
  CmosStateSaver saver_;
};

// A change reaches the file at the next check, 500 ms apart; the checks in between, and those
// that find the state as the file holds it (the guest writing the value a register has, the
// clock going on), leave the file alone.
TEST_F(CmosStateSaverTest, EachChangeIsWrittenOnceAtTheNextCheck) {
  saver_.Start(*machine_, 0);
  EXPECT_FALSE(Poll(600));
  EXPECT_FALSE(fs::exists(kStateFile));  // nothing changed since the machine was built

  GuestWrites(0x40, 0xA5);
  EXPECT_FALSE(Poll(700));  // too soon after the last check
  EXPECT_TRUE(Poll(1100));
  EXPECT_EQ(StoredRegister(0x40), 0xA5);
  const ino_t first = StoredInode();

  GuestWrites(0x40, 0xA5);
  EXPECT_FALSE(Poll(1600));
  EXPECT_EQ(StoredInode(), first);  // every write renames a new file over the old one

  GuestWrites(0x41, 0x5A);
  GuestWrites(0x40, 0x00);
  EXPECT_TRUE(Poll(2100));
  EXPECT_EQ(StoredRegister(0x40), 0x00);
  EXPECT_EQ(StoredRegister(0x41), 0x5A);
  EXPECT_TRUE(log_.str().empty()) << log_.str();
}

// A file that cannot be written is said once in the log, and written as soon as it can be.
TEST_F(CmosStateSaverTest, AFailedWriteIsLoggedOnceAndTriedAgain) {
  fs::create_directories(kStateFile);  // a folder in the file's place
  saver_.Start(*machine_, 0);
  GuestWrites(0x40, 0xA5);
  EXPECT_FALSE(Poll(500));
  EXPECT_FALSE(Poll(1000));
  const std::string refused =
      "cannot write the CMOS state file quarnix_cmos.json; trying again while the guest's "
      "changes wait";
  EXPECT_EQ(LogLines(), std::vector<std::string>{refused});

  fs::remove(kStateFile);
  EXPECT_TRUE(Poll(1500));
  EXPECT_EQ(StoredRegister(0x40), 0xA5);
  EXPECT_EQ(LogLines(), (std::vector<std::string>{refused, "CMOS state file written again"}));
}

// The emulation thread keeps changing the CMOS under the machine lock while the GUI thread
// checks: each check takes its copy under the lock, and the last change reaches the file.
TEST_F(CmosStateSaverTest, ChecksBesideTheEmulationThreadWriteItsLastChange) {
  saver_.Start(*machine_, 0);
  std::atomic<bool> running{true};
  std::atomic<int> changes{0};
  std::thread emulation([&] {
    // 1 to FFh over and over: never 0, the value the register starts with.
    for (uint8_t value = 1; running.load(); value = value == 0xFF ? 1 : value + 1) {
      std::lock_guard lock(machine_mutex_);
      GuestWrites(0x40, value);
      changes.fetch_add(1);
    }
  });
  int written = 0;
  uint64_t now = 0;
  for (int check = 0; check < 20; ++check) {
    const int before = changes.load();
    while (changes.load() == before) std::this_thread::yield();  // a change since the last check
    now += kCmosSavePollMs;
    if (Poll(now)) ++written;
  }
  running = false;
  emulation.join();
  EXPECT_GT(written, 0);
  GuestWrites(0x40, 0);
  EXPECT_TRUE(Poll(now + kCmosSavePollMs));
  EXPECT_EQ(StoredRegister(0x40), 0);
}

}  // namespace
}  // namespace quarnix::frontend::gui
