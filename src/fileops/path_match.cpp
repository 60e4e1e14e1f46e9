#include "fileops/path_match.h"

#include <array>
#include <map>
#include <optional>
#include <unordered_map>

#include "base/unicode.h"

namespace norv::fileops {

bool samePath(std::string_view a, std::string_view b) {
  std::size_t i = 0, j = 0;
  auto next = [](std::string_view s, std::size_t& pos) {
    char32_t c = decodeUtf8(s, pos);
    return c == U'\\' ? U'/' : simpleFold(c);
  };
  while (i < a.size() && j < b.size()) {
    if (next(a, i) != next(b, j)) return false;
  }
  // Both must be used up: "tools" against "tools/" matches for five characters and then fails
  // here.
  return i == a.size() && j == b.size();
}

std::string foldPath(std::string_view path) {
  std::string out;
  out.reserve(path.size());
  std::size_t i = 0;
  while (i < path.size()) {
    char32_t c = decodeUtf8(path, i);
    appendUtf8(out, c == U'\\' ? U'/' : simpleFold(c));
  }
  return out;
}

std::vector<std::pair<std::size_t, std::size_t>> findPathClashes(std::span<const std::string> paths) {
  std::unordered_map<std::string, std::size_t> files;    // folded path -> first index
  std::unordered_map<std::string, std::size_t> folders;  // folded folder -> first path inside it
  files.reserve(paths.size());
  std::vector<std::pair<std::size_t, std::size_t>> clashes;
  for (std::size_t i = 0; i < paths.size(); ++i) {
    std::string folded = foldPath(paths[i]);
    std::optional<std::size_t> with;
    if (auto it = files.find(folded); it != files.end()) with = it->second;
    if (auto it = folders.find(folded); !with && it != folders.end()) with = it->second;
    for (std::size_t slash = folded.find('/'); !with && slash != std::string::npos;
         slash = folded.find('/', slash + 1)) {
      if (auto it = files.find(folded.substr(0, slash)); it != files.end()) with = it->second;
    }
    if (with) {
      clashes.emplace_back(*with, i);
      continue;
    }
    files.emplace(folded, i);
    for (std::size_t slash = folded.find('/'); slash != std::string::npos; slash = folded.find('/', slash + 1))
      folders.emplace(folded.substr(0, slash), i);
  }
  return clashes;
}

std::string systemPathKey(std::string_view path) {
#ifdef _WIN32
  return foldPath(path);
#else
  std::string key(path);
  for (char& c : key)
    if (c == '\\') c = '/';
  return key;
#endif
}

Status checkOneFilePerPath(std::span<const std::string> paths) {
  for (const auto& [first, second] : findPathClashes(paths)) {
    const std::string& a = paths[first];
    const std::string& b = paths[second];
    if (a == b) continue;
    if (samePath(a, b))
      return fail("manifest files " + quoteText(a) + " and " + quoteText(b) +
                  " are one file on Windows (letter case and separators aside): a release lists each file once");
    return fail("manifest files " + quoteText(a) + " and " + quoteText(b) +
                " need one name as a file and as a folder on Windows (letter case aside)");
  }
  return {};
}

namespace {

bool isValidUtf8(std::string_view text) {
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t start = pos;
    // A real U+FFFD takes three bytes; the stand-in for a bad byte takes one.
    if (decodeUtf8(text, pos) == 0xFFFD && pos - start != 3) return false;
  }
  return true;
}

bool isReservedDeviceName(std::string_view component) {
  // The device name counts with any extension and trailing dots or spaces ("nul.txt", "CON ").
  std::string base;
  // Stops at the first dot, not the last: "nul.tar.gz" gives "NUL". Only ASCII letters are raised,
  // which is enough for the names compared below.
  for (char c : component) {
    if (c == '.') break;
    base += static_cast<char>(c >= 'a' && c <= 'z' ? c - 32 : c);
  }
  while (!base.empty() && base.back() == ' ') base.pop_back();
  static constexpr std::array<std::string_view, 6> plain = {"CON", "PRN", "AUX", "NUL", "CONIN$", "CONOUT$"};
  for (auto name : plain)
    if (base == name) return true;
  if (base.size() == 4 && (base.starts_with("COM") || base.starts_with("LPT"))) {
    // Exactly one digit, and 0 counts too: "COM0" is refused, while "COM10" has five characters
    // and does not get here.
    char d = base[3];
    return d >= '0' && d <= '9';
  }
  // COM¹ COM² COM³ (superscript digits) are devices too.
  if (base.size() == 5 && (base.starts_with("COM") || base.starts_with("LPT")) && base[3] == '\xC2' &&
      (base[4] == '\xB9' || base[4] == '\xB2' || base[4] == '\xB3'))
    return true;
  return false;
}

}  // namespace

Status checkReleasePath(std::string_view path) {
  auto refuse = [&](std::string_view why) {
    return fail("unsafe path " + quoteText(path) + " in manifest: " + std::string(why));
  };
  if (path.empty()) return refuse("empty");
  if (path[0] == '/' || path[0] == '\\') return refuse("absolute paths are not allowed");
  for (char c : path) {
    if (c == ':') return refuse("':' is not allowed (drive letters, alternate data streams)");
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return refuse("control characters are not allowed");
  }
  if (!isValidUtf8(path)) return refuse("not valid UTF-8");
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t end = path.find_first_of("/\\", start);
    if (end == std::string_view::npos) end = path.size();
    std::string_view component = path.substr(start, end - start);
    // One spelling per file: every form a system reads as another name is refused, so that a path
    // never names, by another spelling, a file the release lists under its own (a removal of
    // "data//main.pak" or "./a.txt" would take the release's file). Windows drops trailing dots and
    // spaces from a name, so "notes.txt " is "notes.txt" there and ".. " or "..." is "..".
    if (component.empty()) return refuse("empty components (a doubled or trailing separator) are not allowed");
    std::string_view trimmed = component;
    while (!trimmed.empty() && (trimmed.back() == '.' || trimmed.back() == ' ')) trimmed.remove_suffix(1);
    if (component == ".") return refuse("'.' components are not allowed");
    if (component == ".." || trimmed.empty() || trimmed == ".") return refuse("'..' components are not allowed");
    if (isReservedDeviceName(component)) return refuse("names a reserved device");
    if (trimmed.size() != component.size())
      return refuse("a name may not end in a dot or a space (Windows drops them, making it another name)");
    start = end + 1;
  }
  return {};
}

}  // namespace norv::fileops
