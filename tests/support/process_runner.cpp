/*
 * Starts programs with fork and execve and collects what they print. spawn prepares argument and
 * environment arrays, then the child only rearranges descriptors, changes folder and executes.
 * runProcess puts three pipes around spawn, serves them from one poll loop until both outputs have
 * ended, and only then reaps the child with waitForExit.
 */
#include "process_runner.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstring>

extern char** environ;

namespace norv::test {

pid_t spawn(const std::vector<std::string>& argv, Streams streams, const std::string& cwd,
            const std::map<std::string, std::string>& env, bool defaultSigpipe) {
  if (argv.empty()) return -1;
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  // The environment is made here: setenv in the child could meet a lock another thread held at the
  // fork.
  std::vector<std::string> vars;
  // Inherited variables that env replaces are left out, so the program does not see the old value
  // beside the new one.
  for (char** e = environ; *e != nullptr; ++e) {
    const char* eq = std::strchr(*e, '=');
    if (eq == nullptr || !env.contains(std::string(*e, static_cast<std::size_t>(eq - *e)))) vars.emplace_back(*e);
  }
  for (const auto& [k, v] : env) vars.push_back(k + "=" + v);
  std::vector<char*> envp;
  for (auto& v : vars) envp.push_back(v.data());
  envp.push_back(nullptr);
  pid_t pid = fork();
  if (pid == 0) {
    if (defaultSigpipe) signal(SIGPIPE, SIG_DFL);
    const int fds[] = {streams.in, streams.out, streams.err};
    // Filled in the order 0, 1, 2, so a later stream may refer to an earlier one: err = 1 follows
    // the new standard output. The copy dup2 makes is not close-on-exec, which lets a pipe end
    // survive execve under its new number.
    for (int target = 0; target < 3; ++target) {
      if (fds[target] == kClosed) {
        close(target);
      } else if (fds[target] != kInherit && dup2(fds[target], target) < 0) {
        _exit(127);
      }
    }
    if (!cwd.empty() && chdir(cwd.c_str()) != 0) _exit(126);
    execve(args[0], args.data(), envp.data());
    _exit(127);
  }
  return pid;
}

int waitForExit(pid_t pid) {
  int status = 0;
  if (pid <= 0 || waitpid(pid, &status, 0) != pid) return -1;
  // A program killed by SIGKILL (9) gives 137.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

ProcessResult runProcess(const std::vector<std::string>& argv, const std::string& cwd,
                         const std::map<std::string, std::string>& env, const std::string& stdinText, bool closeStdin) {
  int in[2], out[2], err[2];
  // Close-on-exec: a program started from another thread at the same time must not inherit these
  // ends, or this program's input would never end and its output never be seen to end.
  if (pipe2(in, O_CLOEXEC) || pipe2(out, O_CLOEXEC) || pipe2(err, O_CLOEXEC)) return {};
  pid_t pid = spawn(argv, {in[0], out[1], err[1]}, cwd, env);
  // The child's ends must be closed here: reading an output reports its end only once no process
  // holds the write end. If fork failed, both outputs therefore end at once and the exit code
  // stays -1.
  close(in[0]);
  close(out[1]);
  close(err[1]);
  std::size_t written = 0;
  bool inOpen = true;
  if (stdinText.empty() && closeStdin) {
    close(in[1]);
    inOpen = false;
  }
  ProcessResult r;
  bool outOpen = true, errOpen = true;
  // Both outputs are read as they fill; taking one to its end first could leave the program
  // blocked on the other's full pipe.
  while (outOpen || errOpen) {
    std::vector<pollfd> fds;
    if (outOpen) fds.push_back({out[0], POLLIN, 0});
    if (errOpen) fds.push_back({err[0], POLLIN, 0});
    if (inOpen) fds.push_back({in[1], POLLOUT, 0});
    if (poll(fds.data(), fds.size(), -1) < 0) break;
    for (auto& p : fds) {
      if (!p.revents) continue;
      if (p.fd == in[1]) {
        ssize_t n = write(in[1], stdinText.data() + written, stdinText.size() - written);
        if (n > 0) written += static_cast<std::size_t>(n);
        if (n <= 0 || written == stdinText.size()) {
          if (closeStdin) close(in[1]);
          inOpen = false;
        }
        continue;
      }
      char buf[65536];
      ssize_t n = read(p.fd, buf, sizeof buf);
      std::string& target = p.fd == out[0] ? r.out : r.err;
      if (n > 0) {
        target.append(buf, static_cast<std::size_t>(n));
      } else {
        (p.fd == out[0] ? outOpen : errOpen) = false;
      }
    }
  }
  close(out[0]);
  close(err[0]);
  // Closes the end exactly once: the loop has already done so when closeStdin is true and inOpen
  // is false. It comes before the wait, as a program still reading its input might otherwise not
  // exit.
  if (inOpen || !closeStdin) close(in[1]);
  r.exitCode = waitForExit(pid);
  return r;
}

}  // namespace norv::test
