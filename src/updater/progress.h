#pragma once
// What long work has done so far, so that an update of many gigabytes does not look hung: what is
// done of the total and how long the rest will take, in the console's progress style
// (platform::ProgressStyle):
// - on a terminal, one status line rewritten in place. It always erases itself before the next
//   ordinary line is printed, and it never wraps: a line that wrapped would leave its first rows
//   behind on the screen;
// - on a pipe or a file (a launcher's log), a plain line every few seconds, never a carriage return;
//   a stage shorter than that adds nothing to the output;
// - for a program, JSON objects (see Progress).
#include <chrono>
#include <cstdint>
#include <optional>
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

// The long stages of a run, as the JSON objects name them: "check" (are the files current),
// "scan" (chunks looked for in the installed files), "download", "rebuild" (files written).
enum class Phase { check, scan, download, rebuild };
[[nodiscard]] std::string_view phaseName(Phase phase);

// Where a stage stands. Which figures a stage counts: check, the files (done and total); scan, the
// bytes read and the chunks found (no totals); download, the bytes on the wire and the chunks (done
// and total); rebuild, the bytes written and the files put in place (done and total), and the file
// whose bytes came last. A total of 0 is not known.
struct Figures {
  Phase phase = Phase::download;
  std::uint64_t bytesDone = 0;
  std::uint64_t bytesTotal = 0;
  std::uint64_t filesDone = 0;
  std::uint64_t filesTotal = 0;
  std::uint64_t chunksDone = 0;
  std::uint64_t chunksTotal = 0;
  std::chrono::duration<double> elapsed{};
  std::string_view path;
  std::uint64_t fileInHand = 0;  // rebuild: the number (from 1) of the file whose bytes came last
};

// Shows the figures of the stages in the console's style. Not thread-safe: callers on several
// threads serialise their calls (as the prefetch and the rebuild do).
//
// The JSON style writes {"type":"progress","phase":...,"bytes_done":N,"bytes_total":N,
// "files_done":N,"files_total":N,"chunks_done":N,"chunks_total":N,"rate":N,"seconds_left":N,
// "path":"..."} at a stage's first figures, then at most twice a second, and its last figures when
// it ends (clear). Every object has every key; a figure the stage does not count, a total not known,
// a rate before the first second and a time left without a rate are null. rate is in bytes per
// second, seconds_left whole seconds (0 once the total is reached), path the file in hand (rebuild).
class Progress {
 public:
  explicit Progress(platform::Console& console);
  ~Progress() { clear(); }
  Progress(const Progress&) = delete;
  Progress& operator=(const Progress&) = delete;

  // Whether figures are shown at all: work that costs something only to show them can be skipped
  // when not. Every style shows them.
  [[nodiscard]] bool enabled() const { return true; }
  // Whether figures known only by asking now and then (files checked by other threads) are worth a
  // thread that asks: on a terminal and for a program, not for a log, whose lines come every few
  // seconds (a run with nothing to do would wait for the next question).
  [[nodiscard]] bool polled() const { return style_ != platform::ProgressStyle::plain; }
  [[nodiscard]] platform::ProgressStyle style() const { return style_; }
  // force: draw on a terminal now, write the JSON object now (a stage's last figures); the plain
  // lines keep their pace.
  void show(const Figures& figures, bool force = false);
  // Before an ordinary line, and when a stage ends: the terminal line is erased, the figures not yet
  // written as JSON are written.
  void clear();

 private:
  platform::Console& console_;
  const platform::ProgressStyle style_;
  ProgressLine line_;
  std::optional<Phase> phase_;
  std::chrono::steady_clock::time_point lastPlain_{};
  std::chrono::steady_clock::time_point lastRecord_{};
  std::optional<std::string> pending_;  // JSON: the latest figures not yet written
};

// The terminal's text for the figures (today's "Downloading chunks 3/10: ..." and the like).
[[nodiscard]] std::string lineText(const Figures& figures);
// A plain line for a log: "Downloading: 412.0 MiB of 2.00 GiB (20%), 38.1 MiB/s, 0:42 left";
// "Writing files: 1.2 GiB of 2.00 GiB (60%), 3 of 120 files, ..."; "Checking files: 120 of 4000".
[[nodiscard]] std::string plainText(const Figures& figures);
// The JSON object described at Progress, without a line end.
[[nodiscard]] std::string jsonText(const Figures& figures);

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
