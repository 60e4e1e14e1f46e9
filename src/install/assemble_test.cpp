#include "install/rebuild.h"

#include <gtest/gtest.h>

#include <atomic>
#include <numeric>

#include "../../tests/support/fixture_env.h"
#include "chunkstore/chunk_store.h"
#include "install/self_update.h"

namespace norv::install {
namespace {

namespace fs = std::filesystem;
using test::FileSpec;

release::FileEntry entryFor(test::FixtureEnv& f, const FileSpec& spec) {
  auto m = release::parseManifest(f.release.manifest({spec}));
  return m->Files.at(0);
}

struct AssembleTest : ::testing::Test {
  test::FixtureEnv f;
  test::TempDir game;
  test::CwdGuard cwd{game.path};
};

TEST_F(AssembleTest, BuildsNewFileWithDirectoriesAndRepeatedChunks) {
  auto e = entryFor(f, {"data/maps/a.pak", "abcdabcdabcdxyz"});  // chunk "abcd" listed three times
  ASSERT_TRUE(assembleAndReplace(f.env, e));
  EXPECT_EQ(test::readFile(game.path / "data/maps/a.pak"), "abcdabcdabcdxyz");
  EXPECT_TRUE(fs::is_empty(f.env.stagingDir));
  // Replacing an existing file, with a stale staging file from a killed run.
  test::writeFile(stagingPath(f.env, "data/maps/a.pak"), "stale staging content, longer than the new");
  auto e2 = entryFor(f, {"data/maps/a.pak", "new content"});
  ASSERT_TRUE(assembleAndReplace(f.env, e2));
  EXPECT_EQ(test::readFile(game.path / "data/maps/a.pak"), "new content");
}

TEST_F(AssembleTest, MismatchKeepsLiveFileAndRemovesStaging) {
  test::writeFile(game.path / "data/a.bin", "old");
  std::string content = "new data";
  std::string upper = test::sha256Of(content);
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  auto e = entryFor(f, {"data/a.bin", content, 4, upper});
  auto s = assembleAndReplace(f.env, e);
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().message, "file data/a.bin hash mismatch");
  EXPECT_EQ(test::readFile(game.path / "data/a.bin"), "old");
  EXPECT_TRUE(fs::is_empty(f.env.stagingDir));
}

TEST_F(AssembleTest, EmptyChunkListMakesAnEmptyFileOnlyWithTheEmptyDigest) {
  release::FileEntry e;
  e.Path = "empty.dat";
  e.SHA256 = test::sha256Of("");
  ASSERT_TRUE(assembleAndReplace(f.env, e));
  EXPECT_TRUE(fs::exists("empty.dat"));
  EXPECT_EQ(fs::file_size("empty.dat"), 0u);
  e.SHA256 = test::sha256Of("x");
  EXPECT_EQ(assembleAndReplace(f.env, e).error().message, "file empty.dat hash mismatch");
}

TEST_F(AssembleTest, ChunkMissingAtAssemblyIsFetchedAndDamagedChunkIsHealed) {
  FileSpec spec{"x.bin", "0123456789abcdef"};
  auto e = entryFor(f, spec);
  // Nothing cached: every chunk is fetched on this thread.
  ASSERT_TRUE(assembleAndReplace(f.env, e));
  EXPECT_EQ(test::readFile("x.bin"), spec.content);
  // One cached chunk damaged (same size, other bytes): healed by one refetch. The progress that
  // the observer sees starts over with the second build, never counting past the file's size.
  auto hashes = f.release.chunkHashes(spec);
  test::writeFile(f.cachePath(hashes[1]), "XXXX");
  fs::remove("x.bin");
  f.server.resetCounters();
  std::vector<std::uint64_t> positions;
  ASSERT_TRUE(assembleAndReplace(f.env, e, [&](std::uint64_t p) { positions.push_back(p); }));
  EXPECT_EQ(test::readFile("x.bin"), spec.content);
  EXPECT_EQ(f.server.totalRequests(), 1);
  EXPECT_EQ(test::readFile(f.cachePath(hashes[1])), "4567");
  EXPECT_EQ(positions, (std::vector<std::uint64_t>{4, 8, 12, 16, 4, 8, 12, 16}));
}

TEST_F(AssembleTest, FailedRenameKeepsTheOldFileAndLeavesNoStagingFile) {
  test::writeFile("a.bin", "old");
  auto e = entryFor(f, {"a.bin", "fresh"});
  ASSERT_TRUE(chunkstore::prefetchChunks(f.env, *chunkstore::collectMissingChunks(f.env, {&e})));
  f.fs.failNext(test::Op::rename, 1, Error{"rename x y: Access is denied."});
  auto s = assembleAndReplace(f.env, e);
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().message, "rename x y: Access is denied.");
  // The live file is replaced by the rename or not at all: it was never removed to make room.
  EXPECT_EQ(test::readFile("a.bin"), "old");
  EXPECT_TRUE(fs::is_empty(f.env.stagingDir));
}

