#include <fcntl.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <cerrno>

#include "platform/file_batch.h"
#include "platform/fs.h"
#include "platform/posix_util.h"

namespace norv::platform {

FileBatch::FileBatch(const std::string& folder) : folder_(folder) {
  struct statfs sfs {};
  byVolume_ = ::statfs(folder.c_str(), &sfs) == 0 && posix::syncfsReachesTheDevice(sfs.f_type);
}

Result<bool> FileBatch::write(const std::string& path, std::string_view data, unsigned mode, bool replace) {
  return posix::writeAtomically(path, data, mode, replace, !byVolume_);
}

Status FileBatch::finish(std::span<const std::string> dirs) {
  if (!byVolume_) return realFileSystem().syncDirectories(dirs);
  // One syncfs writes back every dirty file of the volume, commits the journal (the new names with
  // it) and flushes the device, and says when any of that failed.
  int fd = ::open(folder_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return fail(posix::sysError("open directory", folder_, errno));
  File folder(fd, folder_);
  if (::syncfs(fd) != 0) return fail(posix::sysError("sync", folder_, errno));
  return folder.close();
}

}  // namespace norv::platform
