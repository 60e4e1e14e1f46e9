// Where the file system fails a run outside the game files themselves: its locks, its records, the
// folders its removals empty. Whole runs in-process against a loopback server, on the real file
// system in temporary folders, with the failures injected where the system cannot be made to fail.
#include <gtest/gtest.h>

#include <map>
#include <mutex>

#include "fixture_env.h"
#include "platform/tree.h"
#include "updater/applied_release.h"
#include "updater/run.h"
#include "updater/run_lock.h"

namespace norv::updater {
namespace {

namespace fs = std::filesystem;
using test::sha256Of;

const std::string kDone = "<dialog>Update done ✓\n";

struct FileFaultsTest : ::testing::Test {
  test::FixtureEnv f;
  test::TempDir game;
  test::CwdGuard cwd{game.path};
  Settings settings{f.server.url(), test::kTestPublicKey, "0.0.0"};

  std::string runOnce(int* exitCode = nullptr) {
    f.console.out.clear();
    const int code = reportOutcome(f.console, run(f.env, settings));
    if (exitCode) *exitCode = code;
    return f.console.out;
  }
  void publish(const std::string& version, const std::string& createdAt, const std::string& content) {
    f.release.publish(
        test::ReleaseFixture::withField(f.release.manifest({{"a.txt", content}, {"b.txt", "bbbb"}}, version),
                                        "created_at", createdAt),
        version);
  }
  // The game files a run opens, by path.
  std::map<std::string, int> gameFileOpens() {
    std::map<std::string, int> opens;
    std::mutex mutex;
    f.fs.before = [&](test::Op op, const std::string& path) {
      std::lock_guard lock(mutex);
      if (op == test::Op::open && !path.starts_with(f.env.workRoot)) ++opens[path];
    };
    EXPECT_TRUE(runOnce().ends_with(kDone)) << f.console.out;
    f.fs.before = nullptr;
    return opens;
  }
};

Error ioError(const std::string& what) {
  return Error{what + ": Input/output error"};
}

// Each lock as its contract has it: the game folder's lock goes without where this account may not
// make it, and fails the run otherwise; the work folder's lock and the run's own folder fail it
// before anything is written; the cache's share never fails a run, which then only leaves the cache
// as it is.
TEST_F(FileFaultsTest, ALockFileThatCannotBeWritten) {
  struct Case {
    const char* lock;  // a part of its path
    ErrorKind kind;
    bool runDone;
  };
  const Case cases[] = {
      {kGameFolderLockName, ErrorKind::accessDenied, true},
      {kGameFolderLockName, ErrorKind::other, false},
      {"/locks/", ErrorKind::other, false},  // the game folder's lock in the work folder, taken first
      {"/staging/", ErrorKind::other, false},
      {"cache.lock", ErrorKind::other, true},
  };
  settings.chunkCache = ChunkCachePolicy::remove;
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.lock) + (c.kind == ErrorKind::accessDenied ? " (denied)" : ""));
    fs::remove_all(f.env.workRoot);
    fs::remove("a.txt");
    f.release.publish(f.release.manifest({{"a.txt", "aaaa"}}));
    Error error = ioError("create lock");
    error.kind = c.kind;
    f.fs.failNext(test::Op::lock, 1, error, c.lock);
    int code = -1;
    const std::string out = runOnce(&code);
    if (c.runDone) {
      EXPECT_TRUE(out.ends_with("update: a.txt\n" + kDone)) << out;
      EXPECT_EQ(test::readFile("a.txt"), "aaaa");
    } else {
      EXPECT_TRUE(out.ends_with("Update failed: create lock: Input/output error\nPress Enter to exit...")) << out;
      EXPECT_EQ(code, 1);
      EXPECT_FALSE(fs::exists("a.txt"));
    }
    EXPECT_FALSE(fs::exists(kGameFolderLockName));
    // Without its share the run does not clear the cache it was told to clear.
    const bool cacheKept = fs::exists(f.env.chunkCacheDir) && !fs::is_empty(f.env.chunkCacheDir);
    EXPECT_EQ(cacheKept, std::string_view(c.lock) == "cache.lock");
  }
}

