#pragma once
// For the platform layer only: what both real file systems pass straight to the system functions of
// tree.h, file_status.h and file_lock.h.
#include "platform/file_lock.h"
#include "platform/file_status.h"
#include "platform/fs.h"
#include "platform/tree.h"

namespace norv::platform::detail {

class SystemFileSystem : public FileSystem {
 public:
  Result<PathInfo> pathInfo(const std::string& path, bool followLinks) override {
    return platform::pathInfo(path, followLinks);
  }
  Result<std::vector<DirEntry>> listDirectory(const std::string& path) override {
    return platform::listDirectory(path);
  }
  Result<std::string> fileIdentity(const std::string& path) override { return platform::fileIdentity(path); }
  std::string creationStamp(const std::string& path) override { return platform::creationStamp(path); }
  Result<std::optional<FileStatus>> fileStatus(const std::string& path) override { return platform::fileStatus(path); }
  Result<FileStatus> fileStatus(const File& file) override { return platform::fileStatus(file); }
  Result<bool> writeFileAtomic(const std::string& path, std::string_view data, unsigned mode, bool replace) override {
    return platform::writeFileAtomic(path, data, mode, replace);
  }
  Result<std::optional<FileLock>> tryLock(const std::string& path, LockKind kind) override {
    return kind == LockKind::shared ? FileLock::tryLockShared(path) : FileLock::tryLock(path);
  }
  Result<std::optional<TransientLock>> tryTransientLock(const std::string& path) override {
    return TransientLock::tryLock(path);
  }
};

}  // namespace norv::platform::detail
