#include "base/threads.h"

#include <algorithm>
#include <atomic>
#include <exception>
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

std::size_t coreCount() {
  const unsigned n = std::thread::hardware_concurrency();
  return n == 0 ? 1 : n;
}

Status parallelFor(const ThreadStarter& starter, std::size_t count, std::size_t threads,
                   const std::function<void(std::size_t)>& task, const std::function<void()>& report,
                   std::chrono::milliseconds interval) {
  if (count == 0) return {};
  std::atomic<std::size_t> next{0};
  std::atomic<std::size_t> working{0};
  std::mutex mutex;  // thrown
  std::exception_ptr thrown;
  auto work = [&] {
    try {
      for (std::size_t i; (i = next.fetch_add(1)) < count;) task(i);
    } catch (...) {
      next.store(count);
      std::lock_guard lock(mutex);
      if (!thrown) thrown = std::current_exception();
    }
    working.fetch_sub(1);
  };
  threads = std::clamp<std::size_t>(threads, 1, count);
  const std::size_t helpers = threads - 1 + (report && threads > 1 ? 1 : 0);
  Status result;
  std::vector<std::jthread> pool;
  pool.reserve(helpers);
  for (std::size_t t = 0; t < helpers; ++t) {
    working.fetch_add(1);
    auto started = starter(work);
    if (!started) {
      working.fetch_sub(1);
      result = fail(started.error());
      break;
    }
    pool.push_back(std::move(*started));
  }
  if (report && !pool.empty()) {
    while (working.load() > 0) {
      report();
      std::this_thread::sleep_for(interval);
    }
  } else {
    working.fetch_add(1);
    work();
  }
  pool.clear();  // joins
  if (thrown) std::rethrow_exception(thrown);
  return result;
}

WorkPool::WorkPool(std::size_t threads, std::uint64_t budget, const ThreadStarter& starter) : budget_(budget) {
  for (std::size_t i = 0; i < threads; ++i) {
    auto t = starter([this] { work(); });
    if (!t) break;  // fewer threads, or none: the work is done all the same
    threads_.push_back(std::move(*t));
  }
}

WorkPool::~WorkPool() {
  (void)wait();
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  work_.notify_all();
  threads_.clear();  // joins
}

void WorkPool::submit(std::uint64_t cost, std::function<Status()> task) {
  if (threads_.empty()) {
    if (firstError_) return;
    if (auto s = task(); !s) firstError_ = s.error();
    return;
  }
  std::unique_lock lock(mutex_);
  room_.wait(lock, [&] { return inHand_ == 0 || inHand_ + cost <= budget_; });
  inHand_ += cost;
  queue_.emplace_back(cost, std::move(task));
  lock.unlock();
  work_.notify_one();
}

Status WorkPool::wait() {
  std::unique_lock lock(mutex_);
  room_.wait(lock, [&] { return queue_.empty() && running_ == 0; });
  if (firstError_) return fail(*firstError_);
  return {};
}

void WorkPool::work() {
  std::unique_lock lock(mutex_);
  for (;;) {
    work_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
    if (queue_.empty()) return;
    auto [cost, task] = std::move(queue_.front());
    queue_.pop_front();
    ++running_;
    const bool drop = firstError_.has_value();
    lock.unlock();
    Status s;
    try {
      if (!drop) s = task();
    } catch (const std::exception& e) {  // an allocation that failed: the work's error, not an abort
      s = fail(e.what());
    }
    task = nullptr;  // what it holds goes before its cost is given back
    lock.lock();
    if (!s && !firstError_) firstError_ = s.error();
    --running_;
    inHand_ -= cost;
    room_.notify_all();
  }
}

}  // namespace norv
