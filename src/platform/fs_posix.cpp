#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <vector>

#include "base/paths.h"
#include "platform/fs.h"
#include "platform/posix_util.h"
#include "platform/system_fs.h"

namespace norv::platform {
namespace {

using posix::syncfsReachesTheDevice;
using posix::sysError;

// More files than this of one batch on one file system are flushed by one syncfs (File::syncAll).
constexpr std::size_t kFilesForSyncfs = 16;

// The folder where the file system that holds the path is mounted: the highest folder above it (links
// resolved) on the same device. Falls back to the path itself when the way up cannot be read.
std::string mountPointOf(const std::string& path) {
  std::error_code ec;
  std::string here = std::filesystem::canonical(path, ec).string();
  if (ec) return path;
  struct stat st;
  if (::stat(here.c_str(), &st) != 0) return path;
  const dev_t dev = st.st_dev;
  for (;;) {
    std::string up = parentPath(here);
    if (up == here || up.empty() || ::stat(up.c_str(), &st) != 0 || st.st_dev != dev) return here;
    here = up;
  }
}

Error notRegularFile(const std::string& path) {
  return Error{"open " + path + ": not a regular file"};
}

class PosixFileSystem final : public detail::SystemFileSystem {
 public:
  // Only a regular file is opened: a FIFO would block the open or every read for good, a device such
  // as /dev/zero never ends, a socket cannot be read. What the path names (through any link) is
  // looked at first, so that a device is never opened at all; the open itself cannot block, and
  // what was opened is checked again in case the path changed in between.
  Result<File> openRead(const std::string& path) override {
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) return fail(sysError("open", path, errno));
    if (!S_ISREG(st.st_mode)) return fail(notRegularFile(path));
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) return fail(sysError("open", path, errno));
    File file(fd, path);
    if (::fstat(fd, &st) != 0) return fail(sysError("open", path, errno));
    if (!S_ISREG(st.st_mode)) return fail(notRegularFile(path));
    // Reads of a regular file block as they always do.
    int flags = ::fcntl(fd, F_GETFL);
    if (flags != -1) (void)::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    return file;
  }

