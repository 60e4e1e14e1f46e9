/*
 * Classifies a file by the signature in its first bytes as ELF, PE, plain MS-DOS or script, and
 * picks out the machine fields. Reading and parsing are separate steps: the reader returns what
 * the file holds up to a fixed size, and the parser checks the span's length before it indexes.
 */
#include "fileops/program_header.h"

namespace norv::fileops {
namespace {

std::uint32_t little(std::span<const std::uint8_t> b, std::size_t at, std::size_t bytes) {
  std::uint32_t v = 0;
  // Works from the highest byte down: the bytes 64 86 give 0x86, then 0x8664.
  for (std::size_t i = bytes; i > 0; --i) v = v << 8 | b[at + i - 1];
  return v;
}

}  // namespace

ProgramHeader parseProgramHeader(std::span<const std::uint8_t> h) {
  ProgramHeader p;
  if (h.size() >= 20 && h[0] == 0x7f && h[1] == 'E' && h[2] == 'L' && h[3] == 'F') {
    p.format = ProgramHeader::Format::elf;
    p.elf64 = h[4] == 2;
    p.elfLittle = h[5] == 1;
    p.elfOsAbi = h[7];
    p.machine = p.elfLittle ? little(h, 18, 2) : (std::uint32_t{h[18]} << 8 | h[19]);
    return p;
  }
  if (h.size() >= 0x40 && h[0] == 'M' && h[1] == 'Z') {
    p.format = ProgramHeader::Format::msDos;
    const std::uint32_t pe = little(h, 0x3c, 4);
    // The size is at least 0x40 here, so the subtraction cannot wrap. With 64 bytes pe may be at
    // most 58, and the machine field then ends at byte 63.
    if (pe <= h.size() - 6 && h[pe] == 'P' && h[pe + 1] == 'E' && h[pe + 2] == 0 && h[pe + 3] == 0) {
      p.format = ProgramHeader::Format::pe;
      p.machine = little(h, pe + 4, 2);
      if (pe <= h.size() - 26) p.peMagic = little(h, pe + 24, 2);
    }
    return p;
  }
  if (h.size() >= 2 && h[0] == '#' && h[1] == '!') p.format = ProgramHeader::Format::script;
  return p;
}

Result<std::vector<std::uint8_t>> readProgramHeader(platform::FileSystem& fs, const std::string& path) {
  auto file = fs.openRead(path);
  if (!file) return fail(file.error());
  std::vector<std::uint8_t> header(kProgramHeaderBytes);
  std::size_t have = 0;
  while (have < header.size()) {
    auto n = file->read(std::span(header).subspan(have));
    if (!n) return fail(n.error());
    // A read may return less than was asked for; only zero ends the loop early.
    if (*n == 0) break;
    have += *n;
  }
  header.resize(have);
  return header;
}

}  // namespace norv::fileops
