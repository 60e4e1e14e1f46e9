#pragma once
// What becomes of the chunk cache after a successful update, and how the runs that share it keep out
// of each other's way. The cache is shared by every run of this account (every game folder, every
// game whose updater uses the same work folder); since the installation is the seed of the next
// update, a cache that keeps every chunk mostly stores the game a second time.
#include <chrono>
#include <cstdint>
#include <optional>

#include "chunkstore/run_context.h"
#include "platform/file_lock.h"
#include "release/documents.h"

namespace norv::updater {

// NORV_CHUNK_CACHE.
enum class ChunkCachePolicy {
  keep,     // every chunk stays, for the next update
  remove,   // every chunk goes after a successful update
  bounded,  // the chunks the installed files now hold go; the rest is kept within a cap (boundChunkCache)
};

// Under `bounded`, what no installed file holds is kept up to this fraction of the game just updated.
inline constexpr std::uint64_t boundedCacheDivisor = 20;
// A chunk used this recently is never evicted by the cap: it may be what an update that failed a
// moment ago gathered (of this game or another), and a retry comes soon.
inline constexpr std::chrono::hours boundedCacheSpared{1};

// A run's share of the chunk cache: a shared lock on "<work root>/locks/cache.lock", held from before
// the run looks at the cache until it ends, so that no other run removes chunks while this one
// counts on them. Chunks are removed only by a run that holds the lock alone, that is while no other
// run of this updater uses the cache; a run that starts meanwhile waits for it (for a while: then it
// goes on without, and at worst fetches again a chunk that went). Updaters built before the lock
// take no share.
class CacheShare {
 public:
  // Never fails: a lock that cannot be had leaves the run without a share (and without settling).
  [[nodiscard]] static CacheShare take(chunkstore::RunContext& env);

  // After a successful game-data pass: keep does nothing, nor does bounded for a release whose
  // installed files are no seed (seedChunking: a release that names no chunker this build cuts);
  // otherwise remove and bounded give up the share and,
  // when the lock can then be had alone, remove every chunk (clearChunkCache) or bound the cache
  // (boundChunkCache). With another run on the cache nothing is removed now: a later run does it.
  void settle(chunkstore::RunContext& env, const release::Manifest& manifest, ChunkCachePolicy policy);

 private:
  explicit CacheShare(std::optional<platform::FileLock> lock) : lock_(std::move(lock)) {}
  std::optional<platform::FileLock> lock_;
};

// The cache after a successful update of the manifest's release, for a caller that holds the cache
// alone. Removed: every chunk of the release's files (the installed files hold them, and the next
// update finds them there) and every base of its patches (chunks of earlier releases, which served
// only to reach this one). Kept: the chunks of the updater's own entry (its next build comes as
// patches against them, and the running executable is no seed). Everything else (what failed
// updates gathered, chunks of releases no installation here needs) is evicted oldest first (by last
// use) until it holds at most 1/boundedCacheDivisor of the release's game data, sparing what was used
// within boundedCacheSpared. Only names the cache gives are touched; failures are ignored, since a
// chunk left behind is only disk space.
void boundChunkCache(chunkstore::RunContext& env, const release::Manifest& manifest);

}  // namespace norv::updater
