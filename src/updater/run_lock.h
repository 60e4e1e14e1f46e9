#pragma once
// What keeps runs of the updater apart. A player double-clicks, a launcher starts the updater twice,
// two games update at once with one temporary folder: one run per game folder at a time, and every
// run writes only names of its own. Both locks are held through open files, so the system releases
// them when a run ends however it ends, and a later run can tell a live run from a dead one.
#include <optional>
#include <string>

#include "base/error.h"
#include "platform/env.h"
#include "platform/file_lock.h"

namespace norv::updater {

// Held for a whole run on the game folder (the current directory). The lock file lies in the work
// root, "locks/<key>.lock", named after the folder's identity (volume and file number), so that
// every path to one folder (a link, a second drive letter, a short name) meets the same lock, and
// nothing is added to the player's game folder.
class GameFolderLock {
 public:
  // Takes the lock without waiting. Another run holds it: "another updater (process N) is updating
  // this folder; wait for it to finish, then start the updater again". The work root must be
  // secured first.
  [[nodiscard]] static Result<GameFolderLock> take(platform::Env& env);

 private:
  explicit GameFolderLock(platform::FileLock lock) : lock_(std::move(lock)) {}
  platform::FileLock lock_;
};

// This run's own staging folder, "<staging root>/<random id>", beside its lock file
// "<random id>.lock", which the run holds for as long as it lasts. The lock file is made and locked
// before the folder, and a run removes another's folder only while it holds that folder's lock, so
// a live run's folder is never touched. Removed with everything in it when the object goes, unless
// kept (a self-swap whose script still needs the new executable in it).
class RunFolder {
 public:
  RunFolder(RunFolder&& other) noexcept;
  RunFolder& operator=(RunFolder&&) = delete;
  ~RunFolder();

  // Error: the file system's, when the staging root cannot hold a new folder.
  [[nodiscard]] static Result<RunFolder> create(platform::Env& env, const std::string& stagingRoot);

  [[nodiscard]] const std::string& path() const { return path_; }
  void keep() { keep_ = true; }

 private:
  RunFolder(platform::Env& env, std::string path, platform::FileLock lock)
      : env_(&env), path_(std::move(path)), lock_(std::move(lock)) {}
  platform::Env* env_;
  std::string path_;
  std::optional<platform::FileLock> lock_;
  bool keep_ = false;
};

// Removes a folder and everything in it, links as links (none is followed). Best effort: what
// cannot be removed stays.
void removeTree(platform::Env& env, const std::string& path);

}  // namespace norv::updater
