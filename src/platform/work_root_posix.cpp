#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <string_view>
#include <vector>

#include "base/paths.h"
#include "platform/posix_util.h"
#include "platform/work_root.h"

namespace norv::platform {

using posix::sysError;

namespace {

// An entry directly in the work root that only its owner can have put there and that leads nowhere
// else: not a link, ours, and (a directory) writable by us alone. Our own directories are made 0755,
// so nobody else can have planted anything below one of them.
bool trustedEntry(const struct stat& st) {
  if (S_ISLNK(st.st_mode) || st.st_uid != ::geteuid()) return false;
  return !S_ISDIR(st.st_mode) || (st.st_mode & 022) == 0;
}

// True when every entry directly in the directory open at dirFd is trusted.
bool allEntriesTrusted(int dirFd) {
  int listFd = ::dup(dirFd);
  if (listFd < 0) return false;
  DIR* dir = ::fdopendir(listFd);
  if (!dir) {
    ::close(listFd);
    return false;
  }
  // A duplicate shares its position with the original: start from the first entry whatever was read.
  ::rewinddir(dir);
  bool trusted = true;
  while (dirent* e = ::readdir(dir)) {
    std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    struct stat st;
    if (::fstatat(dirFd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !trustedEntry(st)) {
      trusted = false;
      break;
    }
  }
  ::closedir(dir);
  return trusted;
}

// Removes everything inside the directory open at dirFd, depth first, never following a link (a
// link is removed as the link it is). 'shown' names the directory in errors.
Status clearDirectory(int dirFd, const std::string& shown) {
  std::vector<std::string> names;
  {
    int listFd = ::dup(dirFd);
    if (listFd < 0) return fail(sysError("open", shown, errno));
    DIR* dir = ::fdopendir(listFd);
    if (!dir) {
      int err = errno;
      ::close(listFd);
      return fail(sysError("open", shown, err));
    }
    ::rewinddir(dir);
    while (dirent* e = ::readdir(dir)) {
      std::string_view name = e->d_name;
      if (name != "." && name != "..") names.emplace_back(name);
    }
    ::closedir(dir);
  }
  for (const auto& name : names) {
    const std::string path = shown + "/" + name;
    struct stat st;
    if (::fstatat(dirFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT) continue;
      return fail(sysError("stat", path, errno));
    }
    if (S_ISDIR(st.st_mode)) {
      int sub = ::openat(dirFd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (sub < 0) return fail(sysError("open", path, errno));
      Status cleared = clearDirectory(sub, path);
      ::close(sub);
      if (!cleared) return cleared;
      if (::unlinkat(dirFd, name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) {
        return fail(sysError("remove", path, errno));
      }
    } else if (::unlinkat(dirFd, name.c_str(), 0) != 0 && errno != ENOENT) {
      return fail(sysError("remove", path, errno));
    }
  }
  return {};
}

}  // namespace

namespace {

// Whether the name can serve as this user's work root: free, or a folder of ours (anything else of
// ours, a link or a file, is for secureWorkRoot to refuse with its reason).
bool usableWorkRoot(const std::string& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return errno == ENOENT;
  return st.st_uid == ::geteuid();
}

}  // namespace

std::string workRootIn(const std::string& tempDir, bool makeUnforeseen) {
  const std::string shared = joinPath(tempDir, "norv-updater");
  if (usableWorkRoot(shared)) return shared;
  // Another user ran the updater first. A folder named after our user id is ours unless someone
  // took the name before us, which in a shared, sticky temporary directory anyone can.
  const std::string own = joinPath(tempDir, "norv-updater-" + std::to_string(::geteuid()));
  if (usableWorkRoot(own)) return own;
  // Then a name nobody can foresee, made by us with mode 0700 and found again on later runs.
  const std::string prefix = "norv-updater-" + std::to_string(::geteuid()) + "-";
  if (DIR* dir = ::opendir(tempDir.c_str())) {
    std::string found;
    while (dirent* e = ::readdir(dir)) {
      std::string_view name = e->d_name;
      if (!name.starts_with(prefix) || name.size() != prefix.size() + 6) continue;
      struct stat st;
      const std::string path = joinPath(tempDir, name);
      if (::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() &&
          (st.st_mode & 0077) == 0) {
        found = path;
        break;
      }
    }
    ::closedir(dir);
    if (!found.empty()) return found;
  }
  std::string pattern = joinPath(tempDir, prefix + "XXXXXX");
  if (!makeUnforeseen) return pattern;
  if (::mkdtemp(pattern.data()) != nullptr) return pattern;
  return own;  // secureWorkRoot reports why it cannot be used
}

Status secureWorkRoot(const std::string& workRoot) {
  // The temporary directory is shared by every user here: the work root must be ours and private,
  // or another user could plant links under it and make us write through them.
  bool created = ::mkdir(workRoot.c_str(), 0700) == 0;
  if (!created && errno != EEXIST) return fail(sysError("mkdir", workRoot, errno));
  int fd = ::open(workRoot.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  struct stat st;
  if (fd < 0 || ::fstat(fd, &st) != 0) {
    int err = errno;
    if (fd >= 0) ::close(fd);
    if (err == ELOOP || err == ENOTDIR) {
      return fail("work directory " + workRoot + " is not a plain directory (a link or a file); refusing to use it");
    }
    return fail(sysError("stat", workRoot, err));
  }
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  if (st.st_uid != ::geteuid()) {
    return fail("work directory " + workRoot + " belongs to another user; refusing to use it");
  }
  // Tightened first, so that nothing new can be planted while what is there is looked at.
  const bool othersCouldWrite = (st.st_mode & 022) != 0;
  if ((st.st_mode & 0077) != 0 && ::fchmod(fd, 0700) != 0) return fail(sysError("chmod", workRoot, errno));
  if (created) return {};
  // Whatever others could have put in (a link at "staging", at a chunk's folder or a ".part", a
  // folder of theirs holding such links) is not looked into: the work root starts afresh. The chunk
  // cache is lost then, and fetched again.
  if (!othersCouldWrite && allEntriesTrusted(fd)) return {};
  if (auto s = clearDirectory(fd, workRoot); !s) {
    return fail("work directory " + workRoot + " was open to other users and cannot be cleared (" + s.error().message +
                "); remove it");
  }
  return {};
}

}  // namespace norv::platform
