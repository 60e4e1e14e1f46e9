#pragma once
// What keeps runs of the updater apart. A player double-clicks, a launcher starts the updater twice,
// two games update at once with one temporary folder: one run per game folder at a time, and every
// run writes only names of its own. Both locks are held through open files, so the system releases
// them when a run ends however it ends, and a later run can tell a live run from a dead one.
#include <optional>
#include <string>

#include "base/error.h"
#include "chunkstore/run_context.h"
#include "platform/file_lock.h"

namespace norv::updater {

// The lock file in the game folder that runs of every account meet (the work folder is each
// account's own). It exists only while a run holds it.
inline constexpr char kGameFolderLockName[] = ".norv-updater.lock";

// Held for a whole run on the game folder (the current directory), and taken before anything is
// written there. Two locks:
// - kGameFolderLockName in the game folder itself, where runs of two accounts on one folder meet
//   (on Windows each account has a temporary folder of its own). Made when taken and removed at the
//   end of the run, also when the run fails; a run that was killed leaves nothing that blocks the
//   next. A folder where this account may not make it (a read-only installation or media) goes
//   without, so that a run that has nothing to write there still works.
// - "locks/<key>.lock" in the work root, named after the folder's identity (volume and file number),
//   so that every path to one folder (a link, a second drive letter, a short name) meets it: what
//   keeps this account's runs apart where the folder takes no lock file, and what updaters built
//   before the folder's lock meet.
class GameFolderLock {
 public:
  // Takes both locks without waiting. Another run holds one: "another updater (process N) is
  // updating this folder; wait for it to finish, then start the updater again". A lock file in the
  // game folder that this account cannot open, or that is not a plain file (a link), is an error
  // naming it. The work root must be secured first.
  [[nodiscard]] static Result<GameFolderLock> take(chunkstore::RunContext& env);

 private:
  GameFolderLock(std::optional<platform::TransientLock> folderLock, platform::FileLock workLock)
      : folderLock_(std::move(folderLock)), workLock_(std::move(workLock)) {}
  std::optional<platform::TransientLock> folderLock_;
  platform::FileLock workLock_;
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
  [[nodiscard]] static Result<RunFolder> create(chunkstore::RunContext& env, const std::string& stagingRoot);

  [[nodiscard]] const std::string& path() const { return path_; }
  void keep() { keep_ = true; }

 private:
  RunFolder(chunkstore::RunContext& env, std::string path, platform::FileLock lock)
      : env_(&env), path_(std::move(path)), lock_(std::move(lock)) {}
  chunkstore::RunContext* env_;
  std::string path_;
  std::optional<platform::FileLock> lock_;
  bool keep_ = false;
};

// Removes a folder and everything in it, links as links (none is followed). Best effort: what
// cannot be removed stays.
void removeTree(chunkstore::RunContext& env, const std::string& path);

}  // namespace norv::updater
