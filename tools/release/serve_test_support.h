#pragma once
// Clients of the local server in its tests: the platform's HTTP client (as an updater fetches), and
// a raw TCP client that behaves as a careless or hostile one.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <sstream>
#include <string>
#include <string_view>

#include "platform/http.h"
#include "platform/net.h"
#include "tools/release/serve.h"

namespace norv::releasetool::testing {

struct Fetched {
  bool ok = false;
  std::string body;  // or the error message
};

inline Fetched get(const std::string& url, std::chrono::seconds timeout = std::chrono::seconds(20)) {
  auto client = platform::makeHttpClient(timeout);
  std::string body;
  auto s = client->get(url, [&](std::span<const std::uint8_t> b) -> Status {
    body.append(reinterpret_cast<const char*>(b.data()), b.size());
    return {};
  });
  return s ? Fetched{true, body} : Fetched{false, s.error().message};
}

// Options for serving a tree on a free loopback port.
inline ServeOptions serving(const std::string& repo) {
  ServeOptions o;
  o.repoDir = repo;
  o.port = 0;
  return o;
}

// A server started for a test. Its threads write the log while it runs: read it once stopped.
class Served {
 public:
  explicit Served(const ServeOptions& o) {
    auto s = RepositoryServer::start(o, log_);
    EXPECT_TRUE(s) << s.error().message;
    if (s) server_ = std::move(*s);
  }
  [[nodiscard]] bool started() const { return server_ != nullptr; }
  [[nodiscard]] int port() const { return server_->port(); }
  [[nodiscard]] std::string url(std::string_view path) const {
    return "http://127.0.0.1:" + std::to_string(port()) + std::string(path);
  }
  std::string stopAndLog() {
    server_->stop();
    return log_.str();
  }

 private:
  std::ostringstream log_;
  std::unique_ptr<RepositoryServer> server_;
};

class RawClient {
 public:
  // A connection to the server on 127.0.0.1, from the given address of 127.0.0.0/8 (another client).
  explicit RawClient(int port, const std::string& from = "") {
    auto c = platform::Connection::connectTo("127.0.0.1", port, from);
    EXPECT_TRUE(c) << c.error().message;
    if (c) connection_ = std::move(*c);
  }

  void send(std::string_view text) {
    auto s = connection_.sendAll(bytes(text));
    EXPECT_TRUE(s) << s.error().message;
  }
  // For a server that may have closed the connection already.
  void trySend(std::string_view text) { (void)connection_.sendAll(bytes(text)); }

  // What arrives until the server closes the connection, or nothing more comes for `quiet`.
  std::string readAll(std::chrono::milliseconds quiet = std::chrono::seconds(10)) {
    std::string out;
    while (!closed_ && readOnce(out, quiet)) {
    }
    return out;
  }
  // At most one read's worth (and at most `most` bytes), waiting up to `limit`; false when nothing
  // came.
  bool readOnce(std::string& into, std::chrono::milliseconds limit, std::size_t most = 16384) {
    std::uint8_t buf[16384];
    auto n = connection_.receive(std::span(buf, std::min(most, sizeof buf)), limit);
    if (!n || (*n && **n == 0)) {
      closed_ = true;  // closed, or reset
      return false;
    }
    if (!*n) return false;
    into.append(reinterpret_cast<const char*>(buf), **n);
    return true;
  }
  // The server ended the connection.
  [[nodiscard]] bool closed() const { return closed_; }

 private:
  static std::span<const std::uint8_t> bytes(std::string_view s) {
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
  }

  platform::Connection connection_;
  bool closed_ = false;
};

}  // namespace norv::releasetool::testing
