// quarnix_gui's disks as a user meets them: drive D from a host folder, the hard-disk image
// named on the command line, the emulation configuration file, the hard disk's start-up and
// its sounds. Each run happens in a private working folder with its settings file there, ends
// by the signal sent to its own PID, and leaves the files beside the mounted folder alone.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <httplib.h>

#include "tests/launcher/gui_process.h"
#include "tests/launcher/window_text.h"
#include "tests/support/bounded_child.h"
#include "tests/support/loopback_port.h"
#include "tests/support/unprivileged.h"
#include "virtdisk/fat16_builder.h"

namespace quarnix::launcher::testing {
namespace {

using namespace std::chrono_literals;

constexpr uint64_t kCylinderBytes = 16 * 63 * 512;
// How long a run may take to start or to end before the test gives up on it. Only a bound: the
// waits end as soon as the run gets there, but beside a parallel test run on two cores the
// start (reading a 200 MiB hard-disk image whole, writing and syncing a drive-D image) and the
// end (writing the disks back) can take many seconds.
constexpr auto kRunLimit = 60s;

// The names of a process's threads.
std::vector<std::string> ThreadNames(pid_t pid) {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    std::ifstream comm(task.path() / "comm");
    std::string name;
    std::getline(comm, name);
    names.push_back(name);
  }
  return names;
}

bool HasThread(pid_t pid, const std::string& name) {
  for (const std::string& n : ThreadNames(pid)) {
    if (n == name) return true;
  }
  return false;
}

// Every file below `folder` with its contents, to show that nothing there changed.
std::map<std::string, std::string> Snapshot(const fs::path& folder) {
  std::map<std::string, std::string> files;
  for (const auto& entry : fs::recursive_directory_iterator(folder)) {
    files[fs::relative(entry.path(), folder).string()] =
        entry.is_regular_file() ? ReadFile(entry.path()) : "<dir>";
  }
  return files;
}

// A loaded host while it lives: threads that spin, and one that writes a file of its own and
// syncs it without pause, so that each sync of another file (the disk image) waits behind it, as
// on a busy disk. Each stops within its own time limit at the latest.
class BusyHost {
 public:
  BusyHost(const fs::path& file, int spinners) {
    const auto limit = std::chrono::steady_clock::now() + 5min;
    const auto going = [this, limit] {
      return !stop_.load() && std::chrono::steady_clock::now() < limit;
    };
    threads_.emplace_back([file, going] {
      const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
      if (fd < 0) return;
      const std::string block(1 << 20, 'b');
      for (uint64_t i = 0; going(); ++i) {
        if (::pwrite(fd, block.data(), block.size(), static_cast<off_t>(i % 32 * block.size())) < 0)
          break;
        ::fsync(fd);
      }
      ::close(fd);
    });
    for (int i = 0; i < spinners; ++i) {
      threads_.emplace_back([going] {
        while (going()) {
        }
      });
    }
  }
  ~BusyHost() {
    stop_ = true;
    for (std::thread& t : threads_) t.join();
  }

 private:
  std::atomic<bool> stop_{false};
  std::vector<std::thread> threads_;
};

// The guest's clock as a user of the control port on `port` sees it: the machine's tick count
// (the processor's steps, a million and more a second), read every 20 ms for `span`. A stall is
// the wall time from the reply that first showed one count to the reply that first showed
// another: a read finds the clock moved unless the machine stood still since the reply before,
// or the read itself waited for the machine.
struct GuestClockWatch {
  size_t reads = 0;
  size_t failed_reads = 0;
  std::vector<std::chrono::milliseconds> stalls;  // longest first
  // The `n`-th longest stall (from 0), or the whole span without that many.
  std::chrono::milliseconds Stall(size_t n, std::chrono::milliseconds span) const {
    return n < stalls.size() ? stalls[n] : span;
  }
  // How many stalls were longer than `limit`.
  size_t Longer(std::chrono::milliseconds limit) const {
    return std::count_if(stalls.begin(), stalls.end(), [&](auto s) { return s > limit; });
  }
  std::string Text() const {
    std::string text = std::to_string(reads) + " reads (" + std::to_string(failed_reads) +
                       " failed), longest stalls (ms):";
    for (size_t i = 0; i < std::min<size_t>(stalls.size(), 20); ++i)
      text += " " + std::to_string(stalls[i].count());
    return text;
  }
};

GuestClockWatch WatchGuestClock(int port, std::chrono::milliseconds span) {
  using Clock = std::chrono::steady_clock;
  GuestClockWatch watch;
  httplib::Client client("127.0.0.1", port);
  client.set_read_timeout(10, 0);
  std::optional<uint64_t> count;
  Clock::time_point seen_at{};
  const Clock::time_point end = Clock::now() + span;
  for (Clock::time_point next = Clock::now(); next < end; next += 20ms) {
    std::this_thread::sleep_until(next);
    const httplib::Result r = client.Get("/api/v1/cpu/dbg/state");
    const Clock::time_point replied = Clock::now();
    ++watch.reads;
    const size_t at = r && r->status == 200 ? r->body.find("\"ticks\":") : std::string::npos;
    if (at == std::string::npos) {
      ++watch.failed_reads;
      continue;
    }
    const uint64_t value = std::strtoull(r->body.c_str() + at + 8, nullptr, 10);
    if (count && *count != value) {
      watch.stalls.push_back(
          std::chrono::duration_cast<std::chrono::milliseconds>(replied - seen_at));
    }
    if (!count || *count != value) seen_at = replied;
    count = value;
  }
  std::sort(watch.stalls.rbegin(), watch.stalls.rend());
  return watch;
}

class DisksProgramTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    dir_ = fs::temp_directory_path() /
           (std::string("quarnix_disks_") + std::to_string(getpid()) + "_" + info->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_ / "canary" / "inner");
    Write("canary/notes.txt", "left alone");
    Write("canary/inner/data.bin", std::string(3000, '\x5A'));
    Write("canary.img", "not drive D");
    canary_ = Snapshot(dir_ / "canary");
  }
  void TearDown() override {
    // The mounted folder's siblings are never written, whatever the run did.
    EXPECT_EQ(Snapshot(dir_ / "canary"), canary_);
    EXPECT_EQ(ReadFile(Path("canary.img")), "not drive D");
    std::error_code ec;
    fs::permissions(dir_, fs::perms::owner_all, fs::perm_options::add, ec);
    fs::remove_all(dir_);
  }

  fs::path Path(const std::string& name) const { return dir_ / name; }
  void Write(const std::string& name, const std::string& text) const {
    fs::create_directories(Path(name).parent_path());
    std::ofstream(Path(name), std::ios::binary) << text;
  }
  // A hard-disk image with a FAT16 partition holding nothing, so that DOS calls it C:.
  void MakeEmptyHardDisk(const std::string& name, uint64_t bytes) const {
    fs::create_directories(Path("empty"));
    ASSERT_TRUE(virtdisk::CreateFat16Builder()->Build(Path("empty"), Path(name), bytes));
  }

  // A hard disk of 16 cylinders whose boot sector runs `code`; its bytes.
  std::string WriteBootDisk(const std::string& name, const uint8_t* code, size_t size) const {
    std::string disk(16 * kCylinderBytes, '\0');
    std::memcpy(disk.data(), code, size);
    disk[510] = '\x55';
    disk[511] = '\xAA';
    Write(name, disk);
    return disk;
  }
  // Runs a shell command with its output in a file of the test's folder; true on status 0.
  bool Shell(const std::string& command, std::string* output = nullptr) const {
    const fs::path out = Path("shell.out");
    const int status =
        std::system(("timeout 60 " + command + " >'" + out.string() + "' 2>&1").c_str());
    if (output != nullptr) *output = ReadFile(out);
    return status == 0;
  }
  // A copy of the FreeDOS floppy as `name`, whose AUTOEXEC.BAT runs the lines of `batch`
  // instead of setting up the prompt.
  void FreeDosRunning(const std::string& name, const std::string& batch) {
    fs::remove(Path(name));
    fs::copy_file(kFreeDos, Path(name));
    fs::permissions(Path(name), fs::perms::owner_write, fs::perm_options::add);
    std::string text = "@ECHO OFF\r\n";
    std::istringstream lines(batch);
    for (std::string line; std::getline(lines, line);) text += line + "\r\n";
    Write("AUTOEXEC.BAT", text);
    fs::copy_file(QUARNIX_FILE_LOGGER, Path("LOGGER.COM"), fs::copy_options::overwrite_existing);
    fs::copy_file(QUARNIX_SECOND_LOGGER, Path("SECLOG.COM"), fs::copy_options::overwrite_existing);
    fs::copy_file(QUARNIX_TWO_FILE_LOGGER, Path("TWOLOG.COM"),
                  fs::copy_options::overwrite_existing);
    for (const char* file : {"AUTOEXEC.BAT", "LOGGER.COM", "SECLOG.COM", "TWOLOG.COM"}) {
      std::string out;
      ASSERT_TRUE(Shell(
          "mcopy -o -i '" + Path(name).string() + "' '" + Path(file).string() + "' ::", &out))
          << out;
    }
  }
  // Block `n` of what A:\SECLOG.COM (second_logger.asm) writes, a block a second.
  static std::string SecondLoggerBlock(uint16_t n) {
    std::string block;
    for (int i = 0; i < 4096; ++i)
      block += std::string{static_cast<char>(n), static_cast<char>(n >> 8)};
    return block;
  }
  // What A:\LOGGER.COM (file_logger.asm) writes into the file it keeps open.
  static std::string LoggerFile() {
    std::string text;
    for (char block = 'A'; block <= 'F'; ++block) text += std::string(16384, block);
    return text;
  }
  // A file of the floppy, or of the first partition of a hard-disk image, read by mtools.
  std::string FloppyFile(const std::string& name) const {
    std::string out;
    EXPECT_TRUE(Shell("mtype -i '" + kFreeDos.string() + "' ::" + name, &out)) << out;
    return out;
  }
  // A file of the test's copy of the floppy, freedos.img, read by mtools; empty when there is none.
  std::string FloppyFileOf(const std::string& name) const {
    std::string out;
    return Shell("mtype -i '" + Path("freedos.img").string() + "' ::" + name, &out) ? out : "";
  }
  static uint64_t PartitionOffset(const fs::path& image) {
    std::string mbr(512, '\0');
    std::ifstream(image, std::ios::binary).read(mbr.data(), 512);
    if (mbr[510] != '\x55' || mbr[511] != '\xAA') return 0;
    uint32_t lba = 0;
    std::memcpy(&lba, mbr.data() + 446 + 8, 4);
    return uint64_t{lba} * 512;
  }
  std::string PartitionFile(const std::string& image, const std::string& name) const {
    std::string out;
    const std::string at = "@@" + std::to_string(PartitionOffset(Path(image)));
    if (!Shell("mtype -i '" + Path(image).string() + at + "' ::" + name, &out))
      return "(not in the image: " + out + ")";
    return out;
  }
  // fsck.fat's verdict on the first partition of a hard-disk image, checked without changes.
  bool PartitionClean(const std::string& image, std::string& report) const {
    const std::string bytes = ReadFile(Path(image));
    return Clean(bytes.substr(std::min<uint64_t>(PartitionOffset(Path(image)), bytes.size())),
                 report);
  }
  bool Clean(const std::string& partition, std::string& report) const {
    Write("partition.img", partition);
    const bool clean = Shell("fsck.fat -n '" + Path("partition.img").string() + "'", &report);
    fs::remove(Path("partition.img"));
    return clean;
  }
  // A run ended while DOS writes a file stops it where it is, as a power cut would: that file's
  // directory entry and its FAT entries in the two FATs may be written in part. PartitionClean
  // with the root-directory file `in_progress` (8.3 as DOS stores it, "F18     TXT") taken out
  // as if DOS had not begun it: its entry removed, and the one cluster no other file holds freed
  // in both FATs. Anything else amiss still shows.
  bool PartitionCleanButTheFileInProgress(const std::string& image, const std::string& in_progress,
                                          std::string& report) const {
    const std::string bytes = ReadFile(Path(image));
    std::string part = bytes.substr(std::min<uint64_t>(PartitionOffset(Path(image)), bytes.size()));
    if (part.size() < 512) return Clean(part, report);
    const auto u8 = [&](size_t at) { return static_cast<uint8_t>(part[at]); };
    const auto u16 = [&](size_t at) { return static_cast<uint16_t>(u8(at) | u8(at + 1) << 8); };
    const size_t sector = u16(11), reserved = u16(14), fats = u8(16), roots = u16(17);
    const size_t fat_bytes = size_t{u16(22)} * sector;
    const size_t root = (reserved + fats * u16(22)) * sector;
    if (fats != 2 || root + roots * 32 > part.size()) return Clean(part, report);
    const size_t fat1 = reserved * sector, fat2 = fat1 + fat_bytes, clusters = fat_bytes / 2;
    std::vector<bool> held(clusters, false);
    for (size_t e = root; e < root + roots * 32 && part[e] != 0; e += 32) {
      if (u8(e) == 0xE5 || (u8(e + 11) & 0x08) != 0) continue;  // deleted, a label, a long name
      if (part.compare(e, 11, in_progress) == 0) {
        part[e] = static_cast<char>(0xE5);
        continue;
      }
      for (size_t c = u16(e + 26), n = 0; c >= 2 && c < clusters && !held[c] && n < clusters; ++n) {
        held[c] = true;
        c = u16(fat1 + 2 * c);
      }
    }
    int loose = 0;
    for (size_t c = 2; c < clusters; ++c) {
      if (held[c] || (u16(fat1 + 2 * c) == 0 && u16(fat2 + 2 * c) == 0)) continue;
      ++loose;
      for (const size_t fat : {fat1, fat2}) part[fat + 2 * c] = part[fat + 2 * c + 1] = 0;
    }
    if (loose > 1) {
      report = std::to_string(loose) + " clusters in the FATs that no file holds";
      return false;
    }
    return Clean(part, report);
  }
  // The guest's batch has written "done" into C:\DONE.TXT, and DOS has finished writing it: the
  // file shows before DOS has written its FAT entries.
  bool GuestDone(const std::string& image) const {
    std::string report;
    return PartitionFile(image, "DONE.TXT") == "done\r\n" && PartitionClean(image, report);
  }
  // A batch that writes `count` small files on `drive` (F1.TXT holding "file 1\r\n", ...), each
  // followed by its number on a line of A:\ACK.TXT once DOS has it. The floppy's writes reach its
  // image at once: the numbers there are the files that DOS told the batch were written.
  static std::string AcknowledgedFilesBatch(int count, char drive = 'C') {
    std::string batch;
    for (int i = 1; i <= count; ++i) {
      const std::string file = drive + (":\\F" + std::to_string(i) + ".TXT");
      batch += "ECHO file " + std::to_string(i) + ">" + file + "\nIF EXIST " + file + " ECHO " +
               std::to_string(i) + ">>A:\\ACK.TXT\n";
    }
    return batch;
  }
  // The numbers in A:\ACK.TXT of the floppy image `floppy`.
  std::vector<int> Acknowledged(const std::string& floppy) const {
    std::string out;
    if (!Shell("mtype -i '" + Path(floppy).string() + "' ::ACK.TXT", &out)) return {};
    std::vector<int> numbers;
    std::istringstream lines(out);
    for (std::string line; std::getline(lines, line);) {
      if (!line.empty() && line[0] >= '1' && line[0] <= '9') numbers.push_back(std::stoi(line));
    }
    return numbers;
  }
  // Every file the guest acknowledged (at least `at_least` of them) is whole in the hard-disk
  // image, and fsck.fat finds it clean but for the next file, which DOS may have been writing
  // when the run ended.
  void ExpectAcknowledgedFilesWhole(const std::string& image, const std::string& floppy,
                                    size_t at_least) const {
    const std::vector<int> acknowledged = Acknowledged(floppy);
    EXPECT_GE(acknowledged.size(), at_least);
    for (const int i : acknowledged) {
      SCOPED_TRACE("F" + std::to_string(i) + ".TXT");
      EXPECT_EQ(PartitionFile(image, "F" + std::to_string(i) + ".TXT"),
                "file " + std::to_string(i) + "\r\n");
    }
    // The run may have ended while DOS wrote the next one.
    const int next = acknowledged.empty() ? 1 : acknowledged.back() + 1;
    std::string name = "F" + std::to_string(next);
    name.resize(8, ' ');
    std::string report;
    EXPECT_TRUE(PartitionCleanButTheFileInProgress(image, name + "TXT", report)) << report;
  }
  // Waits until `done` holds, for as long as the guest runs: what bounds the wait is the guest's
  // own clock (the BIOS's tick count at 0040:006C, read through the control port on `port`), not
  // the host's, since a host busy with other work can slow the guest down many times over (a
  // FreeDOS boot took longer than 90 s of a loaded host). It fails when the guest has run
  // `guest_limit` of its own time without getting there, or when its clock stood still for
  // kRunLimit (the program held the machine, or never got it running); the message tells which,
  // with the log. `done` is asked five times a second: each asking starts a program of mtools,
  // whose own load slowed the guest.
  ::testing::AssertionResult GuestGetsThere(int port, GuiProcess& p,
                                            const std::function<bool()>& done,
                                            std::chrono::seconds guest_limit = 60s) const {
    using Clock = std::chrono::steady_clock;
    constexpr double kBiosTicksPerSecond = 1193182.0 / 65536.0;
    httplib::Client client("127.0.0.1", port);
    client.set_connection_timeout(2, 0);
    client.set_read_timeout(10, 0);
    // The BIOS sets the count from the clock chip as it starts, and DOS may set it anew: a step
    // of an hour or more, or back, is a new setting, not time the guest ran.
    constexpr uint32_t kSetAnew = 65536;
    std::optional<uint32_t> last;
    uint64_t ran = 0;  // BIOS ticks
    Clock::time_point moved = Clock::now();
    // Only a bound against a guest clock that creeps forward without end.
    const Clock::time_point give_up = Clock::now() + 10min;
    while (true) {
      if (done()) return ::testing::AssertionSuccess();
      const httplib::Result r = client.Get("/api/v1/memory/dbg/read?address=0x46C&size=4");
      const nlohmann::json reply =
          r && r->status == 200 ? nlohmann::json::parse(r->body, nullptr, false) : nlohmann::json();
      const nlohmann::json bytes =
          reply.is_object() ? reply.value("data", nlohmann::json()) : nlohmann::json();
      if (bytes.is_array() && bytes.size() == 4) {
        uint32_t count = 0;
        for (int i = 0; i < 4; ++i) count |= bytes[i].get<uint32_t>() << (8 * i);
        if (last && count != *last) {
          moved = Clock::now();
          if (count - *last < kSetAnew) ran += count - *last;
        }
        last = count;
      }
      const double guest_seconds = static_cast<double>(ran) / kBiosTicksPerSecond;
      const auto still = Clock::now() - moved;
      if (guest_seconds > static_cast<double>(guest_limit.count()) || still > kRunLimit ||
          Clock::now() > give_up) {
        return ::testing::AssertionFailure()
               << "the guest did not get there in " << guest_seconds
               << " s of its own time; its clock stood still for the last "
               << std::chrono::duration_cast<std::chrono::seconds>(still).count() << " s"
               << (last ? "" : " (the control port never told it)") << "\n"
               << p.Log();
      }
      std::this_thread::sleep_for(200ms);
    }
  }
  static bool DosToolsPresent() {
    return std::system(
               "command -v mtype >/dev/null 2>&1 && command -v mcopy >/dev/null 2>&1 &&"
               " command -v fsck.fat >/dev/null 2>&1") == 0;
  }

  std::unique_ptr<GuiProcess> Start(std::vector<std::string> args,
                                    std::vector<std::pair<std::string, std::string>> env = {}) {
    args.insert(args.begin(), "--offscreen");
    env.emplace_back("SDL_AUDIODRIVER", "dummy");
    return Launch(args, env);
  }
  // A run's log starts empty, so that what an earlier run logged is never taken for its own.
  std::unique_ptr<GuiProcess> Launch(const std::vector<std::string>& args,
                                     const std::vector<std::pair<std::string, std::string>>& env) {
    fs::remove(Path("quarnix_gui.log"));
    return std::make_unique<GuiProcess>(program_, dir_, args, env);
  }
  // A copy of the program with the libraries and data it loads, laid out as the build tree has
  // them, in the test's own folder: a user other than the one who built it may have no way into
  // the checkout (a clone in /root, in a private temporary folder).
  fs::path CopyOfProgram() const {
    const fs::path tree = kProgram.parent_path().parent_path();
    fs::create_directories(Path("program/bin"));
    fs::copy_file(kProgram, Path("program/bin") / kProgram.filename());
    for (const char* folder : {"lib", "data"}) {
      fs::copy(tree / folder, Path("program") / folder, fs::copy_options::recursive);
    }
    return Path("program/bin") / kProgram.filename();
  }
  struct Finished {
    std::optional<int> status;
    std::string out, err, log;
  };
  Finished RunToEnd(const std::vector<std::string>& args,
                    std::vector<std::pair<std::string, std::string>> env = {}) {
    auto p = Start(args, std::move(env));
    Finished f;
    f.status = p->Wait(kRunLimit);
    f.out = p->Out();
    f.err = p->Err();
    f.log = p->Log();
    return f;
  }
  // A run that ends in start-up with `status`, standard error holding `err` and the log `log`.
  struct StartUpFailure {
    const char* name;
    std::vector<std::string> args;
    int status;
    const char* err;
    const char* log;  // empty: nothing asked of the log
  };
  void ExpectFailure(const StartUpFailure& c) {
    SCOPED_TRACE(c.name);
    const Finished f = RunToEnd(c.args);
    EXPECT_EQ(f.status, c.status) << f.err;
    EXPECT_TRUE(Contains(f.err, c.err)) << f.err;
    EXPECT_TRUE(Contains(f.log, c.log)) << f.log;
  }
  // The rows of text the guest's screen in the window of `p` shows now; nothing while the
  // window cannot be read.
  static std::optional<std::vector<std::string>> GuestRows(GuiProcess& p, WindowGrabber& grabber) {
    if (!grabber.Attach(p.pid())) return std::nullopt;
    const std::optional<WindowPicture> picture = grabber.Grab();
    if (!picture) return std::nullopt;
    return ReadGuestText(*picture, kMenuBarHeight, kStatusBarHeight);
  }
  // Whether the guest's screen in the window of `p` shows `text` and not `absent` (when given)
  // now; `screen` gets the screen read.
  static bool ShowsNow(GuiProcess& p, WindowGrabber& grabber, const std::string& text,
                       std::string& screen, const std::string& absent) {
    const std::optional<std::vector<std::string>> rows = GuestRows(p, grabber);
    if (!rows) return false;
    screen = JoinRows(*rows);
    return Contains(screen, text) && (absent.empty() || !Contains(screen, absent));
  }
  // Reads the window of `p` until its guest screen shows `text` and not `absent` (when given),
  // for 30 s at most; `screen` gets the last screen read.
  static bool ScreenShows(GuiProcess& p, WindowGrabber& grabber, const std::string& text,
                          std::string& screen, const std::string& absent = "") {
    return WaitUntil(
        [&] { return ShowsNow(p, grabber, text, screen, absent); },
        30s);
  }
  // Types `keys` into the window `window` of `p` once, as a user does, and presses Return once
  // the prompt's row reads the whole line as typed, prompt and all; otherwise says what the row
  // read. A key typed once comes out once whatever the machine's speed and however late a busy
  // host hands the window its release, short of the keyboard's repeat delay in the user's time.
  static ::testing::AssertionResult TypeLine(GuiProcess& p, WindowGrabber& grabber,
                                             unsigned long window, const std::string& keys) {
    const std::string focus = "xdotool windowfocus --sync " + std::to_string(window) + " ";
    if (std::system((focus + "type --delay 50 '" + keys + "'").c_str()) != 0)
      return ::testing::AssertionFailure() << "xdotool could not type " << keys;
    const std::string line = "A:\\>" + keys;
    std::string row;
    const bool typed = WaitUntil(
        [&] {
          const std::optional<std::vector<std::string>> rows = GuestRows(p, grabber);
          if (rows) row = CursorRow(*rows);
          return row == line;
        },
        60s);
    if (!typed)
      return ::testing::AssertionFailure() << "the prompt's row reads \"" << row << "\", not \""
                                           << line << "\"";
    if (std::system((focus + "key Return").c_str()) != 0)
      return ::testing::AssertionFailure() << "xdotool could not press Return";
    return ::testing::AssertionSuccess();
  }
  // Machine > Restart, confirmed in its box, clicked in the window `window` of `p` as a user
  // does; true once the log says the machine restarts.
  static bool RestartFromTheMenu(GuiProcess& p, unsigned long window) {
    const auto click = [](unsigned long w, int x, int y) {
      std::system(("xdotool windowraise " + std::to_string(w) + " mousemove --window " +
                   std::to_string(w) + " " + std::to_string(x) + " " + std::to_string(y) +
                   " click 1 >/dev/null 2>&1")
                      .c_str());
    };
    const std::string find_box = "xdotool search --onlyvisible --pid " + std::to_string(p.pid()) +
                                 " --all --name '^Restart Machine$' 2>/dev/null";
    // A click can be lost while the window is busy: the menu is closed and opened again.
    for (int attempt = 0; attempt < 3; ++attempt) {
      click(window, 40, 19);  // the Machine menu's title
      std::this_thread::sleep_for(500ms);
      click(window, 100, 133);  // its third row (rows of 38 pixels below the bar), Restart
      unsigned long box = 0;
      if (!WaitUntil(
              [&] { return (box = std::strtoul(Command(find_box).c_str(), nullptr, 10)) != 0; },
              5s)) {
        std::system("xdotool key Escape >/dev/null 2>&1");
        continue;
      }
      click(box, 416, WindowGeometry(box).height - 40);  // the box's right-hand button
      if (WaitUntil([&] { return Contains(p.Log(), "menu requested machine restart"); }, 10s))
        return true;
    }
    return false;
  }
  // Waits until the run has reached its main loop (the renderer line comes just before).
  static ::testing::AssertionResult WaitForLoop(GuiProcess& p) {
    return WaitWhileTheRunGetsOn(p, [&] { return Contains(p.Log(), "renderer backend:"); });
  }
  // As ScreenShows, for as long as the run gets on (its log or the guest's screen changes): for
  // what a start shows first (the window, FreeDOS's prompt), which a busy host can hold long.
  static ::testing::AssertionResult ScreenComesToShow(GuiProcess& p, WindowGrabber& grabber,
                                                      const std::string& text, std::string& screen,
                                                      const std::string& absent = "") {
    return WaitWhileTheRunGetsOn(
        p,
        [&] { return ShowsNow(p, grabber, text, screen, absent); },
        [&] { return screen; });
  }
  static void EndRun(GuiProcess& p) {
    p.Signal(SIGTERM);
    EXPECT_EQ(p.Wait(kRunLimit), 0) << p.Err();
  }
  // A disk of another layout put at c.img under FreeDOS's prompt (defined beside its tests).
  struct LaidOutOtherwise;
  void PutADiskLaidOutOtherwise(const LaidOutOtherwise& c);
  // Why FreeDOS cannot be run in a window that xdotool types into, with mtools and fsck.fat as
  // oracles; empty when it can.
  static std::string MissingForDosInTheWindow() {
    if (std::getenv("DISPLAY") == nullptr) return "no display";
    if (!fs::exists(kFreeDos)) return "no FreeDOS image at " + kFreeDos.string();
    if (!DosToolsPresent() || std::system("command -v xdotool >/dev/null 2>&1") != 0)
      return "no mtools, fsck.fat or xdotool";
    return "";
  }

  fs::path dir_;
  fs::path program_ = kProgram;
  std::map<std::string, std::string> canary_;
};

