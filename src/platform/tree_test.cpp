// The publisher's file operations, the same tests on both systems (the Windows build runs them
// under Wine).
#include "platform/tree.h"

#include <gtest/gtest.h>
#ifndef _WIN32
#include <sys/stat.h>
#endif

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include "base/paths.h"
#include "platform/file_lock.h"
#include "platform/net.h"
#include "platform/process.h"

namespace norv::platform {
namespace {

// Gives each test an empty folder named after the test. SetUp clears what an interrupted run left
// there; TearDown passes an error_code, so a failed removal does not throw.
class TreeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() /
           ("norv-tree-test-" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()));
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  std::string path(const std::string& name) { return (dir_ / name).string(); }
  // Binary mode keeps Windows from translating line ends before the comparison. A file that cannot
  // be opened reads as an empty string.
  static std::string read(const std::string& p) {
    std::ifstream f(std::filesystem::path(p), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), {});
  }
  std::filesystem::path dir_;
};

TEST_F(TreeTest, InfoAndListing) {
  ASSERT_TRUE(realFileSystem().writeFile(path("f.bin"), "12345", 0644));
  ASSERT_TRUE(realFileSystem().makeDirs(path("sub")));
  auto f = pathInfo(path("f.bin"));
  ASSERT_TRUE(f);
  EXPECT_EQ(f->type, EntryType::file);
  EXPECT_EQ(f->size, 5u);
  EXPECT_EQ(pathInfo(path("sub"))->type, EntryType::directory);
  EXPECT_EQ(pathInfo(path("none"))->type, EntryType::missing);
  // A missing folder on the way and, in the next check, a file used as a folder are different
  // system errors on POSIX (ENOENT and ENOTDIR), yet both must come out as missing.
  EXPECT_EQ(pathInfo(path("none/deeper"))->type, EntryType::missing);
  EXPECT_EQ(pathInfo(path("f.bin/deeper"))->type, EntryType::missing);

  auto list = listDirectory(dir_.string());
  ASSERT_TRUE(list);
  // listDirectory promises no order, so the entries are sorted before they are checked by index.
  std::sort(list->begin(), list->end(), [](const DirEntry& a, const DirEntry& b) { return a.name < b.name; });
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[0].name, "f.bin");
  EXPECT_EQ((*list)[0].type, EntryType::file);
  EXPECT_EQ((*list)[1].name, "sub");
  EXPECT_EQ((*list)[1].type, EntryType::directory);
  // Unlike pathInfo, which reports a missing path as a type, listing a missing folder is an error.
  auto missing = listDirectory(path("none"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, ErrorKind::notFound);

  // The resolved text may differ from the given path if the temporary folder is itself reached
  // through a link, so the test checks what the result leads to.
  auto canonical = canonicalPath(path("sub"));
  ASSERT_TRUE(canonical) << canonical.error().message;
  EXPECT_EQ(pathInfo(*canonical)->type, EntryType::directory);
  EXPECT_FALSE(canonicalPath(path("none")));
}

TEST_F(TreeTest, AtomicWritesReplaceOrKeepAndLeaveNoTemporary) {
  auto first = writeFileAtomic(path("doc.json"), "one", 0644, true);
  // The first test is for an error, the second for the bool inside, which says whether the file
  // was written.
  ASSERT_TRUE(first && *first);
  auto again = writeFileAtomic(path("doc.json"), "two", 0644, true);
  ASSERT_TRUE(again && *again);
  EXPECT_EQ(read(path("doc.json")), "two");
  // A refused write is not an error: the Result holds false, and the old content stays.
  auto kept = writeFileAtomic(path("doc.json"), "three", 0600, false);
  ASSERT_TRUE(kept);
  EXPECT_FALSE(*kept);
  EXPECT_EQ(read(path("doc.json")), "two");
  auto fresh = writeFileAtomic(path("key.pem"), "secret", 0600, false);
  ASSERT_TRUE(fresh && *fresh);
  EXPECT_EQ(read(path("key.pem")), "secret");
  auto info = pathInfo(path("key.pem"));
  // mode is empty on Windows, so the permission check applies only where the system keeps such
  // bits.
  if (info->mode) {
    EXPECT_EQ(*info->mode, 0600u);
  }
  // Four writes, one of them refused, must leave just doc.json and key.pem.
  auto list = listDirectory(dir_.string());
  ASSERT_TRUE(list);
  EXPECT_EQ(list->size(), 2u);  // no temporary left behind
  // The error names the file asked for, never the temporary one.
  for (bool replace : {true, false}) {
    // The missing folder already stops the temporary file from being created, so both values of
    // replace must give the same "create" error.
    auto noFolder = writeFileAtomic(path("none/doc.json"), "x", 0644, replace);
    ASSERT_FALSE(noFolder);
    EXPECT_TRUE(noFolder.error().message.starts_with("create " + path("none/doc.json") + ": "))
        << noFolder.error().message;
    EXPECT_EQ(noFolder.error().message.find(".tmp"), std::string::npos) << noFolder.error().message;
  }
}

