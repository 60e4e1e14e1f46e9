/*
 * Both helpers print to standard error and return the exit code, so a command's run can report and
 * end in one return statement.
 */
#include "tools/release/command.h"

#include <iostream>

namespace norv::releasetool::cli {

int reportError(const Error& e) {
  std::cerr << kProgram << ": " << e.message << "\n";
  return 1;
}

int reportUsage(const std::string& command, const std::string& message) {
  // For "prune" this gives "norv-release prune"; an empty command adds no trailing space.
  const std::string prefix = std::string(kProgram) + (command.empty() ? "" : " " + command);
  std::cerr << prefix << ": " << message << "\nRun '" << prefix << " --help' for the options.\n";
  return kUsageExit;
}

}  // namespace norv::releasetool::cli