// ---- drive D ----

TEST_F(DisksProgramTest, DriveDStartUpFailuresEndWithTheirExitCodes) {
  Write("share/readme.txt", "hello");
  Write("big/blob.bin", std::string(3 * 1024 * 1024, 'b'));
  Write("plain.txt", "not a folder");
  Write("short.img", std::string(kCylinderBytes - 512, '\0'));
  // Refusals of drive D's options come before any file is made: the hard-disk image named
  // beside them is not created.
  const StartUpFailure cases[] = {
      {"no such folder",
       {"--hdimg", "c.img", "--mount-folder", "nothing", "--mounted-size", "4M"},
       2,
       "mount-folder does not exist or is not a directory: nothing\n",
       ""},
      {"a file, not a folder",
       {"--hdimg", "c.img", "--mount-folder", "plain.txt", "--mounted-size", "4M"},
       2,
       "mount-folder does not exist or is not a directory: plain.txt\n",
       ""},
      {"a drive larger than DOS 3.3 reads",
       {"--hdimg", "c.img", "--mount-folder", "share", "--mounted-size", "40M"},
       2,
       "--mounted-size exceeds DOS 3.3 limit for mounted FAT16 drive D: 41943040 bytes "
       "requested, max 33554432 bytes (32M).\nUse --mounted-size 32M or smaller.\n",
       "mounted-size 41943040 exceeds DOS 3.3 limit 33554432 for drive D:"},
      {"files larger than the drive",
       {"--hdimg", "c.img", "--mount-folder", "big", "--mounted-size", "2M"},
       3,
       "mount-folder content (3145728 bytes) exceeds --mounted-size (2097152 bytes). Aborting.\n",
       "mount-folder big size 3145728 > mounted-size 2097152"},
      {"a folder beside a second hard disk",
       {"--hdimg", "c.img", "--second-hdimg", "short.img", "--mount-folder", "share",
        "--mounted-size", "4M"},
       2,
       "--mount-folder cannot be combined with --second-hdimg\n",
       "mount-folder cannot be combined with second-hdimg"},
      {"a drive too small for FAT16",
       {"--hdimg", "c.img", "--mount-folder", "share", "--mounted-size", "1M"},
       14,
       "Failed to build FAT16 image: ",
       "FAT16 build failed: "},
      {"hard-disk image shorter than a cylinder",
       {"--hdimg", "short.img"},
       12,
       "Failed to prepare hard disk image: short.img (hdimg file is smaller than one cylinder "
       "(516096 bytes))\n",
       "Failed to prepare hard disk image short.img: hdimg file is smaller than one cylinder"},
      {"hard-disk image in a folder that takes no files",
       {"--hdimg", "/proc/self/c.img"},
       12,
       "Failed to prepare hard disk image: /proc/self/c.img (failed to create hdimg file)\n",
       ""},
  };
  for (const StartUpFailure& c : cases) ExpectFailure(c);
  EXPECT_FALSE(fs::exists(Path("c.img")));
  // No image was written for a folder whose files do not fit, and the short image stays.
  EXPECT_FALSE(fs::exists(Path("big.img")));
  EXPECT_EQ(fs::file_size(Path("short.img")), kCylinderBytes - 512);
}

// Refusals that need an unprivileged user: the run becomes the user nobody when the test
// runs as root.
TEST_F(DisksProgramTest, FilesTheUserMayNotWriteOrReadEndTheStartUp) {
  Write("share/readme.txt", "hello");
  // The builder gives the new image the permission bits of the file it replaces: write only.
  Write("share.img", "old");
  fs::permissions(Path("share.img"), fs::perms::owner_write);
  fs::create_directories(Path("ro"));
  fs::permissions(Path("ro"), fs::perms::owner_read | fs::perms::owner_exec);
  const StartUpFailure cases[] = {
      {"hard-disk image in a read-only folder",
       {"--hdimg", "ro/c.img"},
       12,
       "Failed to prepare hard disk image: ro/c.img (failed to create hdimg file)\n",
       "Failed to prepare hard disk image ro/c.img: failed to create hdimg file"},
      {"drive-D image the machine cannot read",
       {"--mount-folder", "share", "--mounted-size", "4M"},
       15,
       "Failed to attach drive D: image: \"share.img\"\n",
       "Failed to attach second HDD image: share.img"},
  };
  // The user the run becomes must reach the program wherever the checkout lies.
  program_ = CopyOfProgram();
  EXPECT_TRUE(testing_support::RunsInChildWithin(60, [&] {
    ASSERT_TRUE(testing_support::DropRootPrivileges(dir_));
    for (const StartUpFailure& c : cases) ExpectFailure(c);
  }));
  EXPECT_TRUE(fs::is_empty(Path("ro")));
}

