// What an update costs on the wire, end to end: this tool publishes (compressed chunks and packs,
// patches against the releases before, a compact manifest and its patches), its own server serves,
// and the Linux updater, in process, installs and updates. And what a hostile or broken repository
// costs: each object that lies or is damaged costs its request, nothing wrong enters the cache, and
// the update still ends exact where the repository holds a good copy.
#include <gtest/gtest.h>

#include <filesystem>
#include <iostream>
#include <mutex>
#include <random>
#include <sstream>

#include "base/crypto.h"
#include "base/zstd_codec.h"
#include "release/documents.h"
#include "release_fixture.h"
#include "test_env.h"
#include "tools/release/documents_out.h"
#include "tools/release/key_file.h"
#include "tools/release/publish.h"
#include "tools/release/repository.h"
#include "tools/release/serve.h"
#include "updater/run.h"

namespace norv::releasetool {
namespace {

namespace fs = std::filesystem;
using test::randomBytes;

// The real client, recording what each request cost.
class CountingHttp final : public platform::HttpClient {
 public:
  CountingHttp() : real_(platform::makeHttpClient(std::chrono::seconds(30))) {}
  using platform::HttpClient::get;
  Status get(const std::string& url, const platform::BodySink& sink, std::uint64_t maxBody) override {
    std::uint64_t bytes = 0;
    auto s = real_->get(
        url,
        [&](std::span<const std::uint8_t> b) {
          bytes += b.size();
          return sink(b);
        },
        maxBody);
    std::lock_guard lock(mutex_);
    paths_.push_back(url.substr(url.find('/', url.find("//") + 2)));
    bytes_ += bytes;
    return s;
  }
  void reset() {
    std::lock_guard lock(mutex_);
    paths_.clear();
    bytes_ = 0;
  }
  std::vector<std::string> paths() {
    std::lock_guard lock(mutex_);
    return paths_;
  }
  std::uint64_t bytes() {
    std::lock_guard lock(mutex_);
    return bytes_;
  }
  std::size_t count(std::string_view part) {
    std::lock_guard lock(mutex_);
    return static_cast<std::size_t>(std::count_if(
        paths_.begin(), paths_.end(), [&](const std::string& p) { return p.find(part) != std::string::npos; }));
  }

 private:
  std::unique_ptr<platform::HttpClient> real_;
  std::mutex mutex_;
  std::vector<std::string> paths_;
  std::uint64_t bytes_ = 0;
};

// Text that compresses as game configs and scripts do, and an edit of it.
std::string text(std::size_t size, unsigned seed) {
  std::mt19937 rng(seed);
  std::string out;
  while (out.size() < size)
    out += "entity_" + std::to_string(rng() % 5000) + " = { hp = " + std::to_string(rng() % 300) + " }\n";
  out.resize(size);
  return out;
}

class WireTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(writePrivateKey((tmp_.path / "key.pem").string(), *ed25519FromSeed(std::vector<std::uint8_t>(32, 0x42)),
                                false));
    ServeOptions so;
    so.repoDir = repo();
    so.port = 0;
    fs::create_directories(repo());
    auto server = RepositoryServer::start(so, serverLog_);
    ASSERT_TRUE(server) << server.error().message;
    server_ = std::move(*server);
    base_ = "http://127.0.0.1:" + std::to_string(server_->port());
    env_ = std::make_unique<chunkstore::RunContext>(
        chunkstore::RunContext{{platform::realFileSystem(), http_, console_, [](std::chrono::nanoseconds) {}},
                               base_,
                               (work_.path / "work").string(),
                               (work_.path / "work/cache/chunks").string(),
                               (work_.path / "work/staging").string()});
    fs::create_directories(env_->chunkCacheDir);
    fs::create_directories(env_->stagingDir);
  }

  std::string repo() const { return (tmp_.path / "repo").string(); }

