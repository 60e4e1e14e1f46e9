#include "fileops/retry.h"
#include "install/self_update.h"

namespace norv::install {

using namespace std::chrono_literals;

// POSIX lets a running executable's path be replaced: the old file lives on until this process
// ends, and the next start runs the new one. No script, no waiting.
Status scheduleSwap(platform::Env& env, const std::string& runningExe, const std::string& newExe) {
  if (auto s = platform::copyPermissions(runningExe, newExe); !s) return s;
  return fileops::retryRename(env, newExe, runningExe, 30, 50ms);
}

}  // namespace norv::install