TEST_F(DisksProgramTest, TheImageGoesBesideTheFolderOrBesideTheHardDiskImage) {
  Write("data/games/readme.txt", "hello");
  Write("data/games/skip/link-target.txt", "x");
  fs::create_symlink("link-target.txt", Path("data/games/skip/link.txt"));
  struct Case {
    const char* name;
    std::vector<std::string> args;
    const char* image;
    uint64_t image_bytes;
    bool synchronised;
  };
  const Case cases[] = {
      {"beside the folder, whose path ends in a separator",
       {"--mount-folder", "data/games/", "--mounted-size", "4M"},
       "data/games.img",
       4194304,
       true},
      {"beside the hard-disk image, at the largest size",
       {"--hdimg", "vm/c.img", "--mount-folder", "data/games", "--mounted-size", "32M"},
       "vm/drive_d.img",
       33554432,
       true},
      {"static",
       {"--mount-folder", "data/games", "--mounted-size", "4M", "--mount-folder-static"},
       "data/games.img",
       4194304,
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto p = Start(c.args, {{"QUARNIX_HDD_SOUNDS_CONFIG", ""}});
    ASSERT_TRUE(WaitForLoop(*p)) << p->Err() << p->Log();
    // The thread names itself once it runs, which on a loaded host may come after the loop.
    if (c.synchronised) {
      EXPECT_TRUE(WaitUntil([&] { return HasThread(p->pid(), "fat-sync"); }, kRunLimit));
    } else {
      EXPECT_FALSE(HasThread(p->pid(), "fat-sync"));
    }
    EndRun(*p);
    const std::string out = p->Out();
    const std::string err = p->Err();
    const std::string log = p->Log();
    EXPECT_EQ(fs::file_size(Path(c.image)), c.image_bytes);
    EXPECT_TRUE(Contains(out, std::string("  Building FAT16 image: \"") + c.image + "\"\n")) << out;
    EXPECT_TRUE(Contains(log, std::string("Attaching drive D: image ") + c.image)) << log;
    EXPECT_TRUE(Contains(err, "  WARNING: skipped during FAT16 build: ")) << err;
    EXPECT_TRUE(Contains(log, "FAT16 build skipped file: ")) << log;
    EXPECT_EQ(Contains(log,
                       "mount-folder-static enabled; drive D: reattach polling and "
                       "background sync disabled"),
              !c.synchronised)
        << log;
    fs::remove(Path(c.image));
  }
  EXPECT_FALSE(fs::exists(Path("data/games/.img")));
  // The missing hard-disk image was created at its default size.
  EXPECT_EQ(fs::file_size(Path("vm/c.img")), 209715200u);
}

// FreeDOS from the floppy with an empty C: and the host folder as D:. A batch file added to a
// copy of the floppy does the typing (the scripted text types no ':' or '>'): it lists D:,
// writes a file there, waits for a file the host adds, lists D: again and writes a last file
// just before the run ends. Nothing in the guest drops DOS's disk buffers: the machine makes
// FreeDOS forget what it read of D: when the image is attached again.
TEST_F(DisksProgramTest, FreeDosSeesTheFolderAsDriveDAndBothSidesStayInStep) {
  if (std::getenv("DISPLAY") == nullptr) GTEST_SKIP() << "no display";
  if (!fs::exists(kFreeDos)) GTEST_SKIP() << "no FreeDOS image at " << kFreeDos;
  if (std::system("command -v mcopy >/dev/null 2>&1") != 0) GTEST_SKIP() << "no mtools";
  fs::copy_file(kFreeDos, Path("freedos.img"));
  fs::permissions(Path("freedos.img"), fs::perms::owner_write, fs::perm_options::add);
  Write(
      "t.bat",
      "DIR D:\r\nECHO from-guest>D:\\NEW.TXT\r\n:W\r\n@IF NOT EXIST D:\\LATER.TXT GOTO W\r\n"
      "DIR D:\r\nECHO last-words>D:\\LAST.TXT\r\nECHO all-done\r\n");
  ASSERT_EQ(std::system(("mcopy -i '" + Path("freedos.img").string() + "' '" +
                         Path("t.bat").string() + "' ::")
                            .c_str()),
            0);
  MakeEmptyHardDisk("c.img", 4 * 1024 * 1024);
  Write("share/host.txt", "from-host");

  const std::vector<std::string> args = {"--width",
                                         "640",
                                         "--height",
                                         "480",
                                         "--scale",
                                         "1",
                                         "--font",
                                         "pixel",
                                         "--target-mhz",
                                         "0",
                                         "--floppy",
                                         "freedos.img",
                                         "--hdimg",
                                         "c.img",
                                         "--without-hdd-sounds",
                                         "--mount-folder",
                                         "share",
                                         "--mounted-size",
                                         "8M"};
  GuiProcess p(kProgram, dir_, args,
               {{"LIBGL_ALWAYS_SOFTWARE", "1"},
                {"SDL_AUDIODRIVER", "dummy"},
                {"QUARNIX_SYNTH_SDL_TEXT", "t\n"},
                {"QUARNIX_SYNTH_SDL_TEXT_AFTER_SEC", "4"}});
  WindowGrabber grabber;
  ASSERT_TRUE(grabber.connected());
  std::string screen;
  const auto screen_shows = [&](const std::string& text) {
    return ScreenComesToShow(p, grabber, text, screen);
  };
  // The guest lists the host's file.
  ASSERT_TRUE(screen_shows("HOST     TXT")) << screen << p.Log();
  // The guest's file reaches the host folder within a few passes of the synchroniser.
  ASSERT_TRUE(WaitUntil([&] { return fs::exists(Path("share/NEW.TXT")); }, 20s))
      << screen << p.Log();
  EXPECT_EQ(ReadFile(Path("share/NEW.TXT")), "from-guest\r\n");
  // A file added on the host reaches the guest once the image is rebuilt and attached again.
  Write("share/later.txt", "added by the host");
  // A link the drive leaves out, pointing at the canary beside the folder: the user is told.
  fs::create_symlink("../canary/notes.txt", Path("share/outside.txt"));
  ASSERT_TRUE(screen_shows("all-done")) << screen << p.Log();
  EXPECT_TRUE(Contains(screen, "LATER    TXT")) << screen;
  EXPECT_TRUE(Contains(p.Log(), "Reattached drive D: after image update drive_d.img")) << p.Log();
  // The run ends at once: the guest's last file reaches the folder on the way out.
  EndRun(p);
  EXPECT_EQ(ReadFile(Path("share/LAST.TXT")), "last-words\r\n");
  EXPECT_EQ(ReadFile(Path("share/host.txt")), "from-host");
  EXPECT_EQ(ReadFile(Path("share/later.txt")), "added by the host");
  EXPECT_TRUE(Contains(p.Err(), "  WARNING: not on drive D: ")) << p.Err();
  EXPECT_TRUE(Contains(p.Err(), "outside.txt")) << p.Err();
  EXPECT_TRUE(Contains(p.Log(), "drive D: file not in step: ")) << p.Log();
}

// A guest program that keeps a file open on D: (A:\LOGGER.COM: 16 KiB blocks, each committed,
// three seconds apart, then the file closed) while the user adds files to the folder. DOS's file
// table holds the file's clusters in the image it opened it on, so a rebuilt image is attached
// only after the close: the guest's file is whole in the image and in the folder, every host file
// is one whole version, and the host's files reach the guest after the close.
TEST_F(DisksProgramTest, AFileTheGuestKeepsOpenOnDriveDHoldsHostChangesUntilItIsClosed) {
  if (!fs::exists(kFreeDos)) GTEST_SKIP() << "no FreeDOS image at " << kFreeDos;
  if (!DosToolsPresent()) GTEST_SKIP() << "no mtools or fsck.fat";
  constexpr int kHostFiles = 8;
  const auto host_name = [](int i) { return "N" + std::to_string(i) + ".DAT"; };
  const auto host_text = [](int i) { return std::string(5000 + 700 * i, static_cast<char>('0' + i)); };
  FreeDosRunning("freedos.img", "A:\\LOGGER.COM D:\\LOG.DAT\n"
                                ":W\n"
                                "IF NOT EXIST D:\\" + host_name(kHostFiles) + " GOTO W\n"
                                "DIR D:\\ >D:\\LIST.TXT\n"
                                "ECHO done>D:\\DONE.TXT\n");
  MakeEmptyHardDisk("c.img", 4 * 1024 * 1024);
  Write("share/host.txt", "from-host");
  auto p = Start({"--floppy", "freedos.img", "--hdimg", "c.img", "--without-hdd-sounds",
                  "--mount-folder", "share", "--mounted-size", "8M"});
  // Once the program has written its first block (it then runs for another 15 seconds or so),
  // the host adds its files, half a second apart.
  ASSERT_TRUE(
      WaitUntil([&] { return PartitionFile("drive_d.img", "LOG.DAT").size() >= 16384; }, 60s))
      << p->Log();
  for (int i = 1; i <= kHostFiles; ++i) {
    Write("share/" + host_name(i), host_text(i));
    std::this_thread::sleep_for(500ms);
  }
  const bool done = WaitUntil([&] { return fs::exists(Path("share/DONE.TXT")); }, 120s);
  EndRun(*p);
  ASSERT_TRUE(done) << p->Log();

  EXPECT_TRUE(Contains(p->Log(), "drive D: host changes wait while the guest holds files open on "
                                 "the drive"))
      << p->Log();
  EXPECT_TRUE(Contains(p->Log(), "Reattached drive D: after image update")) << p->Log();
  EXPECT_TRUE(ReadFile(Path("share/LOG.DAT")) == LoggerFile());
  EXPECT_TRUE(PartitionFile("drive_d.img", "LOG.DAT") == LoggerFile());
  const std::string listing = ReadFile(Path("share/LIST.TXT"));
  for (int i = 1; i <= kHostFiles; ++i) {
    SCOPED_TRACE(host_name(i));
    EXPECT_TRUE(ReadFile(Path("share") / host_name(i)) == host_text(i));
    EXPECT_TRUE(PartitionFile("drive_d.img", host_name(i)) == host_text(i));
    EXPECT_TRUE(Contains(listing, "N" + std::to_string(i) + "       DAT")) << listing;
  }
  EXPECT_EQ(ReadFile(Path("share/host.txt")), "from-host");
  std::string report;
  EXPECT_TRUE(PartitionClean("drive_d.img", report)) << report;
}

// A data logger on D: (A:\SECLOG.COM: 8 KiB appended and committed every second to a file it
// keeps open) never leaves the drive quiet for a second. What it has committed reaches the folder
// within about ten seconds all the same: a run killed (SIGKILL) after a minute leaves every block
// in the folder but those of its last ten seconds, and a run ended with SIGTERM every block. The
// two runs go side by side, each in a folder of its own.
TEST_F(DisksProgramTest, ALoggerThatNeverPausesOnDriveDReachesTheFolderWithinTenSeconds) {
  if (!fs::exists(kFreeDos)) GTEST_SKIP() << "no FreeDOS image at " << kFreeDos;
  if (!DosToolsPresent()) GTEST_SKIP() << "no mtools or fsck.fat";
  constexpr size_t kBlock = 8192;
  FreeDosRunning("freedos.img", "A:\\SECLOG.COM D:\\LOG.DAT\n");
  MakeEmptyHardDisk("c.img", 4 * 1024 * 1024);
  struct Run {
    const char* name;
    int signal;
    std::unique_ptr<GuiProcess> process;
  };
  Run runs[] = {{"kill", SIGKILL, nullptr}, {"term", SIGTERM, nullptr}};
  for (Run& r : runs) {
    Write(std::string(r.name) + "/share/host.txt", "from-host");
    for (const char* file : {"freedos.img", "c.img"})
      fs::copy_file(Path(file), Path(r.name) / file);
    r.process = std::make_unique<GuiProcess>(
        kProgram, Path(r.name),
        std::vector<std::string>{"--offscreen", "--floppy", "freedos.img", "--hdimg", "c.img",
                                 "--without-hdd-sounds", "--mount-folder", "share",
                                 "--mounted-size", "8M"},
        std::vector<std::pair<std::string, std::string>>{{"SDL_AUDIODRIVER", "dummy"}});
  }
  const auto image_log = [&](const Run& r) {
    return PartitionFile(std::string(r.name) + "/drive_d.img", "LOG.DAT");
  };
  for (const Run& r : runs) {
    ASSERT_TRUE(WaitUntil([&] { return image_log(r).size() >= kBlock; }, 90s))
        << r.name << ": " << r.process->Log();
  }
  std::this_thread::sleep_for(60s);
  for (Run& r : runs) {
    SCOPED_TRACE(r.name);
    r.process->Signal(r.signal);
    const std::optional<int> status = r.process->Wait(kRunLimit);
    if (r.signal == SIGTERM) {
      EXPECT_EQ(status, 0) << r.process->Err();
    }
    const std::string log = r.process->Log();
    // Each run's copy of the file in the image holds every block the logger committed.
    const std::string in_image = image_log(r);
    const std::string in_folder = ReadFile(Path(r.name) / "share/LOG.DAT");
    ASSERT_EQ(in_image.size() % kBlock, 0u);
    const size_t blocks = in_image.size() / kBlock;
    EXPECT_GE(blocks, 50u) << log;
    for (size_t n = 0; n < blocks; ++n) {
      ASSERT_TRUE(
          in_image.compare(n * kBlock, kBlock, SecondLoggerBlock(static_cast<uint16_t>(n))) == 0)
          << "block " << n;
    }
    // The folder holds whole blocks as the logger committed them, every one after SIGTERM, all
    // but at most ten seconds' worth after SIGKILL.
    EXPECT_EQ(in_folder.size() % kBlock, 0u);
    EXPECT_TRUE(in_image.compare(0, in_folder.size(), in_folder) == 0);
    const size_t in_folder_blocks = in_folder.size() / kBlock;
    if (r.signal == SIGTERM) {
      EXPECT_EQ(in_folder_blocks, blocks) << log;
    } else {
      EXPECT_GE(in_folder_blocks + 10, blocks) << log;
    }
    EXPECT_FALSE(Contains(log, "has been writing the drive for")) << log;
    EXPECT_EQ(ReadFile(Path(r.name) / "share/host.txt"), "from-host");
  }
}

// The same logger on a drive D of the largest size (32 MiB, over a folder of a few MiB), beside
// the same run idle at DOS's prompt and the same logger on a drive left alone after start-up
// (--mount-folder-static). The synchroniser takes the logger's writes from the machine's copy of
// the drive, and keeping that copy never holds the machine: watched over the control port while
// what the logger commits keeps reaching the folder, its guest clock has no more long stalls than
// the other two runs (the logger's own writes reach the image file at once, and a busy disk makes
// them wait in either logger run).
TEST_F(DisksProgramTest, ALoggerOnTheLargestDriveDStallsTheGuestClockNoLongerThanAnIdleRun) {
  if (!fs::exists(kFreeDos)) GTEST_SKIP() << "no FreeDOS image at " << kFreeDos;
  if (!DosToolsPresent()) GTEST_SKIP() << "no mtools or fsck.fat";
  constexpr size_t kBlock = 8192;
  constexpr auto kWatch = 30s;
  // A stall counts as long when it is this much longer than the idle run's 10th-longest one.
  constexpr auto kLonger = 10ms;
  // Long stalls the synchronised logger may have beyond the most of the two others: now and
  // then its synchroniser's pass takes one of the host's two cores from the guest. A machine
  // held while the drive is copied gives one about every second.
  constexpr size_t kExtraLongStalls = 8;
  FreeDosRunning("logger.img", "A:\\SECLOG.COM D:\\LOG.DAT\n");
  FreeDosRunning("idle.img", "");
  MakeEmptyHardDisk("c.img", 4 * 1024 * 1024);
  std::string data(3 * 1024 * 1024, '\0');
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>((i * 2654435761u) >> 13);
  struct Run {
    const char* name;
    const char* floppy;
    bool static_mount;
    int port = -1;
    std::unique_ptr<GuiProcess> process;
    GuestClockWatch clock;
  };
  Run runs[] = {{"idle", "idle.img", false, -1, nullptr, {}},
                {"static", "logger.img", true, -1, nullptr, {}},
                {"logger", "logger.img", false, -1, nullptr, {}}};
  for (Run& r : runs) {
    Write(std::string(r.name) + "/share/data.bin", data);
    fs::copy_file(Path(r.floppy), Path(r.name) / "freedos.img");
    fs::copy_file(Path("c.img"), Path(r.name) / "c.img");
    r.port = testing_support::FreeLoopbackPort();
    ASSERT_GT(r.port, 0);
    std::vector<std::string> args = {"--offscreen",
                                     "--floppy",
                                     "freedos.img",
                                     "--hdimg",
                                     "c.img",
                                     "--without-hdd-sounds",
                                     "--mount-folder",
                                     "share",
                                     "--mounted-size",
                                     "32M",
                                     "--http-control",
                                     "--http-control-port",
                                     std::to_string(r.port)};
    if (r.static_mount) args.push_back("--mount-folder-static");
    r.process = std::make_unique<GuiProcess>(
        kProgram, Path(r.name), args,
        std::vector<std::pair<std::string, std::string>>{{"SDL_AUDIODRIVER", "dummy"}});
  }
  Run& idle = runs[0];
  Run& fixed = runs[1];
  Run& logger = runs[2];
  // The logger's first blocks have reached the folder through a copy: the drive was never quiet
  // for a second since it started.
  const fs::path folder_log = Path("logger/share/LOG.DAT");
  ASSERT_TRUE(WaitUntil([&] { return fs::exists(folder_log); }, 120s)) << logger.process->Log();
  ASSERT_TRUE(WaitUntil(
      [&] { return PartitionFile("static/drive_d.img", "LOG.DAT").size() >= kBlock; }, 60s))
      << fixed.process->Log();
  ASSERT_TRUE(WaitUntil([&] { return Contains(idle.process->Log(), "renderer backend:"); }, 60s))
      << idle.process->Log();
  const uintmax_t folder_before = fs::file_size(folder_log);
  // The host's other work stalls each run now and then, as it falls: a watch that finds the
  // logger over the bound is made again, three in all at most. A machine held while the drive
  // is copied stalls about every second, in every watch.
  std::string seen;
  bool within = false;
  for (int watch = 1; watch <= 3 && !within; ++watch) {
    std::thread idle_watch([&] { idle.clock = WatchGuestClock(idle.port, kWatch); });
    std::thread fixed_watch([&] { fixed.clock = WatchGuestClock(fixed.port, kWatch); });
    logger.clock = WatchGuestClock(logger.port, kWatch);
    idle_watch.join();
    fixed_watch.join();
    const auto long_from = idle.clock.Stall(9, kWatch) + kLonger;
    seen += "watch " + std::to_string(watch) + ", long: from " +
            std::to_string(long_from.count()) + " ms";
    for (const Run& r : runs) {
      seen += std::string("\n") + r.name + ": " + std::to_string(r.clock.Longer(long_from)) +
              " long, " + r.clock.Text();
    }
    seen += "\n";
    within = logger.clock.Longer(long_from) <=
             std::max(idle.clock.Longer(long_from), fixed.clock.Longer(long_from)) +
                 kExtraLongStalls;
  }
  const uintmax_t folder_after = fs::file_size(folder_log);
  for (Run& r : runs) EndRun(*r.process);

  std::cout << seen;
  for (const Run& r : runs) {
    SCOPED_TRACE(r.name);
    // The guests ran all along, seen by nearly every read.
    EXPECT_GE(r.clock.stalls.size(), 1000u) << seen;
    EXPECT_LE(r.clock.failed_reads, 10u) << seen;
  }
  EXPECT_TRUE(within) << "the logger's run had more long stalls than the other two allow\n"
                      << seen;
  // What the logger committed meanwhile went on reaching the folder.
  EXPECT_GE(folder_after, folder_before + 10 * kBlock) << logger.process->Log();
  EXPECT_EQ(fs::file_size(folder_log) % kBlock, 0u);
}

// ---- the end of a run ----

// Changes of a disk that cannot reach its image file when the run ends (a folder now stands
// at the image's path) are not passed over: the log names the image and the run ends with
// status 17.
TEST_F(DisksProgramTest, AWriteBackThatFailsAtTheEndEndsWithSeventeen) {
  if (std::system("command -v curl >/dev/null 2>&1") != 0) GTEST_SKIP() << "no curl";
  Write("c.img", std::string(2 * kCylinderBytes, '\0'));
  const int port = testing_support::FreeLoopbackPort();
  ASSERT_GT(port, 0);
  auto p = Start({"--hdimg", "c.img", "--http-control", "--http-control-port",
                  std::to_string(port)});
  ASSERT_TRUE(WaitForLoop(*p)) << p->Log() << p->Err();
  // The status code of a POST to the control port.
  const auto post = [&](const std::string& route, const std::string& body) {
    const std::string command = "curl -s -o /dev/null -w '%{http_code}' -X POST --data-binary '" +
                                body + "' 'http://127.0.0.1:" + std::to_string(port) +
                                "/api/v1/" + route + "' > '" + Path("code").string() + "'";
    return std::system(command.c_str()) == 0 ? ReadFile(Path("code")) : "curl failed";
  };
  fs::rename(Path("c.img"), Path("moved.img"));
  fs::create_directories(Path("c.img"));
  EXPECT_EQ(post("gdb/pause", ""), "202");
  EXPECT_EQ(post("hdd/write?offset=1024", "written by the test"), "409")
      << "the write is refused at once";
  p->Signal(SIGTERM);
  EXPECT_EQ(p->Wait(20s), 17) << p->Err();
  EXPECT_TRUE(Contains(p->Log(), "failed to write the guest's changes back to the hard-disk "
                                 "image c.img"))
      << p->Log();
  EXPECT_TRUE(Contains(p->Err(), "c.img")) << p->Err();
  EXPECT_EQ(ReadFile(Path("moved.img")), std::string(2 * kCylinderBytes, '\0'));
}

// FreeDOS copies files of many clusters from A: to D: while nothing touches the folder: the
// guest's own writes are no outside change, so the drive is never attached again under DOS, and
// every copy is whole in the image (checked by mtools and fsck.fat) and in the folder, slow or
// fast.
TEST_F(DisksProgramTest, FreeDosCopiesOfManyClustersReachTheImageAndTheFolderWhole) {
  if (!fs::exists(kFreeDos)) GTEST_SKIP() << "no FreeDOS image at " << kFreeDos;
  if (!DosToolsPresent()) GTEST_SKIP() << "no mtools or fsck.fat";
  const std::map<std::string, std::string> copies = {{"CMD1.COM", "COMMAND.COM"},
                                                     {"KERNEL.SYS", "KERNEL.SYS"},
                                                     {"ALLEYCAT.EXE", "ALLEYCAT.EXE"},
                                                     {"CMD2.COM", "COMMAND.COM"}};
  std::string batch;
  for (const auto& [copy, source] : copies) batch += "COPY A:\\" + source + " D:\\" + copy + "\n";
  batch += "ECHO done>D:\\DONE.TXT\n";
  FreeDosRunning("freedos.img", batch);
  MakeEmptyHardDisk("c.img", 4 * 1024 * 1024);
  struct Case {
    const char* name;
    const char* mhz;
  };
  for (const Case& c : {Case{"1 MHz", "1"}, Case{"uncapped", "0"}}) {
    SCOPED_TRACE(c.name);
    fs::remove_all(Path("share"));
    Write("share/host.txt", "from-host");
    auto p = Start({"--target-mhz", c.mhz, "--floppy", "freedos.img", "--hdimg", "c.img",
                    "--without-hdd-sounds", "--mount-folder", "share", "--mounted-size", "8M"});
    const bool done = WaitUntil([&] { return fs::exists(Path("share/DONE.TXT")); }, 90s);
    EndRun(*p);
    ASSERT_TRUE(done) << p->Log();
    for (const auto& [copy, source] : copies) {
      SCOPED_TRACE(copy);
      const std::string original = FloppyFile(source);
      ASSERT_GT(original.size(), 40000u);
      EXPECT_TRUE(PartitionFile("drive_d.img", copy) == original);
      EXPECT_TRUE(ReadFile(Path("share") / copy) == original);
    }
    std::string report;
    EXPECT_TRUE(PartitionClean("drive_d.img", report)) << report;
    EXPECT_EQ(ReadFile(Path("share/host.txt")), "from-host");
    EXPECT_FALSE(Contains(p->Log(), "Reattached drive D:")) << p->Log();
  }
}

// The README's drive-D command, as it stands there, run in a folder of its own with FreeDOS as
// dos.img: the host adds a file, the guest writes, the host edits a file, the guest writes
// again. With the blank first disk that the command creates, DOS calls the folder C:; with a
// first disk that holds a DOS partition, D:. Under either letter DOS sees each host change once
// the image is attached again, and every host file ends as one whole version.
TEST_F(DisksProgramTest, TheReadmeDriveDSequenceKeepsEveryFileWholeUnderEitherLetter) {
  if (std::getenv("DISPLAY") == nullptr) GTEST_SKIP() << "no display";
  if (!fs::exists(kFreeDos)) GTEST_SKIP() << "no FreeDOS image at " << kFreeDos;
  if (!DosToolsPresent()) GTEST_SKIP() << "no mtools or fsck.fat";
  // The command is the first indented line of the section.
  const std::string readme = ReadFile(fs::path(QUARNIX_SOURCE_DIR) / "README.md");
  const size_t section = readme.find("\n## A host folder as drive D:\n");
  ASSERT_NE(section, std::string::npos);
  const size_t line_at = readme.find("\n    ", section) + 5;
  const std::string command = readme.substr(line_at, readme.find('\n', line_at) - line_at);
  EXPECT_EQ(command,
            "build/bin/quarnix_gui --floppy dos.img --hdimg c.img --mount-folder ~/dosfiles "
            "--mounted-size 16M");
  std::vector<std::string> args;
  std::istringstream words(command);
  for (std::string word; words >> word;) {
    args.push_back(word.rfind("~/", 0) == 0 ? (dir_ / word.substr(2)).string() : word);
  }
  ASSERT_EQ(args.front(), "build/bin/quarnix_gui");
  args.erase(args.begin());
  const std::string guest_copy = FloppyFile("KERNEL.SYS");
  const std::string guest_game = FloppyFile("ALLEYCAT.EXE");

  struct Case {
    const char* name;
    char letter;
    bool partitioned_first_disk;
  };
  for (const Case& c :
       {Case{"blank first disk", 'C', false}, Case{"DOS partition on the first disk", 'D', true}}) {
    SCOPED_TRACE(c.name);
    std::string batch = R"(:W1
IF NOT EXIST X:\ADDED.TXT GOTO W1
ECHO guest-one>X:\GUEST1.TXT
COPY A:\KERNEL.SYS X:\KERNEL.SYS
COPY X:\ADDED.TXT X:\SEEN1.TXT
ECHO step>X:\STEP.TXT
:W2
IF NOT EXIST X:\EDITED.TXT GOTO W2
ECHO guest-two>X:\GUEST2.TXT
COPY A:\ALLEYCAT.EXE X:\ALLEYCAT.EXE
COPY X:\NOTES.TXT X:\SEEN2.TXT
DEL X:\GUEST1.TXT
ECHO done>X:\DONE.TXT
)";
    for (size_t at = batch.find("X:"); at != std::string::npos; at = batch.find("X:", at))
      batch[at] = c.letter;
    FreeDosRunning("dos.img", batch);
    fs::remove_all(Path("dosfiles"));
    fs::remove(Path("c.img"));
    fs::remove(Path("drive_d.img"));
    if (c.partitioned_first_disk) MakeEmptyHardDisk("c.img", 4 * 1024 * 1024);
    const std::string notes1 = "host notes, first version\r\n";
    const std::string notes2 = "host notes, second version, a little longer\r\n";
    const std::string data(20000, 'h');
    Write("dosfiles/notes.txt", notes1);
    Write("dosfiles/data.bin", data);

    GuiProcess p(
        kProgram, dir_, args,
        {{"HOME", dir_.string()}, {"LIBGL_ALWAYS_SOFTWARE", "1"}, {"SDL_AUDIODRIVER", "dummy"}});
    const auto reached = [&](const char* name) {
      return WaitUntil([&] { return fs::exists(Path("dosfiles") / name); }, 90s);
    };
    ASSERT_TRUE(WaitForLoop(p)) << p.Err() << p.Log();
    Write("dosfiles/added.txt", "added by the host");
    ASSERT_TRUE(reached("STEP.TXT")) << p.Log();
    Write("dosfiles/notes.txt", notes2);
    Write("dosfiles/edited.txt", "edited");
    const bool done = reached("DONE.TXT");
    EndRun(p);
    ASSERT_TRUE(done) << p.Log();

    const std::map<std::string, std::string> expected = {{"notes.txt", notes2},
                                                         {"data.bin", data},
                                                         {"added.txt", "added by the host"},
                                                         {"edited.txt", "edited"},
                                                         {"KERNEL.SYS", guest_copy},
                                                         {"SEEN1.TXT", "added by the host"},
                                                         {"STEP.TXT", "step\r\n"},
                                                         {"GUEST2.TXT", "guest-two\r\n"},
                                                         {"ALLEYCAT.EXE", guest_game},
                                                         {"SEEN2.TXT", notes2},
                                                         {"DONE.TXT", "done\r\n"}};
    std::map<std::string, std::string> folder;
    for (const auto& entry : fs::directory_iterator(Path("dosfiles")))
      folder[entry.path().filename().string()] = ReadFile(entry.path());
    for (const auto& [name, contents] : expected) {
      SCOPED_TRACE(name);
      EXPECT_EQ(folder.count(name), 1u);
      EXPECT_TRUE(folder[name] == contents) << folder[name].substr(0, 80);
    }
    EXPECT_EQ(folder.size(), expected.size());  // GUEST1.TXT was deleted in the guest
    std::string report;
    EXPECT_TRUE(PartitionClean("drive_d.img", report)) << report;
    EXPECT_TRUE(Contains(p.Log(), "Reattached drive D: after image update")) << p.Log();
  }
}

