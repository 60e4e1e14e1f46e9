#pragma once
// What the file system says of a file without reading it: enough to tell, on a later run, whether
// the file is still the very one whose content was hashed. Any write changes the size or the times
// the system keeps (the change time as well, which no program can set back), and a file put in its
// place by a rename or a copy has another identity.
#include <cstdint>
#include <optional>
#include <string>

#include "base/error.h"
#include "platform/fs.h"

namespace norv::platform {

struct FileStatus {
  std::uint64_t size = 0;
  // Nanoseconds since 1970 (Windows: to its 100 ns), as the file system keeps them.
  std::int64_t modified = 0;
  std::int64_t changed = 0;  // POSIX ctime; Windows ChangeTime: any change of content or metadata
  std::uint64_t volume = 0;  // st_dev; Windows: the volume's serial number
  std::uint64_t index = 0;   // st_ino; Windows: the file index on that volume
  unsigned mode = 0;         // the permission bits (07777) where the system keeps them; 0 on Windows
  bool regular = false;      // a regular file (after links), the only kind that is ever current

  friend bool operator==(const FileStatus&, const FileStatus&) = default;
};

// The status of what the path names, links followed. Nothing when the path (or a folder on it) does
// not exist; errors read "stat <path>: ...".
[[nodiscard]] Result<std::optional<FileStatus>> fileStatus(const std::string& path);

// The status of an open file (the one read, whatever the path names meanwhile).
[[nodiscard]] Result<FileStatus> fileStatus(const File& file);

}  // namespace norv::platform
