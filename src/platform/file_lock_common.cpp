#include <cctype>

#include "platform/file_lock.h"

namespace norv::platform {

std::string detail::processIdIn(File& file) {
  std::uint8_t buf[32];
  auto n = file.read(buf);
  if (!n) return {};
  std::string id;
  for (std::size_t i = 0; i < *n && std::isdigit(buf[i]); ++i) id += static_cast<char>(buf[i]);
  return id;
}

std::string FileLock::holderOf(const std::string& path) {
  auto file = realFileSystem().openRead(path);
  if (!file) return {};
  return detail::processIdIn(*file);
}

}  // namespace norv::platform
