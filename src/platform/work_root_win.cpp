#include "base/paths.h"
#include "platform/work_root.h"

namespace norv::platform {

// %TEMP% belongs to the user alone here: there is nothing to secure.
std::string workRootIn(const std::string& tempDir, bool) {
  return joinPath(tempDir, "norv-updater");
}

Status secureWorkRoot(const std::string&) {
  return {};
}

}  // namespace norv::platform
