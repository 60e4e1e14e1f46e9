#pragma once
// Starting threads without an abort: the system may refuse a thread (a process or user limit, no
// memory for its stack), and std::thread reports that by throwing. Every place that starts a thread
// goes through a starter, so a refusal is an error value that the run reports like any failure, and
// tests can refuse threads on purpose.
#include <functional>
#include <thread>

#include "base/error.h"

namespace norv {

// Starts fn on a new thread, or reports why the system refused one. The thread is joined when the
// returned object is destroyed. Implementations are safe to call from several threads.
using ThreadStarter = std::function<Result<std::jthread>(std::function<void()> fn)>;

// The system's threads. Error: "cannot start a thread: <system description>".
[[nodiscard]] ThreadStarter systemThreadStarter();

}  // namespace norv
