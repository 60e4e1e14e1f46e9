#include "base/paths.h"
#include "platform/within.h"

namespace norv::platform {

std::optional<std::string> pathBelow(std::string_view root, std::string_view real) {
  if (root.empty() || !real.starts_with(root) || real.size() <= root.size()) return std::nullopt;
  std::string_view rest = real.substr(root.size());
  // A root such as "/" or "C:\" ends in its separator already.
  if (root.back() != '/' && root.back() != kPathSep) {
    if (rest.front() != '/' && rest.front() != kPathSep) return std::nullopt;
    rest.remove_prefix(1);
  }
  if (rest.empty()) return std::nullopt;
  std::string out(rest);
  for (char& c : out)
    if (c == kPathSep) c = '/';
  return out;
}

}  // namespace norv::platform
