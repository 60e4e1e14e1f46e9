#include "base/paths.h"
#include "fileops/move.h"
#include "install/self_update.h"

namespace norv::install {

// POSIX lets a running executable's path be replaced: the old file lives on until this process
// ends, and the next start runs the new one. No script, no waiting. The new build gets the running
// one's read, write and execute bits, never its setuid, setgid or sticky bits. When the two lie on
// different file systems, the new build is copied beside the running one first and renamed from
// there: the running executable is never removed.
Status scheduleSwap(chunkstore::RunContext& env, const std::string& runningExe, const std::string& newExe) {
  if (auto s = env.fs.stat(runningExe); !s) return s;
  {
    auto file = env.fs.openRead(newExe);
    if (!file) return fail(file.error());
    if (auto s = env.fs.keepPermissions(runningExe, *file); !s) return s;
  }
  const std::string besideTemp = joinPath(parentPath(runningExe), fileops::tempNameBeside(runningExe, ".tmp"));
  if (auto s = fileops::moveIntoPlace(env, newExe, runningExe, besideTemp, "", 30); !s) return s;
  // The new name lasts only once its folder is flushed: a power cut after "Update done" must not bring
  // the old build back.
  const std::string dir = parentPath(runningExe);
  return env.fs.syncDirectories(std::span(&dir, 1));
}

bool swapNeedsStagingAfterExit() {
  return false;
}

}  // namespace norv::install
