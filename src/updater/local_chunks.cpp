#include "updater/local_chunks.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <unordered_set>

#include "base/crypto.h"
#include "base/paths.h"
#include "base/threads.h"
#include "fileops/digest.h"
#include "install/assemble.h"

namespace norv::updater {
namespace {

// State shared by the scan's threads. The missing set and the claims are guarded by one mutex; a
// hash is claimed by the one thread that writes it, so no two writers ever share a .part file.
class Scan {
 public:
  Scan(chunkstore::RunContext& env, chunkstore::MissingChunks& missing, std::uint64_t maxChunk, bool store)
      : env_(env), missing_(missing), maxChunk_(maxChunk), store_(store) {}

  // Current file: each missing chunk it lists, read at its offset. The offsets come from the chunk
  // sizes of the list; a list whose sizes cannot be offsets is read up to the first bad size. A
  // listed size beyond the chunker's maximum cannot be a chunk of this release, and is never copied.
  void fromCurrentFile(const release::FileEntry& entry) {
    struct Wanted {
      std::uint64_t offset;
      std::uint64_t size;
      const std::string* hash;
    };
    std::vector<Wanted> wanted;
    {
      std::lock_guard lock(mutex_);
      std::unordered_set<std::string_view> listed;
      std::uint64_t offset = 0;
      for (const auto& c : entry.Chunks) {
        if (c.Size < 0) break;
        const auto size = static_cast<std::uint64_t>(c.Size);
        if (size <= maxChunk_ && missing_.contains(c.SHA256) && !claimed_.contains(c.SHA256) &&
            listed.insert(c.SHA256).second)
          wanted.push_back({offset, size, &c.SHA256});
        if (size > UINT64_MAX - offset) break;
        offset += size;
      }
    }
    if (wanted.empty()) return;
    auto file = env_.fs.openRead(install::livePath(entry.Path));
    if (!file) return;
    for (const auto& w : wanted) {
      if (stopped()) return;
      if (!claim(*w.hash)) continue;
      bool stored = false;
      bool readable = copyRange(*file, w.offset, w.size, *w.hash, stored);
      settle(*w.hash, stored, w.size);
      if (!readable) return;
    }
  }

  // Outdated file: its old copy cut with the release's chunker, every piece hashed, the missing ones
  // kept. Read only when its own list makes that worth while (worthCutting), and only until the
  // cache proves to hold what the copy holds: with a warm cache every piece of an old copy is a
  // chunk of the previous release, already cached, while a cleaned cache holds none of them.
  // 'entries' are those of one live path.
  //
  // Reading an old copy costs its whole size, and it can save at most the bytes its new version
  // still lacks: an old copy far larger than that (a huge or sparse file where the release now has a
  // small one) is read only up to a budget of a few times what it can still save.
  void fromOutdatedFile(const std::vector<const release::FileEntry*>& entries, const chunking::ChunkParams& params) {
    if (stopped()) return;
    const std::uint64_t lacking = worthCutting(entries);
    if (lacking == 0) return;
    auto file = env_.fs.openRead(install::livePath(entries.front()->Path));
    if (!file) return;
    const std::uint64_t budget = scanBudget(lacking, maxChunk_);
    std::uint64_t readHere = 0;
    std::size_t foundHere = 0;
    std::size_t cachedBefore = 0;
    chunking::Chunker chunker(params, [&](std::span<const std::uint8_t> piece) -> Status {
      if (stopped()) return fail("scan stopped");
      std::string hash = sha256Hex(piece);
      if (claim(hash)) {
        bool stored = storeHashed(hash, piece);
        settle(hash, stored, piece.size());
        foundHere += stored ? 1 : 0;
      } else if (!storedByScan(hash) && env_.fs.stat(chunkstore::chunkCachePath(env_, hash))) {
        if (++cachedBefore >= 2 && cachedBefore > foundHere) return fail("the cache holds this copy");
      }
      return {};
    });
    auto buffer = std::make_unique_for_overwrite<std::uint8_t[]>(fileops::kCopyBufferSize);
    for (;;) {
      auto n = file->read(std::span(buffer.get(), fileops::kCopyBufferSize));
      if (!n) return;  // what was cut before the error stays; the rest is downloaded
      if (*n == 0) break;
      bytesRead_.fetch_add(*n, std::memory_order_relaxed);
      if (!chunker.feed(std::span<const std::uint8_t>(buffer.get(), *n))) return;
      readHere += *n;
      if (readHere >= budget) return;  // the rest is downloaded
    }
    (void)chunker.finish();
  }

