// norv-release under Wine and the Windows updater against what the release tool writes: compressed
// objects, patches and compact manifests, and norv-release.exe against the Linux updater and tool.
#include <sstream>

#include "base/crypto.h"
#include "platform/http.h"
#include "release/signature.h"
#include "test_env.h"
#include "tools/release/key_file.h"
#include "tools/release/publish.h"
#include "tools/release/serve.h"
#include "tools/release/verify.h"
#include "updater/run.h"
#include "wine_fixture.h"

namespace norv::test {
namespace {

using namespace std::chrono_literals;

// A repository as this project's release tool publishes it (chunks and packs compressed, patches
// against the release before, a compact manifest and a patch of it): the Windows updater installs
// and updates from it as the Linux one does, at the same cost on the wire.
TEST_F(WineE2eTest, CompressedObjectsPatchesAndCompactManifestsFromTheReleaseTool) {
  ASSERT_TRUE(releasetool::writePrivateKey((tmp->path / "key.pem").string(),
                                           *ed25519FromSeed(std::vector<std::uint8_t>(32, 0x42)), false));
  const fs::path source = tmp->path / "source", repo = tmp->path / "repo";
  std::string world;
  for (int i = 0; world.size() < 600'000; ++i)
    world += "entity_" + std::to_string(i % 997) + " = " + std::to_string(i) + "\n";
  std::map<std::string, std::string> files = {{"data/world.txt", world}, {"docs/Übersicht 説明.txt", "grüße ✓\n"}};
  for (int i = 0; i < 30; ++i)
    files["scripts/s" + std::to_string(i) + ".lua"] = "-- script " + std::to_string(i) + "\n";
  // What the server holds is the repository's files, and what a run fetched costs their sizes.
  std::map<std::string, std::size_t> sizes;
  auto publish = [&](const std::string& version, const std::string& when) {
    fs::remove_all(source);
    for (const auto& [path, content] : files) writeFile(source / path, content);
    releasetool::PublishOptions o;
    o.keyPath = (tmp->path / "key.pem").string();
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
  auto fetched = [&] {
    std::size_t bytes = 0;
    for (const auto& p : server->requestLog()) bytes += sizes.contains(p) ? sizes[p] : 0;
    return bytes;
  };
  auto expectGame = [&] {
    for (const auto& [path, content] : files) EXPECT_TRUE(readFile(game / path) == content) << path;
  };

  publish("1.0.0", "2030-01-01T00:00:00Z");
  auto r = run();
  ASSERT_EQ(r.exitCode, 0) << r.out;
  expectGame();
  EXPECT_EQ(server->requests("/manifest-1.0.0.zst"), 1);
  EXPECT_EQ(server->requests("/manifest-1.0.0.json"), 0);
  EXPECT_LT(fetched(), world.size() / 2);

  files["data/world.txt"].insert(300'000, "a few new bytes\n");
  files["scripts/s7.lua"] = "-- script 7, changed\n";  // too small to gain from a patch: fetched as it is
  publish("1.1.0", "2030-01-02T00:00:00Z");
  server->resetCounters();
  r = run();
  ASSERT_EQ(r.exitCode, 0) << r.out;
  expectGame();
  auto log = server->requestLog();
  EXPECT_EQ(std::count_if(log.begin(), log.end(), [](const std::string& p) { return p.starts_with("/patches/"); }), 1)
      << ::testing::PrintToString(log);
  EXPECT_EQ(std::count_if(log.begin(), log.end(),
                          [](const std::string& p) { return p.starts_with("/manifest-1.1.0.from-"); }),
            1)
      << ::testing::PrintToString(log);
  EXPECT_LT(fetched(), 6000u) << ::testing::PrintToString(log);

  server->resetCounters();
  r = run();
  EXPECT_TRUE(r.out.ends_with("Already up to date (game data).\nUpdate done ✓\n")) << r.out;
  EXPECT_EQ(server->requestLog(), (std::vector<std::string>{"/index.json"}));
}

// ---- norv-release.exe ------------------------------------------------------------------------------
// The publisher's tool as a studio on Windows runs it: keygen, publish, verify, prune and serve
// under Wine, with what it writes checked by the Linux side (the updater installs it byte for
// byte) and what the Linux tool wrote checked by it.

const fs::path kReleaseTool = kWinBuild / "tools" / "release" / "norv-release.exe";

std::string trimmed(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
  return s;
}

struct ReleaseToolWineTest : ::testing::Test {
  std::optional<CrossProcessLock> lock;
  std::optional<TempDir> tmp;

  void SetUp() override {
    if (std::string why = windowsBuildUnusable({kReleaseTool}, {"norv-release"}); !why.empty()) {
      const char* require = std::getenv("NORV_REQUIRE_WINE");
      if (require && std::string(require) == "1") FAIL() << why;
      GTEST_SKIP() << why << " (scripts/test-windows builds it)";
    }
    lock.emplace(kWinBuild / "wine-e2e.lock");
    tmp.emplace(kScratch);
  }
  ProcessResult tool(const std::vector<std::string>& args) {
    return runToEnd(underWine(kReleaseTool, args), tmp->path, tmp->path, "", true);
  }
  fs::path at(const std::string& rel) const { return tmp->path / rel; }
  std::string win(const std::string& rel) const { return windowsPath(at(rel)); }
};

TEST_F(ReleaseToolWineTest, PublishesWhatTheLinuxUpdaterInstallsAndChecksWhatLinuxPublished) {
  auto keygen = tool({"keygen", "--out", win("key.pem")});
  ASSERT_EQ(keygen.exitCode, 0) << keygen.out << keygen.err;
  const std::string publicKey = trimmed(keygen.out);
  ASSERT_EQ(publicKey.size(), 44u) << keygen.out;

  std::string big(1536 << 10, '\0');
  std::mt19937 rng(5);
  for (char& c : big) c = static_cast<char>(rng());
  const std::map<std::string, std::string> files = {
      {"data/maps/level.pak", big}, {"docs/Übersicht 説明.txt", "grüße ✓"}, {"readme.txt", "hello"}, {"empty.bin", ""}};
  for (const auto& [path, content] : files) writeFile(at("game/" + path), content);

  const std::vector<std::string> chunking = {"--min-chunk", "16384", "--avg-chunk", "65536", "--max-chunk", "262144"};
  std::vector<std::string> publish = {"publish", "--key",     win("key.pem"), "--source", win("game"),
                                      "--repo",  win("repo"), "--version",    "1.0.0"};
  publish.insert(publish.end(), chunking.begin(), chunking.end());
  auto published = tool(publish);
  ASSERT_EQ(published.exitCode, 0) << published.out << published.err;
  EXPECT_NE(published.out.find("published 1.0.0: 4 files"), std::string::npos) << published.out;
  // The Windows folders became '/' paths, in the manifest the updaters read.
  auto manifest = release::verifyAndParseManifest(readFile(at("repo/manifest-1.0.0.json")),
                                                  readFile(at("repo/manifest-1.0.0.sig")), publicKey);
  ASSERT_TRUE(manifest) << manifest.error().message;
  std::vector<std::string> paths;
  for (const auto& f : manifest->Files) paths.push_back(f.Path);
  EXPECT_EQ(paths,
            (std::vector<std::string>{"data/maps/level.pak", "docs/Übersicht 説明.txt", "empty.bin", "readme.txt"}));

  auto verified = tool({"verify", "--repo", win("repo"), "--pubkey", publicKey});
  EXPECT_EQ(verified.exitCode, 0) << verified.out << verified.err;
  EXPECT_NE(verified.out.find("OK: manifest-1.0.0.json, 4 files"), std::string::npos) << verified.out;
  auto again = tool(publish);
  EXPECT_EQ(again.exitCode, 1);
  EXPECT_NE(again.err.find("release 1.0.0 is already published"), std::string::npos) << again.err;

  // The Linux updater installs the Windows-published release byte for byte.
  {
    releasetool::ServeOptions so;
    so.repoDir = at("repo").string();
    so.port = 0;
    std::ostringstream ignored;
    auto server = releasetool::RepositoryServer::start(so, ignored);
    ASSERT_TRUE(server) << server.error().message;
    const std::string base = "http://127.0.0.1:" + std::to_string((*server)->port());
    fs::create_directories(at("install"));
    CwdGuard cwd(at("install"));
    TempDir work;
    auto http = platform::makeHttpClient();
    RecordingConsole console;
    chunkstore::RunContext env{{platform::realFileSystem(), *http, console, [](std::chrono::nanoseconds) {}},
                               base,
                               (work.path / "w").string(),
                               (work.path / "w/cache/chunks").string(),
                               (work.path / "w/staging").string()};
    fs::create_directories(env.chunkCacheDir);
    fs::create_directories(env.stagingDir);
    auto result = updater::run(env, {base, publicKey, "0.0.0"});
    ASSERT_TRUE(result) << result.error().message << "\n" << console.out;
  }
  for (const auto& [path, content] : files) EXPECT_TRUE(readFile(at("install/" + path)) == content) << path;

  // A release the Linux tool cut with the same key passes the Windows tool's verify.
  big[1000] ^= 0x55;
  writeFile(at("game/data/maps/level.pak"), big);
  releasetool::PublishOptions next;
  next.keyPath = at("key.pem").string();
  next.sourceDir = at("game").string();
  next.repoDir = at("repo").string();
  next.version = "1.1.0";
  next.chunking = {16384, 65536, 262144};
  std::ostringstream linuxOut;
  ASSERT_TRUE(releasetool::publishRelease(next, linuxOut));
  verified = tool({"verify", "--repo", win("repo"), "--pubkey", publicKey});
  EXPECT_EQ(verified.exitCode, 0) << verified.out << verified.err;
  EXPECT_NE(verified.out.find("OK: manifest-1.1.0.json, 4 files"), std::string::npos) << verified.out;

  // Prune, first as a dry run.
  auto dry = tool({"prune", "--repo", win("repo"), "--keep", "1", "--dry-run"});
  EXPECT_EQ(dry.exitCode, 0) << dry.out << dry.err;
  EXPECT_NE(dry.out.find("would remove manifest-1.0.0.json"), std::string::npos) << dry.out;
  EXPECT_NE(dry.out.find("would remove manifest-1.0.0.zst"), std::string::npos) << dry.out;
  EXPECT_NE(dry.out.find("dry run: would remove 3 documents"), std::string::npos) << dry.out;
  EXPECT_TRUE(fs::exists(at("repo/manifest-1.0.0.json")));
  auto pruned = tool({"prune", "--repo", win("repo"), "--keep", "1"});
  EXPECT_EQ(pruned.exitCode, 0) << pruned.out << pruned.err;
  EXPECT_FALSE(fs::exists(at("repo/manifest-1.0.0.json")));
  EXPECT_FALSE(fs::exists(at("repo/manifest-1.0.0.zst")));
  std::ostringstream check;
  EXPECT_TRUE(releasetool::verifyRepository({at("repo").string(), publicKey, ""}, check).ok()) << check.str();

  // Serve: loopback by default, any other address only when asked.
  auto remote = tool({"serve", "--repo", win("repo"), "--host", "0.0.0.0", "--port", "0"});
  EXPECT_EQ(remote.exitCode, 1);
  EXPECT_NE(remote.err.find("is not a loopback address"), std::string::npos) << remote.err;
  {
    // A port of its own: the server ends first, and the port it leaves in TIME_WAIT must not be
    // the one the updater tests bind next.
    Background serve(underWine(kReleaseTool, {"serve", "--repo", win("repo"), "--port", "0"}));
    std::string line = serve.readLine();
    auto url = line.find("at http://127.0.0.1:");
    ASSERT_NE(url, std::string::npos) << line;
    const std::string base = "http://127.0.0.1:" + std::to_string(std::stoi(line.substr(url + 20)));
    auto http = platform::makeHttpClient(std::chrono::seconds(30));
    std::string body;
    auto got = http->get(base + "/index.json", [&](std::span<const std::uint8_t> b) -> Status {
      body.append(reinterpret_cast<const char*>(b.data()), b.size());
      return {};
    });
    EXPECT_TRUE(got) << (got ? "" : got.error().message);
    EXPECT_EQ(body, readFile(at("repo/index.json")));
    serve.kill();
  }
  int devNull = open("/dev/null", O_RDWR | O_CLOEXEC);
  (void)waitForExit(
      spawn({"/usr/bin/env", "WINEPREFIX=" + kPrefix.string(), kWineServer, "-k"}, {devNull, devNull, devNull}));
  close(devNull);
}

}  // namespace
}  // namespace norv::test
