#include <windows.h>

#include <algorithm>
#include <cwchar>
#include <iterator>
#include <vector>

#include "base/paths.h"
#include "platform/fs.h"
#include "platform/system_fs.h"
#include "platform/win_util.h"

namespace norv::platform {
namespace {

using win::extendedPath;
using win::fileError;

HANDLE asHandle(std::intptr_t h) {
  return reinterpret_cast<HANDLE>(h);
}

// Others may keep reading and writing a file we have open, as they may with any ordinary open on
// this system; deleting or renaming it under us is refused, which the retries downstream wait out.
constexpr DWORD kShareMode = FILE_SHARE_READ | FILE_SHARE_WRITE;

constexpr DWORD kMoveFlags = MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH;

Result<File> openFile(const std::string& path, DWORD access, DWORD disposition, DWORD attributes) {
  HANDLE h = ::CreateFileW(extendedPath(path).c_str(), access, kShareMode, nullptr, disposition, attributes, nullptr);
  if (h == INVALID_HANDLE_VALUE) return fail(fileError("open", path, ::GetLastError()));
  return File(reinterpret_cast<std::intptr_t>(h), path);
}

bool isDirectory(const std::wstring& path) {
  DWORD a = ::GetFileAttributesW(path.c_str());
  return a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

class WinFileSystem final : public detail::SystemFileSystem {
 public:
  // Only a file on a disk is read: a pipe or a character device (a console, a serial port, a FIFO
  // under Wine) could block every read or never end. Opening one does not block; reading would.
  Result<File> openRead(const std::string& path) override {
    HANDLE h = ::CreateFileW(extendedPath(path).c_str(), GENERIC_READ, kShareMode, nullptr, OPEN_EXISTING,
                             FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) return fail(fileError("open", path, ::GetLastError()));
    File file(reinterpret_cast<std::intptr_t>(h), path);
    if (::GetFileType(h) != FILE_TYPE_DISK) return fail(Error{"open " + path + ": not a regular file"});
    return file;
  }

  Result<File> createTruncate(const std::string& path) override {
    return openFile(path, GENERIC_READ | GENERIC_WRITE, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL);
  }

  Status stat(const std::string& path) override {
    WIN32_FILE_ATTRIBUTE_DATA data;
    if (!::GetFileAttributesExW(extendedPath(path).c_str(), GetFileExInfoStandard, &data)) {
      return fail(fileError("stat", path, ::GetLastError()));
    }
    return {};
  }

  // Write-through: the move is on the disk when the call returns, so a power cut after a reported
  // success cannot bring the old file back or lose the new name.
  Status rename(const std::string& from, const std::string& to) override {
    std::wstring wf = extendedPath(from), wt = extendedPath(to);
    if (::MoveFileExW(wf.c_str(), wt.c_str(), kMoveFlags)) return {};
    DWORD err = ::GetLastError();
    if (err == ERROR_ACCESS_DENIED) err = replaceRefused(wf, wt);
    if (err == ERROR_SUCCESS) return {};
    return fail(fileError("rename", from + " " + to, err));
  }

  Status remove(const std::string& path) override {
    std::wstring w = extendedPath(path);
    if (::DeleteFileW(w.c_str())) return {};
    DWORD err = ::GetLastError();
    if (::RemoveDirectoryW(w.c_str())) return {};
    DWORD dirErr = ::GetLastError();
    // Both refused: report the error that belongs to what is actually at the path.
    DWORD attrs = ::GetFileAttributesW(w.c_str());
    if (attrs == INVALID_FILE_ATTRIBUTES) {
      DWORD attrErr = ::GetLastError();
      // A vanished file reports not-found; anything else keeps the delete's own reason.
      if (attrErr == ERROR_FILE_NOT_FOUND || attrErr == ERROR_PATH_NOT_FOUND || attrErr == ERROR_BAD_NETPATH) {
        err = attrErr;
      }
    } else if (attrs & FILE_ATTRIBUTE_DIRECTORY) {
      err = dirErr;
    } else if (attrs & FILE_ATTRIBUTE_READONLY) {
      if (::SetFileAttributesW(w.c_str(), attrs & ~DWORD{FILE_ATTRIBUTE_READONLY})) {
        if (::DeleteFileW(w.c_str())) return {};
        err = ::GetLastError();
        // The file stays: leave it as read-only as we found it.
        ::SetFileAttributesW(w.c_str(), attrs);
      }
    }
    return fail(fileError("remove", path, err));
  }

  Status makeDirs(const std::string& path) override {
    std::wstring w = extendedPath(path);
    DWORD attrs = ::GetFileAttributesW(w.c_str());
    if (attrs != INVALID_FILE_ATTRIBUTES) {
      if (attrs & FILE_ATTRIBUTE_DIRECTORY) return {};
      return fail(fileError("mkdir", path, ERROR_DIRECTORY));
    }
    std::string parent = parentPath(path, PathStyle::windows);
    if (parent != cleanPath(path, PathStyle::windows) && parent != ".") {
      if (auto s = makeDirs(parent); !s) return s;
    }
    if (!::CreateDirectoryW(w.c_str(), nullptr)) {
      DWORD err = ::GetLastError();
      // Another thread or process may have made it in the meantime.
      if (err == ERROR_ALREADY_EXISTS && isDirectory(w)) return {};
      return fail(fileError("mkdir", path, err));
    }
    return {};
  }

  Status touch(const std::string& path) override {
    // Backup semantics lets the same call open a directory.
    win::Handle h(::CreateFileW(extendedPath(path).c_str(), FILE_WRITE_ATTRIBUTES, kShareMode | FILE_SHARE_DELETE,
                                nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
    if (!h.valid()) return fail(fileError("chtimes", path, ::GetLastError()));
    FILETIME now;
    ::GetSystemTimeAsFileTime(&now);
    if (!::SetFileTime(h.get(), nullptr, &now, &now)) return fail(fileError("chtimes", path, ::GetLastError()));
    return {};
  }

  Status writeFile(const std::string& path, std::string_view data, int perm) override {
    // The only permission this system keeps on a file is the read-only attribute.
    DWORD attributes = (perm & 0200) ? FILE_ATTRIBUTE_NORMAL : FILE_ATTRIBUTE_READONLY;
    auto f = openFile(path, GENERIC_WRITE, CREATE_ALWAYS, attributes);
    if (!f) return fail(f.error());
    if (auto s = f->writeAll(std::span(reinterpret_cast<const std::uint8_t*>(data.data()), data.size())); !s) return s;
    return f->close();
  }

  Result<std::string> volumeOf(const std::string& path) override {
    std::wstring w = extendedPath(path);
    std::wstring root(w.size() + MAX_PATH + 1, L'\0');
    if (!::GetVolumePathNameW(w.c_str(), root.data(), static_cast<DWORD>(root.size()))) {
      return fail(fileError("volume", path, ::GetLastError()));
    }
    root.resize(std::wcslen(root.c_str()));
    // Without the extended marking, as the mount point lookup wants it: "D:\\" or a mounted folder.
    std::string plain = win::tidySystemPath(root);
    if (!plain.ends_with('\\')) plain += '\\';
    // The volume's own name, where the system has one, sees through a second drive letter or a
    // folder mount; the root ("d:\\") serves where it has none.
    wchar_t name[64];
    if (::GetVolumeNameForVolumeMountPointW(win::widen(plain).c_str(), name, static_cast<DWORD>(std::size(name)))) {
      return win::narrow(name);
    }
    std::transform(plain.begin(), plain.end(), plain.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return plain;
  }

  Result<VolumeSpace> spaceOf(const std::string& path) override {
    std::wstring w = extendedPath(path);
    // The volume path of a name is found by its text alone: what is not there is refused first.
    if (::GetFileAttributesW(w.c_str()) == INVALID_FILE_ATTRIBUTES) {
      return fail(fileError("free space", path, ::GetLastError()));
    }
    std::wstring root(w.size() + MAX_PATH + 1, L'\0');
    if (!::GetVolumePathNameW(w.c_str(), root.data(), static_cast<DWORD>(root.size()))) {
      return fail(fileError("free space", path, ::GetLastError()));
    }
    root.resize(std::wcslen(root.c_str()));
    // Without the extended marking, as the volume functions want a root ("D:\\" and the like).
    std::string plainRoot = win::tidySystemPath(root);
    if (!plainRoot.ends_with('\\')) plainRoot += '\\';
    const std::wstring rootW = win::widen(plainRoot);
    // Asked of the folder itself, so that what a quota leaves this account is what is reported.
    std::wstring folder = w;
    if (folder.back() != L'\\') folder.push_back(L'\\');
    ULARGE_INTEGER available{}, total{}, free{};
    if (!::GetDiskFreeSpaceExW(folder.c_str(), &available, &total, &free) &&
        !::GetDiskFreeSpaceExW(rootW.c_str(), &available, &total, &free)) {
      return fail(fileError("free space", path, ::GetLastError()));
    }
    VolumeSpace space;
    space.available = available.QuadPart;
    DWORD sectorsPerCluster = 0, bytesPerSector = 0, freeClusters = 0, clusters = 0;
    if (::GetDiskFreeSpaceW(rootW.c_str(), &sectorsPerCluster, &bytesPerSector, &freeClusters, &clusters) &&
        sectorsPerCluster > 0 && bytesPerSector > 0) {
      space.blockSize = std::uint64_t{sectorsPerCluster} * bytesPerSector;
    }
    // "D:" for a drive, the folder for a volume mounted in one, "\\server\share" for a share.
    space.root = plainRoot;
    while (space.root.size() > 2 && space.root.back() == '\\') space.root.pop_back();
    return space;
  }

  // Files carry no permission bits here; the release's modes are for other systems.
  Status setPermissions(File&, unsigned) override { return {}; }

  Status keepPermissions(const std::string&, File&) override { return {}; }
  Result<bool> ensurePermissions(const std::string&, unsigned) override { return false; }

  Status syncFiles(std::span<File* const> files) override { return File::syncAll(files); }

  // Every rename here is written through (kMoveFlags), and folders are created on disk at once.
  Status syncDirectories(std::span<const std::string>) override { return {}; }

 private:
  // MoveFileExW refuses to replace a read-only file, a directory, or a file that another process
  // holds, all with "access denied". The first two give way as a removal would make them (the
  // read-only attribute is cleared, an empty directory removed) and the move is tried again; the
  // third is reported as what it is, a sharing violation, so the caller's retries wait for the
  // holder. Returns the error code that stands, ERROR_SUCCESS when the move was made.
  static DWORD replaceRefused(const std::wstring& from, const std::wstring& to) {
    DWORD attrs = ::GetFileAttributesW(to.c_str());
    if (attrs == INVALID_FILE_ATTRIBUTES) return ERROR_ACCESS_DENIED;
    if (attrs & FILE_ATTRIBUTE_DIRECTORY) {
      if (!::RemoveDirectoryW(to.c_str())) return ERROR_ACCESS_DENIED;
      return ::MoveFileExW(from.c_str(), to.c_str(), kMoveFlags) ? ERROR_SUCCESS : ::GetLastError();
    }
    if (attrs & FILE_ATTRIBUTE_READONLY) {
      if (!::SetFileAttributesW(to.c_str(), attrs & ~DWORD{FILE_ATTRIBUTE_READONLY})) return ERROR_ACCESS_DENIED;
      if (::MoveFileExW(from.c_str(), to.c_str(), kMoveFlags)) return ERROR_SUCCESS;
      DWORD err = ::GetLastError();
      // The file stays: leave it as read-only as we found it.
      ::SetFileAttributesW(to.c_str(), attrs);
      return err == ERROR_ACCESS_DENIED ? heldOrDenied(to) : err;
    }
    return heldOrDenied(to);
  }

  // A file that another process opened without letting others delete it cannot be opened for
  // deletion either: that open reports the sharing violation that the move kept to itself.
  static DWORD heldOrDenied(const std::wstring& path) {
    win::Handle h(::CreateFileW(path.c_str(), DELETE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
    if (!h.valid() && ::GetLastError() == ERROR_SHARING_VIOLATION) return ERROR_SHARING_VIOLATION;
    return ERROR_ACCESS_DENIED;
  }
};

// A single ReadFile/WriteFile moves at most this much; larger spans are done in pieces.
constexpr std::size_t kMaxIo = 1u << 30;

}  // namespace

Result<std::size_t> File::read(std::span<std::uint8_t> buffer) {
  DWORD n = 0;
  DWORD want = static_cast<DWORD>(std::min(buffer.size(), kMaxIo));
  if (!::ReadFile(asHandle(handle_), buffer.data(), want, &n, nullptr)) {
    DWORD err = ::GetLastError();
    // The writer of a pipe has gone: that is its end, not a failure.
    if (err == ERROR_BROKEN_PIPE) return std::size_t{0};
    return fail(fileError("read", path_, err));
  }
  return static_cast<std::size_t>(n);
}

Status File::seek(std::uint64_t offset) {
  if (offset > static_cast<std::uint64_t>(INT64_MAX)) return fail(fileError("seek", path_, ERROR_NEGATIVE_SEEK));
  LARGE_INTEGER to;
  to.QuadPart = static_cast<LONGLONG>(offset);
  if (!::SetFilePointerEx(asHandle(handle_), to, nullptr, FILE_BEGIN))
    return fail(fileError("seek", path_, ::GetLastError()));
  return {};
}

Status File::writeAll(std::span<const std::uint8_t> data) {
  while (!data.empty()) {
    DWORD n = 0;
    DWORD want = static_cast<DWORD>(std::min(data.size(), kMaxIo));
    if (!::WriteFile(asHandle(handle_), data.data(), want, &n, nullptr)) {
      return fail(fileError("write", path_, ::GetLastError()));
    }
    if (n == 0) return fail(fileError("write", path_, ERROR_WRITE_FAULT));
    data = data.subspan(n);
  }
  return {};
}

Status File::sync() {
  if (!::FlushFileBuffers(asHandle(handle_))) return fail(fileError("sync", path_, ::GetLastError()));
  return {};
}

Status File::syncAll(std::span<File* const> files) {
  for (File* f : files)
    if (auto s = f->sync(); !s) return s;
  return {};
}

// Windows has no non-blocking way to start writeback; the cache manager writes lazily on its own.
void File::startWriteback() {}

Status File::close() {
  if (handle_ == kInvalid) return {};
  HANDLE h = asHandle(handle_);
  handle_ = kInvalid;
  if (!::CloseHandle(h)) return fail(fileError("close", path_, ::GetLastError()));
  return {};
}

FileSystem& realFileSystem() {
  static WinFileSystem fs;
  return fs;
}

// Handles are bounded only by memory; the figure keeps the same arithmetic meaningful.
std::size_t openFileLimit() {
  return 1 << 14;
}

std::string tempDirectory() {
  std::wstring buf(MAX_PATH + 1, L'\0');
  for (;;) {
    DWORD n = ::GetTempPathW(static_cast<DWORD>(buf.size()), buf.data());
    if (n == 0) return ".";
    if (n < buf.size()) {
      buf.resize(n);
      break;
    }
    buf.resize(n);
  }
  std::string dir = win::narrow(buf);
  // "C:\" keeps its separator: "C:" alone would mean the drive's current directory.
  while (!dir.empty() && (dir.back() == '\\' || dir.back() == '/') && !(dir.size() == 3 && dir[1] == ':')) {
    dir.pop_back();
  }
  return dir;
}

Result<std::string> executablePath() {
  std::wstring buf(MAX_PATH, L'\0');
  for (;;) {
    DWORD n = ::GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
    if (n == 0) return fail("GetModuleFileName: " + win::describe(::GetLastError()));
    if (n < buf.size()) {
      buf.resize(n);
      break;
    }
    // Cut short: the name did not fit.
    buf.resize(buf.size() * 2);
  }
  std::string abs = absolutePath(win::narrow(buf));
  if (abs.empty()) return fail("GetFullPathName " + win::narrow(buf) + ": " + win::describe(::GetLastError()));
  return abs;
}

std::string absolutePath(const std::string& path) {
  if (path.empty()) return {};
  std::wstring w = win::widen(path);
  DWORD need = ::GetFullPathNameW(w.c_str(), 0, nullptr, nullptr);
  if (need == 0) return {};
  std::wstring out(need, L'\0');
  DWORD n = ::GetFullPathNameW(w.c_str(), need, out.data(), nullptr);
  if (n == 0 || n >= need) return {};
  out.resize(n);
  return win::tidySystemPath(out);
}

}  // namespace norv::platform