  // The game folder's files become release 'version'.
  void publish(const std::string& version, const std::map<std::string, std::string>& files,
               const std::function<void(PublishOptions&)>& tune = {}) {
    fs::remove_all(tmp_.path / "source");
    for (const auto& [path, content] : files) test::writeFile(tmp_.path / "source" / path, content);
    PublishOptions o;
    o.keyPath = (tmp_.path / "key.pem").string();
    o.sourceDir = (tmp_.path / "source").string();
    o.repoDir = repo();
    o.version = version;
    o.createdAt = "2030-01-01T00:00:0" + std::to_string(++published_) + "Z";
    o.chunking = {16 << 10, 64 << 10, 256 << 10};
    o.packs = {4096, 64 << 10};
    if (tune) tune(o);
    std::ostringstream out;
    auto r = publishRelease(o, out);
    ASSERT_TRUE(r) << r.error().message;
    publishOutput_ = out.str();
    published_summary_ = *r;
  }

  // One run of the updater in the game folder: its transcript.
  std::string update() {
    http_.reset();
    console_.out.clear();
    test::CwdGuard cwd(game_.path);
    (void)updater::reportOutcome(console_, updater::run(*env_, {base_, test::kTestPublicKey, "0.0.0"}));
    if (getenv("WIRE_DEBUG"))
      std::cerr << console_.out << http_.bytes() << " " << ::testing::PrintToString(http_.paths()) << "\n";
    return console_.out;
  }
  void expectGame(const std::map<std::string, std::string>& files) {
    for (const auto& [path, content] : files) EXPECT_EQ(test::readFile(game_.path / path), content) << path;
  }
  void expectCacheExact() {
    for (const auto& e : fs::recursive_directory_iterator(env_->chunkCacheDir)) {
      if (!e.is_regular_file()) continue;
      EXPECT_EQ(sha256Hex(test::readFile(e.path())), e.path().filename().string()) << e.path();
    }
  }
  // Every object of a kind in the repository, by path.
  std::vector<fs::path> objects(const std::string& folder, const std::string& suffix) {
    std::vector<fs::path> out;
    if (!fs::exists(fs::path(repo()) / folder)) return out;
    for (const auto& e : fs::recursive_directory_iterator(fs::path(repo()) / folder))
      if (e.is_regular_file() && e.path().string().ends_with(suffix)) out.push_back(e.path());
    return out;
  }

  test::TempDir tmp_, work_, game_;
  std::ostringstream serverLog_;
  std::unique_ptr<RepositoryServer> server_;
  std::string base_;
  CountingHttp http_;
  test::RecordingConsole console_;
  std::unique_ptr<chunkstore::RunContext> env_;
  int published_ = 0;
  std::string publishOutput_;
  PublishSummary published_summary_;
};

const std::string kDone = "<dialog>Update done ✓\n";

