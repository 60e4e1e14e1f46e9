#pragma once
// Where a rebuilt file is staged so that it reaches its place by a rename, and which folders must be
// flushed for the renames to last. The staging folder is often on another volume than the game (a
// temporary folder on C: or a tmpfs, the game on D:, a data folder linked to a second disk), and a
// rename works on one volume only: a file whose folder lies elsewhere is built beside its live copy
// under a temporary name instead. Internal to the install library; safe for concurrent use.
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>

#include "base/error.h"
#include "chunkstore/run_context.h"

namespace norv::install::detail {

class Placement {
 public:
  // isGamePath(key): whether foldPath of a cleaned path names a file of the release; no temporary
  // name is given such a path. Empty: no path is taken.
  Placement(chunkstore::RunContext& env, const std::function<bool(const std::string&)>& isGamePath)
      : env_(env), isGamePath_(isGamePath) {}

  struct Target {
    std::string staging;
    bool beside = false;  // in the live file's folder: a rename puts it in place
  };
  // Where to build the file at 'live' (a manifest path's live path) whose staging-folder name is
  // 'stagingName'. Beside the live file when its folder lies on another volume than the staging
  // folder; that folder is then made at once.
  [[nodiscard]] Result<Target> stagingFor(const std::string& live, const std::string& stagingName);

  // Makes the live file's folder before a rename into it (and remembers what it made).
  [[nodiscard]] Status makeLiveFolder(const std::string& dir);

  // A rename met another volume after all (a bind mount, a link the volume names did not show): the
  // folder's later files are built beside their live copies, and this one is copied beside it under
  // the name returned.
  [[nodiscard]] std::string crossedVolume(const std::string& dir, const std::string& live);

  // A name was created in or replaced in 'dir'.
  void receivedName(const std::string& dir);

  // Flushes every folder that received a name, and the parent of every folder made, once: the
  // renames then survive a power cut.
  [[nodiscard]] Status flush();

 private:
  struct Folder {
    bool sameVolume = true;  // as the staging folder
    bool exists = false;
    std::string existing;  // its nearest existing ancestor when it does not exist (itself when it does)
  };
  Folder& folder(const std::string& dir);
  Status makeFolder(const std::string& dir);
  std::string tempBeside(const std::string& dir, const std::string& live, std::string_view suffix);

  chunkstore::RunContext& env_;
  const std::function<bool(const std::string&)>& isGamePath_;
  std::mutex mutex_;  // everything below
  std::unordered_map<std::string, Folder> folders_;
  std::optional<Result<std::string>> stagingVolume_;
  bool stagingDirMade_ = false;
  std::set<std::string> toFlush_;
};

}  // namespace norv::install::detail
