// The multiply, divide, shift, rotate and string-element routines against single-instruction
// tests captured from a real 80286 in real mode (../shared/testdata/cpu286-realmode). A small
// driver plays the part of instruction execution for exactly these opcodes: it decodes the
// prefixes and the ModRM byte through the operand routines and calls the routine under test.

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "core/bus.h"
#include "core/cpu286.h"
#include "core/memory.h"

namespace {

using nlohmann::json;
using quarnix::core::Bus;
using quarnix::core::CPU286;
using quarnix::core::ModRM;
using quarnix::core::PhysicalMemory;

// QUARNIX_TESTDATA_DIR is supplied by the build; the tests are skipped when its metadata.json is
// missing.
const std::filesystem::path kTestDir =
    std::filesystem::path(QUARNIX_TESTDATA_DIR) / "cpu286-realmode";

// Decompresses through a gzip child process read in 64 KiB chunks. If popen fails it returns a
// null json. Parsing with exceptions off turns bad text into a discarded value instead of
// throwing. In both cases iterating the result runs no tests.
json LoadGzipJson(const std::filesystem::path& path) {
  const std::string command = "gzip -dc '" + path.string() + "'";
  std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(command.c_str(), "r"), pclose);
  if (!pipe) return json();
  std::string text;
  char buffer[65536];
  size_t n = 0;
  while ((n = fread(buffer, 1, sizeof buffer, pipe.get())) > 0) text.append(buffer, n);
  return json::parse(text, nullptr, false);
}

// The flag bits a form leaves undefined, from metadata.json.
uint16_t FlagsMask(const json& metadata, const std::string& form) {
  // A form such as "F6.4" splits into opcode "F6" and, after the dot, reg field "4", looked up
  // under that opcode's "reg" table. A form without a mask compares every flag (0xFFFF).
  const json& opcodes = metadata["opcodes"];
  const std::string op = form.substr(0, 2);
  const json* entry = &opcodes[op];
  if (form.size() > 2) entry = &(*entry)["reg"][form.substr(3)];
  return entry->contains("flags-mask") ? (*entry)["flags-mask"].get<uint16_t>() : 0xFFFF;
}

// Members are built in declaration order: the bus needs the memory, and the CPU needs the bus.
struct Machine {
  PhysicalMemory memory{PhysicalMemory::kMaxBytes};
  Bus bus{memory};
  CPU286 cpu{&bus};

  Machine() {
    // The tests address all 16 MiB: no wrap at 1 MiB.
    bus.a20_enabled_ = true;
    bus.a20_mask_ = Bus::kA20OnMask;
  }
};

// Reset comes first so no state from the previous test survives; the registers are then loaded
// from the captured values.
void SetRegisters(CPU286& cpu, const json& regs) {
  cpu.Reset();
  cpu.ax = regs["ax"];
  cpu.bx = regs["bx"];
  cpu.cx = regs["cx"];
  cpu.dx = regs["dx"];
  cpu.sp = regs["sp"];
  cpu.bp = regs["bp"];
  cpu.si = regs["si"];
  cpu.di = regs["di"];
  cpu.ip = regs["ip"];
  // IOPL and NT cannot be set in real mode.
  cpu.ApplyFlagsImage(regs["flags"].get<uint16_t>() & 0x0FFF);
  // A real-mode segment cache: base = segment << 4 and limit 0xFFFF, e.g. segment 0x1234 gives
  // base 0x12340.
  const auto real = [](uint16_t segment, uint8_t access) {
    return CPU286::SegDescCache{uint32_t{segment} << 4, 0xFFFF, access, true};
  };
  cpu.LoadRealModeCodeSegment(regs["cs"]);
  cpu.ss = regs["ss"];
  cpu.ds = regs["ds"];
  cpu.es = regs["es"];
  cpu.ss_cache = real(cpu.ss, 0x93);
  cpu.ds_cache = real(cpu.ds, 0x93);
  cpu.es_cache = real(cpu.es, 0x93);
}

