/*
 * Keeps a single console line up to date while work goes on. The byte figures become a text, which
 * is escaped and cut to the terminal's width and then written over the line before it. The width
 * of the last line drawn is remembered between calls, so that a shorter text or a clear can blank
 * out what it left.
 */
#include "updater/progress.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "base/unicode.h"

namespace norv::updater {

namespace {

constexpr std::size_t kAssumedColumns = 80;
// Beyond this the estimate says nothing useful.
constexpr double kLongestEstimate = 100.0 * 3600;

// Columns the line may take: all but the last (see fitToTerminal).
std::size_t usableColumns(std::size_t columns) {
  // Zero must be replaced before the subtraction, which would otherwise wrap round to a huge
  // width; 0 gives 79, 1 gives 0.
  return (columns == 0 ? kAssumedColumns : columns) - 1;
}

}  // namespace

ProgressLine::ProgressLine(platform::Console& console) : console_(console), enabled_(console.isTerminal()) {}

void ProgressLine::show(std::string_view text, bool force) {
  if (!enabled_) return;
  auto now = std::chrono::steady_clock::now();
  // A text that comes too soon is dropped, not kept for later, so one that must appear needs
  // force.
  if (!force && now - last_ < std::chrono::milliseconds(150)) return;
  last_ = now;
  const std::size_t width = console_.columns();
  std::string line = fitToTerminal(text, width);
  const std::size_t columns = columnWidth(line);
  // Blanks over what is left of a longer line shown before, within the width as it is now.
  const std::size_t covered = std::min(shownColumns_, usableColumns(width));
  // After a line of 40 columns, a text of 25 gets 15 blanks.
  if (columns < covered) line.append(covered - columns, ' ');
  console_.overwriteLine(line);
  shownColumns_ = columns;
}

void ProgressLine::clear() {
  if (!enabled_ || shownColumns_ == 0) return;
  console_.overwriteLine(std::string(std::min(shownColumns_, usableColumns(console_.columns())), ' '));
  console_.overwriteLine("");
  shownColumns_ = 0;
}

std::string progressText(std::string_view label, const ByteFigures& figures, std::string_view detail) {
  const bool knownTotal = figures.total > 0;
  // The cap also keeps total - done below from wrapping.
  const std::uint64_t done = knownTotal ? std::min(figures.done, figures.total) : figures.done;
  std::string text(label);
  text += ": ";
  text += formatBytes(done);
  if (knownTotal) text += " of " + formatBytes(figures.total);
  const double seconds = figures.elapsed.count();
  // With done above zero the rate is too, so the division below is sound: 30 of 90 bytes in 10
  // seconds is 3 a second, "0:20 left".
  if (seconds >= 1.0 && done > 0) {
    const double rate = static_cast<double>(done) / seconds;
    text += ", " + formatBytes(static_cast<std::uint64_t>(rate)) + "/s";
    if (knownTotal && done < figures.total) {
      double left = std::ceil(static_cast<double>(figures.total - done) / rate);
      if (left < kLongestEstimate) text += ", " + formatDuration(static_cast<std::uint64_t>(left)) + " left";
    }
  }
  if (!detail.empty()) {
    text += ", ";
    text += detail;
  }
  return text;
}

std::string fitToTerminal(std::string_view text, std::size_t columns) {
  const std::size_t limit = usableColumns(columns);
  // Escaped before it is measured, since escapes can change the width.
  std::string safe = escapeControls(text);
  if (columnWidth(safe) <= limit) return safe;
  constexpr std::string_view kCut = "...";
  if (limit <= kCut.size()) return std::string(cutToColumns(safe, limit));
  std::string out(cutToColumns(safe, limit - kCut.size()));
  out += kCut;
  return out;
}

std::string formatDuration(std::uint64_t seconds) {
  char buf[32];
  const auto h = static_cast<unsigned long long>(seconds / 3600);
  const auto m = static_cast<unsigned>((seconds / 60) % 60);
  const auto s = static_cast<unsigned>(seconds % 60);
  // 65 gives "1:05", 3725 gives "1:02:05".
  if (h > 0) {
    std::snprintf(buf, sizeof buf, "%llu:%02u:%02u", h, m, s);
  } else {
    std::snprintf(buf, sizeof buf, "%u:%02u", m, s);
  }
  return buf;
}

}  // namespace norv::updater
