// The retries against the system itself: a real second open of the file that shares nothing, and
// real pauses. The Linux tests inject the violations; only here does the system produce them.
#include "base/crypto.h"
#include "fileops/digest.h"
#include "fileops/retry.h"
#include "fileops/sharing_win_test_support.h"

namespace norv::fileops {
namespace {

using namespace sharing_test;

enum class Op { rename, remove, open };

// One wrapper's settings. The limit is not passed to the wrapper, which has its own; it is what
// the test expects the doubling to stop at.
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

// Each operation starts while the file is held for 300 ms and has to succeed within its attempts.
// From 50 ms the first three pauses already add up to 350 ms, so the attempts far outlast the
// hold.
TEST_F(RetryWinTest, SucceedsOnceTheOtherHolderLetsGo) {
  for (const auto& c : kInUse) {
    SCOPED_TRACE(c.name);
    pauses.clear();
    const std::string file = path("held"), moved = path("moved");
    write(file, "payload");
    {
      Holder holder(file, 300ms);
      // Without this check a failed open in Holder would let the operation succeed at the first
      // attempt, and nothing would have been retried.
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
          // retryRemove also reports success for a path where nothing exists, so the file's
          // absence is checked separately.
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
    // Checks every recorded pause, for example 50, 100, 200 ms, however many there were.
    expectDoublingFrom(c.first, c.limit);
  }
}

// The holder lives until the end of the test, so all three operations fail on the same file. Each
// is given three attempts from 10 ms, which keeps the real waiting to 70 ms per operation.
TEST_F(RetryWinTest, HolderThatNeverLetsGoGivesTheSystemsErrorAfterThePauseOfTheLastAttempt) {
  const std::string file = path("held"), moved = path("moved");
  write(file, "payload");
  Holder holder(file, kForever);
  ASSERT_TRUE(holder.holding());
  // The expected wording is taken from the system, so the comparison does not depend on its
  // display language.
  const std::string text = describe(ERROR_SHARING_VIOLATION);
  for (Op op : {Op::rename, Op::remove, Op::open}) {
    pauses.clear();
    Error e;
    switch (op) {
      case Op::rename: {
        SCOPED_TRACE("rename");
        e = retryRename(env, file, moved, 3, 10ms).error();
        // The message names the operation and its paths before the system's text; the retry loop
        // hands on the last error as it was.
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
    // Three attempts and three pauses: the 40 ms one follows the final failure.
    EXPECT_EQ(pauses, (std::vector<milliseconds>{10ms, 20ms, 40ms}));
    // A failed operation leaves the file in place, which the next round of the loop relies on.
    EXPECT_TRUE(exists(file));
    EXPECT_FALSE(exists(moved));
  }
}

TEST_F(RetryWinTest, RemoveTakesReadOnlyFilesAndCountsNothingThereAsRemoved) {
  write(path("read-only"), "x", 0444);
  // Makes sure that mode 0444 really set the read-only attribute; otherwise the removal below
  // would prove nothing.
  ASSERT_NE(::GetFileAttributesW(widen(path("read-only")).c_str()) & FILE_ATTRIBUTE_READONLY, 0u);
  EXPECT_TRUE(retryRemove(env, path("read-only"), 10, 50ms));
  EXPECT_FALSE(exists(path("read-only")));

  EXPECT_TRUE(retryRemove(env, path("never-there"), 10, 50ms));
  // Here the directory is missing as well, which the system reports differently from a missing
  // file; both have to count as removed.
  EXPECT_TRUE(retryRemove(env, path("no-dir\\never-there"), 10, 50ms));
  // None of the three removals met a sharing violation, so none may have paused.
  EXPECT_TRUE(pauses.empty());
}

// fileSHA256Equals is given the file system and not the env, so it has no sleep to call: a held
// file is an error at once, not a false.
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
  // The inner scope has ended and its holder has closed the file, so the same check now gets an
  // answer.
  auto released = fileSHA256Equals(fs, file, sha256Hex("payload"));
  ASSERT_TRUE(released.has_value()) << released.error().message;
  EXPECT_TRUE(*released);
  // Nothing there, or no directory there: simply not current.
  for (const std::string& missing : {path("never-there"), path("no-dir\\never-there")}) {
    auto r = fileSHA256Equals(fs, missing, sha256Hex(""));
    // Absence is an answer of false, not an error, unlike the held file above.
    ASSERT_TRUE(r.has_value()) << r.error().message;
    EXPECT_FALSE(*r);
  }
}

}  // namespace
}  // namespace norv::fileops
