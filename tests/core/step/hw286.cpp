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
// Each test runs with all memory behind one memory-mapped region, which records every byte
// access, and on plain RAM, where Step takes the paths that guest programs take (their
// instruction bytes and operands straight from the RAM array). The plain-RAM runs are held to
// the same hardware results and must also end in the same registers, clocks and memory as the
// mapped run; that is also how it is known that a test they fail is one counted apart. Plain
// RAM runs each form twice: in sequence, every test after the one before on the same CPU and
// memory, and every test on its own, from a new CPU and clear memory; a test that ends
// otherwise in sequence than on its own shows state left from one test to the next, and counts
// as a failure too.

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

// Plain RAM all zero again.
void ClearAllPlainRam() { std::memset(PhysicalMemory::data_, 0, kAddressSpace); }

// Whether plain RAM is all zero.
bool PlainRamIsClear() {
  constexpr size_t kBlock = 4096;
  static const uint8_t kZeros[kBlock] = {};
  for (uint32_t at = 0; at < kAddressSpace; at += kBlock) {
    if (std::memcmp(PhysicalMemory::data_ + at, kZeros, kBlock) != 0) return false;
  }
  return true;
}

// The two memories a test runs on. Bus tables are process-wide, so switching rebuilds the bus
// for a whole file's tests rather than for each test.
class Memories {
 public:
  // The tests start from zeros, also where RAM holds its power-on pattern above 1 MiB.
  Memories() : ram_(kAddressSpace), recording_(std::make_unique<TestMemory>()) {
    ClearAllPlainRam();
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

using Spans = std::vector<std::pair<uint32_t, uint32_t>>;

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

// What a plain-RAM run of a test ended in: its difference from the mapped run (over the
// memory the instruction can reach) and its end state, for the runs in sequence and on their
// own to be compared.
struct PlainOutcome {
  std::string difference;
  uint16_t registers[std::size(kRegisterNames)] = {};
  uint16_t flags = 0;
  uint64_t clocks = 0;
  uint64_t instructions = 0;

  bool operator==(const PlainOutcome&) const = default;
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

template <typename Outcome>
void RecordEndState(CPU286& cpu, Outcome& out) {
  for (size_t i = 0; i < std::size(kRegisterNames); ++i)
    out.registers[i] = RegisterByName(cpu, kRegisterNames[i]);
  out.flags = cpu.BuildFlagsImage();
  out.clocks = cpu.state_.cycles;
  out.instructions = cpu.state_.instruction_seq;
}

void RecordOutcome(CPU286& cpu, const TestMemory& memory, MappedOutcome& out) {
  RecordEndState(cpu, out);
  out.written = memory.written;
  for (uint32_t address : memory.written) out.written_values.push_back(memory.bytes[address]);
}

// The stretches of memory a real-mode instruction of the test can reach: its four segments
// (with the byte past each end) and the vector table.
Spans ReachableMemory(const json& test) {
  Spans spans = {{0, 0x400}};
  const json& regs = test["initial"]["regs"];
  for (const char* segment : {"cs", "ds", "es", "ss"}) {
    const uint32_t base = regs[segment].get<uint32_t>() << 4;
    spans.emplace_back(base, std::min<uint32_t>(base + 0x10001, kAddressSpace));
  }
  return spans;
}

// The plain-RAM run's registers, flags, clocks and instruction count against the mapped run's.
std::string CompareStateWithMapped(const PlainOutcome& plain, const MappedOutcome& mapped) {
  char text[160];
  for (size_t i = 0; i < std::size(kRegisterNames); ++i) {
    if (plain.registers[i] != mapped.registers[i]) {
      std::snprintf(text, sizeof text, "%s = %04X, the mapped run %04X", kRegisterNames[i],
                    plain.registers[i], mapped.registers[i]);
      return text;
    }
  }
  if (plain.flags != mapped.flags || plain.clocks != mapped.clocks ||
      plain.instructions != mapped.instructions) {
    std::snprintf(text, sizeof text,
                  "flags %04X, %llu clocks, %llu instructions; the mapped run %04X, %llu, %llu",
                  plain.flags, static_cast<unsigned long long>(plain.clocks),
                  static_cast<unsigned long long>(plain.instructions), mapped.flags,
                  static_cast<unsigned long long>(mapped.clocks),
                  static_cast<unsigned long long>(mapped.instructions));
    return text;
  }
  return {};
}

// Where plain RAM differs from `image` inside the spans: the first difference, or nothing.
std::string FirstDifference(const Spans& spans, const uint8_t* image) {
  const uint8_t* ram = PhysicalMemory::data_;
  for (const auto& [first, end] : spans) {
    if (std::memcmp(ram + first, image + first, end - first) != 0) {
      uint32_t a = first;
      while (ram[a] == image[a]) ++a;
      char text[80];
      std::snprintf(text, sizeof text, "[%06X] = %02X, the mapped run %02X", a, ram[a], image[a]);
      return text;
    }
  }
  return {};
}

// Plain RAM against the test's bytes with the mapped run's writes laid over them (built in
// `image`, which is all zeros before and after): the first difference in what the instruction
// can reach and, with `everywhere`, the first in the rest of memory.
std::pair<std::string, std::string> CompareMemoryWithMapped(const json& test,
                                                            const MappedOutcome& mapped,
                                                            uint8_t* image, bool everywhere) {
  for (const json& pair : test["initial"]["ram"])
    image[pair[0].get<uint32_t>()] = pair[1].get<uint8_t>();
  for (size_t i = 0; i < mapped.written.size(); ++i)
    image[mapped.written[i]] = mapped.written_values[i];
  std::pair<std::string, std::string> differences;
  differences.first = FirstDifference(ReachableMemory(test), image);
  if (everywhere) differences.second = FirstDifference({{0, kAddressSpace}}, image);
  for (const json& pair : test["initial"]["ram"]) image[pair[0].get<uint32_t>()] = 0;
  for (uint32_t address : mapped.written) image[address] = 0;
  return differences;
}

// After a run that ended as the mapped run, plain RAM holds the test's bytes and what the mapped
// run wrote over them, and nothing else where the instruction can reach: clearing those bytes
// clears it (the test's bytes can lie outside, as the HLT of an exception handler does, and so
// can the writes of a run that went astray).
void ClearPlain(const json& test, const MappedOutcome& mapped) {
  for (const json& pair : test["initial"]["ram"])
    PhysicalMemory::data_[pair[0].get<uint32_t>()] = 0;
  for (uint32_t address : mapped.written) PhysicalMemory::data_[address] = 0;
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

// One form's captures and what the runs need to know of them.
struct Form {
  std::string name;
  const json& tests;
  uint16_t flags_mask;
  int only_index;  // -1: every test

  bool Selected(const json& test) const {
    return only_index < 0 || test["idx"].get<int>() == only_index;
  }
  bool Tracing() const { return only_index >= 0; }
};

Tally RunMapped(const Form& form, CPU286& cpu, TestMemory& recording,
                std::vector<MappedOutcome>& outcomes) {
  Tally tally;
  for (size_t i = 0; i < form.tests.size(); ++i) {
    const json& test = form.tests[i];
    if (!form.Selected(test)) continue;
    if (form.Tracing()) std::printf("mapped region:\n");
    SetUp(cpu, recording.bytes.data(), test["initial"]);
    recording.written.clear();
    recording.accessed.clear();
    MappedOutcome& outcome = outcomes[i];
    outcome.difference =
        RunToHalt(cpu, form.Tracing())
            ? Compare(cpu, recording.bytes.data(), recording.written, test, form.flags_mask)
            : std::string("did not reach the HLT");
    if (!outcome.difference.empty()) outcome.deviation = DeviationFor(form.name, test, recording);
    RecordOutcome(cpu, recording, outcome);
    ClearRecording(recording, test);
    tally.Count(test["name"].get<std::string>(), outcome.difference, outcome.deviation);
  }
  return tally;
}

// One plain-RAM run of a test from the memory and CPU as they are: the test's bytes written,
// its registers set, its instruction run to the HLT and held to the mapped run over the memory
// the instruction can reach and, with `everywhere`, the rest of memory (that difference in
// `stray`). Plain RAM records nothing, so the run is then cleared away by what it was to
// write, or whole when it went another way than the mapped run.
PlainOutcome RunPlain(const Form& form, const json& test, const MappedOutcome& mapped, CPU286& cpu,
                      uint8_t* image, const char* label, bool everywhere = false,
                      std::string* stray = nullptr) {
  if (form.Tracing()) std::printf("plain RAM, %s:\n", label);
  SetUp(cpu, PhysicalMemory::data_, test["initial"]);
  PlainOutcome outcome;
  const bool halted = RunToHalt(cpu, form.Tracing());
  RecordEndState(cpu, outcome);
  outcome.difference =
      halted ? CompareStateWithMapped(outcome, mapped) : std::string("did not reach the HLT");
  if (outcome.difference.empty()) {
    const auto [reachable, elsewhere] = CompareMemoryWithMapped(test, mapped, image, everywhere);
    outcome.difference = reachable;
    if (stray != nullptr) *stray = elsewhere;
  }
  if (outcome.difference.empty()) {
    ClearPlain(test, mapped);
  } else {
    ClearAllPlainRam();
  }
  return outcome;
}

// The plain-RAM runs of a form, held to the mapped run and the chip: once in sequence, on one
// CPU and one memory that the runner clears between tests as above, and once each test on its
// own, on a new CPU and cleared memory. Whether memory was all clear is looked at after every
// kBatch tests on their own; if not, those tests run again, each followed by a look at the whole
// memory, which finds the one that wrote where the mapped run did not. A test whose run in
// sequence ended otherwise than its run on its own was changed by what the tests before it left.
void RunPlain(const Form& form, Memories& memories, CPU286& sequence_cpu,
              const std::vector<MappedOutcome>& mapped, Tally& plain, Tally& leaks) {
  constexpr size_t kBatch = 256;
  Bus* bus = memories.Plain();
  sequence_cpu.bus_ = bus;
  uint8_t* image = memories.recording().bytes.data();
  std::vector<size_t> selected;
  for (size_t i = 0; i < form.tests.size(); ++i) {
    if (form.Selected(form.tests[i])) selected.push_back(i);
  }
  std::vector<PlainOutcome> in_sequence(form.tests.size());
  for (size_t i : selected) {
    in_sequence[i] = RunPlain(form, form.tests[i], mapped[i], sequence_cpu, image, "in sequence");
  }

  ClearAllPlainRam();
  std::vector<PlainOutcome> own(form.tests.size());
  std::vector<std::string> stray(form.tests.size());
  for (size_t first = 0; first < selected.size(); first += kBatch) {
    const size_t end = std::min(first + kBatch, selected.size());
    for (const bool everywhere : {false, true}) {
      for (size_t k = first; k < end; ++k) {
        const size_t i = selected[k];
        CPU286 cpu(bus);
        own[i] = RunPlain(form, form.tests[i], mapped[i], cpu, image, "on its own", everywhere,
                          &stray[i]);
        if (everywhere) ClearAllPlainRam();
      }
      if (PlainRamIsClear()) break;
      ClearAllPlainRam();
    }
  }

  for (size_t i : selected) {
    const json& test = form.tests[i];
    const std::string name = test["name"].get<std::string>();
    std::string difference = own[i].difference;
    if (difference.empty() && !stray[i].empty()) {
      difference = stray[i] + ", outside the memory the instruction can reach";
    }
    // With the same end as the mapped run, a difference from the chip has the same cause.
    if (difference.empty() && !mapped[i].difference.empty()) {
      difference = mapped[i].difference;
    }
    plain.Count(name, difference,
                difference == mapped[i].difference ? mapped[i].deviation : nullptr);
    const auto said = [](const PlainOutcome& o) {
      return o.difference.empty() ? std::string("as the mapped run") : o.difference;
    };
    leaks.Count(name,
                own[i] == in_sequence[i]
                    ? std::string()
                    : "in sequence " + said(in_sequence[i]) + ", on its own " + said(own[i]),
                nullptr);
  }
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

  Memories memories;
  TestMemory& recording = memories.recording();
  auto cpu = std::make_unique<CPU286>(memories.Mapped());

  Tally mapped_total;
  Tally plain_total;
  Tally leaks_total;
  int unreadable = 0;
  std::printf("%-8s %28s   %28s   %s\n", "", "mapped region", "plain RAM", "between");
  std::printf("%-8s %7s %7s %12s   %7s %7s %12s   %7s\n", "form", "passed", "failed",
              "counted apart", "passed", "failed", "counted apart", "leaks");
  for (const auto& path : files) {
    const std::string name = FormOf(path);
    if (!only_form.empty() && name != only_form) continue;
    std::string text;
    if (!ReadGzip(path, text)) {
      std::printf("%-8s cannot read %s\n", name.c_str(), path.c_str());
      ++unreadable;
      continue;
    }
    const json tests = json::parse(text);
    const Form form{name, tests, FlagsMaskOf(metadata, name), only_index};

    std::vector<MappedOutcome> outcomes(tests.size());
    cpu->bus_ = memories.Mapped();
    const Tally mapped = RunMapped(form, *cpu, recording, outcomes);
    Tally plain;
    Tally leaks;
    RunPlain(form, memories, *cpu, outcomes, plain, leaks);

    std::printf("%-8s %7d %7d %12d   %7d %7d %12d   %7d\n", name.c_str(), mapped.passed,
                mapped.failed, mapped.Deviated(), plain.passed, plain.failed, plain.Deviated(),
                leaks.failed);
    for (const std::string& example : mapped.examples)
      std::printf("    mapped region: %s\n", example.c_str());
    for (const std::string& example : plain.examples)
      std::printf("    plain RAM: %s\n", example.c_str());
    for (const std::string& example : leaks.examples)
      std::printf("    left by the tests before: %s\n", example.c_str());
    mapped_total.Add(mapped);
    plain_total.Add(plain);
    leaks_total.Add(leaks);
  }
  std::printf("\nCounted apart (deliberate differences), mapped region and plain RAM:\n");
  for (const Deviation& d : kDeviations) {
    std::printf("  %-5s %7d %7d  %s\n", d.form, mapped_total.deviations[d.reason],
                plain_total.deviations[d.reason], d.reason);
  }
  std::printf("\nTests whose plain-RAM run in sequence ended otherwise than on its own: %d\n",
              leaks_total.failed);
  std::printf("\nmapped region: %d passed, %d failed\n", mapped_total.passed,
              mapped_total.failed + unreadable);
  std::printf("plain RAM:     %d passed, %d failed\n", plain_total.passed,
              plain_total.failed + unreadable);
  return mapped_total.failed + plain_total.failed + leaks_total.failed + unreadable == 0 ? 0 : 1;
}
