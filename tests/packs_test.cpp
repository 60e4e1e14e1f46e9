// Small chunks fetched in packs: whole runs in-process against a loopback server, with the real file
// system in temporary folders. What a pack brings must be exactly what its chunks alone would bring,
// and a pack that fails in any way, or whose description lies, must cost only requests.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <set>

#include "base/crypto.h"
#include "fixture_env.h"
#include "updater/run.h"

namespace norv::updater {
namespace {

namespace fs = std::filesystem;
using test::FileSpec;
using test::randomBytes;
using test::Route;
using test::ServedPack;

// A game of many small files, each three chunks of 40 bytes (every packed chunk has one size, so a
// pack whose chunks trade places still matches its description), and one large file whose chunks
// are above the packs' threshold.
constexpr std::size_t kSmall = 40;
// Handed to addPacks and used again by unpackedChunks, which must agree on which chunks travel
// alone: 40-byte chunks fall below it, the 1000-byte chunks of big.pak above.
constexpr std::size_t kBelow = 64;
// With the default 30 files this makes 90 small chunks and 2 large ones, the 92 that the
// transcripts count. Seeds are seed * 1000 + i, with 999 kept for big.pak, so files must stay
// below 999 or two files would draw from the same seed.
std::vector<FileSpec> smallGame(std::uint64_t seed = 1, std::size_t files = 30) {
  std::vector<FileSpec> game;
  for (std::size_t i = 0; i < files; ++i)
    game.push_back({"data/f" + std::to_string(i) + ".txt", randomBytes(3 * kSmall, seed * 1000 + i), kSmall});
  game.push_back({"big.pak", randomBytes(2000, seed * 1000 + 999), 1000});
  return game;
}

// Everything under a folder: relative path -> content.
std::map<std::string, std::string> snapshot(const fs::path& dir) {
  // A folder that does not exist gives an empty map, and empty folders leave no entry, so two
  // snapshots are equal when their files are, whatever bare directories remain.
  std::map<std::string, std::string> out;
  if (!fs::exists(dir)) return out;
  for (const auto& e : fs::recursive_directory_iterator(dir))
    if (e.is_regular_file()) out[fs::relative(e.path(), dir).generic_string()] = test::readFile(e.path());
  return out;
}

struct PacksTest : ::testing::Test {
  test::FixtureEnv f;
  test::TempDir game;
  test::CwdGuard cwd{game.path};
  Settings settings{f.server.url(), test::kTestPublicKey, "0.0.0"};

