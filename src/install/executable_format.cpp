/*
 * Classifies a program from its first bytes and refuses a new updater that this build's system
 * could not start. One classification, identify(), yields both a kind to compare and a text for
 * messages. checkRunnableHere reads the header, compares its kind with the one fixed at compile
 * time, and puts the text into its error.
 */
#include "install/executable_format.h"

#include "fileops/program_header.h"

namespace norv::install {
namespace {

using Format = fileops::ProgramHeader::Format;

#ifdef _WIN32
constexpr char kThisSystem[] = "Windows x64";
#else
constexpr char kThisSystem[] = "Linux x86-64";
#endif

enum class Kind { windowsX64, linuxX64, other };

struct Found {
  Kind kind = Kind::other;
  std::string text;
};

Found identify(std::span<const std::uint8_t> bytes) {
  const fileops::ProgramHeader h = fileops::parseProgramHeader(bytes);
  const std::uint32_t machine = h.machine;
  switch (h.format) {
    case Format::elf: {
      // All three must hold: a 32-bit file with machine 62 is described as "a 32-bit ELF program
      // for x86-64" but stays Kind::other.
      if (h.elf64 && h.elfLittle && machine == 62) return {Kind::linuxX64, "a Linux x86-64 program (ELF)"};
      std::string arch = machine == 62 ? "x86-64" : machine == 3 ? "x86" : machine == 183 ? "ARM64" : machine == 40 ? "ARM" : "machine " + std::to_string(machine);
      return {Kind::other, std::string("a ") + (h.elf64 ? "64-bit" : "32-bit") + " ELF program for " + arch};
    }
    case Format::pe: {
      // A PE header cut before its optional header's magic is not taken for a program.
      if (!h.peMagic) return {Kind::other, "an MS-DOS program"};
      // Machine 0x8664 with another magic gets the same text below but Kind::other, so callers
      // must compare the kind, not the text.
      if (machine == 0x8664 && *h.peMagic == 0x20b) return {Kind::windowsX64, "a Windows x64 program (PE)"};
      std::string arch = machine == 0x14c ? "x86" : machine == 0xaa64 ? "ARM64" : machine == 0x8664 ? "x64" : "machine " + std::to_string(machine);
      return {Kind::other, "a Windows " + arch + " program (PE)"};
    }
    case Format::msDos:
      return {Kind::other, "an MS-DOS program"};
    case Format::script:
      return {Kind::other, "a script"};
    case Format::none:
      break;
  }
  return {Kind::other, "no program (no header of one)"};
}

// Picked by the same _WIN32 test as kThisSystem; change both together, or the error names a
// different system than the one compared.
constexpr Kind kThisKind =
#ifdef _WIN32
    Kind::windowsX64;
#else
    Kind::linuxX64;
#endif

}  // namespace

std::string describeExecutable(std::span<const std::uint8_t> header) { return identify(header).text; }

bool runnableHere(std::span<const std::uint8_t> header) { return identify(header).kind == kThisKind; }

Status checkRunnableHere(platform::Env& env, const std::string& path, const std::string& shown) {
  auto header = fileops::readProgramHeader(env.fs, path);
  // A header that cannot be read counts as a failure, with the read's own error.
  if (!header) return fail(header.error());
  if (runnableHere(*header)) return {};
  return fail("new updater " + shown + " is " + describeExecutable(*header) + ", which " + kThisSystem +
              " cannot run; the running updater is kept");
}

}  // namespace norv::install
