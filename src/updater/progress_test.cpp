/*
 * Pins down the exact text that update progress produces: the redrawn terminal line, plain lines
 * for a log and JSON objects for a program. Tables of figures go through the pure formatting
 * functions first, so the rules for rate, time left and truncation are checked without a console.
 * ProgressLine and Progress then write to recording consoles, whose collected output is compared
 * byte for byte. Those later tests build on the formatters: the last one takes its expected lines
 * from jsonText, whose own content is checked just before it.
 */
#include "updater/progress.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "base/unicode.h"
#include "test_env.h"
#include "updater/launch.h"

namespace norv::updater {
namespace {

using namespace std::chrono_literals;
// The 64-bit type matters: 4096 * MiB is 2^32, which would overflow a 32-bit product.
constexpr std::uint64_t MiB = 1 << 20;

// The rate is bytes done over elapsed time, and the time left is the remaining bytes over that
// rate. In the hours case 1 MiB in 10 s leaves 4095 MiB at 0.1 MiB/s, which is 40950 s or
// 11:22:30. Done is capped at the total before the rate is taken: 2048 MiB of 1024 in 8 s gives
// 128 MiB/s, not 256.
TEST(Progress, TextShowsDoneOfTotalRateAndTimeLeft) {
  struct Case {
    const char* name;
    // Filled by position in the rows below: bytes done, bytes total, elapsed time. A total of 0
    // means it is unknown, which drops both the "of" part and the time left.
    ByteFigures figures;
    std::string_view detail;
    std::string expected;
  };
  const Case cases[] = {
      {"under way", {5 * MiB, 10 * MiB, 2s}, "", "Downloading chunks 3/10: 5.0 MiB of 10.0 MiB, 2.5 MiB/s, 0:02 left"},
      {"first second: no rate yet", {5 * MiB, 10 * MiB, 500ms}, "", "Downloading chunks 3/10: 5.0 MiB of 10.0 MiB"},
      {"nothing done yet", {0, 10 * MiB, 3s}, "", "Downloading chunks 3/10: 0 B of 10.0 MiB"},
      {"done: no time left shown",
       {10 * MiB, 10 * MiB, 4s},
       "",
       "Downloading chunks 3/10: 10.0 MiB of 10.0 MiB, 2.5 MiB/s"},
      // A part started over, or a manifest whose sizes are short: never more done than the total.
      {"more done than the total",
       {2048 * MiB, 1024 * MiB, 8s},
       "",
       "Downloading chunks 3/10: 1.00 GiB of 1.00 GiB, 128.0 MiB/s"},
      {"no total known", {5 * MiB, 0, 2s}, "", "Downloading chunks 3/10: 5.0 MiB, 2.5 MiB/s"},
      {"hours left",
       {1 * MiB, 4096 * MiB, 10s},
       "",
       "Downloading chunks 3/10: 1.0 MiB of 4.00 GiB, 102.4 KiB/s, 11:22:30 left"},
      {"beyond a hundred hours: no estimate",
       {1024, 4096 * MiB, 10s},
       "",
       "Downloading chunks 3/10: 1.0 KiB of 4.00 GiB, 102 B/s"},
      {"rounded up to the next second",
       {9 * MiB + MiB / 2, 10 * MiB, 19s},
       "",
       "Downloading chunks 3/10: 9.5 MiB of 10.0 MiB, 512.0 KiB/s, 0:01 left"},
      {"with a detail",
       {3 * MiB, 4 * MiB, 3s},
       "data/maps/a.pak",
       "Downloading chunks 3/10: 3.0 MiB of 4.0 MiB, 1.0 MiB/s, 0:01 left, data/maps/a.pak"},
  };
  // The row's name is printed on a failure, since the line number is the same for the whole table.
  for (const auto& c : cases)
    EXPECT_EQ(progressText("Downloading chunks 3/10", c.figures, c.detail), c.expected) << c.name;
}

// Minutes are padded only once there are hours: 754 s is 12 * 60 + 34, and 3723 s is 3600 + 2 * 60
// + 3. Sizes change unit at 1024, and GiB gets two decimals where KiB gets one.
TEST(Progress, DurationsAndSizes) {
  EXPECT_EQ(formatDuration(0), "0:00");
  EXPECT_EQ(formatDuration(59), "0:59");
  EXPECT_EQ(formatDuration(754), "12:34");
  EXPECT_EQ(formatDuration(3723), "1:02:03");
  EXPECT_EQ(formatBytes(1023), "1023 B");
  EXPECT_EQ(formatBytes(1536), "1.5 KiB");
  EXPECT_EQ(formatBytes(1024 * MiB), "1.00 GiB");
}

// The usable width is one less than the terminal's, and a cut line spends three of those columns
// on the ellipsis: 80 columns leave 79, so 76 characters and "..." remain. At 37 columns 33 are
// left for text; the first wide character ends at 32 and the next would end at 34, so it is
// dropped whole.
TEST(Progress, FittedToTheTerminalByColumns) {
  struct Case {
    const char* name;
    std::string text;
    // Zero stands for a terminal whose width is not known.
    std::size_t columns;
    std::string expected;
  };
  const std::string path = "Rebuilding 1/1: 1.0 MiB, data/説明/長い名前のファイル.pak";  // 35 + 2 x 13 columns
  const Case cases[] = {
      {"fits", "short", 80, "short"},
      {"the last column stays free", std::string(80, 'x'), 80, std::string(76, 'x') + "..."},
      {"just fits", std::string(79, 'x'), 80, std::string(79, 'x')},
      {"unknown width counts as 80", std::string(100, 'y'), 0, std::string(76, 'y') + "..."},
      {"wide characters count twice", path, 40, "Rebuilding 1/1: 1.0 MiB, data/説明/..."},
      {"a wide character that would straddle the edge goes", path, 37, "Rebuilding 1/1: 1.0 MiB, data/説..."},
      {"combining marks take no column", "ae\xcc\x81" + std::string(8, 'z'), 10, "ae\xcc\x81zzzz..."},
      {"controls are escaped before measuring", "bad\x1b[2J name", 11, "bad\\x1b..."},
      {"narrower than the ellipsis", "abcdef", 3, "ab"},
  };
  for (const auto& c : cases) {
    std::string fitted = fitToTerminal(c.text, c.columns);
    EXPECT_EQ(fitted, c.expected) << c.name;
    // Strictly less, so the last column stays free. The width is measured in columns because bytes
    // would overcount the wide and combining characters.
    EXPECT_LT(columnWidth(fitted), c.columns == 0 ? 80u : c.columns) << c.name;
  }
}

// Compares the raw bytes written, carriage returns and blanks included, since a wrong blank count
// would leave remains of the older line on screen.
TEST(Progress, LineIsRedrawnInPlaceBlankedOverAndClearedOnlyOnATerminal) {
  test::RecordingConsole console;
  console.terminal = true;
  console.width = 20;
  {
    // The inner scope destroys the line before the output is compared, so a stray write from its
    // destructor would fail the test too.
    ProgressLine line(console);
    line.show("Downloading a long line indeed", true);
    // Four columns of text after a line of 19 need 15 blanks. The clear that follows blanks just
    // 4, the width of what is shown by then.
    line.show("説明", true);  // shorter: blanks cover the rest of the line before
    line.clear();
  }
  // 19 columns at most; the shorter line is padded over the longer one, and clearing blanks what is shown.
  EXPECT_EQ(console.out, "\rDownloading a lo...\r説明               \r    \r");

  // This console is not marked as a terminal, so the line must be disabled and leave the output
  // empty even when shown with true.
  test::RecordingConsole pipe;
  {
    ProgressLine line(pipe);
    EXPECT_FALSE(line.enabled());
    line.show("anything", true);
  }
  EXPECT_EQ(pipe.out, "");
}

}  // namespace
}  // namespace norv::updater

