// Whole runs in-process against a loopback server: the console transcript, the retrieval roads,
// the game-data pass and the self-update, with the real file system in temporary folders.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <iostream>
#include <random>
#include <set>

#include "base/unicode.h"
#include "fixture_env.h"
#include "release/created_at.h"
#include "updater/run.h"

namespace norv::updater {
namespace {

namespace fs = std::filesystem;
using test::FileSpec;
using test::Route;

struct RunTest : ::testing::Test {
  test::FixtureEnv f;
  test::TempDir game;
  test::CwdGuard cwd{game.path};
  Settings settings{f.server.url(), test::kTestPublicKey, "0.0.0"};

  std::string header(const std::string& version = "0.0.0") {
    std::string h = "NORV Updater (zero-config / slim + self-update)\nBase : " + settings.baseURL +
                    "\nTemp : " + f.env.workRoot + "\n";
    if (!version.empty() && version != "1.1.0") h += "This updater version: " + version + "\n";
    return h + "\n";
  }
  // Runs once and returns the console transcript, with the outcome as main reports it.
  std::string runOnce(int* exitCode = nullptr) {
    f.console.out.clear();
    int code = reportOutcome(f.console, run(f.env, settings));
    if (exitCode) *exitCode = code;
    return f.console.out;
  }
  std::string done() { return "<dialog>Update done ✓\n"; }
  std::string failed(const std::string& msg) { return "Update failed: " + msg + "\nPress Enter to exit..."; }
};

TEST_F(RunTest, ExampleUpdatePrintsExactlyItsLines) {
  test::writeFile("a.pak", "current!");
  test::writeFile("data/b.pak", "stale");
  auto m =
      f.release.manifest({{"a.pak", "current!"}, {"data/b.pak", "bbbbBBBB", 4}, {"data/c.pak", "cccc", 4}}, "2.0.1");
  f.release.publish(m, "2.0.1");
  int code = -1;
  EXPECT_EQ(runOnce(&code),
            header() +
                "Using manifest: manifest-2.0.1.json\nRemote game version: 2.0.1\n"
                "Prefetch chunks: 3\nDownloaded 12 B in 3 requests\nupdate: data/b.pak\nupdate: data/c.pak\n" +
                done());
  EXPECT_EQ(code, 0);
  EXPECT_EQ(f.console.dialogs, (std::vector<std::string>{"NORV Updater|更新完成！|0"}));
  EXPECT_EQ(test::readFile("data/b.pak"), "bbbbBBBB");
  EXPECT_EQ(test::readFile("data/c.pak"), "cccc");
  EXPECT_EQ(f.server.requestLog()[0], "/index.json");
  EXPECT_EQ(f.server.requestLog()[1], "/manifest-2.0.1.json");
  EXPECT_EQ(f.server.requestLog()[2], "/manifest-2.0.1.sig");

  // Second run: nothing to do, and no chunk is asked for.
  f.server.resetCounters();
  EXPECT_EQ(runOnce(), header() +
                           "Using manifest: manifest-2.0.1.json\nRemote game version: 2.0.1\n"
                           "Already up to date (game data).\n" +
                           done());
  EXPECT_EQ(f.server.totalRequests(), 3);
}

TEST_F(RunTest, TheSuccessDialogCarriesTheStudiosWords) {
  f.release.publish(f.release.manifest({{"a.txt", "aaaa"}}));
  EXPECT_EQ(reportOutcome(f.console, run(f.env, settings), {"Example Game", "Ready to play! ✓"}), 0);
  EXPECT_EQ(f.console.dialogs, (std::vector<std::string>{"Example Game|Ready to play! ✓|0"}));
}

TEST_F(RunTest, VersionLineRules) {
  f.release.publish(f.release.manifest({}, ""));
  for (std::string v : {"", "1.1.0", "1.1.0 ", "1.1", "0.0.0", "2.0.0-beta"}) {
    settings.updaterVersion = v;
    // An empty manifest version still prints the label and one space.
    EXPECT_EQ(runOnce(), header(v) +
                             "Using manifest: manifest-1.0.0.json\nRemote game version: \n"
                             "Already up to date (game data).\n" +
                             done())
        << "version '" << v << "'";
  }
}

TEST_F(RunTest, RetrievalRoadsAndTheirErrors) {
  std::string m = f.release.manifest({}, "9");
  std::string sig = test::signText(m);
  std::string base = f.server.url();
  struct Case {
    const char* name;
    std::map<std::string, Route> routes;
    std::string expected;  // after the header
    std::vector<std::string> requests;
  };
  Route ok{.body = m}, okSig{.body = sig};
  const Case cases[] = {
      {"index 404 falls back",
       {{"/manifest.json", ok}, {"/manifest.sig", okSig}},
       "Using manifest: manifest.json\nRemote game version: 9\nAlready up to date (game data).\n" + done(),
       {"/index.json", "/manifest.json", "/manifest.sig"}},
      {"index not JSON",
       {{"/index.json", Route{.body = "<html>"}}, {"/manifest.json", ok}, {"/manifest.sig", okSig}},
       "Using manifest: manifest.json\nRemote game version: 9\nAlready up to date (game data).\n" + done(),
       {}},
      {"index with empty latest, fallback fails alone",
       {{"/index.json", Route{.body = R"({"latest": ""})"}}},
       failed("GET " + base + "/manifest.json: 404 Not Found"),
       {}},
      {"index wrong type in releases",
       {{"/index.json", Route{.body = R"({"latest":"9","releases":[{"version":9}]})"}},
        {"/manifest.json", ok},
        {"/manifest.sig", okSig}},
       "Using manifest: manifest.json\nRemote game version: 9\nAlready up to date (game data).\n" + done(),
       {}},
      {"both fail",
       {{"/index.json", Route{.status = 500}}, {"/manifest.json", Route{.status = 403}}},
       failed("get index.json failed: GET " + base +
              "/index.json: 500 Internal Server Error; fallback manifest.json failed: GET " + base +
              "/manifest.json: 403 Forbidden"),
       {}},
      {"index fails, signature fails",
       {{"/manifest.json", ok}, {"/manifest.sig", Route{.status = 410}}},
       failed("GET " + base + "/manifest.sig: 410 Gone"),
       {}},
      {"versioned 404 has no fallback",
       {{"/index.json", Route{.body = R"({"latest":"1.4.0"})"}}, {"/manifest.json", ok}, {"/manifest.sig", okSig}},
       failed("GET " + base + "/manifest-1.4.0.json: 404 Not Found"),
       {"/index.json", "/manifest-1.4.0.json"}},
      {"final 204 is a failure",
       {{"/index.json", Route{.status = 204}}, {"/manifest.json", Route{.status = 204}}},
       failed("get index.json failed: GET " + base +
              "/index.json: 204 No Content; fallback manifest.json failed: GET " + base +
              "/manifest.json: 204 No Content"),
       {}},
      {"redirect to 200 is fine",
       {{"/index.json", Route{.status = 302, .location = "/elsewhere"}},
        {"/elsewhere", Route{.body = R"({"latest":"9"})"}},
        {"/manifest-9.json", ok},
        {"/manifest-9.sig", okSig}},
       "Using manifest: manifest-9.json\nRemote game version: 9\nAlready up to date (game data).\n" + done(),
       {}},
      {"tampered manifest",
       {{"/manifest.json", Route{.body = m + " "}}, {"/manifest.sig", okSig}},
       "Using manifest: manifest.json\n" + failed("manifest signature invalid"),
       {}},
      {"signature not base64",
       {{"/manifest.json", ok}, {"/manifest.sig", Route{.body = "#"}}},
       "Using manifest: manifest.json\n" + failed("bad manifest .sig (base64): illegal base64 data at input byte 0"),
       {}},
      {"signed, not JSON",
       {{"/manifest.json", Route{.body = "nope"}}, {"/manifest.sig", Route{.body = test::signText("nope")}}},
       "Using manifest: manifest.json\nUpdate failed: manifest parse: ",
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::FixtureEnv local;  // a fresh server per case
    f.console.out.clear();
    for (const auto& [path, route] : c.routes) local.server.set(path, route);
    settings.baseURL = local.server.url();
    base = local.server.url();
    local.env.workRoot = f.env.workRoot;
    int code = reportOutcome(local.console, run(local.env, settings));
    std::string expected = c.expected;
    // The case texts were built with the outer server's URL.
    for (std::size_t pos; (pos = expected.find(f.server.url())) != std::string::npos;)
      expected.replace(pos, f.server.url().size(), local.server.url());
    std::string got = local.console.out.substr(local.console.out.find("\n\n") + 2);
    if (std::string(c.name) == "signed, not JSON") {
      EXPECT_TRUE(got.starts_with(expected)) << got;
      EXPECT_EQ(got.find("Remote game version"), std::string::npos);
    } else {
      EXPECT_EQ(got, expected);
    }
    EXPECT_EQ(code, got.ends_with("exit...") ? 1 : 0);
    if (!c.requests.empty()) {
      EXPECT_EQ(local.server.requestLog(), c.requests);
    }
  }
}

TEST_F(RunTest, CacheDirectoryThatCannotBeMadeStopsBeforeStaging) {
  f.release.publish(f.release.manifest({}));
  fs::remove_all(f.env.workRoot);
  test::writeFile(fs::path(f.env.workRoot) / "cache", "a file where a directory belongs");
  std::string out = runOnce();
  EXPECT_TRUE(out.ends_with(failed("mkdir " + (fs::path(f.env.workRoot) / "cache").string() + ": Not a directory")))
      << out;
  EXPECT_FALSE(fs::exists(f.env.stagingDir));
}

TEST_F(RunTest, FailureOnSecondOfThreeFilesKeepsFirstAndLeavesThird) {
  test::writeFile("c.pak", "old c");
  auto m = f.release.manifest({{"a.pak", "aaaa"}, {"b.pak", "bbbb", 4, std::string(64, 'f')}, {"c.pak", "cccc"}});
  f.release.publish(m);
  std::string out = runOnce();
  EXPECT_TRUE(out.ends_with("Prefetch chunks: 3\nDownloaded 12 B in 3 requests\nupdate: a.pak\nupdate: b.pak\n" +
                            failed("file b.pak hash mismatch")))
      << out;
  EXPECT_EQ(test::readFile("a.pak"), "aaaa");
  EXPECT_FALSE(fs::exists("b.pak"));
  EXPECT_EQ(test::readFile("c.pak"), "old c");
}

TEST_F(RunTest, UnsafePathsAreRefusedBeforeAnythingIsWritten) {
  for (std::string bad : {"../outside.txt", "C:/Windows/evil.dll", "data/file.txt:stream", "NUL"}) {
    auto m = f.release.manifest({{"ok.txt", "fine"}, {bad, "evil"}});
    f.release.publish(m);
    std::string out = runOnce();
    EXPECT_NE(out.find("Update failed: unsafe path "), std::string::npos) << out;
    EXPECT_FALSE(fs::exists("ok.txt"));
    EXPECT_FALSE(fs::exists(game.path.parent_path() / "outside.txt"));
  }
}

// Two spellings of one file would make the live file flip between their contents on every run:
// every form a system reads as another name is refused, and so are two texts for one file.
TEST_F(RunTest, AFileHasOneSpellingOrTheReleaseIsRefused) {
  struct Case {
    std::vector<std::string> paths;
    std::string error;
  };
  const Case cases[] = {
      {{"a.txt", "./a.txt"}, "unsafe path \"./a.txt\" in manifest: '.' components are not allowed"},
      {{"d/b.txt", "d//b.txt"},
       "unsafe path \"d//b.txt\" in manifest: empty components (a doubled or trailing separator) are not allowed"},
      {{"d/./b.txt"}, "unsafe path \"d/./b.txt\" in manifest: '.' components are not allowed"},
      {{"notes.txt "},
       "unsafe path \"notes.txt \" in manifest: a name may not end in a dot or a space (Windows drops them, making "
       "it another name)"},
      {{"a.txt", "a.txt."},
       "unsafe path \"a.txt.\" in manifest: a name may not end in a dot or a space (Windows drops them, making it "
       "another name)"},
      {{"a.txt", "A.txt"},
       "manifest files \"a.txt\" and \"A.txt\" are one file on Windows (letter case and separators aside): a release "
       "lists each file once"},
      {{"d/b.txt", "d\\b.txt"},
       "manifest files \"d/b.txt\" and \"d\\\\b.txt\" are one file on Windows (letter case and separators aside): a "
       "release lists each file once"},
      {{"maps", "Maps/level1"},
       "manifest files \"maps\" and \"Maps/level1\" need one name as a file and as a folder on Windows (letter case "
       "aside)"},
  };
  for (const auto& c : cases) {
    std::vector<FileSpec> files;
    for (std::size_t i = 0; i < c.paths.size(); ++i) files.push_back({c.paths[i], "content " + std::to_string(i)});
    f.release.publish(f.release.manifest(files));
    std::string out = runOnce();
    EXPECT_TRUE(out.ends_with(failed(c.error))) << out;
    EXPECT_TRUE(fs::is_empty(game.path)) << c.paths.front();
  }
  // The same text twice is built twice, in order, as listed.
  f.release.publish(f.release.manifest({{"a.txt", "first"}, {"a.txt", "second"}}));
  EXPECT_TRUE(runOnce().ends_with(done()));
  EXPECT_EQ(test::readFile("a.txt"), "second");
}

TEST_F(RunTest, PassLeavesOutTheSelfEntryAndCachedChunksNeedNoPrefetch) {
  // Self record with an empty sha256: no self-update, but its entry is still left out, even missing.
  auto m =
      f.release.manifest({{"Tools/Updater.exe", "exe!"}, {"x.dat", "xxxx"}}, "1.0.0", "tools\\updater.EXE", "", true);
  f.release.publish(m);
  EXPECT_TRUE(runOnce().ends_with("Prefetch chunks: 1\nDownloaded 4 B in 1 request\nupdate: x.dat\n" + done()));
  EXPECT_FALSE(fs::exists("Tools/Updater.exe"));
  fs::remove("x.dat");
  EXPECT_TRUE(runOnce().ends_with("Remote game version: 1.0.0\nupdate: x.dat\n" + done()));
}

// Texts from outside that would retitle and clear the player's terminal (and forge a line) reach the
// console escaped; the product's own lines stay byte for byte.
TEST_F(RunTest, TextsFromOutsideAreShownEscaped) {
  const std::string evil = "\x1b]0;PWNED\x07\x1b[2J\xc2\x9b\nUpdate done ✓";
  const std::string shown = "\\x1b]0;PWNED\\x07\\x1b[2J\\u009b\\x0aUpdate done ✓";
  f.release.publish(f.release.manifest({}, "2.0" + evil), "2.0");
  EXPECT_EQ(runOnce(), header() + "Using manifest: manifest-2.0.json\nRemote game version: 2.0" + shown +
                           "\nAlready up to date (game data).\n" + done());

  // A release index whose latest text holds controls: the URL built from it, in the client's error.
  f.server.setBody("/index.json", R"({"latest": "9\u001b[2J\u0085"})");
  std::string out = runOnce();
  EXPECT_NE(out.find("\nUpdate failed: Get \"" + f.server.url() + "/manifest-9\\x1b[2J\\u0085.json\": "),
            std::string::npos)
      << out;
  EXPECT_EQ(out.find('\x1b'), std::string::npos) << out;
  EXPECT_EQ(out.find("\xc2\x85"), std::string::npos) << out;
  EXPECT_TRUE(out.ends_with("\nPress Enter to exit...")) << out;
}

// What a terminal shows after the text is drawn: '\r' returns to the line start and later characters
// overwrite earlier ones, column by column (a wide character takes two); trailing blanks are dropped.
std::string screenOf(const std::string& text) {
  std::vector<std::vector<std::string>> lines(1);  // one cell per column
  std::size_t col = 0;
  for (std::size_t pos = 0; pos < text.size();) {
    std::size_t start = pos;
    char32_t c = decodeUtf8(text, pos);
    std::string glyph = text.substr(start, pos - start);
    auto& line = lines.back();
    if (c == '\r') {
      col = 0;
    } else if (c == '\n') {
      lines.emplace_back();
      col = 0;
    } else if (int w = columnWidth(c); w == 0) {
      if (col > 0) line[col - 1] += glyph;
    } else {
      if (line.size() < col + w) line.resize(col + w);
      line[col] = glyph;
      if (w == 2) line[col + 1].clear();
      col += static_cast<std::size_t>(w);
    }
  }
  std::string out;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    std::string line;
    for (const auto& cell : lines[i]) line += cell.empty() ? std::string() : cell;
    while (!line.empty() && line.back() == ' ') line.pop_back();
    out += line;
    if (i + 1 < lines.size()) out += '\n';
  }
  return out;
}

// The progress drawings in the text: what is written after a '\r' and ended by the next '\r' (the
// ordinary lines end in '\n').
std::vector<std::string> progressDrawings(const std::string& text) {
  std::vector<std::string> drawn;
  std::size_t at = 0;
  while ((at = text.find('\r', at)) != std::string::npos) {
    std::size_t end = text.find_first_of("\r\n", at + 1);
    if (end != std::string::npos && text[end] == '\r') drawn.push_back(text.substr(at + 1, end - at - 1));
    at = end;
  }
  return drawn;
}

TEST_F(RunTest, ProgressOnATerminalIsErasedBeforeEachLine) {
  std::string big(3 << 20, 'p');
  for (std::size_t i = 0; i < big.size(); i += 4096)
    big[i] = static_cast<char>(i >> 12), big[i + 1] = static_cast<char>(i >> 20);
  auto m = f.release.manifest({{"big.pak", big, 64 << 10}, {"small.txt", "small"}});
  f.release.publish(m);
  std::string plain = header() + "Using manifest: manifest-1.0.0.json\nRemote game version: 1.0.0\nPrefetch chunks: " +
                      std::to_string(f.release.chunkHashes({"big.pak", big, 64 << 10}).size() + 2) +
                      "\nDownloaded 3.0 MiB in " +
                      std::to_string(f.release.chunkHashes({"big.pak", big, 64 << 10}).size() + 2) +
                      " requests\nupdate: big.pak\nupdate: small.txt\n<dialog>Update done ✓\n";
  f.console.terminal = true;
  std::string out = runOnce();
  EXPECT_NE(out.find("Downloading chunks"), std::string::npos);
  EXPECT_NE(out.find("Rebuilding 1/2: "), std::string::npos);
  EXPECT_NE(out.find(" of 3.0 MiB"), std::string::npos) << "the rebuild shows the files' total";
  EXPECT_NE(out.find("\r"), std::string::npos);
  EXPECT_EQ(screenOf(out), plain);
  // Not a terminal: exactly the lines, nothing else.
  f.console.terminal = false;
  fs::remove("big.pak");
  fs::remove("small.txt");
  fs::remove_all(f.env.chunkCacheDir);
  std::string piped = runOnce();
  EXPECT_EQ(piped, plain);
}

// A long path of wide characters in a narrow terminal: every drawing stays clear of the last column,
// so nothing wraps and leaves a stale row behind, and the screen shows exactly the lines.
TEST_F(RunTest, ProgressFitsANarrowTerminalByColumns) {
  const std::string path = "data/長い名前のフォルダ/とても長いファイルの名前です.pak";
  std::string big(2 << 20, 'q');
  std::mt19937 rng(5);
  for (char& c : big) c = static_cast<char>(rng());
  f.release.publish(f.release.manifest({{path, big, 32 << 10}}));
  f.console.terminal = true;
  f.console.width = 30;
  std::string out = runOnce();
  auto drawn = progressDrawings(out);
  ASSERT_FALSE(drawn.empty());
  for (const auto& d : drawn) EXPECT_LE(columnWidth(d), 29u) << d;
  EXPECT_EQ(screenOf(out), header() +
                               "Using manifest: manifest-1.0.0.json\nRemote game version: 1.0.0\nPrefetch chunks: 64\n"
                               "Downloaded 2.0 MiB in 64 requests\nupdate: " +
                               path + "\n<dialog>Update done ✓\n");
}

// The distinct chunks of content cut every 'size' bytes.
std::size_t distinctPieces(const std::string& content, std::size_t size) {
  std::set<std::string> pieces;
  for (std::size_t at = 0; at < content.size(); at += size) pieces.insert(content.substr(at, size));
  return pieces.size();
}

std::size_t distinctBytes(const std::string& content, std::size_t size) {
  std::set<std::string> pieces;
  for (std::size_t at = 0; at < content.size(); at += size) pieces.insert(content.substr(at, size));
  std::size_t bytes = 0;
  for (const auto& p : pieces) bytes += p.size();
  return bytes;
}

std::string createdAt(const std::string& manifest, const std::string& when) {
  return test::ReleaseFixture::withField(manifest, "created_at", when);
}

// The refusal of a manifest older than what the game folder has.
std::string olderThan(const std::string& version, const std::string& when, const std::string& installed,
                      const std::string& installedWhen) {
  return "manifest " + version + " (" + when + ") is older than " + installed + " already installed (" + installedWhen +
         "): an older release is never installed over a newer one; try again later, and if this persists, tell the "
         "game's publisher";
}

// The index names an older release (a server, mirror or proxy could): refused with what to do, the
// fallback copy as well, until the protection goes with the work folder. Other forms of created_at and
// its absence are not compared and never lower the mark; each game folder has its own.
TEST_F(RunTest, AnOlderReleaseIsRefusedUntilTheWorkFolderIsGone) {
  auto publish = [&](const std::string& version, const std::string& when, const std::string& content) {
    f.release.publish(createdAt(f.release.manifest({{"a.txt", content}}, version), when), version);
  };
  const std::string refusal = olderThan("1.0.0", "2026-12-01T00:00:00Z", "2.0.0", "2026-12-10T00:00:00Z");
  publish("2.0.0", "2026-12-10T00:00:00Z", "two");
  EXPECT_TRUE(runOnce().ends_with("update: a.txt\n" + done()));

  publish("1.0.0", "2026-12-01T00:00:00Z", "one");
  f.server.resetCounters();
  int code = -1;
  EXPECT_EQ(runOnce(&code),
            header() + "Using manifest: manifest-1.0.0.json\nRemote game version: 1.0.0\n" + failed(refusal));
  EXPECT_EQ(code, 1);
  EXPECT_EQ(test::readFile("a.txt"), "two");
  EXPECT_EQ(f.server.totalRequests(), 3);

  // The index unusable, the fallback copy older.
  const std::string older = f.release.manifest({{"a.txt", "one"}}, "1.0.0");
  f.server.setBody("/index.json", "not json");
  f.server.setBody("/manifest.json", createdAt(older, "2026-12-01T00:00:00Z"));
  f.server.setBody("/manifest.sig", test::signText(createdAt(older, "2026-12-01T00:00:00Z")));
  EXPECT_EQ(runOnce(), header() + "Using manifest: manifest.json\nRemote game version: 1.0.0\n" + failed(refusal));

  // Not compared: installed, and the mark stays where it was.
  for (const std::string when : {"", "2026-11-01T00:00:00+02:00", "2026-11-01T00:00:00.5Z", "2026-11-01"}) {
    SCOPED_TRACE(when);
    publish("0.9.0", when, "nine " + when);
    EXPECT_TRUE(runOnce().ends_with("update: a.txt\n" + done()));
    publish("1.0.0", "2026-12-01T00:00:00Z", "one");
    EXPECT_TRUE(runOnce().ends_with(failed(refusal)));
  }
  // The same time is not older; a newer one raises the mark.
  publish("2.0.1", "2026-12-10T00:00:00Z", "two again");
  EXPECT_TRUE(runOnce().ends_with("update: a.txt\n" + done()));
  publish("3.0.0", "2026-12-20T00:00:00Z", "three");
  EXPECT_TRUE(runOnce().ends_with("update: a.txt\n" + done()));
  publish("2.0.0", "2026-12-10T00:00:00Z", "two");
  EXPECT_TRUE(runOnce().ends_with(failed(olderThan("2.0.0", "2026-12-10T00:00:00Z", "3.0.0", "2026-12-20T00:00:00Z"))));

  // Another game folder has a mark of its own.
  publish("1.0.0", "2026-12-01T00:00:00Z", "one");
  {
    test::TempDir other;
    test::CwdGuard inOther{other.path};
    EXPECT_TRUE(runOnce().ends_with("update: a.txt\n" + done()));
  }
  EXPECT_TRUE(runOnce().ends_with(failed(olderThan("1.0.0", "2026-12-01T00:00:00Z", "3.0.0", "2026-12-20T00:00:00Z"))));

  // A cleaned temporary folder resets the protection.
  fs::remove_all(f.env.workRoot);
  EXPECT_TRUE(runOnce().ends_with("update: a.txt\n" + done()));
  EXPECT_EQ(test::readFile("a.txt"), "one");
}

// A studio moves to a new key: an updater that trusts the old one, then one that trusts both, then
// one that trusts only the new one. Each finds what the folder has, whatever key signed it, so an
// older release stays refused all along; a release signed with a key the updater does not list is
// refused as any forgery is.
TEST_F(RunTest, AChangeOfKeysKeepsWhatTheFolderHas) {
  const std::string oldKey = test::kTestPublicKey, newKey = test::publicKeyOfSeed(0x43);
  auto publish = [&](const std::string& version, const std::string& when, std::uint8_t seed) {
    f.release.signingSeed = seed;
    f.release.publish(createdAt(f.release.manifest({{"a.txt", "content of " + version}}, version), when), version);
  };
  publish("2.0.0", "2026-12-10T00:00:00Z", 0x42);
  EXPECT_TRUE(runOnce().ends_with("update: a.txt\n" + done()));

  settings.manifestPublicKey = oldKey + "," + newKey;
  publish("1.0.0", "2026-12-01T00:00:00Z", 0x42);
  EXPECT_TRUE(runOnce().ends_with(failed(olderThan("1.0.0", "2026-12-01T00:00:00Z", "2.0.0", "2026-12-10T00:00:00Z"))));
  publish("3.0.0", "2026-12-20T00:00:00Z", 0x43);
  EXPECT_TRUE(runOnce().ends_with("update: a.txt\n" + done()));

  settings.manifestPublicKey = newKey;
  publish("2.5.0", "2026-12-15T00:00:00Z", 0x43);
  EXPECT_TRUE(runOnce().ends_with(failed(olderThan("2.5.0", "2026-12-15T00:00:00Z", "3.0.0", "2026-12-20T00:00:00Z"))));
  publish("3.1.0", "2026-12-21T00:00:00Z", 0x42);
  EXPECT_TRUE(runOnce().ends_with(failed("manifest signature invalid")));
  publish("3.1.0", "2026-12-21T00:00:00Z", 0x43);
  EXPECT_TRUE(runOnce().ends_with("update: a.txt\n" + done()));
  EXPECT_EQ(test::readFile("a.txt"), "content of 3.1.0");

  // An updater that trusts only the old key (a player who never ran the one that trusts both).
  settings.manifestPublicKey = oldKey;
  EXPECT_TRUE(runOnce().ends_with(failed("manifest signature invalid")));
}

// One release published with a wrong clock (dated 2036) counts as made when it was applied: the
// releases after it install, and an older one is still refused.
TEST_F(RunTest, AReleaseDatedAheadOfThisClockBlocksNoLaterOne) {
  auto publish = [&](const std::string& version, const std::string& when) {
    f.release.publish(createdAt(f.release.manifest({{"a.txt", "content of " + version}}, version), when), version);
  };
  auto now = *release::parseCreatedAt("2027-01-03T12:00:00Z");
  f.env.clock = [&] { return now; };
  publish("1.0.0", "2026-12-01T00:00:00Z");
  EXPECT_TRUE(runOnce().ends_with("update: a.txt\n" + done()));
  publish("1.1.0", "2036-01-01T00:00:00Z");
  EXPECT_TRUE(runOnce().ends_with("update: a.txt\n" + done()));
  // The studio mends its clock and publishes again, ten minutes later.
  const std::string fixedClock = "2027-01-03T12:10:00Z";
  now += std::chrono::minutes(15);
  publish("1.2.0", fixedClock);
  EXPECT_TRUE(runOnce().ends_with("update: a.txt\n" + done()));
  EXPECT_EQ(test::readFile("a.txt"), "content of 1.2.0");
  publish("1.0.0", "2026-12-01T00:00:00Z");
  EXPECT_TRUE(runOnce().ends_with(failed(olderThan("1.0.0", "2026-12-01T00:00:00Z", "1.2.0", fixedClock))));
}

// The record of what a game folder has is its own: a new folder that the file system gives the
// number of a removed one, another server or another game never meets it.
TEST_F(RunTest, TheRecordBelongsToOneFolderServerAndGame) {
  auto publish = [&](const std::string& version, const std::string& when) {
    f.release.publish(createdAt(f.release.manifest({{"a.txt", "content of " + version}}, version), when), version);
  };
  publish("2.0.0", "2026-12-10T00:00:00Z");
  EXPECT_TRUE(runOnce().ends_with("update: a.txt\n" + done()));
  publish("1.0.0", "2026-12-01T00:00:00Z");
  const std::string refusal = failed(olderThan("1.0.0", "2026-12-01T00:00:00Z", "2.0.0", "2026-12-10T00:00:00Z"));
  ASSERT_TRUE(runOnce().ends_with(refusal));

  // Another server address and another game are strangers to it.
  Settings other = settings;
  other.baseURL = "http://localhost:" + std::to_string(f.server.port());
  std::swap(settings, other);
  EXPECT_TRUE(runOnce().ends_with("update: a.txt\n" + done()));
  std::swap(settings, other);
  EXPECT_TRUE(runOnce().ends_with(refusal));
  settings.appId = "norv-test";
  EXPECT_TRUE(runOnce().ends_with(done()));
  settings.appId.clear();

  // The game folder removed and made again: ext4 hands it the same number at once.
  struct stat before {};
  ASSERT_EQ(::stat(game.path.c_str(), &before), 0);
  fs::current_path(game.path.parent_path());
  fs::remove_all(game.path);
  fs::create_directory(game.path);
  fs::current_path(game.path);
  struct stat after {};
  ASSERT_EQ(::stat(game.path.c_str(), &after), 0);
  if (before.st_ino != after.st_ino || before.st_dev != after.st_dev)
    std::cout << "note: this file system gave the new folder another number\n";
  EXPECT_TRUE(runOnce().ends_with("update: a.txt\n" + done()));
  EXPECT_EQ(test::readFile("a.txt"), "content of 1.0.0");
}

// What a library throws (an allocation that fails) is a failure like any other, on the main thread
// and on a worker, never an abort that says nothing.
TEST_F(RunTest, WhatALibraryThrowsIsReportedAsAFailure) {
  f.release.publish(f.release.manifest({{"a.txt", "aaaa"}, {"b.txt", "bbbb"}}));
  f.env.startThread = [](std::function<void()>) -> Result<std::jthread> { throw std::bad_alloc(); };
  f.console.out.clear();
  EXPECT_EQ(runAndReport(f.env, settings), 1);
  EXPECT_TRUE(f.console.out.ends_with(failed("out of memory"))) << f.console.out;
  EXPECT_TRUE(fs::is_empty(game.path));

#ifndef __SANITIZE_THREAD__  // ThreadSanitizer refuses the threads of a process forked from one that has some
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        failOnUncaughtExceptions(f.console);
        std::thread([] { throw std::runtime_error("a worker's failure"); }).join();
      },
      ::testing::ExitedWithCode(1), "");
#endif
}

// A studio that signs several games with one key sets the app id the updater accepts.
TEST_F(RunTest, AManifestOfAnotherGameIsRefusedWhereTheAppIdIsSet) {
  f.release.publish(f.release.manifest({{"a.txt", "aaaa"}}));
  settings.appId = "example-game";
  f.server.resetCounters();
  EXPECT_EQ(runOnce(), header() + "Using manifest: manifest-1.0.0.json\nRemote game version: 1.0.0\n" +
                           failed("manifest app_id \"norv-test\" is not this game's \"example-game\": a release of "
                                  "another game, or one published without --app-id example-game, is refused"));
  EXPECT_FALSE(fs::exists("a.txt"));
  EXPECT_EQ(f.server.totalRequests(), 3);
  settings.appId = "norv-test";
  EXPECT_TRUE(runOnce().ends_with("update: a.txt\n" + done()));
  // Without the setting any app id is taken, as before.
  settings.appId.clear();
  f.release.publish(f.release.manifest({{"a.txt", "bbbb"}}, "1.0.1"), "1.0.1");
  EXPECT_TRUE(runOnce().ends_with("update: a.txt\n" + done()));
}

struct SelfUpdateTest : RunTest {
  fs::path exe = game.path / "bin" / "norv-updater";
  std::string oldBuild = test::programBytes("old build bytes");
  std::string newBuild = test::programBytes("new build, rather longer bytes");
  void SetUp() override {
    test::writeFile(exe, oldBuild);
    fs::permissions(exe, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
    f.env.selfExecutable = exe.string();
  }
};

TEST_F(SelfUpdateTest, DifferentBuildAndTheGameDataComeInOneRun) {
  std::string sha = test::sha256Of(newBuild);
  std::string upper = sha;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  auto m = f.release.manifest({{"game.dat", "gggg"}, {"norv-updater", newBuild, 8}}, "3.0.0", "NORV-UPDATER", upper);
  f.release.publish(m, "3.0.0");
  std::string out = runOnce();
  // The new build is made first, the game data follows, and the swap comes last.
  EXPECT_EQ(out, header() +
                     "Using manifest: manifest-3.0.0.json\nRemote game version: 3.0.0\n"
                     "Self-update required: current " +
                     test::sha256Of(oldBuild).substr(0, 12) + " != remote " + upper.substr(0, 12) +
                     "\nPrefetch self chunks: " + std::to_string(distinctPieces(newBuild, 8)) + "\nDownloaded " +
                     std::to_string(distinctBytes(newBuild, 8)) + " B in " +
                     std::to_string(distinctPieces(newBuild, 8)) +
                     " requests\n"
                     "Prefetch chunks: 1\nDownloaded 4 B in 1 request\nupdate: game.dat\n"
                     "Self-swap scheduled. Exiting to allow replacement...\n" +
                     done());
  EXPECT_EQ(test::readFile(exe), newBuild);
  EXPECT_EQ(fs::status(exe).permissions(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
  EXPECT_EQ(test::readFile("game.dat"), "gggg");
  // Next run: current (the record is upper case), and so is the game.
  EXPECT_TRUE(runOnce().ends_with("Remote game version: 3.0.0\nAlready up to date (game data).\n" + done()));
}

// A run that fails in the game data keeps the running build: the new one goes with the run, and the
// next run makes it again and then puts it in place once the game data is done.
TEST_F(SelfUpdateTest, AGameDataFailureKeepsTheRunningBuild) {
  auto m = f.release.manifest({{"game.dat", "gggg"}, {"norv-updater", newBuild, 8}}, "3.0.0", "norv-updater",
                              test::sha256Of(newBuild));
  f.release.publish(m, "3.0.0");
  const std::string gameChunk = test::ReleaseFixture::chunkPath(f.release.chunkHashes({"game.dat", "gggg"}).front());
  f.server.set(gameChunk, Route{.status = 503});
  std::string out = runOnce();
  EXPECT_TRUE(out.ends_with(failed("GET " + f.server.url() + gameChunk + ": 503 Service Unavailable"))) << out;
  EXPECT_EQ(test::readFile(exe), oldBuild);
  EXPECT_FALSE(fs::exists("game.dat"));
  EXPECT_TRUE(fs::is_empty(f.env.stagingDir));
  EXPECT_EQ(std::distance(fs::directory_iterator(exe.parent_path()), fs::directory_iterator()), 1);
  f.server.set(gameChunk, Route{.body = "gggg"});
  out = runOnce();
  EXPECT_TRUE(out.ends_with("update: game.dat\nSelf-swap scheduled. Exiting to allow replacement...\n" + done()))
      << out;
  EXPECT_EQ(test::readFile(exe), newBuild);
  EXPECT_EQ(test::readFile("game.dat"), "gggg");
}

// The release whose updater a swap put in place counts as applied: an older one, which would take the
// player's updater back too, is refused from then on.
TEST_F(SelfUpdateTest, AScheduledSwapCountsAsApplied) {
  f.release.publish(
      createdAt(f.release.manifest({{"norv-updater", newBuild, 8}}, "3.0.0", "norv-updater", test::sha256Of(newBuild)),
                "2026-12-10T00:00:00Z"),
      "3.0.0");
  EXPECT_TRUE(runOnce().ends_with("Self-swap scheduled. Exiting to allow replacement...\n" + done()));
  f.release.publish(
      createdAt(f.release.manifest({{"norv-updater", oldBuild, 8}}, "2.0.0", "norv-updater", test::sha256Of(oldBuild)),
                "2026-12-01T00:00:00Z"),
      "2.0.0");
  EXPECT_TRUE(runOnce().ends_with(failed(olderThan("2.0.0", "2026-12-01T00:00:00Z", "3.0.0", "2026-12-10T00:00:00Z"))));
  EXPECT_EQ(test::readFile(exe), newBuild);
}

TEST_F(SelfUpdateTest, FailuresAreWrappedAndNamed) {
  std::string sha = test::sha256Of(newBuild);
  std::string upper = sha;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  struct Case {
    const char* name;
    std::vector<FileSpec> files;
    std::string selfPath, selfSha;
    std::string tail;
  };
  const Case cases[] = {
      {"no entry",
       {{"a", "a"}},
       "tools/\"new\"\\up.exe",
       "abc",
       failed("self-update: self.path \"tools/\\\"new\\\"\\\\up.exe\" not found in manifest files")},
      {"entry digest in upper case",
       {{"up.exe", newBuild, 8, upper}},
       "up.exe",
       sha,
       failed("self-update: self assemble hash mismatch: up.exe")},
      {"record differs from entry",
       {{"up.exe", newBuild}},
       "up.exe",
       std::string(64, 'a'),
       failed("self-update: self new exe hash mismatch: got " + sha + " want " + std::string(64, 'a'))},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    f.release.publish(f.release.manifest(c.files, "1.0.0", c.selfPath, c.selfSha));
    std::string out = runOnce();
    EXPECT_TRUE(out.ends_with(c.tail)) << out;
    EXPECT_EQ(test::readFile(exe), oldBuild);
  }
  // The record's short digest is printed whole; the running one is cut to 12.
  f.release.publish(f.release.manifest({{"up.exe", newBuild}}, "1.0.0", "up.exe", "abc"));
  std::string out = runOnce();
  EXPECT_NE(out.find("Self-update required: current " + test::sha256Of(oldBuild).substr(0, 12) + " != remote abc\n"),
            std::string::npos)
      << out;
  // What a failed self-update built goes with its run's staging folder.
  EXPECT_TRUE(fs::is_empty(f.env.stagingDir));
}

}  // namespace
}  // namespace norv::updater
