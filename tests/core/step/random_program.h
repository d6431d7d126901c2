#pragma once

// Random real-mode programs for the tests that run one program two ways and compare them.

#include <cstdint>
#include <iterator>
#include <random>
#include <vector>

namespace quarnix::core::testing {

// Random real-mode programs: the instructions of the plain path's table and most others, with
// their ModRM forms, prefixes and repeated strings, registers that point their memory operands
// into the program itself half of the time, and queued interrupts between steps.
class RandomProgram {
 public:
  // Memory operands and direct addresses point near `near` (the program's offset) half of the
  // time.
  RandomProgram(uint32_t seed, uint16_t near) : random_(seed), near_(near) {}

  std::vector<uint8_t> Code(size_t instructions) {
    std::vector<uint8_t> code;
    while (instructions-- > 0) Instruction(code);
    return code;
  }

  uint32_t Below(uint32_t n) { return std::uniform_int_distribution<uint32_t>(0, n - 1)(random_); }
  uint16_t Word() { return static_cast<uint16_t>(Below(0x10000)); }
  uint32_t Next() { return static_cast<uint32_t>(random_()); }

 private:
  uint8_t Byte() { return static_cast<uint8_t>(Below(256)); }

  // A ModRM byte with reg field `reg` (random when negative) and its displacement.
  void ModRm(std::vector<uint8_t>& code, int reg = -1, bool memory_only = false) {
    const uint8_t mod = static_cast<uint8_t>(memory_only ? Below(3) : Below(4));
    const uint8_t rm = static_cast<uint8_t>(Below(8));
    const uint8_t r = static_cast<uint8_t>(reg < 0 ? Below(8) : static_cast<uint32_t>(reg));
    code.push_back(static_cast<uint8_t>(mod << 6 | r << 3 | rm));
    if (mod == 1) code.push_back(Byte());
    if (mod == 2 || (mod == 0 && rm == 6)) {
      // Direct addresses and word displacements near the program, or anywhere.
      const uint16_t d = Below(2) ? static_cast<uint16_t>(near_ + Below(0x200)) : Word();
      code.push_back(static_cast<uint8_t>(d));
      code.push_back(static_cast<uint8_t>(d >> 8));
    }
  }

  void Immediate(std::vector<uint8_t>& code, bool word) {
    code.push_back(Byte());
    if (word) code.push_back(Byte());
  }

  // A short jump's displacement: a few bytes back or ahead.
  uint8_t Near() { return static_cast<uint8_t>(static_cast<int>(Below(24)) - 12); }

