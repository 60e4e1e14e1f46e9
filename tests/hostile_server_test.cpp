// Whole runs against a server that misbehaves on purpose: bodies cut short or longer than announced,
// altered bytes, every other request refused, a redirect loop, a body that stops half way, a body
// that never ends. Each run must end with a clear error within the client's time limit, leave every
// cache file hashing to its name and every game file with its old or its new verified content, and
// the next run against a good server must complete.
//
// cpp-httplib always sends what it announces, so the misbehaving server is a small one on raw
// sockets: it writes exactly the bytes a case asks for.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <list>
#include <optional>

#include "fixture_env.h"
#include "updater/run.h"

namespace norv::updater {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

enum class Fault {
  none,
  status500,      // "500 Internal Server Error", empty body
  cutHalf,        // full length announced, half the body sent, connection closed
  announceShort,  // half the length announced, the whole body sent, connection kept
  forgedTail,     // the body as announced, then a forged second answer on the same connection
  alterByte,      // one bit of the body flipped
  redirectLoop,   // 302 to /loop/a, which redirects to /loop/b and back
  stall,          // full length announced, half sent, then silence with the connection open
  endless,        // chunked transfer that never sends its last chunk
  announceHuge,   // a 200 that announces a body of a terabyte, then sends nothing more
  hostileReason,  // "404 Not Found" with terminal commands after the phrase
};

// What the server does with a request: the path and the number of the request (1, 2, ...) in.
using FaultFn = std::function<Fault(const std::string& path, int requestNumber)>;

// An HTTP/1.1 server on 127.0.0.1 (any free port) over raw sockets, serving a fixed set of
// documents with the faults the test picks. One thread per connection; all of them end when the
// server goes, also those stalled or streaming without end.
class RawServer {
 public:
  RawServer(std::map<std::string, std::string> documents, FaultFn faults)
      : documents_(std::move(documents)), faults_(std::move(faults)) {
    listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    ::setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listener_, 64) != 0)
      throw std::runtime_error("raw server: cannot listen on 127.0.0.1");
    socklen_t len = sizeof addr;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    acceptor_ = std::thread([this] { acceptLoop(); });
  }
  ~RawServer() {
    stopping_ = true;
    ::shutdown(listener_, SHUT_RDWR);
    acceptor_.join();
    ::close(listener_);
    std::lock_guard lock(mutex_);
    for (auto& t : connections_) t.join();
  }

  [[nodiscard]] std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  [[nodiscard]] std::uint64_t bytesSent() const { return bytesSent_; }
  [[nodiscard]] int requests() const { return requests_; }

 private:
  void acceptLoop() {
    while (!stopping_) {
      pollfd p{listener_, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      int fd = ::accept(listener_, nullptr, nullptr);
      if (fd < 0) continue;
      std::lock_guard lock(mutex_);
      connections_.emplace_back([this, fd] {
        serve(fd);
        ::close(fd);
      });
    }
  }

  // Waits for readable data or the peer's close, a little at a time so the server can stop.
  bool waitReadable(int fd) {
    while (!stopping_) {
      pollfd p{fd, POLLIN, 0};
      int n = ::poll(&p, 1, 20);
      if (n > 0) return true;
      if (n < 0) return false;
    }
    return false;
  }
  bool send(int fd, std::string_view data) {
    while (!data.empty()) {
      if (stopping_) return false;
      ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      bytesSent_ += static_cast<std::uint64_t>(n);
      data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }
  // Holds the connection open without sending until the client gives up or the server stops.
  void holdOpen(int fd) {
    char buf[256];
    while (waitReadable(fd)) {
      if (::recv(fd, buf, sizeof buf, 0) <= 0) return;
    }
  }

  void serve(int fd) {
    std::string pending;
    while (true) {
      std::size_t end;
      while ((end = pending.find("\r\n\r\n")) == std::string::npos) {
        char buf[4096];
        if (!waitReadable(fd)) return;
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) return;
        pending.append(buf, static_cast<std::size_t>(n));
      }
      std::string head = pending.substr(0, end);
      pending.erase(0, end + 4);
      auto sp1 = head.find(' ');
      auto sp2 = head.find(' ', sp1 + 1);
      std::string path = head.substr(sp1 + 1, sp2 - sp1 - 1);
      if (auto q = path.find('?'); q != std::string::npos) path.resize(q);
      if (!answer(fd, path, ++requests_)) return;
    }
  }

  static std::string header(std::string_view status, std::size_t length, std::string_view extra = {}) {
    return "HTTP/1.1 " + std::string(status) + "\r\nContent-Length: " + std::to_string(length) + "\r\n" +
           std::string(extra) + "\r\n";
  }

  // Writes the answer; false closes the connection.
  bool answer(int fd, const std::string& path, int number) {
    if (path == "/loop/a" || path == "/loop/b")
      return send(fd, header("302 Found", 0, path == "/loop/a" ? "Location: /loop/b\r\n" : "Location: /loop/a\r\n"));
    auto it = documents_.find(path);
    if (it == documents_.end()) return send(fd, header("404 Not Found", 0));
    const std::string& body = it->second;
    switch (faults_(path, number)) {
      case Fault::none:
        return send(fd, header("200 OK", body.size()) + body);
      case Fault::status500:
        return send(fd, header("500 Internal Server Error", 0));
      case Fault::cutHalf:
        (void)send(fd, header("200 OK", body.size()) + body.substr(0, body.size() / 2));
        return false;
      case Fault::announceShort:
        return send(fd, header("200 OK", body.size() / 2) + body);
      case Fault::forgedTail:
        return send(fd, header("200 OK", body.size()) + body + header("200 OK", 5) + "evil!");
      case Fault::alterByte: {
        std::string altered = body;
        altered[altered.size() / 2] ^= 0x01;
        return send(fd, header("200 OK", altered.size()) + altered);
      }
      case Fault::redirectLoop:
        return send(fd, header("302 Found", 0, "Location: /loop/a\r\n"));
      case Fault::stall:
        if (send(fd, header("200 OK", body.size()) + body.substr(0, body.size() / 2))) holdOpen(fd);
        return false;
      case Fault::endless: {
        if (!send(fd, "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n")) return false;
        // A chunk gets 256 KiB a millisecond at most: far more than any memory bound within the time
        // limit, yet not so fast that the disk fills. Documents get 64 KiB: past the largest limit of
        // a document in these tests well within the client's time limit.
        const std::string block = path.starts_with("/chunks/") ? "40000\r\n" + std::string(0x40000, 'x') + "\r\n"
                                                               : "10000\r\n" + std::string(0x10000, 'x') + "\r\n";
        while (send(fd, block)) std::this_thread::sleep_for(1ms);
        return false;
      }
      case Fault::announceHuge:
        if (send(fd, header("200 OK", std::size_t{1} << 40))) holdOpen(fd);
        return false;
      case Fault::hostileReason:
        return send(fd, header("404 Not Found\x1b]0;PWNED\x07\x1b[2J", 0));
    }
    return false;
  }

  std::map<std::string, std::string> documents_;
  FaultFn faults_;
  int listener_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<std::uint64_t> bytesSent_{0};
  std::atomic<int> requests_{0};
  std::thread acceptor_;
  std::mutex mutex_;
  std::list<std::thread> connections_;
};

