/*
 * Helpers for the BIOS ROM tests: raw file reads and writes, ROM symbol offsets parsed once from
 * the assembler map, boot sectors assembled by running nasm on a temporary source file, and disk
 * images filled with a position-dependent pattern. Each RomTest gets a new folder named after the
 * process and the test. SetUp makes that folder the working directory and TearDown removes it
 * after the machine is gone. PowerOn rebuilds the machine from scratch, and the RunUntil helpers
 * run it in slices, polling a condition between them.
 */
#include "tests/bios/rom_fixture.h"

#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>

namespace quarnix::bios::testing {

std::vector<uint8_t> ReadBytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  // A missing or unreadable file gives an empty vector, not an error.
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void WriteBytes(const fs::path& path, const std::vector<uint8_t>& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

std::vector<uint8_t> RomImage() { return ReadBytes(QUARNIX_BIOS_IMAGE); }

const RomSymbols& RomSymbols::Get() {
  // Parsed on the first call only; later calls share the same table.
  static const RomSymbols symbols = [] {
    RomSymbols s;
    std::ifstream in(QUARNIX_BIOS_MAP);
    std::string line;
    // Symbol lines: real address, virtual address (both hexadecimal), name.
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      std::string real, virt, name;
      if (!(fields >> real >> virt >> name)) continue;
      // Lines whose first field is not all hex digits, such as headers, are skipped; only the real
      // address is kept, cut to 16 bits.
      if (real.find_first_not_of("0123456789ABCDEFabcdef") != std::string::npos) continue;
      s.symbols_.emplace_back(name, static_cast<uint16_t>(std::stoul(real, nullptr, 16)));
    }
    return s;
  }();
  return symbols;
}

uint16_t RomSymbols::operator[](const std::string& name) const {
  // A linear search where the first entry with the name wins, so a repeated name later in the map
  // is never found.
  for (const auto& [n, offset] : symbols_)
    if (n == name) return offset;
  throw std::runtime_error("no ROM symbol " + name);
}

std::vector<uint8_t> AssembleBootSector(const std::string& source, bool sign) {
  // The process id and counter keep file names distinct across repeated calls and across test
  // processes running at once.
  static int serial = 0;
  const fs::path base = fs::temp_directory_path() /
                        ("quarnix_bootsector_" + std::to_string(getpid()) + "_" + std::to_string(serial++));
  const fs::path asm_path = base.string() + ".asm";
  const fs::path bin_path = base.string() + ".bin";
  {
    std::ofstream out(asm_path);
    // The padding puts the final word at offsets 510–511; any output that is not exactly 512 bytes
    // is rejected below.
    out << "bits 16\ncpu 286\norg 0x7C00\n"
        << "RESULTS equ " << kResults << "\n"
        << "%macro STOP 0\n cli\n hlt\n jmp $-1\n%endmacro\n"
        << source << "\n"
        << "times 510-($-$$) db 0\n"
        << (sign ? "dw 0xAA55\n" : "dw 0\n");
  }
  const std::string command = std::string(QUARNIX_NASM) + " -f bin -o " + bin_path.string() + " " +
                              asm_path.string();
  const int status = std::system(command.c_str());
  std::vector<uint8_t> bytes = ReadBytes(bin_path);
  // The temporary files are removed before the check, so a failed assembly leaves nothing behind.
  fs::remove(asm_path);
  fs::remove(bin_path);
  if (status != 0 || bytes.size() != 512) throw std::runtime_error("boot sector did not assemble");
  return bytes;
}

void WriteDiskImage(const fs::path& path, uint64_t size, const std::vector<uint8_t>& sectors) {
  std::vector<uint8_t> image(size);
  // Each byte mixes its sector number with its offset, so a wrong sector or position reads
  // differently: byte 513 is (1 + 1539) mod 256 = 4.
  for (uint64_t i = 0; i < size; ++i) image[i] = static_cast<uint8_t>((i >> 9) + i * 3);
  // `sectors` must not be longer than `size`.
  std::copy(sectors.begin(), sectors.end(), image.begin());
  WriteBytes(path, image);
}

void RomTest::SetUp() {
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  dir_ = fs::temp_directory_path() / (std::string("quarnix_bios_") + std::to_string(getpid()) + "_" +
                                      info->test_suite_name() + "_" + info->name());
  // Clears leftovers from an earlier run with the same process id and test name.
  fs::remove_all(dir_);
  fs::create_directories(dir_);
  old_cwd_ = fs::current_path();
  fs::current_path(dir_);
}

void RomTest::TearDown() {
  // The machine goes first, since it keeps its CMOS file in the folder about to be removed.
  machine_.reset();
  fs::current_path(old_cwd_);
  fs::remove_all(dir_);
}

void RomTest::PowerOn(const Disks& disks, uint64_t ram_bytes) {
  machine_.reset();
  machine_ = std::make_unique<machine::Machine>(ram_bytes, 256 * 1024);
  machine_->ConfigureBiosPostCpuMhz(post_mhz_);
  ASSERT_TRUE(machine_->LoadBIOS(std::string(QUARNIX_BIOS_IMAGE)));
  if (!disks.floppy.empty()) {
    ASSERT_TRUE(machine_->AttachFloppyImage(disks.floppy, false));
  }
  if (!disks.hard_disk.empty()) {
    ASSERT_TRUE(machine_->AttachHardDiskImage(disks.hard_disk, false));
  }
  machine_->Reset();
}

void RomTest::BootFromFloppy(const std::string& source) {
  WriteDiskImage(Path("boot.img"), kFloppyBytes, AssembleBootSector(source));
  PowerOn({Path("boot.img").string(), ""});
}

bool RomTest::RunUntil(const std::function<bool()>& done, uint64_t max_ticks) {
  constexpr uint64_t kSlice = 10000;
  // The condition is checked before each slice and once more at the end, so a max of 25,000 ticks
  // runs up to three slices, or 30,000 ticks.
  for (uint64_t run = 0; run < max_ticks; run += kSlice) {
    if (done()) return true;
    machine_->RunTicks(kSlice);
  }
  return done();
}

bool RomTest::RunUntilScreenShows(const std::string& text, uint64_t max_ticks) {
  return RunUntil([&] { return Screen().find(text) != std::string::npos; }, max_ticks);
}

bool RomTest::RunUntilStopped(uint64_t max_ticks) {
  // HLT with interrupts off marks STOP, as opposed to a HLT that waits for an interrupt.
  return RunUntil([&] { return machine_->GetHalted() && !machine_->GetIF(); }, max_ticks);
}

std::string RomTest::Screen() const {
  const uint8_t* vram = machine_->GetVgaTextVram();
  const int columns = machine_->GetVgaTextColumns();
  const int rows = machine_->GetVgaTextRows();
  std::string screen;
  for (int r = 0; r < rows; ++r) {
    std::string line;
    for (int c = 0; c < columns; ++c) {
      // Text memory pairs each character with an attribute byte, so only even offsets are read;
      // NUL shows as a blank.
      const char ch = static_cast<char>(vram[(r * columns + c) * 2]);
      line += ch == 0 ? ' ' : ch;
    }
    // For an all-blank line, npos + 1 wraps to 0 and the whole line is cleared.
    line.erase(line.find_last_not_of(' ') + 1);
    screen += line + "\n";
  }
  return screen;
}

uint8_t RomTest::Byte(uint32_t address) const {
  return static_cast<uint8_t>(machine_->ReadMemory(address));
}

uint16_t RomTest::Word(uint32_t address) const {
  // Little-endian: the low byte is at `address`.
  return static_cast<uint16_t>(Byte(address) | Byte(address + 1) << 8);
}

}  // namespace quarnix::bios::testing
