/*
 * Tells from a file's first bytes which system and processor it is built for. readProgramHeader
 * gathers the bytes; classifyProgram matches the signature, checks that enough bytes are there and
 * hands over to elf or pe, which rely on that check. Both name the system early and set the
 * platform last, so a file turned down on the way can still be named but has no platform.
 */
#include "fileops/program_header.h"

#include <cstdio>

namespace norv::fileops {
namespace {

// Builds the value from the last byte down, so the bytes 64 86 give 0x8664. Nothing checks the
// range here: the caller must know that at + bytes lies within b, and more than four bytes would
// not fit the result.
std::uint32_t little(std::span<const std::uint8_t> b, std::size_t at, std::size_t bytes) {
  std::uint32_t v = 0;
  for (std::size_t i = bytes; i > 0; --i) v = v << 8 | b[at + i - 1];
  return v;
}

std::string hexCode(std::uint32_t code) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "0x%x", static_cast<unsigned>(code));
  return buf;
}

// The system an ELF file's OS ABI byte names; System V (0) is what Linux linkers write.
std::string elfSystem(std::uint8_t osAbi) {
  // 0 and 3 share a name here and are also the two values elf accepts for linuxX64, so the two
  // places must change together.
  switch (osAbi) {
    case 0:
    case 3:
      return "Linux";
    case 2:
      return "NetBSD";
    case 6:
      return "Solaris";
    case 9:
      return "FreeBSD";
    case 12:
      return "OpenBSD";
    default:
      return "ELF OS ABI " + std::to_string(osAbi);
  }
}

ProgramKind elf(std::span<const std::uint8_t> h) {
  const bool is64 = h[4] == 2;
  const bool little = h[5] == 1;
  const std::uint8_t osAbi = h[7];
  const auto field = [&](std::size_t at) {
    return little ? fileops::little(h, at, 2) : (std::uint32_t{h[at]} << 8 | h[at + 1]);
  };
  const std::uint32_t type = field(16);
  // This reads bytes 18 and 19, the last ones needed, which is why classifyProgram asks for at
  // least 20.
  const std::uint32_t machine = field(18);
  std::string processor = machine == 62    ? (is64 ? "x86-64" : "x32")
                          : machine == 3   ? "x86 (32-bit)"
                          : machine == 183 ? "ARM64"
                          : machine == 40  ? "ARM (32-bit)"
                          : machine == 243 ? "RISC-V"
                                           : "(processor " + hexCode(machine) + ")";
  if (!little) processor += ", big-endian";
  ProgramKind k;
  k.system = elfSystem(osAbi) + " " + processor;
  // Executables and position-independent ones (ET_EXEC, ET_DYN); an object file or a core dump is
  // no program.
  if (type != 2 && type != 3) {
    k.description = "an ELF " +
                    std::string(type == 1   ? "object file"
                                : type == 4 ? "core dump"
                                            : "file") +
                    " for " + k.system + ", no program";
    return k;
  }
  k.description = "a " + k.system + " program (ELF)";
  if (is64 && little && machine == 62 && (osAbi == 0 || osAbi == 3)) k.platform = UpdaterPlatform::linuxX64;
  return k;
}

ProgramKind pe(std::span<const std::uint8_t> h, std::uint32_t at) {
  const std::uint32_t machine = little(h, at + 4, 2);
  const std::uint32_t characteristics = little(h, at + 22, 2);
  // The caller has made sure of 24 bytes from at, and the magic takes two more. With at 0x40 in a
  // header of 0x58 bytes, the caller's check passes (64 <= 64) and this one fails (64 <= 62).
  const bool hasMagic = at <= h.size() - 26;
  const std::uint32_t magic = hasMagic ? little(h, at + 24, 2) : 0;
  const std::string processor = machine == 0x8664   ? "x86-64"
                                : machine == 0x14c  ? "x86 (32-bit)"
                                : machine == 0xaa64 ? "ARM64"
                                : machine == 0x1c4  ? "ARM (32-bit)"
                                                    : "(processor " + hexCode(machine) + ")";
  ProgramKind k;
  k.system = "Windows " + processor;
  // A header cut before its optional header's magic is no program that could be started.
  if (!hasMagic) {
    k.description = "a cut-off Windows program header (PE), no program";
    return k;
  }
  // This has to follow the cut-off test: a missing magic reads as 0, and a cut x86-64 header would
  // be described as a PE32 one.
  const bool wide = magic == 0x20b;
  if (machine == 0x8664 && !wide) {
    k.description = "a Windows program whose PE32 header names an x86-64 processor, which no system runs";
    return k;
  }
  // A DLL can carry the executable-image bit too (0x2022 has both), so the test for that bit below
  // would let it through as a program.
  if (characteristics & 0x2000) {
    k.description = "a " + k.system + " DLL (PE), no program";
    return k;
  }
  if (!(characteristics & 0x0002)) {
    k.description = "a " + k.system + " file that is not an executable image (PE), no program";
    return k;
  }
  k.description = "a " + k.system + " program (PE)";
  if (machine == 0x8664 && wide) k.platform = UpdaterPlatform::windowsX64;
  return k;
}

}  // namespace

UpdaterPlatform thisPlatform() {
#ifdef _WIN32
  return UpdaterPlatform::windowsX64;
#else
  return UpdaterPlatform::linuxX64;
#endif
}

std::string platformName(UpdaterPlatform platform) {
  return platform == UpdaterPlatform::windowsX64 ? "Windows x64" : "Linux x86-64";
}

ProgramKind classifyProgram(std::span<const std::uint8_t> h) {
  if (h.size() >= 20 && h[0] == 0x7f && h[1] == 'E' && h[2] == 'L' && h[3] == 'F') return elf(h);
  if (h.size() >= 0x40 && h[0] == 'M' && h[1] == 'Z') {
    const std::uint32_t at = little(h, 0x3c, 4);
    // Subtracting from the size, which is at least 0x40 here, avoids a sum that a huge offset
    // could wrap. An offset past the given bytes, or one without the signature, leaves the file an
    // MS-DOS program.
    if (at <= h.size() - 24 && h[at] == 'P' && h[at + 1] == 'E' && h[at + 2] == 0 && h[at + 3] == 0) return pe(h, at);
    return {std::nullopt, "", "an MS-DOS program"};
  }
  if (h.size() >= 2 && h[0] == '#' && h[1] == '!') return {std::nullopt, "", "a script"};
  return {std::nullopt, "", "no program (no header of one)"};
}

Result<std::vector<std::uint8_t>> readProgramHeader(platform::FileSystem& fs, const std::string& path) {
  auto file = fs.openRead(path);
  if (!file) return fail(file.error());
  std::vector<std::uint8_t> header(kProgramHeaderBytes);
  std::size_t have = 0;
  while (have < header.size()) {
    // A read may bring fewer bytes than asked for, so the loop goes on until the buffer is full or
    // a read brings none.
    auto n = file->read(std::span(header).subspan(have));
    if (!n) return fail(n.error());
    if (*n == 0) break;
    have += *n;
  }
  // Without this cut the zero filling of a short file would count as content in classifyProgram's
  // size checks.
  header.resize(have);
  return header;
}

}  // namespace norv::fileops
