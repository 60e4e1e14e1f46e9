/*
 * Starts a child program with its three standard streams on pipes, then runs one poll loop that
 * feeds its input and collects both outputs. The loop ends when both outputs have ended, and only
 * then is the child waited for and its status turned into an exit code. Reading whichever output
 * is ready keeps the child from stalling on a full error pipe while its standard output is
 * awaited.
 */
#include "process_runner.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

namespace norv::test {

ProcessResult runProcess(const std::vector<std::string>& argv, const std::string& cwd,
                         const std::map<std::string, std::string>& env, const std::string& stdinText, bool closeStdin) {
  int in[2], out[2], err[2];
  // Close-on-exec: a program started from another thread at the same time must not inherit these
  // ends, or this program's input would never end and its output never be seen to end.
  if (pipe2(in, O_CLOEXEC) || pipe2(out, O_CLOEXEC) || pipe2(err, O_CLOEXEC)) return {};
  pid_t pid = fork();
  if (pid == 0) {
    // The copies made by dup2 lose the close-on-exec flag, so 0, 1 and 2 survive the exec.
    dup2(in[0], 0);
    dup2(out[1], 1);
    dup2(err[1], 2);
    for (int fd : {in[0], in[1], out[0], out[1], err[0], err[1]}) close(fd);
    if (!cwd.empty() && chdir(cwd.c_str()) != 0) _exit(126);
    for (const auto& [k, v] : env) setenv(k.c_str(), v.c_str(), 1);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    // No PATH search is made, so argv[0] must be a path; 127 is seen when the program cannot be
    // started.
    execv(args[0], args.data());
    _exit(127);
  }
  // While the parent held a write end of its own, the reads below would never see the end of
  // output.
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
        // With empty text and closeStdin false, a zero-byte write lands here: polling stops but
        // the pipe stays open.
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
  if (inOpen || !closeStdin) close(in[1]);
  int status = 0;
  waitpid(pid, &status, 0);
  // A child ended by signal 9 gives 137.
  r.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return r;
}

}  // namespace norv::test
