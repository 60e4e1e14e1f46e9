#include <unistd.h>

#include "platform/process.h"

namespace norv::platform {

unsigned long currentProcessId() {
  return static_cast<unsigned long>(::getpid());
}

Result<std::string> commandInterpreterPath() {
  return std::string("/bin/sh");
}

// Nothing here swaps executables through a script (the self-update renames at once).
Status startBatchScript(const std::string& scriptPath) {
  return fail("exec: " + scriptPath + ": batch scripts run on Windows only");
}

std::string batchScriptPath(const std::string& path) {
  return path;
}

}  // namespace norv::platform
