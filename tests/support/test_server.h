#pragma once
// A real HTTP server on 127.0.0.1 for tests, with faults scripted per path: a status, a body cut
// short, lengthened or altered, a delay, a stall in the middle of a body. Counts requests and the
// most requests in flight at once.
#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace norv::test {

struct Route {
  int status = 200;
  std::string body;
  std::string location;                      // redirect target (with a 3xx status)
  std::chrono::milliseconds delay{0};        // before answering
  std::size_t cutAfter = std::string::npos;  // close the connection after this many body bytes
  bool stallMidBody = false;                 // send half the body, then stop sending until stopped
  std::function<void()> before;              // called before answering (on a server thread)
};

class TestServer {
 public:
  // Binds 127.0.0.1 on the given port (0: any free port) and serves until destroyed.
  explicit TestServer(int port = 0);
  ~TestServer();

  [[nodiscard]] int port() const { return port_; }
  [[nodiscard]] std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

  void set(const std::string& path, Route route);
  void setBody(const std::string& path, std::string body) { set(path, Route{.body = std::move(body)}); }
  void remove(const std::string& path);
  // Every path not set answers 404.

  [[nodiscard]] int requests(const std::string& path) const;
  [[nodiscard]] int totalRequests() const;
  [[nodiscard]] std::vector<std::string> requestLog() const;
  [[nodiscard]] int maxInFlight() const { return maxInFlight_; }
  // Connections that carried a request (distinct client ports on 127.0.0.1).
  [[nodiscard]] int connections() const;
  void resetCounters();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  int port_ = 0;
  std::atomic<int> inFlight_{0};
  std::atomic<int> maxInFlight_{0};
};

}  // namespace norv::test
