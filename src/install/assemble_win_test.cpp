// Assembly against real sharing violations: a live file or a cached chunk held by another holder.
#include "base/crypto.h"
#include "base/paths.h"
#include "chunkstore/chunk_store.h"
#include "chunkstore/run_context.h"
#include "fileops/sharing_win_test_support.h"
#include "install/rebuild.h"

namespace norv::install {
namespace {

using namespace fileops::sharing_test;

// assembleAndReplace with every chunk already in the cache, so no server is involved.
struct AssembleWinTest : RetryWinTest {
  // A run over the fixture's services; its folders are set below.
  chunkstore::RunContext env{RetryWinTest::env};
  std::filesystem::path oldCwd;

  void SetUp() override {
    RetryWinTest::SetUp();
    env.chunkCacheDir = path("cache\\chunks");
    env.stagingDir = path("staging");
    ASSERT_TRUE(fs.makeDirs(path("game")));
    oldCwd = std::filesystem::current_path();
    std::filesystem::current_path(widen(path("game")));
  }
  void TearDown() override {
    std::filesystem::current_path(oldCwd);
    RetryWinTest::TearDown();
  }

  // Places the content's chunks in the cache, named by their SHA-256, and describes the file.
  release::FileEntry cached(const std::string& manifestPath, const std::string& content, std::size_t chunkSize) {
    release::FileEntry e;
    e.Path = manifestPath;
    e.SHA256 = sha256Hex(content);
    for (std::size_t i = 0; i < content.size(); i += chunkSize) {
      std::string piece = content.substr(i, chunkSize);
      std::string h = sha256Hex(piece);
      std::string p = chunkstore::chunkCachePath(env, h);
      EXPECT_TRUE(fs.makeDirs(parentPath(p)));
      write(p, piece);
      e.Chunks.push_back({h, static_cast<std::int64_t>(piece.size())});
    }
    return e;
  }
};

TEST_F(AssembleWinTest, HeldFilesAreWaitedOutAndTheLiveFileReplaced) {
  struct Case {
    const char* name;
    bool holdChunk;  // else the live file
    milliseconds hold;
  };
  const Case cases[] = {
      {"live file held 500 ms", false, 500ms},
      {"live file held 1 s", false, 1s},
      {"cached chunk held 300 ms", true, 300ms},
  };
  const std::string content = "the new content of the live game file";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    pauses.clear();
    release::FileEntry e = cached("data/maps/level.pak", content, 8);
    const std::string live = path("game\\data\\maps\\level.pak");
    ASSERT_TRUE(fs.makeDirs(parentPath(live)));
    write(live, "old content");
    {
      Holder holder(c.holdChunk ? chunkstore::chunkCachePath(env, e.Chunks[1].SHA256) : live, c.hold);
      ASSERT_TRUE(holder.holding());
      auto s = assembleAndReplace(env, e);
      ASSERT_TRUE(s.has_value()) << s.error().message;
    }
    EXPECT_EQ(read(live), content);
    EXPECT_FALSE(exists(stagingPath(env, "data/maps/level.pak")));
    EXPECT_FALSE(pauses.empty());
  }
}

TEST_F(AssembleWinTest, StagingFolderAndGameOnDifferentVolumes) {
  // Under Wine, Z: is the Unix root and /dev/shm a tmpfs: another file system than the one under the
  // prefix's C:, as D: is to C: for a player. A rename between them fails with "Not same device.".
  const std::string other = "Z:\\dev\\shm\\norv-assemble-win-test-" + std::to_string(::GetCurrentProcessId());
  if (!fs.makeDirs(other)) GTEST_SKIP() << "no second volume at " << other;
  struct Cleanup {
    std::string dir;
    ~Cleanup() {
      std::error_code ec;
      std::filesystem::remove_all(widen(dir), ec);
    }
  } cleanup{other};
  struct Case {
    const char* name;
    std::string staging, game;
  };
  const Case cases[] = {
      {"staging folder on the other volume", other + "\\staging", path("game2")},
      {"game on the other volume", path("staging"), other + "\\game"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    env.stagingDir = c.staging;
    ASSERT_TRUE(fs.makeDirs(c.staging));
    ASSERT_TRUE(fs.makeDirs(c.game + "\\data"));
    std::filesystem::current_path(widen(c.game));
    write(c.game + "\\data\\a.pak", "old content");
    const std::string content = "the release content, longer than the old";
    release::FileEntry replaced = cached("data/a.pak", content, 8);
    release::FileEntry added = cached("new/dir/b.pak", "a file of a new folder", 8);
    ASSERT_TRUE(assembleAndReplace(env, replaced));
    ASSERT_TRUE(assembleAndReplace(env, added));
    EXPECT_EQ(read(c.game + "\\data\\a.pak"), content);
    EXPECT_EQ(read(c.game + "\\new\\dir\\b.pak"), "a file of a new folder");
    // Nothing else in the game folder, nothing left in staging.
    std::vector<std::string> files;
    for (auto& e : std::filesystem::recursive_directory_iterator(widen(c.game)))
      if (e.is_regular_file()) files.push_back(platform::win::narrow(e.path().filename().wstring()));
    EXPECT_EQ(files.size(), 2u);
    EXPECT_TRUE(std::filesystem::is_empty(widen(c.staging)));
  }
}

TEST_F(AssembleWinTest, LiveFileHeldPastEveryRetryFailsCleanlyAndIsReplacedOnceReleased) {
  // The holder never lets go: each rename over the live file meets the hold, which the file system
  // reports as a sharing violation, so all 30 attempts are made (41.55 s of pauses, recorded instead
  // of waited). The live file is never removed to make room: it stays as it was.
  env.sleep = [this](std::chrono::nanoseconds d) {
    std::lock_guard lock(pauseMutex);
    pauses.push_back(std::chrono::duration_cast<milliseconds>(d));
  };
  release::FileEntry e = cached("data/held.pak", "the release content of the held file", 8);
  const std::string live = path("game\\data\\held.pak");
  ASSERT_TRUE(fs.makeDirs(parentPath(live)));
  write(live, "old content");
  {
    Holder holder(live, kForever);
    ASSERT_TRUE(holder.holding());
    auto s = assembleAndReplace(env, e);
    ASSERT_FALSE(s.has_value());
    EXPECT_TRUE(s.error().message.starts_with("rename ")) << s.error().message;
    EXPECT_EQ(s.error().kind, ErrorKind::sharingViolation) << s.error().message;
    EXPECT_EQ(pauses.size(), 30u) << s.error().message;
    EXPECT_FALSE(exists(stagingPath(env, "data/held.pak")));
  }
  EXPECT_EQ(read(live), "old content");
  // The next run, once the holder has let go, replaces it.
  ASSERT_TRUE(assembleAndReplace(env, e));
  EXPECT_EQ(read(live), "the release content of the held file");
}

}  // namespace
}  // namespace norv::install
