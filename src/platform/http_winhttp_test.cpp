// Runs against tests/support/http_fixture_server on 127.0.0.1, whose base URL arrives in
// NORV_TEST_HTTP_URL (scripts/test-windows starts it); skipped without it.
#include <windows.h>
#include <winsock2.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <thread>

#include "platform/http.h"
#include "support/http_fixture.h"

namespace norv::platform {
namespace {

class WinHttpTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* base = std::getenv("NORV_TEST_HTTP_URL");
    if (!base || !*base) GTEST_SKIP() << "NORV_TEST_HTTP_URL is not set: no fixture server";
    base_ = base;
  }

  struct Answer {
    Status status;
    std::string body;
  };

  Answer get(const std::string& path, std::chrono::milliseconds timeout = kRequestTimeout,
             std::uint64_t maxBody = kNoBodyLimit) {
    auto client = makeHttpClient(timeout);
    Answer a;
    a.status = client->get(
        base_ + path,
        [&](std::span<const std::uint8_t> block) -> Status {
          a.body.append(reinterpret_cast<const char*>(block.data()), block.size());
          return {};
        },
        maxBody);
    return a;
  }

  std::string base_;
};

TEST_F(WinHttpTest, OnlyAFinal200Succeeds) {
  auto ok = get("/ok");
  ASSERT_TRUE(ok.status.has_value()) << ok.status.error().message;
  EXPECT_EQ(ok.body, "hello");

  auto redirected = get("/redirect");
  ASSERT_TRUE(redirected.status.has_value()) << redirected.status.error().message;
  EXPECT_EQ(redirected.body, "hello");

  struct Case {
    std::string path;
    std::string status;
  } refused[] = {{"/notfound", "404 Not Found"}, {"/nocontent", "204 No Content"}};
  for (const auto& c : refused) {
    auto a = get(c.path);
    ASSERT_FALSE(a.status.has_value()) << c.path;
    EXPECT_EQ(a.status.error().message, "GET " + base_ + c.path + ": " + c.status);
    EXPECT_EQ(a.body, "");
  }
}

TEST_F(WinHttpTest, LargeBodyArrivesWholeAndInOrderOnSeveralThreads) {
  auto check = [](const std::string& body) {
    if (body.size() != norv::testing::kBigBodySize) return false;
    for (std::size_t i = 0; i < body.size(); ++i) {
      if (static_cast<std::uint8_t>(body[i]) != norv::testing::bigBodyByte(i)) return false;
    }
    return true;
  };
  // Each thread keeps its own session; two requests per thread exercise the reuse.
  std::vector<std::thread> threads;
  std::vector<int> good(4, 0);
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 2; ++i) {
        auto a = get("/big");
        if (a.status && check(a.body)) ++good[t];
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(good, std::vector<int>(4, 2));
}

// One client for a run, requests from worker threads that start and end (a self-update's prefetch,
// then the game data's), the client destroyed after them: the sessions belong to the client, which
// closes them. Sessions that the threads kept for themselves were closed at each thread's end by the
// threads library, which crashed the updater under Wine now and then.
TEST_F(WinHttpTest, WorkersThatStartAndEndShareOneClientThatClosesTheirSessions) {
  constexpr int kGenerations = 10, kWorkers = 4, kRequests = 3;
  std::atomic<int> good{0};
  {
    auto client = makeHttpClient();
    for (int generation = 0; generation < kGenerations; ++generation) {
      std::vector<std::thread> workers;
      for (int w = 0; w < kWorkers; ++w) {
        workers.emplace_back([&] {
          for (int i = 0; i < kRequests; ++i) {
            std::string body;
            auto s = client->get(base_ + "/ok", [&](std::span<const std::uint8_t> block) -> Status {
              body.append(reinterpret_cast<const char*>(block.data()), block.size());
              return {};
            });
            if (s && body == "hello") ++good;
          }
        });
      }
      for (auto& w : workers) w.join();
    }
  }
  EXPECT_EQ(good, kGenerations * kWorkers * kRequests);
}

