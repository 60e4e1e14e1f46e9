#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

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

Result<std::optional<FileLock>> FileLock::tryLockShared(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd < 0) return fail(posix::sysError("open", path, errno));
  File file(fd, path);
  while (::flock(fd, LOCK_SH | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    if (errno == EWOULDBLOCK) return std::optional<FileLock>{};
    return fail(posix::sysError("lock", path, errno));
  }
  return std::optional<FileLock>(FileLock(std::move(file)));
}

namespace {

// Never through a link, and a FIFO planted at the path never blocks the open.
constexpr int kTransientFlags = O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK;
// Readable by every account, so that each can lock it; written by its holder alone.
constexpr mode_t kTransientMode = 0644;

bool deniedForRights(int err) {
  return err == EACCES || err == EPERM || err == EROFS;
}

Error notALockFile(const std::string& path) {
  return Error{"lock file " + path + " is a link or not a plain file: remove it"};
}

// The lock file at the path, made when missing; -1 when another process made it between our two
// tries. An existing file is opened before any is made, so that one of another account's in a sticky
// folder is never met with O_CREAT (which Linux refuses there under fs.protected_regular).
Result<int> openTransient(const std::string& path, bool& writable) {
  writable = true;
  int fd = ::open(path.c_str(), O_RDWR | kTransientFlags);
  if (fd >= 0) return fd;
  if (errno == ENOENT) {
    fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | kTransientFlags, kTransientMode);
    if (fd >= 0) {
      // The umask decides nothing: another account must be able to open it for its lock.
      (void)::fchmod(fd, kTransientMode);
      return fd;
    }
    const int err = errno;
    if (err == EEXIST) return -1;
    Error e = posix::sysError("create", path, err);
    if (deniedForRights(err)) e.kind = ErrorKind::accessDenied;
    return fail(std::move(e));
  }
  const int err = errno;
  if (err == ELOOP) return fail(notALockFile(path));
  if (deniedForRights(err)) {
    // Another account's file, or read-only media: a lock needs only read access.
    writable = false;
    fd = ::open(path.c_str(), O_RDONLY | kTransientFlags);
    if (fd >= 0) return fd;
    return fail(Error{"lock file " + path + " cannot be opened: " + std::strerror(errno)});
  }
  return fail(posix::sysError("open", path, err));
}

}  // namespace

Result<std::optional<TransientLock>> TransientLock::tryLock(const std::string& path) {
  // Each retry means a holder removed the file between our open and our lock, which a run does
  // once, at its end; many in a row mean something else is at work.
  for (int attempt = 0; attempt < 64; ++attempt) {
    bool writable = true;
    auto fd = openTransient(path, writable);
    if (!fd) return fail(fd.error());
    if (*fd < 0) continue;
    File file(*fd, path);
    struct stat held {};
    if (::fstat(*fd, &held) != 0) return fail(posix::sysError("stat", path, errno));
    if (!S_ISREG(held.st_mode)) return fail(notALockFile(path));
    while (::flock(*fd, LOCK_EX | LOCK_NB) != 0) {
      if (errno == EINTR) continue;
      if (errno == EWOULDBLOCK) return std::optional<TransientLock>{};
      return fail(posix::sysError("lock", path, errno));
    }
    // The path must still name the file we locked: a holder removes its file while it holds it, so a
    // lock on a file that is gone (or was replaced) keeps nobody out.
    struct stat named {};
    if (::lstat(path.c_str(), &named) != 0 || named.st_dev != held.st_dev || named.st_ino != held.st_ino) continue;
    // Another account's file that a stopped run left, which this one may not write: the holder may
    // remove it, and makes one of its own that names it. Where it cannot (a sticky folder, read-only
    // media), it holds that file as it is.
    if (!writable && ::unlink(path.c_str()) == 0) continue;
    if (writable) {
      std::string id = std::to_string(currentProcessId()) + "\n";
      if (::ftruncate(*fd, 0) == 0)
        (void)file.writeAll(std::span(reinterpret_cast<const std::uint8_t*>(id.data()), id.size()));
    }
    return std::optional<TransientLock>(TransientLock(std::move(file)));
  }
  return fail(Error{"lock file " + path + ": made and removed over and over by others"});
}

TransientLock::~TransientLock() {
  if (!file_.isOpen()) return;
  // Removed while still held, so that whoever opened it meanwhile finds it gone once it gets the
  // lock, and tries again on a new file. Never a file that took its place.
  struct stat held {};
  struct stat named {};
  const int fd = static_cast<int>(file_.nativeHandle());
  if (::fstat(fd, &held) == 0 && ::lstat(file_.path().c_str(), &named) == 0 && named.st_dev == held.st_dev &&
      named.st_ino == held.st_ino) {
    (void)::unlink(file_.path().c_str());
  }
}

std::string TransientLock::holderOf(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | kTransientFlags);
  if (fd < 0) return {};
  File file(fd, path);
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return {};
  return detail::processIdIn(file);
}

}  // namespace norv::platform
