// The unsafe-path check stands between a manifest path and the disk; samePath decides which entry
// is the updater itself. Input: two paths separated by the first NUL byte (the first alone when there
// is none).
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/unicode.h"
#include "fileops/path_match.h"

namespace {

// A path that passes the check must stay inside the game folder whichever separator the system
// reads: not empty, not rooted, no drive or stream colon, no control character, no ".." component.
void checkAccepted(std::string_view path) {
  if (!norv::fileops::checkReleasePath(path)) return;
  if (path.empty() || path[0] == '/' || path[0] == '\\') std::abort();
  for (char c : path)
    if (c == ':' || static_cast<unsigned char>(c) < 0x20 || c == 0x7f) std::abort();
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t end = path.find_first_of("/\\", start);
    if (end == std::string_view::npos) end = path.size();
    if (path.substr(start, end - start) == "..") std::abort();
    start = end + 1;
  }
}

std::string withSlashes(std::string_view p, char from, char to) {
  std::string s(p);
  for (char& c : s)
    if (c == from) c = to;
  return s;
}

std::string asciiUpper(std::string_view p) {
  std::string s(p);
  for (char& c : s)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
  return s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  auto nul = input.find('\0');
  std::string_view a = input.substr(0, nul);
  std::string_view b = nul == std::string_view::npos ? a : input.substr(nul + 1);
  checkAccepted(a);
  checkAccepted(b);
  using norv::fileops::samePath;
  // An equivalence: reflexive and symmetric; blind to the separator kind and to ASCII letter case.
  if (!samePath(a, a)) std::abort();
  if (samePath(a, b) != samePath(b, a)) std::abort();
  if (!samePath(a, withSlashes(a, '/', '\\')) || !samePath(withSlashes(a, '\\', '/'), a)) std::abort();
  if (!samePath(a, asciiUpper(a))) std::abort();
  (void)norv::quoteText(a);
  return 0;
}
