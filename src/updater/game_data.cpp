#include "updater/game_data.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "base/paths.h"
#include "chunking/chunker.h"
#include "chunkstore/chunk_store.h"
#include "chunkstore/packs.h"
#include "fileops/digest.h"
#include "fileops/path_match.h"
#include "install/assemble.h"
#include "install/disk_space.h"
#include "updater/local_chunks.h"
#include "updater/progress.h"
#include "updater/removals.h"

namespace norv::updater {
namespace {

// Hashing is CPU-bound with SHA extensions and the page cache, and I/O-bound without: a thread per
// core, at most four, keeps both busy without thrashing a disk.
std::size_t hashWorkers() {
  unsigned n = std::thread::hardware_concurrency();
  return std::clamp<std::size_t>(n == 0 ? 1 : n, 1, 4);
}

struct needFile {
  release::FileEntry F;
};

// What the missing chunks cost on the wire, as the prefetch will fetch them (packs included).
std::uint64_t bytesToDownload(const platform::Env& env, const chunkstore::Sources& sources,
                              const chunkstore::MissingChunks& missing,
                              const std::vector<const release::FileEntry*>& entries) {
  std::unordered_map<std::string_view, std::uint64_t> sizes;
  for (const auto* entry : entries)
    for (const auto& chunk : entry->Chunks)
      if (missing.contains(chunk.SHA256)) sizes.try_emplace(chunk.SHA256, release::chunkBytes(chunk));
  return chunkstore::plannedWireBytes(env, sources, missing, [&](const std::string& h) {
    auto size = sizes.find(h);
    return size == sizes.end() ? 0 : size->second;
  });
}

std::chrono::duration<double> since(std::chrono::steady_clock::time_point start) {
  return std::chrono::steady_clock::now() - start;
}

class PrefetchDisplay final : public chunkstore::PrefetchProgress {
 public:
  PrefetchDisplay(Progress& line, std::size_t chunks, std::uint64_t bytes)
      : line_(line), chunks_(chunks), totalBytes_(bytes) {}
  // After the prefetch: its figures as the wire carried them, for a program that reads the end.
  void finish(std::uint64_t wireBytes) {
    if (line_.style() != platform::ProgressStyle::json) return;
    line_.show({.phase = Phase::download,
                .bytesDone = wireBytes,
                .bytesTotal = totalBytes_,
                .chunksDone = chunks_,
                .chunksTotal = chunks_,
                .elapsed = since(start_)},
               true);
  }
  void chunkDone(std::uint64_t bytes) override {
    ++done_;
    bytes_ += bytes;
    line_.show({.phase = Phase::download,
                .bytesDone = bytes_,
                .bytesTotal = totalBytes_,
                .chunksDone = done_,
                .chunksTotal = chunks_,
                .elapsed = since(start_)},
               done_ == chunks_);
  }

 private:
  Progress& line_;
  std::size_t chunks_;
  std::uint64_t totalBytes_;
  std::size_t done_ = 0;
  std::uint64_t bytes_ = 0;
  std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
};

class ScanDisplay final : public LocalScanProgress {
 public:
  explicit ScanDisplay(Progress& line) : line_(line) {}
  void update(std::uint64_t bytesRead, std::size_t chunksFound) override {
    // The first drawing is forced: a scan shorter than the redraw pause still shows what it did.
    line_.show({.phase = Phase::scan, .bytesDone = bytesRead, .chunksDone = chunksFound, .elapsed = since(start_)},
               first_);
    first_ = false;
  }

