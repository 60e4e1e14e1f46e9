#pragma once
// What a file's first bytes say about the program it is: the ELF and PE fields that tell which
// system and processor it is built for. The updater refuses to put a build this system cannot start
// in its own place; the release tool names the players a repository's updater serves. Each words
// and judges the fields its own way.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/error.h"
#include "platform/fs.h"

namespace norv::fileops {

struct ProgramHeader {
  enum class Format {
    none,    // nothing known
    elf,     // "\x7f" "ELF" with its identification and machine
    pe,      // an MS-DOS header pointing at "PE\0\0" and its machine
    msDos,   // an MS-DOS header without a PE header the bytes reach
    script,  // "#!"
  };
  Format format = Format::none;
  std::uint32_t machine = 0;  // ELF e_machine (in the file's byte order) or the PE Machine field
  bool elf64 = false;         // ELF class 2
  bool elfLittle = false;     // ELF data encoding 1
  std::uint8_t elfOsAbi = 0;  // ELF OS ABI byte
  std::optional<std::uint32_t> peMagic;  // the PE optional header's magic, when the bytes reach it
};

// Enough for the DOS stub and the PE header, which follows it in every linker's output.
inline constexpr std::size_t kProgramHeaderBytes = 4096;

[[nodiscard]] ProgramHeader parseProgramHeader(std::span<const std::uint8_t> bytes);

// The file's first kProgramHeaderBytes bytes (fewer when it is shorter).
[[nodiscard]] Result<std::vector<std::uint8_t>> readProgramHeader(platform::FileSystem& fs, const std::string& path);

}  // namespace norv::fileops