// ---- the hard-disk image ----

// A guest that keeps writing its hard disk (its boot sector writes itself to sector 5 at every
// timer tick, 18 times a second, far more often than the 400 ms of the change check) while
// another program renames a new image over the old one: the machine notices at its next check,
// says so in the log, and the guest's writes go to the new file.
TEST_F(DisksProgramTest, AHardDiskImageReplacedWhileTheGuestWritesIsNoticedAndLogged) {
  const uint8_t boot[] = {
      0xFB,              // sti
      0x31, 0xC0,        // xor ax, ax
      0x8E, 0xD8,        // mov ds, ax
      0x8E, 0xC0,        // mov es, ax
      0xBB, 0x00, 0x7C,  // mov bx, 7C00h         ; this sector
      0xB8, 0x01, 0x03,  // write: mov ax, 0301h
      0xB9, 0x05, 0x00,  // mov cx, 0005h         ; cylinder 0, sector 5
      0xBA, 0x80, 0x00,  // mov dx, 0080h
      0xCD, 0x13,        // int 13h
      0xF4,              // hlt                   ; until the next timer tick
      0xEB, 0xF2,        // jmp write
  };
  const std::string first_sector = WriteBootDisk("c.img", boot, sizeof(boot)).substr(0, 512);
  auto p = Start({"--hdimg", "c.img", "--without-hdd-sounds"});
  ASSERT_TRUE(
      WaitUntil([&] { return ReadFile(Path("c.img")).substr(4 * 512, 512) == first_sector; }, 20s))
      << p->Log();
  Write("next.img", std::string(16 * kCylinderBytes, '\0'));
  fs::rename(Path("next.img"), Path("c.img"));
  EXPECT_TRUE(WaitUntil(
      [&] { return Contains(p->Log(), "hard disk 80h: c.img was replaced by another file"); }, 10s))
      << p->Log();
  EXPECT_TRUE(
      WaitUntil([&] { return ReadFile(Path("c.img")).substr(4 * 512, 512) == first_sector; }, 10s));
  EndRun(*p);
}