 private:
  Progress& line_;
  std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
  bool first_ = true;
};

// "Found locally: K chunks (X MiB)": always in MiB, so the line reads the same for any size.
std::string foundLine(const LocalFind& found) {
  char mib[32];
  std::snprintf(mib, sizeof mib, "%.1f MiB", static_cast<double>(found.bytes) / (1024.0 * 1024.0));
  return "Found locally: " + std::to_string(found.chunks) + " chunks (" + mib + ")\n";
}

}  // namespace

Status gameDataPass(platform::Env& env, const release::Manifest& manifest) {
  Progress progress(env.console);

  // Which entries are current. Hashing every listed file is the bulk of a run that has nothing to
  // do, so the files are hashed on several threads; the decisions are collected by index and the
  // selection is then built in manifest order, exactly as one thread would build it.
  std::vector<const release::FileEntry*> candidates;
  for (const auto& entry : manifest.Files) {
    if (manifest.Self && fileops::samePath(entry.Path, manifest.Self->Path)) continue;
    candidates.push_back(&entry);
  }
  std::vector<char> current(candidates.size(), 0);
  {
    std::atomic<std::size_t> next{0};
    std::atomic<std::size_t> finished{0};
    auto worker = [&] {
      for (std::size_t i; (i = next.fetch_add(1)) < candidates.size();) {
        auto same = fileops::fileSHA256Equals(env.fs, install::livePath(candidates[i]->Path), candidates[i]->SHA256);
        current[i] = same && *same;
        finished.fetch_add(1);
      }
    };
    std::size_t threads = std::min<std::size_t>(hashWorkers(), candidates.size());
    // With progress on a terminal the calling thread draws it, and one more helper hashes instead.
    const bool drawing = progress.polled() && threads > 1;
    const std::size_t helpers = threads > 1 ? threads - 1 + (drawing ? 1 : 0) : 0;
    std::vector<std::jthread> pool;
    for (std::size_t t = 0; t < helpers; ++t) {
      auto started = env.startThread(worker);
      if (!started) {
        // The helpers already started stop after the file in hand; they are joined on the way out.
        next.store(candidates.size());
        return fail(started.error());
      }
      pool.push_back(std::move(*started));
    }
    if (drawing) {
      // The calling thread draws progress while the workers hash.
      while (finished.load() < candidates.size()) {
        progress.show({.phase = Phase::check, .filesDone = finished.load(), .filesTotal = candidates.size()});
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
      }
    } else {
      worker();
    }
  }
  if (progress.style() == platform::ProgressStyle::json)  // a program sees the stage end
    progress.show({.phase = Phase::check, .filesDone = candidates.size(), .filesTotal = candidates.size()}, true);
  progress.clear();

  std::vector<needFile> selection;
  for (std::size_t i = 0; i < candidates.size(); ++i)
    if (!current[i]) selection.push_back(needFile{*candidates[i]});
  // A file whose content is current but whose permission bits are not the release's (a launcher
  // made executable in a release that changed nothing else) gets the bits, without a download.
  for (std::size_t i = 0; i < candidates.size(); ++i) {
    if (!current[i]) continue;
    const auto mode = install::parseMode(candidates[i]->Mode);
    if (!mode) continue;
    auto changed = env.fs.ensurePermissions(install::livePath(candidates[i]->Path), *mode);
    if (!changed) return fail(changed.error());
    if (*changed) env.console.write("permissions: " + candidates[i]->Path + " (" + candidates[i]->Mode + ")\n");
  }

  if (selection.empty()) {
    env.console.write("Already up to date (game data).\n");
    return removeDroppedFiles(env, manifest);
  }

  std::vector<const release::FileEntry*> entries;
  entries.reserve(selection.size());
  for (const auto& n : selection) entries.push_back(&n.F);
  auto missing = chunkstore::collectMissingChunks(env, entries);
  if (!missing) return fail(missing.error());
  if (auto s = install::checkSpaceForGameData(env, entries, *missing, manifest); !s) return s;

  // The installation is the seed when the cache lacks chunks: only a release that names a chunker
  // this build knows is cut; any other behaves as if there were no seed at all. What the old copies
  // hold is wanted twice: the chunks the release needs, and the chunks of earlier releases that the
  // patches of the missing ones are made against.
  if (auto params = seedChunking(manifest); params && !missing->empty()) {
    std::vector<const release::FileEntry*> currentEntries;
    for (std::size_t i = 0; i < candidates.size(); ++i)
      if (current[i]) currentEntries.push_back(candidates[i]);
    chunkstore::MissingChunks wanted = *missing;
    for (const auto& h : *missing) {
      auto stored = manifest.Storage.find(h);
      if (stored == manifest.Storage.end()) continue;
      for (const auto& p : stored->second.Patches)
        if (chunkstore::checkChunkName(p.Base) && !env.fs.stat(chunkstore::chunkCachePath(env, p.Base)))
          wanted.insert(p.Base);
    }
    ScanDisplay display(progress);
    auto found = findChunksLocally(env, currentEntries, entries, *params, hashWorkers(), wanted,
                                   progress.enabled() ? &display : nullptr);
    progress.clear();
    std::erase_if(*missing, [&](const std::string& h) { return !wanted.contains(h); });
    if (found.chunks > 0) env.console.write(foundLine(found));
  }

  const auto packs = release::usablePacks(manifest);
  const auto sources = chunkstore::sourcesOf(manifest, packs);
  if (!missing->empty()) {
    env.console.write("Prefetch chunks: " + std::to_string(missing->size()) + "\n");
    PrefetchDisplay display(progress, missing->size(), bytesToDownload(env, sources, *missing, entries));
    chunkstore::PrefetchReport sent;
    auto s = chunkstore::prefetchChunks(env, *missing, progress.enabled() ? &display : nullptr, sources, &sent);
    if (s) display.finish(sent.bytes);
    progress.clear();
    if (!s) return s;
    env.console.write(chunkstore::downloadedLine(sent));
  }

  const auto isGamePath = install::releasePathTest(manifest);
  // The rebuild's progress is that of all selected files together: the bytes staged of each, summed,
  // shown with the file whose bytes came last.
  std::uint64_t rebuildTotal = 0;
  for (const auto* entry : entries) rebuildTotal += release::chunkBytes(*entry);
  std::vector<std::uint64_t> positions(entries.size(), 0);
  std::uint64_t rebuilt = 0;
  const auto rebuildStart = std::chrono::steady_clock::now();
  // Forced: the first drawing, so that a rebuild shorter than the redraw pause shows as well, and the
  // first of the first file, which another file's may have come before.
  bool firstDrawing = true;
  bool firstFileDrawn = false;
  std::size_t placed = 0;
  auto rebuildFigures = [&](std::size_t i) {
    return Figures{.phase = Phase::rebuild,
                   .bytesDone = rebuilt,
                   .bytesTotal = rebuildTotal,
                   .filesDone = placed,
                   .filesTotal = entries.size(),
                   .elapsed = since(rebuildStart),
                   .path = entries[i]->Path,
                   .fileInHand = i + 1};
  };
  install::RebuildHooks hooks;
  hooks.announce = [&](std::size_t i) {
    ++placed;
    progress.clear();
    env.console.write("update: " + entries[i]->Path + "\n");
  };
  if (progress.enabled()) {
    hooks.progress = [&](std::size_t i, std::uint64_t position) {
      rebuilt = rebuilt - positions[i] + position;
      positions[i] = position;
      const bool force = std::exchange(firstDrawing, false) || (i == 0 && !std::exchange(firstFileDrawn, true));
      progress.show(rebuildFigures(i), force);
    };
  }
  auto s = install::rebuildGameFiles(env, entries, hashWorkers(), isGamePath, hooks, sources);
  // Every file is in place: the last figures say so (a program reading them sees the stage end).
  if (s && progress.style() == platform::ProgressStyle::json) progress.show(rebuildFigures(entries.size() - 1), true);
  progress.clear();
  if (!s) return s;
  return removeDroppedFiles(env, manifest);
}

}  // namespace norv::updater