// A temporary name is hidden and cannot be a release document or a chunk, whatever the version.
TEST_F(TreeTest, AtomicWriteTemporariesAreHiddenAndTellableFromEveryDocument) {
  const std::string sep(1, kPathSep);
  const std::string temp = atomicWriteTemporaryPath("repo" + sep + "manifest-2.0.json", 7);
  EXPECT_TRUE(temp.starts_with("repo" + sep + ".manifest-2.0.json.tmp-")) << temp;
  EXPECT_TRUE(temp.ends_with("-7")) << temp;
  EXPECT_TRUE(isAtomicWriteTemporary(temp.substr(5)));
  EXPECT_TRUE(atomicWriteTemporaryPath("index.json", 0).starts_with(".index.json.tmp-"));
  for (const char* name : {".index.json.tmp-12-0", ".0123abcd.tmp-1-99", ".k.pem.tmp-4-4"})
    EXPECT_TRUE(isAtomicWriteTemporary(name)) << name;
  for (const char* name :
       {"manifest-2.0.tmp-1.json", "manifest-2.0.tmp-1-2.json", "manifest-x.tmp-1-2.sig", "index.json.tmp-1-1",
        ".norv-release.lock", ".tmp-1-2", ".a.tmp-1", ".a.tmp-x-1", ".a.tmp-1-", ".a.tmp--1", "index.json"})
    EXPECT_FALSE(isAtomicWriteTemporary(name)) << name;
}

// tryLock answers on two levels: an error, or success with an empty value when the lock is already
// held. The second attempt comes from the same process, so the lock must exclude that too.
TEST_F(TreeTest, LockIsExclusiveNamesItsHolderAndEndsWithIt) {
  const std::string lockPath = path("repo.lock");
  {
    auto held = FileLock::tryLock(lockPath);
    ASSERT_TRUE(held) << held.error().message;
    ASSERT_TRUE(held->has_value());
    auto second = FileLock::tryLock(lockPath);
    ASSERT_TRUE(second) << second.error().message;
    EXPECT_FALSE(second->has_value());
    EXPECT_FALSE(FileLock::holderOf(lockPath).empty());
  }
  // Leaving the block destroyed held, and that alone must free the lock for the next attempt.
  auto after = FileLock::tryLock(lockPath);
  ASSERT_TRUE(after);
  EXPECT_TRUE(after->has_value());
}

// Shared holders meet each other freely and keep an exclusive one out, and the other way round: what
// lets runs use the chunk cache together while a cleaner waits for them all to end.
TEST_F(TreeTest, SharedLockAdmitsSharersAndNoExclusiveHolder) {
  const std::string lockPath = path("cache.lock");
  {
    auto a = FileLock::tryLockShared(lockPath);
    ASSERT_TRUE(a) << a.error().message;
    ASSERT_TRUE(a->has_value());
    auto b = FileLock::tryLockShared(lockPath);
    ASSERT_TRUE(b && b->has_value());
    auto exclusive = FileLock::tryLock(lockPath);
    ASSERT_TRUE(exclusive);
    EXPECT_FALSE(exclusive->has_value());
  }
  {
    auto exclusive = FileLock::tryLock(lockPath);
    ASSERT_TRUE(exclusive && exclusive->has_value());
    auto shared = FileLock::tryLockShared(lockPath);
    ASSERT_TRUE(shared);
    EXPECT_FALSE(shared->has_value());
  }
  auto after = FileLock::tryLockShared(lockPath);
  ASSERT_TRUE(after && after->has_value());
}

// Free space is reported for the volume that holds a folder, named as a player names it.
TEST_F(TreeTest, FreeSpaceNamesTheVolumeItIsFor) {
  auto space = realFileSystem().spaceOf(dir_.string());
  ASSERT_TRUE(space) << space.error().message;
  EXPECT_GT(space->available, 0u);
  EXPECT_GE(space->blockSize, 512u);
  EXPECT_EQ(space->blockSize & (space->blockSize - 1), 0u);
#ifdef _WIN32
  // A drive: "C:" (the temporary folder of a Wine prefix lies on C:).
  EXPECT_EQ(space->root.size(), 2u) << space->root;
  EXPECT_EQ(space->root[1], ':') << space->root;
#else
  // The mount point above the folder: a prefix of its real path on the same device, whose parent
  // lies on another (or which is "/").
  const std::string real = std::filesystem::canonical(dir_).string();
  EXPECT_TRUE(real.starts_with(space->root)) << space->root << " " << real;
  struct stat here {
  }, root{}, above{};
  ASSERT_EQ(::stat(real.c_str(), &here), 0);
  ASSERT_EQ(::stat(space->root.c_str(), &root), 0);
  EXPECT_EQ(root.st_dev, here.st_dev);
  if (space->root != "/") {
    ASSERT_EQ(::stat(std::filesystem::path(space->root).parent_path().c_str(), &above), 0);
    EXPECT_NE(above.st_dev, root.st_dev);
  }
#endif
  auto missing = realFileSystem().spaceOf(path("no such folder"));
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().message.find("no such folder"), std::string::npos);
}

