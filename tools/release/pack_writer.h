#pragma once
// Packs of small chunks for a release: over a real link a small file costs its request, not its
// bytes, so a game of many small files would cost one round trip per file. The small chunks are
// also stored together in packs (packs/<first two>/<sha256>), which the manifest describes; every
// chunk is still stored on its own, so updaters that ignore packs, and an update that needs one
// changed chunk, fetch the chunks as before.
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <ostream>
#include <span>
#include <string>
#include <unordered_set>
#include <vector>

#include "base/error.h"
#include "base/threads.h"
#include "release/documents.h"
#include "tools/release/publish_record.h"

namespace norv::releasetool {

struct PackParams {
  // Chunks smaller than this travel in packs too; 0: no packs. Below 64 KiB a chunk's request costs
  // more than its bytes on a player's link (six requests in flight at a 50 ms round trip fetch
  // 120 chunks a second: 7.5 MiB/s of 64 KiB chunks, 120 KiB/s of 1 KiB ones).
  std::uint64_t below = 64 * 1024;
  // The most bytes a pack holds. 4 MiB: a tree of 50 MB of small files costs about 20 requests,
  // a tree of 10 MB still spreads over the updater's six connections, and a pack that fails costs
  // little to fetch again; the 60 s limit of a request then allows a link of 0.6 Mbit/s.
  std::uint64_t maxSize = 4 * 1024 * 1024;
};

[[nodiscard]] Status validatePackParams(const PackParams& params);

struct PackSummary {
  std::uint64_t packsNew = 0;
  std::uint64_t packsReused = 0;
  std::uint64_t bytes = 0;      // of all the release's packs, raw
  std::uint64_t wireBytes = 0;  // of the packs compact manifests name (compressed where that pays)
};

// How packs are stored besides raw: compressed at this level where that saves minSaving (and 64
// bytes); without their raw form when dropRaw.
struct PackStorage {
  int level = 6;
  double minSaving = 0.03;
  bool dropRaw = false;
  // Work out every pack and write none (publish --dry-run).
  bool dryRun = false;
};

// Where the packs are written: the workers that seal them (hash, compress, write) and how a file is
// written and its folder made. Without it, a pack is sealed on the calling thread and each file is
// written and flushed at once.
struct PackOutput {
  WorkPool* pool = nullptr;
  std::function<Status(const std::string& path, std::string_view bytes)> write;
  // The packs an earlier publish sealed, by their chunks: a pack of the same chunks that the
  // repository still holds is taken as it is, without its bytes.
  const std::unordered_map<std::string, RecordedPack>* known = nullptr;
  // A chunk's bytes from the repository, for a pack of chunks that came without them.
  std::function<Result<std::vector<std::uint8_t>>(const std::string& hash, std::uint64_t size)> read;
};

// Groups the small chunks in manifest order, each distinct chunk once. Where a pack ends depends on
// its chunks alone (a chunk's name decides whether a pack of at least a quarter of the largest size
// may end after it, so packs average about half of it), so a release that changes a few files
// reuses the packs around them. A pack of one chunk is not made: it would save no request. The
// description does not depend on the order in which the workers finish.
class PackWriter {
 public:
  PackWriter(std::string repo, PackParams params, std::ostream& out, PackStorage storage = {}, PackOutput output = {});

  // Every chunk reference of the release, in manifest order (every file's chunks in turn), on one
  // thread. 'size' is the chunk's; its bytes are needed for a chunk below the packs' limit only, and
  // may be left out (empty) for one that the repository holds: a pack that needs them reads them
  // there (PackOutput::read), unless it was sealed before (PackOutput::known).
  [[nodiscard]] Status add(std::string_view hash, std::uint64_t size, std::span<const std::uint8_t> bytes);
  [[nodiscard]] Status add(std::string_view hash, std::span<const std::uint8_t> bytes) {
    return add(hash, bytes.size(), bytes);
  }
  // Seals the last pack, waits for the workers (when there are any, the pool's first error is
  // returned) and syncs the folders written to; then the description is complete.
  [[nodiscard]] Status finish();
  // The classic manifest's "packs" object (raw packs); nothing when the release has none.
  [[nodiscard]] std::optional<release::PacksInfo> description() const;
  // The compact manifest's: the same packs, each compressed where that pays.
  [[nodiscard]] std::optional<release::PacksInfo> compactDescription() const;
  [[nodiscard]] const PackSummary& summary() const { return summary_; }
  // Chunks below this size travel in packs; 0: none.
  [[nodiscard]] std::uint64_t below() const { return params_.below; }
  // The release's packs as a record keeps them for the next publish; after finish().
  [[nodiscard]] std::vector<RecordedPack> recorded() const;

 private:
  // A pack in the release's order: its raw form (none when only the compressed one is stored) and
  // the compact manifest's form.
  struct Sealed {
    std::optional<release::PackInfo> raw;
    release::PackInfo compact;
    std::string key;  // packKey() of its chunks
    std::uint64_t rawSize = 0;
    std::string rawSha256;
  };
  struct Member {
    std::string hash;
    std::uint64_t size = 0;
    bool inBody = false;  // its bytes came with it and lie in body_
  };
  [[nodiscard]] Status close();
  // A pack sealed before, when the repository still holds what this release needs of it.
  [[nodiscard]] std::optional<Sealed> sealedBefore(const std::string& key, const release::PackInfo& pack) const;
  [[nodiscard]] Status seal(Sealed& into, release::PackInfo pack, const std::string& body);
  // Writes the pack's bytes under their name unless a file there holds them already.
  [[nodiscard]] Result<bool> store(const std::string& name, std::string_view bytes);

  std::string repo_;
  PackParams params_;
  PackStorage storage_;
  std::ostream& out_;
  PackOutput output_;
  std::int64_t position_ = 0;  // of the next chunk reference
  std::unordered_set<std::string> packed_;
  std::string body_;
  std::vector<Member> members_;
  std::uint64_t size_ = 0;  // of the open pack
  release::PackInfo current_;
  std::mutex mutex_;  // what follows, while workers seal packs
  std::deque<Sealed> sealed_;
  std::vector<std::string> dirtyDirs_;
  PackSummary summary_;
};

}  // namespace norv::releasetool
