#pragma once
// The publisher's view of folders on disk, on top of the platform layer: whole documents read into
// memory, and the walk of a game folder into release paths.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"

namespace norv::releasetool {

// Whole file into memory; for documents and keys, not for game data.
[[nodiscard]] Result<std::string> readWholeFile(const std::string& path);

struct TreeFile {
  std::string releasePath;  // relative to the walked root, '/'-separated
  std::string diskPath;     // where to read it
  std::uint64_t size = 0;
  std::optional<unsigned> mode;  // permission bits where the system keeps them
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
// under the link's name; links to folders or leading out of root, and special files, are skipped
// and named in `skipped`, so a publish never reads data from outside the game folder.
[[nodiscard]] Result<TreeListing> listTree(const std::string& root);

// True when path is dir or lies inside it, compared as resolved or absolute path text.
[[nodiscard]] bool pathWithin(const std::string& path, const std::string& dir);

}  // namespace norv::releasetool
