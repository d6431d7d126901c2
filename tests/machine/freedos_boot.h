#pragma once

// FreeDOS booted by the project's ROM: where the outside floppy image and the built ROM are, and
// when the boot has reached the prompt. Tests skip when either file is absent.

#include <filesystem>
#include <string>

#include "machine/machine.h"

namespace quarnix::machine::testing {

inline std::filesystem::path FreeDosFloppyImage() {
  return std::filesystem::path(QUARNIX_TESTDATA_DIR) / "freedos" / "freedos-boot-1440k.img";
}

inline std::filesystem::path ProjectRomImage() {
  return std::filesystem::path(QUARNIX_BINARY_DIR) / "data" / "bios286.bin";
}

// A writable copy of the floppy in `folder` (the machine writes the image back when it ends).
inline std::filesystem::path CopyFreeDosFloppy(const std::filesystem::path& folder) {
  const std::filesystem::path copy = folder / "freedos.img";
  std::filesystem::copy_file(FreeDosFloppyImage(), copy);
  std::filesystem::permissions(copy, std::filesystem::perms::owner_write,
                               std::filesystem::perm_options::add);
  return copy;
}

// The "A:\>" prompt is on the 80 x 25 text screen.
inline bool FreeDosPromptOnScreen(const Machine& m) {
  const uint8_t* vram = m.GetVgaTextVram();
  std::string text;
  for (uint32_t cell = 0; cell < 80u * 25u; ++cell) {
    text.push_back(static_cast<char>(vram[2 * cell]));
  }
  return text.find("A:\\>") != std::string::npos;
}

}  // namespace quarnix::machine::testing
