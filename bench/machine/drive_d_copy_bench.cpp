// What a DOS call costs the emulation thread while drive D is a synchronised host folder of the
// largest size (32 MiB) and the guest writes it: before each call the guest has written one
// sector of the drive (a logger's commit), and the call's start is a moment at which DOS holds
// none of the drive's sectors unwritten, at which the machine brings its copy of the drive up to
// date for the folder synchroniser. Timed: the DOS call alone (one INT 21h through
// Machine::RunTicks), not the write before it. A second case times the call while nothing was
// written since the last one.
//
// Run: build/bench/machine/drive_d_copy_bench [--benchmark_filter=...]
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "machine/machine.h"
#include "tests/support/dos_drive_tables.h"

namespace {

namespace fs = std::filesystem;
using quarnix::machine::Machine;
using Tables = quarnix::testing_support::DosDriveTables;

constexpr uint64_t kDriveBytes = 32 * 1024 * 1024;
constexpr uint32_t kCodeAt = 0x1000;
constexpr uint32_t kIretAt = 0x0500;

// A machine whose DOS (drive tables only) has D: on the second hard disk, a 32 MiB image there,
// and an INT 21h at 0000:1000 whose vector leads to an IRET; in a private working folder.
class DriveDMachine {
 public:
  DriveDMachine()
      : dir_(fs::temp_directory_path() /
             ("quarnix_drive_d_copy_bench_" + std::to_string(getpid()))) {
    fs::create_directories(dir_);
    old_cwd_ = fs::current_path();
    fs::current_path(dir_);
    std::ofstream(dir_ / "d.img", std::ios::binary).flush();
    fs::resize_file(dir_ / "d.img", kDriveBytes);
    // Built in the folder: the machine reads and writes its CMOS state file there.
    machine_ = std::make_unique<Machine>(1024 * 1024, 256 * 1024);
    machine_->Reset();
    const auto poke = [this](uint32_t a, const std::vector<uint8_t>& bytes) {
      machine_->WriteMemory(a, bytes);
    };
    Tables::Build(poke, {0, 1, 0x80, 0x81, 0});
    Tables::AddBuffers(poke, {{3, 3, Tables::kClean}, {2, 2, Tables::kClean}});
    poke(0x21 * 4, {kIretAt & 0xFF, kIretAt >> 8, 0, 0});
    poke(kIretAt, {0xCF});        // iret
    poke(kCodeAt, {0xCD, 0x21});  // int 21h
    ok_ = machine_->AttachSecondHardDiskImage((dir_ / "d.img").string(), false) &&
          machine_->KeepCleanSecondDiskCopy() != nullptr;
  }
  ~DriveDMachine() {
    machine_.reset();
    fs::current_path(old_cwd_);
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  bool ok() const { return ok_; }

  // The guest's write of sector `n` of the drive, as INT 13h writes it: at once into the file.
  bool GuestWrite(uint64_t n) {
    std::string error;
    return machine_->WriteHardDiskBytes(1, (n % (kDriveBytes / 512)) * 512,
                                        std::vector<uint8_t>(512, static_cast<uint8_t>(n)), error);
  }
  // The front end's look, every 500 ms while the synchroniser wants copies.
  void FrontEndLook() { machine_->SecondDiskCopyWaits(); }
  // One DOS call: the INT 21h at 0000:1000.
  void DosCall() {
    machine_->SetRegister(quarnix::machine::kRegCs, 0);
    machine_->SetRegister(quarnix::machine::kRegIp, kCodeAt);
    machine_->RunTicks(1);
  }

 private:
  fs::path dir_;
  fs::path old_cwd_;
  std::unique_ptr<Machine> machine_;
  bool ok_ = false;
};

void BM_DosCallAfterAWriteOnDriveD(benchmark::State& state) {
  DriveDMachine m;
  if (!m.ok()) {
    state.SkipWithError("drive D image not attached");
    return;
  }
  uint64_t n = 100;
  for (auto _ : state) {
    state.PauseTiming();
    const bool written = m.GuestWrite(++n);
    m.FrontEndLook();
    state.ResumeTiming();
    if (!written) {
      state.SkipWithError("guest write failed");
      break;
    }
    m.DosCall();
  }
}
BENCHMARK(BM_DosCallAfterAWriteOnDriveD)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_DosCallWithDriveDUnchanged(benchmark::State& state) {
  DriveDMachine m;
  if (!m.ok()) {
    state.SkipWithError("drive D image not attached");
    return;
  }
  m.FrontEndLook();
  for (auto _ : state) m.DosCall();
}
BENCHMARK(BM_DosCallWithDriveDUnchanged)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
