#include <unistd.h>

#include <cerrno>

#include "platform/console.h"

namespace norv::platform {
namespace {

class PosixConsole final : public Console {
 public:
  void write(std::string_view text) override {
    while (!text.empty()) {
      ssize_t n = ::write(STDOUT_FILENO, text.data(), text.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;  // nowhere to write: the run goes on, as a closed console would let it
      text.remove_prefix(static_cast<std::size_t>(n));
    }
  }

  void waitForLine() override {
    char c;
    for (;;) {
      ssize_t n = ::read(STDIN_FILENO, &c, 1);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0 || c == '\n') return;
    }
  }

  bool isTerminal() override { return ::isatty(STDOUT_FILENO) == 1; }

  // No dialog here, and nothing printed in its place.
  void messageBox(std::string_view, std::string_view, std::uint32_t) override {}
};

}  // namespace

Console& realConsole() {
  static PosixConsole console;
  return console;
}

}  // namespace norv::platform
