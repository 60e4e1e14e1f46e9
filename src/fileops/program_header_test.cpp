#include "fileops/program_header.h"

#include <gtest/gtest.h>

namespace norv::fileops {
namespace {

// A DOS header pointing at a PE header with its machine, characteristics and optional header magic.
std::string pe(std::uint16_t machine, std::uint16_t magic = 0x20b, std::uint16_t characteristics = 0x0022) {
  std::string b(0x40, '\0');
  b[0] = 'M';
  b[1] = 'Z';
  b[0x3c] = 0x40;
  b += std::string("PE\0\0", 4);
  b += static_cast<char>(machine & 0xff);
  b += static_cast<char>(machine >> 8);
  b.resize(0x40 + 22, '\0');
  b += static_cast<char>(characteristics & 0xff);
  b += static_cast<char>(characteristics >> 8);
  b += static_cast<char>(magic & 0xff);
  b += static_cast<char>(magic >> 8);
  b.resize(0x200, '\0');
  return b;
}
// An ELF identification and header: class (1: 32-bit, 2: 64-bit), data (1: little-endian), OS ABI,
// type (2: executable, 3: position-independent, 1: object file) and machine.
std::string elf(std::uint16_t machine, char osAbi = 0, char data = 1, char cls = 2, std::uint16_t type = 2) {
  std::string b =
      "\x7f"
      "ELF";
  b += std::string{cls, data, 1, osAbi};
  b.resize(16, '\0');
  auto put = [&](std::uint16_t v) {
    b += static_cast<char>(data == 1 ? v & 0xff : v >> 8);
    b += static_cast<char>(data == 1 ? v >> 8 : v & 0xff);
  };
  put(type);
  put(machine);
  b.resize(64, '\0');
  return b;
}

ProgramKind kindOf(const std::string& header) {
  return classifyProgram(std::span(reinterpret_cast<const std::uint8_t*>(header.data()), header.size()));
}

// One judgement for the updater and the release tool: which platform's updater could run a file as
// its own build, and how the file is named.
TEST(ProgramHeader, OneJudgementOfWhichSystemRunsAFile) {
  using P = std::optional<UpdaterPlatform>;
  constexpr auto win = UpdaterPlatform::windowsX64;
  constexpr auto lin = UpdaterPlatform::linuxX64;
  struct Case {
    std::string header;
    P platform;
    std::string system;
    std::string description;
  };
  const Case cases[] = {
      {pe(0x8664), win, "Windows x86-64", "a Windows x86-64 program (PE)"},
      {pe(0x14c, 0x10b), {}, "Windows x86 (32-bit)", "a Windows x86 (32-bit) program (PE)"},
      {pe(0xaa64), {}, "Windows ARM64", "a Windows ARM64 program (PE)"},
      {pe(0x1c0), {}, "Windows (processor 0x1c0)", "a Windows (processor 0x1c0) program (PE)"},
      // A PE32 header with an AMD64 machine field: no system starts it.
      {pe(0x8664, 0x10b),
       {},
       "Windows x86-64",
       "a Windows program whose PE32 header names an x86-64 processor, which no system runs"},
      {pe(0x8664, 0x20b, 0x2022), {}, "Windows x86-64", "a Windows x86-64 DLL (PE), no program"},
      {pe(0x8664, 0x20b, 0x0020),
       {},
       "Windows x86-64",
       "a Windows x86-64 file that is not an executable image (PE), no program"},
      {pe(0x8664).substr(0, 0x50), {}, "", "an MS-DOS program"},  // cut short
      {elf(62), lin, "Linux x86-64", "a Linux x86-64 program (ELF)"},
      {elf(62, 3, 1, 2, 3), lin, "Linux x86-64", "a Linux x86-64 program (ELF)"},  // position-independent
      {elf(183), {}, "Linux ARM64", "a Linux ARM64 program (ELF)"},
      {elf(62, 0, 1, 1), {}, "Linux x32", "a Linux x32 program (ELF)"},  // 64-bit processor, 32-bit pointers
      {elf(62, 9), {}, "FreeBSD x86-64", "a FreeBSD x86-64 program (ELF)"},
      {elf(62, 0, 2), {}, "Linux x86-64, big-endian", "a Linux x86-64, big-endian program (ELF)"},
      {elf(62, 0, 1, 2, 1), {}, "Linux x86-64", "an ELF object file for Linux x86-64, no program"},
      {"MZ new updater" + std::string(0x40, '\0'), {}, "", "an MS-DOS program"},
      {"#!/bin/sh\necho hi\n", {}, "", "a script"},
      {"just some text", {}, "", "no program (no header of one)"},
      {"", {}, "", "no program (no header of one)"},
  };
  for (const auto& c : cases) {
    const ProgramKind k = kindOf(c.header);
    EXPECT_EQ(k.platform, c.platform) << c.description;
    EXPECT_EQ(k.system, c.system) << c.description;
    EXPECT_EQ(k.description, c.description);
  }
}

}  // namespace
}  // namespace norv::fileops
