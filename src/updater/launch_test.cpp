/*
 * Tests how arguments are read, how LaunchConsole turns lines into JSON records, and what each
 * outcome prints and returns. Console output ends in a test::RecordingConsole, whose text, waits
 * and dialogs are then compared. JSON is read back with nlohmann::json, so the hand-written writer
 * is judged by an independent reader. Most cases are table rows run by one loop, so a new case is
 * usually a new row.
 */
#include "updater/launch.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "test_env.h"
#include "updater/json_text.h"

namespace norv::updater {
namespace {

using platform::ProgressStyle;

TEST(LaunchOptions, ReadFromAmongALaunchersOwnArguments) {
  // Members a row leaves out keep their defaults, so {{"-h"}, true} expects help and nothing else.
  struct Case {
    std::vector<std::string> args;
    bool help = false, check = false, noWait = false;
    std::optional<ProgressStyle> progress;
    std::optional<std::uint64_t> rate;
  };
  // "--version --check" expects noWait although nobody asked for it, since a check implies it. 10M
  // is 10 << 20, that is 10485760 bytes. The last row expects a rate of 0, which differs from no
  // rate and also shows the later option winning over 500K.
  const Case cases[] = {
      {{}},
      {{"-windowed", "--lang=de", "-help", "--progressive"}},  // a launcher's own: ignored
      {{"-h"}, true},
      {{"--version", "--check"}, true, true, true},
      {{"--check", "--no-wait"}, false, true, true},
      {{"--progress=json"}, false, false, true, ProgressStyle::json},
      {{"--progress", "plain"}, false, false, false, ProgressStyle::plain},
      {{"--progress=json", "--progress=auto"}, false, false, false, std::nullopt},
      {{"--limit-rate=10M", "-x"}, false, false, false, std::nullopt, 10ull << 20},
      {{"--limit-rate", "500K", "--limit-rate=0"}, false, false, false, std::nullopt, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    auto o = parseLaunchOptions(c.args);
    ASSERT_TRUE(o) << o.error().message;
    EXPECT_EQ(o->help, c.help);
    EXPECT_EQ(o->check, c.check);
    EXPECT_EQ(o->noWait, c.noWait);
    EXPECT_EQ(o->progress, c.progress);
    EXPECT_EQ(o->limitRate, c.rate);
  }
  // Whole messages are compared, since they are what the user reads. "--limit-rate" stands last in
  // its row, so there is no next argument to take as its value; "10Mb" shows that text after the
  // unit is refused.
  const std::pair<std::vector<std::string>, std::string> refused[] = {
      {{"--limit-rate=fast"},
       "--limit-rate=fast: not a rate; give bytes per second, such as 500K, 10M or 0 for no cap"},
      {{"--limit-rate=10Mb"},
       "--limit-rate=10Mb: not a rate; give bytes per second, such as 500K, 10M or 0 for no cap"},
      {{"--check", "--limit-rate"}, "--limit-rate: no value; give bytes per second, such as 500K, 10M or 0 for no cap"},
      {{"--progress=xml"}, "--progress=xml: not a progress style; give json, plain or auto"},
  };
  for (const auto& [args, message] : refused) {
    auto o = parseLaunchOptions(args);
    // Stops the test here if the arguments were accepted, because error() below needs a failed
    // result.
    ASSERT_FALSE(o) << message;
    EXPECT_EQ(o.error().message, message);
  }
}

// Whatever a line holds (quotes, backslashes, controls, text beyond ASCII, bytes that are no UTF-8), a
// JSON reader gets back what the console would have shown.
TEST(LaunchConsole, ForAProgramEveryLineIsAJsonRecordThatAReaderTakesBack) {
  // One difficulty per line: quotes and a backslash; ESC, BEL and the C1 character U+009B in its
  // two UTF-8 bytes; letters beyond ASCII; a byte that is not UTF-8, with a tab.
  const std::string lines[] = {
      "update: docs/say \"hi\" \\ back.txt",
      "Remote game version: 3.0\x1b]0;PWNED\x07\xc2\x9b",
      "update: 説明/Übersicht ✓.txt",
      "bad byte \xff here\tand a tab",
  };
  test::RecordingConsole out;
  LaunchOptions options;
  options.progress = ProgressStyle::json;
  LaunchConsole console(out, options);
  for (const auto& line : lines) console.write(line + "\n");
  console.write("Press Enter to exit...");  // no line end: not a line yet
  console.writeRecord(R"({"type":"result"})");
  // The expected text comes from a console without the JSON layer, so the test follows the
  // console's own escaping instead of repeating its rules.
  test::RecordingConsole shown;  // what the same lines look like on a console
  std::vector<std::string> expected;
  for (const auto& line : lines) {
    shown.out.clear();
    shown.write(line + "\n");
    // Drops the line end, which a record's text does not hold.
    expected.push_back(shown.out.substr(0, shown.out.size() - 1));
  }
  std::vector<nlohmann::json> records;
  std::size_t at = 0;
  // Each line is parsed by itself; parse throws on anything that is not JSON, which fails the
  // test. Afterwards 'at' is just past the last line end.
  for (std::size_t end; (end = out.out.find('\n', at)) != std::string::npos; at = end + 1)
    records.push_back(nlohmann::json::parse(out.out.substr(at, end - at)));
  // Nothing may follow the last line end, so the unfinished prompt has not leaked out as bare
  // text.
  EXPECT_EQ(at, out.out.size());
  // Four lines and the one record written directly make five; a sixth would be the prompt.
  ASSERT_EQ(records.size(), std::size(lines) + 1);
  for (std::size_t i = 0; i < std::size(lines); ++i) {
    EXPECT_EQ(records[i]["type"], "line");
    EXPECT_EQ(records[i]["text"], expected[i]);
  }
  EXPECT_EQ(records.back()["type"], "result");
  // Pins one expected text by hand, so that the comparison above does not rest on the recording
  // console alone.
  EXPECT_EQ(expected[1], "Remote game version: 3.0\\x1b]0;PWNED\\x07\\u009b");
}

TEST(LaunchConsole, JsonStringsTakeEveryTextAReaderTakesBack) {
  // The second text is what a reader gets back: the same as the first wherever that is valid
  // UTF-8. The length 13 is needed because a std::string made from the bare literal would end at
  // the NUL. "\xe2\x9c" is a three-byte character without its last byte, so both bytes come back
  // as visible escapes.
  const std::pair<std::string, std::string> cases[] = {
      {"plain", "plain"},
      {"say \"hi\" \\ /", "say \"hi\" \\ /"},
      {"line\nfeed\r\t\b\f", "line\nfeed\r\t\b\f"},
      {std::string("nul\0esc\x1b del\x7f", 13), std::string("nul\0esc\x1b del\x7f", 13)},
      {"c1 \xc2\x9b ok \xe2\x9c\x93 \xf0\x9f\x8e\xae", "c1 \xc2\x9b ok \xe2\x9c\x93 \xf0\x9f\x8e\xae"},
      {"cut \xe2\x9c and \xff", "cut \\xe2\\x9c and \\xff"},  // no UTF-8: as the console shows it
  };
  for (const auto& [text, back] : cases) {
    const std::string json = jsonString(text);
    EXPECT_EQ(nlohmann::json::parse(json).get<std::string>(), back) << json;
    // The cast matters where char is signed: bytes from 0x80 up would be negative and fail the
    // comparison. JSON allows no raw byte below 0x20 inside a string.
    for (char c : json) EXPECT_GE(static_cast<unsigned char>(c), 0x20) << json;
  }
}

TEST(LaunchOutcome, FailuresToReachTheServerSayWhatToDo) {
  const Error down{"Get \"http://updates.example.com:8080/game/index.json\": Couldn't connect to server",
                   ErrorKind::network};
  // The user name and the path must be gone from the message and the port kept. The host is taken
  // from this base URL, not from the error's text.
  auto text = failureText(down, "https://user@updates.example.com:8080/game");
  EXPECT_EQ(text.message,
            "cannot reach the update server updates.example.com:8080; check your connection and try again");
  EXPECT_EQ(text.detail, down.message);
  auto other = failureText(Error{"manifest signature invalid"}, "https://updates.example.com");
  EXPECT_EQ(other.message, "manifest signature invalid");
  EXPECT_FALSE(other.detail);
  EXPECT_EQ(hostOf("https://updates.example.com"), "updates.example.com");
  // The colons of an IPv6 address survive, since hostOf does not split at ':'.
  EXPECT_EQ(hostOf("http://[::1]:8431/x?y"), "[::1]:8431");
}

// The exit codes a launcher branches on, and what the player or the program reading is told.
TEST(LaunchOutcome, ExitCodesAsATable) {
  CheckReport upToDate{.version = "1.0.0"};
  CheckReport available{.version = "2.0.0", .downloadBytes = 5, .writeFiles = 1, .writeBytes = 9};
  const Error down{"Get \"http://h/index.json\": timed out", ErrorKind::network};
  struct Case {
    const char* name;
    std::vector<std::string> args;
    Status result;
    const CheckReport* check;
    int code;
    std::string out;  // for JSON: the result's status
    int waits = 0;
    std::size_t dialogs = 0;
  };
  // An empty Status is a success. "check failed" passes a report along with the error, to show
  // that the error decides. The plain check rows expect no output, because the check's own line is
  // printed elsewhere. The JSON rows expect no wait and no dialog without --no-wait, as JSON
  // implies it.
  const Case cases[] = {
      {"done", {}, {}, nullptr, 0, "<dialog>Update done ✓\n", 0, 1},
      {"done, no wait", {"--no-wait"}, {}, nullptr, 0, "Update done ✓\n"},
      {"failed", {}, fail("boom"), nullptr, 1, "Update failed: boom\nPress Enter to exit...", 1},
      {"failed, no wait", {"--no-wait"}, fail("boom"), nullptr, 1, "Update failed: boom\n"},
      {"server down",
       {"--no-wait"},
       fail(down),
       nullptr,
       1,
       "Update failed: cannot reach the update server h; check your connection and try again\n"
       "Details: Get \"http://h/index.json\": timed out\n"},
      {"check: up to date", {"--check"}, {}, &upToDate, 0, ""},
      {"check: update available", {"--check"}, {}, &available, 10, ""},
      {"check failed", {"--check"}, fail("boom"), &upToDate, 1, "Check failed: boom\n"},
      {"json done", {"--progress=json"}, {}, nullptr, 0, "done"},
      {"json failed", {"--progress=json"}, fail(down), nullptr, 1, "failed"},
      {"json check: up to date", {"--check", "--progress=json"}, {}, &upToDate, 0, "up_to_date"},
      {"json check: update available", {"--check", "--progress=json"}, {}, &available, 10, "update_available"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::RecordingConsole out;
    // Options come from the parser rather than being set by hand, so the rows also cover what one
    // option implies for another.
    auto options = parseLaunchOptions(c.args);
    ASSERT_TRUE(options);
    LaunchConsole console(out, *options);
    EXPECT_EQ(reportLaunchOutcome(console, c.result, {}, *options, "http://h", c.check), c.code);
    EXPECT_EQ(out.waits, c.waits);
    EXPECT_EQ(out.dialogs.size(), c.dialogs);
    if (options->progress != ProgressStyle::json) {
      EXPECT_EQ(out.out, c.out);
      continue;
    }
    ASSERT_TRUE(out.out.ends_with("\n"));
    // The first line end is also the last byte, so exactly one line was written.
    ASSERT_EQ(out.out.find('\n'), out.out.size() - 1) << "one object";
    const auto result = nlohmann::json::parse(out.out);
    EXPECT_EQ(result["type"], "result");
    EXPECT_EQ(result["status"], c.out);
    EXPECT_EQ(result["exit_code"], c.code);
    if (c.result) {
      EXPECT_TRUE(result["error"].is_null());
    } else {
      // Fixed to the 'down' error, the one failure among the JSON rows; a row failing with another
      // error needs its own expected text. A failure record also has no version or byte counts, so
      // a failed JSON check would not fit the block below.
      EXPECT_EQ(result["error"], "cannot reach the update server h; check your connection and try again");
      EXPECT_EQ(result["detail"], down.message);
    }
    if (c.check) {
      EXPECT_EQ(result["version"], c.check->version);
      EXPECT_EQ(result["download_bytes"], c.check->downloadBytes);
      EXPECT_EQ(result["write_files"], c.check->writeFiles);
      EXPECT_EQ(result["write_bytes"], c.check->writeBytes);
      // Neither report sets these two, so the defaults of CheckReport are expected.
      EXPECT_EQ(result["remove_files"], 0);
      EXPECT_EQ(result["self_update"], false);
    }
  }
}

}  // namespace
}  // namespace norv::updater
