#pragma once
// State that a thread keeps between calls (an HTTP session with its open connections, a read
// buffer), owned by an object whose lifetime the program controls rather than by the thread.
// thread_local objects with destructors are not used for this: MinGW-w64's threads library runs
// their destructors from its thread-exit cleanup, at times after their storage is gone, which crashed
// the Windows build as a worker ended. Here a caller borrows an idle object (or gets a new one) and
// gives it back when done; the pool destroys every idle object with itself, so its owner decides
// when (after every thread that could borrow has been joined).
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

namespace norv {

template <class T>
class IdlePool {
 public:
  // Gives the object back to its pool when it goes; the object dies with it if the pool is at its
  // limit. Move-only; must not outlive the pool.
  class Lease {
   public:
    Lease() = default;
    Lease(IdlePool* pool, std::unique_ptr<T> item) : pool_(pool), item_(std::move(item)) {}
    Lease(Lease&& other) noexcept : pool_(std::exchange(other.pool_, nullptr)), item_(std::move(other.item_)) {}
    Lease& operator=(Lease&& other) noexcept {
      if (this != &other) {
        giveBack();
        pool_ = std::exchange(other.pool_, nullptr);
        item_ = std::move(other.item_);
      }
      return *this;
    }
    Lease(const Lease&) = delete;
    Lease& operator=(const Lease&) = delete;
    ~Lease() { giveBack(); }

    [[nodiscard]] T* get() const { return item_.get(); }
    T* operator->() const { return item_.get(); }
    T& operator*() const { return *item_; }
    explicit operator bool() const { return item_ != nullptr; }
    // Drops the object instead of giving it back (its state is not fit for another caller).
    void discard() { item_.reset(); }

   private:
    void giveBack() {
      if (pool_ && item_) pool_->put(std::move(item_));
      item_.reset();
    }
    IdlePool* pool_ = nullptr;
    std::unique_ptr<T> item_;
  };

  // maxIdle: how many idle objects are kept; more given back at once are destroyed.
  explicit IdlePool(std::size_t maxIdle = 64) : maxIdle_(maxIdle) {}
  IdlePool(const IdlePool&) = delete;
  IdlePool& operator=(const IdlePool&) = delete;

  // The object given back last (its connections or cache are the warmest), or make() when none is
  // idle. make() runs outside the lock and may return null, which the lease then holds.
  template <class Make>
  [[nodiscard]] Lease borrow(Make&& make) {
    {
      std::lock_guard lock(mutex_);
      if (!idle_.empty()) {
        std::unique_ptr<T> item = std::move(idle_.back());
        idle_.pop_back();
        return Lease(this, std::move(item));
      }
    }
    return Lease(this, std::forward<Make>(make)());
  }

  [[nodiscard]] std::size_t idleCount() const {
    std::lock_guard lock(mutex_);
    return idle_.size();
  }

 private:
  void put(std::unique_ptr<T> item) {
    std::unique_ptr<T> surplus;
    std::lock_guard lock(mutex_);
    if (idle_.size() < maxIdle_) {
      idle_.push_back(std::move(item));
    } else {
      surplus = std::move(item);  // destroyed after the lock is released (declared before it)
    }
  }

  mutable std::mutex mutex_;
  std::vector<std::unique_ptr<T>> idle_;
  std::size_t maxIdle_;
};

}  // namespace norv
