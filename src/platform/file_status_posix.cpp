/*
 * Takes a file's status by path or from an open descriptor and converts both through one function,
 * so the two results can be compared field by field.
 */
#include <sys/stat.h>

#include <cerrno>

#include "platform/file_status.h"
#include "platform/posix_util.h"

namespace norv::platform {
namespace {

std::int64_t nanoseconds(const timespec& t) {
  // The nanoseconds count forward even before 1970: -1 s with 999'999'999 ns gives -1.
  return static_cast<std::int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec;
}

FileStatus statusOf(const struct stat& st) {
  FileStatus s;
  s.size = static_cast<std::uint64_t>(st.st_size);
  s.modified = nanoseconds(st.st_mtim);
  s.changed = nanoseconds(st.st_ctim);
  s.volume = static_cast<std::uint64_t>(st.st_dev);
  s.index = static_cast<std::uint64_t>(st.st_ino);
  s.mode = static_cast<unsigned>(st.st_mode & 07777u);
  s.regular = S_ISREG(st.st_mode);
  return s;
}

}  // namespace

Result<std::optional<FileStatus>> fileStatus(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) {
    // ENOTDIR means a non-folder stands where the path needs a folder; a dangling link gives
    // ENOENT. Both count as absent, not as errors.
    if (errno == ENOENT || errno == ENOTDIR) return std::optional<FileStatus>();
    return fail(posix::sysError("stat", path, errno));
  }
  return std::optional<FileStatus>(statusOf(st));
}

Result<FileStatus> fileStatus(const File& file) {
  struct stat st;
  // An open file still has a status after its name is removed, so there is no absent case.
  if (::fstat(static_cast<int>(file.nativeHandle()), &st) != 0)
    return fail(posix::sysError("stat", file.path(), errno));
  return statusOf(st);
}

}  // namespace norv::platform
