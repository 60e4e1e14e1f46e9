#pragma once
// Runs a program to its end with a working directory, extra environment, and given standard input;
// captures standard output and standard error separately.
#include <map>
#include <string>
#include <vector>

namespace norv::test {

struct ProcessResult {
  int exitCode = -1;
  std::string out;
  std::string err;
};

ProcessResult runProcess(const std::vector<std::string>& argv, const std::string& cwd,
                         const std::map<std::string, std::string>& env, const std::string& stdinText,
                         bool closeStdin = true);

}  // namespace norv::test
