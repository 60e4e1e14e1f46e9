// A prune while players update: the Linux updater, in process, against this tool's own server. It
// fetches the current manifest, then the publisher cuts the next release and prunes, then the
// updater downloads the chunks of the manifest it holds.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <sstream>

#include "release_fixture.h"
#include "test_env.h"
#include "tools/release/key_file.h"
#include "tools/release/prune.h"
#include "tools/release/publish.h"
#include "tools/release/serve.h"
#include "updater/run.h"

namespace norv::releasetool {
namespace {

namespace fs = std::filesystem;

// The real client, with a hook that runs once right after a chosen document was fetched.
class HookedHttp final : public platform::HttpClient {
 public:
  // The suffix is matched against the end of the whole URL, so the server's port, new on each run,
  // does not matter.
  HookedHttp(std::string suffix, std::function<void()> hook)
      : real_(platform::makeHttpClient(std::chrono::seconds(30))), suffix_(std::move(suffix)), hook_(std::move(hook)) {}
  using platform::HttpClient::get;
  Status get(const std::string& url, const platform::BodySink& sink, std::uint64_t maxBody) override {
    auto s = real_->get(url, sink, maxBody);
    // The hook runs after the body went to the sink, so the updater already holds the old document
    // when the repository changes. `std::exchange` empties `hook_` before the call, so a second
    // fetch of the same document cannot publish 1.2.0 twice.
    if (url.ends_with(suffix_) && hook_) std::exchange(hook_, nullptr)();
    return s;
  }

 private:
  std::unique_ptr<platform::HttpClient> real_;
  std::string suffix_;
  std::function<void()> hook_;
};

// The contents of one release: `publish` writes `a` to data/a.pak and `b` to b.txt.
struct Game {
  std::string a, b;
};

// The parameter is the number of releases the prune keeps. Each case starts from a new repository
// holding 1.0.0 and 1.1.0, the latter being the latest.
class UpdaterRaceTest : public ::testing::TestWithParam<int> {
 protected:
  void SetUp() override {
    // A fixed seed gives the same signing key on each run; the updater below checks against
    // `kTestPublicKey`.
    ASSERT_TRUE(writePrivateKey((tmp_.path / "key.pem").string(), *ed25519FromSeed(std::vector<std::uint8_t>(32, 0x42)),
                                false));
    publish("1.0.0", "2024-05-01T00:00:00Z", {std::string(200'000, 'a'), "one"});
    publish("1.1.0", "2024-06-01T00:00:00Z", {game11_.a, game11_.b});
  }

  // Overwrites both source files, then publishes the whole source folder. `createdAt` must grow
  // from call to call, as the tool refuses a release that is not newer than those it holds.
  void publish(const std::string& version, const std::string& createdAt, const Game& g) {
    test::writeFile(tmp_.path / "source/data/a.pak", g.a);
    test::writeFile(tmp_.path / "source/b.txt", g.b);
    PublishOptions o;
    o.keyPath = (tmp_.path / "key.pem").string();
    o.sourceDir = (tmp_.path / "source").string();
    o.repoDir = repo();
    o.version = version;
    o.createdAt = createdAt;
    o.chunking = {1024, 4096, 16384};
    std::ostringstream out;
    auto r = publishRelease(o, out);
    ASSERT_TRUE(r) << r.error().message;
  }

  std::string repo() const { return (tmp_.path / "repo").string(); }

  test::TempDir tmp_;
  // Shares no content with 1.0.0 (all 'a') or 1.2.0 (all 'z'), so once 1.1.0 is pruned no kept
  // release needs its chunks.
  Game game11_{std::string(100'000, 'b') + std::string(100'000, 'c'), "one point one"};
};

TEST_P(UpdaterRaceTest, AnUpdaterHoldingThePreviousManifestCompletesWhenTwoAreKept) {
  const int keep = GetParam();
  ServeOptions so;
  so.repoDir = repo();
  so.port = 0;
  std::ostringstream ignored;
  auto server = RepositoryServer::start(so, ignored);
  ASSERT_TRUE(server) << server.error().message;
  const std::string base = "http://127.0.0.1:" + std::to_string((*server)->port());

  std::string pruneOutput;
  // The hook waits for the compact manifest of 1.1.0: at that moment the updater knows its chunk
  // list but has yet to fetch the chunks.
  HookedHttp http("/manifest-1.1.0.zst", [&] {
    publish("1.2.0", "2024-07-01T00:00:00Z", {std::string(200'000, 'z'), "one point two"});
    PruneOptions po;
    po.repoDir = repo();
    po.keep = keep;
    std::ostringstream out;
    auto pruned = pruneRepository(po, out);
    // A failed assertion here leaves only the lambda; `pruneOutput` then stays empty, which the
    // check after the run catches.
    ASSERT_TRUE(pruned) << pruned.error().message;
    pruneOutput = out.str();
  });
  test::TempDir work;
  test::TempDir gameDir;
  test::CwdGuard cwd(gameDir.path);
  test::RecordingConsole console;
  chunkstore::RunContext env{{platform::realFileSystem(), http, console, [](std::chrono::nanoseconds) {}},
                             base,
                             (work.path / "work").string(),
                             (work.path / "work/cache/chunks").string(),
                             (work.path / "work/staging").string()};
  fs::create_directories(env.chunkCacheDir);
  fs::create_directories(env.stagingDir);
  auto result = updater::run(env, {base, test::kTestPublicKey, "0.0.0"});

  ASSERT_NE(pruneOutput, "") << "the publish and prune did not run between manifest and chunks";
  // After 1.2.0 is published, keeping 2 drops 1.0.0 alone and keeping 3 drops nothing, so 1.1.0
  // stays whole in both cases.
  if (keep >= 2) {
    ASSERT_TRUE(result) << result.error().message << "\n" << console.out;
    EXPECT_NE(console.out.find("Using manifest: manifest-1.1.0.json"), std::string::npos) << console.out;
    EXPECT_EQ(test::readFile(gameDir.path / "data/a.pak"), game11_.a);
    EXPECT_EQ(test::readFile(gameDir.path / "b.txt"), game11_.b);
  } else {
    // Keeping only the newest pulls the chunks from under the updater: the reason N >= 2 is advised.
    ASSERT_FALSE(result);
    EXPECT_NE(result.error().message.find("404 Not Found"), std::string::npos) << result.error().message;
  }
}

INSTANTIATE_TEST_SUITE_P(Keep, UpdaterRaceTest, ::testing::Values(1, 2, 3));

}  // namespace
}  // namespace norv::releasetool
