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

#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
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

// All 16 MiB are RAM, served through one memory-mapped region so that every byte the CPU
// writes is seen, also where the test did not expect a write; every byte access is recorded in
// order, reads too.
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

struct FormResult {
  int passed = 0;
  int failed = 0;
  std::map<std::string, int> deviations;
  std::vector<std::string> examples;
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

void SetUp(CPU286& cpu, TestMemory& memory, const json& initial) {
  cpu.Reset();
  const json& regs = initial["regs"];
  for (const char* name : kRegisterNames) RegisterByName(cpu, name) = regs[name].get<uint16_t>();
  cpu.ApplyFlagsImage(regs["flags"].get<uint16_t>() & kRealModeFlags);
  cpu.LoadRealModeCodeSegment(cpu.cs);
  LoadRealModeCache(cpu.ss_cache, cpu.ss, 0x93);
  LoadRealModeCache(cpu.ds_cache, cpu.ds, 0x93);
  LoadRealModeCache(cpu.es_cache, cpu.es, 0x93);
  memory.written.clear();
  memory.accessed.clear();
  for (const json& pair : initial["ram"]) {
    memory.bytes[pair[0].get<uint32_t>()] = pair[1].get<uint8_t>();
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

// Compares the state after the run; returns the first difference, or an empty string.
std::string Compare(const CPU286& cpu, const TestMemory& memory, const json& test,
                    uint16_t flags_mask) {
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
    if (memory.bytes[address] != want) {
      std::snprintf(text, sizeof text, "[%06X] = %02X, expected %02X", address,
                    memory.bytes[address], want);
      return text;
    }
    return {};
  };
  for (const auto& [address, value] : expected) {
    if (std::string d = check(address); !d.empty()) return d;
  }
  for (uint32_t address : memory.written) {
    if (std::string d = check(address); !d.empty()) return d;
  }
  if (flag_address < kAddressSpace) {
    const auto word_at = [&](uint32_t a) {
      return static_cast<uint16_t>(memory.bytes[a] | (memory.bytes[a + 1] << 8));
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

void Clear(TestMemory& memory, const json& test) {
  for (const char* part : {"initial", "final"}) {
    for (const json& pair : test[part]["ram"]) memory.bytes[pair[0].get<uint32_t>()] = 0;
  }
  for (uint32_t address : memory.written) memory.bytes[address] = 0;
  memory.written.clear();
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

  PhysicalMemory ram(kAddressSpace);
  Bus bus(ram);
  bus.a20_enabled_ = true;
  bus.a20_mask_ = Bus::kA20OnMask;
  auto memory = std::make_unique<TestMemory>();
  bus.RegisterMMIO(0, kAddressSpace - 1, TestMemory::Read, TestMemory::Write, memory.get());
  auto cpu = std::make_unique<CPU286>(&bus);

  int passed = 0;
  int failed = 0;
  std::map<std::string, int> deviations;
  std::printf("%-8s %7s %7s %9s\n", "form", "passed", "failed", "deviation");
  for (const auto& path : files) {
    const std::string form = FormOf(path);
    if (!only_form.empty() && form != only_form) continue;
    std::string text;
    if (!ReadGzip(path, text)) {
      std::printf("%-8s cannot read %s\n", form.c_str(), path.c_str());
      ++failed;
      continue;
    }
    const json tests = json::parse(text);
    const uint16_t flags_mask = FlagsMaskOf(metadata, form);
    FormResult result;
    for (const json& test : tests) {
      const bool trace = test["idx"].get<int>() == only_index;
      if (only_index >= 0 && !trace) continue;
      SetUp(*cpu, *memory, test["initial"]);
      int steps = 0;
      while (!cpu->halted && steps < kStepLimit) {
        if (trace) {
          std::printf("step %d: %04X:%04X sp=%04X\n", steps, cpu->cs, cpu->ip, cpu->sp);
        }
        cpu->Step();
        ++steps;
      }
      std::string difference = cpu->halted ? Compare(*cpu, *memory, test, flags_mask)
                                           : std::string("did not reach the HLT");
      const Deviation* deviation = difference.empty() ? nullptr : DeviationFor(form, test, *memory);
      Clear(*memory, test);
      if (difference.empty()) {
        ++result.passed;
      } else if (deviation != nullptr) {
        ++result.deviations[deviation->reason];
      } else {
        ++result.failed;
        if (result.examples.size() < 3) {
          result.examples.push_back(test["name"].get<std::string>() + ": " + difference);
        }
      }
    }
    int deviated = 0;
    for (const auto& [reason, count] : result.deviations) {
      deviated += count;
      deviations[reason] += count;
    }
    std::printf("%-8s %7d %7d %9d\n", form.c_str(), result.passed, result.failed, deviated);
    for (const std::string& example : result.examples) std::printf("    %s\n", example.c_str());
    passed += result.passed;
    failed += result.failed;
  }
  std::printf("\nCounted apart (deliberate differences):\n");
  for (const Deviation& d : kDeviations) {
    std::printf("  %-5s %7d  %s\n", d.form, deviations[d.reason], d.reason);
  }
  std::printf("\n%d passed, %d failed\n", passed, failed);
  return failed == 0 ? 0 : 1;
}
