/*
 * Lets several runs share the chunk cache and shrinks it when a run is done. take gets a shared
 * lock; settle gives it up and tries for the exclusive one, so the cache is cut down only while no
 * other run holds a share. Trimming removes chunks the release's files or patch bases name, spares
 * the updater's own, and drops the oldest others down to a cap.
 */
#include "updater/chunk_cache.h"

#include <algorithm>
#include <string>
#include <unordered_set>
#include <vector>

#include "base/hex.h"
#include "base/paths.h"
#include "chunkstore/chunk_store.h"
#include "install/self_update.h"
#include "platform/tree.h"
#include "updater/local_chunks.h"

namespace norv::updater {
namespace {

using namespace std::chrono_literals;

// A run that starts while another clears the cache waits this long for it, at most.
constexpr int kShareAttempts = 600;
// 600 attempts have 599 waits between them, so about 30 seconds at most.
constexpr auto kShareWait = 50ms;

std::string lockPath(const chunkstore::RunContext& env) {
  return joinPath(joinPath(env.workRoot, "locks"), "cache.lock");
}

}  // namespace

CacheShare CacheShare::take(chunkstore::RunContext& env) {
  const std::string path = lockPath(env);
  if (!env.fs.makeDirs(parentPath(path))) return CacheShare(std::nullopt);
  for (int attempt = 1;; ++attempt) {
    auto lock = env.fs.tryLock(path, platform::LockKind::shared);
    // An error ends the attempts at once, while an empty result means the lock is held elsewhere
    // and is worth waiting for. A share without a lock makes settle do nothing.
    if (!lock) return CacheShare(std::nullopt);
    if (*lock) return CacheShare(std::move(*lock));
    if (attempt >= kShareAttempts) return CacheShare(std::nullopt);
    env.sleep(kShareWait);
  }
}

void CacheShare::settle(chunkstore::RunContext& env, const release::Manifest& manifest, ChunkCachePolicy policy) {
  if (policy == ChunkCachePolicy::keep || !lock_) return;
  // Without a seed the cache is all the next update has: bounding it would fetch the game again.
  if (policy == ChunkCachePolicy::bounded && !seedChunking(manifest)) return;
  // The run's own shared lock would block the exclusive one, so it goes first. If another run
  // slips in between, the single try fails and the cache stays as it is.
  lock_.reset();
  auto alone = env.fs.tryLock(lockPath(env), platform::LockKind::exclusive);
  if (!alone || !*alone) return;
  if (policy == ChunkCachePolicy::remove) {
    chunkstore::clearChunkCache(env);
  } else {
    boundChunkCache(env, manifest);
  }
}

void boundChunkCache(chunkstore::RunContext& env, const release::Manifest& manifest) {
  std::unordered_set<std::string_view> own;
  const release::FileEntry* self = install::findSelfEntry(manifest);
  if (self)
    for (const auto& c : self->Chunks) own.insert(c.SHA256);
  std::unordered_set<std::string_view> held;
  std::uint64_t gameBytes = 0;
  for (const auto& f : manifest.Files) {
    // Added before the updater is skipped, so its size counts towards the cap too.
    gameBytes += release::chunkBytes(f);
    if (&f == self) continue;
    for (const auto& c : f.Chunks) held.insert(c.SHA256);
  }
  for (const auto& [hash, stored] : manifest.Storage)
    for (const auto& p : stored.Patches) held.insert(p.Base);

  struct Other {
    std::string path;
    std::uint64_t size;
    std::chrono::system_clock::time_point used;
  };
  std::vector<Other> others;
  std::vector<std::string> dirPaths;
  auto dirs = env.fs.listDirectory(env.chunkCacheDir);
  if (!dirs) return;
  for (const auto& dir : *dirs) {
    if (dir.type != platform::EntryType::directory || dir.name.size() != 2 || !isHexText(dir.name)) continue;
    const std::string dirPath = joinPath(env.chunkCacheDir, dir.name);
    dirPaths.push_back(dirPath);
    auto names = env.fs.listDirectory(dirPath);
    if (!names) continue;
    for (const auto& entry : *names) {
      // Download files of older updaters are removeOldCacheDownloads' to judge.
      const std::string& name = entry.name;
      if (entry.type != platform::EntryType::file || !name.starts_with(dir.name) || !isHexText(name)) continue;
      // Tested before held, so a chunk the updater shares with the game stays.
      if (own.contains(name)) continue;
      const std::string path = joinPath(dirPath, name);
      if (held.contains(name)) {
        (void)env.fs.remove(path);
        continue;
      }
      auto info = env.fs.pathInfo(path, false);
      if (info && info->type == platform::EntryType::file) others.push_back({path, info->size, info->modified});
    }
  }

  std::sort(others.begin(), others.end(), [](const Other& a, const Other& b) { return a.used < b.used; });
  std::uint64_t total = 0;
  for (const auto& o : others) total += o.size;
  const std::uint64_t cap = gameBytes / boundedCacheDivisor;
  const auto spared = std::chrono::system_clock::now() - boundedCacheSpared;
  for (const auto& o : others) {
    // The list is sorted by time, so the first spared chunk ends the loop, even above the cap.
    // With sizes 3, 2, 4 and a cap of 5, the total falls from 9 to 6 to 4 and the last stays.
    if (total <= cap || o.used >= spared) break;
    // A failed removal leaves the total unchanged, so a later chunk goes instead.
    if (env.fs.remove(o.path)) total -= o.size;
  }
  for (const auto& d : dirPaths) (void)env.fs.remove(d);  // refused while anything is left in it
}

}  // namespace norv::updater