// Another complete image renamed over c.img while a guest program keeps a file open on C: and
// writes it (A:\LOGGER.COM): until the file is closed the guest's writes go into the image it
// knows, and the new image, switched in after that, keeps every one of its 20 files; DOS's next
// file goes into it whole.
TEST_F(DisksProgramTest, AHardDiskImageReplacedUnderAnOpenFileKeepsTheNewImagesFiles) {
  if (!fs::exists(kFreeDos)) GTEST_SKIP() << "no FreeDOS image at " << kFreeDos;
  if (!DosToolsPresent()) GTEST_SKIP() << "no mtools or fsck.fat";
  constexpr uint64_t kImageBytes = 8 * 1024 * 1024;
  constexpr int kNewFiles = 20;
  const auto new_name = [](int i) { return "P" + std::to_string(i) + ".DAT"; };
  const auto new_text = [](int i) { return std::string(3000 + 1500 * i, static_cast<char>('a' + i)); };
  FreeDosRunning("freedos.img", "A:\\LOGGER.COM C:\\LOG.DAT\nECHO done>C:\\DONE.TXT\n");
  MakeEmptyHardDisk("c.img", kImageBytes);
  for (int i = 1; i <= kNewFiles; ++i) Write("new/" + new_name(i), new_text(i));
  ASSERT_TRUE(virtdisk::CreateFat16Builder()->Build(Path("new"), Path("next.img"), kImageBytes));

  auto p = Start({"--floppy", "freedos.img", "--hdimg", "c.img", "--without-hdd-sounds"});
  // Once the program has written its first block, the new image takes the old one's name.
  ASSERT_TRUE(WaitUntil([&] { return PartitionFile("c.img", "LOG.DAT").size() >= 16384; }, 60s))
      << p->Log();
  fs::rename(Path("next.img"), Path("c.img"));
  const bool done = WaitUntil([&] { return GuestDone("c.img"); }, 90s);
  EndRun(*p);
  ASSERT_TRUE(done) << p->Log();

  const std::string log = p->Log();
  const size_t wait = log.find("hard disk 80h: c.img was replaced by another file; the guest "
                               "keeps using the image it knows while DOS holds 1 file open on it");
  const size_t change = log.find("hard disk 80h: c.img was replaced by another file; the guest "
                                 "now uses the file found there");
  EXPECT_NE(wait, std::string::npos) << log;
  EXPECT_NE(change, std::string::npos) << log;
  EXPECT_LT(wait, change) << log;
  for (int i = 1; i <= kNewFiles; ++i) {
    SCOPED_TRACE(new_name(i));
    EXPECT_TRUE(PartitionFile("c.img", new_name(i)) == new_text(i));
  }
  EXPECT_TRUE(Contains(PartitionFile("c.img", "LOG.DAT"), "not in the image"));
  std::string report;
  EXPECT_TRUE(PartitionClean("c.img", report)) << report;
}

// The bytes of the file that process `pid` holds open under `path` after another file took that
// name, its own being gone ("c.img (deleted)"); empty when it holds none.
std::string UnnamedFileHeldAs(pid_t pid, const fs::path& path) {
  std::error_code ec;
  for (const auto& fd : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
    if (fs::read_symlink(fd.path(), ec).string() == path.string() + " (deleted)")
      return ReadFile(fd.path());
  }
  return "";
}

struct DisksProgramTest::LaidOutOtherwise {
  const char* name;
  const char* tool;        // puts new.img at c.img
  const char* change;      // what the log says of c.img
  bool same_layout_first;  // other.img, of C:'s layout, renamed over c.img before
  bool restart;            // Machine > Restart, else the run ends
};

// FreeDOS at its prompt in the window with a 200 MiB c.img as C:; another FAT16 disk of 100 MiB
// with 20 files of its own (half the clusters' size) is put at c.img by `c.tool`, after a disk of
// C:'s own layout (200 MiB, other files) was renamed over it and switched in when
// `c.same_layout_first`. The DOS running made C: of the partition table and boot sector it read
// at its start and keeps them, whatever was switched in since: the new disk, laid out otherwise,
// is not switched in, and the log says so once, and that a reset switches it in; after mv, that
// what the guest writes now goes into the replaced file, which has no name any more. The user's
// `echo two> c:\two.txt` then goes into the disk DOS knows (the unnamed file after mv, which the
// emulator still holds; memory after cp), never into the new disk, which stays as it was put
// there: mtools reads its 20 files whole and fsck.fat finds it clean. Machine > Restart switches
// it in, saying how many sectors went into the unnamed file: DOS starts again on it, DIR lists
// its files, and the same command writes TWO.TXT into it by its own layout, fsck.fat finding it
// clean after the run. A run ended instead (SIGTERM) ends with status 0 and says how many went
// into no file.
void DisksProgramTest::PutADiskLaidOutOtherwise(const LaidOutOtherwise& c) {
  constexpr uint64_t kDiskBytes = 200 * 1024 * 1024;
  constexpr int kNewFiles = 20;
  const auto new_name = [](int i) { return "P" + std::to_string(i) + ".DAT"; };
  const auto new_text = [](int i) {
    return std::string(3000 + 1500 * i, static_cast<char>('a' + i));
  };
  for (int i = 1; i <= kNewFiles; ++i) Write("new/" + new_name(i), new_text(i));
  Write("other/OTHER.TXT", "another disk of C:'s layout");
  SCOPED_TRACE(c.name);
  const bool renamed = std::string(c.tool) == "mv";
  for (const char* name : {"c.img", "new.img", "other.img", "unnamed.img", "freedos.img"})
    fs::remove(Path(name));
  MakeEmptyHardDisk("c.img", kDiskBytes);
  ASSERT_TRUE(virtdisk::CreateFat16Builder()->Build(Path("new"), Path("new.img"), kDiskBytes / 2));
  if (c.same_layout_first) {
    ASSERT_TRUE(
        virtdisk::CreateFat16Builder()->Build(Path("other"), Path("other.img"), kDiskBytes));
  }
  const std::string put_there = ReadFile(Path("new.img"));
  fs::copy_file(kFreeDos, Path("freedos.img"));
  fs::permissions(Path("freedos.img"), fs::perms::owner_write, fs::perm_options::add);
  fs::remove(Path("quarnix_gui.log"));
  GuiProcess p(
      kProgram, dir_,
      {"--width", "640", "--height", "480", "--scale", "1", "--font", "pixel", "--target-mhz", "0",
       "--floppy", "freedos.img", "--hdimg", "c.img", "--without-hdd-sounds"},
      {{"LIBGL_ALWAYS_SOFTWARE", "1"}, {"SDL_AUDIODRIVER", "dummy"}});
  WindowGrabber grabber;
  ASSERT_TRUE(grabber.connected());
  std::string screen;
  ASSERT_TRUE(ScreenComesToShow(p, grabber, "A:\\>", screen)) << screen << p.Log();
  const unsigned long window = grabber.window();
  // What the guest's screen shows now, for a wait that failed.
  const auto shown = [&] {
    return "the screen shows:\n" +
           JoinRows(GuestRows(p, grabber).value_or(std::vector<std::string>())) + "\n";
  };
  const std::string switched_in =
      std::string("hard disk 80h: c.img ") + c.change + "; the guest now uses the file found there";
  if (c.same_layout_first) {
    ASSERT_TRUE(TypeLine(p, grabber, window, "echo one> c:\\one.txt"));
    ASSERT_TRUE(TypeLine(p, grabber, window, "dir c: > a:\\dir0.txt"));
    ASSERT_TRUE(
        WaitUntil([&] { return Contains(FloppyFileOf("DIR0.TXT"), "bytes free"); }, kRunLimit))
        << shown() << p.Log();
    fs::rename(Path("other.img"), Path("c.img"));
    ASSERT_TRUE(WaitUntil([&] { return Contains(p.Log(), switched_in); }, 20s)) << p.Log();
  }
  ASSERT_TRUE(Shell(std::string(c.tool) + " '" + Path("new.img").string() + "' '" +
                    Path("c.img").string() + "'"));
  const std::string told =
      std::string("hard disk 80h: c.img ") + c.change +
      "; the file found there is laid out otherwise than the disk the guest knows (other "
      "partitions, or other parameters of their file systems), which a running DOS cannot "
      "take: the guest keeps using the image it knows, nothing it writes goes into the file "
      "found there, and a reset of the machine switches that file in" +
      (renamed ? "; what the guest writes from now on goes into the replaced file, which no "
                 "longer has a name: it will be in no file"
               : "");
  EXPECT_TRUE(WaitUntil([&] { return Contains(p.Log(), told); }, 20s)) << p.Log();
  // A file copied in place is taken for settled a second after its last change.
  std::this_thread::sleep_for(1500ms);

  // A:\DIR1.TXT, written last, says the guest is done (the floppy's writes reach its file at
  // once).
  ASSERT_TRUE(TypeLine(p, grabber, window, "echo two> c:\\two.txt"));
  ASSERT_TRUE(TypeLine(p, grabber, window, "dir c: > a:\\dir1.txt"));
  EXPECT_TRUE(
      WaitUntil([&] { return Contains(FloppyFileOf("DIR1.TXT"), "bytes free"); }, kRunLimit))
      << shown() << p.Log();
  EXPECT_TRUE(ReadFile(Path("c.img")) == put_there) << "the guest wrote into the disk put there";
  for (int i = 1; i <= kNewFiles; ++i) {
    SCOPED_TRACE(new_name(i));
    EXPECT_TRUE(PartitionFile("c.img", new_name(i)) == new_text(i));
  }
  std::string report;
  EXPECT_TRUE(PartitionClean("c.img", report)) << report;
  EXPECT_EQ(Contains(p.Log(), switched_in), c.same_layout_first) << p.Log();
  if (renamed) {
    // The only file that holds TWO.TXT: the one the emulator keeps open, which no name reaches.
    Write("unnamed.img", UnnamedFileHeldAs(p.pid(), Path("c.img")));
    EXPECT_EQ(PartitionFile("unnamed.img", "TWO.TXT"), "two\r\n");
  }
  const std::string into_no_file =
      " sectors the guest wrote after the change went into the replaced file, which no longer "
      "has a name, and are lost";
  if (!c.restart) {
    p.Signal(SIGTERM);
    EXPECT_EQ(p.Wait(kRunLimit), 0) << p.Err();
    const std::string log = p.Log();
    EXPECT_TRUE(Contains(log, into_no_file)) << log;
    EXPECT_TRUE(ReadFile(Path("c.img")) == put_there);
    return;
  }

  ASSERT_TRUE(RestartFromTheMenu(p, window)) << p.Log();
  EXPECT_TRUE(WaitUntil(
      [&] {
        const std::string log = p.Log();
        const size_t at = log.rfind(switched_in);
        return at != std::string::npos &&
               (!renamed || log.find(into_no_file, at) != std::string::npos);
      },
      20s))
      << p.Log();
  // The new start's prompt, not one left on the screen from before: the line typed last before
  // the restart, a DIR into the floppy, is the last to scroll away.
  ASSERT_TRUE(ScreenComesToShow(p, grabber, "A:\\>", screen, "a:\\dir")) << screen << p.Log();
  ASSERT_TRUE(TypeLine(p, grabber, window, "echo two> c:\\two.txt"));
  ASSERT_TRUE(TypeLine(p, grabber, window, "dir c: > a:\\dir2.txt"));
  EXPECT_TRUE(
      WaitUntil([&] { return Contains(FloppyFileOf("DIR2.TXT"), "bytes free"); }, kRunLimit))
      << shown() << p.Log();
  // What the user saw, for a listing without the file.
  ScreenShows(p, grabber, "A:\\>", screen);
  p.Signal(SIGTERM);
  EXPECT_EQ(p.Wait(kRunLimit), 0) << p.Err();

  const std::string listed = FloppyFileOf("DIR2.TXT");
  EXPECT_TRUE(Contains(listed, "P1       DAT")) << listed;
  EXPECT_TRUE(Contains(listed, "TWO      TXT")) << listed << screen;
  for (int i = 1; i <= kNewFiles; ++i) {
    SCOPED_TRACE(new_name(i));
    EXPECT_TRUE(PartitionFile("c.img", new_name(i)) == new_text(i));
  }
  EXPECT_EQ(PartitionFile("c.img", "TWO.TXT"), "two\r\n");
  EXPECT_TRUE(PartitionClean("c.img", report)) << report;
  const std::string log = p.Log();
  EXPECT_EQ(log.find("laid out otherwise"), log.rfind("laid out otherwise")) << "told twice";
}

TEST_F(DisksProgramTest, ADiskLaidOutOtherwiseIsTakenAtTheResetAndNeverWrittenByTheOldLayout) {
  if (const std::string missing = MissingForDosInTheWindow(); !missing.empty())
    GTEST_SKIP() << missing;
  for (const LaidOutOtherwise& c :
       {LaidOutOtherwise{"renamed over", "mv", "was replaced by another file", false, true},
        LaidOutOtherwise{"copied over in place", "cp", "was changed by another program", false,
                         true}}) {
    PutADiskLaidOutOtherwise(c);
  }
}

// The same after a disk of C:'s layout was renamed over c.img and switched in, which had the
// guest read nothing anew; and with the run ended before a reset.
TEST_F(DisksProgramTest,
       ADiskLaidOutOtherwiseWaitsAfterOneOfTheSameLayoutAndARunEndedTellsItsLostWrites) {
  if (const std::string missing = MissingForDosInTheWindow(); !missing.empty())
    GTEST_SKIP() << missing;
  for (const LaidOutOtherwise& c :
       {LaidOutOtherwise{"renamed over after a disk of the same layout was switched in", "mv",
                         "was replaced by another file", true, true},
        LaidOutOtherwise{"renamed over, the run ended", "mv", "was replaced by another file", false,
                         false}}) {
    PutADiskLaidOutOtherwise(c);
  }
}

