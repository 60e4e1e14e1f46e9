// The HTTP client as the prefetch uses it: one client for the run, requests from worker threads that
// start and end, the client destroyed after them.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "platform/http.h"
#include "test_server.h"

namespace norv::platform {
namespace {

TEST(HttpClient, WorkersThatEndLeaveTheirConnectionsToTheNextAndTheClientClosesThem) {
  test::TestServer server;
  server.setBody("/chunk", std::string(10000, 'c'));
  std::atomic<int> good{0};
  constexpr int kGenerations = 10, kWorkers = 4, kRequests = 3;
  {
    auto client = makeHttpClient();
    // Generations of workers, as a self-update's prefetch and then the game data's start and join
    // their own: the connections of the workers that ended serve the next ones.
    for (int generation = 0; generation < kGenerations; ++generation) {
      std::vector<std::thread> workers;
      for (int w = 0; w < kWorkers; ++w) {
        workers.emplace_back([&] {
          for (int i = 0; i < kRequests; ++i) {
            std::size_t bytes = 0;
            auto s = client->get(server.url() + "/chunk", [&](std::span<const std::uint8_t> block) -> Status {
              bytes += block.size();
              return {};
            });
            if (s && bytes == 10000) ++good;
          }
        });
      }
      for (auto& w : workers) w.join();
    }
  }
  EXPECT_EQ(good, kGenerations * kWorkers * kRequests);
  // At most one connection per worker running at once (a handle per thread would make one per worker).
  EXPECT_LE(server.connections(), kWorkers);
}

// A capped download is slow by choice: the waits for the cap do not count against the time limit
// (a large chunk under a low cap would otherwise fail every time), while a server that stalls still
// ends at the limit, and a failure to reach the server is of the network kind.
TEST(HttpClient, ACappedDownloadKeepsItsWaitsOutOfTheTimeLimitButNotAStall) {
  test::TestServer server;
  const std::string body(192 << 10, 'b');
  server.setBody("/big", body);
  server.set("/stall", test::Route{.body = std::string(64 << 10, 's'), .stallMidBody = true});
  RateLimiter limiter(64 << 10);  // three seconds for the body, against a limit of one
  auto client = makeHttpClient(std::chrono::milliseconds(1000), {}, &limiter);
  std::string got;
  auto sink = [&](std::span<const std::uint8_t> block) -> Status {
    got.append(reinterpret_cast<const char*>(block.data()), block.size());
    return {};
  };
  auto s = client->get(server.url() + "/big", sink);
  ASSERT_TRUE(s) << s.error().message;
  EXPECT_EQ(got, body);

  auto stalled = client->get(server.url() + "/stall", sink);
  ASSERT_FALSE(stalled);
  EXPECT_EQ(stalled.error().kind, ErrorKind::network);
  EXPECT_TRUE(stalled.error().message.starts_with("Get \"" + server.url() +
                                                  "/stall\": Operation timed out after 1000 "
                                                  "milliseconds"))
      << stalled.error().message;

  std::string closed;
  {
    test::TestServer gone;
    closed = gone.url();
  }
  auto refused = makeHttpClient()->get(closed + "/index.json", sink);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, ErrorKind::network) << refused.error().message;
  auto notFound = makeHttpClient()->get(server.url() + "/none", sink);
  ASSERT_FALSE(notFound);
  EXPECT_EQ(notFound.error().kind, ErrorKind::other) << notFound.error().message;
}

}  // namespace
}  // namespace norv::platform