// The peak resident set since the last reset, in bytes.
std::uint64_t peakRss() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with("VmHWM:")) return std::stoull(line.substr(6)) * 1024;
  }
  return 0;
}
// Makes the peak start from the current size again (Linux 4.0 and later); false when refused.
bool resetPeakRss() {
  std::ofstream clear("/proc/self/clear_refs");
  clear << "5";
  clear.flush();
  return static_cast<bool>(clear);
}

constexpr auto kClientLimit = 1500ms;

struct HostileServerTest : ::testing::Test {
  test::FixtureEnv f{kClientLimit};  // its server is the good one
  test::TempDir game;
  test::CwdGuard cwd{game.path};
  Settings settings{f.server.url(), test::kTestPublicKey, "0.0.0"};

  // The old release is installed; the new one changes a.pak, adds data/b.pak and keeps c.pak.
  std::vector<test::FileSpec> oldFiles{{"a.pak", std::string(300000, 'a'), 65536}, {"c.pak", "same", 65536}};
  std::vector<test::FileSpec> newFiles{
      {"a.pak", pattern(300000, 7), 65536}, {"data/b.pak", pattern(200000, 13), 65536}, {"c.pak", "same", 65536}};
  std::map<std::string, std::string> newDocuments;  // what the good server serves, for the hostile one

