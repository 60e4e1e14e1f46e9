#include "base/rate_limit.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <string>
#include <thread>

namespace norv {

RateLimiter::RateLimiter(std::uint64_t bytesPerSecond, std::function<Clock::time_point()> now, SleepUntil sleepUntil)
    : rate_(bytesPerSecond == 0 ? 1 : bytesPerSecond),
      now_(std::move(now)),
      sleepUntil_(sleepUntil ? std::move(sleepUntil)
                             : SleepUntil([](Clock::time_point t) { std::this_thread::sleep_until(t); })) {}

std::chrono::nanoseconds RateLimiter::take(std::uint64_t bytes) {
  if (bytes == 0) return {};
  const auto start = now_();
  Clock::time_point wake;
  {
    std::lock_guard lock(mutex_);
    // Idle time is not credited: the next bytes start at the cap from now.
    Clock::time_point from = due_ && *due_ > start ? *due_ : start;
    const auto span = std::chrono::duration_cast<Clock::duration>(
        std::chrono::duration<double>(static_cast<double>(bytes) / static_cast<double>(rate_)));
    due_ = from + span;
    wake = *due_;
  }
  if (wake <= start) return {};
  sleepUntil_(wake);
  return std::chrono::duration_cast<std::chrono::nanoseconds>(now_() - start);
}

std::optional<std::uint64_t> parseRate(std::string_view text) {
  std::size_t i = 0;
  std::string number;
  while (i < text.size() && (std::isdigit(static_cast<unsigned char>(text[i])) || text[i] == '.')) number += text[i++];
  if (number.empty() || number == "." || number.find('.') != number.rfind('.')) return std::nullopt;
  std::string_view unit = text.substr(i);
  if (unit.ends_with("/s")) unit.remove_suffix(2);
  double scale = 1;
  if (!unit.empty() && unit != "B") {
    switch (unit.front()) {
      case 'k':
      case 'K':
        scale = 1024.0;
        break;
      case 'm':
      case 'M':
        scale = 1024.0 * 1024;
        break;
      case 'g':
      case 'G':
        scale = 1024.0 * 1024 * 1024;
        break;
      default:
        return std::nullopt;
    }
    // Bytes only: a lower-case b would read as bits.
    if (std::string_view rest = unit.substr(1); !(rest.empty() || rest == "B" || rest == "iB")) return std::nullopt;
  }
  const double value = std::stod(number) * scale;
  if (!std::isfinite(value) || value >= std::ldexp(1.0, 50)) return std::nullopt;
  // A cap that rounds to nothing is still a cap.
  return value > 0 ? std::max<std::uint64_t>(1, static_cast<std::uint64_t>(std::llround(value))) : 0;
}

}  // namespace norv
