// Whole runs of the Windows updater under Wine as players and launchers meet them: help and version,
// a studio's own words, releases refused, a failure that waits for Enter, runs at once on one
// folder, text from outside, standard output without a reader, the check and JSON lines, a server
// that cannot be reached, plain progress on a pipe.
#include <future>
#include <nlohmann/json.hpp>
#include <thread>

#include "wine_fixture.h"

namespace norv::test {
namespace {

using namespace std::chrono_literals;

// --help and --version describe the program and what a run would do, and touch nothing: no request,
// no work folder, no file in the game folder.
TEST_F(WineE2eTest, HelpAndVersionDescribeTheRunAndTouchNothing) {
  writeFile(game / "notes.txt", "the player's notes");
  release->publish(release->manifest({{"readme.txt", "hello"}}, "1.0.0"));
  server->resetCounters();
  for (const auto& [exe, version] : {std::pair{kUpdater, "0.0.0"}, std::pair{kStudioUpdater, "none"}}) {
    for (const std::string arg : {"--help", "--version", "-h"}) {
      SCOPED_TRACE(exe.filename().string() + " " + arg);
      auto r = runToEnd(underWine(exe, {"-windowed", arg}), game, tmp->path, "", true);
      EXPECT_EQ(r.exitCode, 0);
      const std::string head = "NORV Updater (zero-config / slim + self-update)\nVersion: " + std::string(version) +
                               "\nServer: http://127.0.0.1:" + std::to_string(NORV_WINE_E2E_PORT) +
                               "\nGame folder: " + windowsPath(game) +
                               " (the current folder)\nWork folder: " + workRoot + "\n\n";
      EXPECT_TRUE(r.out.starts_with(head)) << r.out;
      EXPECT_NE(r.out.find("\nOptions, for launchers (other arguments are ignored):\n"), std::string::npos) << r.out;
      EXPECT_TRUE(r.out.ends_with("\n2 an option whose value it cannot read.\n")) << r.out;
      // The studio's build caps the download by default (NORV_LIMIT_RATE).
      EXPECT_NE(r.out.find(std::string("build's default: ") + (exe == kStudioUpdater ? "64M" : "none") + ")\n"),
                std::string::npos)
          << r.out;
    }
  }
  EXPECT_EQ(server->totalRequests(), 0);
  EXPECT_FALSE(fs::exists(unixPath(workRoot)));
  EXPECT_EQ(filesBelow(game), (std::set<std::string>{"notes.txt"}));
}

// A studio's build settings: the product name of the version information, the success dialog's title
// and text, and no version (the version information reads 0.0.0.0, the banner has no version line).
TEST_F(WineE2eTest, AStudiosOwnWordsAndNoVersion) {
  auto rc = runProcess({"/usr/bin/env", "x86_64-w64-mingw32-windres", "-i", kStudioUpdater.string(), "-O", "rc"},
                       tmp->path.string(), {}, "");
  ASSERT_EQ(rc.exitCode, 0) << rc.err;
  for (const std::string want : {"VALUE \"ProductName\", \"Example Game Updater\"",
                                 "VALUE \"FileDescription\", \"Example Game Updater: keeps the game up to date\"",
                                 "VALUE \"FileVersion\", \"0.0.0.0\"", "VALUE \"ProductVersion\", \"0.0.0.0\""}) {
    EXPECT_NE(rc.out.find(want), std::string::npos) << want << "\n" << rc.out;
  }
  // windres writes the numeric versions only when they are not 0.0.0.0.
  EXPECT_EQ(rc.out.find(" FILEVERSION "), std::string::npos) << rc.out;

  // Without a display Wine shows no dialog; its relay trace of MessageBoxW (and of nothing else)
  // shows what the program handed to the system.
  auto reg = runToEnd(
      underWine(kPrefix / "drive_c" / "windows" / "system32" / "reg.exe",
                {"add", "HKCU\\Software\\Wine\\Debug", "/v", "RelayInclude", "/d", "user32.MessageBoxW", "/f"}),
      tmp->path, tmp->path, "", true);
  ASSERT_EQ(reg.exitCode, 0) << reg.out << reg.err;
  release->publish(
      ReleaseFixture::withField(release->manifest({{"readme.txt", "hello"}}, "1.0.0"), "app_id", "example-game"));
  auto r = runToEnd(underWine(kStudioUpdater, {"WINE_RUN_DEBUG=+relay"}, {}), game, tmp->path, "", true);
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(r.out, "NORV Updater (zero-config / slim + self-update)\nBase : http://127.0.0.1:" +
                       std::to_string(NORV_WINE_E2E_PORT) + "\nTemp : " + workRoot +
                       "\n\nUsing manifest: manifest-1.0.0.json\nRemote game version: 1.0.0\nPrefetch chunks: 2\n"
                       "Downloaded 5 B in 2 requests\nupdate: readme.txt\nUpdate done ✓\n");
  EXPECT_NE(r.err.find(R"( L"Ready to play! \2713",)"), std::string::npos) << r.err.substr(0, 4000);
  EXPECT_NE(r.err.find(R"( L"Example Game",00000000))"), std::string::npos) << r.err.substr(0, 4000);
}

// An older release named by the index is refused until the work folder is gone; a build with an app id
// refuses another game's release.
TEST_F(WineE2eTest, OlderAndForeignReleasesAreRefused) {
  auto publish = [&](const std::string& version, const std::string& when, const std::string& appId) {
    auto m =
        ReleaseFixture::withField(release->manifest({{"a.txt", "content of " + version}}, version), "created_at", when);
    release->publish(ReleaseFixture::withField(m, "app_id", appId), version);
  };
  publish("2.0.0", "2026-12-10T00:00:00Z", "example-game");
  auto r = run();
  EXPECT_EQ(r.exitCode, 0) << r.out;
  publish("1.0.0", "2026-12-01T00:00:00Z", "example-game");
  r = run();
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.out, header() +
                       "Using manifest: manifest-1.0.0.json\nRemote game version: 1.0.0\nUpdate failed: manifest 1.0.0 "
                       "(2026-12-01T00:00:00Z) is older than 2.0.0 already installed (2026-12-10T00:00:00Z): an older "
                       "release is never installed over a newer one; try again later, and if this persists, tell the "
                       "game's publisher\nPress Enter to exit...");
  EXPECT_EQ(readFile(game / "a.txt"), "content of 2.0.0");
  fs::remove_all(unixPath(workRoot));
  r = run();
  EXPECT_EQ(r.exitCode, 0) << r.out;
  EXPECT_EQ(readFile(game / "a.txt"), "content of 1.0.0");

