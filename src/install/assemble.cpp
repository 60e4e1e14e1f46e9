#include "install/assemble.h"

#include <memory>
#include <set>

#include "base/crypto.h"
#include "base/paths.h"
#include "base/unicode.h"
#include "chunkstore/chunk_store.h"
#include "fileops/digest.h"
#include "fileops/retry.h"

namespace norv::install {
namespace {

using namespace std::chrono_literals;

// Where the two callers differ.
struct Target {
  std::string destination;
  std::string stagingPath;
  int oldFileRemoveAttempts;  // 30 for a live game file, 10 for the new executable
  bool createDestinationDir;  // the live path's directory, just before the rename
  std::string mismatchMessage;
};

enum class Outcome { done, mismatch, failed };

constexpr std::uint64_t kWritebackInterval = 16 << 20;

struct Attempt {
  Outcome outcome;
  Status status;
};

// One pass over the chunks into the staging file; on success the file is in place.
Attempt build(platform::Env& env, const release::FileEntry& entry, const Target& t, const BytesObserver& observer) {
  if (auto s = env.fs.makeDirs(parentPath(t.stagingPath)); !s) return {Outcome::failed, s};
  auto staging = env.fs.createTruncate(t.stagingPath);
  if (!staging) return {Outcome::failed, fail(staging.error())};
  auto discard = [&](Error e) -> Attempt {
    (void)staging->close();
    (void)fileops::retryRemove(env, t.stagingPath, 10, 50ms);
    return {Outcome::failed, fail(std::move(e))};
  };

  // Two buffers in turn: the hash of one block runs on another core while the next is copied.
  std::unique_ptr<std::uint8_t[]> buffers[2] = {
      std::make_unique_for_overwrite<std::uint8_t[]>(fileops::kCopyBufferSize),
      std::make_unique_for_overwrite<std::uint8_t[]>(fileops::kCopyBufferSize)};
  int current = 0;
  std::uint64_t sinceWriteback = 0;
  BackgroundSha256 hash;
  for (const auto& chunk : entry.Chunks) {
    if (auto s = chunkstore::checkChunkName(chunk.SHA256); !s) return discard(s.error());
    std::string cachePath = chunkstore::chunkCachePath(env, chunk.SHA256);
    if (!env.fs.stat(cachePath)) {
      // Gone since the prefetch (or never fetched): fetched here, on this thread.
      if (auto d = chunkstore::downloadChunkToCache(env, chunk.SHA256); !d) return discard(d.error());
    }
    auto in = fileops::openWithRetry(env, cachePath, 20, 25ms);
    if (!in) return discard(in.error());
    for (;;) {
      std::uint8_t* buffer = buffers[current].get();
      auto n = in->read(std::span(buffer, fileops::kCopyBufferSize));
      if (!n) return discard(n.error());
      if (*n == 0) break;
      auto block = std::span<const std::uint8_t>(buffer, *n);
      if (auto w = staging->writeAll(block); !w) return discard(w.error());
      hash.update(block);
      current ^= 1;
      // Start writing to the device early, so the flush before the rename has little left to do.
      sinceWriteback += *n;
      if (sinceWriteback >= kWritebackInterval) {
        staging->startWriteback();
        sinceWriteback = 0;
      }
      if (observer) observer(*n);
    }
    (void)in->close();
  }

  if (hash.finishHex() != entry.SHA256) {
    (void)staging->close();
    (void)fileops::retryRemove(env, t.stagingPath, 10, 50ms);
    return {Outcome::mismatch, fail(t.mismatchMessage)};
  }
  // On disk before it replaces anything: a power cut after a reported success must not leave an
  // empty or partial file behind the rename.
  if (auto s = staging->sync(); !s) return discard(s.error());
  if (auto s = staging->close(); !s) {
    (void)fileops::retryRemove(env, t.stagingPath, 10, 50ms);
    return {Outcome::failed, fail(s.error())};
  }
  (void)fileops::retryRemove(env, t.destination, t.oldFileRemoveAttempts, 50ms);
  if (t.createDestinationDir) {
    if (auto s = env.fs.makeDirs(parentPath(t.destination)); !s) {
      (void)fileops::retryRemove(env, t.stagingPath, 10, 50ms);
      return {Outcome::failed, s};
    }
  }
  if (auto s = fileops::retryRename(env, t.stagingPath, t.destination, 30, 50ms); !s) {
    (void)fileops::retryRemove(env, t.stagingPath, 10, 50ms);
    return {Outcome::failed, s};
  }
  return {Outcome::done, {}};
}

// The cache trusts present files, so one damaged chunk would make the same mismatch recur on every
// run. Removes the chunks of the entry whose content does not hash to their name; true when any was
// found (they are fetched again by the next build).
bool removeDamagedChunks(platform::Env& env, const release::FileEntry& entry) {
  std::set<std::string> seen;
  bool removed = false;
  for (const auto& chunk : entry.Chunks) {
    if (!seen.insert(chunk.SHA256).second) continue;
    std::string cachePath = chunkstore::chunkCachePath(env, chunk.SHA256);
    auto digest = fileops::fileSHA256(env.fs, cachePath);
    // An unreadable chunk is left alone: removing it would not make it readable the next time.
    if (!digest) continue;
    if (equalFold(*digest, chunk.SHA256)) continue;
    if (fileops::retryRemove(env, cachePath, 10, 50ms)) removed = true;
  }
  return removed;
}

Status assemble(platform::Env& env, const release::FileEntry& entry, const Target& t, const BytesObserver& observer) {
  Attempt first = build(env, entry, t, observer);
  if (first.outcome != Outcome::mismatch) return first.status;
  if (!removeDamagedChunks(env, entry)) return first.status;
  return build(env, entry, t, observer).status;
}

}  // namespace

std::string livePath(const std::string& manifestPath) {
  return toNativeSeparators(manifestPath);
}

Status assembleAndReplace(platform::Env& env, const release::FileEntry& entry, const BytesObserver& observer) {
  Target t{
      .destination = livePath(entry.Path),
      .stagingPath = joinPath(env.stagingDir, livePath(entry.Path) + ".part"),
      .oldFileRemoveAttempts = 30,
      .createDestinationDir = true,
      .mismatchMessage = "file " + entry.Path + " hash mismatch",
  };
  return assemble(env, entry, t, observer);
}

Status assembleToPath(platform::Env& env, const std::string& destination, const release::FileEntry& entry,
                      const BytesObserver& observer) {
  Target t{
      .destination = destination,
      .stagingPath = destination + ".part",
      .oldFileRemoveAttempts = 10,
      .createDestinationDir = false,
      .mismatchMessage = "self assemble hash mismatch: " + entry.Path,
  };
  return assemble(env, entry, t, observer);
}

}  // namespace norv::install
