#pragma once
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>

namespace norv::chunkstore {

// First-in first-out queue of fixed capacity between one producer and several consumers. push waits
// while the queue is full; pop waits while it is empty and open, and gives nothing once it is closed
// and drained.
template <class T>
class BoundedQueue {
 public:
  explicit BoundedQueue(std::size_t capacity) : capacity_(capacity) {}

  void push(T value) {
    std::unique_lock lock(mutex_);
    if (items_.size() >= capacity_) {
      ++waitingProducers_;
      notFull_.wait(lock, [&] { return items_.size() < capacity_; });
      --waitingProducers_;
    }
    items_.push_back(std::move(value));
    if (waitingConsumers_ > 0) notEmpty_.notify_one();
  }

  // Appends without waiting for room, for a consumer that hands work back: it must never wait on
  // the queue that it and its peers empty. The queue may then hold more than its capacity.
  void pushNoWait(T value) {
    std::lock_guard lock(mutex_);
    items_.push_back(std::move(value));
    if (waitingConsumers_ > 0) notEmpty_.notify_one();
  }

  std::optional<T> pop() {
    std::unique_lock lock(mutex_);
    if (items_.empty() && !closed_) {
      ++waitingConsumers_;
      notEmpty_.wait(lock, [&] { return !items_.empty() || closed_; });
      --waitingConsumers_;
    }
    if (items_.empty()) return std::nullopt;
    T value = std::move(items_.front());
    items_.pop_front();
    // A producer waiting on a full queue is woken once half of it is free, not for every item: one
    // wake-up then refills many places instead of a thread switch per item.
    if (waitingProducers_ > 0 && items_.size() <= capacity_ / 2) notFull_.notify_one();
    return value;
  }

  void close() {
    std::lock_guard lock(mutex_);
    closed_ = true;
    notEmpty_.notify_all();
  }

 private:
  std::size_t capacity_;
  std::mutex mutex_;
  std::condition_variable notEmpty_;
  std::condition_variable notFull_;
  std::deque<T> items_;
  bool closed_ = false;
  int waitingProducers_ = 0;
  int waitingConsumers_ = 0;
};

}  // namespace norv::chunkstore
