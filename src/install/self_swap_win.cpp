#include "base/paths.h"
#include "install/self_update.h"
#include "platform/process.h"

namespace norv::install {

// A running executable's file cannot be replaced on Windows: a detached cmd runs a script that waits
// until this process has ended, then moves the new executable into place.
Status scheduleSwap(platform::Env& env, const std::string& runningExe, const std::string& newExe) {
  std::string scriptPath = joinPath(env.stagingDir, "self_swap.bat");
  if (auto s = env.fs.writeFile(scriptPath, swapScript(runningExe, newExe), 0644); !s) return s;
  auto cmd = platform::commandInterpreterPath();
  if (!cmd) return fail(cmd.error());
  return platform::startDetached(*cmd, {"/C", scriptPath});
}

}  // namespace norv::install
