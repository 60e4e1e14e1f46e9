#pragma once
// Starting threads without an abort: the system may refuse a thread (a process or user limit, no
// memory for its stack), and std::thread reports that by throwing. Every place that starts a thread
// goes through a starter, so a refusal is an error value that the run reports like any failure, and
// tests can refuse threads on purpose.
#include <chrono>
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

// The threads that work on what scales with the cores (hashing files, reading them): one per core
// the system reports, at least one.
[[nodiscard]] std::size_t coreCount();

// Calls task(i) once for every i below count, on up to 'threads' threads: the calling thread and
// helpers started with 'starter'. Each thread takes the next i not yet taken, so tasks start in
// the order of i (put the longest first to end together). With 'report' the calling thread calls it
// about every 'interval' while the helpers work, instead of taking tasks (one more helper is started
// in its place); without helpers it works and does not report. Returns when every task has run. A
// helper the system refuses is done without: the work is done all the same, and the refusal is the
// result. What a task throws ends the loop (tasks not yet taken are not run) and is thrown again on
// the calling thread once every helper has ended.
[[nodiscard]] Status parallelFor(const ThreadStarter& starter, std::size_t count, std::size_t threads,
                                 const std::function<void(std::size_t)>& task, const std::function<void()>& report = {},
                                 std::chrono::milliseconds interval = std::chrono::milliseconds(100));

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
