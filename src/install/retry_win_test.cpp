// The retries against the system itself: a real second open of the file that shares nothing, as a
// virus scanner, an indexer or the running game holds it, and real pauses. The Linux tests inject
// the violations; only here does the system produce them.
#include <windows.h>

#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <thread>

#include "base/crypto.h"
#include "base/paths.h"
#include "chunkstore/chunk_store.h"
#include "install/assemble.h"
#include "install/digest.h"
#include "install/retry.h"
#include "platform/win_util.h"

namespace norv::install {
namespace {

using namespace std::chrono_literals;
using platform::win::describe;
using platform::win::widen;
using std::chrono::milliseconds;

// Another holder of a file: opened here with share mode 0, so every open, rename and delete of it by
// anybody else is refused with a sharing violation, and let go by a thread of its own after 'hold'
// (or when the holder is destroyed, whichever comes first).
class Holder {
 public:
  Holder(const std::string& path, milliseconds hold)
      : handle_(::CreateFileW(widen(path).c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL,
                              nullptr)) {
    thread_ = std::thread([this, hold] {
      std::unique_lock lock(mutex_);
      cv_.wait_for(lock, hold, [this] { return stop_; });
      handle_.reset();
    });
  }
  ~Holder() {
    {
      std::lock_guard lock(mutex_);
      stop_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }
  Holder(const Holder&) = delete;
  Holder& operator=(const Holder&) = delete;

  [[nodiscard]] bool holding() const { return held_; }

 private:
  platform::win::Handle handle_;
  bool held_ = handle_.valid();
  std::mutex mutex_;
  std::condition_variable cv_;
  bool stop_ = false;
  std::thread thread_;
};

constexpr milliseconds kForever = 24h;

struct RetryWinTest : ::testing::Test {
  platform::FileSystem& fs = platform::realFileSystem();
  std::unique_ptr<platform::HttpClient> http = platform::makeHttpClient();  // never called
  std::mutex pauseMutex;
  std::vector<milliseconds> pauses;
  platform::SleepFn realSleep = platform::realSleep();
  platform::Env env{fs, *http, platform::realConsole(), [this](std::chrono::nanoseconds d) {
                      {
                        std::lock_guard lock(pauseMutex);
                        pauses.push_back(std::chrono::duration_cast<milliseconds>(d));
                      }
                      realSleep(d);
                    }};
  std::string dir;

  void SetUp() override {
    dir = platform::tempDirectory() + "\\norv-retry-win-test-" + std::to_string(::GetCurrentProcessId()) + "-" +
          ::testing::UnitTest::GetInstance()->current_test_info()->name();
    removeTree();
    ASSERT_TRUE(fs.makeDirs(dir));
  }
  void TearDown() override { removeTree(); }

  void removeTree() {
    std::error_code ec;
    for (auto& e : std::filesystem::recursive_directory_iterator(widen(dir), ec)) {
      ::SetFileAttributesW(e.path().c_str(), FILE_ATTRIBUTE_NORMAL);
    }
    std::filesystem::remove_all(widen(dir), ec);
  }

