/*
 * Names the system and processor of an executable from its first bytes. Both entry points end in
 * kindOf: one gets the bytes from its caller, the other reads them from a path and hands on a read
 * error. kindOf picks the system by header format, and machineName puts the text together.
 */
#include "tools/release/program_kind.h"

#include <cstdint>
#include <cstdio>
#include <span>

#include "fileops/program_header.h"
#include "platform/fs.h"

namespace norv::releasetool {
namespace {

// A null name means the caller has no word for the code, so the number is shown instead: 0x1c0
// under Windows gives "Windows (processor 0x1c0)".
std::string machineName(std::string_view system, const char* name, std::uint32_t code) {
  if (name) return std::string(system) + " " + name;
  char buf[16];
  std::snprintf(buf, sizeof buf, "0x%x", static_cast<unsigned>(code));
  return std::string(system) + " (processor " + buf + ")";
}

std::string kindOf(std::span<const std::uint8_t> bytes) {
  using Format = fileops::ProgramHeader::Format;
  const fileops::ProgramHeader h = fileops::parseProgramHeader(bytes);
  const std::uint32_t machine = h.machine;
  if (h.format == Format::pe) {
    const char* name = machine == 0x8664 ? "x86-64" : machine == 0x14c ? "x86 (32-bit)" : machine == 0xaa64 ? "ARM64"
                                                                                                           : nullptr;
    return machineName("Windows", name, machine);
  }
  // ELF: little-endian as Linux on these processors has it; the OS ABI byte is 0 (System V) or 3
  // (Linux) for Linux programs.
  if (h.format == Format::elf && h.elfLittle && (h.elfOsAbi == 0 || h.elfOsAbi == 3)) {
    // ELF numbers its processors differently from PE: 32-bit x86 is 3 here and 0x14c there, so
    // each format needs its own table.
    const char* name = machine == 62 ? "x86-64" : machine == 183 ? "ARM64" : machine == 3 ? "x86 (32-bit)" : nullptr;
    return machineName("Linux", name, machine);
  }
  return "not a Windows or Linux program";
}

}  // namespace

std::string programKind(std::string_view header) {
  return kindOf(std::span(reinterpret_cast<const std::uint8_t*>(header.data()), header.size()));
}

Result<std::string> programKindOf(const std::string& path) {
  auto header = fileops::readProgramHeader(platform::realFileSystem(), path);
  if (!header) return fail(header.error());
  return kindOf(*header);
}

}  // namespace norv::releasetool
