/*
 * Runs the real file system object against actual files in a scratch directory and checks both the
 * results and the exact error texts. A test builds its inputs through the same object or through
 * POSIX and std::filesystem calls, acts on them, then reads the content back to see what reached
 * the file. The fixture makes the directory before the test body and removes it afterwards, so a
 * test sees only what it created itself. The expected messages contain the system's own error
 * wording, so they hold only on platforms that phrase those errors the same way.
 */
#include "platform/fs.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <thread>

namespace norv::platform {
namespace {

class FsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The test name in the directory name keeps tests of one run apart, even when they run in
    // parallel processes.
    dir_ = std::filesystem::temp_directory_path() /
           ("norv-fs-test-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // Clears what an aborted run may have left under the same name, since TearDown does not run
    // after a crash.
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::string path(const std::string& name) { return (dir_ / name).string(); }
  std::filesystem::path dir_;
  FileSystem& fs = realFileSystem();
};

TEST_F(FsTest, ErrorsNameOperationPathAndKind) {
  auto open = fs.openRead(path("missing"));
  ASSERT_FALSE(open.has_value());
  EXPECT_EQ(open.error().message, "open " + path("missing") + ": No such file or directory");
  EXPECT_EQ(open.error().kind, ErrorKind::notFound);
  auto ren = fs.rename(path("a"), path("b"));
  ASSERT_FALSE(ren.has_value());
  EXPECT_EQ(ren.error().message, "rename " + path("a") + " " + path("b") + ": No such file or directory");
  // The parent folder is missing here, which must count as not found just like a missing last
  // component.
  EXPECT_EQ(fs.remove(path("nothing/x")).error().kind, ErrorKind::notFound);
}

TEST_F(FsTest, WriteRenameReplaceRemove) {
  ASSERT_TRUE(fs.writeFile(path("a"), "new", 0644));
  ASSERT_TRUE(fs.writeFile(path("b"), "old", 0644));
  // The target already exists, so this checks replacement: "b" must then hold "new", not "old".
  ASSERT_TRUE(fs.rename(path("a"), path("b")));
  auto f = fs.openRead(path("b"));
  ASSERT_TRUE(f.has_value());
  std::uint8_t buf[16];
  auto n = f->read(buf);
  ASSERT_TRUE(n.has_value());
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), *n), "new");
  ASSERT_TRUE(fs.makeDirs(path("d/e/f")));
  // Repeated on purpose: a directory that already exists counts as success.
  ASSERT_TRUE(fs.makeDirs(path("d/e/f")));
  ASSERT_TRUE(fs.remove(path("d/e/f")));  // an empty directory goes too
  EXPECT_FALSE(fs.stat(path("d/e/f")).has_value());
  ASSERT_TRUE(fs.writeFile(path("file"), "", 0644));
  auto bad = fs.makeDirs(path("file/sub"));
  ASSERT_FALSE(bad.has_value());
  // The error names the component that stands in the way, "file", and not the requested
  // "file/sub".
  EXPECT_EQ(bad.error().message, "mkdir " + path("file") + ": Not a directory");
}

// A batch is flushed file by file when it is small and by one flush of the file system when it is
// large; either way every file stays open and usable, and what was written is what is read back.
TEST_F(FsTest, SyncAllFlushesSmallAndLargeBatchesAndLeavesTheFilesOpen) {
  // 1 and 3 stand for small batches and 40 for a large one, so both ways of flushing are meant to
  // run.
  for (std::size_t count : {1u, 3u, 40u}) {
    std::vector<File> files;
    for (std::size_t i = 0; i < count; ++i) {
      // The count is part of the name, as in "40-7", so the rounds can share one directory without
      // touching each other's files.
      auto f = fs.createTruncate(path(std::to_string(count) + "-" + std::to_string(i)));
      ASSERT_TRUE(f.has_value());
      const std::string text = "file " + std::to_string(i);
      ASSERT_TRUE(f->writeAll(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size())));
      files.push_back(std::move(*f));
    }
    // Pointers are taken only once the vector is complete, because a push_back that reallocates
    // would leave earlier ones dangling.
    std::vector<File*> batch;
    for (auto& f : files) batch.push_back(&f);
    ASSERT_TRUE(fs.syncFiles(batch)) << count;
    for (std::size_t i = 0; i < count; ++i) {
      const std::string more = " and more";
      // Continues at the offset the first write left, so file 7 must end up as "file 7 and more";
      // a sync that moved the offset or closed the file would show here.
      ASSERT_TRUE(files[i].writeAll(std::span(reinterpret_cast<const std::uint8_t*>(more.data()), more.size())));
      ASSERT_TRUE(files[i].close());
      auto r = fs.openRead(path(std::to_string(count) + "-" + std::to_string(i)));
      ASSERT_TRUE(r.has_value());
      std::uint8_t buf[64];
      auto n = r->read(buf);
      ASSERT_TRUE(n.has_value());
      EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), *n), "file " + std::to_string(i) + " and more");
    }
  }
}