  publish("3.0.0", "2026-12-20T00:00:00Z", "norv-game");
  r = run(kStudioUpdater);
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_TRUE(
      r.out.ends_with("Update failed: manifest app_id \"norv-game\" is not this game's \"example-game\": a "
                      "release of another game, or one published without --app-id example-game, is refused\n"
                      "Press Enter to exit..."))
      << r.out;
  EXPECT_EQ(readFile(game / "a.txt"), "content of 1.0.0");
}

TEST_F(WineE2eTest, FailureWaitsForEnterAndExitsWithOne) {
  const std::string url = "http://127.0.0.1:" + std::to_string(NORV_WINE_E2E_PORT);
  struct Case {
    const char* name;
    std::string input;
    bool closeStdin;
  };
  const Case cases[] = {
      {"end of input", "", true},
      {"one line, input left open", "\n", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = run(kUpdater, c.input, c.closeStdin);
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.out, header() + "Update failed: get index.json failed: GET " + url +
                         "/index.json: 404 Not Found; fallback manifest.json failed: GET " + url +
                         "/manifest.json: 404 Not Found\nPress Enter to exit...");
  }
}

// Two runs at once on one game folder (a double click; or two accounts, each with a temporary folder
// of its own, on the everyday C:\Games), then two game folders at once with the one temporary folder
// of the prefix: a run that finds another at work on its folder says so and touches nothing; runs on
// different folders share only the chunk cache.
TEST_F(WineE2eTest, RunsAtOnceStayApart) {
  std::string big(2 << 20, '\0');
  std::mt19937 rng(23);
  for (char& c : big) c = static_cast<char>(rng());
  const std::vector<FileSpec> files = {{"world.pak", big, 64 << 10}, {"a.txt", "aaaa"}, {"data/b.txt", "bbbb"}};
  release->publish(release->manifest(files, "1.0.0"));
  // Each chunk answers late, so that the runs overlap for all of their downloads.
  for (const auto& f : files) {
    const auto hashes = release->chunkHashes(f);
    for (std::size_t i = 0; i < hashes.size(); ++i)
      server->set(ReleaseFixture::chunkPath(hashes[i]),
                  Route{.body = f.content.substr(i * f.chunkSize, f.chunkSize), .delay = 150ms});
  }
  auto expectInstalled = [&](const fs::path& dir) {
    for (const auto& f : files) EXPECT_EQ(readFile(dir / f.path), f.content) << dir / f.path;
    EXPECT_EQ(filesBelow(dir).size(), files.size());
  };
  const fs::path other = tmp->path / "other-game";
  fs::create_directories(other);
  const fs::path scratchA = tmp->path / "a", scratchB = tmp->path / "b";
  fs::create_directories(scratchA);
  fs::create_directories(scratchB);
  // Another account's temporary folder. Wine sets TEMP and TMP from its registry whatever the Unix
  // environment says, so cmd sets them for the run, as the system does for each account.
  const fs::path otherTemp = tmp->path / "other-temp";
  const std::string otherWorkRoot = windowsPath(otherTemp) + "\\norv-updater";
  // Each word goes to cmd as it is (Wine would quote one with a space, which cmd takes differently).
  const std::vector<std::string> asOtherAccount = {"/c", "set", "TEMP=" + windowsPath(otherTemp) + "&&set",
                                                   "TMP=" + windowsPath(otherTemp) + "&&" + windowsPath(kUpdater)};
  for (const auto& word : asOtherAccount) ASSERT_EQ(word.find(' '), std::string::npos) << word;
  struct Case {
    const char* what;
    bool sameFolder, otherAccount;
  };
  for (const Case c : {Case{"one game folder", true, false}, Case{"one game folder, two accounts", true, true},
                       Case{"two game folders", false, false}}) {
    SCOPED_TRACE(c.what);
    const bool sameFolder = c.sameFolder;
    fs::remove_all(unixPath(workRoot));
    fs::remove_all(otherTemp);
    fs::create_directories(otherTemp);
    for (const auto& dir : {game, other}) {
      fs::remove_all(dir);
      fs::create_directories(dir);
    }
    auto first =
        std::async(std::launch::async, [&] { return runToEnd(underWine(kUpdater), game, scratchA, "", true); });
    auto second = std::async(std::launch::async, [&] {
      auto argv = c.otherAccount ? underWine(kPrefix / "drive_c" / "windows" / "system32" / "cmd.exe", asOtherAccount)
                                 : underWine(kUpdater);
      return runToEnd(argv, sameFolder ? game : other, scratchB, "", true);
    });
    const ProcessResult results[] = {first.get(), second.get()};
    int succeeded = 0, updated = 0;
    for (const auto& res : results) {
      if (res.exitCode == 0) {
        EXPECT_TRUE(res.out.ends_with("Update done ✓\n")) << res.out;
        ++succeeded;
        updated += res.out.find("update:") != std::string::npos ? 1 : 0;
        continue;
      }
      EXPECT_TRUE(sameFolder) << res.out;
      EXPECT_NE(res.out.find("Update failed: another updater (process "), std::string::npos) << res.out;
      EXPECT_NE(res.out.find(") is updating this folder; wait for it to finish, then start the updater again\n"),
                std::string::npos)
          << res.out;
      EXPECT_EQ(res.out.find("update:"), std::string::npos) << res.out;
    }
    EXPECT_GE(succeeded, 1);
    // On one folder, one run replaced the files; another that succeeded came after it.
    EXPECT_EQ(updated, sameFolder ? 1 : 2);
    if (c.otherAccount) {
      EXPECT_NE(results[1].out.find("Temp : " + otherWorkRoot + "\n"), std::string::npos) << results[1].out;
    }
    // The lock in the game folder is gone with its run.
    expectInstalled(game);
    if (!sameFolder) expectInstalled(other);
    waitForPrefixIdle();
    EXPECT_TRUE(fs::is_empty(unixPath(workRoot + "\\staging")));
    // The other account's staging, where its run got as far as making one.
    const fs::path otherStaging = otherTemp / "norv-updater" / "staging";
    EXPECT_FALSE(fs::exists(otherStaging) && !fs::is_empty(otherStaging));
  }
}

// A manifest version that would retitle and clear the player's console reaches it escaped; the
// product's own lines stay byte for byte.
TEST_F(WineE2eTest, TextFromOutsideIsPrintedEscaped) {
  release->publish(release->manifest({{"a.txt", "aaaa"}}, "3.0\x1b]0;PWNED\x07\x1b[2J\xc2\x9b"), "3.0");
  auto r = run();
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(r.out, header() +
                       "Using manifest: manifest-3.0.json\nRemote game version: 3.0\\x1b]0;PWNED\\x07\\x1b[2J\\u009b\n"
                       "Prefetch chunks: 1\nDownloaded 4 B in 1 request\nupdate: a.txt\nUpdate done ✓\n");
}

// A standard output whose reader has gone does not end the run: it goes on, and the exit code tells
// the outcome.
TEST_F(WineE2eTest, StandardOutputWithoutReaderDoesNotEndTheRun) {
  auto runWithoutReader = [&] {
    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0) return -1;
    int devNull = open("/dev/null", O_RDWR | O_CLOEXEC);
    pid_t pid = spawn(underWine(kUpdater), {devNull, out[1], devNull}, game.string());
    close(out[1]);
    close(out[0]);
    close(devNull);
    return waitForExit(pid);
  };
  EXPECT_EQ(runWithoutReader(), 1) << "a failed run";
  std::string big(600 << 10, '\0');
  std::mt19937 rng(13);
  for (char& c : big) c = static_cast<char>(rng());
  release->publish(release->manifest({{"data/big.pak", big, 128 << 10}, {"small.txt", "small"}}));
  EXPECT_EQ(runWithoutReader(), 0) << "a successful run";
  EXPECT_TRUE(readFile(game / "data/big.pak") == big) << "data/big.pak differs";
  EXPECT_EQ(readFile(game / "small.txt"), "small");
}

