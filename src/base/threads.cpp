/*
 * Turns the std::system_error thrown when a std::jthread cannot start into an error value for the
 * caller.
 */
#include "base/threads.h"

#include <system_error>

namespace norv {

ThreadStarter systemThreadStarter() {
  return [](std::function<void()> fn) -> Result<std::jthread> {
    try {
      return std::jthread(std::move(fn));
    } catch (const std::system_error& e) {
      return fail("cannot start a thread: " + e.code().message());
    }
  };
}

}  // namespace norv
