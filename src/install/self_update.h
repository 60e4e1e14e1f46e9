#pragma once
// Replacing the updater's own executable when the manifest's self record names another build.
#include <string>

#include "base/error.h"
#include "platform/env.h"
#include "release/documents.h"

namespace norv::install {

// The running updater's executable: the one a test names in env.selfExecutable, or the system's.
[[nodiscard]] Result<std::string> runningExecutable(const platform::Env& env);

// The first entry of files whose path names the same file as the self record's path, or null.
[[nodiscard]] const release::FileEntry* findSelfEntry(const release::Manifest& manifest);

// False: nothing to do. True: the new executable is built, verified twice and its swap is
// scheduled; the run must end with success at once. Errors are returned unchanged (the caller adds
// "self-update: ").
[[nodiscard]] Result<bool> selfUpdateIfNeeded(platform::Env& env, const release::Manifest& manifest);

// The batch script that waits for the running executable T to be deletable, then moves N over it.
[[nodiscard]] std::string swapScript(const std::string& runningExe, const std::string& newExe);

// Platform part: makes the verified new executable take the running one's place (Windows: through
// the swap script and cmd, once this process has ended; elsewhere: at once, by a rename, after a copy
// beside the running executable when the two lie on different file systems). The caller builds the
// new executable beside the running one when the staging folder lies on another volume.
[[nodiscard]] Status scheduleSwap(platform::Env& env, const std::string& runningExe, const std::string& newExe);

// Whether a scheduled swap still needs what it left in the staging folder after this process has
// ended (Windows: the script and the new executable it moves), so the run must not remove them.
[[nodiscard]] bool swapNeedsStagingAfterExit();

}  // namespace norv::install
