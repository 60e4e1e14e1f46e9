#pragma once
// What runs that were stopped (a kill, a power cut, a crash) leave behind, removed by the next run, so
// that no temporary file stays in the player's folders for good.
#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "chunkstore/run_context.h"

namespace norv::updater {

// How long a swap script and its new executable may still be needed after the run that wrote them
// ended (the script moves the executable once that process is gone, within seconds), and how old
// anything of an unknown owner (an older layout, a lone lock file) must be before it is removed.
inline constexpr std::chrono::hours leftoverAge{1};

// In the staging root: removes the folders of runs that are no longer alive (their lock can be
// taken) with their lock files; a dead run's folder that holds a swap script is kept until the
// script is leftoverAge old. Lone lock files and entries of older layouts of the staging folder
// ("<hash>.part", "<path>.part", "self_swap.bat", "<path>.new") go once they are leftoverAge old, so
// that neither a run starting this very moment nor a swap still waiting loses them.
void removeDeadRuns(chunkstore::RunContext& env, const std::string& stagingRoot);

// In the chunk cache: removes the download files that updaters before run folders left beside cache
// paths ("<first two>/<hash>.part"), once they are leftoverAge old (such an updater may still be
// writing one). A walk lists every chunk, so it is made at most once a day (the time of the last one
// is kept in the work root's state folder).
void removeOldCacheDownloads(chunkstore::RunContext& env);

// In the given folders: removes the temporary names that the updater gives files beside their live
// copies (".norv-<16 hex>.part" and the like, fileops::isTempNameBeside), which only a stopped run
// can have left, since a run holds the game folder's lock; a ".new" (a new executable a swap script
// may still move) only once it is leftoverAge old. isGamePath(key of a cleaned path) tells a file of
// the release, which is never removed. Best effort: a name that cannot be removed stays.
void removeLeftoversBeside(chunkstore::RunContext& env, const std::vector<std::string>& folders,
                           const std::function<bool(const std::string&)>& isGamePath);

}  // namespace norv::updater
