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
  std::vector<std::string> links;  // release paths of the links met, when they are not followed; sorted
  // Folders that hold no file to publish, however deep (a release carries files only): the outermost
  // of each such subtree, sorted.
  std::vector<std::string> emptyFolders;
};

// Lists the regular files under root. Special files are skipped and named in `skipped`. Links
// (symbolic links, and junctions on Windows) are listed in `links` and nothing else, unless
// followLinks: then a link to a regular file inside root is taken as that file under the link's
// name, and links to folders or leading out of root are skipped, so a publish never reads data from
// outside the game folder.
[[nodiscard]] Result<TreeListing> listTree(const std::string& root, bool followLinks);

// True when path is dir or lies inside it, compared as resolved or absolute path text.
[[nodiscard]] bool pathWithin(const std::string& path, const std::string& dir);

}  // namespace norv::releasetool