// FreeDOS writes 90 small files on C: in a batch while another program writes into the image
// file itself, on a host whose disk is kept busy by a writer that syncs (so that each of the
// machine's syncs takes long) and whose processors are busy: another 16 MiB disk of 20 files
// copied over it with one dd, or one entry of the first FAT sector marked used with one pwrite.
// However the other program's write falls against the machine's writes and syncs, the machine
// notices it from what the file holds, says so in the log, and writes nothing of the disk the
// guest knew over it: the copied disk keeps its 20 files and fsck.fat finds it clean, and the
// host's FAT entry is still there after the run. Each case runs twice.
TEST_F(DisksProgramTest, AnotherProgramsWriteIntoTheHardDiskImageOnABusyHostIsNeverOverwritten) {
  if (!fs::exists(kFreeDos)) GTEST_SKIP() << "no FreeDOS image at " << kFreeDos;
  if (!DosToolsPresent() || std::system("command -v dd >/dev/null 2>&1") != 0)
    GTEST_SKIP() << "no mtools, fsck.fat or dd";
  constexpr uint64_t kImageBytes = 16 * 1024 * 1024;
  constexpr int kGuestFiles = 90;
  constexpr int kNewFiles = 20;
  constexpr uint32_t kMarkedCluster = 200;
  const auto new_name = [](int i) { return "P" + std::to_string(i) + ".DAT"; };
  const auto new_text = [](int i) {
    return std::string(2000 + 900 * i, static_cast<char>('a' + i));
  };
  std::string batch;
  for (int i = 1; i <= kGuestFiles; ++i)
    batch += "ECHO file " + std::to_string(i) + ">C:\\F" + std::to_string(i) + ".TXT\n";
  batch += "ECHO done>C:\\DONE.TXT\n";
  FreeDosRunning("freedos.img", batch);
  for (int i = 1; i <= kNewFiles; ++i) Write("new/" + new_name(i), new_text(i));
  ASSERT_TRUE(virtdisk::CreateFat16Builder()->Build(Path("new"), Path("other.img"), kImageBytes));

  enum class HostWrite { kDiskCopied, kFatEntryMarked };
  struct Case {
    const char* name;
    HostWrite write;
  };
  const Case cases[] = {
      {"another disk copied over it with one dd", HostWrite::kDiskCopied},
      {"a free cluster marked used in the first FAT sector with one pwrite",
       HostWrite::kFatEntryMarked},
  };
  for (const Case& c : cases) {
    for (int run = 1; run <= 2; ++run) {
      SCOPED_TRACE(std::string(c.name) + ", run " + std::to_string(run));
      fs::remove(Path("c.img"));
      MakeEmptyHardDisk("c.img", kImageBytes);
      // Where the FAT entry lies in the file: the first FAT follows the partition's reserved
      // sectors.
      const std::string disk = ReadFile(Path("c.img"));
      const uint64_t partition = PartitionOffset(Path("c.img"));
      const uint16_t reserved =
          static_cast<uint16_t>(static_cast<uint8_t>(disk[partition + 14]) |
                                static_cast<uint8_t>(disk[partition + 15]) << 8);
      const uint64_t entry_at = partition + uint64_t{reserved} * 512 + kMarkedCluster * 2;
      const auto fat_entry = [&] {
        const std::string bytes = ReadFile(Path("c.img")).substr(entry_at, 2);
        return static_cast<uint16_t>(static_cast<uint8_t>(bytes[0]) | static_cast<uint8_t>(bytes[1])
                                                                          << 8);
      };
      ASSERT_EQ(fat_entry(), 0) << "the cluster is not free";

      BusyHost busy(Path("busy.bin"), 1);
      auto p = Start({"--floppy", "freedos.img", "--hdimg", "c.img", "--without-hdd-sounds"});
      ASSERT_TRUE(WaitUntil([&] { return PartitionFile("c.img", "F8.TXT") == "file 8\r\n"; }, 90s))
          << p->Log();
      if (c.write == HostWrite::kDiskCopied) {
        std::string out;
        ASSERT_TRUE(Shell("dd if='" + Path("other.img").string() + "' of='" +
                              Path("c.img").string() + "' bs=16M conv=notrunc,fsync",
                          &out))
            << out;
      } else {
        const int fd = ::open(Path("c.img").c_str(), O_WRONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        const uint8_t used[2] = {0xFF, 0xFF};
        EXPECT_EQ(::pwrite(fd, used, 2, static_cast<off_t>(entry_at)), 2);
        ::close(fd);
      }
      // The FAT edit leaves the two FATs differing for good.
      const bool done = WaitUntil(
          [&] {
            return c.write == HostWrite::kDiskCopied
                       ? GuestDone("c.img")
                       : PartitionFile("c.img", "DONE.TXT") == "done\r\n";
          },
          120s);
      EndRun(*p);
      ASSERT_TRUE(done) << p->Log();

      EXPECT_TRUE(Contains(p->Log(), "hard disk 80h: c.img was changed by another program"))
          << p->Log();
      if (c.write == HostWrite::kDiskCopied) {
        for (int i = 1; i <= kNewFiles; ++i) {
          SCOPED_TRACE(new_name(i));
          EXPECT_TRUE(PartitionFile("c.img", new_name(i)) == new_text(i));
        }
        std::string report;
        EXPECT_TRUE(PartitionClean("c.img", report)) << report;
      } else {
        EXPECT_EQ(fat_entry(), 0xFFFF);
      }
    }
  }
}

// A touch of the image file changes no byte of it: FreeDOS writing into a file it keeps open on
// C: (A:\LOGGER.COM), or a batch writing 90 small files there, while the host touches c.img
// again and again (touch, and touch -r with another file's time) loses nothing. Every byte the
// guest wrote is in the image after the run, fsck.fat finds it clean, and the log never says the
// file was changed by another program.
TEST_F(DisksProgramTest, TouchesOfTheHardDiskImageLoseNothingTheGuestWrites) {
  if (!fs::exists(kFreeDos)) GTEST_SKIP() << "no FreeDOS image at " << kFreeDos;
  if (!DosToolsPresent() || std::system("command -v touch >/dev/null 2>&1") != 0)
    GTEST_SKIP() << "no mtools, fsck.fat or touch";
  constexpr int kGuestFiles = 90;
  const auto guest_text = [](int i) { return "file " + std::to_string(i) + "\r\n"; };
  std::string small_files;
  for (int i = 1; i <= kGuestFiles; ++i)
    small_files += "ECHO file " + std::to_string(i) + ">C:\\F" + std::to_string(i) + ".TXT\n";
  struct Case {
    const char* name;
    std::string batch;
    const char* started;  // a file in the image once the guest writes
  };
  const Case cases[] = {
      {"a program writing into a file it holds open", "A:\\LOGGER.COM C:\\LOG.DAT\n", "LOG.DAT"},
      {"a batch writing small files", small_files, "F3.TXT"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FreeDosRunning("freedos.img", c.batch + "ECHO done>C:\\DONE.TXT\n");
    fs::remove(Path("c.img"));
    MakeEmptyHardDisk("c.img", 8 * 1024 * 1024);
    auto p = Start({"--floppy", "freedos.img", "--hdimg", "c.img", "--without-hdd-sounds"});
    ASSERT_TRUE(WaitUntil(
        [&] {
          return !PartitionFile("c.img", c.started).empty() &&
                 !Contains(PartitionFile("c.img", c.started), "not in the image");
        },
        90s))
        << p->Log();
    int touches = 0;
    const bool done = WaitUntil(
        [&] {
          const std::string command = touches++ % 2 == 0
                                          ? "touch '" + Path("c.img").string() + "'"
                                          : "touch -r '" + Path("freedos.img").string() + "' '" +
                                                Path("c.img").string() + "'";
          EXPECT_TRUE(Shell(command));
          std::this_thread::sleep_for(300ms);
          return GuestDone("c.img");
        },
        120s);
    EndRun(*p);
    ASSERT_TRUE(done) << p->Log();
    EXPECT_GE(touches, 3);
    EXPECT_FALSE(Contains(p->Log(), "changed by another program")) << p->Log();
    if (c.batch == small_files) {
      for (int i = 1; i <= kGuestFiles; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(PartitionFile("c.img", "F" + std::to_string(i) + ".TXT"), guest_text(i));
      }
    } else {
      EXPECT_TRUE(PartitionFile("c.img", "LOG.DAT") == LoggerFile());
    }
    std::string report;
    EXPECT_TRUE(PartitionClean("c.img", report)) << report;
  }
}

// Another program copying `bytes` (which must outlive it) over the file at `path` in place, as
// cp does on a slow disk: the file cut (or made, when there is none) when the constructor
// returns, then written from its start a MiB every `period`, standing still for `pause` before the
// MiB at `pause_after` (at once by default, after the cut).
class SlowCopyInPlace {
 public:
  SlowCopyInPlace(const fs::path& path, const std::string& bytes, std::chrono::milliseconds period,
                  std::chrono::milliseconds pause = 0ms, size_t pause_after = 0) {
    std::atomic<bool> cut{false};
    thread_ = std::thread([&cut, path, &bytes, period, pause, pause_after, this] {
      const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
      cut = true;
      if (fd < 0) return;
      for (size_t at = 0; at < bytes.size() && !stop_; at += 1 << 20) {
        if (at == pause_after) std::this_thread::sleep_for(pause);
        const size_t n = std::min<size_t>(1 << 20, bytes.size() - at);
        if (::pwrite(fd, bytes.data() + at, n, static_cast<off_t>(at)) < 0) break;
        std::this_thread::sleep_for(period);
      }
      ::close(fd);
    });
    while (!cut) std::this_thread::yield();
  }
  ~SlowCopyInPlace() { Stop(); }
  // Waits for the copy to be done.
  void Finish() {
    if (thread_.joinable()) thread_.join();
  }
  // Leaves it where it is.
  void Stop() {
    stop_ = true;
    Finish();
  }

 private:
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// What the log says when another program changed c.img and the guest's writes were kept from it:
// never true of a file that holds the disk the guest knows.
bool AlarmsTheUser(const std::string& log) {
  for (const char* alarm :
       {"another disk", "replaced by another file", "was changed by another program",
        "stay in memory", "dropped", "switched in", "is empty"}) {
    if (Contains(log, alarm)) return true;
  }
  return false;
}

// The log's line for a copy of `image` (on BIOS disk `unit`, "80h") put back and brought up to
// date with the guest's later writes, up to the count.
std::string BroughtUpToDate(const std::string& unit, const std::string& image) {
  return "hard disk " + unit + ": " + image +
         " held the disk the guest knows as it stood before some of the guest's latest writes (a "
         "copy put back): it was brought up to date, ";
}

// The disk the guest knows arriving again at c.img while FreeDOS writes on C:, or once its batch
// is done, and the run going on or ending at once. A copy of c.img taken once the guest is under
// way is put back: copied back in place with cp and the run ended 0.3 s later, put in place by a
// rename (cp and mv, and a copy with its times kept, as rsync -a renames its temporary file over
// the target) under a program that writes two files it keeps open or under a batch of small files,
// or put back either way once a batch of 90 files is done and DOS idles at its prompt, the run
// ended right after (SIGTERM at once). Nothing the guest wrote is lost: every file it was told was
// written is whole in c.img, fsck.fat finds it clean, and the log never says that c.img was
// changed by another program, holds another disk or was replaced, nor anything of writes kept
// from it. A copy that lacks the guest's later writes is brought up to date, and the log says so.
TEST_F(DisksProgramTest, TheDiskTheGuestKnowsArrivingAgainLosesNothingTheGuestWrote) {
  if (!fs::exists(kFreeDos)) GTEST_SKIP() << "no FreeDOS image at " << kFreeDos;
  if (!DosToolsPresent()) GTEST_SKIP() << "no mtools or fsck.fat";
  const std::string c_img = Path("c.img").string();
  const std::string snap = Path("snap.img").string();
  const std::string hidden = Path(".c.img.tmp").string();
  const std::string copy_back = "cp '" + snap + "' '" + c_img + "'";
  const std::string rename_over = "mv '" + snap + "' '" + c_img + "'";
  enum class When {
    kEndSoonAfter,  // while the guest writes, SIGTERM 0.3 s after it
    kRunOn,         // while the guest writes, and the run goes on
    kBatchDone,     // once the guest is done and idle, SIGTERM at once
  };
  struct Case {
    const char* name;
    bool two_open_files;   // TWOLOG.COM instead of a batch of small files
    std::string put_back;  // the shell command that puts snap.img in place again
    When when;
  };
  const Case cases[] = {
      {"a copy copied back in place, the run ended at once", false, copy_back, When::kEndSoonAfter},
      {"a copy renamed over it under two open files", true, rename_over, When::kRunOn},
      {"a copy with its times kept renamed over it under two open files", true,
       "cp -p '" + snap + "' '" + hidden + "' && mv '" + hidden + "' '" + c_img + "'",
       When::kRunOn},
      {"a copy renamed over it under a batch of small files", false, rename_over, When::kRunOn},
      {"a copy from early in the batch copied back in place once DOS idles, the run ended at once",
       false, copy_back, When::kBatchDone},
      {"a copy from early in the batch renamed over it once DOS idles, the run ended at once",
       false, rename_over, When::kBatchDone},
  };
  constexpr int kFiles = 300;
  constexpr int kDoneFiles = 90;
  const std::string two_files = "A:\\TWOLOG.COM\nECHO done>C:\\DONE.TXT\n";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FreeDosRunning("freedos.img",
                   c.two_open_files ? two_files
                   : c.when == When::kBatchDone
                       ? AcknowledgedFilesBatch(kDoneFiles) + "ECHO done>C:\\DONE.TXT\n"
                       : AcknowledgedFilesBatch(kFiles));
    fs::remove(Path("c.img"));
    MakeEmptyHardDisk("c.img", 64 * 1024 * 1024);
    auto p = Start({"--floppy", "freedos.img", "--hdimg", "c.img", "--without-hdd-sounds"});
    // Once the guest is under way: the first block of each file, or eight small files.
    ASSERT_TRUE(WaitUntil(
        [&] {
          return c.two_open_files ? PartitionFile("c.img", "TWO.DAT").size() >= 16384
                                  : Acknowledged("freedos.img").size() >= 8;
        },
        90s))
        << p->Log();
    const size_t before = Acknowledged("freedos.img").size();
    std::string out;
    ASSERT_TRUE(Shell("cp '" + c_img + "' '" + snap + "'", &out)) << out;
    if (c.when == When::kBatchDone) {
      ASSERT_TRUE(WaitUntil([&] { return GuestDone("c.img"); }, 120s)) << p->Log();
      std::this_thread::sleep_for(1s);  // DOS back at its prompt
    }
    ASSERT_TRUE(Shell(c.put_back, &out)) << out;
    if (c.when == When::kEndSoonAfter) {
      std::this_thread::sleep_for(300ms);
    } else if (c.when == When::kRunOn && c.two_open_files) {
      EXPECT_TRUE(WaitUntil([&] { return GuestDone("c.img"); }, 90s)) << p->Log();
    } else if (c.when == When::kRunOn) {
      EXPECT_TRUE(WaitUntil([&] { return Acknowledged("freedos.img").size() >= before + 20; }, 90s))
          << p->Log();
    }
    EndRun(*p);

    const std::string log = p->Log();
    EXPECT_FALSE(AlarmsTheUser(log)) << log;
    if (c.two_open_files) {
      EXPECT_TRUE(PartitionFile("c.img", "ONE.DAT") ==
                  std::string(16384, 'A') + std::string(16384, 'B') + std::string(16384, 'C'));
      EXPECT_TRUE(PartitionFile("c.img", "TWO.DAT") ==
                  std::string(16384, 'a') + std::string(16384, 'b') + std::string(16384, 'c'));
      std::string report;
      EXPECT_TRUE(PartitionClean("c.img", report)) << report;
    } else if (c.when == When::kBatchDone) {
      EXPECT_TRUE(Contains(log, BroughtUpToDate("80h", "c.img"))) << log;
      ExpectAcknowledgedFilesWhole("c.img", "freedos.img", kDoneFiles);
    } else {
      ExpectAcknowledgedFilesWhole("c.img", "freedos.img", before + 1);
    }
  }
}

// The same disk copied back over c.img in place slowly while FreeDOS writes small files on C:, as
// the run ends: a snapshot taken a moment before, the file cut, then 1 MiB every 60 ms (after
// nothing for 1.5 s, as on a busy disk, in one case); SIGTERM 0.5 s after the cut. While the file
// holds the beginning of the disk and no more there is no verdict, and the end waits for it once,
// about five seconds at most. A copy done within that wait takes the guest's writes: the run ends
// with status 0 and every file the guest was told was written is whole. One still being written
// when the wait is over leaves them undecided: the write-back fails, the run ends with status 17,
// and the log says what is not in the file. Neither run says the file holds another disk or that
// writes are dropped.
TEST_F(DisksProgramTest, TheSameDiskCopiedBackSlowlyAsTheRunEndsIsWaitedForOnce) {
  if (!fs::exists(kFreeDos)) GTEST_SKIP() << "no FreeDOS image at " << kFreeDos;
  if (!DosToolsPresent()) GTEST_SKIP() << "no mtools or fsck.fat";
  struct Case {
    const char* name;
    uint64_t image_bytes;
    std::chrono::milliseconds pause;  // between the cut and the first byte written
    bool copied_within_the_wait;
  };
  const Case cases[] = {
      {"a copy that pauses after the cut, done within the end's wait", 16 * 1024 * 1024, 1500ms,
       true},
      {"a copy longer than the end's wait", 200 * 1024 * 1024, 0ms, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FreeDosRunning("freedos.img", AcknowledgedFilesBatch(300));
    fs::remove(Path("c.img"));
    MakeEmptyHardDisk("c.img", c.image_bytes);
    auto p = Start({"--floppy", "freedos.img", "--hdimg", "c.img", "--without-hdd-sounds"});
    ASSERT_TRUE(WaitUntil([&] { return Acknowledged("freedos.img").size() >= 8; }, 90s))
        << p->Log();
    const std::string snapshot = ReadFile(Path("c.img"));
    std::this_thread::sleep_for(300ms);
    SlowCopyInPlace copy(Path("c.img"), snapshot, 60ms, c.pause);
    std::this_thread::sleep_for(500ms);
    const auto signalled = std::chrono::steady_clock::now();
    p->Signal(SIGTERM);
    const std::optional<int> status = p->Wait(kRunLimit);
    const auto ending = std::chrono::steady_clock::now() - signalled;
    if (c.copied_within_the_wait) {
      copy.Finish();
    } else {
      copy.Stop();
    }

    const std::string log = p->Log();
    EXPECT_LT(ending, 8s) << "waited more than once";
    EXPECT_FALSE(AlarmsTheUser(log)) << log;
    if (c.copied_within_the_wait) {
      EXPECT_EQ(status, 0) << p->Err();
      ExpectAcknowledgedFilesWhole("c.img", "freedos.img", 8);
    } else {
      EXPECT_EQ(status, 17) << p->Err();
      EXPECT_TRUE(Contains(log,
                           "failed to write the guest's changes back to the hard-disk image "
                           "c.img: the image file is still being changed by another program"))
          << log;
      EXPECT_TRUE(Contains(log,
                           "hard disk 80h: c.img was still being changed by another program "
                           "when the run ended"))
          << log;
    }
  }
}

// The same disk copied back over c.img in place slowly as the run ends, longer than the end's
// wait (cut, then 1 MiB every 60 or 120 ms; SIGTERM 0.5 s after the cut), while nothing the
// guest wrote is missing from it: FreeDOS never wrote C: (200 MiB), or wrote its one file there
// long before. The run ends with status 0, the log says only that c.img was still being changed,
// and the finished copy holds the guest's file.
TEST_F(DisksProgramTest, ASlowCopyAsTheRunEndsFailsNothingWhenTheGuestsWritesAreInTheFile) {
  if (!fs::exists(kFreeDos)) GTEST_SKIP() << "no FreeDOS image at " << kFreeDos;
  if (!DosToolsPresent()) GTEST_SKIP() << "no mtools or fsck.fat";
  struct Case {
    const char* name;
    uint64_t image_bytes;
    bool guest_writes_a_file;
    std::chrono::milliseconds period;  // between two MiB of the copy
  };
  const Case cases[] = {
      {"C: never written by the guest", 200 * 1024 * 1024, false, 60ms},
      {"the guest's one file long since on C:", 64 * 1024 * 1024, true, 120ms},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FreeDosRunning("freedos.img",
                   std::string(c.guest_writes_a_file ? "ECHO one>C:\\ONE.TXT\n" : "") +
                       "ECHO ready>A:\\READY.TXT\n");
    fs::remove(Path("c.img"));
    MakeEmptyHardDisk("c.img", c.image_bytes);
    const int port = testing_support::FreeLoopbackPort();
    ASSERT_GT(port, 0);
    auto p = Start({"--floppy", "freedos.img", "--hdimg", "c.img", "--without-hdd-sounds",
                    "--http-control", "--http-control-port", std::to_string(port)});
    ASSERT_TRUE(GuestGetsThere(port, *p, [&] {
      return Shell("mtype -i '" + Path("freedos.img").string() + "' ::READY.TXT");
    }));
    std::this_thread::sleep_for(1s);
    const std::string snapshot = ReadFile(Path("c.img"));
    SlowCopyInPlace copy(Path("c.img"), snapshot, c.period);
    std::this_thread::sleep_for(500ms);
    p->Signal(SIGTERM);
    const std::optional<int> status = p->Wait(kRunLimit);
    copy.Finish();

    const std::string log = p->Log();
    EXPECT_EQ(status, 0) << p->Err() << log;
    EXPECT_FALSE(Contains(log, "failed to write")) << log;
    EXPECT_TRUE(Contains(log,
                         "hard disk 80h: c.img was still being changed by another program when "
                         "the run ended\n"))
        << log;
    EXPECT_FALSE(AlarmsTheUser(log)) << log;
    EXPECT_TRUE(ReadFile(Path("c.img")) == snapshot);
    if (c.guest_writes_a_file) {
      EXPECT_EQ(PartitionFile("c.img", "ONE.TXT"), "one\r\n");
    }
    std::string report;
    EXPECT_TRUE(PartitionClean("c.img", report)) << report;
  }
}

// While FreeDOS writes small files on C:, c.img is emptied in place, or half copied over (a copy
// stopped half way), as the run ends, and a whole copy of c.img taken a moment before is renamed
// over it once the end is waiting for the file (1 s and 2.5 s after SIGTERM). The end sees it at
// once and brings it up to date with what the guest wrote since: the run ends with status 0 well
// within the end's five seconds, the log says the copy was brought up to date, and every file the
// guest was told was written is whole in c.img.
TEST_F(DisksProgramTest, ACopyRenamedOverTheImageWhileTheEndWaitsIsBroughtUpToDate) {
  if (!fs::exists(kFreeDos)) GTEST_SKIP() << "no FreeDOS image at " << kFreeDos;
  if (!DosToolsPresent()) GTEST_SKIP() << "no mtools or fsck.fat";
  struct Case {
    const char* name;
    bool half_copied;  // else emptied
    std::chrono::milliseconds renamed_after;
  };
  const Case cases[] = {
      {"emptied, the copy renamed over it 1 s into the end", false, 1000ms},
      {"half copied, the copy renamed over it 2.5 s into the end", true, 2500ms},
  };
  constexpr uint64_t kImageBytes = 64 * 1024 * 1024;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FreeDosRunning("freedos.img", AcknowledgedFilesBatch(300));
    fs::remove(Path("c.img"));
    MakeEmptyHardDisk("c.img", kImageBytes);
    auto p = Start({"--floppy", "freedos.img", "--hdimg", "c.img", "--without-hdd-sounds"});
    ASSERT_TRUE(WaitUntil([&] { return Acknowledged("freedos.img").size() >= 8; }, 90s))
        << p->Log();
    const size_t before = Acknowledged("freedos.img").size();
    std::string out;
    ASSERT_TRUE(
        Shell("cp '" + Path("c.img").string() + "' '" + Path("snap.img").string() + "'", &out))
        << out;
    std::this_thread::sleep_for(300ms);
    fs::resize_file(Path("c.img"), 0);
    if (c.half_copied) {
      const std::string snapshot = ReadFile(Path("snap.img"));
      std::fstream(Path("c.img"), std::ios::in | std::ios::out | std::ios::binary)
          .write(snapshot.data(), static_cast<std::streamsize>(kImageBytes / 2));
    }
    // The guest writes into the emptied file, which the copy lacks: the file after the next one
    // acknowledged is begun after this count. A busy host can hold the guest still for longer
    // than a fixed pause.
    const size_t at_the_cut = Acknowledged("freedos.img").size();
    ASSERT_TRUE(
        WaitUntil([&] { return Acknowledged("freedos.img").size() >= at_the_cut + 2; }, 90s))
        << p->Log();
    const auto signalled = std::chrono::steady_clock::now();
    p->Signal(SIGTERM);
    std::this_thread::sleep_for(c.renamed_after);
    fs::rename(Path("snap.img"), Path("c.img"));
    const std::optional<int> status = p->Wait(kRunLimit);
    const auto ending = std::chrono::steady_clock::now() - signalled;

    const std::string log = p->Log();
    EXPECT_EQ(status, 0) << p->Err() << log;
    EXPECT_LT(ending, c.renamed_after + 2s) << "waited on after the copy was there";
    EXPECT_TRUE(Contains(log, BroughtUpToDate("80h", "c.img"))) << log;
    EXPECT_FALSE(Contains(log, "failed to write")) << log;
    EXPECT_FALSE(AlarmsTheUser(log)) << log;
    ExpectAcknowledgedFilesWhole("c.img", "freedos.img", before + 1);
  }
}

// c.img emptied in place while FreeDOS writes small files on C: (their writes wait in memory), the
// run ended, and a whole copy of the 500 MiB disk taken before (not in the host's page cache)
// renamed over it so late in the end's wait (4.9 s after the signal) that it may not be read to
// its end within it. The guest's writes wait for that copy's comparison as they waited for the
// emptied file: either it is read in time and takes them (status 0, every file the guest was told
// was written whole in c.img), or the run ends with status 17 and the log says that c.img could
// not be compared within the end's five seconds and how many of the guest's writes are not in
// it. Never that they were kept from another disk and dropped.
TEST_F(DisksProgramTest, WritesWaitingForACopyRenamedInLateInTheEndsWaitAreNeverSaidDropped) {
  if (!fs::exists(kFreeDos)) GTEST_SKIP() << "no FreeDOS image at " << kFreeDos;
  if (!DosToolsPresent()) GTEST_SKIP() << "no mtools or fsck.fat";
  FreeDosRunning("freedos.img", AcknowledgedFilesBatch(300));
  MakeEmptyHardDisk("c.img", 500 * 1024 * 1024);
  auto p = Start({"--floppy", "freedos.img", "--hdimg", "c.img", "--without-hdd-sounds"});
  ASSERT_TRUE(WaitUntil([&] { return Acknowledged("freedos.img").size() >= 8; }, 120s)) << p->Log();
  std::string out;
  ASSERT_TRUE(
      Shell("cp '" + Path("c.img").string() + "' '" + Path("snap.img").string() + "'", &out))
      << out;
  // Out of the page cache: the comparison reads it from the disk.
  {
    const int fd = ::open(Path("snap.img").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ::fsync(fd);
    ::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
    ::close(fd);
  }
  fs::resize_file(Path("c.img"), 0);
  const size_t emptied_at = Acknowledged("freedos.img").size();
  ASSERT_TRUE(WaitUntil([&] { return Acknowledged("freedos.img").size() >= emptied_at + 3; }, 90s))
      << p->Log();
  p->Signal(SIGTERM);
  std::this_thread::sleep_for(4900ms);
  fs::rename(Path("snap.img"), Path("c.img"));
  const std::optional<int> status = p->Wait(kRunLimit);

  const std::string log = p->Log();
  EXPECT_FALSE(Contains(log, "which holds another disk")) << log;
  if (status == 17) {
    EXPECT_TRUE(Contains(log,
                         "failed to write the guest's changes back to the hard-disk image c.img: "
                         "the image file could not be compared with the disk the guest knows "
                         "within the end's five seconds: "))
        << log;
    EXPECT_TRUE(Contains(log, " sectors the guest wrote are not in it")) << log;
  } else {
    EXPECT_EQ(status, 0) << p->Err() << log;
    ExpectAcknowledgedFilesWhole("c.img", "freedos.img", emptied_at + 3);
  }
}

// The image put back as the run ends by writing a copy of the disk anew in its place (rm, then a
// cp that takes more than a second) rather than by renaming it over c.img, while FreeDOS writes
// small files on C:: the end waits for the new file and compares it as it grows, as it compares a
// copy renamed in, and a file shorter than the disk in which no byte differs has no verdict
// however long the copy stands still (1.2 s or 1.6 s in the end's wait, as on a busy disk). Put
// back after a copy taken a moment before, the guest's later files are brought up to date in it;
// put back after c.img was cut short (the guest's writes since waiting in memory), those writes go
// into it. Either way the run ends as it does for a renamed copy: status 0, every file the guest
// was told was written whole in c.img, fsck.fat clean, and never a word of another disk.
TEST_F(DisksProgramTest, ACopyWrittenAnewInThePlaceOfTheImageAsTheRunEndsEndsAsARenamedOne) {
  if (!fs::exists(kFreeDos)) GTEST_SKIP() << "no FreeDOS image at " << kFreeDos;
  if (!DosToolsPresent()) GTEST_SKIP() << "no mtools or fsck.fat";
  struct Case {
    const char* name;
    bool renamed;                     // else removed and written anew
    bool cut_first;                   // to 8 MiB, while the guest writes, before it is put back
    std::chrono::milliseconds pause;  // of the copy, half way
  };
  const Case cases[] = {
      {"a copy renamed over it", true, false, 0ms},
      {"removed, a copy written anew in its place", false, false, 0ms},
      {"cut short, removed, a copy written anew that stands still 1.2 s", false, true, 1200ms},
      {"cut short, removed, a copy written anew that stands still 1.6 s", false, true, 1600ms},
  };
  constexpr uint64_t kImageBytes = 64 * 1024 * 1024;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FreeDosRunning("freedos.img", AcknowledgedFilesBatch(300));
    fs::remove(Path("c.img"));
    MakeEmptyHardDisk("c.img", kImageBytes);
    auto p = Start({"--floppy", "freedos.img", "--hdimg", "c.img", "--without-hdd-sounds"});
    ASSERT_TRUE(WaitUntil([&] { return Acknowledged("freedos.img").size() >= 8; }, 90s))
        << p->Log();
    const std::string snapshot = ReadFile(Path("c.img"));
    Write("snap.img", snapshot);
    if (c.cut_first) fs::resize_file(Path("c.img"), 8 * 1024 * 1024);
    const size_t before = Acknowledged("freedos.img").size();
    ASSERT_TRUE(WaitUntil([&] { return Acknowledged("freedos.img").size() >= before + 3; }, 90s))
        << p->Log();
    std::optional<SlowCopyInPlace> copy;
    if (c.renamed) {
      fs::rename(Path("snap.img"), Path("c.img"));
    } else {
      fs::remove(Path("c.img"));
      copy.emplace(Path("c.img"), snapshot, 20ms, c.pause, kImageBytes / 2);
    }
    std::this_thread::sleep_for(500ms);
    p->Signal(SIGTERM);
    const std::optional<int> status = p->Wait(kRunLimit);
    if (copy) copy->Finish();

    // The guest's writes in the moment between rm and cp, when no file has the name, fail (the
    // guest is told, and DOS tries again); the end's write-back does not.
    const std::string log = p->Log();
    EXPECT_EQ(status, 0) << p->Err() << log;
    EXPECT_FALSE(Contains(log, "failed to write the guest's changes back")) << log;
    EXPECT_FALSE(Contains(log, "another disk")) << log;
    if (!c.cut_first) {
      EXPECT_TRUE(Contains(log, BroughtUpToDate("80h", "c.img"))) << log;
    }
    ExpectAcknowledgedFilesWhole("c.img", "freedos.img", before + 3);
  }
}

// c.img cut to half in place and left so while FreeDOS writes small files on C: (a cp stopped
// half way, a full host disk); the batch goes on to its end, its writes waiting in memory, and
// DOS idles at its prompt. While the file is cut short the control port's file routes say so
// (409, "holds only the beginning of the disk"). Then another disk of another size, with a file
// of its own, is renamed over c.img: the file routes read it; the guest, whose DOS cannot take a
// disk laid out otherwise, keeps the disk it knows until a reset (the log says so), its writes
// since the cut are dropped as the run ends (said too), and the run ends with status 0. The new
// disk keeps its file, and fsck.fat finds it clean.
TEST_F(DisksProgramTest, AnImageLeftCutShortThenReplacedByAnotherDiskEndsTheWait) {
  if (!fs::exists(kFreeDos)) GTEST_SKIP() << "no FreeDOS image at " << kFreeDos;
  if (!DosToolsPresent()) GTEST_SKIP() << "no mtools or fsck.fat";
  constexpr int kFiles = 40;
  FreeDosRunning("freedos.img", AcknowledgedFilesBatch(kFiles));
  MakeEmptyHardDisk("c.img", 64 * 1024 * 1024);
  Write("other/OWN.TXT", "the other disk's own file");
  ASSERT_TRUE(
      virtdisk::CreateFat16Builder()->Build(Path("other"), Path("other.img"), 16 * 1024 * 1024));
  const int port = testing_support::FreeLoopbackPort();
  ASSERT_GT(port, 0);
  auto p = Start({"--floppy", "freedos.img", "--hdimg", "c.img", "--without-hdd-sounds",
                  "--http-control", "--http-control-port", std::to_string(port)});
  ASSERT_TRUE(WaitUntil([&] { return Acknowledged("freedos.img").size() >= 8; }, 90s)) << p->Log();
  fs::resize_file(Path("c.img"), 32 * 1024 * 1024);
  ASSERT_TRUE(WaitUntil([&] { return Acknowledged("freedos.img").size() >= kFiles; }, 90s))
      << p->Log();
  httplib::Client client("127.0.0.1", port);
  client.set_read_timeout(30, 0);
  const auto list = [&] { return client.Get("/api/v1/hdd/fs/list?drive=0&path=/"); };
  // Once it has stood still for three seconds.
  std::string said;
  EXPECT_TRUE(WaitUntil(
      [&] {
        const httplib::Result r = list();
        said = r ? std::to_string(r->status) + " " + r->body : "no reply";
        return Contains(said, "409 ") &&
               Contains(said,
                        "the image file holds only the beginning of the disk (its first "
                        "33554432 of 67108864 bytes)");
      },
      20s))
      << said;

  fs::rename(Path("other.img"), Path("c.img"));
  EXPECT_TRUE(WaitUntil(
      [&] {
        const httplib::Result r = list();
        return r && r->status == 200 && Contains(r->body, "OWN.TXT");
      },
      20s))
      << p->Log();
  EXPECT_TRUE(WaitUntil(
      [&] {
        return Contains(p->Log(),
                        "hard disk 80h: c.img was replaced by another file; the file found there "
                        "is laid out otherwise than the disk the guest knows");
      },
      20s))
      << p->Log();
  EndRun(*p);

  const std::string log = p->Log();
  EXPECT_FALSE(Contains(log, "now uses the file found there")) << log;
  EXPECT_TRUE(Contains(log, "which holds another disk, and are dropped")) << log;
  EXPECT_FALSE(Contains(log, "failed to write")) << log;
  EXPECT_FALSE(Contains(log, "being changed")) << log;
  EXPECT_EQ(PartitionFile("c.img", "OWN.TXT"), "the other disk's own file");
  std::string report;
  EXPECT_TRUE(PartitionClean("c.img", report)) << report;
}

// FreeDOS writes small files on D: (a second image); a copy of d.img taken early in the batch is
// put back over it as the run ends, while c.img is being copied over slowly, longer than the end's
// wait: renamed back over d.img just before the end once the batch is done, or renamed over it a
// second into the end's wait after d.img was emptied in place while the batch went on (the
// guest's writes since waiting in memory). The end looks at D: before it waits for C:, and at
// both on every round of its wait: the copy is brought up to date (the log says so for hard disk
// 81h) and every file the guest was told was written is whole in d.img; the run ends with status
// 0 (nothing of the guest's is missing from c.img), within one wait.
TEST_F(DisksProgramTest, TheEndLooksAtTheSecondDiskBeforeTheFirstUsesItsWaitAndOnEveryRound) {
  if (!fs::exists(kFreeDos)) GTEST_SKIP() << "no FreeDOS image at " << kFreeDos;
  if (!DosToolsPresent()) GTEST_SKIP() << "no mtools or fsck.fat";
  struct Case {
    const char* name;
    bool emptied;  // while the batch goes on, and the copy renamed over it a second into the end
  };
  const Case cases[] = {
      {"renamed back just before the end", false},
      {"emptied, the copy renamed over it a second into the end's wait", true},
  };
  constexpr int kFiles = 30;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FreeDosRunning("freedos.img", AcknowledgedFilesBatch(kFiles, 'D') +
                                      "ECHO done>D:\\DONE.TXT\nECHO done>A:\\DONE.TXT\n");
    fs::remove(Path("c.img"));
    fs::remove(Path("d.img"));
    MakeEmptyHardDisk("c.img", 100 * 1024 * 1024);
    MakeEmptyHardDisk("d.img", 64 * 1024 * 1024);
    auto p = Start({"--floppy", "freedos.img", "--hdimg", "c.img", "--second-hdimg", "d.img",
                    "--without-hdd-sounds"});
    ASSERT_TRUE(WaitUntil([&] { return Acknowledged("freedos.img").size() >= 8; }, 90s))
        << p->Log();
    std::string out;
    ASSERT_TRUE(
        Shell("cp '" + Path("d.img").string() + "' '" + Path("snap.img").string() + "'", &out))
        << out;
    if (c.emptied) {
      const size_t before = Acknowledged("freedos.img").size();
      ASSERT_TRUE(WaitUntil([&] { return Acknowledged("freedos.img").size() >= before + 3; }, 90s))
          << p->Log();
      fs::resize_file(Path("d.img"), 0);
    }
    ASSERT_TRUE(WaitUntil(
        [&] { return Shell("mtype -i '" + Path("freedos.img").string() + "' ::DONE.TXT"); }, 90s))
        << p->Log();
    std::this_thread::sleep_for(1s);  // DOS back at its prompt
    const std::string first = ReadFile(Path("c.img"));
    SlowCopyInPlace copy(Path("c.img"), first, 60ms);
    std::this_thread::sleep_for(300ms);
    if (!c.emptied) fs::rename(Path("snap.img"), Path("d.img"));
    const auto signalled = std::chrono::steady_clock::now();
    p->Signal(SIGTERM);
    if (c.emptied) {
      std::this_thread::sleep_for(1s);
      fs::rename(Path("snap.img"), Path("d.img"));
    }
    const std::optional<int> status = p->Wait(kRunLimit);
    const auto ending = std::chrono::steady_clock::now() - signalled;
    copy.Finish();

    const std::string log = p->Log();
    EXPECT_EQ(status, 0) << p->Err() << log;
    EXPECT_LT(ending, 8s) << "waited more than once";
    EXPECT_TRUE(Contains(log, BroughtUpToDate("81h", "d.img"))) << log;
    EXPECT_FALSE(Contains(log, "failed to write")) << log;
    EXPECT_FALSE(AlarmsTheUser(log)) << log;
    ExpectAcknowledgedFilesWhole("d.img", "freedos.img", kFiles);
    EXPECT_TRUE(ReadFile(Path("c.img")) == first);
  }
}

// A program that sets c.img's time every 50 ms without changing a byte (a touch loop, a tool
// that polls and restores times) while FreeDOS writes small files on a 500 MiB C:, whose
// comparison takes longer than that: the guest's writes still reach the file within a few
// seconds, and when the run ends, still touched, every file the guest was told was written is
// whole in c.img, fsck.fat finds it clean, and the log never says c.img was changed by another
// program.
TEST_F(DisksProgramTest, AFileTimeThatKeepsMovingKeepsNothingTheGuestWritesFromTheImage) {
  if (!fs::exists(kFreeDos)) GTEST_SKIP() << "no FreeDOS image at " << kFreeDos;
  if (!DosToolsPresent()) GTEST_SKIP() << "no mtools or fsck.fat";
  constexpr int kFiles = 300;
  FreeDosRunning("freedos.img", AcknowledgedFilesBatch(kFiles));
  MakeEmptyHardDisk("c.img", 500 * 1024 * 1024);
  auto p = Start({"--floppy", "freedos.img", "--hdimg", "c.img", "--without-hdd-sounds"});
  ASSERT_TRUE(WaitUntil([&] { return Acknowledged("freedos.img").size() >= 5; }, 120s)) << p->Log();
  std::atomic<bool> stop{false};
  std::thread toucher([&] {
    const auto limit = std::chrono::steady_clock::now() + 5min;
    while (!stop && std::chrono::steady_clock::now() < limit) {
      const timespec now[2] = {{0, UTIME_NOW}, {0, UTIME_NOW}};
      ::utimensat(AT_FDCWD, Path("c.img").c_str(), now, 0);
      std::this_thread::sleep_for(50ms);
    }
  });
  // Three times: a file acknowledged now is in the image a few seconds later (at most ten on a
  // loaded host).
  for (int round = 0; round < 3; ++round) {
    std::this_thread::sleep_for(1s);
    const std::vector<int> acknowledged = Acknowledged("freedos.img");
    ASSERT_FALSE(acknowledged.empty());
    const std::string name = "F" + std::to_string(acknowledged.back()) + ".TXT";
    EXPECT_TRUE(WaitUntil(
        [&] {
          return PartitionFile("c.img", name) == "file " + std::to_string(acknowledged.back()) +
                                                    "\r\n";
        },
        10s))
        << name << "\n"
        << p->Log();
  }
  const size_t before_end = Acknowledged("freedos.img").size();
  EndRun(*p);
  stop = true;
  toucher.join();
  EXPECT_FALSE(Contains(p->Log(), "changed by another program")) << p->Log();
  ExpectAcknowledgedFilesWhole("c.img", "freedos.img", before_end);
}

// ---- the emulation configuration file ----

TEST_F(DisksProgramTest, TheEmulationConfigurationSetsTheHardDisksTiming) {
  Write("emu.json",
        "{\n  \"latency_ms\": 2.5,\n  \"transfer_kbps\": 4096,\n  \"full_stroke_ms\": 28,\n"
        "  \"jitter_full_stroke_pct\": 10\n}\n");
  const std::string applied =
      "applied emu config hdd latency_ms=2.5 transfer_kbps=4096 full_stroke_ms=28 jitter_pct=10 "
      "path=";
  struct Case {
    const char* name;
    std::vector<std::string> args;
    const char* variable;  // QUARNIX_EMU_CONFIG; empty: unset
    std::string log;
    const char* err;
  };
  const Case cases[] = {
      {"from the option", {"--emu-config", "emu.json"}, "", applied + "emu.json", ""},
      {"from the environment", {}, "emu.json", applied + "emu.json", ""},
      {"the option before the environment",
       {"--emu-config", "emu.json"},
       "none.json",
       applied + "emu.json",
       ""},
      {"neither",
       {},
       "",
       "applied emu config hdd latency_ms=0 transfer_kbps=0 full_stroke_ms=0 jitter_pct=0 "
       "path=<defaults>",
       ""},
      {"a file that is not there",
       {"--emu-config", "none.json"},
       "",
       "applied emu config hdd latency_ms=0 transfer_kbps=0 full_stroke_ms=0 jitter_pct=0 "
       "path=none.json",
       "Warning: could not open emulation config: none.json\n"},
      {"a file larger than allowed",
       {"--emu-config", "big.json"},
       "",
       "applied emu config hdd latency_ms=0 transfer_kbps=0 full_stroke_ms=0 jitter_pct=0 "
       "path=big.json",
       "Warning: emulation config big.json is 2097152 bytes, larger than the 1 MiB (1048576 "
       "bytes) allowed; not read\n"},
  };
  Write("big.json", "{\n  \"latency_ms\": 2.5\n}\n");
  fs::resize_file(Path("big.json"), 2 * 1024 * 1024);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto p = Start(c.args, {{"QUARNIX_EMU_CONFIG", c.variable}});
    ASSERT_TRUE(WaitForLoop(*p)) << p->Err() << p->Log();
    EndRun(*p);
    EXPECT_TRUE(Contains(p->Log(), c.log)) << p->Log();
    EXPECT_TRUE(Contains(p->Err(), c.err)) << p->Err();
  }
}