// Only a regular file (or a link to one) is opened for reading; anything else is refused at once,
// without blocking and without being read.
TEST_F(FsTest, OpenReadRefusesEverythingButRegularFiles) {
  ASSERT_EQ(::mkfifo(path("fifo").c_str(), 0644), 0);
  int sock = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::string sockPath = path("socket");
  // Strictly less, so that the zeroed array keeps a terminating NUL after the copied path.
  ASSERT_LT(sockPath.size(), sizeof addr.sun_path);
  std::copy(sockPath.begin(), sockPath.end(), addr.sun_path);
  // Binding is what creates the socket's entry in the directory; nothing needs to listen on it.
  ASSERT_EQ(::bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  std::filesystem::create_symlink("/dev/zero", path("zero-link"));
  std::filesystem::create_symlink(path("fifo"), path("fifo-link"));
  std::filesystem::create_symlink(path("nowhere"), path("dangling"));
  std::filesystem::create_directory(path("dir"));
  ASSERT_TRUE(fs.writeFile(path("plain"), "plain", 0644));
  std::filesystem::create_symlink(path("plain"), path("plain-link"));

  // Should an open block on the FIFO after all, a writer comes along and lets it go, so that the
  // test fails rather than hangs.
  std::atomic<bool> done{false};
  std::thread watchdog([&] {
    // Waits at most about five seconds, 500 naps of 10 ms, and wakes early once the refusals have
    // been checked.
    for (int i = 0; i < 500 && !done; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (done) return;
    ADD_FAILURE() << "an open blocked";
    // O_NONBLOCK makes this open fail at once when no reader is waiting, so the watchdog cannot
    // hang on the FIFO itself.
    int w = ::open(path("fifo").c_str(), O_WRONLY | O_NONBLOCK);
    if (w >= 0) ::close(w);
  });
  struct Case {
    const char* name;
    std::string message;
    ErrorKind kind;
  };
  // Links are judged by what they lead to: a device or FIFO behind one is refused as such, and a
  // dangling one reports that its target is missing.
  const Case refused[] = {
      {"fifo", "not a regular file", ErrorKind::other},
      {"socket", "not a regular file", ErrorKind::other},
      {"zero-link", "not a regular file", ErrorKind::other},
      {"fifo-link", "not a regular file", ErrorKind::other},
      {"dir", "not a regular file", ErrorKind::other},
      {"dangling", "No such file or directory", ErrorKind::notFound},
  };
  for (const auto& c : refused) {
    auto f = fs.openRead(path(c.name));
    ASSERT_FALSE(f.has_value()) << c.name;
    EXPECT_EQ(f.error().message, "open " + path(c.name) + ": " + c.message);
    EXPECT_EQ(f.error().kind, c.kind) << c.name;
  }
  // Must precede the join, or the watchdog would run out its full wait and record a failure.
  done = true;
  watchdog.join();
  ::close(sock);
  for (const char* ok : {"plain", "plain-link"}) {
    auto f = fs.openRead(path(ok));
    ASSERT_TRUE(f.has_value()) << ok;
    std::uint8_t buf[16];
    auto n = f->read(buf);
    ASSERT_TRUE(n.has_value());
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), *n), "plain");
  }
}

// What is created is created here: a link at the path is neither written through nor truncated.
TEST_F(FsTest, CreateTruncateAndWriteFileDoNotFollowALink) {
  ASSERT_TRUE(fs.writeFile(path("target"), "someone else's", 0644));
  std::filesystem::create_symlink(path("target"), path("link"));
  auto f = fs.createTruncate(path("link"));
  ASSERT_FALSE(f.has_value());
  EXPECT_EQ(f.error().message, "open " + path("link") + ": Too many levels of symbolic links");
  EXPECT_FALSE(fs.writeFile(path("link"), "mine", 0644).has_value());
  // Reading the target itself shows that neither refused call truncated or overwrote it before
  // failing.
  std::uint8_t buf[32];
  auto t = fs.openRead(path("target"));
  ASSERT_TRUE(t.has_value());
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), *t->read(buf)), "someone else's");
}

}  // namespace
}  // namespace norv::platform
