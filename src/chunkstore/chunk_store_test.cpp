/*
 * Runs the chunk cache against a test server and real files, from URL and name checks through
 * single downloads to the threaded prefetch. Bodies are mostly registered under the path made from
 * their own SHA-256, so a download verifies unless the route spoils it. The tests then look at
 * both sides: which files exist on disk and how many requests the server saw. Each test that needs
 * the environment makes its own FixtureEnv, so counters and cache are not shared.
 */
#include "chunkstore/chunk_store.h"

#include <gtest/gtest.h>

#include <thread>

#include "../../tests/support/fixture_env.h"

namespace norv::chunkstore {
namespace {

namespace fs = std::filesystem;
using test::FixtureEnv;
using test::Route;

TEST(ChunkURL, TrimsEveryTrailingSlash) {
  std::string h(64, 'a');
  EXPECT_EQ(chunkURL("https://cdn.example/game", h), "https://cdn.example/game/chunks/aa/" + h);
  // The slashes are removed in a loop, so three go as well as one; "aa" is the first two
  // characters of the hash.
  EXPECT_EQ(chunkURL("https://cdn.example/game///", h), "https://cdn.example/game/chunks/aa/" + h);
}

TEST(ChunkName, TooShortOrNotHexIsRefusedBeforeAnyPath) {
  FixtureEnv f;
  // The first two names fail on length, the others on a character that is not hexadecimal. "zz"
  // has no separator or dot and is refused for its letters alone.
  for (std::string bad : {"", "a", "../../etc/passwd", "ab/cd", "ab\\cd", "ab.cd", "c:aa", "zz"}) {
    auto r = downloadChunkToCache(f.env, bad);
    EXPECT_FALSE(r.has_value()) << bad;
  }
  // Zero counts show that the name is checked before the cache is queried, a folder is made or a
  // request is sent.
  EXPECT_EQ(f.server.totalRequests(), 0);
  EXPECT_EQ(f.fs.calls(test::Op::stat), 0);
  EXPECT_EQ(f.fs.calls(test::Op::makeDirs), 0);
}

TEST(Download, StoresVerifiedChunkAndReusesPresentOneWithoutRequest) {
  FixtureEnv f;
  std::string body = "chunk body";
  std::string h = test::sha256Of(body);
  f.server.setBody(test::ReleaseFixture::chunkPath(h), body);
  auto path = downloadChunkToCache(f.env, h);
  ASSERT_TRUE(path.has_value()) << path.error().message;
  EXPECT_EQ(*path, f.cachePath(h).string());
  EXPECT_EQ(test::readFile(*path), body);
  EXPECT_FALSE(fs::exists(f.downloadPart(h)));

  // Present, even damaged: no request, new modification time.
  test::writeFile(*path, "damaged");
  // A day-old time makes the touch visible; the check below asks for a gain of more than 23 hours,
  // which leaves an hour of slack.
  auto old = fs::file_time_type::clock::now() - std::chrono::hours(24);
  fs::last_write_time(*path, old);
  // Without the reset, the request of the first download would be counted below.
  f.server.resetCounters();
  ASSERT_TRUE(downloadChunkToCache(f.env, h).has_value());
  EXPECT_EQ(f.server.totalRequests(), 0);
  EXPECT_GT(fs::last_write_time(*path), old + std::chrono::hours(23));
  EXPECT_EQ(test::readFile(*path), "damaged");
}

TEST(Download, FailuresLeaveNoPartAndNoCacheFile) {
  FixtureEnv f;
  std::string body(100000, 'q');
  std::string h = test::sha256Of(body);
  std::string url = f.server.url() + test::ReleaseFixture::chunkPath(h);
  struct Case {
    const char* name;
    Route route;
    std::string error;
  };
  std::string altered = body;
  altered[500] = 'x';
  // The name stays the digest of the intact body, so each changed body fails the comparison in
  // commit. An empty error text means that only the failure itself is checked.
  const Case cases[] = {
      {"404", Route{.status = 404}, "GET " + url + ": 404 Not Found"},
      {"altered", Route{.body = altered}, "chunk hash mismatch"},
      {"short", Route{.body = body.substr(0, 10)}, "chunk hash mismatch"},
      {"long", Route{.body = body + "extra"}, "chunk hash mismatch"},
      {"cut", Route{.body = body, .cutAfter = 70000}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    f.server.set(test::ReleaseFixture::chunkPath(h), c.route);
    auto r = downloadChunkToCache(f.env, h);
    ASSERT_FALSE(r.has_value());
    if (!c.error.empty()) {
      EXPECT_EQ(r.error().message, c.error);
    }
    // The next case needs this too: all use one hash, and a cache file left here would be found by
    // the status query and returned as a success without a request.
    EXPECT_FALSE(fs::exists(f.cachePath(h)));
    EXPECT_FALSE(fs::exists(f.downloadPart(h)));
    // The two-character folder is made before the request and stays after a failure.
    EXPECT_TRUE(fs::is_directory(f.cachePath(h).parent_path()));
  }
  // Upper-case names are asked for as they stand and can never verify.
  std::string upper = h;
  // The inner cast matters because toupper is undefined for negative char values.
  for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  f.server.setBody(test::ReleaseFixture::chunkPath(upper), body);
  EXPECT_EQ(downloadChunkToCache(f.env, upper).error().message, "chunk hash mismatch");
}

TEST(Download, TimeLimitCoversTheBodyAndInterruptedPartIsReused) {
  FixtureEnv f(std::chrono::milliseconds(1500));
  std::string body(200000, 's');
  std::string h = test::sha256Of(body);
  f.server.set(test::ReleaseFixture::chunkPath(h), Route{.body = body, .stallMidBody = true});
  auto start = std::chrono::steady_clock::now();
  auto r = downloadChunkToCache(f.env, h);
  ASSERT_FALSE(r.has_value());
  // The bound is far above the 1500 ms given to the fixture, so a slow machine still passes, but
  // waiting endlessly for the stalled body does not.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
  EXPECT_FALSE(fs::exists(f.downloadPart(h)));

  // A .part left by an interrupted download is truncated and reused.
  test::writeFile(f.downloadPart(h), std::string(500000, 'j'));
  f.server.setBody(test::ReleaseFixture::chunkPath(h), body);
  ASSERT_TRUE(downloadChunkToCache(f.env, h).has_value());
  // The leftover was 300000 bytes longer than the body. The digest covers the bytes written, not
  // the file, so commit would not notice an old tail; only reading the file back shows that it was
  // truncated.
  EXPECT_EQ(test::readFile(f.cachePath(h)), body);
  EXPECT_FALSE(fs::exists(f.downloadPart(h)));
}

TEST(Collect, CountsEachMissingHashOnceAndTrustsAnythingPresent) {
  FixtureEnv f;
  release::FileEntry a, b;
  std::string h1(64, '1'), h2(64, '2'), h3(64, '3');
  // h1 repeats within one entry and h2 across both, so the set has to remove duplicates of either
  // kind.
  a.Chunks = {{h1}, {h2}, {h1}};
  b.Chunks = {{h2}, {h3}};
  fs::create_directories(f.cachePath(h3));  // a directory counts as present
  auto m = collectMissingChunks(f.env, {&a, &b});
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ(*m, (MissingChunks{h1, h2}));
  // One name too short for a cache path fails the whole call; it is not skipped in favour of the
  // valid ones.
  b.Chunks.push_back({"a"});
  EXPECT_FALSE(collectMissingChunks(f.env, {&a, &b}).has_value());
}

TEST(Prefetch, ManyChunksWithAtMostSixInFlight) {
  FixtureEnv f;
  MissingChunks missing;
  // 1200 chunks exceed the queue's capacity of 1024, so the producer can fill it and has to wait
  // for the workers.
  for (int i = 0; i < 1200; ++i) {
    std::string body = "chunk-" + std::to_string(i);
    std::string h = test::sha256Of(body);
    // Every answer waits a little, so the server holds each request longer than a client spends
    // between two of them, even under the sanitizers: all six workers are then seen in flight.
    f.server.set(test::ReleaseFixture::chunkPath(h), Route{.body = body, .delay = std::chrono::milliseconds(10)});
    missing.insert(h);
  }
  ASSERT_TRUE(prefetchChunks(f.env, missing));
  for (const auto& h : missing) EXPECT_TRUE(fs::exists(f.cachePath(h))) << h;
  // Exactly one request per chunk: none is fetched twice.
  EXPECT_EQ(f.server.totalRequests(), 1200);
  EXPECT_LE(f.server.maxInFlight(), prefetchWorkers);
  EXPECT_EQ(f.server.maxInFlight(), prefetchWorkers);
  // With nothing to fetch, the workers still start; the latch begins at zero, so the queue closes
  // at once and they end.
  EXPECT_TRUE(prefetchChunks(f.env, {}));
}

TEST(Prefetch, FirstErrorReturnedOnceAndDownloadedChunksStay) {
  FixtureEnv f;
  MissingChunks missing;
  std::vector<std::string> good;
  for (int i = 0; i < 40; ++i) {
    std::string body = "good-" + std::to_string(i);
    std::string h = test::sha256Of(body);
    f.server.setBody(test::ReleaseFixture::chunkPath(h), body);
    missing.insert(h);
    good.push_back(h);
  }
  // Both names are valid hashes, so they pass the name check and fail only at the server.
  std::string bad1 = test::sha256Of("bad1"), bad2 = test::sha256Of("bad2");
  f.server.set(test::ReleaseFixture::chunkPath(bad1), Route{.status = 500});
  f.server.set(test::ReleaseFixture::chunkPath(bad2), Route{.status = 503});
  missing.insert(bad1);
  missing.insert(bad2);
  auto s = prefetchChunks(f.env, missing);
  ASSERT_FALSE(s.has_value());
  // Two workers may fail at nearly the same time, and the one that takes the mutex first sets the
  // error, so either message is right.
  bool isOne = s.error().message.ends_with(": 500 Internal Server Error") ||
               s.error().message.ends_with(": 503 Service Unavailable");
  EXPECT_TRUE(isOne) << s.error().message;
  int present = 0;
  for (const auto& h : good) present += fs::exists(f.cachePath(h)) ? 1 : 0;
  // Every request that was made for a good chunk left it in the cache.
  EXPECT_EQ(present, f.server.totalRequests() - f.server.requests(test::ReleaseFixture::chunkPath(bad1)) -
                         f.server.requests(test::ReleaseFixture::chunkPath(bad2)));
}

}  // namespace
}  // namespace norv::chunkstore
