#include "base/rate_limit.h"

#include <gtest/gtest.h>

#include <vector>

namespace norv {
namespace {

using namespace std::chrono_literals;

// Callers that come at the same moment (the clock does not move while they wait, as for threads
// that take at once) are served one after the other at the cap; time in which nothing was taken
// gives no burst afterwards.
TEST(RateLimiter, CallersTakeTurnsAtTheCapAndIdleTimeIsNotSavedUp) {
  const auto t0 = RateLimiter::Clock::time_point{} + 1000s;
  auto now = t0;
  std::vector<double> wakes;  // seconds after t0
  RateLimiter limiter(
      1000, [&] { return now; },
      [&](RateLimiter::Clock::time_point t) { wakes.push_back(std::chrono::duration<double>(t - t0).count()); });
  (void)limiter.take(1000);
  (void)limiter.take(1000);
  (void)limiter.take(500);
  (void)limiter.take(0);  // nothing to pass: no wait
  now = t0 + 10s;
  (void)limiter.take(250);
  ASSERT_EQ(wakes.size(), 4u);
  EXPECT_DOUBLE_EQ(wakes[0], 1.0);
  EXPECT_DOUBLE_EQ(wakes[1], 2.0);
  EXPECT_DOUBLE_EQ(wakes[2], 2.5);
  EXPECT_DOUBLE_EQ(wakes[3], 10.25);
}

// A caller that comes after the bytes before it have passed waits only for its own; the wait it
// reports is what the clock says it took.
TEST(RateLimiter, ReportsTheTimeItWaited) {
  auto now = RateLimiter::Clock::time_point{} + 5s;
  RateLimiter limiter(
      2048, [&] { return now; }, [&](RateLimiter::Clock::time_point t) { now = t; });
  EXPECT_EQ(limiter.take(1024), 500ms);
  now += 3s;
  EXPECT_EQ(limiter.take(4096), 2s);
}

TEST(RateLimiter, RatesAsPeopleWriteThem) {
  struct Case {
    const char* text;
    std::optional<std::uint64_t> rate;
  };
  const Case cases[] = {
      {"2000000", 2000000},
      {"500K", 500 << 10},
      {"500k", 500 << 10},
      {"1.5M", 3 << 19},
      {"10MiB/s", 10 << 20},
      {"10MB", 10 << 20},
      {"1G", 1ull << 30},
      {"100B", 100},
      {"0", 0},
      {"0.1", 1},
      {"", std::nullopt},
      {"M", std::nullopt},
      {"10Mb", std::nullopt},  // bits
      {"10 M", std::nullopt},
      {"-5K", std::nullopt},
      {"1.2.3K", std::nullopt},
      {"5T", std::nullopt},
      {"99999999999G", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parseRate(c.text), c.rate) << c.text;
}

}  // namespace
}  // namespace norv
