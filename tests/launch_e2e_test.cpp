// What a launcher gets from the real binary, run on a pipe as a launcher runs it: the check, its
// exit codes, JSON lines read back by a JSON reader, plain progress lines, the download cap, and a
// server that cannot be reached.
#include <gtest/gtest.h>

#include <future>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <thread>

#include "base/crypto.h"
#include "process_runner.h"
#include "release_fixture.h"
#include "tools/release/key_file.h"
#include "tools/release/publish.h"

namespace norv::test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Every line of the output as a JSON value; a line that is not JSON fails the test.
std::vector<json> jsonLines(const std::string& out) {
  std::vector<json> records;
  std::size_t at = 0;
  for (std::size_t end; (end = out.find('\n', at)) != std::string::npos; at = end + 1) {
    try {
      records.push_back(json::parse(out.substr(at, end - at)));
    } catch (const json::exception& e) {
      ADD_FAILURE() << "not JSON: " << out.substr(at, end - at) << " (" << e.what() << ")";
    }
  }
  EXPECT_EQ(at, out.size()) << "output ends inside a line: " << out.substr(at);
  return records;
}

std::vector<std::string> linesOf(const std::string& out) {
  std::vector<std::string> lines;
  std::size_t at = 0;
  for (std::size_t end; (end = out.find('\n', at)) != std::string::npos; at = end + 1)
    lines.push_back(out.substr(at, end - at));
  return lines;
}

// A game folder, a temporary folder and the updater; the server is started by the test, so that
// one test can run without any.
struct LaunchE2eTest : ::testing::Test {
  std::optional<TestServer> server;
  std::optional<ReleaseFixture> release;
  TempDir tmp;
  fs::path game = tmp.path / "game";
  fs::path temp = tmp.path / "temp";
  fs::path exe = tmp.path / "bin" / "norv-updater";
  void SetUp() override {
    fs::create_directories(game);
    fs::create_directories(temp);
    fs::create_directories(exe.parent_path());
    fs::copy_file(NORV_E2E_UPDATER, exe);
  }
  void serve() {
    server.emplace(NORV_E2E_PORT);
    release.emplace(*server);
  }
  ProcessResult run(const std::vector<std::string>& args = {}, const std::string& input = "") {
    std::vector<std::string> argv{exe.string()};
    argv.insert(argv.end(), args.begin(), args.end());
    return runProcess(argv, game.string(), {{"TMPDIR", temp.string()}}, input);
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(NORV_E2E_PORT); }
  std::string header() const {
    return "NORV Updater (zero-config / slim + self-update)\nBase : " + url() +
           "\nTemp : " + (temp / "norv-updater").string() + "\nThis updater version: 0.0.0\n\n";
  }
  // Every file under the game folder and the work folder's cache, staging and records (the locks
  // are left out: a check takes them, and they are made for every run).
  std::set<std::string> writtenFiles() const {
    std::set<std::string> files;
    for (const auto& root : {game, temp / "norv-updater"}) {
      if (!fs::exists(root)) continue;
      for (const auto& e : fs::recursive_directory_iterator(root)) {
        const std::string rel = e.path().lexically_relative(root.parent_path()).string();
        if (e.is_regular_file() && !rel.starts_with("norv-updater/locks/")) files.insert(rel);
      }
    }
    return files;
  }
};

