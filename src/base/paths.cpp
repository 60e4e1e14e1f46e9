#include "base/paths.h"

#include <vector>

namespace norv {
namespace {

bool isSep(char c, PathStyle style) {
  return c == '/' || (style == PathStyle::windows && c == '\\');
}

// Length of the volume prefix: "C:" or "\\host\share" (Windows only).
std::size_t volumeLength(std::string_view p, PathStyle style) {
  if (style != PathStyle::windows) return 0;
  if (p.size() >= 2 && p[1] == ':' && ((p[0] >= 'a' && p[0] <= 'z') || (p[0] >= 'A' && p[0] <= 'Z'))) return 2;
  if (p.size() >= 3 && isSep(p[0], style) && isSep(p[1], style) && !isSep(p[2], style) && p[2] != '.' && p[2] != '?') {
    // UNC: \\host\share
    std::size_t n = 2;
    while (n < p.size() && !isSep(p[n], style)) ++n;
    if (n >= p.size()) return 0;
    ++n;
    if (n >= p.size() || isSep(p[n], style)) return 0;
    while (n < p.size() && !isSep(p[n], style)) ++n;
    return n;
  }
  return 0;
}

}  // namespace

std::string cleanPath(std::string_view path, PathStyle style) {
  const char sep = style == PathStyle::windows ? '\\' : '/';
  std::size_t vol = volumeLength(path, style);
  std::string volume(path.substr(0, vol));
  if (style == PathStyle::windows) {
    for (char& c : volume)
      if (c == '/') c = '\\';
  }
  std::string_view rest = path.substr(vol);
  // Kept apart from the volume because "C:x" and "C:\x" are different paths; only the second gets
  // a separator after the drive.
  bool rooted = !rest.empty() && isSep(rest[0], style);
  std::vector<std::string_view> parts;
  std::size_t i = 0;
  while (i < rest.size()) {
    while (i < rest.size() && isSep(rest[i], style)) ++i;
    std::size_t start = i;
    while (i < rest.size() && !isSep(rest[i], style)) ++i;
    std::string_view part = rest.substr(start, i - start);
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      // A ".." already kept must not be removed by the next one: "a/../../b" drops a, keeps the
      // second ".." and gives "../b".
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(part);
      }
      continue;
    }
    parts.push_back(part);
  }
  std::string out = volume;
  if (rooted) out += sep;
  for (std::size_t k = 0; k < parts.size(); ++k) {
    if (k > 0) out += sep;
    out += parts[k];
  }
  if (out.empty()) return ".";
  if (out == volume && !vol) return ".";
  return out;
}

std::string joinPath(std::string_view a, std::string_view b, PathStyle style) {
  if (a.empty()) return b.empty() ? std::string() : cleanPath(b, style);
  if (b.empty()) return cleanPath(a, style);
  std::string joined(a);
  joined += style == PathStyle::windows ? '\\' : '/';
  joined += b;
  return cleanPath(joined, style);
}

std::string parentPath(std::string_view path, PathStyle style) {
  std::size_t vol = volumeLength(path, style);
  // The scan stops at the volume, so a separator inside "\\host\share" is never taken for the last
  // one. The separator found stays in the prefix, which is why "/a" gives "/" and not ".".
  std::size_t end = path.size();
  while (end > vol && !isSep(path[end - 1], style)) --end;
  return cleanPath(path.substr(0, end), style);
}

std::string_view baseName(std::string_view path, PathStyle style) {
  // A path that ends in a separator has an empty last component.
  std::size_t start = path.size();
  while (start > 0 && !isSep(path[start - 1], style)) --start;
  return path.substr(start);
}

std::string toNativeSeparators(std::string_view manifestPath, PathStyle style) {
  std::string out(manifestPath);
  char from = style == PathStyle::windows ? '/' : '\\';
  char to = style == PathStyle::windows ? '\\' : '/';
  for (char& c : out)
    if (c == from) c = to;
  return out;
}

}  // namespace norv
