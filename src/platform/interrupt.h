#pragma once
// Waiting for the user to stop a foreground program: Ctrl+C or a termination request (SIGINT and
// SIGTERM on POSIX; the console's Ctrl+C, Ctrl+Break and close events on Windows).
#include <memory>

namespace norv::platform {

class InterruptWait {
 public:
  // Construct on the main thread before any other thread starts: on POSIX the signals are blocked
  // here so that threads started later inherit the mask and only wait() receives them.
  InterruptWait();
  ~InterruptWait();
  InterruptWait(const InterruptWait&) = delete;
  InterruptWait& operator=(const InterruptWait&) = delete;

  // Blocks until a stop is requested.
  void wait();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace norv::platform