// The whole road: a first install of compressed objects, an update that fetches a patch of the
// manifest and patches of the changed chunks (then again with the cache gone: the bases come from the
// installed files), and runs with nothing to do that fetch the index alone.
TEST_F(WireTest, UpdatesCostWhatChangedAndARunWithNothingToDoCostsTheIndex) {
  std::map<std::string, std::string> v1 = {{"data/world.txt", text(1 << 20, 1)},
                                           {"data/config.ini", text(3000, 2)},
                                           {"data/sound.ogg", randomBytes(200'000, 3)}};
  for (int i = 0; i < 20; ++i) v1["scripts/s" + std::to_string(i) + ".lua"] = text(700, 100 + i);
  publish("1.0.0", v1);
  std::string out = update();
  ASSERT_TRUE(out.ends_with(kDone)) << out;
  expectGame(v1);
  // The compact manifest and compressed objects: no classic manifest, no raw copy of what compresses.
  EXPECT_EQ(http_.count("/manifest-1.0.0.json"), 0u);
  EXPECT_EQ(http_.count("/manifest-1.0.0.zst"), 1u);
  EXPECT_GE(http_.count(".zst"), 2u);
  std::uint64_t raw = 0;
  for (const auto& [p, c] : v1) raw += c.size();
  EXPECT_LT(http_.bytes(), raw * 6 / 10) << http_.bytes();

  out = update();
  EXPECT_TRUE(out.ends_with("Already up to date (game data).\n" + kDone)) << out;
  EXPECT_EQ(http_.paths(), (std::vector<std::string>{"/index.json"}));

  // A few bytes changed in the middle of the large file, and a line of a script.
  auto v2 = v1;
  v2["data/world.txt"].insert(500'000, "patched in the middle\n");
  v2["scripts/s3.lua"].replace(100, 10, "0123456789");
  publish("1.1.0", v2);
  EXPECT_NE(publishOutput_.find("patches: "), std::string::npos) << publishOutput_;
  out = update();
  ASSERT_TRUE(out.ends_with(kDone)) << out;
  expectGame(v2);
  EXPECT_EQ(http_.count("/manifest-1.1.0.from-"), 1u) << ::testing::PrintToString(http_.paths());
  EXPECT_GE(http_.count("/patches/"), 2u) << ::testing::PrintToString(http_.paths());
  EXPECT_LT(http_.bytes(), 8000u) << ::testing::PrintToString(http_.paths());
  expectCacheExact();

  // The same update with the cache gone: the bases are cut from the installed old files.
  auto v3 = v2;
  v3["data/world.txt"].insert(200'000, "another edit\n");
  publish("1.2.0", v3);
  fs::remove_all(env_->chunkCacheDir);
  out = update();
  ASSERT_TRUE(out.ends_with(kDone)) << out;
  expectGame(v3);
  EXPECT_NE(out.find("Found locally: "), std::string::npos) << out;
  EXPECT_GE(http_.count("/patches/"), 1u) << ::testing::PrintToString(http_.paths());
  EXPECT_LT(http_.bytes(), 8000u) << ::testing::PrintToString(http_.paths());
  expectCacheExact();
  out = update();
  EXPECT_EQ(http_.paths(), (std::vector<std::string>{"/index.json"}));
}

// A repository that lies or is damaged: each bad object costs its request and leads to the next
// way of getting the same bytes, nothing wrong enters the cache, and the update ends exact.
TEST_F(WireTest, WhatLiesOrIsDamagedCostsItsRequestAndTheUpdateEndsExact) {
  std::map<std::string, std::string> v1 = {{"data/world.txt", text(600'000, 1)}, {"data/old.txt", text(5000, 2)}};
  publish("1.0.0", v1);
  ASSERT_TRUE(update().ends_with(kDone));
  auto v2 = v1;
  v2["data/world.txt"].insert(300'000, "patched in the middle\n");
  v2["data/new.txt"] = text(90'000, 3);  // no base: travels compressed
  publish("1.1.0", v2);
  const fs::path pristine = tmp_.path / "pristine", before = tmp_.path / "before";
  fs::copy(repo(), pristine, fs::copy_options::recursive);
  fs::create_directories(before);
  fs::copy(game_.path, before / "game", fs::copy_options::recursive);
  fs::copy(work_.path / "work", before / "work", fs::copy_options::recursive);

  const auto patches = objects("patches", ".zst");
  ASSERT_FALSE(patches.empty());
  const std::string newChunk = sha256Hex(v2["data/new.txt"]);  // one chunk: smaller than the chunker's minimum
  const fs::path compressed = compressedChunkFile(repo(), newChunk);
  const fs::path compact = fs::path(repo()) / "manifest-1.1.0.zst";
  auto bomb = [] {
    auto frame = zstd::compress(std::vector<std::uint8_t>(64 << 20, 0), 3);
    return std::string(frame->begin(), frame->end());
  };
  auto index = [&] { return *release::parseIndex(test::readFile(fs::path(repo()) / "index.json")); };
  struct Case {
    const char* name;
    std::function<void()> damage;
    const char* fallback;  // a request the update makes instead
  };
  const Case cases[] = {
      {"a compressed chunk that is a decompression bomb", [&] { test::writeFile(compressed, bomb()); }, "/chunks/"},
      {"a compressed chunk cut short", [&] { test::writeFile(compressed, test::readFile(compressed).substr(0, 100)); },
       "/chunks/"},
      {"a compressed chunk of other bytes",
       [&] { test::writeFile(compressed, test::readFile(compressedChunkFile(repo(), sha256Hex(v1["data/old.txt"])))); },
       "/chunks/"},
      {"a patch against another base",
       [&] {
         const auto other =
             *zstd::compressAgainst(std::vector<std::uint8_t>(1000, 'x'), std::vector<std::uint8_t>(1000, 'y'), 3);
         for (const auto& p : patches) test::writeFile(p, std::string(other.begin(), other.end()));
       },
       "/chunks/"},
      {"a patch that is missing",
       [&] {
         for (const auto& p : patches) fs::remove(p);
       },
       "/chunks/"},
      {"a compact manifest and its patch of other bytes",
       [&] {
         test::writeFile(compact, bomb());
         for (const auto& e : fs::directory_iterator(repo()))
           if (e.path().filename().string().starts_with("manifest-1.1.0.from-")) test::writeFile(e.path(), bomb());
       },
       "/manifest-1.1.0.json"},
      {"a compact manifest patch of other bytes",
       [&] {
         for (const auto& e : fs::directory_iterator(repo()))
           if (e.path().filename().string().starts_with("manifest-1.1.0.from-")) test::writeFile(e.path(), bomb());
       },
       "/manifest-1.1.0.zst"},
      {"an index whose signature is another's",
       [&] {
         auto i = index();
         i.Manifest->Signature = std::string(86, 'A') + "==";
         test::writeFile(fs::path(repo()) / "index.json", renderIndex(i));
       },
       "/manifest-1.1.0.json"},
      {"an index that names another digest",
       [&] {
         auto i = index();
         i.Manifest->SHA256 = sha256Hex(std::string("another manifest"));
         test::writeFile(fs::path(repo()) / "index.json", renderIndex(i));
       },
       "/manifest-1.1.0.json"},
      {"an index that names a size too small",
       [&] {
         auto i = index();
         i.Manifest->Size = 10;
         test::writeFile(fs::path(repo()) / "index.json", renderIndex(i));
       },
       "/manifest-1.1.0.json"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (const auto& d : {fs::path(repo()), game_.path, work_.path / "work"}) fs::remove_all(d);
    fs::copy(pristine, repo(), fs::copy_options::recursive);
    fs::copy(before / "game", game_.path, fs::copy_options::recursive);
    fs::copy(before / "work", work_.path / "work", fs::copy_options::recursive);
    c.damage();
    std::string out = update();
    EXPECT_TRUE(out.ends_with(kDone)) << out;
    expectGame(v2);
    expectCacheExact();
    EXPECT_GE(http_.count(c.fallback), 1u) << ::testing::PrintToString(http_.paths());
  }

  // Without raw copies there is nothing to fall back on: the run fails with what went wrong, and
  // nothing of it is in the cache.
  for (const auto& d : {fs::path(repo()), game_.path, work_.path / "work"}) fs::remove_all(d);
  fs::copy(before / "game", game_.path, fs::copy_options::recursive);
  fs::copy(before / "work", work_.path / "work", fs::copy_options::recursive);
  publish("1.0.0", v1, [](PublishOptions& o) { o.storage.dropRaw = true; });
  publish("1.1.0", v2, [](PublishOptions& o) { o.storage.dropRaw = true; });
  EXPECT_FALSE(fs::exists(chunkFile(repo(), newChunk)));
  test::writeFile(compressed, bomb());
  std::string out = update();
  EXPECT_NE(out.find("Update failed: chunk " + newChunk + ".zst: "), std::string::npos) << out;
  EXPECT_FALSE(fs::exists(fs::path(env_->chunkCacheDir) / newChunk.substr(0, 2) / newChunk));
  expectCacheExact();
}

// What publish says players fetch is what the updater fetches: a first install of compressed chunks
// and packs, an update of patches and a patched manifest, an update that adds small files (packs or
// chunks alone, whichever the updater weighs cheaper), and one whose cache is gone. A dry run says the
// same and leaves the repository as it was, byte for byte.
TEST_F(WireTest, WhatPublishSaysPlayersFetchIsWhatTheUpdaterFetches) {
  std::map<std::string, std::string> files = {{"data/world.txt", text(1 << 20, 1)},
                                              {"data/sound.ogg", randomBytes(300'000, 3)}};
  for (int i = 0; i < 30; ++i) files["scripts/s" + std::to_string(i) + ".lua"] = text(900, 100 + i);
  auto expectFetched = [&](const WireCost& said, const std::string& what) {
    const std::string out = update();
    ASSERT_TRUE(out.ends_with(kDone)) << out;
    expectGame(files);
    EXPECT_EQ(http_.bytes(), said.bytes) << what << ": " << ::testing::PrintToString(http_.paths());
    EXPECT_EQ(http_.paths().size(), said.requests) << what << ": " << ::testing::PrintToString(http_.paths());
  };
  auto snapshot = [&] {
    std::map<std::string, std::string> tree;
    for (const auto& e : fs::recursive_directory_iterator(repo()))
      tree[fs::relative(e.path(), repo()).generic_string()] = e.is_regular_file() ? test::readFile(e.path()) : "/";
    return tree;
  };

  publish("1.0.0", files);
  EXPECT_TRUE(published_summary_.previous.empty());
  expectFetched(published_summary_.firstInstall, "first install");

  const std::vector<std::function<void()>> edits = {
      [&] {
        files["data/world.txt"].insert(400'000, "patched in the middle\n");
        files["scripts/s7.lua"].replace(50, 8, "01234567");
      },
      [&] {
        for (int i = 30; i < 60; ++i) files["scripts/s" + std::to_string(i) + ".lua"] = text(900, 300 + i);
        files.erase("data/sound.ogg");
      },
      [&] {
        files["data/world.txt"].insert(100'000, "another edit\n");
        fs::remove_all(env_->chunkCacheDir);
      },
  };
  for (std::size_t e = 0; e < edits.size(); ++e) {
    SCOPED_TRACE("release " + std::to_string(e + 2));
    const std::string version = "1." + std::to_string(e + 1) + ".0";
    edits[e]();
    const auto before = snapshot();
    // One creation time for both, so that they cut the same documents.
    const std::string at = "2030-02-0" + std::to_string(e + 1) + "T00:00:00Z";
    publish(version, files, [&](PublishOptions& o) {
      o.createdAt = at;
      o.dryRun = true;
    });
    const PublishSummary dry = published_summary_;
    EXPECT_TRUE(snapshot() == before) << "the dry run changed the repository";
    publish(version, files, [&](PublishOptions& o) { o.createdAt = at; });
    EXPECT_EQ(dry.update.bytes, published_summary_.update.bytes);
    EXPECT_EQ(dry.update.requests, published_summary_.update.requests);
    EXPECT_EQ(dry.firstInstall.bytes, published_summary_.firstInstall.bytes);
    EXPECT_EQ(dry.chunksNew, published_summary_.chunksNew);
    EXPECT_EQ(dry.storage.patches, published_summary_.storage.patches);
    EXPECT_TRUE(dry.documents == published_summary_.documents);
    EXPECT_EQ(published_summary_.previous, "1." + std::to_string(e) + ".0");
    expectFetched(published_summary_.update, "update to " + version);
  }
  EXPECT_EQ(published_summary_.dropped.now, std::vector<std::string>{});
}

}  // namespace
}  // namespace norv::releasetool
