#include "install/executable_format.h"

#include <array>
#include <cstdint>

namespace norv::install {
namespace {

#ifdef _WIN32
constexpr char kThisSystem[] = "Windows x64";
#else
constexpr char kThisSystem[] = "Linux x86-64";
#endif

std::uint32_t little(std::span<const std::uint8_t> b, std::size_t at, std::size_t bytes) {
  std::uint32_t v = 0;
  for (std::size_t i = bytes; i > 0; --i) v = v << 8 | b[at + i - 1];
  return v;
}

enum class Kind { windowsX64, linuxX64, other };

struct Found {
  Kind kind = Kind::other;
  std::string text;
};

Found identify(std::span<const std::uint8_t> h) {
  if (h.size() >= 20 && h[0] == 0x7f && h[1] == 'E' && h[2] == 'L' && h[3] == 'F') {
    const bool is64 = h[4] == 2;
    const bool le = h[5] == 1;
    const std::uint32_t machine = le ? little(h, 18, 2) : (std::uint32_t{h[18]} << 8 | h[19]);
    if (is64 && le && machine == 62) return {Kind::linuxX64, "a Linux x86-64 program (ELF)"};
    std::string arch = machine == 62 ? "x86-64" : machine == 3 ? "x86" : machine == 183 ? "ARM64" : machine == 40 ? "ARM" : "machine " + std::to_string(machine);
    return {Kind::other, std::string("a ") + (is64 ? "64-bit" : "32-bit") + " ELF program for " + arch};
  }
  if (h.size() >= 0x40 && h[0] == 'M' && h[1] == 'Z') {
    const std::uint32_t pe = little(h, 0x3c, 4);
    if (pe <= h.size() - 26 && h[pe] == 'P' && h[pe + 1] == 'E' && h[pe + 2] == 0 && h[pe + 3] == 0) {
      const std::uint32_t machine = little(h, pe + 4, 2);
      const std::uint32_t magic = little(h, pe + 24, 2);
      if (machine == 0x8664 && magic == 0x20b) return {Kind::windowsX64, "a Windows x64 program (PE)"};
      std::string arch = machine == 0x14c ? "x86" : machine == 0xaa64 ? "ARM64" : machine == 0x8664 ? "x64" : "machine " + std::to_string(machine);
      return {Kind::other, "a Windows " + arch + " program (PE)"};
    }
    return {Kind::other, "an MS-DOS program"};
  }
  if (h.size() >= 2 && h[0] == '#' && h[1] == '!') return {Kind::other, "a script"};
  return {Kind::other, "no program (no header of one)"};
}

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
  auto file = env.fs.openRead(path);
  if (!file) return fail(file.error());
  std::array<std::uint8_t, 4096> header{};
  std::size_t have = 0;
  while (have < header.size()) {
    auto n = file->read(std::span(header).subspan(have));
    if (!n) return fail(n.error());
    if (*n == 0) break;
    have += *n;
  }
  const auto bytes = std::span<const std::uint8_t>(header.data(), have);
  if (runnableHere(bytes)) return {};
  return fail("new updater " + shown + " is " + describeExecutable(bytes) + ", which " + kThisSystem +
              " cannot run; the running updater is kept");
}

}  // namespace norv::install