  static std::string pattern(std::size_t n, int step) {
    std::string s(n, '\0');
    for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * step) % 251);
    return s;
  }

  void SetUp() override {
    f.release.publish(f.release.manifest(oldFiles, "1.0.0"), "1.0.0");
    ASSERT_TRUE(runAgainst(f.server.url())) << f.console.out;
    std::string m = f.release.manifest(newFiles, "2.0.0");
    f.release.publish(m, "2.0.0");
    newDocuments["/index.json"] = R"({"latest": "2.0.0"})";
    newDocuments["/manifest-2.0.0.json"] = m;
    newDocuments["/manifest-2.0.0.sig"] = test::signText(m);
    for (const auto& file : newFiles) {
      for (std::size_t i = 0; i < file.content.size(); i += file.chunkSize) {
        std::string piece = file.content.substr(i, file.chunkSize);
        newDocuments[test::ReleaseFixture::chunkPath(test::sha256Of(piece))] = piece;
      }
    }
  }

  Status runAgainst(const std::string& url) {
    settings.baseURL = url;
    f.env.baseURL = url;
    f.console.out.clear();
    return run(f.env, settings);
  }

  // What no fault may break: cache files hash to their names and no download file is left; each
  // game file holds its old content, its new content or (new in this release) nothing; no staging
  // file is left.
  void expectNothingCorrupted() {
    for (const auto& e : fs::recursive_directory_iterator(f.env.chunkCacheDir)) {
      if (!e.is_regular_file()) continue;
      std::string name = e.path().filename().string();
      EXPECT_FALSE(name.ends_with(".part")) << "download file left: " << e.path();
      EXPECT_EQ(test::sha256Of(test::readFile(e.path())), name) << e.path();
    }
    for (const auto& file : newFiles) {
      std::optional<std::string> old;
      for (const auto& o : oldFiles)
        if (o.path == file.path) old = o.content;
      if (!fs::exists(file.path)) {
        EXPECT_FALSE(old) << file.path << " vanished";
        continue;
      }
      std::string now = test::readFile(file.path);
      EXPECT_TRUE(now == file.content || (old && now == *old)) << file.path << " holds neither version";
    }
    for (const auto& e : fs::recursive_directory_iterator(f.env.stagingDir))
      EXPECT_FALSE(e.is_regular_file()) << "staging file left: " << e.path();
  }

  void expectGoodServerCompletes() {
    auto good = runAgainst(f.server.url());
    ASSERT_TRUE(good) << good.error().message;
    for (const auto& file : newFiles) EXPECT_EQ(test::readFile(file.path), file.content) << file.path;
  }

  std::string firstChunkOf(const std::string& path) {
    for (const auto& file : newFiles)
      if (file.path == path)
        return test::ReleaseFixture::chunkPath(test::sha256Of(file.content.substr(0, file.chunkSize)));
    return {};
  }
};

