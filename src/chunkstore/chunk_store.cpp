#include "chunkstore/chunk_store.h"

#include <mutex>
#include <thread>

#include "base/crypto.h"
#include "base/hex.h"
#include "base/paths.h"
#include "chunkstore/bounded_queue.h"
#include "fileops/retry.h"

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

namespace {

// The download itself; 'bytes' receives the size of a chunk that was fetched (0 when present).
Result<std::string> download(platform::Env& env, const std::string& hash, std::uint64_t& bytes) {
  bytes = 0;
  if (auto s = checkChunkName(hash); !s) return fail(s.error());
  std::string cachePath = chunkCachePath(env, hash);
  if (env.fs.stat(cachePath)) {
    (void)env.fs.touch(cachePath);
    return cachePath;
  }
  if (auto s = env.fs.makeDirs(parentPath(cachePath)); !s) return fail(s.error());

  const std::string partPath = cachePath + ".part";
  std::optional<platform::File> part;  // opened when the first byte of a 200 answer arrives
  Sha256 hash256;
  auto removePart = [&] { (void)fileops::retryRemove(env, partPath, 10, 50ms); };

  std::string url = chunkURL(env.baseURL, hash);
  auto got = env.http.get(url, [&](std::span<const std::uint8_t> block) -> Status {
    if (!part) {
      auto f = env.fs.createTruncate(partPath);
      if (!f) return fail(f.error());
      part.emplace(std::move(*f));
    }
    if (auto w = part->writeAll(block); !w) return w;
    hash256.update(block);
    bytes += block.size();
    return {};
  });
  if (!got) {
    if (part) {
      (void)part->close();
      removePart();
    }
    return fail(got.error());
  }
  if (!part) {
    // An empty 200 body: the download file is made all the same, as the content is (empty).
    auto f = env.fs.createTruncate(partPath);
    if (!f) return fail(f.error());
    part.emplace(std::move(*f));
  }
  if (auto c = part->close(); !c) {
    removePart();
    return fail(c.error());
  }
  if (hash256.finishHex() != hash) {
    removePart();
    return fail("chunk hash mismatch");
  }
  if (auto r = fileops::retryRename(env, partPath, cachePath, 30, 50ms); !r) {
    removePart();
    return fail(r.error());
  }
  (void)env.fs.touch(cachePath);
  return cachePath;
}

}  // namespace

Result<std::string> downloadChunkToCache(platform::Env& env, const std::string& hash) {
  std::uint64_t bytes = 0;
  return download(env, hash, bytes);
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

Status prefetchChunks(platform::Env& env, const MissingChunks& missing, PrefetchProgress* progress) {
  BoundedQueue<job> queue(prefetchQueueCapacity);
  std::mutex mutex;  // guards firstErr and the progress observer
  std::optional<Error> firstErr;

  std::vector<std::jthread> workers;
  workers.reserve(prefetchWorkers);
  for (int i = 0; i < prefetchWorkers; ++i) {
    workers.emplace_back([&] {
      while (auto j = queue.pop()) {
        {
          std::lock_guard lock(mutex);
          if (firstErr) continue;  // keep draining so the producer never waits on a full queue
        }
        std::uint64_t bytes = 0;
        auto r = download(env, j->h, bytes);
        std::lock_guard lock(mutex);
        if (!r) {
          if (!firstErr) firstErr = r.error();
        } else if (progress) {
          progress->chunkDone(bytes);
        }
      }
    });
  }
  for (const auto& h : missing) queue.push(job{h});
  queue.close();
  workers.clear();  // joins: the wait for every worker
  if (firstErr) return fail(*firstErr);
  return {};
}

}  // namespace norv::chunkstore
