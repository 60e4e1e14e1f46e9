#include "tools/release/program_kind.h"

#include <cstdint>
#include <cstdio>

#include "platform/fs.h"

namespace norv::releasetool {
namespace {

std::uint32_t little(std::string_view b, std::size_t at, std::size_t n) {
  std::uint32_t v = 0;
  for (std::size_t i = 0; i < n; ++i) v |= static_cast<std::uint32_t>(static_cast<unsigned char>(b[at + i])) << (8 * i);
  return v;
}

std::string machineName(std::string_view system, const char* name, std::uint32_t code) {
  if (name) return std::string(system) + " " + name;
  char buf[16];
  std::snprintf(buf, sizeof buf, "0x%x", static_cast<unsigned>(code));
  return std::string(system) + " (processor " + buf + ")";
}

// Enough for the DOS stub and the PE header, which follows it in every linker's output.
constexpr std::size_t kHeaderBytes = 4096;

}  // namespace

std::string programKind(std::string_view b) {
  if (b.size() >= 0x40 && b.starts_with("MZ")) {
    std::uint32_t pe = little(b, 0x3c, 4);
    if (pe <= b.size() - 6 && b.substr(pe, 4) == std::string_view("PE\0\0", 4)) {
      std::uint32_t machine = little(b, pe + 4, 2);
      const char* name = machine == 0x8664 ? "x86-64" : machine == 0x14c ? "x86 (32-bit)" : machine == 0xaa64 ? "ARM64"
                                                                                                             : nullptr;
      return machineName("Windows", name, machine);
    }
  }
  // ELF: 64-bit little-endian as Linux on these processors has it; the OS ABI byte is 0 (System V)
  // or 3 (Linux) for Linux programs.
  if (b.size() >= 20 && b.starts_with("\x7f" "ELF") && b[5] == 1 && (b[7] == 0 || b[7] == 3)) {
    std::uint32_t machine = little(b, 18, 2);
    const char* name = machine == 62 ? "x86-64" : machine == 183 ? "ARM64" : machine == 3 ? "x86 (32-bit)" : nullptr;
    return machineName("Linux", name, machine);
  }
  return "not a Windows or Linux program";
}

Result<std::string> programKindOf(const std::string& path) {
  auto file = platform::realFileSystem().openRead(path);
  if (!file) return fail(file.error());
  std::string header(kHeaderBytes, '\0');
  std::size_t filled = 0;
  while (filled < header.size()) {
    auto n = file->read(std::span(reinterpret_cast<std::uint8_t*>(header.data()) + filled, header.size() - filled));
    if (!n) return fail(n.error());
    if (*n == 0) break;
    filled += *n;
  }
  header.resize(filled);
  return programKind(header);
}

}  // namespace norv::releasetool