  std::string head(const std::string& version = "1.0.0") {
    return "NORV Updater (zero-config / slim + self-update)\nBase : " + settings.baseURL +
           "\nTemp : " + f.env.workRoot + "\nThis updater version: 0.0.0\n\nUsing manifest: manifest-" + version +
           ".json\nRemote game version: " + version + "\n";
  }
  std::string runOnce(int* exitCode = nullptr) {
    f.console.out.clear();
    int code = reportOutcome(f.console, run(f.env, settings));
    if (exitCode) *exitCode = code;
    return f.console.out;
  }
  // The paths of the requests under a prefix ("/chunks/", "/packs/"), sorted.
  std::vector<std::string> requested(const std::string& prefix) const {
    std::vector<std::string> out;
    for (const auto& p : f.server.requestLog())
      if (p.starts_with(prefix)) out.push_back(p);
    std::sort(out.begin(), out.end());
    return out;
  }
  static std::vector<std::string> chunkPaths(const std::vector<std::string>& hashes) {
    std::vector<std::string> out;
    for (const auto& h : hashes) out.push_back(test::ReleaseFixture::chunkPath(h));
    std::sort(out.begin(), out.end());
    return out;
  }
  // Every file in the cache holds the bytes its name says (no .part left either).
  void expectCacheExact() const {
    for (const auto& [name, content] : snapshot(f.env.chunkCacheDir)) {
      EXPECT_EQ(fs::path(name).filename().string(), sha256Hex(content)) << name;
    }
  }
  static void expectGame(const std::vector<FileSpec>& files) {
    for (const auto& file : files) EXPECT_EQ(test::readFile(file.path), file.content) << file.path;
  }
  static std::string updates(const std::vector<FileSpec>& files) {
    std::string out;
    for (const auto& file : files) out += "update: " + file.path + "\n";
    return out;
  }
  static std::vector<std::string> unpackedChunks(const std::vector<FileSpec>& files, const test::ReleaseFixture& r) {
    std::vector<std::string> out;
    for (const auto& file : files)
      if (file.chunkSize > kBelow)
        for (const auto& h : r.chunkHashes(file)) out.push_back(h);
    return out;
  }
  static std::string downloaded(std::uint64_t bytes, std::size_t requests) {
    return test::downloadedLine(bytes, requests);
  }
};

TEST_F(PacksTest, AnInstallFromPacksEqualsAnInstallFromChunksByteForByte) {
  const auto files = smallGame();
  const std::string plain = f.release.manifest(files);
  std::vector<ServedPack> packs;
  const std::string packed = f.release.addPacks(plain, 25, &packs, kBelow);
  ASSERT_EQ(packs.size(), 4u);  // 90 small chunks, 25 to a pack
  const auto alone = unpackedChunks(files, f.release);
  std::uint64_t packBytes = 0;
  for (const auto& p : packs) packBytes += p.body.size();

  f.release.publish(packed);
  const std::string done = "<dialog>Update done ✓\n";
  // The prefetch line counts chunks, not requests: 92 chunks arrive in 6 requests, 4 packs and the
  // 2 chunks of big.pak. The bytes are 90 * 40 + 2000 = 5600.
  EXPECT_EQ(runOnce(), head() + "Prefetch chunks: 92\n" + downloaded(packBytes + 2000, 6) + updates(files) + done);
  expectGame(files);
  expectCacheExact();
  // Each pack once, and of the chunks only those no pack holds.
  std::vector<std::string> packPaths;
  for (const auto& p : packs) packPaths.push_back(p.path());
  std::sort(packPaths.begin(), packPaths.end());
  EXPECT_EQ(requested("/packs/"), packPaths);
  EXPECT_EQ(requested("/chunks/"), chunkPaths(alone));
  // Both snapshots have to be taken before the folders are emptied for the second run.
  const auto gameFromPacks = snapshot(game.path);
  const auto cacheFromPacks = snapshot(f.env.chunkCacheDir);

  // The same release without packs, into an empty folder with an empty cache.
  fs::remove_all(f.env.chunkCacheDir);
  fs::create_directories(f.env.chunkCacheDir);
  // Files left in place would already match the release, and the second run would have nothing to
  // fetch.
  for (const auto& file : files) fs::remove(file.path);
  f.server.resetCounters();
  f.release.publish(plain);
  // The same 5600 bytes as from packs, now in 92 requests, one for each chunk.
  EXPECT_EQ(runOnce(), head() + "Prefetch chunks: 92\n" + downloaded(90 * kSmall + 2000, 92) + updates(files) + done);
  EXPECT_TRUE(requested("/packs/").empty());
  EXPECT_EQ(snapshot(game.path), gameFromPacks);
  EXPECT_EQ(snapshot(f.env.chunkCacheDir), cacheFromPacks);
}

TEST_F(PacksTest, APackThatFailsFallsBackToItsChunksAndNeverPutsAWrongChunkInTheCache) {
  const auto files = smallGame(2);
  struct Case {
    const char* name;
    // Changes what the server holds for pack 1 (of 3); gives the indexes of its chunks that must be
    // fetched alone.
    std::function<std::vector<std::size_t>(test::TestServer&, const ServedPack&)> spoil;
  };
  auto all = [](const ServedPack& p) {
    std::vector<std::size_t> v(p.chunks.size());
    for (std::size_t i = 0; i < v.size(); ++i) v[i] = i;
    return v;
  };
  auto from = [](std::size_t first, const ServedPack& p) {
    std::vector<std::size_t> v;
    for (std::size_t i = first; i < p.chunks.size(); ++i) v.push_back(i);
    return v;
  };
  const Case cases[] = {
      {"missing",
       [&](test::TestServer& s, const ServedPack& p) {
         s.remove(p.path());
         return all(p);
       }},
      {"refused",
       [&](test::TestServer& s, const ServedPack& p) {
         s.set(p.path(), Route{.status = 500});
         return all(p);
       }},
      {"one chunk damaged",
       [](test::TestServer& s, const ServedPack& p) {
         std::string body = p.body;
         body[3 * kSmall + 7] ^= 0x20;
         s.setBody(p.path(), body);
         return std::vector<std::size_t>{3};
       }},
      {"short, with a length that says so",
       [&](test::TestServer& s, const ServedPack& p) {
         s.setBody(p.path(), p.body.substr(0, 10 * kSmall + 5));
         return from(10, p);
       }},
      {"cut off in a chunk",
       [&](test::TestServer& s, const ServedPack& p) {
         s.set(p.path(), Route{.body = p.body, .cutAfter = 12 * kSmall + 1});
         return from(12, p);
       }},
      {"longer than described",
       [&](test::TestServer& s, const ServedPack& p) {
         s.setBody(p.path(), p.body + "trailing");
         return all(p);
       }},
      {"chunks in other places than the offsets say",
       [](test::TestServer& s, const ServedPack& p) {
         std::string body = p.body;
         std::swap_ranges(body.begin(), body.begin() + kSmall, body.begin() + 4 * kSmall);
         s.setBody(p.path(), body);
         return std::vector<std::size_t>{0, 4};
       }},
      {"someone else's bytes",
       [](test::TestServer& s, const ServedPack& p) {
         s.setBody(p.path(), randomBytes(p.body.size(), 77));
         std::vector<std::size_t> v(p.chunks.size());
         for (std::size_t i = 0; i < v.size(); ++i) v[i] = i;
         return v;
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::FixtureEnv local;
    test::TempDir folder;
    test::CwdGuard in(folder.path);
    std::vector<ServedPack> packs;
    const std::string packed = local.release.addPacks(local.release.manifest(files), 30, &packs, kBelow);
    ASSERT_EQ(packs.size(), 3u);
    local.release.publish(packed);
    std::vector<std::string> expected = unpackedChunks(files, local.release);
    for (std::size_t i : c.spoil(local.server, packs[1])) expected.push_back(packs[1].chunks[i]);

    Settings here{local.server.url(), test::kTestPublicKey, "0.0.0"};
    int code = reportOutcome(local.console, run(local.env, here));
    EXPECT_EQ(code, 0) << local.console.out;
    EXPECT_NE(local.console.out.find("Prefetch chunks: 92\nDownloaded "), std::string::npos) << local.console.out;
    EXPECT_NE(local.console.out.find(" in " + std::to_string(3 + expected.size()) + " requests\n"), std::string::npos)
        << local.console.out;
    expectGame(files);
    for (const auto& [name, content] : snapshot(local.env.chunkCacheDir))
      EXPECT_EQ(fs::path(name).filename().string(), sha256Hex(content)) << name;
    std::vector<std::string> chunkRequests;
    for (const auto& p : local.server.requestLog())
      if (p.starts_with("/chunks/")) chunkRequests.push_back(p);
    std::sort(chunkRequests.begin(), chunkRequests.end());
    EXPECT_EQ(chunkRequests, chunkPaths(expected));
    EXPECT_EQ(local.server.requests(packs[0].path()), 1);
    EXPECT_EQ(local.server.requests(packs[1].path()), 1);
    EXPECT_EQ(local.server.requests(packs[2].path()), 1);
  }
}

// Descriptions this build cannot use: the run is exactly the run of the release without packs, in
// its lines and its requests. (A build from before packs reads the object as an unknown key, which
// the documents' rules ignore: the same run again.)
TEST_F(PacksTest, PacksThisBuildCannotUseCostExactlyWhatNoPacksCost) {
  const auto files = smallGame(3, 10);
  const std::string plain = f.release.manifest(files);
  const std::string packed = f.release.addPacks(plain, 12, nullptr, kBelow);
  f.release.publish(plain);
  const std::string expectedOut = runOnce();
  const auto expectedRequests = requested("/");
  ASSERT_EQ(expectedRequests.size(), 3u + 32u);

  using Json = nlohmann::ordered_json;
  struct Case {
    const char* name;
    std::function<void(Json&)> change;
  };
  const Case cases[] = {
      {"another format", [](Json& m) { m["packs"]["format"] = "norv-packs-v2"; }},
      {"no format", [](Json& m) { m["packs"].erase("format"); }},
      {"packs of another shape", [](Json& m) { m["packs"] = Json::array({m["packs"]}); }},
      {"a field of another type", [](Json& m) { m["packs"]["list"][0]["size"] = "1000"; }},
      {"compressed",
       [](Json& m) {
         for (auto& p : m["packs"]["list"]) p["encoding"] = "zlib";
       }},
      {"no encoding",
       [](Json& m) {
         for (auto& p : m["packs"]["list"]) p.erase("encoding");
       }},
      {"positions outside the manifest",
       [](Json& m) {
         for (auto& p : m["packs"]["list"]) p["chunks"][1] = 100000;
       }},
      {"negative positions",
       [](Json& m) {
         for (auto& p : m["packs"]["list"]) p["chunks"][0] = -1;
       }},
      {"offsets not from 0",
       [](Json& m) {
         for (auto& p : m["packs"]["list"]) p["offsets"][0] = 1;
       }},
      {"ranges that are not the chunks' sizes",
       [](Json& m) {
         for (auto& p : m["packs"]["list"]) p["offsets"][1] = p["offsets"][1].get<int>() + 1;
       }},
      {"offsets going back",
       [](Json& m) {
         for (auto& p : m["packs"]["list"]) p["offsets"][2] = p["offsets"][1];
       }},
      {"fewer offsets than chunks",
       [](Json& m) {
         for (auto& p : m["packs"]["list"]) p["offsets"].erase(2);
       }},
      {"a size that does not end the last chunk",
       [](Json& m) {
         for (auto& p : m["packs"]["list"]) p["size"] = p["size"].get<int>() + 1;
       }},
      {"a name that is no hash",
       [](Json& m) {
         for (auto& p : m["packs"]["list"]) p["sha256"] = "../../index.json";
       }},
      {"an empty list", [](Json& m) { m["packs"]["list"] = Json::array(); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Json m = Json::parse(packed);
    c.change(m);
    f.release.publish(m.dump(2));
    fs::remove_all(f.env.chunkCacheDir);
    fs::create_directories(f.env.chunkCacheDir);
    for (const auto& file : files) fs::remove(file.path);
    f.server.resetCounters();
    EXPECT_EQ(runOnce(), expectedOut);
    EXPECT_EQ(requested("/"), expectedRequests);
    expectGame(files);
  }
}

TEST_F(PacksTest, AWarmCacheUpdateFetchesTheChangedChunksAloneAndAColdOneThePacks) {
  auto files = smallGame(4);
  // At up to 100 chunks to a pack, all 90 small chunks share one. This first run fills the cache
  // that the two updates below start from.
  f.release.publish(f.release.addPacks(f.release.manifest(files), 100, nullptr, kBelow));
  ASSERT_EQ(runOnce().find("Update failed"), std::string::npos);
  // Release 2: one small file changed, one chunk of it. Its pack is a new one.
  files[7].content.replace(kSmall, kSmall, randomBytes(kSmall, 4242));
  std::vector<ServedPack> packs;
  f.release.publish(f.release.addPacks(f.release.manifest(files, "2.0.0"), 100, &packs, kBelow), "2.0.0");
  // Without this the log would still hold the pack requested by the first install, and the check
  // for no pack requests would fail.
  f.server.resetCounters();
  // The one missing chunk is 40 of the pack's 3600 bytes, far below half, so it is fetched alone.
  EXPECT_EQ(runOnce(), head("2.0.0") + "Prefetch chunks: 1\n" + downloaded(kSmall, 1) + "update: " + files[7].path +
                           "\n<dialog>Update done ✓\n");
  // The replaced bytes are 40 to 79 of the file, which is its chunk 1, and the other two keep
  // their hashes and stay cached.
  EXPECT_EQ(requested("/chunks/"), chunkPaths({f.release.chunkHashes(files[7])[1]}));
  EXPECT_TRUE(requested("/packs/").empty());
  expectGame(files);

  // Release 3: three files changed, in one pack of 90 small chunks: 3 chunks missing, a thirtieth of
  // the pack's bytes, so they travel alone.
  for (std::size_t i : {1, 2, 3}) files[i].content.replace(0, kSmall, randomBytes(kSmall, 5000 + i));
  f.release.publish(f.release.addPacks(f.release.manifest(files, "3.0.0"), 100, nullptr, kBelow), "3.0.0");
  f.server.resetCounters();
  EXPECT_NE(runOnce().find("Prefetch chunks: 3\n" + downloaded(3 * kSmall, 3)), std::string::npos);
  EXPECT_TRUE(requested("/packs/").empty());
  expectGame(files);
}

// A pack is fetched when it costs no more on the wire than its missing chunks alone, each with its
// request; chunks that the cache holds are left alone.
TEST_F(PacksTest, APackIsFetchedWhenItCostsNoMoreThanItsMissingChunksAloneAndItsCachedChunksAreLeftAlone) {
  // Chunks of 2,000 bytes, ten to a pack of 20,000: four missing cost 4 x (2,000 + 1,024) alone,
  // seven cost more than the pack.
  constexpr std::size_t kChunk = 2000;
  std::vector<FileSpec> files;
  for (std::size_t i = 0; i < 10; ++i)
    files.push_back({"data/f" + std::to_string(i) + ".txt", randomBytes(3 * kChunk, 5000 + i), kChunk});
  files.push_back({"big.pak", randomBytes(10000, 5999), 5000});
  std::vector<ServedPack> packs;
  const std::string packed = f.release.addPacks(f.release.manifest(files), 10, &packs, 4096);
  ASSERT_EQ(packs.size(), 3u);
  f.release.publish(packed);
  auto cache = [&](const std::string& h) { test::writeFile(f.cachePath(h), f.release.chunkBody(h)); };
  for (std::size_t i = 0; i < 6; ++i) cache(packs[0].chunks[i]);
  for (std::size_t i = 0; i < 3; ++i) cache(packs[1].chunks[i]);
  std::vector<std::string> alone = f.release.chunkHashes(files.back());
  for (std::size_t i = 6; i < 10; ++i) alone.push_back(packs[0].chunks[i]);

  EXPECT_NE(runOnce().find("Prefetch chunks: 23\n" + downloaded(4 * kChunk + 2 * 10 * kChunk + 10000, 8)),
            std::string::npos)
      << f.console.out;
  EXPECT_EQ(requested("/chunks/"), chunkPaths(alone));
  EXPECT_EQ(requested("/packs/"), (std::vector<std::string>{std::min(packs[1].path(), packs[2].path()),
                                                            std::max(packs[1].path(), packs[2].path())}));
  // The chunks that were cached were not written again.
  for (const auto& path : f.fs.created())
    for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(path.find(packs[1].chunks[i]), std::string::npos) << path;
  expectGame(files);
  expectCacheExact();
}

TEST_F(PacksTest, AtMostSixDownloadsAreInFlightPacksIncluded) {
  auto files = smallGame(6, 60);
  // Two chunks of 100 bytes each, above the threshold, so 24 more downloads go alone beside the 2
  // of big.pak and the 9 packs. Both kinds then compete for the same places.
  for (std::size_t i = 0; i < 12; ++i) files.push_back({"big" + std::to_string(i), randomBytes(200, 600 + i), 100});
  std::vector<ServedPack> packs;
  const std::string packed = f.release.addPacks(f.release.manifest(files), 20, &packs, kBelow);
  ASSERT_EQ(packs.size(), 9u);
  f.release.publish(packed);
  // The delay keeps each answer open long enough for requests to overlap; over loopback they might
  // otherwise finish before six are under way.
  for (const auto& p : packs) f.server.set(p.path(), Route{.body = p.body, .delay = std::chrono::milliseconds(60)});
  for (const auto& h : unpackedChunks(files, f.release))
    f.server.set(test::ReleaseFixture::chunkPath(h),
                 Route{.body = f.release.chunkBody(h), .delay = std::chrono::milliseconds(60)});
  EXPECT_EQ(runOnce().find("Update failed"), std::string::npos) << f.console.out;
  // Equality checks both sides: more than six would mean that packs and chunks have separate
  // limits, fewer that the places are not all used.
  EXPECT_EQ(f.server.maxInFlight(), 6);
  expectGame(files);
}

// A pack's fallback chunk that fails too fails the run with that chunk's error, as a download of it
// alone would; what arrived stays in the cache for the next run.
TEST_F(PacksTest, AFallbackThatFailsFailsTheRunWithTheChunksError) {
  const auto files = smallGame(7, 10);
  std::vector<ServedPack> packs;
  f.release.publish(f.release.addPacks(f.release.manifest(files), 30, &packs, kBelow));
  ASSERT_EQ(packs.size(), 1u);
  std::string body = packs[0].body;
  body[5 * kSmall] ^= 1;
  f.server.setBody(packs[0].path(), body);
  f.server.remove(test::ReleaseFixture::chunkPath(packs[0].chunks[5]));
  int code = 0;
  const std::string out = runOnce(&code);
  EXPECT_EQ(code, 1);
  EXPECT_TRUE(out.ends_with("Prefetch chunks: 32\nUpdate failed: GET " + f.server.url() +
                            test::ReleaseFixture::chunkPath(packs[0].chunks[5]) +
                            ": 404 Not Found\nPress Enter to exit..."))
      << out;
  for (std::size_t i = 0; i < packs[0].chunks.size(); ++i)
    EXPECT_EQ(fs::exists(f.cachePath(packs[0].chunks[i])), i != 5) << i;
  expectCacheExact();
}

// exe is built from game.path, which is ready by then because the base class is constructed first.
struct SelfFromPacksTest : PacksTest {
  fs::path exe = game.path / "bin" / "norv-updater";
  void SetUp() override {
    test::writeFile(exe, "old build bytes");
    f.env.selfExecutable = exe.string();
  }
};

TEST_F(SelfFromPacksTest, TheSelfUpdatesChunksComeFromAPack) {
  const std::string newBuild = test::programBytes(randomBytes(8 * kSmall - 64, 99));
  const std::vector<FileSpec> files = {{"game.dat", randomBytes(kSmall, 98), kSmall},
                                       {"norv-updater", newBuild, kSmall}};
  std::vector<ServedPack> packs;
  f.release.publish(f.release.addPacks(f.release.manifest(files, "3.0.0", "norv-updater", test::sha256Of(newBuild)),
                                       100, &packs, kBelow),
                    "3.0.0");
  ASSERT_EQ(packs.size(), 1u);
  EXPECT_EQ(runOnce(),
            head("3.0.0") + "Self-update required: current " + test::sha256Of("old build bytes").substr(0, 12) +
                " != remote " + test::sha256Of(newBuild).substr(0, 12) + "\nPrefetch self chunks: 8\n" +
                downloaded(packs[0].body.size(), 1) + "Prefetch chunks: 1\n" + downloaded(kSmall, 1) +
                "update: game.dat\n" + "Self-swap scheduled. Exiting to allow replacement...\n<dialog>Update done ✓\n");
  EXPECT_EQ(test::readFile(exe), newBuild);
  EXPECT_EQ(requested("/packs/"), std::vector<std::string>{packs[0].path()});
  // The game data's one chunk follows alone (a pack for one chunk costs more).
  EXPECT_EQ(requested("/chunks/"), chunkPaths(f.release.chunkHashes(files[0])));
}

}  // namespace
}  // namespace norv::updater
