#include <pthread.h>
#include <signal.h>

#include "platform/interrupt.h"

namespace norv::platform {

struct InterruptWait::State {
  sigset_t signals;
  sigset_t previous;
};

InterruptWait::InterruptWait() : state_(std::make_unique<State>()) {
  // Taken by sigwait instead of a handler: what follows a stop request (ending threads, closing
  // sockets) is nothing a signal handler may do.
  sigemptyset(&state_->signals);
  sigaddset(&state_->signals, SIGINT);
  sigaddset(&state_->signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &state_->signals, &state_->previous);
}

InterruptWait::~InterruptWait() {
  pthread_sigmask(SIG_SETMASK, &state_->previous, nullptr);
}

void InterruptWait::wait() {
  int received = 0;
  while (sigwait(&state_->signals, &received) != 0) {
  }
}

}  // namespace norv::platform
