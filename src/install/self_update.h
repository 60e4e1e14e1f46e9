#pragma once
// Replacing the updater's own executable when the manifest's self record names another build.
#include <optional>
#include <string>

#include "base/error.h"
#include "chunkstore/run_context.h"
#include "fileops/temp_file.h"
#include "release/documents.h"

namespace norv::install {

// The running updater's executable: the one a test names in env.selfExecutable, or the system's.
[[nodiscard]] Result<std::string> runningExecutable(const chunkstore::RunContext& env);

// The first entry of files whose path names the same file as the self record's path, or null.
[[nodiscard]] const release::FileEntry* findSelfEntry(const release::Manifest& manifest);

// A new build of the updater, assembled and verified twice, that is not yet in place. A build made
// beside the running executable (the staging folder lies on another volume) is removed when the
// object goes without having been put in place: a stray file in the player's folder otherwise. One
// in the staging folder goes with the run's folder.
class NewBuild {
 public:
  NewBuild(chunkstore::RunContext& env, std::string runningExe, std::string path, bool besideRunning);

  // Makes the new build take the running one's place (scheduleSwap) and prints "Self-swap scheduled.
  // Exiting to allow replacement...". Errors are returned unchanged (the caller adds "self-update: ").
  [[nodiscard]] Status putInPlace();

 private:
  chunkstore::RunContext* env_;
  std::string runningExe_;
  std::string path_;
  fileops::TempFile beside_;  // the build beside the running executable, until it is put in place
};

// Nothing: the manifest has no self record, or the running executable is its build (nothing is
// printed). Otherwise "Self-update required: ..." and the new build, made from its chunks, verified
// against the self entry and the self record and found runnable on this system, to be put in place
// once the game data is. Made before the game data is touched, so that a release whose updater
// cannot be delivered fails while the game is as it was. Errors are returned unchanged (the caller
// adds "self-update: ").
[[nodiscard]] Result<std::optional<NewBuild>> prepareSelfUpdate(chunkstore::RunContext& env,
                                                                const release::Manifest& manifest);

// The batch script that waits for the running executable T to be deletable, then moves N over it.
[[nodiscard]] std::string swapScript(const std::string& runningExe, const std::string& newExe);

// Platform part: makes the verified new executable take the running one's place (Windows: through
// the swap script and cmd, once this process has ended; elsewhere: at once, by a rename, after a copy
// beside the running executable when the two lie on different file systems). The caller builds the
// new executable beside the running one when the staging folder lies on another volume.
[[nodiscard]] Status scheduleSwap(chunkstore::RunContext& env, const std::string& runningExe,
                                  const std::string& newExe);

// Whether a scheduled swap still needs what it left in the staging folder after this process has
// ended (Windows: the script and the new executable it moves), so the run must not remove them.
[[nodiscard]] bool swapNeedsStagingAfterExit();

}  // namespace norv::install
