/*
 * Clears what stopped runs left in the staging root, in the chunk cache and beside live files.
 * Each function lists a folder, picks entries by name and type, and lets a lock or the entry's age
 * decide whether they go. The functions do not depend on one another, and none reports a failure:
 * what cannot be listed or removed is passed over.
 */
#include "updater/leftovers.h"

#include <optional>

#include "base/hex.h"
#include "base/paths.h"
#include "fileops/move.h"
#include "fileops/path_match.h"
#include "platform/file_lock.h"
#include "platform/tree.h"
#include "updater/run_lock.h"

namespace norv::updater {
namespace {

// An entry that is missing or cannot be queried counts as not old, so doubt keeps a file. So does
// a modification time in the future, whose age is negative.
bool olderThan(chunkstore::RunContext& env, const std::string& path, std::chrono::system_clock::duration age) {
  auto info = env.fs.pathInfo(path, false);
  return info && info->type != platform::EntryType::missing && std::chrono::system_clock::now() - info->modified >= age;
}

// A run's id: the 16 hex digits RunFolder gives its folder.
bool isRunId(std::string_view name) {
  return name.size() == 16 && isHexText(name);
}

}  // namespace

void removeDeadRuns(chunkstore::RunContext& env, const std::string& stagingRoot) {
  auto entries = env.fs.listDirectory(stagingRoot);
  if (!entries) return;
  for (const auto& e : *entries) {
    const std::string path = joinPath(stagingRoot, e.name);
    std::string_view name = e.name;
    if (name.ends_with(".lock") && isRunId(name.substr(0, name.size() - 5))) {
      // A lock file without its folder: a run being born (it locks before it makes its folder) or one
      // stopped as it ended. Only the second grows old.
      const std::string folder = joinPath(stagingRoot, std::string(name.substr(0, name.size() - 5)));
      // The folder must be known to be missing: a failed query keeps the lock file. Where the
      // folder exists, its own entry in the listing deals with both.
      auto info = env.fs.pathInfo(folder, false);
      if (info && info->type == platform::EntryType::missing && olderThan(env, path, leftoverAge)) {
        (void)env.fs.remove(path);
      }
      continue;
    }
    if (isRunId(name) && e.type == platform::EntryType::directory) {
      const std::string lockPath = path + ".lock";
      auto lock = env.fs.tryLock(lockPath, platform::LockKind::exclusive);
      if (!lock || !*lock) continue;  // alive, or not ours to judge
      const std::string script = joinPath(path, "self_swap.bat");
      if (env.fs.pathInfo(script, false).value_or(platform::PathInfo{}).type != platform::EntryType::missing &&
          !olderThan(env, script, leftoverAge)) {
        continue;
      }
      // The folder goes before its lock file. If this run is stopped in between, a lone lock file
      // remains, which the branch above removes once it is old.
      removeTree(env, path);
      (void)env.fs.remove(lockPath);
      continue;
    }
    // An older layout's staging files and folders, or anything else that is not a run's.
    if (!olderThan(env, path, leftoverAge)) continue;
    if (e.type == platform::EntryType::directory) {
      removeTree(env, path);
    } else {
      (void)env.fs.remove(path);
    }
  }
}

void removeOldCacheDownloads(chunkstore::RunContext& env) {
  const std::string state = joinPath(env.workRoot, "state");
  const std::string stamp = joinPath(state, "cache-swept");
  auto info = env.fs.pathInfo(stamp, false);
  if (!info) return;
  if (info->type != platform::EntryType::missing &&
      std::chrono::system_clock::now() - info->modified < std::chrono::hours(24))
    return;
  // Stamped before the walk, so a walk that fails or is stopped is not repeated for 24 hours.
  // Without a stamp there is no walk, or every run would make one.
  if (!env.fs.makeDirs(state) || !env.fs.writeFile(stamp, "", 0600)) return;
  auto dirs = env.fs.listDirectory(env.chunkCacheDir);
  if (!dirs) return;
  for (const auto& dir : *dirs) {
    if (dir.type != platform::EntryType::directory || dir.name.size() != 2 || !isHexText(dir.name)) continue;
    const std::string dirPath = joinPath(env.chunkCacheDir, dir.name);
    auto names = env.fs.listDirectory(dirPath);
    if (!names) continue;
    for (const auto& entry : *names) {
      std::string_view name = entry.name;
      if (entry.type != platform::EntryType::file || !name.ends_with(".part")) continue;
      name.remove_suffix(5);
      // The rest of the name must be hex and begin with its folder's two digits: "ab/ab12.part"
      // qualifies, "ab/cd12.part" stays.
      if (!name.starts_with(dir.name) || !isHexText(name)) continue;
      const std::string path = joinPath(dirPath, entry.name);
      if (olderThan(env, path, leftoverAge)) (void)env.fs.remove(path);
    }
  }
}

void removeLeftoversBeside(chunkstore::RunContext& env, const std::vector<std::string>& folders,
                           const std::function<bool(const std::string&)>& isGamePath) {
  for (const auto& folder : folders) {
    // An empty folder name means the current directory; the paths below are then bare names,
    // without a "./" in front.
    auto entries = env.fs.listDirectory(folder.empty() ? "." : folder);
    if (!entries) continue;
    for (const auto& e : *entries) {
      if (e.type == platform::EntryType::directory || !fileops::isTempNameBeside(e.name)) continue;
      const std::string path = folder.empty() ? e.name : joinPath(folder, e.name);
      // The path is cleaned and then folded, the form in which isGamePath expects its key. An
      // empty function protects nothing.
      if (isGamePath && isGamePath(fileops::foldPath(cleanPath(path)))) continue;
      if (std::string_view(e.name).ends_with(".new") && !olderThan(env, path, leftoverAge)) continue;
      (void)env.fs.remove(path);
    }
  }
}

}  // namespace norv::updater
