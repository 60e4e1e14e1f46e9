#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>

#include "base/paths.h"
#include "platform/posix_util.h"
#include "platform/within.h"

namespace norv::platform {

Result<FileWithin> openReadWithin(const std::string& root, std::string_view relative) {
  const std::string path = joinPath(root, relative);
  auto file = realFileSystem().openRead(path);
  if (!file) return fail(file.error());
  // What the descriptor names, not what the path text said: a link swapped in after any check of
  // the text cannot lead elsewhere.
  const int fd = static_cast<int>(file->nativeHandle());
  const std::string self = "/proc/self/fd/" + std::to_string(fd);
  std::string real(PATH_MAX + 1, '\0');
  ssize_t n = ::readlink(self.c_str(), real.data(), real.size());
  if (n < 0 || static_cast<std::size_t>(n) >= real.size()) return fail(posix::sysError("resolve", path, errno));
  real.resize(static_cast<std::size_t>(n));
  auto below = pathBelow(root, real);
  if (!below) return fail("open " + path + ": leads out of " + root, ErrorKind::notFound);
  struct stat st {};
  if (::fstat(fd, &st) != 0) return fail(posix::sysError("stat", path, errno));
  return FileWithin{std::move(*file), std::move(*below), static_cast<std::uint64_t>(st.st_size)};
}

}  // namespace norv::platform