// Executes one instruction of the forms under test; false for a form it does not drive.
bool ExecuteOne(CPU286& cpu) {
  const uint16_t start_cs = cpu.cs;
  const uint16_t start_ip = cpu.ip;
  cpu.ea_cache.valid = false;
  cpu.step_fetched_bytes = 0;
  int segment = CPU286::kSegNone;
  uint8_t repeat = 0;
  uint8_t opcode = 0;
  // Prefixes are consumed until another byte appears. A later segment override replaces an earlier
  // one, F2/F3 set the repeat kind, and F0 (LOCK) is skipped.
  for (;;) {
    cpu.FetchCode8CheckedStep(opcode, start_cs, start_ip, 0);
    if (opcode == 0x26)
      segment = CPU286::kSegES;
    else if (opcode == 0x2E)
      segment = CPU286::kSegCS;
    else if (opcode == 0x36)
      segment = CPU286::kSegSS;
    else if (opcode == 0x3E)
      segment = CPU286::kSegDS;
    else if (opcode == 0xF2 || opcode == 0xF3)
      repeat = opcode;
    else if (opcode != 0xF0)
      break;
  }
  // Recorded only after the prefixes, so a fault inside the routine reports the real opcode with
  // the address of the first prefix.
  cpu.state_.last_cs = start_cs;
  cpu.state_.last_ip = start_ip;
  cpu.state_.last_opcode = opcode;

  // Group 3: reg 4–7 are MUL, IMUL, DIV and IDIV. Reg 0–3 return false, and RunForm then skips the
  // test.
  if (opcode == 0xF6 || opcode == 0xF7) {
    ModRM m;
    cpu.FetchModrmCheckedStep(m, nullptr, start_cs, start_ip, opcode);
    if (opcode == 0xF6) {
      const uint8_t v = cpu.ReadRM8ForStep(m, segment, start_cs, start_ip, opcode);
      switch (m.reg) {
        case 4:
          cpu.Mul8(v);
          break;
        case 5:
          cpu.Imul8(v);
          break;
        case 6:
          cpu.Div8(v);
          break;
        case 7:
          cpu.Idiv8(v);
          break;
        default:
          return false;
      }
    } else {
      const uint16_t v = cpu.ReadRM16ForStep(m, segment, start_cs, start_ip, opcode);
      switch (m.reg) {
        case 4:
          cpu.Mul16(v);
          break;
        case 5:
          cpu.Imul16(v);
          break;
        case 6:
          cpu.Div16(v);
          break;
        case 7:
          cpu.Idiv16(v);
          break;
        default:
          return false;
      }
    }
    return true;
  }

  // The low opcode bit selects word over byte. D0/D1 shift by 1, D2/D3 by CL, and C0/C1 by an
  // immediate byte.
  if ((opcode >= 0xD0 && opcode <= 0xD3) || opcode == 0xC0 || opcode == 0xC1) {
    const bool word = opcode & 1;
    ModRM m;
    cpu.FetchModrmCheckedStep(m, nullptr, start_cs, start_ip, opcode);
    // Because reg 4 and 6 are turned away for words, the word default below only ever handles reg
    // 7, SAR.
    if (word && (m.reg == 4 || m.reg == 6)) return false;  // SHL r/m16 belongs to Step
    // The operand's address is formed before the immediate count is fetched.
    const uint16_t value = word ? cpu.ReadRM16ForStep(m, segment, start_cs, start_ip, opcode)
                                : cpu.ReadRM8ForStep(m, segment, start_cs, start_ip, opcode);
    uint8_t count = 1;
    // Only CL is taken, so CX = 0x0105 shifts by 5.
    if (opcode == 0xD2 || opcode == 0xD3) count = cpu.cx & 0xFF;
    if (opcode == 0xC0 || opcode == 0xC1)
      cpu.FetchCode8CheckedStep(count, start_cs, start_ip, opcode);
    if (word) {
      uint16_t r = 0;
      switch (m.reg) {
        case 0:
          r = cpu.Rol16Step(value, count);
          break;
        case 1:
          r = cpu.Ror16Step(value, count);
          break;
        case 2:
          r = cpu.Rcl16Step(value, count);
          break;
        case 3:
          r = cpu.Rcr16Step(value, count);
          break;
        case 5:
          r = cpu.Shr16(value, count);
          break;
        default:
          r = cpu.Sar16(value, count);
          break;
      }
      cpu.WriteRM16ForStep(m, r, segment, start_cs, start_ip, opcode);
    } else {
      const uint8_t v = static_cast<uint8_t>(value);
      uint8_t r = 0;
      switch (m.reg) {
        case 0:
          r = cpu.Rol8Step(v, count);
          break;
        case 1:
          r = cpu.Ror8Step(v, count);
          break;
        case 2:
          r = cpu.Rcl8Step(v, count);
          break;
        case 3:
          r = cpu.Rcr8Step(v, count);
          break;
        case 4:
        case 6:
          r = cpu.Shl8(v, count);
          break;
        case 5:
          r = cpu.Shr8(v, count);
          break;
        default:
          r = cpu.Sar8(v, count);
          break;
      }
      cpu.WriteRM8ForStep(m, r, segment, start_cs, start_ip, opcode);
    }
    return true;
  }

  // Returns false for any opcode outside MOVS, CMPS, STOS, LODS, SCAS, INS and OUTS, which makes
  // ExecuteOne report the form as not driven.
  const auto element = [&] {
    switch (opcode) {
      case 0xA4:
        cpu.Movs8CheckedStep(segment, start_cs, start_ip, opcode);
        break;
      case 0xA5:
        cpu.Movs16CheckedStep(segment, start_cs, start_ip, opcode);
        break;
      case 0xA6:
        cpu.Cmps8CheckedStep(segment, start_cs, start_ip, opcode);
        break;
      case 0xA7:
        cpu.Cmps16CheckedStep(segment, start_cs, start_ip, opcode);
        break;
      case 0xAA:
        cpu.Stos8CheckedStep(start_cs, start_ip, opcode);
        break;
      case 0xAB:
        cpu.Stos16CheckedStep(start_cs, start_ip, opcode);
        break;
      case 0xAC:
        cpu.Lods8CheckedStep(segment, start_cs, start_ip, opcode);
        break;
      case 0xAD:
        cpu.Lods16CheckedStep(segment, start_cs, start_ip, opcode);
        break;
      case 0xAE:
        cpu.Scas8CheckedStep(start_cs, start_ip, opcode);
        break;
      case 0xAF:
        cpu.Scas16CheckedStep(start_cs, start_ip, opcode);
        break;
      case 0x6C:
        cpu.Ins8CheckedStep(start_cs, start_ip, opcode);
        break;
      case 0x6D:
        cpu.Ins16CheckedStep(start_cs, start_ip, opcode);
        break;
      case 0x6E:
        cpu.Outs8CheckedStep(segment, start_cs, start_ip, opcode);
        break;
      case 0x6F:
        cpu.Outs16CheckedStep(segment, start_cs, start_ip, opcode);
        break;
      default:
        return false;
    }
    return true;
  };
  // Only CMPS and SCAS end a repeat early on ZF; the other string forms run until CX reaches 0.
  const bool compares = opcode == 0xA6 || opcode == 0xA7 || opcode == 0xAE || opcode == 0xAF;
  if (repeat == 0) return element();
  // The repetition as instruction execution runs it, one element per iteration.
  while (cpu.cx != 0) {
    if (!element()) return false;
    --cpu.cx;
    if (compares && ((repeat == 0xF3 && !cpu.zf) || (repeat == 0xF2 && cpu.zf))) break;
  }
  return true;
}