// What an update would do, said without doing it; then the update does just that.
TEST_F(LaunchE2eTest, CheckSaysWhatAnUpdateWouldDownloadWriteAndRemoveAndChangesNothing) {
  serve();
  const std::string big = randomBytes(3 << 20, 3);
  release->publish(
      release->manifest({{"data/a.pak", big, 1 << 20}, {"readme.txt", "hello", 8}, {"old.txt", "old", 8}}, "1.0.0"));
  const std::string using1 = "Using manifest: manifest-1.0.0.json\nRemote game version: 1.0.0\n";
  auto r = run({"--check"});
  EXPECT_EQ(r.exitCode, 10);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out, header() + using1 +
                       "Update available: 3.0 MiB to download, 3 files to write (3.0 MiB), 0 files to remove\n");
  EXPECT_EQ(writtenFiles(), std::set<std::string>{});
  ASSERT_EQ(run().exitCode, 0);
  r = run({"--check"});
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(r.out, header() + using1 + "Already up to date.\n");

  // One chunk of the big file changed, a file dropped: the check says so, and writes nothing.
  std::string big2 = big;
  big2[(1 << 20) + 5] ^= 1;
  release->publish(ReleaseFixture::withRemoved(
                       release->manifest({{"data/a.pak", big2, 1 << 20}, {"readme.txt", "hello", 8}}, "2.0.0"),
                       {{"old.txt", {sha256Of("old")}}}),
                   "2.0.0");
  const auto before = writtenFiles();
  const std::string using2 = "Using manifest: manifest-2.0.0.json\nRemote game version: 2.0.0\n";
  r = run({"--check"});
  EXPECT_EQ(r.exitCode, 10);
  EXPECT_EQ(r.out,
            header() + using2 + "Update available: 1.0 MiB to download, 1 file to write (3.0 MiB), 1 file to remove\n");
  r = run({"--check", "--progress=json"});
  EXPECT_EQ(r.exitCode, 10);
  auto records = jsonLines(r.out);
  ASSERT_FALSE(records.empty());
  EXPECT_EQ(records.back(), json::parse(R"({"type":"result","status":"update_available","exit_code":10,
      "version":"2.0.0","self_update":false,"download_bytes":1048576,"write_files":1,"write_bytes":3145728,
      "remove_files":1,"error":null,"detail":null})"));
  EXPECT_EQ(writtenFiles(), before);
  EXPECT_EQ(readFile(game / "old.txt"), "old");

  r = run();
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(r.out, header() + using2 + "Prefetch chunks: 1\n" + downloadedLine(1 << 20, 1) +
                       "update: data/a.pak\nremove: old.txt\nUpdate done ✓\n");
}

