#pragma once
// Starting threads without an abort: the system may refuse a thread (a process or user limit, no
// memory for its stack), and std::thread reports that by throwing. Every place that starts a thread
// goes through a starter, so a refusal is an error value that the run reports like any failure, and
// tests can refuse threads on purpose.
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "base/error.h"

namespace norv {

// Starts fn on a new thread, or reports why the system refused one. The thread is joined when the
// returned object is destroyed. Implementations are safe to call from several threads.
using ThreadStarter = std::function<Result<std::jthread>(std::function<void()> fn)>;

// The system's threads. Error: "cannot start a thread: <system description>".
[[nodiscard]] ThreadStarter systemThreadStarter();

// Runs tasks on a few threads while the caller goes on producing them. At most 'budget' of the tasks'
// costs (their bytes, say) are in hand at once: submit waits for room, so what the tasks hold stays
// bounded whatever the producer's pace (a task costing more than the budget runs alone). The first
// error a task returns is kept and the tasks after it are dropped unrun. With no thread (0, or none
// the system would start) every task runs in submit, on the caller's thread.
class WorkPool {
 public:
  WorkPool(std::size_t threads, std::uint64_t budget, const ThreadStarter& starter = systemThreadStarter());
  ~WorkPool();  // waits for the tasks in hand
  WorkPool(const WorkPool&) = delete;
  WorkPool& operator=(const WorkPool&) = delete;

  void submit(std::uint64_t cost, std::function<Status()> task);
  // Waits until every task submitted has run (or been dropped); the first error, or none.
  [[nodiscard]] Status wait();

 private:
  void work();

  std::uint64_t budget_;
  std::mutex mutex_;
  std::condition_variable work_;  // a task is queued, or the pool stops
  std::condition_variable room_;  // a task ended: room in the budget, or all done
  std::deque<std::pair<std::uint64_t, std::function<Status()>>> queue_;
  std::uint64_t inHand_ = 0;  // costs queued or running
  std::size_t running_ = 0;
  bool stopping_ = false;
  std::optional<Error> firstError_;
  std::vector<std::jthread> threads_;
};

}  // namespace norv
