#include "base/idle_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace norv {
namespace {

// Counts the objects alive, so that a test sees when the pool destroys them.
struct Counted {
  static inline std::atomic<int> alive{0};
  int id;
  std::atomic<bool> busy{false};
  explicit Counted(int i) : id(i) { ++alive; }
  ~Counted() { --alive; }
};

TEST(IdlePool, ObjectsOutliveTheirBorrowersAndDieWithThePool) {
  Counted::alive = 0;
  int made = 0;
  auto make = [&] { return std::make_unique<Counted>(made++); };
  {
    IdlePool<Counted> pool(2);
    {
      auto a = pool.borrow(make);
      auto b = pool.borrow(make);
      auto c = pool.borrow(make);
      EXPECT_EQ(Counted::alive, 3);
      EXPECT_NE(a->id, b->id);
    }
    // Three came back (c, b, a); two are kept, the one beyond the limit is gone.
    EXPECT_EQ(pool.idleCount(), 2u);
    EXPECT_EQ(Counted::alive, 2);
    {
      // The kept object given back last (b) comes first, and nothing new is made while one is idle.
      auto again = pool.borrow(make);
      EXPECT_EQ(again->id, 1);
      EXPECT_EQ(made, 3);
      // A discarded object is not given back.
      again.discard();
    }
    EXPECT_EQ(pool.idleCount(), 1u);
    EXPECT_EQ(Counted::alive, 1);
    // A lease moved keeps one object; the moved-from one gives nothing back.
    auto first = pool.borrow(make);
    auto second = std::move(first);
    EXPECT_FALSE(first);
    EXPECT_TRUE(second);
  }
  EXPECT_EQ(Counted::alive, 0);
}

TEST(IdlePool, ThreadsThatEndLeaveTheirObjectsToTheNextOnes) {
  Counted::alive = 0;
  std::atomic<int> made{0};
  IdlePool<Counted> pool;
  std::atomic<int> shared{0};
  // Generation after generation of workers, each borrowing several times: no two workers hold one
  // object at once, and the objects of ended workers serve the next generation.
  for (int generation = 0; generation < 20; ++generation) {
    std::vector<std::thread> workers;
    for (int w = 0; w < 4; ++w) {
      workers.emplace_back([&] {
        for (int i = 0; i < 10; ++i) {
          auto lease = pool.borrow([&] { return std::make_unique<Counted>(made++); });
          if (lease->busy.exchange(true)) ++shared;
          std::this_thread::yield();
          lease->busy = false;
        }
      });
    }
    for (auto& w : workers) w.join();
  }
  EXPECT_EQ(shared, 0);
  EXPECT_LE(made, 4);
  EXPECT_EQ(static_cast<int>(pool.idleCount()), made.load());
  EXPECT_EQ(Counted::alive, made.load());
}

}  // namespace
}  // namespace norv
