// Hardware conformance runner: executes the hardware-captured single-instruction tests of a
// real 80286 (one gzipped JSON array per opcode form) on CPU286::Step and compares registers,
// flags and memory with what the chip did.
//
//   hw286 [folder [form [index]]]   default folder: <testdata>/cpu286-realmode
//
// With a form only that form runs; with an index only that test, tracing every step.
//
// Every test places the instruction followed by HLT in memory, sets the registers, runs Step
// until the HLT has executed, and compares. Flag bits that the hardware leaves undefined for a
// form (metadata.json "flags-mask") are masked, also in the FLAGS word an exception pushed.
// Tests that differ only where the emulator deliberately differs from the chip are counted
// apart, by the reason in kDeviations. Exit status: 0 when nothing else failed, 77 (skipped)
// when the folder is absent.
//
// Each test runs twice: once with all memory behind one memory-mapped region, which records
// every byte access, and once on plain RAM, where Step takes the paths that guest programs
// take (their instruction bytes and operands straight from the RAM array). The plain-RAM run is
// held to the same hardware results and must also end in the same registers, clocks and memory
// as the mapped run; that is also how it is known that a test it fails is one counted apart.

#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iterator>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/bus.h"
#include "core/cpu286.h"
#include "core/memory.h"

namespace {

using nlohmann::json;
using quarnix::core::Bus;
using quarnix::core::CPU286;
using quarnix::core::PhysicalMemory;

constexpr int kSkipped = 77;
constexpr uint32_t kAddressSpace = 0x1000000;
// The longest test is a repeated string instruction with CX masked to 7 bits.
constexpr int kStepLimit = 1024;
// Real mode cannot hold IOPL and NT; the comparisons look at the 80286 flags below them.
constexpr uint16_t kRealModeFlags = 0x0FFF;

// The mapped run: all 16 MiB are RAM, served through one memory-mapped region so that every
// byte the CPU writes is seen, also where the test did not expect a write; every byte access is
// recorded in order, reads too.
struct TestMemory {
  std::vector<uint8_t> bytes = std::vector<uint8_t>(kAddressSpace, 0);
  std::vector<uint32_t> written;
  std::vector<uint32_t> accessed;

