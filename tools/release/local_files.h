#pragma once
// The file operations of the publisher that the updater's platform layer does not offer: writes
// that a reader never sees half done, private files, directory syncs and the walk of a game folder.
// Errors read "<op> <path>: <system description>" like the platform layer's.
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace norv::releasetool {

// Writes data to a temporary file beside path, flushes it to the device and renames it over path,
// so that a reader (an HTTP server) sees either the old file or the whole new one. The directory
// itself is not synced: callers batch that with syncDirectory before they publish what depends on it.
[[nodiscard]] Status writeFileAtomic(const std::string& path, std::span<const std::uint8_t> data, unsigned mode = 0644);
[[nodiscard]] Status writeFileAtomic(const std::string& path, std::string_view data, unsigned mode = 0644);

// Writes a secret: mode 0600 from the moment the file exists. Without overwrite an existing path
// (of any kind, a dangling link included) is left alone and the result is false; with it the file is
// replaced by a rename, so the old file's permissions never carry over. True when written.
[[nodiscard]] Result<bool> writePrivateFile(const std::string& path, std::string_view data, bool overwrite);

// Makes renames and new entries in a directory durable.
[[nodiscard]] Status syncDirectory(const std::string& path);

// Whole file into memory; for documents and keys, not for game data.
[[nodiscard]] Result<std::string> readWholeFile(const std::string& path);

struct FileStatus {
  bool exists = false;
  bool regular = false;
  std::uint64_t size = 0;
  unsigned mode = 0;  // permission bits
};
// Follows links. A missing path is exists == false, not an error.
[[nodiscard]] Result<FileStatus> statPath(const std::string& path);

// The absolute path with links resolved; the path must exist.
[[nodiscard]] Result<std::string> canonicalPath(const std::string& path);

struct TreeFile {
  std::string releasePath;  // relative to the walked root, '/'-separated
  std::string diskPath;     // where to read it
  std::uint64_t size = 0;
  unsigned mode = 0;
};

struct SkippedEntry {
  std::string releasePath;
  std::string reason;
};

struct TreeListing {
  std::vector<TreeFile> files;  // sorted by releasePath bytes
  std::vector<SkippedEntry> skipped;
};

// Lists the regular files under root. A link to a regular file inside root is taken as that file
// under the link's name; links to directories or leading out of root, and special files, are
// skipped and named in `skipped`, so a publish never reads data from outside the game folder.
[[nodiscard]] Result<TreeListing> listTree(const std::string& root);

}  // namespace norv::releasetool
