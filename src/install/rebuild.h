#pragma once
// Rebuilding files from their chunks: streamed in order into a staging file and SHA-256 together,
// verified, flushed to disk, and only then renamed over the old file. The old file is never removed
// to make room: the rename replaces it at once, or it stays as it was. A staging file never outlives
// a failure.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>

#include "base/error.h"
#include "chunkstore/chunk_store.h"
#include "chunkstore/run_context.h"
#include "install/assemble.h"
#include "release/documents.h"

namespace norv::install {

// What a rebuild tells its caller. Both are called one at a time (never together), each from
// whichever thread is at that point.
struct RebuildHooks {
  // Entry i is about to be put in place, or its failure is about to be returned: in order, on the
  // calling thread.
  std::function<void(std::size_t)> announce;
  // The bytes of entry i staged so far; a file that is built again counts from zero again.
  std::function<void(std::size_t, std::uint64_t)> progress;
  // Entry i has just been put in place (its rename is done), on the calling thread.
  std::function<void(std::size_t)> placed;
};

// What a rebuild holds staged at once, for whoever must foresee its disk use (disk_space.h): at most
// two batches of files, and a batch reaches this many bytes only with its last file.
inline constexpr std::uint64_t rebuildBatchBytes = 64ull << 20;

// Rebuilds the entries and puts them in place in their order, flushing many of them together: a
// flush of its own for every small file would cost most of an install of many small files, while a
// power cut after a reported success must still find no file empty or partial.
//
// Files are staged ahead by `workers` threads (none: on the calling thread) while the calling thread
// flushes and puts in place the batch before: a small file's cost is mostly the file system's own
// latency, which one thread alone leaves waiting. Nothing is put in place out of order, and the
// outcome of a failure is that of a one-by-one rebuild: the entries before the failing one are in
// place; it and those after it are as they were, with no staging file left; the error is its own.
//
// Where a file is staged: in the staging folder (named after its path, so a leftover of a stopped
// run is reused), or, when the staging folder lies on another volume than the file's folder, beside
// the live file under a temporary name, so its content is written once and still only renamed into
// place. A cross-volume rename that was not foreseen (a bind mount) is met by copying the verified
// file beside the live one first (fileops::moveIntoPlace).
//
// isGamePath(key): whether foldPath of a cleaned live path names a file of the release; no temporary
// name is given such a path. Empty: no path is taken.
// 'sources': where a chunk that vanished from the cache since the prefetch is fetched from.
[[nodiscard]] Status rebuildGameFiles(chunkstore::RunContext& env, std::span<const release::FileEntry* const> entries,
                                      std::size_t workers, const std::function<bool(const std::string&)>& isGamePath,
                                      const RebuildHooks& hooks = {}, const chunkstore::Sources& sources = {});

// One game file, staged and put in place at once (rebuildGameFiles of one entry).
[[nodiscard]] Status assembleAndReplace(chunkstore::RunContext& env, const release::FileEntry& entry,
                                        const BytesObserver& observer = {});

}  // namespace norv::install
