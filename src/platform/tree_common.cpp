/*
 * Builds and recognises the names of atomic-write temporaries; both functions depend on one
 * format, so a change to it must reach both.
 */
#include <algorithm>

#include "platform/process.h"
#include "platform/tree.h"

namespace norv::platform {
namespace {

constexpr std::string_view kTempMark = ".tmp-";

bool allDigits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

std::string atomicWriteTemporaryPath(const std::string& path, unsigned serial) {
#ifdef _WIN32
  std::size_t cut = path.find_last_of("/\\");
#else
  std::size_t cut = path.rfind('/');
#endif
  // Without a separator the name starts at 0: "index.json", serial 0, process 12 gives
  // ".index.json.tmp-12-0".
  std::size_t nameAt = cut == std::string::npos ? 0 : cut + 1;
  return path.substr(0, nameAt) + "." + path.substr(nameAt) + std::string(kTempMark) +
         std::to_string(currentProcessId()) + "-" + std::to_string(serial);
}

bool isAtomicWriteTemporary(std::string_view name) {
  if (!name.starts_with('.')) return false;
  std::size_t mark = name.rfind(kTempMark);
  // Below 2 there is no name between dot and mark, as in ".tmp-1-2".
  if (mark == std::string_view::npos || mark < 2) return false;
  std::string_view numbers = name.substr(mark + kTempMark.size());
  std::size_t dash = numbers.find('-');
  return dash != std::string_view::npos && allDigits(numbers.substr(0, dash)) && allDigits(numbers.substr(dash + 1));
}

}  // namespace norv::platform