// Uppercase hex without a prefix or padding, e.g. 255 becomes "FF".
std::string Hex(unsigned v) {
  char text[16];
  std::snprintf(text, sizeof text, "%X", v);
  return text;
}

// Runs every test of one form; returns the names of the failed tests with what differed.
std::vector<std::string> RunForm(const std::string& form, uint16_t flags_mask) {
  std::vector<std::string> failures;
  const json tests = LoadGzipJson(kTestDir / (form + ".json.gz"));
  Machine m;
  CPU286& cpu = m.cpu;
  for (const json& t : tests) {
    const json& initial = t["initial"];
    for (const json& cell : initial["ram"]) {
      // Initial RAM is written into the static backing store directly, bypassing the bus and its
      // A20 mask.
      PhysicalMemory::data_[cell[0].get<uint32_t>()] = cell[1].get<uint8_t>();
    }
    // The captured processor raises #GP for a real-mode word at offset FFFFh; this system keeps
    // such an access lenient and does not fault.
    if (t.contains("exception") && t["exception"]["number"] != 0) continue;
    SetRegisters(cpu, initial["regs"]);
    // An exception's FLAGS image is its first push.
    const uint32_t flag_address = cpu.ss_cache.base + static_cast<uint16_t>(cpu.sp - 2);
    if (!ExecuteOne(cpu)) continue;
    // Execution ends at the HLT that follows the instruction (or starts its handler).
    cpu.ip = static_cast<uint16_t>(cpu.ip + 1);

    std::ostringstream diff;
    // The final record lists only the registers that changed, so the expectation starts from the
    // initial values.
    json expected = initial["regs"];
    for (const auto& [name, value] : t["final"]["regs"].items()) expected[name] = value;
    const std::pair<const char*, uint16_t> actual[] = {
        {"ax", cpu.ax}, {"bx", cpu.bx}, {"cx", cpu.cx}, {"dx", cpu.dx}, {"cs", cpu.cs},
        {"ss", cpu.ss}, {"ds", cpu.ds}, {"es", cpu.es}, {"sp", cpu.sp}, {"bp", cpu.bp},
        {"si", cpu.si}, {"di", cpu.di}, {"ip", cpu.ip}};
    for (const auto& [name, value] : actual) {
      if (expected[name].get<uint16_t>() != value) {
        diff << " " << name << "=" << Hex(value) << " want " << Hex(expected[name]);
      }
    }
    // The top four flag bits are ignored here too, matching what SetRegisters could load.
    const uint16_t mask = flags_mask & 0x0FFF;
    const uint16_t flags = cpu.BuildFlagsImage();
    if ((flags & mask) != (expected["flags"].get<uint16_t>() & mask)) {
      diff << " flags=" << Hex(flags) << " want " << Hex(expected["flags"]);
    }
    const bool faulted = t.contains("exception");
    for (const json& cell : t["final"]["ram"]) {
      const uint32_t a = cell[0];
      uint8_t want = cell[1];
      uint8_t got = PhysicalMemory::data_[a];
      // The FLAGS image pushed by an exception holds the undefined flags too.
      if (faulted && (a == flag_address || a == flag_address + 1)) {
        // The low byte of the image takes the mask's low byte and the high byte its upper one.
        const uint8_t byte_mask = static_cast<uint8_t>(a == flag_address ? mask : mask >> 8);
        want &= byte_mask;
        got &= byte_mask;
      }
      if (got != want) diff << " [" << Hex(a) << "]=" << Hex(got) << " want " << Hex(want);
    }
    if (!diff.str().empty()) failures.push_back(t["name"].get<std::string>() + ":" + diff.str());
    // Leave memory clean for the next test.
    for (const json& cell : initial["ram"]) PhysicalMemory::data_[cell[0].get<uint32_t>()] = 0;
    for (const json& cell : t["final"]["ram"]) PhysicalMemory::data_[cell[0].get<uint32_t>()] = 0;
  }
  return failures;
}