  static uint8_t Read(uint32_t address, void* context) {
    auto* self = static_cast<TestMemory*>(context);
    self->accessed.push_back(address);
    return self->bytes[address];
  }
  static void Write(uint32_t address, uint8_t value, void* context) {
    auto* self = static_cast<TestMemory*>(context);
    self->bytes[address] = value;
    self->written.push_back(address);
    self->accessed.push_back(address);
  }
};

// Where the emulator differs from the chip on purpose. A failing test of a listed form (or of
// any form, "*") that the predicate recognises is counted under the reason, not as a failure.
struct Deviation {
  const char* form;
  const char* reason;
  bool (*applies)(const json& test, const TestMemory& memory);
};

// The chip raised #GP, and the emulator reached a word across the end of one of the test's
// segments: two byte accesses in a row at its base + FFFFh and base + 10000h.
bool CrossedASegmentEnd(const json& test, const TestMemory& memory) {
  if (!test.contains("exception") || test["exception"]["number"] != 13) return false;
  const json& regs = test["initial"]["regs"];
  const std::vector<uint32_t>& a = memory.accessed;
  for (const char* segment : {"cs", "ds", "es", "ss"}) {
    const uint32_t last = ((regs[segment].get<uint32_t>() << 4) + 0xFFFF) & (kAddressSpace - 1);
    for (size_t i = 0; i + 1 < a.size(); ++i) {
      if (a[i] == last && a[i + 1] == last + 1) return true;
    }
  }
  return false;
}

const Deviation kDeviations[] = {
    {"*",
     "real-mode word at offset FFFFh: the chip raises #GP(13) for a word (or stack word, or "
     "string element) that crosses the segment end; the emulator reads and writes across it",
     CrossedASegmentEnd},
};

bool ReadGzip(const std::filesystem::path& path, std::string& out) {
  gzFile file = gzopen(path.c_str(), "rb");
  if (file == nullptr) return false;
  char buffer[1 << 16];
  int n = 0;
  while ((n = gzread(file, buffer, sizeof buffer)) > 0) out.append(buffer, n);
  const bool ok = n == 0;
  gzclose(file);
  return ok;
}

// "F6.6.json.gz" -> "F6.6"
std::string FormOf(const std::filesystem::path& path) {
  std::string name = path.filename().string();
  return name.substr(0, name.find(".json"));
}

uint16_t FlagsMaskOf(const json& metadata, const std::string& form) {
  const json& opcodes = metadata["opcodes"];
  const std::string opcode = form.substr(0, form.find('.'));
  if (!opcodes.contains(opcode)) return 0xFFFF;
  const json* entry = &opcodes[opcode];
  if (form.size() > opcode.size()) {
    const std::string reg = form.substr(opcode.size() + 1);
    if (entry->contains("reg") && (*entry)["reg"].contains(reg)) entry = &(*entry)["reg"][reg];
  }
  return entry->contains("flags-mask") ? (*entry)["flags-mask"].get<uint16_t>() : 0xFFFF;
}

const char* const kRegisterNames[] = {"ax", "bx", "cx", "dx", "cs", "ss", "ds",
                                      "es", "sp", "bp", "si", "di", "ip"};

uint16_t& RegisterByName(CPU286& cpu, const std::string& name) {
  if (name == "ax") return cpu.ax;
  if (name == "bx") return cpu.bx;
  if (name == "cx") return cpu.cx;
  if (name == "dx") return cpu.dx;
  if (name == "cs") return cpu.cs;
  if (name == "ss") return cpu.ss;
  if (name == "ds") return cpu.ds;
  if (name == "es") return cpu.es;
  if (name == "sp") return cpu.sp;
  if (name == "bp") return cpu.bp;
  if (name == "si") return cpu.si;
  if (name == "di") return cpu.di;
  return cpu.ip;
}

void LoadRealModeCache(CPU286::SegDescCache& cache, uint16_t selector, uint8_t access) {
  cache = CPU286::SegDescCache{uint32_t{selector} << 4, 0xFFFF, access, true};
}

// Sets the registers and writes the test's initial bytes into `memory` (16 MiB).
void SetUp(CPU286& cpu, uint8_t* memory, const json& initial) {
  cpu.Reset();
  const json& regs = initial["regs"];
  for (const char* name : kRegisterNames) RegisterByName(cpu, name) = regs[name].get<uint16_t>();
  cpu.ApplyFlagsImage(regs["flags"].get<uint16_t>() & kRealModeFlags);
  cpu.LoadRealModeCodeSegment(cpu.cs);
  LoadRealModeCache(cpu.ss_cache, cpu.ss, 0x93);
  LoadRealModeCache(cpu.ds_cache, cpu.ds, 0x93);
  LoadRealModeCache(cpu.es_cache, cpu.es, 0x93);
  for (const json& pair : initial["ram"]) {
    memory[pair[0].get<uint32_t>()] = pair[1].get<uint8_t>();
  }
}

// Where the exception's delivery pushed FLAGS: its first push, below the initial SS:SP. The
// captures give that address rounded down to even, so an odd SP is worked out here.
uint32_t PushedFlagsAddress(const json& test) {
  if (!test.contains("exception")) return kAddressSpace;
  const uint32_t recorded = test["exception"]["flag_address"].get<uint32_t>();
  const json& regs = test["initial"]["regs"];
  const uint32_t ss = regs["ss"].get<uint32_t>();
  const uint32_t sp = regs["sp"].get<uint32_t>();
  const uint32_t pushed = ((ss << 4) + ((sp - 2) & 0xFFFF)) & (kAddressSpace - 1);
  return (pushed & ~1u) == (recorded & ~1u) ? pushed : recorded;
}

// Compares the state after the run with the chip's, in `memory` (16 MiB) at the addresses the
// test names and at those in `written`; returns the first difference, or an empty string.
std::string Compare(const CPU286& cpu, const uint8_t* memory, const std::vector<uint32_t>& written,
                    const json& test, uint16_t flags_mask) {
  const json& initial = test["initial"];
  const json& final_state = test["final"];
  char text[160];
  auto& mutable_cpu = const_cast<CPU286&>(cpu);
  for (const char* name : kRegisterNames) {
    const json& source = final_state["regs"].contains(name) ? final_state["regs"] : initial["regs"];
    const uint16_t expected = source[name].get<uint16_t>();
    const uint16_t actual = RegisterByName(mutable_cpu, name);
    if (actual != expected) {
      std::snprintf(text, sizeof text, "%s = %04X, expected %04X", name, actual, expected);
      return text;
    }
  }
  const uint16_t mask = flags_mask & kRealModeFlags;
  const json& flag_source =
      final_state["regs"].contains("flags") ? final_state["regs"] : initial["regs"];
  const uint16_t expected_flags = flag_source["flags"].get<uint16_t>();
  const uint16_t actual_flags = cpu.BuildFlagsImage();
  if ((actual_flags & mask) != (expected_flags & mask)) {
    std::snprintf(text, sizeof text, "flags = %04X, expected %04X (mask %04X)", actual_flags,
                  expected_flags, mask);
    return text;
  }

  std::unordered_map<uint32_t, uint8_t> expected;
  for (const json& pair : initial["ram"])
    expected[pair[0].get<uint32_t>()] = pair[1].get<uint8_t>();
  for (const json& pair : final_state["ram"]) {
    expected[pair[0].get<uint32_t>()] = pair[1].get<uint8_t>();
  }
  const uint32_t flag_address = PushedFlagsAddress(test);
  auto check = [&](uint32_t address) -> std::string {
    if (address == flag_address || address == flag_address + 1) return {};
    const auto it = expected.find(address);
    const uint8_t want = it == expected.end() ? 0 : it->second;
    if (memory[address] != want) {
      std::snprintf(text, sizeof text, "[%06X] = %02X, expected %02X", address, memory[address],
                    want);
      return text;
    }
    return {};
  };
  for (const auto& [address, value] : expected) {
    if (std::string d = check(address); !d.empty()) return d;
  }
  for (uint32_t address : written) {
    if (std::string d = check(address); !d.empty()) return d;
  }
  if (flag_address < kAddressSpace) {
    const auto word_at = [&](uint32_t a) {
      return static_cast<uint16_t>(memory[a] | (memory[a + 1] << 8));
    };
    const auto want = [&](uint32_t a) {
      const auto it = expected.find(a);
      return it == expected.end() ? 0 : it->second;
    };
    const uint16_t pushed = word_at(flag_address);
    const auto wanted = static_cast<uint16_t>(want(flag_address) | (want(flag_address + 1) << 8));
    if ((pushed & mask) != (wanted & mask)) {
      std::snprintf(text, sizeof text, "pushed flags = %04X, expected %04X (mask %04X)", pushed,
                    wanted, mask);
      return text;
    }
  }
  return {};
}

const Deviation* DeviationFor(const std::string& form, const json& test, const TestMemory& memory) {
  for (const Deviation& d : kDeviations) {
    if ((std::string(d.form) == "*" || form == d.form) && d.applies(test, memory)) return &d;
  }
  return nullptr;
}

std::filesystem::path DefaultFolder() {
  return std::filesystem::path(QUARNIX_TESTDATA_DIR) / "cpu286-realmode";
}

// The two memories a test runs on. Bus tables are process-wide, so switching rebuilds the bus
// for a whole file's tests rather than for each test.
class Memories {
 public:
  // The tests start from zeros, also where RAM holds its power-on pattern above 1 MiB.
  Memories() : ram_(kAddressSpace), recording_(std::make_unique<TestMemory>()) {
    std::memset(PhysicalMemory::data_, 0, kAddressSpace);
  }

