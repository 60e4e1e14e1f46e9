#include <windows.h>

#include <atomic>

#include "platform/fs.h"
#include "platform/tree.h"
#include "platform/win_util.h"

namespace norv::platform {
namespace {

using win::extendedPath;
using win::fileError;

// Wider than kindOf: a name the system finds invalid also means that nothing can exist at the
// path, so pathInfo answers with an empty PathInfo instead of an error.
bool isNotFound(DWORD err) {
  return err == ERROR_FILE_NOT_FOUND || err == ERROR_PATH_NOT_FOUND || err == ERROR_BAD_NETPATH ||
         err == ERROR_INVALID_NAME || err == ERROR_DIRECTORY;
}

EntryType typeOfAttributes(DWORD attrs) {
  // Tested first because a junction or folder link carries the directory bit as well and would
  // otherwise be reported as a plain folder.
  if (attrs & FILE_ATTRIBUTE_REPARSE_POINT) return EntryType::link;
  if (attrs & FILE_ATTRIBUTE_DIRECTORY) return EntryType::directory;
  if (attrs & FILE_ATTRIBUTE_DEVICE) return EntryType::other;
  return EntryType::file;
}

// 100 ns ticks since 1601 as the system clock's time.
std::chrono::system_clock::time_point systemTime(FILETIME t) {
  const std::int64_t ticks = static_cast<std::int64_t>((std::uint64_t{t.dwHighDateTime} << 32) | t.dwLowDateTime);
  constexpr std::int64_t kUnixEpoch = 116444736000000000;  // 1970-01-01 in those ticks
  return std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(
      std::chrono::nanoseconds((ticks - kUnixEpoch) * 100)));
}

// Opens whatever is at the path (a folder too) for reading its attributes, following links.
win::Handle openForQuery(const std::wstring& path) {
  // FILE_FLAG_BACKUP_SEMANTICS is what lets CreateFileW open a folder, and leaving out
  // FILE_FLAG_OPEN_REPARSE_POINT is what makes it follow links.
  return win::Handle(::CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES,
                                   FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                   FILE_FLAG_BACKUP_SEMANTICS, nullptr));
}

// Removes the temporary file unless the write got as far as the move.
class TempGuard {
 public:
  explicit TempGuard(std::wstring path) : path_(std::move(path)) {}
  TempGuard(const TempGuard&) = delete;
  TempGuard& operator=(const TempGuard&) = delete;
  ~TempGuard() {
    if (!path_.empty()) ::DeleteFileW(path_.c_str());
  }
  // An empty path marks the guard as done, so its destructor deletes nothing.
  void release() { path_.clear(); }

 private:
  std::wstring path_;
};

}  // namespace

Result<PathInfo> pathInfo(const std::string& path, bool followLinks) {
  std::wstring w = extendedPath(path);
  WIN32_FILE_ATTRIBUTE_DATA data;
  if (!::GetFileAttributesExW(w.c_str(), GetFileExInfoStandard, &data)) {
    DWORD err = ::GetLastError();
    if (isNotFound(err)) return PathInfo{};
    return fail(fileError("stat", path, err));
  }
  EntryType type = typeOfAttributes(data.dwFileAttributes);
  FILETIME written = data.ftLastWriteTime;
  std::uint64_t size = (std::uint64_t{data.nFileSizeHigh} << 32) | data.nFileSizeLow;
  if (type == EntryType::link && followLinks) {
    // The first query describes the link itself, so type, size and time are all replaced by the
    // target's. A link whose target is gone counts as absent, not as an error.
    win::Handle h = openForQuery(w);
    if (!h.valid()) {
      DWORD err = ::GetLastError();
      if (isNotFound(err)) return PathInfo{};
      return fail(fileError("stat", path, err));
    }
    BY_HANDLE_FILE_INFORMATION info;
    if (!::GetFileInformationByHandle(h.get(), &info)) return fail(fileError("stat", path, ::GetLastError()));
    type = (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) ? EntryType::directory : EntryType::file;
    size = (std::uint64_t{info.nFileSizeHigh} << 32) | info.nFileSizeLow;
    written = info.ftLastWriteTime;
  }
  if (type == EntryType::directory) size = 0;
  return PathInfo{type, size, std::nullopt, systemTime(written)};
}

