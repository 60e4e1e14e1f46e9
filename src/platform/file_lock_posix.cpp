#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>

#include "platform/file_lock.h"
#include "platform/posix_util.h"
#include "platform/process.h"

namespace norv::platform {

Result<std::optional<FileLock>> FileLock::tryLock(const std::string& path) {
  // Never through a link: the id is written into the file, which must be the lock file itself.
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd < 0) return fail(posix::sysError("open", path, errno));
  File file(fd, path);
  // flock belongs to the open file description: a second open in this process conflicts too, and
  // the lock ends with the last descriptor, whatever ends the process.
  while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    if (errno == EWOULDBLOCK) return std::optional<FileLock>{};
    return fail(posix::sysError("lock", path, errno));
  }
  std::string id = std::to_string(currentProcessId()) + "\n";
  if (::ftruncate(fd, 0) == 0)
    (void)file.writeAll(std::span(reinterpret_cast<const std::uint8_t*>(id.data()), id.size()));
  return std::optional<FileLock>(FileLock(std::move(file)));
}

}  // namespace norv::platform
