/*
 * Checks the retry wrappers without waiting: FaultyFs is told to fail the next calls of an
 * operation, and SleepLog records each pause in place of sleeping. The tests then compare the
 * recorded pauses, the returned error and the number of calls. Once the injected failures are used
 * up, calls reach the real file system.
 */
#include "fileops/retry.h"

#include <gtest/gtest.h>

#include <numeric>

#include "../../tests/support/release_fixture.h"
#include "../../tests/support/test_env.h"

namespace norv::fileops {
namespace {

using namespace std::chrono_literals;
using test::FaultyFs;
using test::Op;

// env is built from the members above it, so it has to stay declared after them.
struct RetryTest : ::testing::Test {
  FaultyFs fs{platform::realFileSystem()};
  std::unique_ptr<platform::HttpClient> http = platform::makeHttpClient();
  test::RecordingConsole console;
  test::SleepLog sleeps;
  platform::Env env{fs, *http, console, sleeps.fn()};

  std::vector<long> pausesMs() {
    std::vector<long> out;
    for (auto d : sleeps.pauses)
      out.push_back(static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count()));
    return out;
  }
  long totalMs() {
    auto p = pausesMs();
    return std::accumulate(p.begin(), p.end(), 0L);
  }
};

// The number of injected failures equals the number of attempts, so no attempt reaches the file
// system and the paths need not exist.
TEST_F(RetryTest, ExhaustionPausesAfterEveryAttemptWithDoublingPastTheLimit) {
  struct Case {
    const char* name;
    Op op;
    int attempts;
    std::chrono::milliseconds first;
    long total;
  };
  // Totals in milliseconds. From 50 ms the first five pauses add up to 1550 and each later one is
  // 1600: ten attempts give 1550 + 5 * 1600 = 9550, thirty give 1550 + 25 * 1600 = 41550. An open
  // from 25 ms gives 775 + 15 * 800 = 12775.
  const Case cases[] = {
      {"remove 10", Op::remove, 10, 50ms, 9550},
      {"remove 30", Op::remove, 30, 50ms, 41550},
      {"rename 30", Op::rename, 30, 50ms, 41550},
      {"open 20", Op::open, 20, 25ms, 12775},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The log is shared by the whole test; without clearing it the totals would include the
    // previous case.
    sleeps.pauses.clear();
    fs.failNext(c.op, c.attempts, test::sharingViolation("attempt"));
    Error last;
    switch (c.op) {
      case Op::remove:
        last = retryRemove(env, "/nonexistent/x", c.attempts, c.first).error();
        break;
      case Op::rename:
        last = retryRename(env, "/nonexistent/a", "/nonexistent/b", c.attempts, c.first).error();
        break;
      default:
        last = openWithRetry(env, "/nonexistent/x", c.attempts, c.first).error();
        break;
    }
    EXPECT_EQ(last.kind, ErrorKind::sharingViolation);
    // As many pauses as attempts shows that the last failure is followed by a pause too.
    EXPECT_EQ(static_cast<int>(sleeps.pauses.size()), c.attempts);
    EXPECT_EQ(totalMs(), c.total);
  }
  sleeps.pauses.clear();
  fs.failNext(Op::rename, 7, test::sharingViolation("x"));
  (void)retryRename(env, "/n/a", "/n/b", 7, 50ms);
  // The last two values show the cap: 800 is still below 1 s and doubles once more, 1600 is not.
  EXPECT_EQ(pausesMs(), (std::vector<long>{50, 100, 200, 400, 800, 1600, 1600}));
  sleeps.pauses.clear();
  fs.failNext(Op::open, 7, test::sharingViolation("x"));
  (void)openWithRetry(env, "/n/a", 7, 25ms);
  // The same for opens, where 400 is the last delay below 500 ms.
  EXPECT_EQ(pausesMs(), (std::vector<long>{25, 50, 100, 200, 400, 800, 800}));
}

TEST_F(RetryTest, SucceedsAfterTransientViolations) {
  test::TempDir dir;
  std::string a = (dir.path / "a").string(), b = (dir.path / "b").string();
  test::writeFile(a, "x");
  fs.failNext(Op::rename, 2, test::sharingViolation("rename"));
  ASSERT_TRUE(retryRename(env, a, b, 30, 50ms));
  EXPECT_EQ(pausesMs(), (std::vector<long>{50, 100}));
  // Two injected failures and the rename that went through.
  EXPECT_EQ(fs.calls(Op::rename), 3);

  sleeps.pauses.clear();
  fs.failNext(Op::open, 1, test::sharingViolation("open"));
  // Opens b, which exists only because the rename above succeeded.
  auto f = openWithRetry(env, b, 20, 25ms);
  ASSERT_TRUE(f.has_value());
  EXPECT_TRUE(f->isOpen());
  EXPECT_EQ(pausesMs(), (std::vector<long>{25}));
}

TEST_F(RetryTest, OtherErrorsStopAtOnceAndMissingCountsAsRemoved) {
  // This error carries neither the sharing violation kind nor one of the phrases, so one attempt
  // out of 30 is made and the message comes back unchanged.
  fs.failNext(Op::rename, 1, Error{"rename a b: Access is denied."});
  auto r = retryRename(env, "a", "b", 30, 50ms);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message, "rename a b: Access is denied.");
  EXPECT_TRUE(sleeps.pauses.empty());

  EXPECT_TRUE(retryRemove(env, "/nonexistent-dir/file", 10, 50ms));  // missing directory
  EXPECT_TRUE(sleeps.pauses.empty());
  // Violation first, then the file is gone: success after one pause.
  fs.failNext(Op::remove, 1, test::sharingViolation("remove"));
  EXPECT_TRUE(retryRemove(env, "/nonexistent-dir/file", 10, 50ms));
  EXPECT_EQ(pausesMs(), (std::vector<long>{50}));

  // Absence is a success for removal only; an open reports it, and without a retry.
  auto open = openWithRetry(env, "/nonexistent-dir/file", 20, 25ms);
  ASSERT_FALSE(open.has_value());
  EXPECT_EQ(open.error().kind, ErrorKind::notFound);
}

TEST(SharingViolation, DecidedByKindOrEitherPhraseInAnyCase) {
  // The first three cases are decided by wording alone. The fourth has neither phrase in its
  // message, so only its kind can make it true.
  const std::pair<Error, bool> cases[] = {
      {Error{"remove x: THE PROCESS CANNOT ACCESS THE FILE because..."}, true},
      {Error{"open x: the file is Being Used By Another Process"}, true},
      {Error{"lock: The process cannot access the file because another process has locked a portion of the file."},
       true},
      {Error{"open x: Sharing violation.", ErrorKind::sharingViolation}, true},
      {Error{"open x: Access is denied."}, false},
  };
  for (const auto& [e, expected] : cases) EXPECT_EQ(isSharingViolation(&e), expected) << e.message;
  EXPECT_FALSE(isSharingViolation(nullptr));
}

}  // namespace
}  // namespace norv::fileops