// Every run starts and ends worker threads (hashing helpers, the prefetch, the rebuild workers, the
// local chunk scan); what a thread leaves for the threads library to clean up at its end crashed the
// .exe now and then ("Unhandled page fault" instead of its last lines). Rounds of an install into an
// empty folder with an empty cache, an update, a self-update and the run after the swap, each run
// ending as it should. NORV_WINE_REPEAT sets the rounds (by hand: a few dozen).
TEST_F(WineE2eTest, RepeatedRunsThatStartAndEndWorkersNeverCrash) {
  int rounds = 2;
  if (const char* text = std::getenv("NORV_WINE_REPEAT"); text && std::atoi(text) > 0) rounds = std::atoi(text);
  const fs::path exe = tmp->path / "bin" / "norv-updater-e2e.exe";
  fs::create_directories(exe.parent_path());
  fs::copy_file(kUpdater, exe);
  std::mt19937 rng(29);
  auto files = [&](const std::string& tag) {
    std::vector<FileSpec> out;
    for (int i = 0; i < 24; ++i) {
      std::string content(48 << 10, '\0');
      for (char& c : content) c = static_cast<char>(rng());
      out.push_back({"data/part" + std::to_string(i) + ".pak", content + tag, 8 << 10});
    }
    return out;
  };
  auto expectClean = [](const ProcessResult& r, const std::string& last, const std::string& what) {
    EXPECT_EQ(r.exitCode, 0) << what << ":\n" << r.out << r.err;
    EXPECT_TRUE(r.out.ends_with(last + "Update done ✓\n")) << what << ":\n" << r.out;
    EXPECT_EQ(r.err.find("page fault"), std::string::npos) << what << ":\n" << r.err;
  };
  for (int round = 0; round < rounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    fs::remove_all(game);
    fs::create_directories(game);
    fs::remove_all(unixPath(workRoot));
    const std::string tag = std::to_string(round);
    const auto first = files(tag + "a"), second = files(tag + "b");
    release->publish(release->manifest(first, tag + ".1"), tag + ".1");
    expectClean(run(exe), "update: " + first.back().path + "\n", "install");
    release->publish(release->manifest(second, tag + ".2"), tag + ".2");
    expectClean(run(exe), "update: " + second.back().path + "\n", "update");

    const std::string current = readFile(exe);
    const std::string next = current + std::string("\0build of round ", 15) + tag;
    auto withSelf = second;
    withSelf.push_back({"norv-updater-e2e.exe", next, 1 << 20});
    release->publish(release->manifest(withSelf, tag + ".3", "norv-updater-e2e.exe", sha256Of(next)), tag + ".3");
    expectClean(run(exe), "Self-swap scheduled. Exiting to allow replacement...\n", "self-update");
    for (int i = 0; i < 200 && readFile(exe) != next; ++i) std::this_thread::sleep_for(100ms);
    ASSERT_TRUE(readFile(exe) == next) << "the swap did not happen";
    waitForPrefixIdle();
    expectClean(run(exe), "Already up to date (game data).\n", "the run after the swap");
  }
}