Result<std::vector<DirEntry>> listDirectory(const std::string& path) {
  WIN32_FIND_DATAW data;
  HANDLE h = ::FindFirstFileW(extendedPath(path + "\\*").c_str(), &data);
  if (h == INVALID_HANDLE_VALUE) return fail(fileError("open directory", path, ::GetLastError()));
  std::vector<DirEntry> out;
  for (;;) {
    std::string name = win::narrow(data.cFileName);
    if (name != "." && name != "..") out.push_back({std::move(name), typeOfAttributes(data.dwFileAttributes)});
    if (!::FindNextFileW(h, &data)) {
      // Read before FindClose, which may overwrite the last error.
      DWORD err = ::GetLastError();
      ::FindClose(h);
      if (err == ERROR_NO_MORE_FILES) break;
      return fail(fileError("read directory", path, err));
    }
  }
  return out;
}

Result<std::string> canonicalPath(const std::string& path) {
  win::Handle h = openForQuery(extendedPath(path));
  if (!h.valid()) return fail(fileError("resolve", path, ::GetLastError()));
  return win::finalPathOf(h.get(), path);
}

Result<std::string> fileIdentity(const std::string& path) {
  win::Handle h = openForQuery(extendedPath(path));
  if (!h.valid()) return fail(fileError("stat", path, ::GetLastError()));
  BY_HANDLE_FILE_INFORMATION info;
  if (!::GetFileInformationByHandle(h.get(), &info)) return fail(fileError("stat", path, ::GetLastError()));
  // Links are followed and hard links share one index, so two paths to the same file give the same
  // text. A high half of 1 and a low half of 5 make 4294967301.
  const std::uint64_t index = (std::uint64_t{info.nFileIndexHigh} << 32) | info.nFileIndexLow;
  return std::to_string(info.dwVolumeSerialNumber) + ":" + std::to_string(index);
}

// The file index of NTFS carries a sequence number that changes when a record number is used again,
// so the identity alone tells a new folder from a removed one. Creation times are no help here: a
// folder made again under the same name within seconds inherits the old one's (name tunnelling), and
// some file systems report the time of the last change instead.
std::string creationStamp(const std::string&) {
  return {};
}

// NTFS makes a rename durable with MOVEFILE_WRITE_THROUGH; there is no folder handle to flush.
Status syncDirectory(const std::string&) {
  return {};
}

Result<bool> writeFileAtomic(const std::string& path, std::string_view data, unsigned mode, bool replace) {
  // Shared by all threads of the process, so concurrent writers draw different numbers; a clash
  // with a file that exists already just moves on to the next number, up to 100 tries.
  static std::atomic<unsigned> counter{0};
  // The only permission this system keeps on a file is the read-only attribute.
  DWORD attributes = (mode & 0200) ? FILE_ATTRIBUTE_NORMAL : FILE_ATTRIBUTE_READONLY;
  std::string temp;
  HANDLE h = INVALID_HANDLE_VALUE;
  for (int attempt = 0; attempt < 100 && h == INVALID_HANDLE_VALUE; ++attempt) {
    temp = atomicWriteTemporaryPath(path, counter++);
    // CREATE_NEW decides which writer a temporary name belongs to; nobody else may open it meanwhile.
    // Errors name the file asked for: the temporary name is ours, not the caller's.
    h = ::CreateFileW(extendedPath(temp).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, attributes, nullptr);
    if (h == INVALID_HANDLE_VALUE && ::GetLastError() != ERROR_FILE_EXISTS)
      return fail(fileError("create", path, ::GetLastError()));
  }
  if (h == INVALID_HANDLE_VALUE) return fail(fileError("create", path, ERROR_FILE_EXISTS));
  std::wstring wideTemp = extendedPath(temp);
  // Destroyed after file, which is declared later: a delete would fail while a handle opened
  // without sharing was still open.
  TempGuard guard(wideTemp);
  File file(reinterpret_cast<std::intptr_t>(h), path);
  if (auto s = file.writeAll(std::span(reinterpret_cast<const std::uint8_t*>(data.data()), data.size())); !s)
    return fail(s.error());
  if (auto s = file.sync(); !s) return fail(s.error());
  // The handle shares nothing, so the move would fail with a sharing violation while it was open.
  if (auto s = file.close(); !s) return fail(s.error());
  DWORD flags = MOVEFILE_WRITE_THROUGH | (replace ? MOVEFILE_REPLACE_EXISTING : 0);
  if (!::MoveFileExW(wideTemp.c_str(), extendedPath(path).c_str(), flags)) {
    DWORD err = ::GetLastError();
    // Without replace, meeting an existing file is an answer and not an error: false means that
    // path was left as it was.
    if (!replace && (err == ERROR_ALREADY_EXISTS || err == ERROR_FILE_EXISTS)) return false;
    return fail(fileError(replace ? "replace" : "create", path, err));
  }
  guard.release();
  return true;
}

}  // namespace norv::platform