  Bus* Mapped() { return Rebuild(true); }
  Bus* Plain() { return Rebuild(false); }
  TestMemory& recording() { return *recording_; }

 private:
  Bus* Rebuild(bool mapped) {
    bus_ = std::make_unique<Bus>(ram_);
    bus_->a20_enabled_ = true;
    bus_->a20_mask_ = Bus::kA20OnMask;
    if (mapped) {
      bus_->RegisterMMIO(0, kAddressSpace - 1, TestMemory::Read, TestMemory::Write,
                         recording_.get());
    }
    return bus_.get();
  }

  PhysicalMemory ram_;
  std::unique_ptr<TestMemory> recording_;
  std::unique_ptr<Bus> bus_;
};

// What the mapped run of a test ended in, for its plain-RAM run to match.
struct MappedOutcome {
  std::string difference;  // from the chip; empty when it passed
  const Deviation* deviation = nullptr;
  uint16_t registers[std::size(kRegisterNames)] = {};
  uint16_t flags = 0;
  uint64_t clocks = 0;
  uint64_t instructions = 0;
  std::vector<uint32_t> written;
  std::vector<uint8_t> written_values;  // the last value of each address in `written`
};

// Steps until the HLT has executed; false when it was not reached.
bool RunToHalt(CPU286& cpu, bool trace) {
  for (int steps = 0; !cpu.halted; ++steps) {
    if (steps == kStepLimit) return false;
    if (trace) std::printf("step %d: %04X:%04X sp=%04X\n", steps, cpu.cs, cpu.ip, cpu.sp);
    cpu.Step();
  }
  return true;
}

void RecordOutcome(CPU286& cpu, const TestMemory& memory, MappedOutcome& out) {
  for (size_t i = 0; i < std::size(kRegisterNames); ++i)
    out.registers[i] = RegisterByName(cpu, kRegisterNames[i]);
  out.flags = cpu.BuildFlagsImage();
  out.clocks = cpu.state_.cycles;
  out.instructions = cpu.state_.instruction_seq;
  out.written = memory.written;
  for (uint32_t address : memory.written) out.written_values.push_back(memory.bytes[address]);
}

// The stretches of memory a real-mode instruction of the test can reach: its four segments
// (with the byte past each end) and the vector table.
std::vector<std::pair<uint32_t, uint32_t>> ReachableMemory(const json& test) {
  std::vector<std::pair<uint32_t, uint32_t>> spans = {{0, 0x400}};
  const json& regs = test["initial"]["regs"];
  for (const char* segment : {"cs", "ds", "es", "ss"}) {
    const uint32_t base = regs[segment].get<uint32_t>() << 4;
    spans.emplace_back(base, std::min<uint32_t>(base + 0x10001, kAddressSpace));
  }
  return spans;
}

// The plain-RAM run against the mapped one: registers, flags, clocks and instruction count,
// and every byte it can have reached against the test's bytes with the mapped run's writes
// laid over them (built in `image`, which is all zeros before and after).
std::string CompareWithMapped(CPU286& cpu, const json& test, const MappedOutcome& mapped,
                              uint8_t* image) {
  char text[160];
  for (size_t i = 0; i < std::size(kRegisterNames); ++i) {
    const uint16_t actual = RegisterByName(cpu, kRegisterNames[i]);
    if (actual != mapped.registers[i]) {
      std::snprintf(text, sizeof text, "%s = %04X, the mapped run %04X", kRegisterNames[i], actual,
                    mapped.registers[i]);
      return text;
    }
  }
  const uint16_t flags = cpu.BuildFlagsImage();
  if (flags != mapped.flags || cpu.state_.cycles != mapped.clocks ||
      cpu.state_.instruction_seq != mapped.instructions) {
    std::snprintf(text, sizeof text,
                  "flags %04X, %llu clocks, %llu instructions; the mapped run %04X, %llu, %llu",
                  flags, static_cast<unsigned long long>(cpu.state_.cycles),
                  static_cast<unsigned long long>(cpu.state_.instruction_seq), mapped.flags,
                  static_cast<unsigned long long>(mapped.clocks),
                  static_cast<unsigned long long>(mapped.instructions));
    return text;
  }
  for (const json& pair : test["initial"]["ram"])
    image[pair[0].get<uint32_t>()] = pair[1].get<uint8_t>();
  for (size_t i = 0; i < mapped.written.size(); ++i)
    image[mapped.written[i]] = mapped.written_values[i];
  std::string difference;
  for (const auto& [first, end] : ReachableMemory(test)) {
    const uint8_t* ram = PhysicalMemory::data_;
    if (difference.empty() && std::memcmp(ram + first, image + first, end - first) != 0) {
      uint32_t a = first;
      while (ram[a] == image[a]) ++a;
      std::snprintf(text, sizeof text, "[%06X] = %02X, the mapped run %02X", a, ram[a], image[a]);
      difference = text;
    }
  }
  for (const json& pair : test["initial"]["ram"]) image[pair[0].get<uint32_t>()] = 0;
  for (uint32_t address : mapped.written) image[address] = 0;
  return difference;
}

// The test's bytes can lie outside what the instruction reaches (the HLT of an exception
// handler), so they are cleared on their own.
void ClearPlain(const json& test) {
  for (const auto& [first, end] : ReachableMemory(test))
    std::memset(PhysicalMemory::data_ + first, 0, end - first);
  for (const char* part : {"initial", "final"}) {
    for (const json& pair : test[part]["ram"]) PhysicalMemory::data_[pair[0].get<uint32_t>()] = 0;
  }
}

void ClearRecording(TestMemory& memory, const json& test) {
  for (const char* part : {"initial", "final"}) {
    for (const json& pair : test[part]["ram"]) memory.bytes[pair[0].get<uint32_t>()] = 0;
  }
  for (uint32_t address : memory.written) memory.bytes[address] = 0;
  memory.written.clear();
  memory.accessed.clear();
}

// One run's tally: one form's or the whole folder's.
struct Tally {
  int passed = 0;
  int failed = 0;
  std::map<std::string, int> deviations;
  std::vector<std::string> examples;