// ---- the hard disk's start-up and its sounds ----

// The hard-disk sounds as SDL's disk audio driver records the device's output: 32-bit float
// mono samples at 48,000 per second.
class DiskSoundTest : public DisksProgramTest {
 protected:
  static constexpr int kRate = 48000;

  void SetUp() override {
    DisksProgramTest::SetUp();
    // A hard disk whose boot sector reads five sectors, three cylinders apart, five timer ticks
    // (0.27 s) from each other, then halts. Halted, the processor's time runs at the pace of
    // the host's.
    const uint8_t boot[] = {
        0xFB,                    // sti
        0x31, 0xC0,              // xor ax, ax
        0x8E, 0xD8,              // mov ds, ax
        0x8E, 0xC0,              // mov es, ax
        0xBB, 0x00, 0x80,        // mov bx, 8000h
        0x31, 0xED,              // xor bp, bp            ; cylinder
        0xBE, 0x05, 0x00,        // mov si, 5
        0xB8, 0x01, 0x02,        // read: mov ax, 0201h
        0x89, 0xE9,              // mov cx, bp
        0x86, 0xE9,              // xchg cl, ch
        0xB1, 0x01,              // mov cl, 1
        0xBA, 0x80, 0x00,        // mov dx, 0080h
        0xCD, 0x13,              // int 13h
        0x83, 0xC5, 0x03,        // add bp, 3
        0xA1, 0x6C, 0x04,        // mov ax, [046Ch]       ; timer ticks
        0x05, 0x05, 0x00,        // add ax, 5
        0xF4,                    // wait: hlt             ; until the next interrupt
        0x39, 0x06, 0x6C, 0x04,  // cmp [046Ch], ax
        0x75, 0xF9,              // jne wait
        0x4E,                    // dec si
        0x75, 0xDF,              // jnz read
        0xF4,                    // halt: hlt
        0xEB, 0xFD,              // jmp halt
    };
    WriteBootDisk("c.img", boot, sizeof(boot));
  }
  // The stored switch of the settings dialog.
  void StoreSoundSwitch(bool on) const {
    Write("settings.json", std::string("{\"audio\": {\"hdd_sounds_enabled\": ") +
                               (on ? "true" : "false") + ", \"hdd_sounds_volume\": 1.0}}\n");
  }
  // Runs until the log holds `until` (and `extra_ms` more), recording the sound.
  std::vector<float> Record(const std::vector<std::string>& args, const std::string& until,
                            std::chrono::milliseconds extra, std::string* log = nullptr) {
    auto p = Launch(args, {{"SDL_AUDIODRIVER", "disk"},
                           {"SDL_DISKAUDIOFILE", Path("sound.raw").string()},
                           {"QUARNIX_HDD_SOUNDS_CONFIG", ""}});
    EXPECT_TRUE(WaitUntil([&] { return Contains(p->Log(), until); }, 20s)) << p->Log() << p->Err();
    if (extra.count() > 0) std::this_thread::sleep_for(extra);
    EndRun(*p);
    if (log != nullptr) *log = p->Log();
    const std::string bytes = ReadFile(Path("sound.raw"));
    std::vector<float> samples(bytes.size() / 4);
    std::memcpy(samples.data(), bytes.data(), samples.size() * 4);
    return samples;
  }
  // Stretches of sound separated by at least 0.1 s of near silence.
  static size_t Bursts(const std::vector<float>& s) {
    constexpr size_t kWindow = kRate / 100;
    size_t bursts = 0;
    size_t quiet = 10;  // windows since the last sound
    for (size_t begin = 0; begin + kWindow <= s.size(); begin += kWindow) {
      double peak = 0;
      for (size_t i = begin; i < begin + kWindow; ++i)
        peak = std::max(peak, std::fabs(double{s[i]}));
      if (peak > 1e-3) {
        bursts += quiet >= 10;
        quiet = 0;
      } else {
        ++quiet;
      }
    }
    return bursts;
  }
  static double Rms(const std::vector<float>& s, double from_s, double to_s) {
    const size_t begin = std::min(s.size(), static_cast<size_t>(from_s * kRate));
    const size_t end = std::min(s.size(), static_cast<size_t>(to_s * kRate));
    double sum = 0;
    for (size_t i = begin; i < end; ++i) sum += double{s[i]} * s[i];
    return end > begin ? std::sqrt(sum / (end - begin)) : 0;
  }
};

