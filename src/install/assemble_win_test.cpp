// Assembly against real sharing violations: a live file or a cached chunk held by another holder.
#include "base/crypto.h"
#include "base/paths.h"
#include "chunkstore/chunk_store.h"
#include "fileops/sharing_win_test_support.h"
#include "install/assemble.h"

namespace norv::install {
namespace {

using namespace fileops::sharing_test;

// assembleAndReplace with every chunk already in the cache, so no server is involved.
struct AssembleWinTest : RetryWinTest {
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
    EXPECT_FALSE(exists(path("staging\\data\\maps\\level.pak.part")));
    EXPECT_FALSE(pauses.empty());
  }
}

TEST_F(AssembleWinTest, LiveFileHeldPastEveryRetryFailsCleanlyAndIsReplacedOnceReleased) {
  // The holder never lets go: each removal of the live file meets a real sharing violation, and the
  // rename over it is then refused with "access denied", which is no sharing violation and is not
  // retried. The removal's pauses (41.55 s) are recorded instead of waited; they change nothing here.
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
    EXPECT_EQ(pauses.size(), 30u) << s.error().message;  // the removal's; the rename's refusal is final
    EXPECT_FALSE(exists(path("staging\\data\\held.pak.part")));
  }
  EXPECT_EQ(read(live), "old content");
  // The next run, once the holder has let go, replaces it.
  ASSERT_TRUE(assembleAndReplace(env, e));
  EXPECT_EQ(read(live), "the release content of the held file");
}

}  // namespace
}  // namespace norv::install
