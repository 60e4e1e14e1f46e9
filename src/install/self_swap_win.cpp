#include "base/paths.h"
#include "install/self_update.h"
#include "platform/process.h"

namespace norv::install {

// A running executable's file cannot be replaced on Windows: cmd runs a script that waits until this
// process has ended, then moves the new executable into place. The script is UTF-8; its paths are
// spelt so that they survive an interpreter that decodes it in another code page.
Status scheduleSwap(chunkstore::RunContext& env, const std::string& runningExe, const std::string& newExe) {
  std::string scriptPath = joinPath(env.stagingDir, "self_swap.bat");
  const std::string script = swapScript(platform::batchScriptPath(runningExe), platform::batchScriptPath(newExe));
  if (auto s = env.fs.writeFile(scriptPath, script, 0644); !s) return s;
  return platform::startBatchScript(scriptPath);
}

bool swapNeedsStagingAfterExit() {
  return true;
}

}  // namespace norv::install
