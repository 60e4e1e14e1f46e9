#pragma once
// Looks for the chunks the cache lacks in the installation itself before they are downloaded. The
// cache lives in the temporary folder, which systems clean; without it an outdated file would be
// downloaded whole although most of its chunks sit in its old copy. Only bytes that hash to a
// missing chunk's name ever enter the cache, through the same .part-then-rename discipline as a
// download, so whatever the files hold or do meanwhile, the cache stays exact.
#include <cstdint>
#include <optional>
#include <vector>

#include "chunking/chunker.h"
#include "chunkstore/chunk_store.h"
#include "chunkstore/run_context.h"
#include "release/documents.h"

namespace norv::updater {

struct LocalFind {
  std::size_t chunks = 0;
  std::uint64_t bytes = 0;
};

// Told what the scan has done so far; called on the calling thread, a few times a second.
struct LocalScanProgress {
  virtual ~LocalScanProgress() = default;
  virtual void update(std::uint64_t bytesRead, std::size_t chunksFound) = 0;
};

// Puts into the chunk cache what the installation holds of 'missing', and removes from 'missing'
// every hash it put there. First the current files (their digest matched), read at the offsets their
// chunk lists give; then the live copies of the outdated files, cut with 'params', the chunker the
// release names. A chunk that a current file and an outdated one share comes from the current file.
// A current file is opened only when its chunk list names a chunk still missing at that moment; an
// old copy only when at least half of the chunks its new version lists are missing (with a warm
// cache only the changes are, and the old copy does not hold them); each file is read once.
// 'threads' files are read at a time.
//
// What the scan may cost is bounded: an old copy is read only up to scanBudget of the bytes its new
// version lacks; a listed chunk size above the chunker's maximum is never copied; and a release
// whose chunker makes chunks larger than maxScanChunk is not scanned (each scanning thread holds up
// to two chunks).
//
// Nothing here fails the update: a file that cannot be opened or read is passed over, and a cache
// that cannot be written ends the scan early, leaving the rest to the download, which reports the
// cause. The entries must have passed the path and chunk-name checks of the pass.
inline constexpr std::size_t maxScanChunk = 16 << 20;

// The chunker that cuts the installed files of this release when the cache lacks chunks: the one the
// release names, when this build knows it and its chunks are small enough to scan. None: the
// installation is no seed, and only the cache spares a download.
[[nodiscard]] std::optional<chunking::ChunkParams> seedChunking(const release::Manifest& manifest);

// How many bytes of an old copy are read when its new version lacks 'lacking' bytes.
[[nodiscard]] std::uint64_t scanBudget(std::uint64_t lacking, std::uint64_t maxChunk);

// store false: nothing is written, the cache included; what the scan would have put in the cache is
// found all the same (it hashes to its name) and removed from 'missing' (a check of what an update
// would download).
[[nodiscard]] LocalFind findChunksLocally(chunkstore::RunContext& env,
                                          const std::vector<const release::FileEntry*>& current,
                                          const std::vector<const release::FileEntry*>& outdated,
                                          const chunking::ChunkParams& params, std::size_t threads,
                                          chunkstore::MissingChunks& missing, LocalScanProgress* progress = nullptr,
                                          bool store = true);

}  // namespace norv::updater