TEST_F(HostileServerTest, EachFaultEndsWithAClearErrorAndCorruptsNothing) {
  const std::string chunk = firstChunkOf("a.pak");
  const std::string manifest = "/manifest-2.0.0.json";
  auto on = [](std::string target, Fault fault) {
    return FaultFn([target, fault](const std::string& path, int) { return path == target ? fault : Fault::none; });
  };
  auto onChunks = [](Fault fault) {
    return FaultFn(
        [fault](const std::string& path, int) { return path.starts_with("/chunks/") ? fault : Fault::none; });
  };
  struct Case {
    const char* name;
    FaultFn faults;
    std::vector<std::string> expected;  // all in the error message; empty: the run succeeds
    bool mayAlsoSucceed = false;        // the fault may come too late to matter
  };
  const Case cases[] = {
      {"chunk cut short", on(chunk, Fault::cutHalf), {"Get \"", "/chunks/", "transfer closed with"}},
      {"manifest cut short", on(manifest, Fault::cutHalf), {"Get \"", manifest, "transfer closed with"}},
      {"chunk longer than announced", on(chunk, Fault::announceShort), {"chunk hash mismatch"}},
      // The client reads no byte past the announced body into the chunk, and does not reuse a
      // connection with bytes waiting on it. Bytes that arrive only once the connection has carried
      // the next request are indistinguishable from its answer (seen once on a loaded machine, most
      // likely with the server's thread sending the tail late); then the chunk's digest refuses them.
      {"forged answer after every chunk body", onChunks(Fault::forgedTail), {"chunk hash mismatch"}, true},
      {"chunk altered", on(chunk, Fault::alterByte), {"chunk hash mismatch"}},
      {"manifest altered", on(manifest, Fault::alterByte), {"manifest signature invalid"}},
      {"every other request refused",
       FaultFn([](const std::string&, int n) { return n % 2 == 0 ? Fault::status500 : Fault::none; }),
       {"500 Internal Server Error"}},
      {"every other chunk request refused",
       FaultFn([count = std::make_shared<std::atomic<int>>(0)](const std::string& path, int) {
         return path.starts_with("/chunks/") && ++*count % 2 == 0 ? Fault::status500 : Fault::none;
       }),
       {"GET ", "/chunks/", ": 500 Internal Server Error"}},
      {"chunk redirect loop", onChunks(Fault::redirectLoop), {"Get \"", "/chunks/", "redirects"}},
      {"index redirect loop, fallback missing",
       on("/index.json", Fault::redirectLoop),
       {"get index.json failed: ", "redirects", "; fallback manifest.json failed: ", "404 Not Found"}},
      {"chunk stops half way", on(chunk, Fault::stall), {"Get \"", "/chunks/", "timed out"}},
      {"manifest stops half way", on(manifest, Fault::stall), {"Get \"", manifest, "timed out"}},
      {"endless signature", on("/manifest-2.0.0.sig", Fault::endless), {"manifest-2.0.0.sig: larger than 64 KiB"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawServer hostile(newDocuments, c.faults);
    auto start = std::chrono::steady_clock::now();
    auto result = runAgainst(hostile.url());
    auto took = std::chrono::steady_clock::now() - start;
    // A hang guard, far above what the client's limit allows for the few requests of a run.
    EXPECT_LT(took, 10 * kClientLimit);
    if (c.expected.empty()) {
      EXPECT_TRUE(result) << result.error().message;
    } else if (!(c.mayAlsoSucceed && result)) {
      ASSERT_FALSE(result);
      for (const auto& part : c.expected)
        EXPECT_NE(result.error().message.find(part), std::string::npos)
            << "'" << part << "' not in: " << result.error().message;
    }
    expectNothingCorrupted();
    expectGoodServerCompletes();
    // Back to the old release for the next case, and an empty cache, so every case has work.
    ASSERT_TRUE(fs::remove_all(f.env.chunkCacheDir) > 0);
    fs::create_directories(f.env.chunkCacheDir);
    for (const auto& o : oldFiles) test::writeFile(o.path, o.content);
    fs::remove_all("data");
  }
}

// A chunk whose body never ends is streamed to its download file, not held in memory: the download
// file grows well past the memory bound while the peak resident set stays within it.
TEST_F(HostileServerTest, EndlessChunkIsStreamedToDiskWithinTheTimeLimit) {
  const std::string chunk = firstChunkOf("a.pak");
  const std::string hash = chunk.substr(chunk.rfind('/') + 1);
  // In the run's own staging folder, whose name the run draws.
  const std::string partName = "chunk-" + hash + ".part";
  const fs::path stagingRoot = f.env.stagingDir;
  RawServer hostile(newDocuments,
                    [&](const std::string& path, int) { return path == chunk ? Fault::endless : Fault::none; });

  std::atomic<bool> done{false};
  std::uintmax_t largestPart = 0;
  std::thread watcher([&] {
    while (!done) {
      std::error_code ec;
      for (const auto& run : fs::directory_iterator(stagingRoot, ec)) {
        auto size = fs::file_size(run.path() / partName, ec);
        if (!ec) largestPart = std::max(largestPart, size);
      }
      std::this_thread::sleep_for(10ms);
    }
  });
  bool reset = resetPeakRss();
  std::uint64_t before = peakRss();
  auto result = runAgainst(hostile.url());
  std::uint64_t grown = peakRss() - before;
  done = true;
  watcher.join();

  ASSERT_FALSE(result);
  EXPECT_NE(result.error().message.find("timed out"), std::string::npos) << result.error().message;
  constexpr std::uint64_t bound = 64ull << 20;
  EXPECT_GT(largestPart, 2 * bound) << "the endless body did not reach the download file";
  EXPECT_GT(hostile.bytesSent(), 2 * bound);
  EXPECT_LT(grown, bound) << "peak resident set grew by " << (grown >> 20) << " MiB"
                          << (reset ? "" : " (peak could not be reset; measured against the earlier peak)");
  // The run's folder went with it, download file and all.
  EXPECT_TRUE(fs::is_empty(stagingRoot));
  expectNothingCorrupted();
  expectGoodServerCompletes();
}

// A document larger than its limit, announced or sent, ends its request at once and takes the road
// of any other failure of that request; what it sent is not kept in memory.
TEST_F(HostileServerTest, DocumentsLargerThanTheirLimitsEndAtOnce) {
  struct Case {
    const char* name;
    std::string target;
    Fault fault;
    release::DocumentLimits limits;
    std::string expected;  // the whole message after the server's URL is put in for @
  };
  const Case cases[] = {
      // An index that cannot be had leads to the fallback, which this server does not have.
      {"endless index",
       "/index.json",
       Fault::endless,
       {},
       "get index.json failed: index.json: larger than 16 MiB; fallback manifest.json failed: GET @/manifest.json: 404 "
       "Not Found"},
      {"index announcing a terabyte",
       "/index.json",
       Fault::announceHuge,
       {},
       "get index.json failed: index.json: larger than 16 MiB; fallback manifest.json failed: GET @/manifest.json: 404 "
       "Not Found"},
      {"manifest announcing a terabyte",
       "/manifest-2.0.0.json",
       Fault::announceHuge,
       {},
       "manifest-2.0.0.json: larger than 1 GiB"},
      {"endless manifest, limit of 8 MiB",
       "/manifest-2.0.0.json",
       Fault::endless,
       {.manifest = 8 << 20},
       "manifest-2.0.0.json: larger than 8 MiB"},
      {"signature announcing a terabyte",
       "/manifest-2.0.0.sig",
       Fault::announceHuge,
       {},
       "manifest-2.0.0.sig: larger than 64 KiB"},
      {"a limit that is no whole unit",
       "/manifest-2.0.0.sig",
       Fault::endless,
       {.signature = 1000},
       "manifest-2.0.0.sig: larger than 1000 bytes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawServer hostile(newDocuments,
                      [&](const std::string& path, int) { return path == c.target ? c.fault : Fault::none; });
    settings.documentLimits = c.limits;
    bool reset = resetPeakRss();
    std::uint64_t before = peakRss();
    auto result = runAgainst(hostile.url());
    std::uint64_t grown = peakRss() - before;
    ASSERT_FALSE(result);
    std::string expected = c.expected;
    for (std::size_t at; (at = expected.find('@')) != std::string::npos;) expected.replace(at, 1, hostile.url());
    EXPECT_EQ(result.error().message, expected);
    EXPECT_LT(grown, 64ull << 20) << "peak resident set grew by " << (grown >> 20) << " MiB"
                                  << (reset ? "" : " (peak could not be reset)");
  }
  settings.documentLimits = {};
  // The limits bound what is accepted, nothing less: the release as it is still installs.
  expectGoodServerCompletes();
}

// A reason phrase that would retitle and clear the player's terminal is shown escaped.
TEST_F(HostileServerTest, ReasonPhraseWithTerminalCommandsIsShownEscaped) {
  RawServer hostile(newDocuments, [](const std::string& path, int) {
    return path == "/manifest-2.0.0.json" ? Fault::hostileReason : Fault::none;
  });
  auto result = runAgainst(hostile.url());
  f.console.out.clear();
  EXPECT_EQ(reportOutcome(f.console, result), 1);
  EXPECT_EQ(f.console.out, "Update failed: GET " + hostile.url() +
                               "/manifest-2.0.0.json: 404 Not Found\\x1b]0;PWNED\\x07\\x1b[2J\nPress Enter to exit...");
}

}  // namespace
}  // namespace norv::updater