  [[nodiscard]] std::uint64_t bytesRead() const { return bytesRead_.load(std::memory_order_relaxed); }
  [[nodiscard]] LocalFind found() {
    std::lock_guard lock(mutex_);
    return found_;
  }

 private:
  [[nodiscard]] bool stopped() const { return stop_.load(std::memory_order_relaxed); }

  // Whether the old copy is worth cutting: its new version must list chunks still missing, and at
  // least half of its chunks must have been missing when the scan began. With a warm cache and a
  // small change only the chunks of the change are missing, which the old copy does not hold; a
  // cleaned cache (the system removes chunks not used for a while) lacks most of them. Returns the
  // bytes the new version still lacks (at least 1), or 0 when the copy is not worth cutting.
  std::uint64_t worthCutting(const std::vector<const release::FileEntry*>& entries) {
    std::lock_guard lock(mutex_);
    std::unordered_set<std::string_view> listed;
    std::size_t open = 0;
    std::size_t lacked = 0;
    std::uint64_t openBytes = 0;
    for (const auto* e : entries)
      for (const auto& c : e->Chunks) {
        if (!listed.insert(c.SHA256).second) continue;
        bool lacking = missing_.contains(c.SHA256) && !claimed_.contains(c.SHA256);
        open += lacking ? 1 : 0;
        // A size the chunker cannot have made counts as its largest chunk.
        if (lacking) openBytes += std::min(release::chunkBytes(c), maxChunk_);
        lacked += lacking || stored_.contains(c.SHA256) ? 1 : 0;
      }
    if (open == 0 || 2 * lacked < listed.size()) return 0;
    return std::max<std::uint64_t>(openBytes, 1);
  }

  bool storedByScan(const std::string& hash) {
    std::lock_guard lock(mutex_);
    return stored_.contains(hash);
  }

  bool claim(const std::string& hash) {
    std::lock_guard lock(mutex_);
    if (!missing_.contains(hash) || claimed_.contains(hash)) return false;
    claimed_.insert(hash);
    return true;
  }

  void settle(const std::string& hash, bool stored, std::uint64_t size) {
    std::lock_guard lock(mutex_);
    claimed_.erase(hash);
    if (!stored) return;
    missing_.erase(hash);
    stored_.insert(hash);
    ++found_.chunks;
    found_.bytes += size;
    if (missing_.empty()) stop_ = true;
  }

  // A cache that cannot take a chunk will not take the next one either: the scan ends and the
  // download meets the same condition and reports it.
  void cacheFailed() { stop_ = true; }

  bool prepare(chunkstore::ChunkCacheWriter& writer, const std::string& hash) {
    if (!env_.fs.makeDirs(parentPath(chunkstore::chunkCachePath(env_, hash))) || !writer.open()) {
      cacheFailed();
      return false;
    }
    return true;
  }

  // Bytes already hashed to 'hash' by the caller, from this very buffer.
  bool storeHashed(const std::string& hash, std::span<const std::uint8_t> bytes) {
    if (!store_) return true;
    chunkstore::ChunkCacheWriter writer(env_, hash);
    if (!prepare(writer, hash)) return false;
    if (!writer.write(bytes)) {
      cacheFailed();
      return false;
    }
    auto kept = writer.commit(true);
    if (!kept) cacheFailed();
    return kept && *kept;
  }

