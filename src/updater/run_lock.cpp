#include "updater/run_lock.h"

#include <functional>

#include "base/crypto.h"
#include "base/hex.h"
#include "base/paths.h"
#include "platform/tree.h"

namespace norv::updater {
namespace {

// The holder writes its process id just after it took the lock: a run that comes at that very moment
// waits a little for it.
Error heldBy(chunkstore::RunContext& env, const std::function<std::string()>& holder) {
  std::string id = holder();
  for (int i = 0; id.empty() && i < 20; ++i) {
    env.sleep(std::chrono::milliseconds(10));
    id = holder();
  }
  return Error{"another updater" + (id.empty() ? std::string() : " (process " + id + ")") +
               " is updating this folder; wait for it to finish, then start the updater again"};
}

}  // namespace

Result<GameFolderLock> GameFolderLock::take(chunkstore::RunContext& env) {
  // The game folder's first: it is the one that keeps other accounts' runs out.
  std::string folderLockPath = platform::absolutePath(kGameFolderLockName);
  if (folderLockPath.empty()) folderLockPath = kGameFolderLockName;
  std::optional<platform::TransientLock> folderLock;
  auto inFolder = env.fs.tryTransientLock(folderLockPath);
  if (!inFolder && inFolder.error().kind != ErrorKind::accessDenied) return fail(inFolder.error());
  if (inFolder && !*inFolder)
    return fail(heldBy(env, [&] { return platform::TransientLock::holderOf(folderLockPath); }));
  if (inFolder) folderLock.emplace(std::move(**inFolder));

  auto identity = env.fs.fileIdentity(".");
  if (!identity) return fail(identity.error());
  const std::string locks = joinPath(env.workRoot, "locks");
  if (auto s = env.fs.makeDirs(locks); !s) return fail(s.error());
  const std::string path = joinPath(locks, sha256Hex(*identity).substr(0, 32) + ".lock");
  auto lock = env.fs.tryLock(path, platform::LockKind::exclusive);
  if (!lock) return fail(lock.error());
  if (!*lock) return fail(heldBy(env, [&] { return platform::FileLock::holderOf(path); }));
  return GameFolderLock(std::move(folderLock), std::move(**lock));
}

Result<RunFolder> RunFolder::create(chunkstore::RunContext& env, const std::string& stagingRoot) {
  // A cleaner that takes a new lock file's lock between its creation and our lock gives us another
  // id; a few tries are plenty.
  for (int attempt = 0;; ++attempt) {
    const std::string id = randomHex(8);
    const std::string lockPath = joinPath(stagingRoot, id + ".lock");
    auto lock = env.fs.tryLock(lockPath, platform::LockKind::exclusive);
    if (!lock) return fail(lock.error());
    if (!*lock) {
      if (attempt < 8) continue;
      return fail(Error{"lock " + lockPath + ": taken by another run"});
    }
    const std::string path = joinPath(stagingRoot, id);
    if (auto s = env.fs.makeDirs(path); !s) {
      (void)env.fs.remove(lockPath);
      return fail(s.error());
    }
    return RunFolder(env, path, std::move(**lock));
  }
}

RunFolder::RunFolder(RunFolder&& other) noexcept
    : env_(other.env_), path_(std::move(other.path_)), lock_(std::move(other.lock_)), keep_(other.keep_) {
  other.lock_.reset();
  other.keep_ = true;
}

RunFolder::~RunFolder() {
  if (keep_ || !lock_) return;
  // The folder first, the lock file last and while it is held: a run stopped in between leaves a
  // folder that the next run finds unlocked, or a lone lock file, both of which it removes.
  removeTree(*env_, path_);
  (void)env_->fs.remove(path_ + ".lock");
}

void removeTree(chunkstore::RunContext& env, const std::string& path) {
  auto entries = env.fs.listDirectory(path);
  if (entries) {
    for (const auto& e : *entries) {
      const std::string child = joinPath(path, e.name);
      if (e.type == platform::EntryType::directory) {
        removeTree(env, child);
      } else {
        (void)env.fs.remove(child);
      }
    }
  }
  (void)env.fs.remove(path);
}

}  // namespace norv::updater