  [[nodiscard]] std::string path(const std::string& name) const { return dir + "\\" + name; }
  void write(const std::string& p, std::string_view data, int perm = 0644) { ASSERT_TRUE(fs.writeFile(p, data, perm)); }
  [[nodiscard]] bool exists(const std::string& p) const {
    return ::GetFileAttributesW(widen(p).c_str()) != INVALID_FILE_ATTRIBUTES;
  }
  std::string read(const std::string& p) {
    auto f = fs.openRead(p);
    if (!f) return "<" + f.error().message + ">";
    return readAll(*f);
  }
  static std::string readAll(platform::File& f) {
    std::string out;
    std::uint8_t buf[4096];
    for (;;) {
      auto n = f.read(buf);
      if (!n) return "<" + n.error().message + ">";
      if (*n == 0) return out;
      out.append(reinterpret_cast<char*>(buf), *n);
    }
  }
  // The pauses so far, each expected to double the one before it (from 'first', up to the limit).
  void expectDoublingFrom(milliseconds first, milliseconds limit) {
    milliseconds want = first;
    for (auto p : pauses) {
      EXPECT_EQ(p, want);
      if (want < limit) want *= 2;
    }
  }
};

enum class Op { rename, remove, open };

struct OpCase {
  const char* name;
  Op op;
  std::int64_t attempts;
  milliseconds first;
  milliseconds limit;
};

// The configurations the updater uses for each wrapper.
const OpCase kInUse[] = {
    {"rename 30 x 50 ms", Op::rename, 30, 50ms, 1s},
    {"remove 10 x 50 ms", Op::remove, 10, 50ms, 1s},
    {"open 20 x 25 ms", Op::open, 20, 25ms, 500ms},
};

TEST_F(RetryWinTest, SucceedsOnceTheOtherHolderLetsGo) {
  for (const auto& c : kInUse) {
    SCOPED_TRACE(c.name);
    pauses.clear();
    const std::string file = path("held"), moved = path("moved");
    write(file, "payload");
    {
      Holder holder(file, 300ms);
      ASSERT_TRUE(holder.holding());
      switch (c.op) {
        case Op::rename:
          ASSERT_TRUE(retryRename(env, file, moved, c.attempts, c.first));
          EXPECT_FALSE(exists(file));
          EXPECT_EQ(read(moved), "payload");
          ASSERT_TRUE(fs.remove(moved));
          break;
        case Op::remove:
          ASSERT_TRUE(retryRemove(env, file, c.attempts, c.first));
          EXPECT_FALSE(exists(file));
          break;
        case Op::open: {
          auto f = openWithRetry(env, file, c.attempts, c.first);
          ASSERT_TRUE(f.has_value()) << f.error().message;
          EXPECT_EQ(readAll(*f), "payload");
          (void)f->close();
          ASSERT_TRUE(fs.remove(file));
          break;
        }
      }
    }
    // How many pauses a 300 ms hold costs depends on the scheduler; that there were some, and
    // that they doubled, does not.
    EXPECT_FALSE(pauses.empty());
    expectDoublingFrom(c.first, c.limit);
  }
}

TEST_F(RetryWinTest, HolderThatNeverLetsGoGivesTheSystemsErrorAfterThePauseOfTheLastAttempt) {
  const std::string file = path("held"), moved = path("moved");
  write(file, "payload");
  Holder holder(file, kForever);
  ASSERT_TRUE(holder.holding());
  const std::string text = describe(ERROR_SHARING_VIOLATION);
  for (Op op : {Op::rename, Op::remove, Op::open}) {
    pauses.clear();
    Error e;
    switch (op) {
      case Op::rename: {
        SCOPED_TRACE("rename");
        e = retryRename(env, file, moved, 3, 10ms).error();
        EXPECT_EQ(e.message, "rename " + file + " " + moved + ": " + text);
        break;
      }
      case Op::remove: {
        SCOPED_TRACE("remove");
        e = retryRemove(env, file, 3, 10ms).error();
        EXPECT_EQ(e.message, "remove " + file + ": " + text);
        break;
      }
      case Op::open: {
        SCOPED_TRACE("open");
        auto f = openWithRetry(env, file, 3, 10ms);
        ASSERT_FALSE(f.has_value());
        e = f.error();
        EXPECT_EQ(e.message, "open " + file + ": " + text);
        break;
      }
    }
    EXPECT_EQ(e.kind, ErrorKind::sharingViolation);
    EXPECT_EQ(pauses, (std::vector<milliseconds>{10ms, 20ms, 40ms}));
    EXPECT_TRUE(exists(file));
    EXPECT_FALSE(exists(moved));
  }
}

TEST_F(RetryWinTest, RemoveTakesReadOnlyFilesAndCountsNothingThereAsRemoved) {
  write(path("read-only"), "x", 0444);
  ASSERT_NE(::GetFileAttributesW(widen(path("read-only")).c_str()) & FILE_ATTRIBUTE_READONLY, 0u);
  EXPECT_TRUE(retryRemove(env, path("read-only"), 10, 50ms));
  EXPECT_FALSE(exists(path("read-only")));

  EXPECT_TRUE(retryRemove(env, path("never-there"), 10, 50ms));
  EXPECT_TRUE(retryRemove(env, path("no-dir\\never-there"), 10, 50ms));
  EXPECT_TRUE(pauses.empty());
}

TEST_F(RetryWinTest, DigestCheckDoesNotWaitForAHolder) {
  const std::string file = path("held");
  write(file, "payload");
  {
    Holder holder(file, kForever);
    ASSERT_TRUE(holder.holding());
    auto r = fileSHA256Equals(fs, file, sha256Hex("payload"));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind, ErrorKind::sharingViolation);
    EXPECT_EQ(r.error().message, "open " + file + ": " + describe(ERROR_SHARING_VIOLATION));
  }
  auto released = fileSHA256Equals(fs, file, sha256Hex("payload"));
  ASSERT_TRUE(released.has_value()) << released.error().message;
  EXPECT_TRUE(*released);
  // Nothing there, or no directory there: simply not current.
  for (const std::string& missing : {path("never-there"), path("no-dir\\never-there")}) {
    auto r = fileSHA256Equals(fs, missing, sha256Hex(""));
    ASSERT_TRUE(r.has_value()) << r.error().message;
    EXPECT_FALSE(*r);
  }
}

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