  Result<File> createTruncate(const std::string& path) override {
    // Never through a link: what is created is a new file here (see secureWorkRoot).
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0666);
    if (fd < 0) return fail(sysError("open", path, errno));
    return File(fd, path);
  }

  Status stat(const std::string& path) override {
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) return fail(sysError("stat", path, errno));
    return {};
  }

  Status rename(const std::string& from, const std::string& to) override {
    if (::rename(from.c_str(), to.c_str()) == 0) return {};
    int err = errno;
    // An empty directory where the file belongs gives way, as a removal would make it; one that
    // holds anything stays, and so does the error.
    if (err == EISDIR && ::rmdir(to.c_str()) == 0 && ::rename(from.c_str(), to.c_str()) == 0) return {};
    return fail(sysError("rename", from + " " + to, err));
  }

  Status remove(const std::string& path) override {
    if (::unlink(path.c_str()) == 0) return {};
    int err = errno;
    if (err == EISDIR || err == EPERM) {
      // unlink refuses directories; an empty one is removed as the contract says.
      if (::rmdir(path.c_str()) == 0) return {};
      if (errno != ENOTDIR) err = errno;
    }
    return fail(sysError("remove", path, err));
  }

  Status makeDirs(const std::string& path) override {
    struct stat st;
    if (::stat(path.c_str(), &st) == 0) {
      if (S_ISDIR(st.st_mode)) return {};
      return fail(sysError("mkdir", path, ENOTDIR));
    }
    std::string parent = parentPath(path);
    if (parent != path && parent != "." && parent != "/") {
      if (auto s = makeDirs(parent); !s) return s;
    }
    if (::mkdir(path.c_str(), 0755) != 0) {
      int err = errno;
      // Another thread or process may have made it in the meantime.
      if (err == EEXIST && ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
      return fail(sysError("mkdir", path, err));
    }
    return {};
  }

  Status touch(const std::string& path) override {
    if (::utimensat(AT_FDCWD, path.c_str(), nullptr, AT_SYMLINK_NOFOLLOW) != 0) {
      return fail(sysError("chtimes", path, errno));
    }
    return {};
  }

  Status writeFile(const std::string& path, std::string_view data, int perm) override {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, perm);
    if (fd < 0) return fail(sysError("open", path, errno));
    File f(fd, path);
    if (auto s = f.writeAll(std::span(reinterpret_cast<const std::uint8_t*>(data.data()), data.size())); !s) return s;
    return f.close();
  }

  Result<std::string> volumeOf(const std::string& path) override {
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) return fail(sysError("stat", path, errno));
    return std::to_string(static_cast<unsigned long long>(st.st_dev));
  }

  Result<VolumeSpace> spaceOf(const std::string& path) override {
    struct statvfs v;
    if (::statvfs(path.c_str(), &v) != 0) return fail(sysError("statvfs", path, errno));
    VolumeSpace space;
    // f_bavail: what an unprivileged process may still take (the blocks kept for root excluded).
    space.available = static_cast<std::uint64_t>(v.f_bavail) * v.f_frsize;
    if (v.f_frsize > 0) space.blockSize = v.f_frsize;
    space.root = mountPointOf(path);
    return space;
  }

  Status setPermissions(File& file, unsigned bits) override {
    if (::fchmod(static_cast<int>(file.nativeHandle()), static_cast<mode_t>(bits & 0777 & ~processUmask())) != 0) {
      return fail(sysError("chmod", file.path(), errno));
    }
    return {};
  }

  Status keepPermissions(const std::string& from, File& to) override {
    struct stat st;
    if (::stat(from.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return {};
    if (::fchmod(static_cast<int>(to.nativeHandle()), st.st_mode & 0777) != 0) {
      return fail(sysError("chmod", to.path(), errno));
    }
    return {};
  }

  Result<bool> ensurePermissions(const std::string& path, unsigned bits) override {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY | O_NOFOLLOW);
    if (fd < 0) {
      if (errno == ELOOP) return false;  // a link: what it leads to is not ours to change
      return fail(sysError("open", path, errno));
    }
    File file(fd, path);
    struct stat st;
    if (::fstat(fd, &st) != 0) return fail(sysError("stat", path, errno));
    if (!S_ISREG(st.st_mode)) return false;
    const mode_t want = static_cast<mode_t>(bits & 0777 & ~processUmask());
    if ((st.st_mode & 07777) == want) return false;
    if (::fchmod(fd, want) != 0) return fail(sysError("chmod", path, errno));
    return true;
  }

  Status syncFiles(std::span<File* const> files) override { return File::syncAll(files); }

  Status syncDirectories(std::span<const std::string> dirs) override {
    struct Folder {
      File file;
      dev_t dev = 0;
      bool bySyncfs = false;  // on a local disk file system where one syncfs can flush it
    };
    std::vector<Folder> folders;
    for (const auto& dir : dirs) {
      int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      if (fd < 0) {
        if (errno == ENOENT) continue;
        return fail(sysError("open directory", dir, errno));
      }
      Folder f{File(fd, dir)};
      struct stat st {};
      struct statfs sfs {};
      f.bySyncfs = ::fstat(fd, &st) == 0 && ::fstatfs(fd, &sfs) == 0 && syncfsReachesTheDevice(sfs.f_type);
      f.dev = st.st_dev;
      folders.push_back(std::move(f));
    }
    // Many folders on one local disk file system are flushed by one syncfs, as many files are
    // (File::syncAll): an fsync of each would commit the journal once per folder.
    for (std::size_t i = 0; i < folders.size(); ++i) {
      if (!folders[i].bySyncfs) continue;
      const dev_t dev = folders[i].dev;
      std::size_t same = 0;
      for (const auto& f : folders) same += f.bySyncfs && f.dev == dev ? 1 : 0;
      if (same > kFilesForSyncfs && ::syncfs(static_cast<int>(folders[i].file.nativeHandle())) != 0)
        return fail(sysError("sync", folders[i].file.path(), errno));
      for (auto& f : folders) {
        if (!f.bySyncfs || f.dev != dev) continue;
        f.bySyncfs = false;
        if (same > kFilesForSyncfs) (void)f.file.close();
      }
    }
    for (auto& f : folders)
      if (f.file.isOpen())
        if (auto s = f.file.sync(); !s) return s;
    return {};
  }

 private:
  // Read without changing it: umask() itself sets a new mask, which other threads creating files
  // at that moment would get.
  static mode_t processUmask() {
    static const mode_t mask = [] {
      if (std::FILE* f = std::fopen("/proc/self/status", "re")) {
        char line[256];
        unsigned value = 0;
        bool found = false;
        while (!found && std::fgets(line, sizeof line, f)) found = std::sscanf(line, "Umask: %o", &value) == 1;
        std::fclose(f);
        if (found) return static_cast<mode_t>(value);
      }
      mode_t m = ::umask(022);
      ::umask(m);
      return m;
    }();
    return mask;
  }
};

}  // namespace

