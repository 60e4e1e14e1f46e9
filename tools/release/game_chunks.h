#pragma once
// The chunks of a release read back from the game folder they were cut from, for what needs a new
// chunk's bytes when the repository does not hold them (a dry run writes no chunk).
#include <vector>

#include "release/documents.h"
#include "tools/release/local_files.h"
#include "tools/release/objects.h"

namespace norv::releasetool {

// Each chunk of the entries, at its offset in the file it was cut from: entries[i] was cut from
// files[i]. Safe to call from several threads at once; a file that changed since is caught by the
// caller's check of the chunk's name.
[[nodiscard]] ObjectWriter::ChunkSource chunksInGameFolder(const std::vector<release::FileEntry>& entries,
                                                           const std::vector<TreeFile>& files);

}  // namespace norv::releasetool
