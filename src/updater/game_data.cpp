#include "updater/game_data.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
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
#include "install/rebuild.h"
#include "platform/file_status.h"
#include "updater/current_files.h"
#include "updater/local_chunks.h"
#include "updater/progress.h"
#include "updater/removals.h"
#include "updater/verified_files.h"

namespace norv::updater {
namespace {

// What the missing chunks cost on the wire, as the prefetch will fetch them (packs included).
std::uint64_t bytesToDownload(const chunkstore::RunContext& env, const chunkstore::Sources& sources,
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

std::size_t checkThreads() {
  return coreCount();
}

namespace {

// The rebuild's workers stage files ahead of the one thread that puts them in place, whose renames
// and flushes set the pace: beyond a few, more workers only wait on each other (on 15 cores an
// install of 50,000 small files took twice the processor time for the same wall time).
std::size_t rebuildWorkers() {
  return std::min<std::size_t>(coreCount(), 4);
}

}  // namespace

Status gameDataPass(chunkstore::RunContext& env, const release::Manifest& manifest, const GameDataOptions& options) {
  Progress progress(env.console);

  // What this updater last verified here: a file whose status is the one recorded is current
  // without being read; the others are hashed.
  VerifiedFiles record(env, options.recordKey, manifest, options.build, gameFolderClock(env));
  const std::vector<const release::FileEntry*> candidates = gameFiles(manifest);
  auto state = currentFiles(env, manifest, candidates, record, options, progress, CheckMarks::recordAndSetPermissions);
  if (!state) return fail(state.error());
  std::vector<const release::FileEntry*> entries;
  for (std::size_t i = 0; i < candidates.size(); ++i)
    if ((*state)[i] == FileState::outdated) entries.push_back(candidates[i]);
  // The record goes before anything of the release is written: a run that stops half way leaves
  // none, and the next run checks every file.
  if (!entries.empty()) record.invalidate(env);

  if (entries.empty()) {
    env.console.write("Already up to date (game data).\n");
    if (auto s = removeDroppedFiles(env, manifest, &record); !s) return s;
    record.store(env);
    return {};
  }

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
      if ((*state)[i] != FileState::outdated) currentEntries.push_back(candidates[i]);
    chunkstore::MissingChunks wanted = *missing;
    for (const auto& h : *missing) {
      auto stored = manifest.Storage.find(h);
      if (stored == manifest.Storage.end()) continue;
      for (const auto& p : stored->second.Patches)
        if (chunkstore::checkChunkName(p.Base) && !env.fs.stat(chunkstore::chunkCachePath(env, p.Base)))
          wanted.insert(p.Base);
    }
    ScanDisplay display(progress);
    auto found = findChunksLocally(env, currentEntries, entries, *params, checkThreads(), wanted,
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
  hooks.placed = [&](std::size_t i) {
    const auto at = static_cast<std::size_t>(entries[i] - manifest.Files.data());
    auto now = env.fs.fileStatus(install::livePath(entries[i]->Path));
    if (now && *now) {
      record.placed(at, **now);
    } else {
      record.forget(at);
    }
  };
  auto s = install::rebuildGameFiles(env, entries, rebuildWorkers(), isGamePath, hooks, sources);
  // Every file is in place: the last figures say so (a program reading them sees the stage end).
  if (s && progress.style() == platform::ProgressStyle::json) progress.show(rebuildFigures(entries.size() - 1), true);
  progress.clear();
  if (!s) return s;
  if (auto r = removeDroppedFiles(env, manifest, &record); !r) return r;
  record.store(env);
  return {};
}

}  // namespace norv::updater
