#pragma once
// One status line rewritten in place while long work runs, so an update of many gigabytes does not
// look hung: what is done of the total and how long the rest will take. Drawn only on an interactive
// console; on a pipe or file nothing extra is written. It always erases itself before the next
// ordinary line is printed, and it never wraps: a line that wrapped would leave its first rows
// behind on the screen.
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/units.h"
#include "platform/console.h"

namespace norv::updater {

class ProgressLine {
 public:
  explicit ProgressLine(platform::Console& console);
  ~ProgressLine() { clear(); }
  ProgressLine(const ProgressLine&) = delete;
  ProgressLine& operator=(const ProgressLine&) = delete;

  [[nodiscard]] bool enabled() const { return enabled_; }
  // Draws the text over the line shown before, fitted to the terminal's width as it is now (see
  // fitToTerminal). Redraws at most a few times a second unless forced. Not thread-safe: callers on
  // several threads serialise their calls.
  void show(std::string_view text, bool force = false);
  // Erases the line, leaving the cursor at its start for an ordinary line.
  void clear();

 private:
  platform::Console& console_;
  bool enabled_;
  std::size_t shownColumns_ = 0;
  std::chrono::steady_clock::time_point last_{};
};

// What a long stage measured in bytes has done so far.
struct ByteFigures {
  std::uint64_t done = 0;
  std::uint64_t total = 0;  // 0: not known
  std::chrono::duration<double> elapsed{};
};

// "<label>: <done> of <total>, <rate>, <time> left" and then ", <detail>" when a detail is given.
// The done figure never exceeds the total (a stage that starts a part over, or a manifest whose
// sizes are short, would otherwise show more done than there is). Rate and time left appear once a
// second has passed and something was done; the time left only while the total is known and not
// reached. Without a total: "<label>: <done>, <rate>".
[[nodiscard]] std::string progressText(std::string_view label, const ByteFigures& figures,
                                       std::string_view detail = {});

// The text as the progress line draws it in a terminal of the given width in columns (0: unknown,
// taken as 80): control characters escaped, and cut, ending in "...", to stay clear of the last
// column (a console that wraps as soon as the last column is written would leave a stale row).
// Columns are counted, not bytes: a wide CJK character takes two, a combining mark none.
[[nodiscard]] std::string fitToTerminal(std::string_view text, std::size_t columns);

// Whole seconds as "0:05", "12:34" or "1:02:03".
[[nodiscard]] std::string formatDuration(std::uint64_t seconds);

}  // namespace norv::updater
