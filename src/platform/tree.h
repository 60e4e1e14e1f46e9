#pragma once
// Walking and describing a folder tree, as a publisher does with a game folder and a repository.
// Errors read "<op> <path>: <system description>" with the kind set like the rest of the layer.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"

namespace norv::platform {

enum class EntryType { missing, file, directory, link, other };

struct PathInfo {
  EntryType type = EntryType::missing;
  std::uint64_t size = 0;
  // Permission bits where the system keeps them (POSIX); nothing on Windows.
  std::optional<unsigned> mode;
  // Last change of the content (of a folder: of its names).
  std::chrono::system_clock::time_point modified{};
};

// What is at the path. A missing path (or a missing folder on it) is type missing, not an error.
// With followLinks false a symbolic link (on Windows any reparse point: links and junctions) is
// reported as link instead of what it leads to.
[[nodiscard]] Result<PathInfo> pathInfo(const std::string& path, bool followLinks = true);

struct DirEntry {
  std::string name;
  EntryType type = EntryType::other;  // as pathInfo(..., false) would say: links are not followed
};

// The entries of a folder, without "." and "..", in no particular order.
[[nodiscard]] Result<std::vector<DirEntry>> listDirectory(const std::string& path);

// The absolute path with every link resolved; the path must exist.
[[nodiscard]] Result<std::string> canonicalPath(const std::string& path);

// What identifies the file or folder itself, whatever path reaches it (a link, a bind mount, a second
// drive letter, a short name, another letter case): its volume and its number on that volume.
[[nodiscard]] Result<std::string> fileIdentity(const std::string& path);

// What tells this very file or folder apart from one that later takes its identity: file systems
// hand a new folder the number of one just removed (ext4 at once). Its creation time and, where the
// system keeps one, its generation number, as text; empty where the identity says it all already
// (NTFS numbers carry a sequence number) or the system tells neither. Stable for as long as the
// file or folder exists.
[[nodiscard]] std::string creationStamp(const std::string& path);

// Makes new entries and renames in a folder durable (POSIX fsync of the folder); a no-op where the
// system makes them durable with the files themselves.
[[nodiscard]] Status syncDirectory(const std::string& path);

// Writes data to a new temporary file beside path, flushes it to the device and then moves it to
// path, so a reader (a web server) sees the old file or the whole new one, never a part. mode
// applies where the system has permission bits, from the moment the file exists (a key is never
// readable by others). With replace false an existing path is left alone and the result is false.
// The folder itself is not synced: callers batch that with syncDirectory. Errors name path, never
// the temporary file.
[[nodiscard]] Result<bool> writeFileAtomic(const std::string& path, std::string_view data, unsigned mode, bool replace);

// The temporary file of writeFileAtomic beside path: ".<name>.tmp-<process id>-<serial>". Hidden, so
// that web servers, upload recipes and `serve` pass it by like the repository's lock; and no release
// document or chunk can have such a name (those never start with '.').
[[nodiscard]] std::string atomicWriteTemporaryPath(const std::string& path, unsigned serial);
// True for a file name that atomicWriteTemporaryPath makes (a leftover of a process that stopped).
[[nodiscard]] bool isAtomicWriteTemporary(std::string_view name);

}  // namespace norv::platform
