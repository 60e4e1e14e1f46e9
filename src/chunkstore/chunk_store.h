#pragma once
// The local, content-addressed chunk cache: <chunkCacheDir>/<first two>/<hash>, exactly the chunk's
// bytes. A present chunk is trusted without reading it (a damaged one is caught by the digest of the
// file built from it); a download is verified before it becomes visible under its name.
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "base/crypto.h"
#include "base/error.h"
#include "chunkstore/run_context.h"
#include "fileops/temp_file.h"
#include "release/documents.h"

namespace norv::chunkstore {

// The set of distinct chunk hashes the cache lacks.
using MissingChunks = std::unordered_set<std::string>;

struct PackFetch;
}  // namespace norv::chunkstore
namespace norv::release {
struct Pack;
}  // namespace norv::release
namespace norv::chunkstore {

// Where a chunk may come from besides its raw copy, as the manifest describes the repository: packs,
// and (compact manifests) the chunk compressed or as patches against chunks of earlier releases.
struct Sources {
  std::span<const release::Pack> packs;
  const std::unordered_map<std::string, release::StoredChunk>* storage = nullptr;
  bool rawChunks = true;
  [[nodiscard]] const release::StoredChunk* stored(const std::string& hash) const;
};

// The sources a manifest describes, with packs (usablePacks of it) that outlive the result.
[[nodiscard]] Sources sourcesOf(const release::Manifest& manifest, std::span<const release::Pack> packs);

// A unit of prefetch work: one chunk, or one pack (then h is the pack's name).
struct job {
  std::string h;
  const PackFetch* pack = nullptr;
};

inline constexpr int prefetchWorkers = 6;
inline constexpr std::size_t prefetchQueueCapacity = 1024;

// "<baseURL without trailing '/'>/chunks/<first two>/<hash>". The hash must have two characters.
[[nodiscard]] std::string chunkURL(const std::string& baseURL, const std::string& hash);

// "<baseURL without trailing '/'>/patches/<first two>/<hash>.from-<base>.zst": the chunk as a patch
// against the base chunk. Both names must have passed checkChunkName.
[[nodiscard]] std::string patchURL(const std::string& baseURL, const std::string& hash, const std::string& base);

// Refuses a name that cannot form a cache path: shorter than two characters, or holding anything but
// hexadecimal digits (a '/', '\', '.' or ':' could reach outside the cache or the chunk tree).
[[nodiscard]] Status checkChunkName(const std::string& hash);

// <chunkCacheDir>/<first two>/<hash>; the name must have passed checkChunkName.
[[nodiscard]] std::string chunkCachePath(const RunContext& env, const std::string& hash);

// Puts one chunk into the cache by the discipline every cache file goes through, downloaded or taken
// from a local file: the bytes go into "chunk-<hash>.part" in the run's own staging folder (so that
// runs on other game folders sharing the cache never write one file together, and what a stopped
// run leaves goes with its folder) and into a SHA-256 at once; the file takes its name in the cache
// (whose two-character directory must exist) by a rename only when the digest equals the name, so
// every cache file hashes to its name. Every other outcome, the destructor included, closes and
// removes the .part file. One writer per hash at a time in a run; writers of different hashes may
// run on different threads.
class ChunkCacheWriter {
 public:
  ChunkCacheWriter(RunContext& env, std::string hash);
  ChunkCacheWriter(const ChunkCacheWriter&) = delete;
  ChunkCacheWriter& operator=(const ChunkCacheWriter&) = delete;

  // Creates or truncates the .part file; the error unchanged.
  [[nodiscard]] Status open();
  // Appends to the file and the digest; after open() succeeded.
  [[nodiscard]] Status write(std::span<const std::uint8_t> block);
  // Closes the file and compares the digest with the name: true when the chunk is now in the cache,
  // false when the bytes did not hash to the name (nothing kept). 'hashedByCaller': the caller has
  // computed the SHA-256 of exactly the bytes it wrote and found it equal to the name, so it is not
  // computed again. Errors (close, rename after its retries) leave nothing either.
  [[nodiscard]] Result<bool> commit(bool hashedByCaller = false);

