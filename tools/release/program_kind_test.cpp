/*
 * Checks the texts for hand-built headers, where each case varies a field or cuts the input, and
 * then for the running test executable itself.
 */
#include "tools/release/program_kind.h"

#include <gtest/gtest.h>

#include "platform/fs.h"

namespace norv::releasetool {
namespace {

// The smallest headers the reader takes: a DOS header pointing at a PE header, an ELF identification.
std::string pe(std::uint16_t machine) {
  // The four bytes at 0x3c give the PE header's offset, little-endian. Setting the first to 0x40
  // is enough, as the others are zero, and puts it right after the DOS header.
  std::string b(0x40, '\0');
  b[0] = 'M';
  b[1] = 'Z';
  b[0x3c] = 0x40;
  // The length is given because the literal would otherwise end at its first zero byte.
  b += std::string("PE\0\0", 4);
  b += static_cast<char>(machine & 0xff);
  b += static_cast<char>(machine >> 8);
  return b;
}
std::string elf(std::uint16_t machine, char osAbi = 0, char data = 1) {
  // Split in two, since \x7fE would be read as one longer hex escape.
  std::string b = "\x7f" "ELF";
  b += std::string{2, data, 1, osAbi};
  // Pads the 16 identification bytes and the two-byte file type, so that the machine lands at
  // offset 18.
  b.resize(18, '\0');
  b += static_cast<char>(machine & 0xff);
  b += static_cast<char>(machine >> 8);
  return b;
}

TEST(ProgramKind, HeadersOfTheSystemsPlayersRun) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {pe(0x8664), "Windows x86-64"},
      {pe(0x14c), "Windows x86 (32-bit)"},
      {pe(0xaa64), "Windows ARM64"},
      {pe(0x1c0), "Windows (processor 0x1c0)"},
      {elf(62), "Linux x86-64"},
      {elf(62, 3), "Linux x86-64"},
      {elf(183), "Linux ARM64"},
      {elf(62, 9), "not a Windows or Linux program"},     // FreeBSD
      {elf(62, 0, 2), "not a Windows or Linux program"},  // big-endian
      {"MZ new updater", "not a Windows or Linux program"},
      {pe(0x8664).substr(0, 0x42), "not a Windows or Linux program"},  // cut short
      {"#!/bin/sh\necho hi\n", "not a Windows or Linux program"},
      {"", "not a Windows or Linux program"},
  };
  for (const auto& [header, kind] : cases) EXPECT_EQ(programKind(header), kind) << kind;
}

TEST(ProgramKind, ThisTestProgram) {
  auto self = platform::executablePath();
  ASSERT_TRUE(self) << self.error().message;
  auto kind = programKindOf(*self);
  ASSERT_TRUE(kind) << kind.error().message;
#ifdef _WIN32
  EXPECT_EQ(*kind, "Windows x86-64");
#else
  EXPECT_EQ(*kind, "Linux x86-64");
#endif
  EXPECT_FALSE(programKindOf(*self + ".none"));
}

}  // namespace
}  // namespace norv::releasetool
