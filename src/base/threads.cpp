#include "base/threads.h"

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
