#include "chunkstore/chunk_store.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <latch>
#include <memory>
#include <mutex>
#include <semaphore>
#include <thread>

#include "base/crypto.h"
#include "base/hex.h"
#include "base/paths.h"
#include "base/units.h"
#include "base/zstd_codec.h"
#include "chunkstore/bounded_queue.h"
#include "chunkstore/packs.h"
#include "fileops/move.h"
#include "fileops/retry.h"
#include "platform/tree.h"
#include "release/layout.h"

namespace norv::chunkstore {

using namespace std::chrono_literals;

std::string chunkURL(const std::string& baseURL, const std::string& hash) {
  return release::objectURL(baseURL, "chunks", hash);
}

std::string patchURL(const std::string& baseURL, const std::string& hash, const std::string& base) {
  return release::objectURL(baseURL, "patches", release::patchName(hash, base));
}

Status checkChunkName(const std::string& hash) {
  if (hash.size() < 2) return fail("chunk hash too short to form a cache path: \"" + hash + "\"");
  if (!isHexText(hash)) return fail("invalid chunk hash \"" + hash + "\": only hexadecimal digits are allowed");
  return {};
}

std::string chunkCachePath(const RunContext& env, const std::string& hash) {
  return joinPath(joinPath(env.chunkCacheDir, hash.substr(0, 2)), hash);
}

ChunkCacheWriter::ChunkCacheWriter(RunContext& env, std::string hash)
    : env_(env),
      hash_(std::move(hash)),
      cachePath_(chunkCachePath(env, hash_)),
      partPath_(joinPath(env.stagingDir, "chunk-" + hash_ + ".part")) {}

Status ChunkCacheWriter::open() {
  auto f = fileops::TempFile::create(env_, partPath_);
  if (!f) return fail(f.error());
  part_ = std::move(*f);
  return {};
}

Status ChunkCacheWriter::write(std::span<const std::uint8_t> block) {
  if (auto w = part_.file().writeAll(block); !w) return w;
  digest_.update(block);
  return {};
}

Result<bool> ChunkCacheWriter::commit(bool hashedByCaller) {
  // Not flushed: a cache file that a power cut damaged is caught by the digest of the file built
  // from it, and fetched again.
  if (auto c = part_.close(); !c) return fail(c.error());
  if (!hashedByCaller && digest_.finishHex() != hash_) {
    part_.discard();
    return false;
  }
  // A cache on another volume than the staging folder (a folder mounted into the work folder) takes
  // the verified chunk by a copy beside its place; the name it gets stays unique to this run.
  fileops::TempFile::AcrossVolumes across{
      .besideTemp = [&] { return cachePath_ + "." + std::string(baseName(env_.stagingDir)) + ".part"; }};
  if (auto r = part_.commit(cachePath_, 30, across); !r) {
    // Another run (another game folder sharing the cache) put the same chunk in place meanwhile, and
    // holds it open: its content is the same, since every cache file hashes to its name.
    if (env_.fs.stat(cachePath_)) return true;
    return fail(r.error());
  }
  // Just written: its times are now already, and setting them again would cost a call per chunk.
  return true;
}

const release::StoredChunk* Sources::stored(const std::string& hash) const {
  if (!storage) return nullptr;
  auto it = storage->find(hash);
  return it == storage->end() ? nullptr : &it->second;
}

Sources sourcesOf(const release::Manifest& manifest, std::span<const release::Pack> packs) {
  return Sources{packs, manifest.Storage.empty() ? nullptr : &manifest.Storage, manifest.RawChunks};
}

namespace {

// Patches are decoded in memory, base and chunk together; a few at a time keep the memory of a
// prefetch bounded by the chunk size whatever the number of workers.
constexpr std::uint64_t kLargestPatched = 64ull << 20;
std::counting_semaphore<8> patchSlots(2);

// What one download cost on the wire: the body bytes received and the requests made.
struct Transfer {
  std::uint64_t bytes = 0;
  std::uint64_t requests = 0;
};

// The raw chunk, downloaded into the cache as every updater has always done.
Result<std::string> fetchRaw(RunContext& env, const std::string& hash, const std::string& cachePath, Transfer& sent) {
  // The download file is opened when the first byte of a 200 answer arrives.
  ChunkCacheWriter writer(env, hash);
  bool opened = false;
  ++sent.requests;
  auto got = env.http.get(chunkURL(env.baseURL, hash), [&](std::span<const std::uint8_t> block) -> Status {
    sent.bytes += block.size();
    if (!opened) {
      if (auto o = writer.open(); !o) return o;
      opened = true;
    }
    return writer.write(block);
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

// The chunk compressed: decoded as it arrives into the writer.
Result<std::string> fetchCompressed(RunContext& env, const std::string& hash, const std::string& cachePath,
                                    const release::StoredChunk& stored, Transfer& sent) {
  ChunkCacheWriter writer(env, hash);
  if (auto o = writer.open(); !o) return fail(o.error());
  zstd::StreamDecoder decoder(stored.Size, [&](std::span<const std::uint8_t> block) { return writer.write(block); });
  ++sent.requests;
  auto got = env.http.get(
      chunkURL(env.baseURL, hash) + ".zst",
      [&](std::span<const std::uint8_t> block) -> Status {
        sent.bytes += block.size();
        return decoder.feed(block);
      },
      stored.Wire);
  if (!got) return fail("chunk " + hash + ".zst: " + got.error().message);
  if (auto s = decoder.finish(); !s) return fail("chunk " + hash + ".zst: " + s.error().message);
  auto kept = writer.commit();
  if (!kept) return fail(kept.error());
  if (!*kept) return fail("chunk hash mismatch");
  return cachePath;
}

// A patch against a chunk the cache holds: fetched whole (it is small), decoded against the base.
Result<std::string> fetchPatch(RunContext& env, const std::string& hash, const std::string& cachePath,
                               const release::StoredChunk& stored, const release::ChunkPatch& patch, Transfer& sent) {
  patchSlots.acquire();
  struct Release {
    ~Release() { patchSlots.release(); }
  } release;
  auto baseFile = env.fs.openRead(chunkCachePath(env, patch.Base));
  if (!baseFile) return fail(baseFile.error());
  std::vector<std::uint8_t> base;
  std::array<std::uint8_t, 65536> block;
  for (;;) {
    auto n = baseFile->read(block);
    if (!n) return fail(n.error());
    if (*n == 0) break;
    base.insert(base.end(), block.begin(), block.begin() + static_cast<std::ptrdiff_t>(*n));
    if (base.size() > kLargestPatched) return fail("patch base " + patch.Base + ": too large");
  }
  std::vector<std::uint8_t> frame;
  ++sent.requests;
  auto got = env.http.get(
      patchURL(env.baseURL, hash, patch.Base),
      [&](std::span<const std::uint8_t> b) -> Status {
        sent.bytes += b.size();
        frame.insert(frame.end(), b.begin(), b.end());
        return {};
      },
      patch.Wire);
  if (!got) return fail(got.error());
  auto rebuilt = zstd::decodeAgainst(base, frame, stored.Size);
  if (!rebuilt) return fail(rebuilt.error());
  ChunkCacheWriter writer(env, hash);
  if (auto o = writer.open(); !o) return fail(o.error());
  if (auto w = writer.write(*rebuilt); !w) return fail(w.error());
  auto kept = writer.commit();
  if (!kept) return fail(kept.error());
  if (!*kept) return fail("chunk hash mismatch");
  return cachePath;
}

// The patches of a chunk whose base the cache holds (or haveBase says will be there), cheapest first.
std::vector<const release::ChunkPatch*> usablePatches(const RunContext& env, const release::StoredChunk& stored,
                                                      const std::function<bool(const std::string&)>& haveBase = {}) {
  std::vector<const release::ChunkPatch*> out;
  for (const auto& p : stored.Patches)
    if (checkChunkName(p.Base) && p.Wire > 0 && stored.Size <= kLargestPatched &&
        ((haveBase && haveBase(p.Base)) || env.fs.stat(chunkCachePath(env, p.Base))))
      out.push_back(&p);
  std::sort(out.begin(), out.end(), [](auto* a, auto* b) { return a->Wire < b->Wire; });
  return out;
}

// The download itself; 'sent' receives what it cost (nothing when the chunk is present). A caller
// that has just seen the cache path missing and made its folder (the prefetch) passes knownMissing,
// which spares the two status queries.
Result<std::string> download(RunContext& env, const std::string& hash, Transfer& sent, bool knownMissing,
                             const Sources& sources) {
  sent = {};
  if (auto s = checkChunkName(hash); !s) return fail(s.error());
  std::string cachePath = chunkCachePath(env, hash);
  if (!knownMissing) {
    if (env.fs.stat(cachePath)) {
      (void)env.fs.touch(cachePath);
      return cachePath;
    }
    if (auto s = env.fs.makeDirs(parentPath(cachePath)); !s) return fail(s.error());
  }
  const release::StoredChunk* stored = sources.stored(hash);
  if (!stored) return fetchRaw(env, hash, cachePath, sent);
  // The cheapest first; whatever fails leads to the next, and the raw chunk comes last.
  std::optional<Error> last;
  for (const auto* patch : usablePatches(env, *stored)) {
    auto r = fetchPatch(env, hash, cachePath, *stored, *patch, sent);
    if (r) return r;
    last = r.error();
  }
  if (stored->Wire > 0) {
    auto r = fetchCompressed(env, hash, cachePath, *stored, sent);
    if (r) return r;
    last = r.error();
  }
  if (sources.rawChunks || stored->Wire == 0 || !last) return fetchRaw(env, hash, cachePath, sent);
  return fail(*last);
}

}  // namespace

std::uint64_t wireCost(const RunContext& env, const Sources& sources, const std::string& hash, std::uint64_t size,
                       const std::function<bool(const std::string&)>& haveBase) {
  const release::StoredChunk* stored = sources.stored(hash);
  if (!stored) return size;
  std::uint64_t cost = stored->Wire > 0 ? stored->Wire : size;
  for (const auto* p : usablePatches(env, *stored, haveBase)) cost = std::min(cost, p->Wire);
  return cost;
}

std::uint64_t plannedWireBytes(const RunContext& env, const Sources& sources, const MissingChunks& missing,
                               const std::function<std::uint64_t(const std::string&)>& sizeOf,
                               const std::function<bool(const std::string&)>& haveBase) {
  auto cost = [&](const std::string& h, std::uint64_t size) { return wireCost(env, sources, h, size, haveBase); };
  MissingChunks alone = missing;
  std::uint64_t bytes = 0;
  if (!sources.packs.empty())
    for (const auto& fetch : choosePacks(sources.packs, alone, cost)) bytes += fetch.pack->size;
  for (const auto& h : alone) bytes += cost(h, sizeOf(h));
  return bytes;
}

Result<std::string> downloadChunkToCache(RunContext& env, const std::string& hash, const Sources& sources) {
  Transfer sent;
  return download(env, hash, sent, false, sources);
}

Result<MissingChunks> collectMissingChunks(RunContext& env, const std::vector<const release::FileEntry*>& entries) {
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

void clearChunkCache(RunContext& env) {
  auto dirs = env.fs.listDirectory(env.chunkCacheDir);
  if (!dirs) return;
  for (const auto& dir : *dirs) {
    if (dir.type != platform::EntryType::directory || dir.name.size() != 2 || !isHexText(dir.name)) continue;
    const std::string dirPath = joinPath(env.chunkCacheDir, dir.name);
    auto names = env.fs.listDirectory(dirPath);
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

std::string downloadedLine(const PrefetchReport& report) {
  return "Downloaded " + formatBytes(report.bytes) + " in " + std::to_string(report.requests) +
         (report.requests == 1 ? " request\n" : " requests\n");
}

Status prefetchChunks(RunContext& env, const MissingChunks& missing, PrefetchProgress* progress, const Sources& sources,
                      PrefetchReport* report) {
  // The chunks that packs bring are left out of the single fetches.
  std::optional<MissingChunks> alone;
  std::vector<PackFetch> packFetches;
  if (!sources.packs.empty()) {
    alone.emplace(missing);
    packFetches = choosePacks(sources.packs, *alone, [&](const std::string& h, std::uint64_t size) {
      return wireCost(env, sources, h, size);
    });
  }
  const MissingChunks& single = alone ? *alone : missing;

  BoundedQueue<job> queue(prefetchQueueCapacity);
  std::mutex mutex;  // guards firstErr, the progress observer and the counts
  std::optional<Error> firstErr;
  std::atomic<bool> failed{false};  // firstErr is set: read without the lock on every job
  PrefetchReport sent;
  // The queue closes only after the last pack is done, since a pack hands the chunks it could not
  // deliver back to the queue.
  std::latch packsDone(static_cast<std::ptrdiff_t>(packFetches.size()));
  // The cache's two-character folders made during this prefetch, by their two characters: each is
  // made (and queried) once, not once per chunk.
  auto madeDirs = std::make_unique<std::atomic<bool>[]>(1 << 16);
  auto prepare = [&](std::string_view h) -> Status {
    auto& made = madeDirs[static_cast<unsigned char>(h[0]) << 8 | static_cast<unsigned char>(h[1])];
    if (made.load()) return {};
    if (auto d = env.fs.makeDirs(parentPath(chunkCachePath(env, std::string(h)))); !d) return d;
    made.store(true);
    return {};
  };

  auto fetchChunk = [&](const std::string& h) {
    Transfer cost;
    Result<std::string> r = std::string();
    if (auto s = checkChunkName(h); !s) {
      r = fail(s.error());
    } else if (auto d = prepare(h); !d) {
      r = fail(d.error());
    } else {
      // Every hash in the set failed its status query just now: no second query before fetching.
      r = download(env, h, cost, true, sources);
    }
    std::lock_guard lock(mutex);
    sent.requests += cost.requests;
    sent.bytes += cost.bytes;
    if (!r) {
      if (!firstErr) firstErr = r.error();
      failed.store(true);
    } else if (progress) {
      progress->chunkDone(cost.bytes);
    }
  };
  auto fetchPackJob = [&](const PackFetch& fetch) {
    // Each chunk cut from the pack counts the pack's bytes that came with it, so that the bytes
    // shown add up to what the wire carried.
    std::uint64_t received = 0, counted = 0;
    auto rest = fetchPack(
        env, fetch, prepare,
        [&](std::uint64_t) {
          if (!progress) return;
          std::lock_guard lock(mutex);
          progress->chunkDone(received - counted);
          counted = received;
        },
        received);
    {
      std::lock_guard lock(mutex);
      ++sent.requests;
      sent.bytes += received;
    }
    // Handed back without waiting: a worker must never block on the queue that the workers empty.
    for (auto h : rest) queue.pushNoWait(job{std::string(h)});
  };

  auto worker = [&] {
    while (auto j = queue.pop()) {
      // After a failure the jobs are drained and dropped, so the producer never waits on a full
      // queue; a dropped pack still counts as done.
      if (j->pack != nullptr) {
        if (!failed.load()) fetchPackJob(*j->pack);
        packsDone.count_down();
      } else if (!failed.load()) {
        fetchChunk(j->h);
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
  // Packs first: each replaces many requests, and what one cannot deliver is fetched alone after it.
  for (const auto& fetch : packFetches) queue.push(job{std::string(fetch.pack->name), &fetch});
  for (const auto& h : single) queue.push(job{h});
  packsDone.wait();
  queue.close();
  workers.clear();  // joins: the wait for every worker
  if (report) *report = sent;
  if (firstErr) return fail(*firstErr);
  return {};
}

}  // namespace norv::chunkstore
