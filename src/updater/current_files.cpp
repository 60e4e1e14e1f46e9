/*
 * Decides for each file whether the game folder's copy already matches the release, trying the
 * recorded status first and a full hash second. The checks run on several threads: each writes
 * only its own slot of the state vector, the progress count is atomic, and the failure kept for
 * the end is guarded by a mutex. Permission lines and the choice of the error to return wait until
 * the workers have finished, so neither depends on which thread came first.
 */
#include "updater/current_files.h"

#include <algorithm>
#include <atomic>
#include <functional>
#include <mutex>
#include <optional>
#include <utility>

#include "base/threads.h"
#include "fileops/digest.h"
#include "fileops/path_match.h"
#include "install/assemble.h"
#include "platform/file_status.h"

namespace norv::updater {
namespace {

// Whether the live file holds the expected content, hashed as fileops::fileSHA256Equals does (a
// file that cannot be opened or read is not current). With a record, it learns the file's status
// before and after the read.
bool hashMatches(chunkstore::RunContext& env, const std::string& live, const std::string& expected,
                 VerifiedFiles* record, std::size_t at) {
  auto file = env.fs.openRead(live);
  if (!file) {
    if (record) record->forget(at);
    return false;
  }
  if (!record) {
    auto digest = fileops::fileSHA256(*file);
    return digest && *digest == expected;
  }
  // Both statuses are asked of the open file, not of its path, so they belong to the content being
  // hashed even if the path is replaced meanwhile.
  auto before = env.fs.fileStatus(*file);
  auto digest = fileops::fileSHA256(*file);
  auto after = env.fs.fileStatus(*file);
  const bool same = digest && *digest == expected;
  // A matching file whose status could not be read still counts as current; it only loses its
  // entry in the record.
  if (same && before && after) {
    record->hashed(at, *before, *after);
  } else {
    record->forget(at);
  }
  return same;
}

}  // namespace

std::vector<const release::FileEntry*> gameFiles(const release::Manifest& manifest) {
  std::vector<const release::FileEntry*> files;
  for (const auto& entry : manifest.Files) {
    // The pointers returned point into manifest.Files, so the manifest must outlive them and its
    // list must not be resized.
    if (manifest.Self && fileops::samePath(entry.Path, manifest.Self->Path)) continue;
    files.push_back(&entry);
  }
  return files;
}

Result<std::vector<FileState>> currentFiles(chunkstore::RunContext& env, const release::Manifest& manifest,
                                            std::span<const release::FileEntry* const> candidates,
                                            VerifiedFiles& record, const GameDataOptions& options, Progress& progress,
                                            CheckMarks marks) {
  const bool marking = marks == CheckMarks::recordAndSetPermissions;
  // The record is indexed by place in the manifest, which is not the candidate's index once the
  // self entry is left out: with that entry first, candidate 0 has position 1. The subtraction
  // holds only for pointers into manifest.Files.
  const auto positionOf = [&](const release::FileEntry* entry) {
    return static_cast<std::size_t>(entry - manifest.Files.data());
  };
  // Only the order of work is sorted: sizes 5, 90, 40 give the order 1, 2, 0, while state and
  // failure stay indexed by candidate.
  std::vector<std::uint32_t> order(candidates.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = static_cast<std::uint32_t>(i);
  std::stable_sort(order.begin(), order.end(),
                   [&](std::uint32_t a, std::uint32_t b) { return candidates[a]->Size > candidates[b]->Size; });
  std::vector<FileState> state(candidates.size(), FileState::outdated);
  std::mutex failureMutex;
  std::optional<std::pair<std::size_t, Error>> failure;  // the first in manifest order
  std::atomic<std::size_t> finished{0};
  auto check = [&](std::size_t k) {
    const std::size_t i = order[k];
    const std::size_t at = positionOf(candidates[i]);
    const std::string live = install::livePath(candidates[i]->Path);
    if (!options.verifyAll && record.loaded()) {
      auto now = env.fs.fileStatus(live);
      // A status that fails or finds no file falls through to the hash, where a file that cannot
      // be opened ends as outdated.
      if (now && *now && record.vouchesFor(at, **now)) {
        state[i] = FileState::vouched;
        finished.fetch_add(1);
        return;
      }
    }
    const bool same = hashMatches(env, live, candidates[i]->SHA256, marking ? &record : nullptr, at);
    state[i] = same ? FileState::hashedCurrent : FileState::outdated;
    if (const auto mode = install::parseMode(candidates[i]->Mode); same && marking && mode) {
      // Whether the bits differ is known only after ensurePermissions has acted, so this comes
      // first for every matching file with a readable mode, possibly from several threads.
      record.invalidate(env);  // before the first change in the game folder
      auto changed = env.fs.ensurePermissions(live, *mode);
      if (!changed) {
        std::lock_guard lock(failureMutex);
        // The lowest index wins: if file 7 fails and then file 3, 3 replaces 7, and a later
        // failure of 5 is ignored. The other workers carry on, as an earlier file may still fail.
        if (!failure || failure->first > i) failure.emplace(i, changed.error());
      } else if (*changed) {
        state[i] = FileState::permissionsSet;
        auto now = env.fs.fileStatus(live);
        // The change of bits altered the status that hashMatches handed to the record, so the new
        // one has to replace it.
        if (now && *now) {
          record.restatted(at, **now);
        } else {
          record.forget(at);
        }
      }
    }
    finished.fetch_add(1);
  };
  std::function<void()> draw;
  // A log's lines come every few seconds: a thread that asks for figures would make a run with
  // nothing to do wait for its next question.
  if (progress.polled()) {
    draw = [&] {
      progress.show({.phase = Phase::check, .filesDone = finished.load(), .filesTotal = candidates.size()});
    };
  }
  if (auto s = parallelFor(env.startThread, candidates.size(), checkThreads(), check, draw); !s) return fail(s.error());
  if (progress.style() == platform::ProgressStyle::json)  // a program sees the stage end
    progress.show({.phase = Phase::check, .filesDone = candidates.size(), .filesTotal = candidates.size()}, true);
  progress.clear();

  for (std::size_t i = 0; i < candidates.size(); ++i) {
    // With a failure at 3, lines can appear for files 0 to 2 only, even if later files were given
    // their bits too.
    if (failure && failure->first == i) return fail(failure->second);
    if (state[i] == FileState::permissionsSet)
      env.console.write("permissions: " + candidates[i]->Path + " (" + candidates[i]->Mode + ")\n");
  }
  return state;
}

}  // namespace norv::updater