TEST_F(AssembleTest, LiveFileHeldPastTheRetriesFailsCleanlyAndIsRebuiltNextTime) {
  test::writeFile("held.pak", "old");
  auto e = entryFor(f, {"held.pak", "new content"});
  ASSERT_TRUE(chunkstore::prefetchChunks(f.env, *chunkstore::collectMissingChunks(f.env, {&e})));
  // Another program holds the live file for longer than every retry: the rename over it meets a
  // sharing violation 30 times.
  f.fs.failNext(test::Op::rename, 30, test::sharingViolation("rename staging held.pak"));
  auto s = assembleAndReplace(f.env, e);
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().kind, ErrorKind::sharingViolation);
  EXPECT_TRUE(s.error().message.starts_with("rename staging held.pak: "));
  EXPECT_EQ(test::readFile("held.pak"), "old");
  EXPECT_TRUE(fs::is_empty(f.env.stagingDir));
  EXPECT_EQ(f.sleeps.pauses.size(), 30u);  // 41.55 s, recorded instead of waited
  // Once the holder has let go, the next attempt replaces it.
  ASSERT_TRUE(assembleAndReplace(f.env, e));
  EXPECT_EQ(test::readFile("held.pak"), "new content");
}

TEST_F(AssembleTest, ChunkErrorsRemoveStagingAndKeepLiveFile) {
  test::writeFile("a.bin", "old");
  auto e = entryFor(f, {"a.bin", "fresh content"});
  f.server.set(test::ReleaseFixture::chunkPath(e.Chunks[1].SHA256), test::Route{.status = 404});
  auto s = assembleAndReplace(f.env, e);
  ASSERT_FALSE(s.has_value());
  EXPECT_TRUE(s.error().message.ends_with(": 404 Not Found"));
  EXPECT_EQ(test::readFile("a.bin"), "old");
  EXPECT_TRUE(fs::is_empty(f.env.stagingDir));
  e.Chunks[0].SHA256 = "a";
  EXPECT_FALSE(assembleAndReplace(f.env, e).has_value());
  EXPECT_TRUE(fs::is_empty(f.env.stagingDir));
}

