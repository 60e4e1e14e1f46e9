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

Result<std::optional<FileLock>> FileLock::tryLockShared(const std::string& path) {
  HANDLE h = ::CreateFileW(win::extendedPath(path).c_str(), GENERIC_READ | GENERIC_WRITE,
                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_ALWAYS,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return fail(win::fileError("open", path, ::GetLastError()));
  File file(reinterpret_cast<std::intptr_t>(h), path);
  OVERLAPPED at{};
  at.OffsetHigh = kLockOffsetHigh;
  if (!::LockFileEx(h, LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &at)) {
    DWORD err = ::GetLastError();
    if (err == ERROR_LOCK_VIOLATION || err == ERROR_IO_PENDING) return std::optional<FileLock>{};
    return fail(win::fileError("lock", path, err));
  }
  return std::optional<FileLock>(FileLock(std::move(file)));
}

namespace {

Error notALockFile(const std::string& path) {
  return Error{"lock file " + path + " is a link or not a plain file: remove it"};
}

bool deniedForRights(DWORD err) {
  return err == ERROR_ACCESS_DENIED || err == ERROR_WRITE_PROTECT;
}

}  // namespace

Result<std::optional<TransientLock>> TransientLock::tryLock(const std::string& path) {
  const std::wstring wide = win::extendedPath(path);
  // Never through a link: one planted at the path is refused before it is opened, and one planted
  // after that is opened as itself (and seen below), never followed.
  const DWORD attributes = ::GetFileAttributesW(wide.c_str());
  if (attributes != INVALID_FILE_ATTRIBUTES &&
      (attributes & (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY)) != 0) {
    return fail(notALockFile(path));
  }
  // The holder admits readers only: anyone else who opens it to write (a second run, whatever its
  // account) meets a sharing violation, and nobody can remove or rename it while it is held. The
  // system removes it when the holder's handle closes, however the process ends.
  HANDLE h = INVALID_HANDLE_VALUE;
  for (int attempt = 0;; ++attempt) {
    h = ::CreateFileW(wide.c_str(), GENERIC_READ | GENERIC_WRITE | DELETE, FILE_SHARE_READ, nullptr, OPEN_ALWAYS,
                      FILE_ATTRIBUTE_HIDDEN | FILE_FLAG_DELETE_ON_CLOSE | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (h != INVALID_HANDLE_VALUE) break;
    const DWORD err = ::GetLastError();
    if (err == ERROR_SHARING_VIOLATION) return std::optional<TransientLock>{};
    if (!deniedForRights(err)) return fail(win::fileError("open", path, err));
    // Where there is no file, the folder takes no new one.
    const bool present =
        ::GetFileAttributesW(wide.c_str()) != INVALID_FILE_ATTRIBUTES || ::GetLastError() == ERROR_ACCESS_DENIED;
    if (!present) {
      Error e = win::fileError("create", path, err);
      e.kind = ErrorKind::accessDenied;
      return fail(std::move(e));
    }
    // A file that is there and refuses us is most often one whose holder has just ended while a
    // reader of its process id still has it open: it goes when that reader closes it. One that stays
    // is held by a run of an account whose files this one may not write (the system removes the file
    // with its holder), so it counts as held.
    if (attempt >= 20) return std::optional<TransientLock>{};
    ::Sleep(10);
  }
  File file(reinterpret_cast<std::intptr_t>(h), path);
  BY_HANDLE_FILE_INFORMATION info{};
  if (::GetFileType(h) != FILE_TYPE_DISK || !::GetFileInformationByHandle(h, &info) ||
      (info.dwFileAttributes & (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY)) != 0) {
    return fail(notALockFile(path));
  }
  std::string id = std::to_string(currentProcessId()) + "\r\n";
  if (::SetEndOfFile(h)) (void)file.writeAll(std::span(reinterpret_cast<const std::uint8_t*>(id.data()), id.size()));
  return std::optional<TransientLock>(TransientLock(std::move(file)));
}

// Closing the handle removes the file (delete on close).
TransientLock::~TransientLock() = default;

std::string TransientLock::holderOf(const std::string& path) {
  // The holder has the file open to write and remove it: a reader must admit both.
  HANDLE h = ::CreateFileW(win::extendedPath(path).c_str(), GENERIC_READ,
                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                           FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (h == INVALID_HANDLE_VALUE) return {};
  File file(reinterpret_cast<std::intptr_t>(h), path);
  if (::GetFileType(h) != FILE_TYPE_DISK) return {};
  return detail::processIdIn(file);
}

}  // namespace norv::platform
