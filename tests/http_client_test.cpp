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

}  // namespace
}  // namespace norv::platform
