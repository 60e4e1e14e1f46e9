// A loopback HTTP server with fixed answers, for HTTP clients that cannot host a server in their own
// process (the Windows build running under Wine). Prints its base URL as the first line of standard
// output once it accepts connections, and serves until SIGTERM or SIGINT.
//
//   /ok         200 "hello"
//   /notfound   404
//   /redirect   302 to /ok
//   /nocontent  204
//   /slow       announces 1000 bytes, sends 500, then stalls
//   /trickle    announces 300 blocks of 64 KiB, sends one every 100 ms (each read is quick; the whole
//               takes 30 s)
//   /truncated  announces 100 bytes, sends 50 and closes the connection
//   /slow-redirect/N  waits 700 ms, then redirects to /slow-redirect/N-1; /slow-redirect/0 waits
//               700 ms, then answers 200 "hello" (each hop is quick, N of them are not)
//   /slow-phases  waits 700 ms, redirects to /slow-phases/2, which waits 700 ms before its headers
//               and then sends 4 blocks 700 ms apart
//   /big        kBigBodySize deterministic bytes (tests/support/http_fixture.h)
//   /endless    chunked, without a length: 64 KiB blocks that never end
#include <httplib.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "http_fixture.h"

namespace {

std::atomic<bool> stopping{false};

// Waits in small steps so that a stop is not held up by a stalled answer.
bool pause(std::chrono::milliseconds total) {
  auto end = std::chrono::steady_clock::now() + total;
  while (std::chrono::steady_clock::now() < end) {
    if (stopping) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return !stopping;
}

}  // namespace

int main(int argc, char** argv) {
  int port = argc > 1 ? std::atoi(argv[1]) : 0;

  // Signals are taken by a thread of our own, where stopping the server is safe.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  httplib::Server server;
  server.Get("/ok", [](const httplib::Request&, httplib::Response& res) { res.set_content("hello", "text/plain"); });
  server.Get("/notfound", [](const httplib::Request&, httplib::Response& res) { res.status = 404; });
  server.Get("/redirect", [](const httplib::Request&, httplib::Response& res) { res.set_redirect("/ok", 302); });
  server.Get("/nocontent", [](const httplib::Request&, httplib::Response& res) { res.status = 204; });
  server.Get("/slow", [](const httplib::Request&, httplib::Response& res) {
    res.set_content_provider(1000, "application/octet-stream",
                             [](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                               if (offset == 0) {
                                 std::string half(500, 's');
                                 return sink.write(half.data(), half.size());
                               }
                               pause(std::chrono::seconds(60));
                               return false;
                             });
  });
  server.Get("/trickle", [](const httplib::Request&, httplib::Response& res) {
    // Blocks large enough to fill any read buffer of the client, so every read returns at once.
    constexpr std::size_t kBlock = 64 * 1024;
    res.set_content_provider(kBlock * 300, "application/octet-stream",
                             [](std::size_t, std::size_t, httplib::DataSink& sink) {
                               if (!pause(std::chrono::milliseconds(100))) return false;
                               std::string block(kBlock, 't');
                               return sink.write(block.data(), block.size());
                             });
  });
  server.Get("/truncated", [](const httplib::Request&, httplib::Response& res) {
    res.set_content_provider(100, "application/octet-stream",
                             [](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                               if (offset > 0) return false;
                               std::string half(50, 'x');
                               return sink.write(half.data(), half.size());
                             });
  });
  server.Get(R"(/slow-redirect/(\d+))", [](const httplib::Request& req, httplib::Response& res) {
    if (!pause(std::chrono::milliseconds(700))) return;
    int n = std::atoi(req.matches[1].str().c_str());
    if (n > 0) {
      res.set_redirect("/slow-redirect/" + std::to_string(n - 1), 302);
    } else {
      res.set_content("hello", "text/plain");
    }
  });
  server.Get("/slow-phases", [](const httplib::Request&, httplib::Response& res) {
    if (pause(std::chrono::milliseconds(700))) res.set_redirect("/slow-phases/2", 302);
  });
  server.Get("/slow-phases/2", [](const httplib::Request&, httplib::Response& res) {
    if (!pause(std::chrono::milliseconds(700))) return;
    res.set_content_provider(4 * 1024, "application/octet-stream",
                             [](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                               if (offset > 0 && !pause(std::chrono::milliseconds(700))) return false;
                               std::string block(1024, 'p');
                               return sink.write(block.data(), block.size());
                             });
  });
  server.Get("/endless", [](const httplib::Request&, httplib::Response& res) {
    res.set_chunked_content_provider("application/octet-stream", [](std::size_t, httplib::DataSink& sink) {
      if (!pause(std::chrono::milliseconds(1))) return false;
      std::string block(64 * 1024, 'e');
      return sink.write(block.data(), block.size());
    });
  });
  server.Get("/big", [](const httplib::Request&, httplib::Response& res) {
    res.set_content_provider(norv::testing::kBigBodySize, "application/octet-stream",
                             [](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
                               std::vector<char> block(std::min<std::size_t>(length, 64 * 1024));
                               for (std::size_t i = 0; i < block.size(); ++i) {
                                 block[i] = static_cast<char>(norv::testing::bigBodyByte(offset + i));
                               }
                               return sink.write(block.data(), block.size());
                             });
  });

  if (port == 0) {
    port = server.bind_to_any_port("127.0.0.1");
  } else if (!server.bind_to_port("127.0.0.1", port)) {
    port = -1;
  }
  if (port <= 0) {
    std::fprintf(stderr, "http_fixture_server: cannot listen on 127.0.0.1\n");
    return 1;
  }

  std::thread stopper([&] {
    int sig = 0;
    sigwait(&signals, &sig);
    stopping = true;
    server.stop();
  });

  std::printf("http://127.0.0.1:%d\n", port);
  std::fflush(stdout);
  bool ok = server.listen_after_bind();
  if (!stopping) {
    // listen ended on its own: let the stopper thread finish too.
    stopping = true;
    pthread_kill(stopper.native_handle(), SIGTERM);
  }
  stopper.join();
  return ok ? 0 : 1;
}
