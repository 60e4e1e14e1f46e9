#pragma once
// The chunks of a release as the repository stores them: each distinct chunk raw (what every updater
// can fetch), compressed where that pays, and, for a chunk that earlier releases did not have, as
// patches against the chunk it replaced at the same place of the same file. A player's cost is
// bytes on the wire: an update that changed a few bytes of a large chunk fetches a patch of a few
// hundred bytes, not the chunk. Every object that is already in the repository is reused only
// once it proves to hold what its name says.
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <set>
#include <span>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "base/error.h"
#include "base/idle_pool.h"
#include "base/threads.h"
#include "base/zstd_codec.h"
#include "release/documents.h"
#include "tools/release/pack_writer.h"

namespace norv::releasetool {

struct StorageParams {
  // The zstd level of compressed objects (1-19). 6: on text and code about a tenth smaller than 3
  // (a first install of such a game then weighs less than its .tar.gz), at a speed that the work
  // spread over the machine's cores keeps up with; what does not compress is found so at level 1
  // and costs no more.
  int level = 6;
  // Threads that compress, patch and write objects (0: the machine's cores).
  std::size_t threads = 0;
  // A compressed copy is kept only when it saves at least this share of the chunk (and 64 bytes):
  // data that is compressed already (images, sound, video) gains too little to cost a decode.
  double minSaving = 0.03;
  // How many of the newest earlier releases a new chunk is patched against (0: no patches); a
  // player who skipped more releases fetches the chunk.
  std::size_t patchFrom = 3;
  // A patch is kept only when it is at most this share of what the chunk costs otherwise.
  double maxPatchShare = 0.5;
  // Store no raw copy of a chunk that is stored compressed: updaters built before compressed objects
  // can then no longer update from the repository.
  bool dropRaw = false;
  // Work out every object and its size, and write none (publish --dry-run).
  bool dryRun = false;
};

// What storing a release's objects saved, for publish's report.
struct StorageSummary {
  std::uint64_t chunkBytes = 0;       // the release's distinct chunks, raw
  std::uint64_t compressedBytes = 0;  // what they cost on the wire with the better of raw and compressed
  std::uint64_t patches = 0;          // patches kept for this release's new chunks
  std::uint64_t patchedBytes = 0;     // what the patched chunks cost without them (compressed)
  std::uint64_t patchBytes = 0;       // and with their smallest patch
};

// The work is spread over threads: put() returns a chunk's name at once and leaves the writing to
// them (at most 64 MiB of chunks in hand), and syncAll() waits for it all and reports the first
// error. What it prints comes whole lines at a time.
class ObjectWriter {
 public:
  ObjectWriter(std::string repo, StorageParams params, PackWriter& packs, std::ostream& out);

  // Every chunk of the release in manifest order, repeats included (the packs count positions).
  // Writes the chunk raw (unless dropRaw and a compressed copy is kept) and compressed where that
  // pays; returns its name. An error of the writing comes from syncAll().
  [[nodiscard]] Result<std::string> put(std::span<const std::uint8_t> chunk);

  // Patches for the release's chunks that the earlier manifests (newest first) do not have: against
  // the chunk that most overlaps it at the same place of the same file in each.
  [[nodiscard]] Status makePatches(const std::vector<release::FileEntry>& files,
                                   const std::vector<release::Manifest>& earlier);

  // Where a chunk that the repository does not hold is read from when a patch needs it: a dry run
  // writes no chunk, so the new ones are read again from the game folder. Set before makePatches;
  // called from the workers at once. What it gives is checked against the chunk's name.
  using ChunkSource = std::function<Result<std::vector<std::uint8_t>>(const std::string& hash, std::uint64_t size)>;
  void readUnwrittenFrom(ChunkSource source) { unwritten_ = std::move(source); }

  // Waits for the work in hand, then flushes every folder written to, before any document refers
  // to what is in them. The first error of the work, if any.
  [[nodiscard]] Status syncAll();

  // What the compact manifest says of each chunk beyond its raw copy; after syncAll().
  [[nodiscard]] const std::unordered_map<std::string, release::StoredChunk>& storage() const { return storage_; }
  [[nodiscard]] const StorageSummary& summary() const { return summary_; }
  // New: in neither form in the repository before this publish (told when put); after syncAll().
  std::uint64_t chunksNew = 0, chunksReused = 0, bytesNew = 0, bytesReused = 0, chunksRepaired = 0;

 private:
  // One distinct chunk's objects, on a worker.
  [[nodiscard]] Status store(const std::string& hash, const std::vector<std::uint8_t>& chunk);
  [[nodiscard]] Status patch(const release::Chunk& target, const release::Chunk& base);
  // A chunk's bytes from the repository (raw, or its compressed copy decoded), checked against its name.
  [[nodiscard]] Result<std::vector<std::uint8_t>> chunkBytes(const std::string& hash, std::uint64_t size);
  [[nodiscard]] Status writeObject(const std::string& path, std::span<const std::uint8_t> bytes);
  [[nodiscard]] Result<std::optional<std::uint64_t>> compressedCopy(const std::string& hash,
                                                                   std::span<const std::uint8_t> chunk);
  void say(const std::string& line);
  void flushBatch();

  std::string repo_;
  StorageParams params_;
  PackWriter& packs_;
  std::ostream& out_;
  std::unordered_set<std::string> seen_;  // the caller's thread only
  std::mutex mutex_;                      // what follows
  std::unordered_map<std::string, release::StoredChunk> storage_;
  std::set<std::string> dirtyDirs_;
  StorageSummary summary_;
  std::vector<std::pair<std::string, std::vector<std::uint8_t>>> batch_;  // the caller's thread only
  std::uint64_t batchBytes_ = 0;
  IdlePool<zstd::Compressor> compressors_{64};
  ChunkSource unwritten_;
  std::unique_ptr<WorkPool> pool_;
};

}  // namespace norv::releasetool
