#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <ctime>

#include "platform/console.h"

namespace norv::platform {
namespace {

// A standard stream that is closed when the program starts would let the first file the updater
// opens take its number, and console lines would then land in that file. Each closed one is opened
// on /dev/null instead (open takes the lowest free number, which is the closed stream's).
void openClosedStandardStreams() {
  for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
    if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    int opened = ::open("/dev/null", fd == STDIN_FILENO ? O_RDONLY : O_WRONLY);
    if (opened >= 0 && opened != fd) ::close(opened);
  }
}

// Before main, so before anything opens a file.
[[maybe_unused]] const bool standardStreamsOpen = (openClosedStandardStreams(), true);

// write() to a pipe whose reader has gone raises SIGPIPE in the writing thread, which would end the
// process mid-update. The signal is blocked in this thread for the one call, and one that the call
// raised is taken back before the mask is restored; the call then fails with EPIPE. Any thread may
// write (progress is drawn from the download workers); the mask is per thread.
ssize_t writeWithoutSigpipe(const char* data, std::size_t size) {
  sigset_t pipeOnly, old;
  sigemptyset(&pipeOnly);
  sigaddset(&pipeOnly, SIGPIPE);
  if (::pthread_sigmask(SIG_BLOCK, &pipeOnly, &old) != 0) return ::write(STDOUT_FILENO, data, size);
  // One that was already pending (sent by someone else) is not ours to take.
  sigset_t pending;
  sigemptyset(&pending);
  bool pendingBefore = ::sigpending(&pending) == 0 && sigismember(&pending, SIGPIPE);
  ssize_t n = ::write(STDOUT_FILENO, data, size);
  int err = errno;
  if (n < 0 && err == EPIPE && !pendingBefore) {
    timespec none{};
    while (::sigtimedwait(&pipeOnly, nullptr, &none) < 0 && errno == EINTR) {
    }
  }
  ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
  errno = err;
  return n;
}

class PosixConsole final : public Console {
 public:
  void waitForLine() override {
    char c;
    for (;;) {
      ssize_t n = ::read(STDIN_FILENO, &c, 1);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0 || c == '\n') return;
    }
  }

  bool isTerminal() override { return ::isatty(STDOUT_FILENO) == 1; }

  std::size_t columns() override {
    winsize size{};
    if (::ioctl(STDOUT_FILENO, TIOCGWINSZ, &size) != 0) return 0;
    return size.ws_col;
  }

  // No dialog here, and nothing printed in its place.
  void messageBox(std::string_view, std::string_view, std::uint32_t) override {}

 protected:
  void emit(std::string_view text) override {
    if (gone_.load(std::memory_order_relaxed)) return;
    while (!text.empty()) {
      ssize_t n = writeWithoutSigpipe(text.data(), text.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        // Nowhere to write (the reader has gone, the stream is closed): the run goes on without it.
        if (n < 0 && (errno == EPIPE || errno == EBADF)) gone_.store(true, std::memory_order_relaxed);
        return;
      }
      text.remove_prefix(static_cast<std::size_t>(n));
    }
  }

 private:
  std::atomic<bool> gone_{false};
};

}  // namespace

Console& realConsole() {
  static PosixConsole console;
  return console;
}

}  // namespace norv::platform