TEST_F(WinHttpTest, SinkErrorEndsTheTransferUnchanged) {
  auto client = makeHttpClient();
  int calls = 0;
  auto s = client->get(base_ + "/big", [&](std::span<const std::uint8_t>) -> Status {
    ++calls;
    return fail("write C:\\cache\\ab\\abcd.part: disk full", ErrorKind::sharingViolation);
  });
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().message, "write C:\\cache\\ab\\abcd.part: disk full");
  EXPECT_EQ(s.error().kind, ErrorKind::sharingViolation);
  EXPECT_EQ(calls, 1);
}

// A body longer than the caller accepts ends the request at once, with the kind the caller decides
// on: one announced too long before any of it is read (the stalled one would otherwise run into the
// time limit), one without a length as soon as it grows past the limit.
TEST_F(WinHttpTest, ABodyOverTheLimitEndsAtOnce) {
  struct Case {
    std::string path;
    std::uint64_t maxBody;
    bool refused;
  } cases[] = {{"/ok", 5, false}, {"/ok", 4, true}, {"/slow", 999, true}, {"/endless", 1 << 20, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path + " within " + std::to_string(c.maxBody));
    auto a = get(c.path, std::chrono::seconds(30), c.maxBody);
    if (!c.refused) {
      EXPECT_TRUE(a.status.has_value());
      continue;
    }
    ASSERT_FALSE(a.status.has_value());
    EXPECT_EQ(a.status.error().kind, ErrorKind::tooLarge) << a.status.error().message;
    EXPECT_LE(a.body.size(), c.maxBody);
  }
}

TEST_F(WinHttpTest, TheTimeLimitCoversTheWholeBody) {
  // A stalled body, and one that trickles so that no single read waits long: both end at the limit.
  for (std::string path : {"/slow", "/trickle"}) {
    SCOPED_TRACE(path);
    auto start = std::chrono::steady_clock::now();
    auto a = get(path, std::chrono::milliseconds(1500));
    auto took = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(a.status.has_value());
    EXPECT_TRUE(a.status.error().message.starts_with("Get \"" + base_ + path + "\": ")) << a.status.error().message;
    EXPECT_LT(took, std::chrono::seconds(10));
  }
}

TEST_F(WinHttpTest, OneDeadlineCoversRedirectsHeadersAndBodyTogether) {
  // Every phase alone is well within the limit (700 ms each); together they are not. A limit given to
  // each phase instead would let the ten redirects run for 7 s.
  constexpr auto limit = std::chrono::milliseconds(2000);
  for (std::string path : {"/slow-redirect/9", "/slow-phases"}) {
    SCOPED_TRACE(path);
    auto start = std::chrono::steady_clock::now();
    auto a = get(path, limit);
    auto took = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(a.status.has_value());
    EXPECT_EQ(a.status.error().message, "Get \"" + base_ + path + "\": timed out after 2000 ms");
    EXPECT_GE(took, limit - std::chrono::milliseconds(100));
    EXPECT_LT(took, limit + std::chrono::milliseconds(2000));
  }
  // The same kinds of answer within the limit arrive whole, and the client goes on working on this
  // thread after the requests it gave up.
  auto ok = get("/slow-redirect/1", std::chrono::milliseconds(5000));
  ASSERT_TRUE(ok.status.has_value()) << ok.status.error().message;
  EXPECT_EQ(ok.body, "hello");
  auto phases = get("/slow-phases", std::chrono::milliseconds(8000));
  ASSERT_TRUE(phases.status.has_value()) << phases.status.error().message;
  EXPECT_EQ(phases.body, std::string(4 * 1024, 'p'));
}

TEST_F(WinHttpTest, ABodyCutShortIsAnError) {
  auto a = get("/truncated");
  ASSERT_FALSE(a.status.has_value());
  EXPECT_TRUE(a.status.error().message.starts_with("Get \"" + base_ + "/truncated\": ")) << a.status.error().message;
  EXPECT_EQ(a.status.error().kind, ErrorKind::network);
}

