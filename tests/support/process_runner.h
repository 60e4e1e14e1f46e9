#pragma once
// Programs the tests run: started with the standard streams, working folder and environment a case
// sets up, or run to their end with standard output and standard error captured separately.
#include <sys/types.h>

#include <map>
#include <string>
#include <vector>

namespace norv::test {

// A started program's standard stream: one of the test's descriptors put in its place, the test's
// own stream (kInherit), or none at all (kClosed).
inline constexpr int kInherit = -2;
inline constexpr int kClosed = -1;
struct Streams {
  int in = kInherit;
  int out = kInherit;
  int err = kInherit;
};

// Starts argv[0] (a path, not looked up) with 'env' added to the test's environment, in 'cwd' when
// not empty; -1 when no process can be made. The descriptors stay the caller's to close; the
// program gets no other descriptor of the test that is close-on-exec. Between fork and exec only
// async-signal-safe calls are made (the test server's threads are running). A program that cannot
// be run ends with 127, a working folder it cannot enter with 126. defaultSigpipe: the program gets
// SIGPIPE as a shell starts it, not ignored as the test process (its HTTP server) has it, which a
// program would otherwise keep across exec.
[[nodiscard]] pid_t spawn(const std::vector<std::string>& argv, Streams streams, const std::string& cwd = {},
                          const std::map<std::string, std::string>& env = {}, bool defaultSigpipe = false);

// Waits for a program spawn() started: its exit code, or 128 + the signal that ended it, as a
// shell reports it; -1 for no program of ours.
int waitForExit(pid_t pid);

struct ProcessResult {
  int exitCode = -1;
  std::string out;
  std::string err;
};

// Runs a program to its end through pipes, writing stdinText to its standard input, which is then
// closed (left open until the end with closeStdin false).
ProcessResult runProcess(const std::vector<std::string>& argv, const std::string& cwd,
                         const std::map<std::string, std::string>& env, const std::string& stdinText,
                         bool closeStdin = true);

}  // namespace norv::test
