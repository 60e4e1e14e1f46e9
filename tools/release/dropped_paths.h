#pragma once
// The files a release no longer has: every path that an earlier release in the repository had and
// the new one has not, with every digest it had. Updaters remove such a file from a player's disk
// only when its content is one of them, so a player who skipped versions is covered and a file the
// player changed stays.
#include <ostream>
#include <string>
#include <vector>

#include "release/documents.h"

namespace norv::releasetool {

// From every earlier manifest of the repository (those the index lists, and the fallback copy):
// their files and their own removed lists, so that the history outlives a prune. The new release's
// paths and its self path, as written, are never listed (a path that differs from one of them in
// letter case alone is: updaters compare as their system compares names), nor a path that the
// release rules refuse. A manifest that
// cannot be read or is not signed by publicKey is left out, with a line to out: a planted document
// must not make a signed release remove players' files. Sorted by path, digests sorted.
[[nodiscard]] std::vector<release::RemovedFile> droppedPaths(const std::string& repo, const release::IndexFile& index,
                                                             const std::string& version,
                                                             const std::vector<release::FileEntry>& files,
                                                             const std::string& selfPath, const std::string& publicKey,
                                                             std::ostream& out);

}  // namespace norv::releasetool