  // Streams size bytes from offset into the chunk's .part file and digest at once; the digest of
  // what was written decides, so a file that changes while it is read cannot put a wrong chunk in
  // the cache. Returns false when the file cannot be read further.
  bool copyRange(platform::File& file, std::uint64_t offset, std::uint64_t size, const std::string& hash,
                 bool& stored) {
    if (!file.seek(offset)) return false;
    chunkstore::ChunkCacheWriter writer(env_, hash);
    Sha256 digest;  // what a scan that stores nothing compares
    if (store_ && !prepare(writer, hash)) return true;
    auto buffer = std::make_unique_for_overwrite<std::uint8_t[]>(fileops::kCopyBufferSize);
    for (std::uint64_t left = size; left > 0;) {
      auto n = file.read(
          std::span(buffer.get(), static_cast<std::size_t>(std::min<std::uint64_t>(left, fileops::kCopyBufferSize))));
      if (!n) return false;
      if (*n == 0) return true;  // the file is shorter than its list says: not this chunk
      bytesRead_.fetch_add(*n, std::memory_order_relaxed);
      if (!store_) {
        digest.update(std::span<const std::uint8_t>(buffer.get(), *n));
      } else if (!writer.write(std::span<const std::uint8_t>(buffer.get(), *n))) {
        cacheFailed();
        return true;
      }
      left -= *n;
    }
    if (!store_) {
      stored = digest.finishHex() == hash;
      return true;
    }
    auto kept = writer.commit();
    if (!kept) cacheFailed();
    stored = kept && *kept;
    return true;
  }

  chunkstore::RunContext& env_;
  chunkstore::MissingChunks& missing_;
  const std::uint64_t maxChunk_;
  const bool store_;
  std::mutex mutex_;
  std::unordered_set<std::string> claimed_;
  std::unordered_set<std::string> stored_;  // put into the cache by this scan
  LocalFind found_;
  std::atomic<bool> stop_{false};
  std::atomic<std::uint64_t> bytesRead_{0};
};

}  // namespace

std::optional<chunking::ChunkParams> seedChunking(const release::Manifest& manifest) {
  if (!manifest.Chunking) return std::nullopt;
  const auto& c = *manifest.Chunking;
  auto params = chunking::knownChunking(c.Method, c.Min, c.Avg, c.Max);
  if (!params || params->maxSize > maxScanChunk) return std::nullopt;
  return params;
}

std::uint64_t scanBudget(std::uint64_t lacking, std::uint64_t maxChunk) {
  // Three times what can be saved leaves room for an old copy that holds the same content moved or
  // with insertions; two of the largest chunks let the last boundary before the budget be found.
  const std::uint64_t cap = UINT64_MAX / 4;
  return std::min(lacking, cap) * 3 + std::min<std::uint64_t>(maxChunk, cap) * 2;
}

LocalFind findChunksLocally(chunkstore::RunContext& env, const std::vector<const release::FileEntry*>& current,
                            const std::vector<const release::FileEntry*>& outdated, const chunking::ChunkParams& params,
                            std::size_t threads, chunkstore::MissingChunks& missing, LocalScanProgress* progress,
                            bool store) {
  if (missing.empty()) return {};
  // The chunker holds up to two of its largest chunks per thread: a release that names huge chunks
  // would make every scanning thread hold that much, so such a release is not scanned at all.
  if (params.maxSize > maxScanChunk) return {};
  Scan scan(env, missing, params.maxSize, store);
  std::function<void()> report;
  if (progress) report = [&] { progress->update(scan.bytesRead(), scan.found().chunks); };

  // A thread the system refuses is done without: the scan saves downloads and may go slower, never
  // fail the update (the prefetch after it reports a system that keeps refusing threads).
  (void)parallelFor(
      env.startThread, current.size(), threads, [&](std::size_t i) { scan.fromCurrentFile(*current[i]); }, report);

  // Each live path is read once: entries of one path share one old copy.
  std::vector<std::vector<const release::FileEntry*>> copies;
  std::unordered_map<std::string, std::size_t> byPath;
  for (const auto* e : outdated) {
    auto [at, added] = byPath.try_emplace(install::livePath(e->Path), copies.size());
    if (added) copies.emplace_back();
    copies[at->second].push_back(e);
  }
  (void)parallelFor(
      env.startThread, copies.size(), threads, [&](std::size_t i) { scan.fromOutdatedFile(copies[i], params); },
      report);

  if (progress) progress->update(scan.bytesRead(), scan.found().chunks);
  return scan.found();
}

}  // namespace norv::updater
