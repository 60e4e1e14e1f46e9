#include <windows.h>

#include "platform/interrupt.h"

namespace norv::platform {
namespace {

// The console calls the handler on a thread of its own; an event is all it may touch.
HANDLE stopEvent = nullptr;

BOOL WINAPI onConsoleEvent(DWORD type) {
  switch (type) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
    case CTRL_CLOSE_EVENT:
    case CTRL_LOGOFF_EVENT:
    case CTRL_SHUTDOWN_EVENT:
      if (stopEvent) ::SetEvent(stopEvent);
      return TRUE;
    default:
      return FALSE;
  }
}

}  // namespace

struct InterruptWait::State {};

InterruptWait::InterruptWait() : state_(std::make_unique<State>()) {
  if (!stopEvent) stopEvent = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
  ::ResetEvent(stopEvent);
  ::SetConsoleCtrlHandler(onConsoleEvent, TRUE);
}

InterruptWait::~InterruptWait() {
  ::SetConsoleCtrlHandler(onConsoleEvent, FALSE);
}

void InterruptWait::wait() {
  ::WaitForSingleObject(stopEvent, INFINITE);
}

}  // namespace norv::platform