// The records a run keeps in the work folder are written after the update is done: one that cannot
// be flushed costs only what it would have spared. The record of the newest release applied stays
// where it was (a release older than the one just installed, newer than the mark, is taken), and
// without the record of what was verified the next run reads every file again, once.
TEST_F(FileFaultsTest, ARecordThatCannotBeFlushedCostsOnlyWhatItWouldHaveSpared) {
  publish("2.0.0", "2026-12-10T00:00:00Z", "two");
  ASSERT_TRUE(runOnce().ends_with("update: b.txt\n" + kDone)) << f.console.out;
  const auto folder = platform::fileIdentity(".");
  ASSERT_TRUE(folder);
  const std::string key = appliedReleaseKey(*folder, platform::creationStamp("."), settings.baseURL,
                                            settings.manifestPublicKey, settings.appId);
  const std::string applied = appliedReleasePath(f.env.workRoot, key);

  publish("3.0.0", "2026-12-20T00:00:00Z", "three");
  f.fs.failNextEndingWith(test::Op::writeAtomic, 1, ioError("sync " + applied), applied);
  int code = -1;
  EXPECT_TRUE(runOnce(&code).ends_with("update: a.txt\n" + kDone)) << f.console.out;
  EXPECT_EQ(code, 0);
  publish("2.5.0", "2026-12-15T00:00:00Z", "two and a half");
  EXPECT_TRUE(runOnce().ends_with("update: a.txt\n" + kDone)) << f.console.out;
  publish("1.0.0", "2026-12-01T00:00:00Z", "one");
  EXPECT_NE(runOnce().find("is older than 2.5.0 already installed"), std::string::npos) << f.console.out;

  publish("3.0.0", "2026-12-20T00:00:00Z", "three");
  f.fs.failNextEndingWith(test::Op::writeAtomic, 1, ioError("sync record"), ".verified");
  EXPECT_TRUE(runOnce(&code).ends_with("update: a.txt\n" + kDone)) << f.console.out;
  EXPECT_EQ(code, 0);
  EXPECT_EQ(gameFileOpens(), (std::map<std::string, int>{{"a.txt", 1}, {"b.txt", 1}}));
  EXPECT_EQ(gameFileOpens(), (std::map<std::string, int>{}));
}

// A folder that the removal of a dropped file left empty goes only when it can be seen to be empty:
// one that cannot be listed stays, and the run is done; one that another program holds is waited
// for as a file is, and then fails the run with the system's words.
TEST_F(FileFaultsTest, AFolderTheRemovalsEmptied) {
  struct Case {
    test::Op op;
    int count;
    bool runDone;
  };
  const Case cases[] = {{test::Op::list, 1, true}, {test::Op::remove, 30, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.op == test::Op::list ? "list" : "remove");
    test::writeFile("retired/old.dll", "plugin 1.0.0");
    f.release.publish(test::ReleaseFixture::withRemoved(f.release.manifest({{"readme.txt", "readme"}}),
                                                        {{"retired/old.dll", {sha256Of("plugin 1.0.0")}}}));
    f.fs.failNextEndingWith(c.op, c.count, test::sharingViolation("remove retired"), "retired");
    int code = -1;
    const std::string out = runOnce(&code);
    EXPECT_NE(out.find("remove: retired/old.dll\n"), std::string::npos) << out;
    if (c.runDone) {
      EXPECT_TRUE(out.ends_with(kDone)) << out;
    } else {
      EXPECT_TRUE(
          out.ends_with("Update failed: remove retired: The process cannot access the file because it is "
                        "being used by another process.\nPress Enter to exit..."))
          << out;
      EXPECT_EQ(code, 1);
    }
    EXPECT_FALSE(fs::exists("retired/old.dll"));
    EXPECT_TRUE(fs::is_directory("retired"));
  }
}

}  // namespace
}  // namespace norv::updater
