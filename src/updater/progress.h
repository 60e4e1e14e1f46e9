#pragma once
// One status line rewritten in place while long work runs, so an update of many gigabytes does not
// look hung. Drawn only on an interactive console; on a pipe or file nothing extra is written. It
// always erases itself before the next ordinary line is printed.
#include <chrono>
#include <cstdint>
#include <string>

#include "platform/console.h"

namespace norv::updater {

class ProgressLine {
 public:
  explicit ProgressLine(platform::Console& console);
  ~ProgressLine() { clear(); }

  [[nodiscard]] bool enabled() const { return enabled_; }
  // Redraws at most a few times a second unless forced.
  void show(const std::string& text, bool force = false);
  void clear();

 private:
  platform::Console& console_;
  bool enabled_;
  std::size_t shown_ = 0;
  std::chrono::steady_clock::time_point last_{};
};

[[nodiscard]] std::string formatBytes(std::uint64_t bytes);

}  // namespace norv::updater
