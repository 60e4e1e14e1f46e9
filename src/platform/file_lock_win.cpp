#include <windows.h>

#include "platform/file_lock.h"
#include "platform/process.h"
#include "platform/win_util.h"

namespace norv::platform {
namespace {

// The locked range lies far beyond the text, so others can still read the holder's process id:
// a locked byte cannot be read by anyone else on this system.
constexpr DWORD kLockOffsetHigh = 1;

}  // namespace

Result<std::optional<FileLock>> FileLock::tryLock(const std::string& path) {
  HANDLE h = ::CreateFileW(win::extendedPath(path).c_str(), GENERIC_READ | GENERIC_WRITE,
                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_ALWAYS,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return fail(win::fileError("open", path, ::GetLastError()));
  File file(reinterpret_cast<std::intptr_t>(h), path);
  OVERLAPPED at{};
  at.OffsetHigh = kLockOffsetHigh;
  if (!::LockFileEx(h, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &at)) {
    DWORD err = ::GetLastError();
    if (err == ERROR_LOCK_VIOLATION || err == ERROR_IO_PENDING) return std::optional<FileLock>{};
    return fail(win::fileError("lock", path, err));
  }
  // The system releases the range when the handle closes, also when the process is killed.
  std::string id = std::to_string(currentProcessId()) + "\r\n";
  if (::SetEndOfFile(h)) (void)file.writeAll(std::span(reinterpret_cast<const std::uint8_t*>(id.data()), id.size()));
  return std::optional<FileLock>(FileLock(std::move(file)));
}

}  // namespace norv::platform
