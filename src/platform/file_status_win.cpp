#include <windows.h>

#include "platform/file_status.h"
#include "platform/win_util.h"

namespace norv::platform {
namespace {

// 100 ns ticks since 1601 as nanoseconds since 1970.
std::int64_t nanoseconds(std::int64_t ticks) {
  constexpr std::int64_t kUnixEpoch = 116444736000000000;
  return (ticks - kUnixEpoch) * 100;
}

bool isNotFound(DWORD err) {
  return err == ERROR_FILE_NOT_FOUND || err == ERROR_PATH_NOT_FOUND || err == ERROR_BAD_NETPATH ||
         err == ERROR_INVALID_NAME || err == ERROR_DIRECTORY;
}

// The identity and size come with the volume's serial number; the change time, which
// BY_HANDLE_FILE_INFORMATION lacks, from the basic information.
Result<FileStatus> statusOf(HANDLE h, const std::string& path) {
  BY_HANDLE_FILE_INFORMATION info;
  if (!::GetFileInformationByHandle(h, &info)) return fail(win::fileError("stat", path, ::GetLastError()));
  FILE_BASIC_INFO basic;
  if (!::GetFileInformationByHandleEx(h, FileBasicInfo, &basic, sizeof basic))
    return fail(win::fileError("stat", path, ::GetLastError()));
  FileStatus s;
  s.size = (std::uint64_t{info.nFileSizeHigh} << 32) | info.nFileSizeLow;
  s.modified = nanoseconds(basic.LastWriteTime.QuadPart);
  s.changed = nanoseconds(basic.ChangeTime.QuadPart);
  s.volume = info.dwVolumeSerialNumber;
  s.index = (std::uint64_t{info.nFileIndexHigh} << 32) | info.nFileIndexLow;
  s.regular = (info.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_DEVICE)) == 0 &&
              ::GetFileType(h) == FILE_TYPE_DISK;
  return s;
}

}  // namespace

Result<std::optional<FileStatus>> fileStatus(const std::string& path) {
  // Opened for its attributes alone: no data access, so nothing that scans files on open reads it,
  // and a file another program holds open for writing can still be asked.
  win::Handle h(::CreateFileW(win::extendedPath(path).c_str(), FILE_READ_ATTRIBUTES,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                              FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  if (!h.valid()) {
    const DWORD err = ::GetLastError();
    if (isNotFound(err)) return std::optional<FileStatus>();
    return fail(win::fileError("stat", path, err));
  }
  auto s = statusOf(h.get(), path);
  if (!s) return fail(s.error());
  return std::optional<FileStatus>(*s);
}

Result<FileStatus> fileStatus(const File& file) {
  return statusOf(reinterpret_cast<HANDLE>(file.nativeHandle()), file.path());
}

}  // namespace norv::platform
