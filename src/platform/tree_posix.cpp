#include <dirent.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "platform/fs.h"
#include "platform/posix_util.h"
#include "platform/tree.h"

namespace norv::platform {
namespace {

using posix::sysError;

// Sockets, pipes and devices become other. A link shows up only for a mode from lstat, since stat
// follows links.
EntryType typeOf(mode_t mode) {
  if (S_ISREG(mode)) return EntryType::file;
  if (S_ISDIR(mode)) return EntryType::directory;
  if (S_ISLNK(mode)) return EntryType::link;
  return EntryType::other;
}

// Removes the temporary file unless the write got as far as the rename.
class TempGuard {
 public:
  explicit TempGuard(std::string path) : path_(std::move(path)) {}
  TempGuard(const TempGuard&) = delete;
  TempGuard& operator=(const TempGuard&) = delete;
  ~TempGuard() {
    if (!path_.empty()) ::unlink(path_.c_str());
  }
  // An empty path disarms the destructor; call it once the temporary name is gone.
  void release() { path_.clear(); }

 private:
  std::string path_;
};

}  // namespace

Result<PathInfo> pathInfo(const std::string& path, bool followLinks) {
  struct stat st;
  int rc = followLinks ? ::stat(path.c_str(), &st) : ::lstat(path.c_str(), &st);
  if (rc != 0) {
    if (errno == ENOENT || errno == ENOTDIR) return PathInfo{};
    return fail(sysError("stat", path, errno));
  }
  const auto modified =
      std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(
          std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
  return PathInfo{typeOf(st.st_mode), static_cast<std::uint64_t>(st.st_size),
                  static_cast<unsigned>(st.st_mode & 07777u), modified};
}

Result<std::vector<DirEntry>> listDirectory(const std::string& path) {
  std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(path.c_str()), ::closedir);
  if (!dir) return fail(sysError("open directory", path, errno));
  std::vector<DirEntry> out;
  for (;;) {
    errno = 0;
    dirent* ent = ::readdir(dir.get());
    if (!ent) {
      if (errno != 0) return fail(sysError("read directory", path, errno));
      break;
    }
    std::string name = ent->d_name;
    if (name == "." || name == "..") continue;
    // Most file systems say what an entry is in the listing itself: a folder of many files is then
    // listed without a status query for each.
    EntryType type = EntryType::other;
    switch (ent->d_type) {
      case DT_REG:
        type = EntryType::file;
        break;
      case DT_DIR:
        type = EntryType::directory;
        break;
      case DT_LNK:
        type = EntryType::link;
        break;
      case DT_UNKNOWN: {
        struct stat st;
        std::string full = path + "/" + name;
        if (::lstat(full.c_str(), &st) != 0) return fail(sysError("stat", full, errno));
        type = typeOf(st.st_mode);
        break;
      }
      default:
        break;
    }
    out.push_back({std::move(name), type});
  }
  return out;
}

Result<std::string> canonicalPath(const std::string& path) {
  // Given a null buffer, realpath allocates the result with malloc, so it must go back through
  // free.
  std::unique_ptr<char, void (*)(void*)> resolved(::realpath(path.c_str(), nullptr), std::free);
  if (!resolved) return fail(sysError("resolve", path, errno));
  return std::string(resolved.get());
}

// stat follows links, so a link and its target give the same "device:inode" text.
Result<std::string> fileIdentity(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return fail(sysError("stat", path, errno));
  return std::to_string(static_cast<unsigned long long>(st.st_dev)) + ":" +
         std::to_string(static_cast<unsigned long long>(st.st_ino));
}

std::string creationStamp(const std::string& path) {
  std::string stamp;
  struct statx sx {};
  if (::statx(AT_FDCWD, path.c_str(), 0, STATX_BTIME, &sx) == 0 && (sx.stx_mask & STATX_BTIME)) {
    stamp = std::to_string(sx.stx_btime.tv_sec) + "." + std::to_string(sx.stx_btime.tv_nsec);
  }
  // ext4, XFS and tmpfs draw a new generation number for every inode they hand out, also for one
  // whose number was used before.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd >= 0) {
    int generation = 0;
    if (::ioctl(fd, FS_IOC_GETVERSION, &generation) == 0) {
      stamp.push_back('/');
      stamp.append(std::to_string(generation));
    }
    ::close(fd);
  }
  return stamp;
}

Status syncDirectory(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return fail(sysError("open directory", path, errno));
  File folder(fd, path);
  return folder.sync();
}

Result<bool> writeFileAtomic(const std::string& path, std::string_view data, unsigned mode, bool replace) {
  return posix::writeAtomically(path, data, mode, replace, true);
}

Result<bool> posix::writeAtomically(const std::string& path, std::string_view data, unsigned mode, bool replace,
                                    bool flush) {
  // O_EXCL decides which writer a temporary name belongs to; the counter keeps one process's
  // threads apart, the process id other processes. Errors name the file asked for: the temporary
  // name is ours, not the caller's.
  static std::atomic<unsigned> counter{0};
  std::string temp;
  int raw = -1;
  for (int attempt = 0; attempt < 100 && raw < 0; ++attempt) {
    temp = atomicWriteTemporaryPath(path, counter++);
    raw = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, static_cast<mode_t>(mode & 0777u));
    if (raw < 0 && errno != EEXIST) return fail(sysError("create", path, errno));
  }
  if (raw < 0) return fail(sysError("create", path, EEXIST));
  TempGuard guard(temp);
  File file(raw, path);
  // The creation mode is filtered by the umask; the requested bits are what readers must get.
  if (::fchmod(raw, static_cast<mode_t>(mode & 0777u)) != 0) return fail(sysError("chmod", path, errno));
  if (auto s = file.writeAll(std::span(reinterpret_cast<const std::uint8_t*>(data.data()), data.size())); !s)
    return fail(s.error());
  if (flush)
    if (auto s = file.sync(); !s) return fail(s.error());
  if (auto s = file.close(); !s) return fail(s.error());
  if (replace) {
    if (::rename(temp.c_str(), path.c_str()) != 0) return fail(sysError("replace", path, errno));
  } else {
    // link() never replaces: an existing path (a dangling link included) fails with EEXIST, atomically.
    if (::link(temp.c_str(), path.c_str()) != 0) {
      if (errno == EEXIST) return false;
      return fail(sysError("create", path, errno));
    }
    ::unlink(temp.c_str());
  }
  guard.release();
  return true;
}

}  // namespace norv::platform
