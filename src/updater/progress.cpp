#include "updater/progress.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <utility>

#include "base/unicode.h"
#include "updater/json_text.h"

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

ProgressLine::ProgressLine(platform::Console& console)
    : console_(console), enabled_(console.progressStyle() == platform::ProgressStyle::line) {}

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

namespace {

using Clock = std::chrono::steady_clock;

// A log gets a line this often while a stage lasts; a program, an object at most this often.
constexpr auto kPlainInterval = std::chrono::seconds(3);
constexpr auto kRecordInterval = std::chrono::milliseconds(500);

// Bytes a second once a second has passed and something was done.
std::optional<double> rateOf(std::uint64_t done, std::chrono::duration<double> elapsed) {
  if (elapsed.count() < 1.0 || done == 0) return std::nullopt;
  return static_cast<double>(done) / elapsed.count();
}

// Whole seconds left: 0 once the total is reached, nothing without a total, a rate, or a sensible
// estimate.
std::optional<std::uint64_t> secondsLeft(std::uint64_t done, std::uint64_t total, std::optional<double> rate) {
  if (total == 0) return std::nullopt;
  if (done >= total) return 0;
  if (!rate) return std::nullopt;
  const double left = std::ceil(static_cast<double>(total - done) / *rate);
  if (left >= kLongestEstimate) return std::nullopt;
  return static_cast<std::uint64_t>(left);
}

std::string percentOf(std::uint64_t done, std::uint64_t total) {
  const auto percent = static_cast<unsigned>(
      std::min<double>(100.0, std::floor(100.0 * static_cast<double>(done) / static_cast<double>(total))));
  return " (" + std::to_string(percent) + "%)";
}

}  // namespace

std::string_view phaseName(Phase phase) {
  switch (phase) {
    case Phase::check:
      return "check";
    case Phase::scan:
      return "scan";
    case Phase::download:
      return "download";
    case Phase::rebuild:
      return "rebuild";
  }
  return "download";
}

std::string lineText(const Figures& f) {
  switch (f.phase) {
    case Phase::check:
      return "Checking files " + std::to_string(f.filesDone) + "/" + std::to_string(f.filesTotal);
    case Phase::scan:
      return "Looking for chunks in the installed files: " + formatBytes(f.bytesDone) + " read, " +
             std::to_string(f.chunksDone) + " found";
    case Phase::download:
      return progressText("Downloading chunks " + std::to_string(f.chunksDone) + "/" + std::to_string(f.chunksTotal),
                          {f.bytesDone, f.bytesTotal, f.elapsed});
    case Phase::rebuild:
      return progressText("Rebuilding " + std::to_string(f.fileInHand) + "/" + std::to_string(f.filesTotal),
                          {f.bytesDone, f.bytesTotal, f.elapsed}, f.path);
  }
  return {};
}

std::string plainText(const Figures& f) {
  if (f.phase == Phase::check) {
    return "Checking files: " + std::to_string(f.filesDone) + " of " + std::to_string(f.filesTotal);
  }
  if (f.phase == Phase::scan) return lineText(f);
  const std::uint64_t done = f.bytesTotal > 0 ? std::min(f.bytesDone, f.bytesTotal) : f.bytesDone;
  std::string text = f.phase == Phase::download ? "Downloading: " : "Writing files: ";
  text += formatBytes(done);
  if (f.bytesTotal > 0) text += " of " + formatBytes(f.bytesTotal) + percentOf(done, f.bytesTotal);
  if (f.phase == Phase::rebuild)
    text += ", " + std::to_string(f.filesDone) + " of " + std::to_string(f.filesTotal) + " files";
  const auto rate = rateOf(done, f.elapsed);
  if (rate) {
    text += ", " + formatBytes(static_cast<std::uint64_t>(*rate)) + "/s";
    if (auto left = secondsLeft(done, f.bytesTotal, rate); left && *left > 0)
      text += ", " + formatDuration(*left) + " left";
  }
  return text;
}

std::string jsonText(const Figures& f) {
  using Count = std::optional<std::uint64_t>;
  const bool bytes = f.phase != Phase::check;
  const bool bytesTotal = bytes && f.phase != Phase::scan && f.bytesTotal > 0;
  const bool files = f.phase == Phase::check || f.phase == Phase::rebuild;
  const bool chunks = f.phase == Phase::scan || f.phase == Phase::download;
  const bool chunksTotal = f.phase == Phase::download;
  const std::uint64_t done = bytesTotal ? std::min(f.bytesDone, f.bytesTotal) : f.bytesDone;
  const auto rate = bytes ? rateOf(done, f.elapsed) : std::nullopt;
  JsonObject o;
  o.add("type", "progress").add("phase", phaseName(f.phase));
  o.add("bytes_done", bytes ? Count(done) : Count());
  o.add("bytes_total", bytesTotal ? Count(f.bytesTotal) : Count());
  o.add("files_done", files ? Count(f.filesDone) : Count());
  o.add("files_total", files ? Count(f.filesTotal) : Count());
  o.add("chunks_done", chunks ? Count(f.chunksDone) : Count());
  o.add("chunks_total", chunksTotal ? Count(f.chunksTotal) : Count());
  o.add("rate", rate ? Count(static_cast<std::uint64_t>(*rate)) : Count());
  o.add("seconds_left", bytesTotal ? secondsLeft(done, f.bytesTotal, rate) : Count());
  if (f.phase == Phase::rebuild && !f.path.empty()) {
    o.add("path", f.path);
  } else {
    o.addNull("path");
  }
  return o.text();
}

Progress::Progress(platform::Console& console) : console_(console), style_(console.progressStyle()), line_(console) {}

void Progress::show(const Figures& figures, bool force) {
  const bool newPhase = !phase_ || *phase_ != figures.phase;
  const auto now = Clock::now();
  switch (style_) {
    case platform::ProgressStyle::line:
      line_.show(lineText(figures), force);
      break;
    case platform::ProgressStyle::plain:
      // A stage's pace starts with it (its figures say since when); the first line comes once it has
      // lasted the interval.
      if (newPhase) lastPlain_ = now - std::chrono::duration_cast<Clock::duration>(figures.elapsed);
      if (now - lastPlain_ >= kPlainInterval) {
        lastPlain_ = now;
        console_.write(plainText(figures) + "\n");
      }
      break;
    case platform::ProgressStyle::json:
      if (newPhase && pending_) console_.writeRecord(*std::exchange(pending_, std::nullopt));
      if (newPhase || force || now - lastRecord_ >= kRecordInterval) {
        lastRecord_ = now;
        pending_.reset();
        console_.writeRecord(jsonText(figures));
      } else {
        pending_ = jsonText(figures);
      }
      break;
  }
  phase_ = figures.phase;
}

void Progress::clear() {
  line_.clear();
  if (pending_) {
    lastRecord_ = Clock::now();
    console_.writeRecord(*std::exchange(pending_, std::nullopt));
  }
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