namespace norv::updater {
namespace {

using namespace std::chrono_literals;
// Needs a name other than MiB: unnamed namespaces within one translation unit are the same
// namespace, so a second MiB would be a redefinition.
constexpr std::uint64_t kMiB = 1 << 20;

// Log lines add a percentage and leave out the path. The percentage and rate use the capped count:
// 5 MiB of 4 in 2 s reads 100% and 2.0 MiB/s. In the first row 1636 MiB remain at 41.2 MiB/s,
// about 39.7 s, shown as 0:40.
TEST(Progress, PlainLinesForALog) {
  struct Case {
    const char* name;
    Figures figures;
    std::string expected;
  };
  const Case cases[] = {
      {"download under way",
       {.phase = Phase::download,
        .bytesDone = 412 * kMiB,
        .bytesTotal = 2048 * kMiB,
        .chunksDone = 3,
        .chunksTotal = 9,
        .elapsed = 10s},
       "Downloading: 412.0 MiB of 2.00 GiB (20%), 41.2 MiB/s, 0:40 left"},
      {"download in its first second",
       {.phase = Phase::download, .bytesDone = kMiB, .bytesTotal = 4 * kMiB, .elapsed = 500ms},
       "Downloading: 1.0 MiB of 4.0 MiB (25%)"},
      {"download done: no time left",
       {.phase = Phase::download, .bytesDone = 4 * kMiB, .bytesTotal = 4 * kMiB, .elapsed = 2s},
       "Downloading: 4.0 MiB of 4.0 MiB (100%), 2.0 MiB/s"},
      {"more than the total",
       {.phase = Phase::download, .bytesDone = 5 * kMiB, .bytesTotal = 4 * kMiB, .elapsed = 2s},
       "Downloading: 4.0 MiB of 4.0 MiB (100%), 2.0 MiB/s"},
      {"files written",
       {.phase = Phase::rebuild,
        .bytesDone = 3 * kMiB,
        .bytesTotal = 5 * kMiB,
        .filesDone = 3,
        .filesTotal = 120,
        .elapsed = 3s,
        .path = "data/a.pak",
        .fileInHand = 4},
       "Writing files: 3.0 MiB of 5.0 MiB (60%), 3 of 120 files, 1.0 MiB/s, 0:02 left"},
      {"files checked", {.phase = Phase::check, .filesDone = 1200, .filesTotal = 4000}, "Checking files: 1200 of 4000"},
      {"installed files scanned",
       {.phase = Phase::scan, .bytesDone = 3 * kMiB, .chunksDone = 7},
       "Looking for chunks in the installed files: 3.0 MiB read, 7 found"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(plainText(c.figures), c.expected) << c.name;
    // A carriage return belongs to redrawing in place and would garble a log.
    EXPECT_EQ(plainText(c.figures).find('\r'), std::string::npos) << c.name;
  }
  // The terminal keeps its own words.
  EXPECT_EQ(lineText(cases[0].figures), "Downloading chunks 3/9: 412.0 MiB of 2.00 GiB, 41.2 MiB/s, 0:40 left");
  // Picks the "files written" row by index, so inserting or reordering rows above breaks this
  // check. The terminal line counts the file in hand (4), while the log line counts the files
  // finished (3).
  EXPECT_EQ(lineText(cases[4].figures), "Rebuilding 4/120: 3.0 MiB of 5.0 MiB, 1.0 MiB/s, 0:02 left, data/a.pak");
}

// Every object carries every key; what a stage does not count is null, never left out or zero.
TEST(Progress, JsonObjectsCarryEveryKeyAndNullForWhatIsNotCounted) {
  using nlohmann::json;
  const auto download = json::parse(jsonText({.phase = Phase::download,
                                              .bytesDone = 3 * kMiB,
                                              .bytesTotal = 4 * kMiB,
                                              .chunksDone = 3,
                                              .chunksTotal = 4,
                                              .elapsed = 2s}));
  // Both sides are parsed, so key order and spacing do not matter, but a missing key differs from
  // a null one. The rate is 3145728 / 2 = 1572864 bytes a second; the remaining 1048576 bytes take
  // about 0.67 s, given as 1.
  EXPECT_EQ(download, json::parse(R"({"type":"progress","phase":"download","bytes_done":3145728,"bytes_total":4194304,
      "files_done":null,"files_total":null,"chunks_done":3,"chunks_total":4,"rate":1572864,"seconds_left":1,
      "path":null})"));
  const auto rebuild = json::parse(jsonText({.phase = Phase::rebuild,
                                             .bytesDone = 10,
                                             .bytesTotal = 10,
                                             .filesDone = 2,
                                             .filesTotal = 2,
                                             .elapsed = 500ms,
                                             .path = "say \"hi\" ü",
                                             .fileInHand = 2}));
  // Half a second is too short for a rate, so it is null, yet seconds_left is 0 because nothing
  // remains. The quotes and the non-ASCII letter in the path must survive escaping.
  EXPECT_EQ(rebuild, json::parse(R"({"type":"progress","phase":"rebuild","bytes_done":10,"bytes_total":10,
      "files_done":2,"files_total":2,"chunks_done":null,"chunks_total":null,"rate":null,"seconds_left":0,
      "path":"say \"hi\" ü"})"));
  const auto check = json::parse(jsonText({.phase = Phase::check, .filesDone = 1, .filesTotal = 3}));
  EXPECT_EQ(check, json::parse(R"({"type":"progress","phase":"check","bytes_done":null,"bytes_total":null,
      "files_done":1,"files_total":3,"chunks_done":null,"chunks_total":null,"rate":null,"seconds_left":null,
      "path":null})"));
  const auto scan = json::parse(jsonText({.phase = Phase::scan, .bytesDone = 5, .chunksDone = 1, .elapsed = 3s}));
  // The rate is a whole number, 5 / 3 cut down to 1. Without a total there is no time left to
  // give, even though a rate is known.
  EXPECT_EQ(scan, json::parse(R"({"type":"progress","phase":"scan","bytes_done":5,"bytes_total":null,
      "files_done":null,"files_total":null,"chunks_done":1,"chunks_total":null,"rate":1,"seconds_left":null,
      "path":null})"));
}

TEST(Progress, StagesShorterThanThePaceAddNothingToALogAndAProgramGetsTheirFirstAndLastFigures) {
  const Figures first{.phase = Phase::download, .bytesDone = 1, .bytesTotal = 3, .chunksDone = 1, .chunksTotal = 3};
  const Figures last{.phase = Phase::download, .bytesDone = 3, .bytesTotal = 3, .chunksDone = 3, .chunksTotal = 3};
  const Figures next{.phase = Phase::rebuild, .bytesDone = 1, .bytesTotal = 3, .filesTotal = 1, .fileInHand = 1};
  test::RecordingConsole pipe;
  {
    Progress progress(pipe);
    // Passing true does not get past the log's pace, and neither the change of phase nor the end
    // of the scope writes a line for stages this short.
    for (const auto* f : {&first, &last, &next}) progress.show(*f, true);
  }
  EXPECT_EQ(pipe.out, "");

  test::RecordingConsole out;
  LaunchOptions options;
  options.progress = platform::ProgressStyle::json;
  // Wraps the recording console so that Progress sees the JSON style chosen in the launch options,
  // while the bytes still land in out.
  LaunchConsole console(out, options);
  {
    Progress progress(console);
    progress.show(first);
    // Falls within the pace after the first object and is then replaced by newer figures, so 2 of
    // 3 never appears in the output.
    progress.show({.phase = Phase::download, .bytesDone = 2, .bytesTotal = 3, .chunksDone = 2, .chunksTotal = 3});
    progress.show(last);  // within the pace: written when the stage ends
    // Ends the stage. The order matters: the held final figures must come out before the next
    // stage's first object.
    progress.clear();
    progress.show(next);  // a new stage: written at once
  }
  EXPECT_EQ(out.out, jsonText(first) + "\n" + jsonText(last) + "\n" + jsonText(next) + "\n");
}

}  // namespace
}  // namespace norv::updater