  void Instruction(std::vector<uint8_t>& code) {
    static constexpr uint8_t kOverrides[] = {0x26, 0x2E, 0x36, 0x3E};
    static constexpr uint8_t kSimple[] = {0x27, 0x2F, 0x37, 0x3F, 0x90, 0x98, 0x99, 0x9C,
                                          0x9E, 0x9F, 0xD6, 0xD7, 0xF5, 0xF8, 0xF9, 0xFA,
                                          0xFB, 0xFC, 0xFD, 0x60, 0x61, 0xC9};
    static constexpr uint8_t kStrings[] = {0xA4, 0xA5, 0xA6, 0xA7, 0xAA,
                                           0xAB, 0xAC, 0xAD, 0xAE, 0xAF};
    if (Below(8) == 0) code.push_back(kOverrides[Below(4)]);
    switch (Below(16)) {
      case 0:
      case 1: {  // ALU r/m,reg and reg,r/m; AL/AX,imm
        const uint8_t op = static_cast<uint8_t>(Below(8) << 3 | Below(6));
        code.push_back(op);
        if ((op & 7) < 4) {
          ModRm(code);
        } else {
          Immediate(code, (op & 7) == 5);
        }
        break;
      }
      case 2: {  // 80h-83h
        const uint8_t op = static_cast<uint8_t>(0x80 + Below(4));
        code.push_back(op);
        ModRm(code);
        Immediate(code, op == 0x81);
        break;
      }
      case 3:  // INC, DEC, PUSH, POP of a word register
        code.push_back(static_cast<uint8_t>(0x40 + Below(32)));
        break;
      case 4: {  // MOV forms, TEST, XCHG, LEA
        static constexpr uint8_t kOps[] = {0x84, 0x85, 0x86, 0x87, 0x88, 0x89, 0x8A, 0x8B, 0x8D};
        const uint8_t op = kOps[Below(std::size(kOps))];
        code.push_back(op);
        ModRm(code, -1, op == 0x8D);
        break;
      }
      case 5:  // MOV reg,imm
        if (Below(2)) {
          code.push_back(static_cast<uint8_t>(0xB0 + Below(8)));
          Immediate(code, false);
        } else {
          code.push_back(static_cast<uint8_t>(0xB8 + Below(8)));
          Immediate(code, true);
        }
        break;
      case 6: {  // MOV r/m,imm and MOV AL/AX with a direct offset
        if (Below(2)) {
          const uint8_t op = static_cast<uint8_t>(0xC6 + Below(2));
          code.push_back(op);
          ModRm(code, 0);
          Immediate(code, op == 0xC7);
        } else {
          code.push_back(static_cast<uint8_t>(0xA0 + Below(4)));
          const uint16_t at = static_cast<uint16_t>(near_ + Below(0x200));
          code.push_back(static_cast<uint8_t>(at));
          code.push_back(static_cast<uint8_t>(at >> 8));
        }
        break;
      }
      case 7: {  // shifts and rotates
        static constexpr uint8_t kOps[] = {0xC0, 0xC1, 0xD0, 0xD1, 0xD2, 0xD3};
        const uint8_t op = kOps[Below(std::size(kOps))];
        code.push_back(op);
        ModRm(code);
        if (op <= 0xC1) code.push_back(static_cast<uint8_t>(Below(20)));
        break;
      }
      case 8: {  // group F6h/F7h (TEST, NOT, NEG, MUL, IMUL, and now and then DIV, IDIV)
        const uint8_t op = static_cast<uint8_t>(0xF6 + Below(2));
        code.push_back(op);
        const int reg = static_cast<int>(Below(8) == 0 ? 6 + Below(2) : Below(6));
        ModRm(code, reg);
        if (reg < 2) Immediate(code, op == 0xF7);
        break;
      }
      case 9: {  // groups FEh and FFh: INC and DEC; near CALL and JMP through r/m, PUSH r/m
        static constexpr int kWordForms[] = {0, 1, 2, 4, 6};
        const bool word = Below(2) != 0;
        code.push_back(word ? 0xFF : 0xFE);
        ModRm(code, word ? kWordForms[Below(std::size(kWordForms))] : static_cast<int>(Below(2)));
        break;
      }
      case 10: {  // conditional jumps, JMP short, LOOP family
        const uint8_t op = Below(4) ? static_cast<uint8_t>(0x70 + Below(16))
                                    : static_cast<uint8_t>(Below(2) ? 0xEB : 0xE0 + Below(4));
        code.push_back(op);
        code.push_back(Near());
        break;
      }
      case 11: {  // a repeated string instruction with a small count, or a single element
        code.push_back(0xB9);  // mov cx,imm16
        code.push_back(static_cast<uint8_t>(Below(12)));
        code.push_back(0);
        if (Below(4)) code.push_back(Below(3) ? 0xF3 : 0xF2);
        code.push_back(kStrings[Below(std::size(kStrings))]);
        break;
      }
      case 12:  // flags, BCD adjustments, CBW, CWD, LAHF, SAHF, PUSHA, POPA, LEAVE, XLAT
        code.push_back(kSimple[Below(std::size(kSimple))]);
        break;
      case 13:  // PUSH imm, IMUL imm
        if (Below(2)) {
          const uint8_t op = Below(2) ? 0x68 : 0x6A;
          code.push_back(op);
          Immediate(code, op == 0x68);
        } else {
          const uint8_t op = Below(2) ? 0x69 : 0x6B;
          code.push_back(op);
          ModRm(code);
          Immediate(code, op == 0x69);
        }
        break;
      case 14: {  // a near CALL a little ahead, or a RET
        if (Below(2)) {
          code.push_back(0xE8);
          code.push_back(static_cast<uint8_t>(Below(16)));
          code.push_back(0);
        } else {
          code.push_back(0xC3);
        }
        break;
      }
      default:  // raw bytes: anything, including the encodings that raise #UD
        code.push_back(Byte());
        code.push_back(Byte());
        break;
    }
  }

  std::mt19937 random_;
  uint16_t near_;
};

}  // namespace quarnix::core::testing
