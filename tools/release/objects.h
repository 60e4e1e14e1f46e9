#pragma once
// The chunks of a release as the repository stores them: each distinct chunk raw (what every updater
// can fetch), compressed where that pays, and, for a chunk that earlier releases did not have, as
// patches against the chunk it replaced at the same place of the same file. A player's cost is
// bytes on the wire: an update that changed a few bytes of a large chunk fetches a patch of a few
// hundred bytes, not the chunk. Every object that is already in the repository is reused only
// once it proves to hold what its name says.
#include <array>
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
#include "platform/file_batch.h"
#include "release/documents.h"
#include "tools/release/publish_record.h"

namespace norv::releasetool {

struct StorageParams {
  // The zstd level of compressed objects (1-19). 6: on text and code about a tenth smaller than 3
  // (a first install of such a game then weighs less than its .tar.gz), at a speed that the work
  // spread over the machine's cores keeps up with; what does not compress is found so at level 1
  // and costs no more.
  int level = 6;
  // Threads that read, cut, compress, patch and write (0: the machine's cores).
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

// The threads that StorageParams::threads asks for.
[[nodiscard]] std::size_t workThreads(std::size_t asked);

// What storing a release's objects saved, for publish's report.
struct StorageSummary {
  std::uint64_t chunkBytes = 0;       // the release's distinct chunks, raw
  std::uint64_t compressedBytes = 0;  // what they cost on the wire with the better of raw and compressed
  std::uint64_t patches = 0;          // patches kept for this release's new chunks
  std::uint64_t patchedBytes = 0;     // what the patched chunks cost without them (compressed)
  std::uint64_t patchBytes = 0;       // and with their smallest patch
};

// Objects are written without a flush of their own and made durable together by syncAll(), before
// any document refers to them. What it prints comes whole lines at a time.
class ObjectWriter {
 public:
  ObjectWriter(std::string repo, StorageParams params, std::ostream& out);

  // A chunk of the release, from any thread: the first call for a chunk stores it (raw unless
  // dropRaw and a compressed copy is kept, and compressed where that pays), small ones at once on
  // the calling thread, large ones on the workers (at most 64 MiB of them in hand); later calls for
  // it do nothing. An error of the workers' writing comes from syncAll().
  [[nodiscard]] Status put(const std::string& hash, std::span<const std::uint8_t> chunk);

  // The chunks of a file that a record of an earlier publish describes, from any thread, instead of
  // put() for each: true when the repository holds each of them as this publish would store it
  // (checked by their sizes, not read: the raw copy unless raw copies are dropped and it has a
  // compressed one, and the compressed copy it had), and they are then taken as they are. False,
  // and nothing done, when one is missing: the file must be read.
  [[nodiscard]] bool reuse(const std::vector<RecordedChunk>& chunks);

  // Every chunk reference of the release in manifest order, repeats included, on one thread, each
  // after its put() or reuse(): counts it as new (in neither form in the repository before this publish, and
  // not met before in this release) or reused, and says whether it was new.
  bool count(const std::string& hash, std::uint64_t size);

  // Patches for the release's chunks that the earlier manifests (newest first) do not have: against
  // the chunk that most overlaps it at the same place of the same file in each.
  [[nodiscard]] Status makePatches(const std::vector<release::FileEntry>& files,
                                   const std::vector<release::Manifest>& earlier);

  // Where a chunk that the repository does not hold is read from when a patch needs it: a dry run
  // writes no chunk, so the new ones are read again from the game folder. Set before makePatches;
  // called from the workers at once. What it gives is checked against the chunk's name.
  using ChunkSource = std::function<Result<std::vector<std::uint8_t>>(const std::string& hash, std::uint64_t size)>;
  void readUnwrittenFrom(ChunkSource source) { unwritten_ = std::move(source); }

  // Waits for the work in hand, then makes every object written (and the names of the folders
  // written to) durable, before any document refers to them. The first error of the work, if any.
  [[nodiscard]] Status syncAll();

  // A chunk's bytes from the repository (raw, or its compressed copy decoded), checked against its name.
  [[nodiscard]] Result<std::vector<std::uint8_t>> chunkBytes(const std::string& hash, std::uint64_t size);

  // The workers and the batch of files, shared with the packs.
  [[nodiscard]] WorkPool& pool() { return *pool_; }
  [[nodiscard]] platform::FileBatch& files() { return files_; }
  // Creates the folder of an object about to be written (once per folder) and notes it for syncAll().
  [[nodiscard]] Status prepareFolder(const std::string& objectPath);

  // What the compact manifest says of each chunk beyond its raw copy; after syncAll().
  [[nodiscard]] const std::unordered_map<std::string, release::StoredChunk>& storage() const { return storage_; }
  [[nodiscard]] const StorageSummary& summary() const { return summary_; }
  // As count() told them, and the damaged objects found and written again; after syncAll().
  std::uint64_t chunksNew = 0, chunksReused = 0, bytesNew = 0, bytesReused = 0, chunksRepaired = 0;

 private:
  using Key = std::array<std::uint8_t, 32>;
  struct KeyHash {
    std::size_t operator()(const Key& k) const noexcept;
  };
  [[nodiscard]] static Key keyOf(std::string_view hash);
  struct Claim {
    bool presentBefore = false;  // in the repository (in either form) before this publish
    bool counted = false;        // met by count()
  };

  // One distinct chunk's objects; those already there (present: put() saw one of them) are checked.
  [[nodiscard]] Status store(const std::string& hash, std::span<const std::uint8_t> chunk, bool present);
  [[nodiscard]] Status patch(const release::Chunk& target, const release::Chunk& base);
  [[nodiscard]] Status writeObject(const std::string& path, std::span<const std::uint8_t> bytes);
  [[nodiscard]] Result<std::optional<std::uint64_t>> compressedCopy(const std::string& hash,
                                                                    std::span<const std::uint8_t> chunk, bool look);
  void say(const std::string& line);

  std::string repo_;
  StorageParams params_;
  std::ostream& out_;
  platform::FileBatch files_;
  std::mutex mutex_;  // what follows
  std::unordered_map<Key, Claim, KeyHash> claims_;
  std::unordered_map<std::string, release::StoredChunk> storage_;
  std::set<std::string> madeDirs_;
  StorageSummary summary_;
  std::uint64_t repairedBytes_ = 0, rawRepairs_ = 0;  // counted as reused, written again
  IdlePool<zstd::Compressor> compressors_{64};
  ChunkSource unwritten_;
  std::unique_ptr<WorkPool> pool_;
};

}  // namespace norv::releasetool
