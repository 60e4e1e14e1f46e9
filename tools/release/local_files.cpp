#include "tools/release/local_files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <memory>

namespace norv::releasetool {
namespace {

Error sysError(std::string_view op, std::string_view path, int err) {
  return Error{std::string(op) + " " + std::string(path) + ": " + std::strerror(err),
               err == ENOENT || err == ENOTDIR ? ErrorKind::notFound : ErrorKind::other};
}

// Closes on every path; the explicit close reports its own error.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  [[nodiscard]] int get() const { return fd_; }
  [[nodiscard]] int close() {
    int fd = fd_;
    fd_ = -1;
    return ::close(fd);
  }

 private:
  int fd_;
};

// Removes the temporary file unless the write got as far as the rename.
class TempGuard {
 public:
  explicit TempGuard(std::string path) : path_(std::move(path)) {}
  TempGuard(const TempGuard&) = delete;
  TempGuard& operator=(const TempGuard&) = delete;
  ~TempGuard() {
    if (!path_.empty()) ::unlink(path_.c_str());
  }
  void release() { path_.clear(); }

 private:
  std::string path_;
};

Status writeAll(int fd, const std::string& path, const std::uint8_t* data, std::size_t size) {
  while (size > 0) {
    ssize_t n = ::write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(sysError("write", path, errno));
    }
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return {};
}

// Creates a new file next to `path` with a name no other writer uses (O_EXCL decides).
Result<std::pair<int, std::string>> createTemp(const std::string& path, unsigned mode) {
  static std::atomic<unsigned> counter{0};
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string temp = path + ".tmp-" + std::to_string(::getpid()) + "-" + std::to_string(counter++);
    int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, static_cast<mode_t>(mode));
    if (fd >= 0) return std::pair{fd, temp};
    if (errno != EEXIST) return fail(sysError("create", temp, errno));
  }
  return fail(sysError("create", path + ".tmp-*", EEXIST));
}

// False when !replace and path exists.
Result<bool> writeThroughTemp(const std::string& path, std::span<const std::uint8_t> data, unsigned mode,
                              bool replace) {
  auto created = createTemp(path, mode);
  if (!created) return fail(created.error());
  Fd fd(created->first);
  TempGuard guard(created->second);
  const std::string& temp = created->second;
  // The creation mode is filtered by the umask; the requested bits are what readers must get.
  if (::fchmod(fd.get(), static_cast<mode_t>(mode)) != 0) return fail(sysError("chmod", temp, errno));
  if (auto s = writeAll(fd.get(), temp, data.data(), data.size()); !s) return fail(s.error());
  if (::fsync(fd.get()) != 0) return fail(sysError("sync", temp, errno));
  if (fd.close() != 0) return fail(sysError("close", temp, errno));
  if (replace) {
    if (::rename(temp.c_str(), path.c_str()) != 0) return fail(sysError("rename", temp + " " + path, errno));
  } else {
    // link() never replaces: an existing path fails with EEXIST, atomically.
    if (::link(temp.c_str(), path.c_str()) != 0) {
      if (errno == EEXIST) return false;
      return fail(sysError("create", path, errno));
    }
    ::unlink(temp.c_str());
  }
  guard.release();
  return true;
}

Status walk(const std::string& rootCanonical, const std::string& dirDisk, const std::string& dirRelease,
            TreeListing& out) {
  std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(dirDisk.c_str()), ::closedir);
  if (!dir) return fail(sysError("open directory", dirDisk, errno));
  while (true) {
    errno = 0;
    dirent* ent = ::readdir(dir.get());
    if (!ent) {
      if (errno != 0) return fail(sysError("read directory", dirDisk, errno));
      break;
    }
    std::string name = ent->d_name;
    if (name == "." || name == "..") continue;
    std::string disk = dirDisk + "/" + name;
    std::string rel = dirRelease.empty() ? name : dirRelease + "/" + name;
    struct stat st;
    if (::lstat(disk.c_str(), &st) != 0) return fail(sysError("stat", disk, errno));
    if (S_ISDIR(st.st_mode)) {
      if (auto s = walk(rootCanonical, disk, rel, out); !s) return s;
    } else if (S_ISREG(st.st_mode)) {
      out.files.push_back({rel, disk, static_cast<std::uint64_t>(st.st_size), st.st_mode & 07777u});
    } else if (S_ISLNK(st.st_mode)) {
      char resolved[PATH_MAX];
      if (!::realpath(disk.c_str(), resolved)) {
        out.skipped.push_back({rel, "broken symbolic link"});
        continue;
      }
      std::string target = resolved;
      bool inside = target.size() > rootCanonical.size() && target.starts_with(rootCanonical) &&
                    (rootCanonical == "/" || target[rootCanonical.size()] == '/');
      struct stat tst;
      if (!inside) {
        out.skipped.push_back({rel, "symbolic link leading out of the folder"});
      } else if (::stat(target.c_str(), &tst) != 0 || !S_ISREG(tst.st_mode)) {
        out.skipped.push_back({rel, "symbolic link to something other than a regular file"});
      } else {
        out.files.push_back({rel, target, static_cast<std::uint64_t>(tst.st_size), tst.st_mode & 07777u});
      }
    } else {
      out.skipped.push_back({rel, "not a regular file"});
    }
  }
  return {};
}

}  // namespace

Status writeFileAtomic(const std::string& path, std::span<const std::uint8_t> data, unsigned mode) {
  auto written = writeThroughTemp(path, data, mode, true);
  if (!written) return fail(written.error());
  return {};
}

Status writeFileAtomic(const std::string& path, std::string_view data, unsigned mode) {
  return writeFileAtomic(path, std::span(reinterpret_cast<const std::uint8_t*>(data.data()), data.size()), mode);
}

Result<bool> writePrivateFile(const std::string& path, std::string_view data, bool overwrite) {
  return writeThroughTemp(path, std::span(reinterpret_cast<const std::uint8_t*>(data.data()), data.size()), 0600,
                          overwrite);
}

Status syncDirectory(const std::string& path) {
  int raw = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (raw < 0) return fail(sysError("open directory", path, errno));
  Fd fd(raw);
  if (::fsync(fd.get()) != 0) return fail(sysError("sync", path, errno));
  return {};
}

Result<std::string> readWholeFile(const std::string& path) {
  int raw = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (raw < 0) return fail(sysError("open", path, errno));
  Fd fd(raw);
  std::string out;
  char buf[64 * 1024];
  while (true) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(sysError("read", path, errno));
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

Result<FileStatus> statPath(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return FileStatus{};
    return fail(sysError("stat", path, errno));
  }
  return FileStatus{true, S_ISREG(st.st_mode), static_cast<std::uint64_t>(st.st_size), st.st_mode & 07777u};
}

Result<std::string> canonicalPath(const std::string& path) {
  char resolved[PATH_MAX];
  if (!::realpath(path.c_str(), resolved)) return fail(sysError("resolve", path, errno));
  return std::string(resolved);
}

Result<TreeListing> listTree(const std::string& root) {
  auto canonical = canonicalPath(root);
  if (!canonical) return fail(canonical.error());
  TreeListing out;
  if (auto s = walk(*canonical, *canonical, "", out); !s) return fail(s.error());
  std::sort(out.files.begin(), out.files.end(),
            [](const TreeFile& a, const TreeFile& b) { return a.releasePath < b.releasePath; });
  std::sort(out.skipped.begin(), out.skipped.end(),
            [](const SkippedEntry& a, const SkippedEntry& b) { return a.releasePath < b.releasePath; });
  return out;
}

}  // namespace norv::releasetool