// Every line of the output as a JSON value; a line that is not JSON fails the test.
std::vector<nlohmann::json> jsonLines(const std::string& out) {
  std::vector<nlohmann::json> records;
  std::size_t at = 0;
  for (std::size_t end; (end = out.find('\n', at)) != std::string::npos; at = end + 1) {
    try {
      records.push_back(nlohmann::json::parse(out.substr(at, end - at)));
    } catch (const nlohmann::json::exception& e) {
      ADD_FAILURE() << "not JSON: " << out.substr(at, end - at) << " (" << e.what() << ")";
    }
  }
  EXPECT_EQ(at, out.size()) << "output ends inside a line: " << out.substr(at);
  return records;
}

// What a launcher gets from the Windows build: the check and the exit codes it branches on, each with
// the JSON result, and a run whose every line a JSON reader takes back.
TEST_F(WineE2eTest, ForALauncherTheCheckExitCodesAsATableAndJsonLines) {
  auto runWith = [&](const std::vector<std::string>& args) {
    return runToEnd(underWine(kUpdater, args), game, tmp->path, "", true);
  };
  const std::string nonAscii = "docs/Übersicht 説明 ✓.txt";
  std::string pak(300 << 10, '\0');
  std::mt19937 rng(37);
  for (char& c : pak) c = static_cast<char>(rng());
  const std::string release1 = release->manifest({{"data/a.pak", pak, 64 << 10}, {nonAscii, "grüße", 4}}, "1.0.0");
  struct Case {
    const char* name;
    std::function<void()> before;
    std::vector<std::string> args;
    int code;
    const char* status;
  };
  const Case cases[] = {
      {"no release: a check fails", [] {}, {"--check"}, 1, "failed"},
      {"a value it cannot read", [] {}, {"--limit-rate=fast"}, 2, "usage"},
      {"update available", [&] { release->publish(release1); }, {"--check"}, 10, "update_available"},
      {"the update", [] {}, {"--no-wait"}, 0, "done"},
      {"up to date", [] {}, {"--check"}, 0, "up_to_date"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.before();
    auto args = c.args;
    args.push_back("--progress=json");
    auto j = runWith(args);
    EXPECT_EQ(j.exitCode, c.code);
    const auto records = jsonLines(j.out);
    ASSERT_FALSE(records.empty());
    EXPECT_EQ(records.back()["status"], c.status);
    EXPECT_EQ(records.back()["exit_code"], c.code);
    if (std::string(c.name) == "update available") {
      EXPECT_EQ(records.back()["download_bytes"], (300 << 10) + std::string("grüße").size());
      EXPECT_EQ(records.back()["write_files"], 2);
    }
    if (std::string(c.name) == "the update") {
      std::string transcript;
      bool rebuilt = false;
      for (const auto& rec : records) {
        if (rec["type"] == "line") transcript += rec["text"].get<std::string>() + "\n";
        if (rec["type"] == "progress" && rec["phase"] == "rebuild" && rec["files_done"] == 2) rebuilt = true;
      }
      EXPECT_NE(transcript.find("\nupdate: data/a.pak\nupdate: " + nonAscii + "\n"), std::string::npos) << transcript;
      EXPECT_TRUE(rebuilt) << j.out;
      EXPECT_EQ(readFile(game / nonAscii), "grüße");
    }
    auto r = runWith(c.args);
    EXPECT_EQ(r.exitCode, c.code) << r.out;
    EXPECT_FALSE(r.out.ends_with("Press Enter to exit...")) << r.out;
  }
}

// Nothing listens: one line says what failed, where, and what to do; the system's text follows once,
// without a doubled full stop.
TEST_F(WineE2eTest, AServerThatCannotBeReachedIsToldOnceWithWhatToDo) {
  release.reset();
  server.reset();
  const std::string url = "http://127.0.0.1:" + std::to_string(NORV_WINE_E2E_PORT);
  auto r = run();
  EXPECT_EQ(r.exitCode, 1);
  const std::string head =
      header() + "Update failed: cannot reach the update server 127.0.0.1:" + std::to_string(NORV_WINE_E2E_PORT) +
      "; check your connection and try again\nDetails: Get \"" + url + "/index.json\": ";
  ASSERT_TRUE(r.out.starts_with(head)) << r.out;
  const std::string rest = r.out.substr(head.size());
  EXPECT_TRUE(rest.ends_with("\nPress Enter to exit...")) << rest;
  EXPECT_EQ(std::count(rest.begin(), rest.end(), '\n'), 1) << rest;
  EXPECT_EQ(r.out.find("manifest.json"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find(".;"), std::string::npos) << r.out;
}

// Under a cap the WinHTTP download lasts long enough to show plain progress lines in a launcher's log.
TEST_F(WineE2eTest, OnAPipeAPlainProgressLineEveryFewSecondsOfACappedDownload) {
  std::string big(4 << 20, '\0');
  std::mt19937 rng(31);
  for (char& c : big) c = static_cast<char>(rng());
  release->publish(release->manifest({{"data/a.pak", big, 64 << 10}}));
  auto r = runToEnd(underWine(kUpdater, {"--limit-rate=1M"}), game, tmp->path, "", true);
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(r.out.find('\r'), std::string::npos);
  std::string ordinary;
  std::size_t progressLines = 0;
  std::size_t at = 0;
  for (std::size_t end; (end = r.out.find('\n', at)) != std::string::npos; at = end + 1) {
    const std::string line = r.out.substr(at, end - at);
    if (line.starts_with("Downloading: ")) {
      ++progressLines;
      EXPECT_NE(line.find(" of 4.0 MiB ("), std::string::npos) << line;
    } else {
      ordinary += line + "\n";
    }
  }
  EXPECT_GE(progressLines, 1u) << r.out;
  EXPECT_EQ(ordinary, header() +
                          "Using manifest: manifest-1.0.0.json\nRemote game version: 1.0.0\nPrefetch chunks: 64\n" +
                          downloadedLine(big.size(), 64) + "update: data/a.pak\nUpdate done ✓\n");
  EXPECT_TRUE(readFile(game / "data/a.pak") == big);
}

}  // namespace
}  // namespace norv::test