  void Count(const std::string& name, const std::string& difference, const Deviation* deviation) {
    if (difference.empty()) {
      ++passed;
    } else if (deviation != nullptr) {
      ++deviations[deviation->reason];
    } else {
      ++failed;
      if (examples.size() < 3) examples.push_back(name + ": " + difference);
    }
  }
  int Deviated() const {
    int n = 0;
    for (const auto& [reason, count] : deviations) n += count;
    return n;
  }
  void Add(const Tally& other) {
    passed += other.passed;
    failed += other.failed;
    for (const auto& [reason, count] : other.deviations) deviations[reason] += count;
  }
};

}  // namespace

int main(int argc, char** argv) {
  const std::filesystem::path folder = argc > 1 ? std::filesystem::path(argv[1]) : DefaultFolder();
  const std::string only_form = argc > 2 ? argv[2] : "";
  const int only_index = argc > 3 ? std::atoi(argv[3]) : -1;
  const std::filesystem::path metadata_path = folder / "metadata.json";
  if (!std::filesystem::is_directory(folder) || !std::filesystem::exists(metadata_path)) {
    std::printf("hw286: no hardware tests at %s: skipped\n", folder.c_str());
    return kSkipped;
  }
  std::FILE* metadata_file = std::fopen(metadata_path.c_str(), "rb");
  const json metadata = json::parse(metadata_file);
  std::fclose(metadata_file);

  std::vector<std::filesystem::path> files;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    if (entry.path().string().ends_with(".json.gz")) files.push_back(entry.path());
  }
  std::sort(files.begin(), files.end());

  Memories memories;
  TestMemory& recording = memories.recording();
  auto cpu = std::make_unique<CPU286>(memories.Mapped());

  Tally mapped_total;
  Tally plain_total;
  int unreadable = 0;
  std::printf("%-8s %28s   %28s\n", "", "mapped region", "plain RAM");
  std::printf("%-8s %7s %7s %12s   %7s %7s %12s\n", "form", "passed", "failed", "counted apart",
              "passed", "failed", "counted apart");
  for (const auto& path : files) {
    const std::string form = FormOf(path);
    if (!only_form.empty() && form != only_form) continue;
    std::string text;
    if (!ReadGzip(path, text)) {
      std::printf("%-8s cannot read %s\n", form.c_str(), path.c_str());
      ++unreadable;
      continue;
    }
    const json tests = json::parse(text);
    const uint16_t flags_mask = FlagsMaskOf(metadata, form);
    auto selected = [&](const json& test) {
      return only_index < 0 || test["idx"].get<int>() == only_index;
    };

    Tally mapped;
    std::vector<MappedOutcome> outcomes(tests.size());
    cpu->bus_ = memories.Mapped();
    for (size_t i = 0; i < tests.size(); ++i) {
      const json& test = tests[i];
      if (!selected(test)) continue;
      if (only_index >= 0) std::printf("mapped region:\n");
      SetUp(*cpu, recording.bytes.data(), test["initial"]);
      recording.written.clear();
      recording.accessed.clear();
      MappedOutcome& outcome = outcomes[i];
      outcome.difference =
          RunToHalt(*cpu, only_index >= 0)
              ? Compare(*cpu, recording.bytes.data(), recording.written, test, flags_mask)
              : std::string("did not reach the HLT");
      if (!outcome.difference.empty()) outcome.deviation = DeviationFor(form, test, recording);
      RecordOutcome(*cpu, recording, outcome);
      ClearRecording(recording, test);
      mapped.Count(test["name"].get<std::string>(), outcome.difference, outcome.deviation);
    }

    Tally plain;
    cpu->bus_ = memories.Plain();
    for (size_t i = 0; i < tests.size(); ++i) {
      const json& test = tests[i];
      if (!selected(test)) continue;
      if (only_index >= 0) std::printf("plain RAM:\n");
      const MappedOutcome& outcome = outcomes[i];
      SetUp(*cpu, PhysicalMemory::data_, test["initial"]);
      std::string difference;
      if (!RunToHalt(*cpu, only_index >= 0)) {
        difference = "did not reach the HLT";
      } else {
        difference = CompareWithMapped(*cpu, test, outcome, recording.bytes.data());
        // With the same end as the mapped run, a difference from the chip has the same cause.
        if (difference.empty() && !outcome.difference.empty()) {
          difference = Compare(*cpu, PhysicalMemory::data_, outcome.written, test, flags_mask);
        }
      }
      ClearPlain(test);
      plain.Count(test["name"].get<std::string>(), difference,
                  difference == outcome.difference ? outcome.deviation : nullptr);
    }

    std::printf("%-8s %7d %7d %12d   %7d %7d %12d\n", form.c_str(), mapped.passed, mapped.failed,
                mapped.Deviated(), plain.passed, plain.failed, plain.Deviated());
    for (const std::string& example : mapped.examples)
      std::printf("    mapped region: %s\n", example.c_str());
    for (const std::string& example : plain.examples)
      std::printf("    plain RAM: %s\n", example.c_str());
    mapped_total.Add(mapped);
    plain_total.Add(plain);
  }
  std::printf("\nCounted apart (deliberate differences), mapped region and plain RAM:\n");
  for (const Deviation& d : kDeviations) {
    std::printf("  %-5s %7d %7d  %s\n", d.form, mapped_total.deviations[d.reason],
                plain_total.deviations[d.reason], d.reason);
  }
  std::printf("\nmapped region: %d passed, %d failed\n", mapped_total.passed,
              mapped_total.failed + unreadable);
  std::printf("plain RAM:     %d passed, %d failed\n", plain_total.passed,
              plain_total.failed + unreadable);
  return mapped_total.failed + plain_total.failed + unreadable == 0 ? 0 : 1;
}
