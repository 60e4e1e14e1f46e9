#include "chunkstore/chunk_store.h"

#include <atomic>
#include <memory>
#include <mutex>
#include <thread>

#include "base/crypto.h"
#include "base/hex.h"
#include "base/paths.h"
#include "chunkstore/bounded_queue.h"
#include "fileops/retry.h"
#include "platform/tree.h"

namespace norv::chunkstore {

using namespace std::chrono_literals;

std::string chunkURL(const std::string& baseURL, const std::string& hash) {
  std::string base = baseURL;
  while (!base.empty() && base.back() == '/') base.pop_back();
  return base + "/chunks/" + hash.substr(0, 2) + "/" + hash;
}

Status checkChunkName(const std::string& hash) {
  if (hash.size() < 2) return fail("chunk hash too short to form a cache path: \"" + hash + "\"");
  if (!isHexText(hash)) return fail("invalid chunk hash \"" + hash + "\": only hexadecimal digits are allowed");
  return {};
}

std::string chunkCachePath(const platform::Env& env, const std::string& hash) {
  return joinPath(joinPath(env.chunkCacheDir, hash.substr(0, 2)), hash);
}

ChunkCacheWriter::ChunkCacheWriter(platform::Env& env, std::string hash)
    : env_(env), hash_(std::move(hash)), cachePath_(chunkCachePath(env, hash_)), partPath_(cachePath_ + ".part") {}

ChunkCacheWriter::~ChunkCacheWriter() {
  discard();
}

void ChunkCacheWriter::discard() {
  if (part_) {
    (void)part_->close();
    part_.reset();
  }
  if (pending_) {
    (void)fileops::retryRemove(env_, partPath_, 10, 50ms);
    pending_ = false;
  }
}

Status ChunkCacheWriter::open() {
  auto f = env_.fs.createTruncate(partPath_);
  if (!f) return fail(f.error());
  part_.emplace(std::move(*f));
  pending_ = true;
  return {};
}

Status ChunkCacheWriter::write(std::span<const std::uint8_t> block) {
  if (auto w = part_->writeAll(block); !w) return w;
  digest_.update(block);
  return {};
}

Result<bool> ChunkCacheWriter::commit(bool hashedByCaller) {
  auto c = part_->close();
  part_.reset();
  if (!c) {
    discard();
    return fail(c.error());
  }
  if (!hashedByCaller && digest_.finishHex() != hash_) {
    discard();
    return false;
  }
  if (auto r = fileops::retryRename(env_, partPath_, cachePath_, 30, 50ms); !r) {
    discard();
    return fail(r.error());
  }
  pending_ = false;
  // Just written: its times are now already, and setting them again would cost a call per chunk.
  return true;
}

namespace {

// The download itself; 'bytes' receives the size of a chunk that was fetched (0 when present). A
// caller that has just seen the cache path missing and made its folder (the prefetch) passes
// knownMissing, which spares the two status queries.
Result<std::string> download(platform::Env& env, const std::string& hash, std::uint64_t& bytes, bool knownMissing) {
  bytes = 0;
  if (auto s = checkChunkName(hash); !s) return fail(s.error());
  std::string cachePath = chunkCachePath(env, hash);
  if (!knownMissing) {
    if (env.fs.stat(cachePath)) {
      (void)env.fs.touch(cachePath);
      return cachePath;
    }
    if (auto s = env.fs.makeDirs(parentPath(cachePath)); !s) return fail(s.error());
  }

  // The download file is opened when the first byte of a 200 answer arrives.
  ChunkCacheWriter writer(env, hash);
  bool opened = false;
  auto got = env.http.get(chunkURL(env.baseURL, hash), [&](std::span<const std::uint8_t> block) -> Status {
    if (!opened) {
      if (auto o = writer.open(); !o) return o;
      opened = true;
    }
    if (auto w = writer.write(block); !w) return w;
    bytes += block.size();
    return {};
  });
  if (!got) return fail(got.error());
  // An empty 200 body: the download file is made all the same, as the content is (empty).
  if (!opened)
    if (auto o = writer.open(); !o) return fail(o.error());
  auto kept = writer.commit();
  if (!kept) return fail(kept.error());
  if (!*kept) return fail("chunk hash mismatch");
  return cachePath;
}

}  // namespace

Result<std::string> downloadChunkToCache(platform::Env& env, const std::string& hash) {
  std::uint64_t bytes = 0;
  return download(env, hash, bytes, false);
}

Result<MissingChunks> collectMissingChunks(platform::Env& env, const std::vector<const release::FileEntry*>& entries) {
  MissingChunks missing;
  for (const auto* entry : entries) {
    for (const auto& chunk : entry->Chunks) {
      if (auto s = checkChunkName(chunk.SHA256); !s) return fail(s.error());
      if (missing.contains(chunk.SHA256)) continue;
      if (!env.fs.stat(chunkCachePath(env, chunk.SHA256))) missing.insert(chunk.SHA256);
    }
  }
  return missing;
}

void clearChunkCache(platform::Env& env) {
  auto dirs = platform::listDirectory(env.chunkCacheDir);
  if (!dirs) return;
  for (const auto& dir : *dirs) {
    if (dir.type != platform::EntryType::directory || dir.name.size() != 2 || !isHexText(dir.name)) continue;
    const std::string dirPath = joinPath(env.chunkCacheDir, dir.name);
    auto names = platform::listDirectory(dirPath);
    if (!names) continue;
    for (const auto& entry : *names) {
      std::string_view hash = entry.name;
      if (hash.ends_with(".part")) hash.remove_suffix(5);
      if (entry.type != platform::EntryType::file || !hash.starts_with(dir.name) || !isHexText(hash)) continue;
      (void)env.fs.remove(joinPath(dirPath, entry.name));
    }
    (void)env.fs.remove(dirPath);  // refused while anything is left in it
  }
}

Status prefetchChunks(platform::Env& env, const MissingChunks& missing, PrefetchProgress* progress) {
  BoundedQueue<job> queue(prefetchQueueCapacity);
  std::mutex mutex;  // guards firstErr and the progress observer
  std::optional<Error> firstErr;
  std::atomic<bool> failed{false};  // firstErr is set: read without the lock on every job
  // The cache's two-character folders made during this prefetch, by their two characters: each is
  // made (and queried) once, not once per chunk.
  auto madeDirs = std::make_unique<std::atomic<bool>[]>(1 << 16);

  auto worker = [&] {
    while (auto j = queue.pop()) {
      if (failed.load()) continue;  // keep draining so the producer never waits on a full queue
      std::uint64_t bytes = 0;
      Result<std::string> r = std::string();
      if (auto s = checkChunkName(j->h); !s) {
        r = fail(s.error());
      } else {
        auto& made = madeDirs[static_cast<unsigned char>(j->h[0]) << 8 | static_cast<unsigned char>(j->h[1])];
        if (!made.load()) {
          if (auto d = env.fs.makeDirs(parentPath(chunkCachePath(env, j->h))); !d) r = fail(d.error());
        }
        // Every hash in the set failed its status query just now: no second query before fetching.
        if (r) r = download(env, j->h, bytes, true);
        if (r) made.store(true);
      }
      if (!r || progress) {
        std::lock_guard lock(mutex);
        if (!r) {
          if (!firstErr) firstErr = r.error();
          failed.store(true);
        } else {
          progress->chunkDone(bytes);
        }
      }
    }
  };
  std::vector<std::jthread> workers;
  workers.reserve(prefetchWorkers);
  for (int i = 0; i < prefetchWorkers; ++i) {
    auto started = env.startThread(worker);
    if (!started) {
      // The workers already started wait for jobs: closing the empty queue lets them end.
      queue.close();
      workers.clear();
      return fail(started.error());
    }
    workers.push_back(std::move(*started));
  }
  for (const auto& h : missing) queue.push(job{h});
  queue.close();
  workers.clear();  // joins: the wait for every worker
  if (firstErr) return fail(*firstErr);
  return {};
}

}  // namespace norv::chunkstore
