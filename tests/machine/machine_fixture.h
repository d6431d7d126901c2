/*
 * Gives each test a fresh folder under the system temp directory, named from the process id and
 * test name, and makes it the working directory for the test. TearDown restores the previous
 * directory, then deletes the folder. MachineTest builds the Machine only after that folder is
 * current, so its CMOS file lands there. It destroys the Machine before the folder goes. Helpers
 * write and read binary files and reach the machine's bus, CPU and memory.
 */
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "machine/machine.h"
#include "machine/machine_impl.h"

namespace quarnix::machine::testing {

namespace fs = std::filesystem;

// A private working folder per test (the machine reads and writes quarnix_cmos.json there).
class TempFolderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    dir_ = fs::temp_directory_path() /
           (std::string("quarnix_machine_") + std::to_string(getpid()) + "_" + info->name());
    // Clears what an earlier run with the same process id and test name left behind.
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    old_cwd_ = fs::current_path();
    fs::current_path(dir_);
  }
  void TearDown() override {
    fs::current_path(old_cwd_);
    fs::remove_all(dir_);
  }

  // An image whose every byte tells its own offset apart from its neighbours.
  std::string MakeImage(const std::string& name, uint64_t size) {
    std::vector<uint8_t> bytes(size);
    // The sector number (i >> 9) shifts the pattern, so equal offsets in different 512-byte
    // sectors differ. For example, byte 0 is 0 and byte 512 is (7 + 512) mod 256 = 7.
    for (uint64_t i = 0; i < size; ++i) bytes[i] = static_cast<uint8_t>((i >> 9) * 7 + i);
    WriteFile(name, bytes);
    return (dir_ / name).string();
  }
  void WriteFile(const std::string& name, const std::vector<uint8_t>& bytes) {
    std::ofstream(dir_ / name, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  }
  static std::vector<uint8_t> ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }

  fs::path dir_;
  fs::path old_cwd_;
};

// A machine with 1 MiB of RAM and 256 KiB of video memory, reset.
class MachineTest : public TempFolderTest {
 protected:
  void SetUp() override {
    TempFolderTest::SetUp();
    machine_ = std::make_unique<Machine>(0x100000, 256 * 1024);
  }
  void TearDown() override {
    // Destroyed while the test folder is still current, so the CMOS file the machine writes on
    // destruction lands there.
    machine_.reset();
    TempFolderTest::TearDown();
  }
  Machine::Impl& impl() { return *machine_->impl(); }
  core::CPU286& cpu() { return impl().cpu; }
  uint8_t In(uint16_t port) { return impl().bus.PioRead(port); }
  void Out(uint16_t port, uint8_t value) { impl().bus.PioWrite(port, value); }
  // Little-endian: the byte at a is the low half and the byte at a + 1 the high half.
  uint16_t Word(uint32_t a) { return static_cast<uint16_t>(machine_->ReadMemory(a) | machine_->ReadMemory(a + 1) << 8); }

  std::unique_ptr<Machine> machine_;
};

}  // namespace quarnix::machine::testing