// A lock file that exists only while it is held: exclusive, names its holder, gone at the end, and
// a file that a stopped holder left is simply taken over.
TEST_F(TreeTest, TransientLockLivesWhileHeld) {
  const std::string lockPath = path(".game.lock");
  const std::string me = std::to_string(currentProcessId());
  for (bool leftBehind : {false, true}) {
    SCOPED_TRACE(leftBehind ? "over a file a stopped holder left" : "no file yet");
    if (leftBehind) {
      ASSERT_TRUE(realFileSystem().writeFile(lockPath, "4000000000\n", 0644));
    }
    {
      auto held = TransientLock::tryLock(lockPath);
      ASSERT_TRUE(held) << held.error().message;
      ASSERT_TRUE(held->has_value());
      EXPECT_EQ(TransientLock::holderOf(lockPath), me);
      auto second = TransientLock::tryLock(lockPath);
      ASSERT_TRUE(second) << second.error().message;
      EXPECT_FALSE(second->has_value());
      EXPECT_TRUE(std::filesystem::exists(lockPath));
    }
    EXPECT_FALSE(std::filesystem::exists(lockPath));
    EXPECT_EQ(TransientLock::holderOf(lockPath), "");
  }
}

// Takers that come while the holder removes its file: one may lock the file that was just removed,
// and must not count as a holder beside the one that made the next file.
TEST_F(TreeTest, TransientLockNeverHasTwoHolders) {
  const std::string lockPath = path(".game.lock");
  std::atomic<int> holders{0}, most{0}, taken{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 500; ++i) {
        auto lock = TransientLock::tryLock(lockPath);
        if (!lock) {
          ADD_FAILURE() << lock.error().message;
          return;
        }
        if (!*lock) continue;
        const int now = ++holders;
        int seen = most.load();
        while (now > seen && !most.compare_exchange_weak(seen, now)) {
        }
        ++taken;
        std::this_thread::sleep_for(std::chrono::microseconds(100));
        --holders;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(most.load(), 1);
  EXPECT_GT(taken.load(), 0);
  EXPECT_FALSE(std::filesystem::exists(lockPath));
}

// A link planted at the lock's path is refused and never followed: what it leads to is neither
// made nor changed, and the link stays as it was.
TEST_F(TreeTest, TransientLockFollowsNoLink) {
  const std::string lockPath = path(".game.lock");
  for (bool targetExists : {true, false}) {
    SCOPED_TRACE(targetExists ? "a link to a file" : "a link to nothing");
    std::filesystem::remove(lockPath);
    std::filesystem::remove(path("victim"));
    if (targetExists) {
      ASSERT_TRUE(realFileSystem().writeFile(path("victim"), "precious", 0644));
    }
    std::error_code ec;
    std::filesystem::create_symlink(path("victim"), lockPath, ec);
    if (ec) GTEST_SKIP() << "no symbolic links here: " << ec.message();
    auto lock = TransientLock::tryLock(lockPath);
    ASSERT_FALSE(lock);
    EXPECT_EQ(lock.error().message, "lock file " + lockPath + " is a link or not a plain file: remove it");
    EXPECT_NE(lock.error().kind, ErrorKind::accessDenied);
    EXPECT_TRUE(std::filesystem::is_symlink(lockPath));
    if (targetExists) {
      EXPECT_EQ(read(path("victim")), "precious");
    } else {
      EXPECT_FALSE(std::filesystem::exists(path("victim")));
    }
  }
}

TEST(Listener, PortInUseIsRefusedAndAFreePortIsPicked) {
  auto first = Listener::open("127.0.0.1", 0);
  ASSERT_TRUE(first) << first.error().message;
  ASSERT_GT(first->port(), 0);
  auto second = Listener::open("127.0.0.1", first->port());
  ASSERT_FALSE(second);
  EXPECT_TRUE(second.error().message.starts_with("cannot listen on 127.0.0.1:" + std::to_string(first->port()) + ": "))
      << second.error().message;
  auto none = first->accept(std::chrono::milliseconds(10));
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->has_value());
}

}  // namespace
}  // namespace norv::platform