TEST_F(DiskSoundTest, TheGuestWaitsForSpinUpAndSeekTestWhileTheClicksPlay) {
  StoreSoundSwitch(true);
  Write("profile.json", "{\"spinup\": {\"duration_sec\": 0.3, \"seektest_duration_sec\": 1.5}}");
  auto p = Start({"--hdimg", "c.img", "--hdd-sounds-config", "profile.json"},
                 {{"QUARNIX_HDD_SOUNDS_CONFIG", ""}});
  ASSERT_TRUE(WaitForLoop(*p)) << p->Err() << p->Log();
  EXPECT_TRUE(Contains(p->Log(), "waiting for HDD spinup/seek-test to complete...")) << p->Log();
  EXPECT_TRUE(Contains(p->Log(), "machine reset done (POST active, boot waiting for HDD ready)"));
  // The seek test runs for 1.5 s after 0.3 s of spin-up: the clicks' thread plays meanwhile.
  EXPECT_TRUE(WaitUntil([&] { return HasThread(p->pid(), "hdd-audio"); }, 2s));
  ASSERT_TRUE(WaitUntil([&] { return Contains(p->Log(), "] HDD ready"); }, 10s)) << p->Log();
  EXPECT_TRUE(Contains(p->Log(), "hdd_startup.update: PollHardDiskReady returned true"));
  EXPECT_TRUE(WaitUntil([&] { return !HasThread(p->pid(), "hdd-audio"); }, 1s));
  EndRun(*p);
}

TEST_F(DiskSoundTest, SpinUpAtStartClicksWhenTheGuestReadsAndSilenceWhileSwitchedOff) {
  // The built-in profile from the build tree's data folder: the motor spins up at once.
  StoreSoundSwitch(true);
  std::string log;
  const std::vector<float> spinup =
      Record({"--offscreen", "--hdimg", "c.img"}, "HDD sounds enabled", 1200ms, &log);
  EXPECT_TRUE(Contains(log, "data/hdd_sounds/default_profile.json")) << log;
  EXPECT_TRUE(Contains(log, "loaded_defaults=1")) << log;
  EXPECT_TRUE(Contains(log, "HDD sounds enabled freq=48000 channels=1 samples=2048")) << log;
  ASSERT_GE(spinup.size(), static_cast<size_t>(kRate));
  EXPECT_GT(Rms(spinup, 0.2, 1.0), 0.003);

  // A silent motor and no seek test: the only sound is the click of each sector the guest
  // reads, none before the disk is ready and its boot sector runs.
  Write("profile.json",
        "{\"spinup\": {\"gain\": 0, \"duration_sec\": 0.5, \"seektest_duration_sec\": 0}}");
  const std::vector<float> clicks =
      Record({"--offscreen", "--hdimg", "c.img", "--hdd-sounds-config", "profile.json"},
             "HDD ready", 2500ms, &log);
  ASSERT_GE(clicks.size(), static_cast<size_t>(2 * kRate));
  EXPECT_LT(Rms(clicks, 0, 0.2), 1e-6);
  // One click per read; a busy host may merge two.
  EXPECT_GE(Bursts(clicks), 3u);
  EXPECT_LE(Bursts(clicks), 5u);

  // The switch stored off: the device plays silence from the start, spin-up included.
  StoreSoundSwitch(false);
  const std::vector<float> off =
      Record({"--offscreen", "--hdimg", "c.img"}, "HDD sounds enabled", 1200ms);
  EXPECT_EQ(Rms(off, 0, off.size() / double{kRate}), 0.0);
  // --with-hdd-sounds at launch turns the switch on and stores it.
  const std::vector<float> on = Record({"--offscreen", "--hdimg", "c.img", "--with-hdd-sounds"},
                                       "HDD sounds enabled", 1200ms);
  EXPECT_GT(Rms(on, 0.2, 1.0), 0.003);
  EXPECT_TRUE(Contains(ReadFile(Path("settings.json")), "\"hdd_sounds_enabled\": true"))
      << ReadFile(Path("settings.json"));
}

}  // namespace
}  // namespace quarnix::launcher::testing
