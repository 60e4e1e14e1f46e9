// The real binary, run as a player runs it: in a game folder, against a loopback server, with the
// console transcript checked byte for byte.
#include <gtest/gtest.h>

#include <random>
#include <set>

#include "process_runner.h"
#include "release_fixture.h"

namespace norv::test {
namespace {

namespace fs = std::filesystem;

struct E2eTest : ::testing::Test {
  TestServer server{NORV_E2E_PORT};
  ReleaseFixture release{server};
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
  ProcessResult run(const std::string& input = "") {
    return runProcess({exe.string()}, game.string(), {{"TMPDIR", temp.string()}}, input);
  }
  std::string header() {
    return "NORV Updater (zero-config / slim + self-update)\nBase : http://127.0.0.1:" + std::to_string(NORV_E2E_PORT) +
           "\nTemp : " + (temp / "norv-updater").string() + "\nThis updater version: 0.0.0\n\n";
  }
};

TEST_F(E2eTest, FreshInstallThenNothingToDo) {
  std::string big(3 << 20, '\0');
  std::mt19937 rng(7);
  for (char& c : big) c = static_cast<char>(rng());
  release.publish(release.manifest({{"data/maps/big.pak", big, 1 << 20}, {"readme.txt", "hello", 3}, {"empty.bin", ""}}, "1.0.0"));
  auto r = run();
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out, header() + "Using manifest: manifest-1.0.0.json\nRemote game version: 1.0.0\nPrefetch chunks: 5\n"
                              "update: data/maps/big.pak\nupdate: readme.txt\nupdate: empty.bin\nUpdate done ✓\n");
  EXPECT_EQ(readFile(game / "data/maps/big.pak"), big);
  EXPECT_EQ(readFile(game / "readme.txt"), "hello");
  EXPECT_TRUE(fs::exists(game / "empty.bin"));
  EXPECT_TRUE(fs::is_directory(temp / "norv-updater" / "cache" / "chunks"));
  EXPECT_EQ(fs::status(temp / "norv-updater").permissions() & fs::perms::all, fs::perms::owner_all);

  server.resetCounters();
  r = run();
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(r.out, header() + "Using manifest: manifest-1.0.0.json\nRemote game version: 1.0.0\n"
                              "Already up to date (game data).\nUpdate done ✓\n");
  EXPECT_EQ(server.totalRequests(), 3);
}

TEST_F(E2eTest, ColdCacheUpdateFindsTheUnchangedChunksInTheInstalledFiles) {
  // The temporary folder was cleaned between two releases: the old copy of the outdated file is the
  // seed, and only the changed chunks travel.
  const chunking::ChunkParams params{16 << 10, 64 << 10, 256 << 10};
  const std::string chunking = R"({"method": "norv-cdc-v1", "min": 16384, "avg": 65536, "max": 262144})";
  std::string v1(3 << 20, '\0');
  std::mt19937 rng(17);
  for (char& c : v1) c = static_cast<char>(rng());
  std::string v2 = v1;
  for (std::size_t at : {300000u, 2000000u})
    for (std::size_t i = 0; i < 40000; ++i) v2[at + i] = static_cast<char>(rng());
  release.publish(release.manifestCut({{"data/a.pak", v1}, {"keep.txt", "kept"}}, params, chunking, "1.0.0"), "1.0.0");
  ASSERT_EQ(run().exitCode, 0);

  fs::remove_all(temp / "norv-updater" / "cache");
  release.publish(release.manifestCut({{"data/a.pak", v2}, {"keep.txt", "kept"}}, params, chunking, "2.0.0"), "2.0.0");
  const auto needed = ReleaseFixture::cutChunks({v2}, params);
  const auto changed = chunksNotIn(needed, ReleaseFixture::cutChunks({v1}, params));
  ASSERT_LT(changed.size(), needed.size() / 2);
  server.resetCounters();
  auto r = run();
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(r.out, header() + "Using manifest: manifest-2.0.0.json\nRemote game version: 2.0.0\n" +
                       foundLocallyLine(chunksNotIn(needed, changed)) +
                       "Prefetch chunks: " + std::to_string(changed.size()) + "\nupdate: data/a.pak\nUpdate done ✓\n");
  std::set<std::string> requested;
  for (const auto& path : server.requestLog())
    if (path.starts_with("/chunks/")) requested.insert(path.substr(path.rfind('/') + 1));
  std::set<std::string> expected;
  for (const auto& [name, size] : changed) expected.insert(name);
  EXPECT_EQ(requested, expected);
  EXPECT_EQ(readFile(game / "data/a.pak"), v2);
}

TEST_F(E2eTest, FailureWaitsForEnterAndExitsWithOne) {
  for (std::string input : {"", "\n", "some words\nmore\n"}) {
    auto r = run(input);
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.out, header() + "Update failed: get index.json failed: GET http://127.0.0.1:" + std::to_string(NORV_E2E_PORT) +
                                "/index.json: 404 Not Found; fallback manifest.json failed: GET http://127.0.0.1:" +
                                std::to_string(NORV_E2E_PORT) + "/manifest.json: 404 Not Found\nPress Enter to exit...");
  }
}

TEST_F(E2eTest, ReplacesItsOwnExecutableAndUpdatesGameDataNextRun) {
  // The "new build": the same program with bytes appended, so it still runs and hashes differently.
  std::string current = readFile(exe);
  std::string next = current + std::string("\0new build marker", 17);
  std::string nextSha = sha256Of(next);
  writeFile(game / "keep.txt", "untouched");
  release.publish(release.manifest({{"norv-updater", next, 1 << 20}, {"keep.txt", "release content"}}, "2.0.0",
                                   "norv-updater", nextSha), "2.0.0");
  auto r = run();
  EXPECT_EQ(r.exitCode, 0);
  std::size_t chunks = (next.size() + (1 << 20) - 1) >> 20;
  EXPECT_EQ(r.out, header() + "Using manifest: manifest-2.0.0.json\nRemote game version: 2.0.0\n"
                              "Self-update required: current " + sha256Of(current).substr(0, 12) + " != remote " +
                              nextSha.substr(0, 12) + "\nPrefetch self chunks: " + std::to_string(chunks) +
                              "\nSelf-swap scheduled. Exiting to allow replacement...\nUpdate done ✓\n");
  EXPECT_EQ(readFile(exe), next);
  EXPECT_EQ(readFile(game / "keep.txt"), "untouched");
  EXPECT_EQ(fs::status(exe).permissions() & fs::perms::owner_exec, fs::perms::owner_exec);

  r = run();
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(r.out, header() + "Using manifest: manifest-2.0.0.json\nRemote game version: 2.0.0\n"
                              "Prefetch chunks: 4\nupdate: keep.txt\nUpdate done ✓\n");
  EXPECT_EQ(readFile(game / "keep.txt"), "release content");
}

}  // namespace
}  // namespace norv::test