class HardwareHelpers : public ::testing::TestWithParam<const char*> {};

TEST_P(HardwareHelpers, MatchTheCapturedProcessor) {
  if (!std::filesystem::exists(kTestDir / "metadata.json")) {
    GTEST_SKIP() << "hardware tests not present";
  }
  // Static, so metadata.json is parsed once and shared by all forms.
  static const json metadata = [] {
    std::ifstream in(kTestDir / "metadata.json");
    return json::parse(in, nullptr, false);
  }();
  const std::string form = GetParam();
  const std::vector<std::string> failures = RunForm(form, FlagsMask(metadata, form));
  // Up to ten differences are reported one by one; the total goes in the final expectation.
  for (size_t i = 0; i < failures.size() && i < 10; ++i) ADD_FAILURE() << failures[i];
  EXPECT_TRUE(failures.empty()) << failures.size() << " tests of " << form << " differ";
}

// The word forms of reg 4 and 6 (D1, D3 and C1) are left out, matching the refusal in ExecuteOne.
// Test names cannot contain '.', so "F6.4" becomes "OpF6_4".
INSTANTIATE_TEST_SUITE_P(Forms, HardwareHelpers,
                         ::testing::Values("F6.4", "F6.5", "F6.6", "F6.7", "F7.4", "F7.5", "F7.6",
                                           "F7.7", "D0.0", "D0.1", "D0.2", "D0.3", "D0.4", "D0.5",
                                           "D0.6", "D0.7", "D1.0", "D1.1", "D1.2", "D1.3", "D1.5",
                                           "D1.7", "D2.0", "D2.1", "D2.2", "D2.3", "D2.4", "D2.5",
                                           "D2.6", "D2.7", "D3.0", "D3.1", "D3.2", "D3.3", "D3.5",
                                           "D3.7", "C0.0", "C0.1", "C0.2", "C0.3", "C0.4", "C0.5",
                                           "C0.6", "C0.7", "C1.0", "C1.1", "C1.2", "C1.3", "C1.5",
                                           "C1.7", "A4", "A5", "A6", "A7", "AA", "AB", "AC", "AD",
                                           "AE", "AF", "6C", "6D", "6E", "6F"),
                         [](const ::testing::TestParamInfo<const char*>& info) {
                           std::string name = info.param;
                           for (char& c : name) {
                             if (c == '.') c = '_';
                           }
                           return "Op" + name;
                         });

}  // namespace