// A capped download is slow by choice: the waits for the cap do not count against the time limit,
// while a server that stalls still ends at the limit.
TEST_F(WinHttpTest, ACappedDownloadKeepsItsWaitsOutOfTheTimeLimitButNotAStall) {
  RateLimiter limiter(1 << 20);  // three seconds for /big, against a limit of one and a half
  auto client = makeHttpClient(std::chrono::milliseconds(1500), {}, &limiter);
  std::string body;
  auto sink = [&](std::span<const std::uint8_t> block) -> Status {
    body.append(reinterpret_cast<const char*>(block.data()), block.size());
    return {};
  };
  auto s = client->get(base_ + "/big", sink);
  ASSERT_TRUE(s.has_value()) << s.error().message;
  ASSERT_EQ(body.size(), norv::testing::kBigBodySize);
  for (std::size_t i = 0; i < body.size(); i += 4099)
    ASSERT_EQ(static_cast<std::uint8_t>(body[i]), norv::testing::bigBodyByte(i)) << i;
  auto stalled = client->get(base_ + "/slow", sink);
  ASSERT_FALSE(stalled.has_value());
  EXPECT_EQ(stalled.error().message, "Get \"" + base_ + "/slow\": timed out after 1500 ms");
  EXPECT_EQ(stalled.error().kind, ErrorKind::network);
}

// Against the HTTPS lane's nginx (tests/lanes/tls_nginx.sh), which runs this test once per server it
// sets up, with its throwaway authority among the roots the system trusts: NORV_TEST_TLS_URL names a
// file on the server, NORV_TEST_TLS_EXPECT what must happen: "ok", or the error's description after
// the quoted URL. Skipped without them.
TEST(WinHttpTls, ServerCertificateAndProtocolAsTheLaneSetThemUp) {
  const char* url = std::getenv("NORV_TEST_TLS_URL");
  const char* expect = std::getenv("NORV_TEST_TLS_EXPECT");
  if (!url || !expect) GTEST_SKIP() << "NORV_TEST_TLS_URL and NORV_TEST_TLS_EXPECT are not set: no TLS server";
  std::string body;
  auto s = makeHttpClient()->get(url, [&](std::span<const std::uint8_t> block) -> Status {
    body.append(reinterpret_cast<const char*>(block.data()), block.size());
    return {};
  });
  if (std::string(expect) == "ok") {
    ASSERT_TRUE(s.has_value()) << s.error().message;
    EXPECT_FALSE(body.empty());
  } else {
    ASSERT_FALSE(s.has_value()) << "answered: " << body;
    EXPECT_EQ(s.error().message, "Get \"" + std::string(url) + "\": " + expect);
  }
}

// A port on 127.0.0.1 that nothing listens on: bound, then released.
int closedPort() {
  WSADATA wsa;
  if (::WSAStartup(MAKEWORD(2, 2), &wsa) != 0) return 0;
  SOCKET s = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int len = sizeof addr;
  int port = 0;
  if (::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      ::getsockname(s, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
    port = ntohs(addr.sin_port);
  }
  ::closesocket(s);
  ::WSACleanup();
  return port;
}

TEST(WinHttpClientErrors, ClientFailuresQuoteTheUrl) {
  int port = closedPort();
  ASSERT_NE(port, 0);
  std::string refused = "http://127.0.0.1:" + std::to_string(port) + "/index.json";
  for (const std::string& url : {refused, std::string("not a url"), std::string("ftp://127.0.0.1/x")}) {
    SCOPED_TRACE(url);
    auto s = makeHttpClient()->get(url, [](std::span<const std::uint8_t>) -> Status { return {}; });
    ASSERT_FALSE(s.has_value());
    std::string prefix = "Get \"" + url + "\": ";
    ASSERT_TRUE(s.error().message.starts_with(prefix)) << s.error().message;
    std::string description = s.error().message.substr(prefix.size());
    // Words, not just a number, also where the system has no text for WinHTTP's codes.
    EXPECT_FALSE(description.empty() || description.starts_with("error ")) << description;
    // Only the server that cannot be reached is the player's connection to check.
    EXPECT_EQ(s.error().kind, url == refused ? ErrorKind::network : ErrorKind::other);
  }
}

}  // namespace
}  // namespace norv::platform
