#pragma once
// Rebuilding files from their chunks: streamed in order into a staging file and SHA-256 together,
// verified, flushed to disk, and only then renamed over the old file. The old file is never removed
// to make room: the rename replaces it at once, or it stays as it was. A staging file never outlives
// a failure.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"
#include "chunkstore/chunk_store.h"
#include "chunkstore/run_context.h"
#include "release/documents.h"

namespace norv::install {

// Called with the number of bytes written to the staging file so far (progress display). A rebuild
// that starts over (after damaged chunks were fetched again) counts from zero again.
using BytesObserver = std::function<void(std::uint64_t)>;

// The game file's place on disk: the manifest path with native separators.
[[nodiscard]] std::string livePath(const std::string& manifestPath);

// Where a game file is staged when its folder lies on the staging folder's volume: a flat, short
// name in the staging folder drawn from the live path's key. A name of 255 bytes, a path near the
// system's limit, or a game folder named like another file's staging file ("save" and
// "save.part/x") all stage alike, and a leftover of a stopped run is met and reused.
[[nodiscard]] std::string stagingPath(const chunkstore::RunContext& env, const std::string& manifestPath);

// The permission bits of a manifest's mode text: three or four octal digits ("0755", "644"), of
// which only the read, write and execute bits count. Nothing for an absent or malformed text.
[[nodiscard]] std::optional<unsigned> parseMode(std::string_view text);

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

// The isGamePath of a release: whether a key names one of its files. The set of keys is made on first
// use (only files built beside their live copies, or leftovers beside them, need it).
[[nodiscard]] std::function<bool(const std::string&)> releasePathTest(const release::Manifest& manifest);

// One game file, staged and put in place at once (rebuildGameFiles of one entry).
[[nodiscard]] Status assembleAndReplace(chunkstore::RunContext& env, const release::FileEntry& entry,
                                        const BytesObserver& observer = {});

// New executable: staged at <destination>.part, flushed, and renamed to destination (a file already
// there is removed first: it is a leftover of ours, not a live file). Mismatch error:
// "self assemble hash mismatch: <path>".
[[nodiscard]] Status assembleToPath(chunkstore::RunContext& env, const std::string& destination,
                                    const release::FileEntry& entry, const BytesObserver& observer = {},
                                    const chunkstore::Sources& sources = {});

}  // namespace norv::install
