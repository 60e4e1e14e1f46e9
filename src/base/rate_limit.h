#pragma once
// A cap on the bytes per second that pass, summed over every thread that takes from one limiter: a
// player who caps the updater's download leaves the rest of the link to the game or the household,
// however many downloads run at once.
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string_view>

namespace norv {

class RateLimiter {
 public:
  using Clock = std::chrono::steady_clock;
  using SleepUntil = std::function<void(Clock::time_point)>;

  // bytesPerSecond > 0. The clock and the sleep are the system's unless a test gives its own.
  explicit RateLimiter(std::uint64_t bytesPerSecond, std::function<Clock::time_point()> now = Clock::now,
                       SleepUntil sleepUntil = {});

  // Returns once 'bytes' more may pass, and how long that took. Bytes pass in the order their
  // callers came, each at the cap: with several threads taking at once, each waits its turn, so the
  // sum never runs ahead of the cap. Time in which nothing was taken is not saved up for a burst
  // later. Safe for concurrent use.
  std::chrono::nanoseconds take(std::uint64_t bytes);

  [[nodiscard]] std::uint64_t bytesPerSecond() const { return rate_; }

 private:
  const std::uint64_t rate_;
  std::function<Clock::time_point()> now_;
  SleepUntil sleepUntil_;
  std::mutex mutex_;
  // When the bytes taken so far have all passed at the cap.
  std::optional<Clock::time_point> due_;
};

// A rate as a person writes it: a number of bytes per second, whole or with a fraction, with an
// optional K, M or G (powers of 1024, either case, "KiB" and "KB" too, "B" alone for bytes) and an optional "/s":
// "500K", "1.5M", "10MiB/s", "2000000" (a lower-case b, bits, is refused). 0 means no cap. Nothing for any other text
// or a rate beyond 2^50 bytes per second.
[[nodiscard]] std::optional<std::uint64_t> parseRate(std::string_view text);

}  // namespace norv
