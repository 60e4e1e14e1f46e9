#include "install/placement.h"

#include <vector>

#include "base/paths.h"
#include "fileops/move.h"
#include "fileops/path_match.h"

namespace norv::install::detail {

Result<Placement::Target> Placement::stagingFor(const std::string& live, const std::string& stagingName) {
  std::lock_guard lock(mutex_);
  const std::string dir = parentPath(live);
  if (!folder(dir).sameVolume) {
    // Staged where it will live: the content crosses to the game's volume once, as it is built.
    if (auto s = makeFolder(dir); !s) return fail(s.error());
    return Target{tempBeside(dir, live, ".part"), true};
  }
  if (!stagingDirMade_) {
    if (auto s = env_.fs.makeDirs(env_.stagingDir); !s) return fail(s.error());
    stagingDirMade_ = true;
  }
  return Target{stagingName, false};
}

Status Placement::makeLiveFolder(const std::string& dir) {
  std::lock_guard lock(mutex_);
  return makeFolder(dir);
}

std::string Placement::crossedVolume(const std::string& dir, const std::string& live) {
  std::lock_guard lock(mutex_);
  folder(dir).sameVolume = false;
  return tempBeside(dir, live, ".tmp");
}

void Placement::receivedName(const std::string& dir) {
  std::lock_guard lock(mutex_);
  toFlush_.insert(dir.empty() ? "." : dir);
}

Status Placement::flush() {
  std::vector<std::string> dirs;
  {
    std::lock_guard lock(mutex_);
    dirs.assign(toFlush_.begin(), toFlush_.end());
    toFlush_.clear();
  }
  if (dirs.empty()) return {};
  return env_.fs.syncDirectories(dirs);
}

// What the live folder is to the staging folder. A folder that does not exist yet will be made on
// the volume of its nearest existing ancestor. When a volume cannot be told, the file is staged in
// the staging folder as usual: a rename that then meets another volume still ends well, at the cost
// of one copy. Under mutex_.
Placement::Folder& Placement::folder(const std::string& dir) {
  auto it = folders_.find(dir);
  if (it != folders_.end()) return it->second;
  Folder f;
  std::string existing = dir;
  bool found = static_cast<bool>(env_.fs.stat(existing));
  f.exists = found;
  while (!found) {
    std::string up = parentPath(existing);
    if (up == existing) break;
    existing = up;
    found = static_cast<bool>(env_.fs.stat(existing));
  }
  f.existing = existing;
  if (!stagingVolume_) stagingVolume_ = env_.fs.volumeOf(env_.stagingDir);
  auto here = env_.fs.volumeOf(existing);
  f.sameVolume = !*stagingVolume_ || !here || **stagingVolume_ == *here;
  return folders_.emplace(dir, f).first->second;
}

// Makes the folder; every folder made, and the existing one the first of them was made in, hold a
// new name then. Under mutex_.
Status Placement::makeFolder(const std::string& dir) {
  Folder& f = folder(dir);
  if (f.exists) return {};
  if (auto s = env_.fs.makeDirs(dir); !s) return s;
  f.exists = true;
  for (std::string d = dir;; d = parentPath(d)) {
    toFlush_.insert(parentPath(d).empty() ? "." : parentPath(d));
    if (parentPath(d) == f.existing || parentPath(d) == d) break;
  }
  return {};
}

// A temporary name in dir for the live file that no file of the release has. Under mutex_.
std::string Placement::tempBeside(const std::string& dir, const std::string& live, std::string_view suffix) {
  for (int attempt = 0;; ++attempt) {
    std::string candidate = joinPath(dir, fileops::tempNameBeside(live, suffix, attempt));
    if (!isGamePath_ || !isGamePath_(fileops::foldPath(cleanPath(candidate)))) return candidate;
  }
}

}  // namespace norv::install::detail