Result<std::size_t> File::read(std::span<std::uint8_t> buffer) {
  for (;;) {
    ssize_t n = ::read(static_cast<int>(handle_), buffer.data(), buffer.size());
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return fail(sysError("read", path_, errno));
  }
}

Status File::seek(std::uint64_t offset) {
  if (offset > static_cast<std::uint64_t>(INT64_MAX)) return fail(sysError("seek", path_, EINVAL));
  if (::lseek(static_cast<int>(handle_), static_cast<off_t>(offset), SEEK_SET) < 0)
    return fail(sysError("seek", path_, errno));
  return {};
}

Status File::writeAll(std::span<const std::uint8_t> data) {
  while (!data.empty()) {
    ssize_t n = ::write(static_cast<int>(handle_), data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(sysError("write", path_, errno));
    }
    if (n == 0) return fail(sysError("write", path_, EIO));
    data = data.subspan(static_cast<std::size_t>(n));
  }
  return {};
}

Status File::sync() {
  if (::fsync(static_cast<int>(handle_)) != 0) return fail(sysError("sync", path_, errno));
  return {};
}

Status File::syncAll(std::span<File* const> files) {
  // Writing back starts for every file before the first wait, so the file system allocates and
  // writes them all in one go and the first fsync's journal commit covers the rest.
  // Many files on one local disk file system are flushed by one syncfs: an fsync of each flushes the
  // device's cache once per file, which for many small files costs far more than their data. A few
  // files get their own fsync: syncfs also writes back everything else that is dirty on that file
  // system (the chunks just downloaded, other programs' files), which for a few large files costs
  // more than their flushes. Elsewhere (FUSE, network file systems, anything unknown) syncfs may not
  // reach the device, and each file gets its fsync.
  struct System {
    dev_t dev;
    std::vector<File*> files;
  };
  std::vector<System> systems;
  std::vector<File*> each;
  for (File* f : files) {
    struct stat st;
    struct statfs sfs;
    int fd = static_cast<int>(f->handle_);
    if (::fstat(fd, &st) == 0 && ::fstatfs(fd, &sfs) == 0 && syncfsReachesTheDevice(sfs.f_type)) {
      auto it = std::ranges::find(systems, st.st_dev, &System::dev);
      if (it == systems.end()) it = systems.insert(systems.end(), System{st.st_dev, {}});
      it->files.push_back(f);
    } else {
      each.push_back(f);
    }
  }
  for (auto& system : systems) {
    if (system.files.size() > kFilesForSyncfs) {
      File* f = system.files.front();
      if (::syncfs(static_cast<int>(f->handle_)) != 0) return fail(sysError("sync", f->path_, errno));
    } else {
      each.insert(each.end(), system.files.begin(), system.files.end());
    }
  }
  for (File* f : each) f->startWriteback();
  for (File* f : each)
    if (auto s = f->sync(); !s) return s;
  return {};
}

void File::startWriteback() {
#ifdef __linux__
  (void)::sync_file_range(static_cast<int>(handle_), 0, 0, SYNC_FILE_RANGE_WRITE);
#endif
}

Status File::close() {
  if (handle_ == kInvalid) return {};
  int fd = static_cast<int>(handle_);
  handle_ = kInvalid;
  if (::close(fd) != 0 && errno != EINTR) return fail(sysError("close", path_, errno));
  return {};
}

FileSystem& realFileSystem() {
  static PosixFileSystem fs;
  return fs;
}

std::size_t openFileLimit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return 256;
  if (limit.rlim_cur == RLIM_INFINITY || limit.rlim_cur > 1 << 20) return 1 << 20;
  return static_cast<std::size_t>(limit.rlim_cur);
}

std::string tempDirectory() {
  std::error_code ec;
  std::string dir = std::filesystem::temp_directory_path(ec).string();
  if (ec || dir.empty()) dir = "/tmp";
  while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
  return dir;
}

Result<std::string> executablePath() {
  std::string buf(4096, '\0');
  ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size());
  if (n < 0) return fail(sysError("readlink", "/proc/self/exe", errno));
  buf.resize(static_cast<std::size_t>(n));
  return cleanPath(buf);
}

std::string absolutePath(const std::string& path) {
  if (!path.empty() && path[0] == '/') return cleanPath(path);
  std::error_code ec;
  auto cwd = std::filesystem::current_path(ec);
  if (ec) return {};
  return joinPath(cwd.string(), path);
}

}  // namespace norv::platform