 private:
  RunContext& env_;
  std::string hash_;
  std::string cachePath_;
  std::string partPath_;
  fileops::TempFile part_;  // the .part file, until it is the cache file
  Sha256 digest_;
};

// Makes sure the chunk is in the cache: a present one (any successful status query) is touched and
// kept; otherwise it is downloaded into "<cache path>.part" and SHA-256 at once, compared exactly
// with the name, and renamed into place. Every failure after the .part file exists removes it.
// Returns the cache path. Safe to call from several threads for different hashes.
//
// With sources that describe more than the raw chunk, the cheapest on the wire is tried first: a
// patch whose base is in the cache, then the chunk compressed, then the raw chunk; each decoded as
// it arrives, never to more bytes than the chunk holds, and kept only when it hashes to the name.
// What fails leads to the next (the raw chunk's error is the one reported, or the last one's when the
// repository keeps no raw copy).
[[nodiscard]] Result<std::string> downloadChunkToCache(RunContext& env, const std::string& hash,
                                                       const Sources& sources = {});

// What a chunk costs on the wire the cheapest way the sources offer (a patch counts only when its
// base is in the cache, or, with haveBase, when haveBase says the base will be there).
[[nodiscard]] std::uint64_t wireCost(const RunContext& env, const Sources& sources, const std::string& hash,
                                     std::uint64_t size, const std::function<bool(const std::string&)>& haveBase = {});

// What prefetchChunks would fetch on the wire for the missing chunks: the packs it would choose, and
// every other chunk the cheapest way alone (haveBase as for wireCost). sizeOf gives a missing chunk's
// size.
[[nodiscard]] std::uint64_t plannedWireBytes(const RunContext& env, const Sources& sources,
                                             const MissingChunks& missing,
                                             const std::function<std::uint64_t(const std::string&)>& sizeOf,
                                             const std::function<bool(const std::string&)>& haveBase = {});

// The hashes of the entries' chunks whose cache path cannot be queried, each once. Error only for a
// chunk name that cannot form a cache path.
[[nodiscard]] Result<MissingChunks> collectMissingChunks(RunContext& env,
                                                         const std::vector<const release::FileEntry*>& entries);

// Removes every chunk and every leftover download file from the cache, and the two-character
// directories that are empty then. Only entries named as the cache names them are touched (hex
// names, with ".part" for download files). For after a successful game-data pass when the build
// keeps no cache: failures are ignored, since a chunk left behind is only disk space.
void clearChunkCache(RunContext& env);

// Observes prefetch progress (called from worker threads, serialised by the caller's mutex).
struct PrefetchProgress {
  virtual ~PrefetchProgress() = default;
  virtual void chunkDone(std::uint64_t bytes) = 0;
};

// What a prefetch cost on the wire: requests made and body bytes received, packs included.
struct PrefetchReport {
  std::uint64_t requests = 0;
  std::uint64_t bytes = 0;
};

// The console line after a prefetch: "Downloaded 1.1 MiB in 1 request" (with its line end).
[[nodiscard]] std::string downloadedLine(const PrefetchReport& report);

// Downloads every hash with prefetchWorkers threads fed through a bounded FIFO queue. After the
// first failure the workers drain and drop the remaining jobs; the first error recorded is returned
// unchanged once all workers have ended. With packs among the sources (usablePacks of the manifest),
// the packs worth their bytes (choosePacks) are fetched by the same workers, before the single
// chunks, and what a pack does not deliver is queued as single chunks; at most prefetchWorkers
// downloads run at once, packs included. 'report', when given, receives what the prefetch cost, also
// when it failed.
[[nodiscard]] Status prefetchChunks(RunContext& env, const MissingChunks& missing, PrefetchProgress* progress = nullptr,
                                    const Sources& sources = {}, PrefetchReport* report = nullptr);

}  // namespace norv::chunkstore