// A check while an update runs on the folder takes its lock as a run does, without waiting: it ends at
// once, reads nothing of a half-updated folder, and the update goes on undisturbed.
TEST_F(LaunchE2eTest, ACheckDuringAnUpdateEndsAtOnceAndTheUpdateGoesOn) {
  serve();
  const std::string big = randomBytes(1 << 20, 41);
  release->publish(release->manifest({{"data/a.pak", big, 256 << 10}}, "1.0.0"));
  // The update waits on its last chunk until the check is done.
  const std::string held = ReleaseFixture::chunkPath(release->chunkHashes({"data/a.pak", big, 256 << 10}).back());
  server->set(held, Route{.body = release->chunkBody(held.substr(held.rfind('/') + 1)),
                          .delay = std::chrono::milliseconds(4000)});
  auto update = std::async(std::launch::async, [&] { return run({"--no-wait"}); });
  for (int i = 0; i < 400 && server->requests(held) == 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_EQ(server->requests(held), 1);
  auto check = run({"--check"});
  EXPECT_EQ(check.exitCode, 1);
  EXPECT_NE(check.out.find("\nCheck failed: another updater (process "), std::string::npos) << check.out;
  EXPECT_NE(check.out.find(" is updating this folder; wait for it to finish, then start the updater again\n"),
            std::string::npos)
      << check.out;
  EXPECT_EQ(update.get().exitCode, 0);
  EXPECT_TRUE(readFile(game / "data/a.pak") == big);
  EXPECT_EQ(run({"--check"}).exitCode, 0);
}

// With the cache cleaned, the bytes to download are what the installed files do not hold, found as
// the update finds them; nothing enters the cache.
TEST_F(LaunchE2eTest, CheckCountsWhatTheInstalledFilesHoldWithoutFillingTheCache) {
  serve();
  const chunking::ChunkParams params{16 << 10, 64 << 10, 256 << 10};
  const std::string chunking = R"({"method": "norv-cdc-v1", "min": 16384, "avg": 65536, "max": 262144})";
  const std::string v1 = randomBytes(3 << 20, 17);
  std::string v2 = v1;
  std::mt19937 rng(18);
  for (std::size_t at : {300000u, 2000000u})
    for (std::size_t i = 0; i < 40000; ++i) v2[at + i] = static_cast<char>(rng());
  release->publish(release->manifestCut({{"data/a.pak", v1}}, params, chunking, "1.0.0"), "1.0.0");
  ASSERT_EQ(run().exitCode, 0);
  fs::remove_all(temp / "norv-updater" / "cache");
  release->publish(release->manifestCut({{"data/a.pak", v2}}, params, chunking, "2.0.0"), "2.0.0");
  const auto changed = chunksNotIn(ReleaseFixture::cutChunks({v2}, params), ReleaseFixture::cutChunks({v1}, params));
  std::uint64_t changedBytes = 0;
  for (const auto& [name, size] : changed) changedBytes += size;

  auto r = run({"--check", "--progress=json"});
  EXPECT_EQ(r.exitCode, 10);
  auto records = jsonLines(r.out);
  ASSERT_FALSE(records.empty());
  EXPECT_EQ(records.back()["download_bytes"], changedBytes);
  EXPECT_FALSE(fs::exists(temp / "norv-updater" / "cache"));
  r = run();
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_NE(r.out.find(downloadedLine(changed)), std::string::npos) << r.out;
}

// A repository as the release tool publishes it (chunks and packs compressed, patches against the
// release before): what the check says an update would download is what the update then fetches, and
// its download figures add up to the same bytes.
TEST_F(LaunchE2eTest, CheckAndProgressCountTheBytesTheWireCarries) {
  serve();
  ASSERT_TRUE(releasetool::writePrivateKey((tmp.path / "key.pem").string(),
                                           *ed25519FromSeed(std::vector<std::uint8_t>(32, 0x42)), false));
  const fs::path source = tmp.path / "source", repo = tmp.path / "repo";
  std::string world;
  for (int i = 0; world.size() < 600'000; ++i)
    world += "entity_" + std::to_string(i % 997) + " = " + std::to_string(i) + "\n";
  std::map<std::string, std::string> files = {{"data/world.txt", world}, {"data/noise.bin", randomBytes(200'000, 5)}};
  for (int i = 0; i < 30; ++i)
    files["scripts/s" + std::to_string(i) + ".lua"] = "-- script " + std::to_string(i) + "\n";
  std::map<std::string, std::size_t> sizes;
  auto publish = [&](const std::string& version, const std::string& when) {
    fs::remove_all(source);
    for (const auto& [path, content] : files) writeFile(source / path, content);
    releasetool::PublishOptions o;
    o.keyPath = (tmp.path / "key.pem").string();
    o.sourceDir = source.string();
    o.repoDir = repo.string();
    o.version = version;
    o.createdAt = when;
    o.chunking = {16 << 10, 64 << 10, 256 << 10};
    o.packs = {4096, 64 << 10};
    std::ostringstream out;
    auto r = releasetool::publishRelease(o, out);
    ASSERT_TRUE(r) << r.error().message;
    for (const auto& e : fs::recursive_directory_iterator(repo)) {
      if (!e.is_regular_file()) continue;
      const std::string path = "/" + fs::relative(e.path(), repo).generic_string();
      if (path.starts_with("/.")) continue;
      const std::string body = readFile(e.path());
      sizes[path] = body.size();
      server->setBody(path, body);
    }
  };
  // The bytes of the chunks, packs and patches the server sent since the counters were reset.
  auto objectBytes = [&] {
    std::uint64_t bytes = 0;
    for (const auto& p : server->requestLog())
      if (p.starts_with("/chunks/") || p.starts_with("/packs/") || p.starts_with("/patches/")) bytes += sizes.at(p);
    return bytes;
  };
  auto round = [&](const char* what) {
    SCOPED_TRACE(what);
    auto check = run({"--check", "--progress=json"});
    EXPECT_EQ(check.exitCode, 10);
    const auto checked = jsonLines(check.out);
    ASSERT_FALSE(checked.empty());
    server->resetCounters();
    auto r = run({"--progress=json"});
    EXPECT_EQ(r.exitCode, 0);
    json download;
    for (const auto& rec : jsonLines(r.out))
      if (rec["type"] == "progress" && rec["phase"] == "download") download = rec;
    ASSERT_TRUE(download.is_object()) << r.out;
    const std::uint64_t fetched = objectBytes();
    EXPECT_GT(fetched, 0u);
    EXPECT_EQ(checked.back()["download_bytes"], fetched);
    EXPECT_EQ(download["bytes_done"], fetched);
    EXPECT_EQ(download["bytes_total"], fetched);
    EXPECT_EQ(download["chunks_done"], download["chunks_total"]);
    for (const auto& [path, content] : files) EXPECT_TRUE(readFile(game / path) == content) << path;
  };
  publish("1.0.0", "2030-01-01T00:00:00Z");
  round("a first install: packs and compressed chunks");
  files["data/world.txt"].replace(300'000, 5, "EDIT!");
  files["scripts/s3.lua"] = "-- script three, changed\n";
  publish("1.1.0", "2030-01-02T00:00:00Z");
  round("an update: patches against the release before");
  const auto log = server->requestLog();
  EXPECT_GT(std::count_if(log.begin(), log.end(), [](const std::string& p) { return p.starts_with("/patches/"); }), 0);
}

// The exit codes a launcher branches on, on a pipe, each with what the JSON result says.
TEST_F(LaunchE2eTest, ExitCodesAsATable) {
  serve();
  struct Case {
    const char* name;
    std::function<void()> before;
    std::vector<std::string> args;
    int code;
    const char* status;
  };
  const std::string release1 = release->manifest({{"readme.txt", "hello"}}, "1.0.0");
  const Case cases[] = {
      {"no release: a run fails", [] {}, {"--no-wait"}, 1, "failed"},
      {"no release: a check fails", [] {}, {"--check"}, 1, "failed"},
      {"a value it cannot read", [] {}, {"--limit-rate=fast"}, 2, "usage"},
      {"update available", [&] { release->publish(release1); }, {"--check"}, 10, "update_available"},
      {"the update", [] {}, {}, 0, "done"},
      {"up to date", [] {}, {"--check"}, 0, "up_to_date"},
      {"a run with nothing to do", [] {}, {"--no-wait"}, 0, "done"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.before();
    // The JSON run comes first: it changes nothing the plain one would not (a check changes nothing,
    // a run with nothing to do neither, and the update runs once, as the JSON one).
    auto args = c.args;
    args.push_back("--progress=json");
    auto j = run(args);
    EXPECT_EQ(j.exitCode, c.code);
    auto records = jsonLines(j.out);
    ASSERT_FALSE(records.empty());
    EXPECT_EQ(records.back()["status"], c.status);
    EXPECT_EQ(records.back()["exit_code"], c.code);
    auto r = run(c.args);
    EXPECT_EQ(r.exitCode, c.code) << r.out;
    EXPECT_FALSE(r.out.ends_with("Press Enter to exit...")) << r.out;
  }
  // Without --no-wait a failure still waits for Enter, as it always has.
  server->remove("/index.json");
  server->remove("/manifest-1.0.0.json");
  auto r = run({}, "\n");
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_TRUE(r.out.ends_with("\nPress Enter to exit...")) << r.out;
}

// For a program: every line of standard output is a JSON object, the ordinary lines among them as
// they read on a console, progress with its figures, and the result last.
TEST_F(LaunchE2eTest, ForAProgramEveryLineIsJson) {
  serve();
  const std::string big = randomBytes(3 << 20, 9);
  const std::string quoted = "docs/say \"hi\" ünï ✓.txt";
  release->publish(
      release->manifest({{"data/a.pak", big, 256 << 10}, {quoted, "grüße", 4}, {"c.txt", "c"}}, "1.0\x1b[2J"), "1.0");
  auto r = run({"--progress=json"});
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(r.err, "");
  const auto records = jsonLines(r.out);
  ASSERT_FALSE(records.empty());
  std::string transcript;
  std::vector<json> download, rebuild;
  for (const auto& rec : records) {
    ASSERT_TRUE(rec.is_object()) << rec;
    if (rec["type"] == "line") transcript += rec["text"].get<std::string>() + "\n";
    if (rec["type"] == "progress" && rec["phase"] == "download") download.push_back(rec);
    if (rec["type"] == "progress" && rec["phase"] == "rebuild") rebuild.push_back(rec);
  }
  const std::size_t chunks = release->chunkHashes({"data/a.pak", big, 256 << 10}).size() + 2 + 1;
  EXPECT_EQ(transcript, header() +
                            "Using manifest: manifest-1.0.json\nRemote game version: 1.0\\x1b[2J\n"
                            "Prefetch chunks: " +
                            std::to_string(chunks) + "\n" +
                            downloadedLine(big.size() + std::string("grüße").size() + 1, chunks) +
                            "update: data/a.pak\nupdate: " + quoted + "\nupdate: c.txt\n");
  EXPECT_EQ(records.back(),
            json::parse(R"({"type":"result","status":"done","exit_code":0,"error":null,"detail":null})"));
  ASSERT_FALSE(download.empty());
  EXPECT_EQ(download.back()["chunks_done"], chunks);
  EXPECT_EQ(download.back()["chunks_total"], chunks);
  EXPECT_EQ(download.back()["bytes_done"], download.back()["bytes_total"]);
  ASSERT_FALSE(rebuild.empty());
  EXPECT_EQ(rebuild.back()["files_done"], 3);
  EXPECT_EQ(rebuild.back()["files_total"], 3);
  EXPECT_EQ(rebuild.back()["bytes_done"], big.size() + std::string("grüße").size() + 1);
  std::set<std::string> paths;
  for (const auto& rec : rebuild) {
    EXPECT_EQ(rec.size(), 11u) << rec;  // every key, every time
    paths.insert(rec["path"].get<std::string>());
  }
  EXPECT_TRUE(paths.contains("data/a.pak"));
}

// On a pipe (a launcher's log) a plain line every few seconds while the download lasts, never a
// carriage return; the capped download lasts long enough to show them.
TEST_F(LaunchE2eTest, OnAPipeAPlainProgressLineEveryFewSecondsOfACappedDownload) {
  serve();
  const std::string big = randomBytes(4 << 20, 21);
  release->publish(release->manifest({{"data/a.pak", big, 64 << 10}}, "1.0.0"));
  auto r = run({"--limit-rate=1M"});  // four seconds at least
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(r.out.find('\r'), std::string::npos);
  std::string ordinary;
  std::size_t progressLines = 0;
  for (const auto& line : linesOf(r.out)) {
    if (line.starts_with("Downloading: ")) {
      ++progressLines;
      EXPECT_TRUE(line.find(" of 4.0 MiB (") != std::string::npos) << line;
    } else {
      ordinary += line + "\n";
    }
  }
  EXPECT_GE(progressLines, 1u) << r.out;
  EXPECT_EQ(ordinary, header() +
                          "Using manifest: manifest-1.0.0.json\nRemote game version: 1.0.0\nPrefetch chunks: 64\n" +
                          downloadedLine(big.size(), 64) + "update: data/a.pak\nUpdate done ✓\n");
  EXPECT_EQ(readFile(game / "data/a.pak"), big);
}

// Nothing listens: one line says what failed, where, and what to do; the technical text follows once.
TEST_F(LaunchE2eTest, AServerThatCannotBeReachedIsToldOnceWithWhatToDo) {
  const std::string advice = "cannot reach the update server 127.0.0.1:" + std::to_string(NORV_E2E_PORT) +
                             "; check your connection and try again";
  const std::string detail = "Get \"" + url() + "/index.json\": ";
  auto r = run();
  EXPECT_EQ(r.exitCode, 1);
  const std::string head = header() + "Update failed: " + advice + "\nDetails: " + detail;
  ASSERT_TRUE(r.out.starts_with(head)) << r.out;
  const std::string rest = r.out.substr(head.size());
  EXPECT_TRUE(rest.ends_with("\nPress Enter to exit...")) << rest;
  EXPECT_EQ(std::count(rest.begin(), rest.end(), '\n'), 1) << rest;
  EXPECT_EQ(r.out.find("manifest.json"), std::string::npos) << r.out;

  auto j = run({"--check", "--progress=json"});
  EXPECT_EQ(j.exitCode, 1);
  auto records = jsonLines(j.out);
  ASSERT_FALSE(records.empty());
  EXPECT_EQ(records.back()["status"], "failed");
  EXPECT_EQ(records.back()["error"], advice);
  EXPECT_TRUE(records.back()["detail"].get<std::string>().starts_with(detail)) << records.back();
}

}  // namespace
}  // namespace norv::test