// Several workers stage ahead while earlier files are put in place: every file still lands in
// manifest order, a failure leaves exactly the files before it replaced, and a damaged chunk that
// many files share at once is mended once for all of them.
TEST_F(AssembleTest, WorkersStagingAheadKeepTheOrderAndTheOutcomeOfAFailure) {
  struct Case {
    const char* name;
    int failing;  // index of the file whose digest is wrong; -1: none
  };
  const Case cases[] = {{"all succeed", -1}, {"failure in the second batch", 280}, {"failure in the first", 3}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::FixtureEnv f;
    test::TempDir game;
    test::CwdGuard cwd{game.path};
    std::vector<FileSpec> specs;
    for (int i = 0; i < 300; ++i) {
      std::string p = "d" + std::to_string(i % 7) + "/f" + std::to_string(i);
      test::writeFile(game.path / p, "old");
      // The first chunk, "shared--", is every file's.
      specs.push_back({p, "shared--" + std::to_string(i), 8});
      if (i == c.failing) specs.back().sha256Override = std::string(64, 'e');
    }
    auto manifest = release::parseManifest(f.release.manifest(specs));
    std::vector<const release::FileEntry*> entries;
    for (const auto& e : manifest->Files) entries.push_back(&e);
    ASSERT_TRUE(chunkstore::prefetchChunks(f.env, *chunkstore::collectMissingChunks(f.env, entries)));
    const std::string shared = f.release.chunkHashes(specs[0])[0];
    test::writeFile(f.cachePath(shared), "damaged!");
    f.server.resetCounters();

    std::vector<std::size_t> announced;
    std::atomic<int> inHook{0};
    std::atomic<bool> overlapped{false};
    auto guard = [&] {
      if (inHook.fetch_add(1) != 0) overlapped = true;
    };
    RebuildHooks hooks;
    hooks.announce = [&](std::size_t i) {
      guard();
      announced.push_back(i);
      inHook.fetch_sub(1);
    };
    hooks.progress = [&](std::size_t, std::uint64_t) {
      guard();
      inHook.fetch_sub(1);
    };
    auto s = rebuildGameFiles(f.env, entries, 4, {}, hooks);
    EXPECT_FALSE(overlapped.load());
    const std::size_t done = c.failing < 0 ? specs.size() : static_cast<std::size_t>(c.failing);
    EXPECT_EQ(s.has_value(), c.failing < 0);
    if (!s) {
      EXPECT_EQ(s.error().message, "file " + specs[done].path + " hash mismatch");
    }
    std::vector<std::size_t> order(c.failing < 0 ? done : done + 1);
    std::iota(order.begin(), order.end(), 0);
    EXPECT_EQ(announced, order);
    for (std::size_t i = 0; i < specs.size(); ++i)
      ASSERT_EQ(test::readFile(game.path / specs[i].path), i < done ? specs[i].content : "old") << i;
    EXPECT_EQ(test::readFile(f.cachePath(shared)), "shared--");
    EXPECT_EQ(f.server.requests(test::ReleaseFixture::chunkPath(shared)), 1);
    EXPECT_TRUE(fs::is_empty(f.env.stagingDir));
  }
}

TEST(SwapScript, TwelveLinesWithSinglePercentSigns) {
  EXPECT_EQ(swapScript("C:\\Games\\norv-updater.exe", "C:\\Temp\\norv-updater\\staging\\norv-updater.exe.new"),
            "@echo off\n"
            "setlocal\n"
            "set T=\"C:\\Games\\norv-updater.exe\"\n"
            "set N=\"C:\\Temp\\norv-updater\\staging\\norv-updater.exe.new\"\n"
            ":loop\n"
            "del /F /Q %T% >NUL 2>&1\n"
            "if exist %T% (\n"
            "  timeout /t 1 >NUL\n"
            "  goto loop\n"
            ")\n"
            "move /Y %N% %T%\n"
            "endlocal\n");
  // A '%' in either path: each path written out where it is used, every '%' doubled, so that no
  // interpreter expands it as a variable (Wine's expands %T%'s value once more).
  EXPECT_EQ(swapScript("C:\\Games\\100% Fun\\norv-updater.exe", "C:\\Temp\\s\\norv-updater.exe.new"),
            "@echo off\n"
            "setlocal\n"
            "set T=\"C:\\Games\\100%% Fun\\norv-updater.exe\"\n"
            "set N=\"C:\\Temp\\s\\norv-updater.exe.new\"\n"
            ":loop\n"
            "del /F /Q \"C:\\Games\\100%% Fun\\norv-updater.exe\" >NUL 2>&1\n"
            "if exist \"C:\\Games\\100%% Fun\\norv-updater.exe\" (\n"
            "  timeout /t 1 >NUL\n"
            "  goto loop\n"
            ")\n"
            "move /Y \"C:\\Temp\\s\\norv-updater.exe.new\" \"C:\\Games\\100%% Fun\\norv-updater.exe\"\n"
            "endlocal\n");
}

}  // namespace
}  // namespace norv::install
