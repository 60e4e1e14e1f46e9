// The local server as the updater meets it: through the platform's own HTTP client (libcurl here,
// WinHTTP in the Windows build), and as hostile or careless clients meet it, through raw sockets
// with short limits.
#include "tools/release/serve.h"

#include <gtest/gtest.h>

#include <atomic>
#include <sstream>
#include <thread>

#include "tools/release/serve_test_support.h"
#include "tools/release/test_support.h"

namespace norv::releasetool {
namespace {

using namespace std::chrono_literals;
using testing::get;
using testing::RawClient;
using testing::Served;
using testing::serving;
using testing::TempDir;
using testing::tryCreateSymlink;
using testing::writeFile;

TEST(Serve, AnswersFilesOfTheTreeAndNothingElse) {
  TempDir dir;
  writeFile(dir / "repo/index.json", "{\"latest\":\"1\"}\n");
  const std::string big = testing::randomBytes(3'000'000, 5);
  writeFile(dir / "repo/chunks/ab/abcdef", big);
  writeFile(dir / "repo/.norv-release.lock", "123\n");
  writeFile(dir / "repo/.index.json.tmp-1-2", "partial");
  writeFile(dir / "secret.txt", "outside the tree");
  writeFile(dir / "outside/data.bin", "outside the tree");
  // Links: out of the tree (to a file, to a folder), onto a hidden file, and one inside the tree.
  // Where links cannot be made (Wine), only the rest is checked.
  const bool links = tryCreateSymlink(dir / "secret.txt", dir / "repo/chunks/ab/abcd") &&
                     tryCreateSymlink(dir / "outside", dir / "repo/chunks/cd") &&
                     tryCreateSymlink(dir / "repo/.norv-release.lock", dir / "repo/chunks/ab/lock") &&
                     tryCreateSymlink(dir / "repo/index.json", dir / "repo/chunks/ab/index");
  auto o = serving(dir / "repo");
  Served served(o);
  ASSERT_TRUE(served.started());
  const std::string base = served.url("");

  auto index = get(base + "/index.json");
  ASSERT_TRUE(index.ok) << index.body;
  EXPECT_EQ(index.body, "{\"latest\":\"1\"}\n");
  auto chunk = get(base + "/chunks/ab/abcdef");
  ASSERT_TRUE(chunk.ok) << chunk.body;
  EXPECT_TRUE(chunk.body == big);
  EXPECT_TRUE(get(base + "/chunks//ab/abcdef?x=1").ok);
  std::vector<std::string> refused = {
      "/manifest.json",     "/.norv-release.lock",          "/.index.json.tmp-1-2", "/chunks/ab", "/",
      "/%2e%2e/secret.txt", "/chunks/%2E%2E/../secret.txt", "/chunks/ab%5Cabcdef",  "/bad%zz",    "/chunks/con",
      "/index.json:stream", "/chunks/ab/abcdef%00"};
  if (links) {
    refused.insert(refused.end(), {"/chunks/ab/abcd", "/chunks/cd/data.bin", "/chunks/ab/lock"});
    auto inside = get(base + "/chunks/ab/index");
    EXPECT_TRUE(inside.ok && inside.body == index.body) << inside.body;
  }
  for (const auto& target : refused) {
    auto r = get(base + target);
    EXPECT_FALSE(r.ok) << target;
    EXPECT_NE(r.body.find("404 Not Found"), std::string::npos) << target << ": " << r.body;
  }
  // Stopped: new clients are refused at once rather than left waiting.
  const std::string log = served.stopAndLog();
  auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(get(base + "/index.json").ok);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  // No warning on loopback; one line per request: client, method, path, status, body bytes.
  EXPECT_TRUE(log.starts_with("127.0.0.1 GET /index.json 200 15\n")) << log;
  EXPECT_NE(log.find("127.0.0.1 GET /index.json 200 15\n"), std::string::npos) << log;
  EXPECT_NE(log.find("127.0.0.1 GET /chunks/ab/abcdef 200 3000000\n"), std::string::npos) << log;
  EXPECT_NE(log.find("127.0.0.1 GET /.norv-release.lock 404 14\n"), std::string::npos) << log;
}

// A HEAD answer ends with its headers, so the next answer on the connection is read as one.
TEST(Serve, HeadAnswersCarryNoBody) {
  TempDir dir;
  writeFile(dir / "repo/index.json", "{}\n");
  auto o = serving(dir / "repo");
  Served served(o);
  ASSERT_TRUE(served.started());
  RawClient client(served.port());
  client.send(
      "HEAD /missing.json HTTP/1.1\r\nHost: x\r\n\r\n"
      "HEAD /index.json HTTP/1.1\r\nHost: x\r\n\r\n"
      "DELETE /index.json HTTP/1.1\r\nHost: x\r\n\r\n"
      "GET /index.json HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  const std::string answers = client.readAll();
  EXPECT_EQ(
      answers,
      "HTTP/1.1 404 Not Found\r\nContent-Type: text/plain\r\nContent-Length: 14\r\n\r\n"
      "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 3\r\n\r\n"
      "HTTP/1.1 405 Method Not Allowed\r\nContent-Type: text/plain\r\nContent-Length: 23\r\nAllow: GET, HEAD\r\n\r\n"
      "405 Method Not Allowed\n"
      "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 3\r\nConnection: close\r\n\r\n{}\n");
  const std::string log = served.stopAndLog();
  EXPECT_NE(log.find("127.0.0.1 HEAD /missing.json 404 0\n127.0.0.1 HEAD /index.json 200 0\n"), std::string::npos)
      << log;
}

// The README's base URL has a path; served under it, a local trial has the same layout.
TEST(Serve, TreeUnderAPathPrefix) {
  TempDir dir;
  writeFile(dir / "repo/index.json", "{}\n");
  writeFile(dir / "repo/chunks/ab/abcdef", "chunk");
  auto o = serving(dir / "repo");
  o.prefix = "/mygame/";
  Served served(o);
  ASSERT_TRUE(served.started());
  const std::string base = served.url("");
  EXPECT_EQ(get(base + "/mygame/index.json").body, "{}\n");
  EXPECT_EQ(get(base + "/mygame/chunks/ab/abcdef").body, "chunk");
  for (const char* refused : {"/index.json", "/mygame", "/mygame/", "/mygamex/index.json", "/MyGame/index.json",
                              "/other/mygame/index.json", "/mygame/%2e%2e/mygame/index.json"})
    EXPECT_FALSE(get(base + refused).ok) << refused;
  const std::string log = served.stopAndLog();
  EXPECT_NE(log.find("127.0.0.1 GET /index.json 404 14\n"), std::string::npos) << log;
  std::ostringstream out;

  for (const char* bad : {"/../x", "/a b", "/.hidden", "/a%2fb", "/a?b"}) {
    o.prefix = bad;
    auto refused = RepositoryServer::start(o, out);
    ASSERT_FALSE(refused) << bad;
    EXPECT_NE(refused.error().message.find("--prefix"), std::string::npos) << refused.error().message;
  }
}

ServeLimits shortLimits() {
  ServeLimits l;
  l.head = 400ms;
  l.idle = 400ms;
  l.send = 400ms;
  // 10 MiB/s: where the system keeps large send buffers (under Wine), a reader's progress reaches the
  // server in steps of a MiB or more on loopback, and the due must lie well above them.
  l.sendMin = 4 << 20;
  l.connections = 8;
  l.perClient = 4;
  return l;
}

// Clients that open connections and never finish a request head, four times as many as the server
// takes: an updater is answered all the same, from its own address or theirs.
TEST(Serve, ClientsThatNeverFinishTheirHeadsCannotHoldTheServer) {
  TempDir dir;
  writeFile(dir / "repo/index.json", "{}\n");
  auto o = serving(dir / "repo");
  o.limits = shortLimits();
  o.limits.head = 60s;  // here the connection caps alone keep room
  Served served(o);
  ASSERT_TRUE(served.started());
  const int port = served.port();
  std::vector<std::unique_ptr<RawClient>> slow;
  auto openSlow = [&](const char* from) {
    for (int i = 0; i < 8; ++i) {
      slow.push_back(std::make_unique<RawClient>(port, from));
      slow.back()->send("GET /index.json HTTP/1.1\r\nHost: x\r\n");
    }
  };
  // Long before any head deadline.
  // A client's whole request on a new connection (an HTTP client could reuse an idle connection
  // that was closed to make room: a case for its retry, not for the server).
  auto answeredNow = [&] {
    RawClient updater(port);
    updater.send("GET /index.json HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    std::string answer = updater.readAll(10s);
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 200 OK\r\n") && answer.ends_with("\r\n\r\n{}\n")) << answer;
  };
  for (const char* from : {"127.0.0.2", "127.0.0.3", "127.0.0.4"}) openSlow(from);
  answeredNow();
  openSlow("127.0.0.1");
  answeredNow();
}

// A head that trickles in is cut off at its deadline, however steadily its bytes come.
TEST(Serve, SlowRequestHeadsAreCutAtTheirDeadline) {
  TempDir dir;
  writeFile(dir / "repo/index.json", "{}\n");
  auto o = serving(dir / "repo");
  o.limits = shortLimits();
  Served served(o);
  ASSERT_TRUE(served.started());
  RawClient slow(served.port(), "127.0.0.2");
  const std::string head = "GET /index.json HTTP/1.1\r\nX: ";
  std::string answer;
  auto until = std::chrono::steady_clock::now() + 10s;
  for (std::size_t i = 0; !slow.closed() && std::chrono::steady_clock::now() < until; ++i) {
    slow.trySend(std::string(1, i < head.size() ? head[i] : 'x'));  // a byte every 50 ms
    slow.readOnce(answer, 50ms);
  }
  answer += slow.readAll(2s);
  EXPECT_TRUE(slow.closed());
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 408 Request Timeout\r\n")) << answer;
  const std::string log = served.stopAndLog();
  EXPECT_NE(log.find("127.0.0.2 - - 408 "), std::string::npos) << log;
}

// A kept-alive connection that sends nothing more is closed after the idle limit; one that never
// sends a request is closed after the head limit, without an answer.
TEST(Serve, IdleConnectionsAreClosed) {
  TempDir dir;
  writeFile(dir / "repo/index.json", "{}\n");
  auto o = serving(dir / "repo");
  o.limits = shortLimits();
  Served served(o);
  ASSERT_TRUE(served.started());
  RawClient kept(served.port());
  kept.send("GET /index.json HTTP/1.1\r\nHost: x\r\n\r\n");
  RawClient silent(served.port());
  std::string text = kept.readAll(5s);
  EXPECT_TRUE(kept.closed());
  EXPECT_TRUE(text.starts_with("HTTP/1.1 200 OK\r\n") && text.ends_with("\r\n\r\n{}\n")) << text;
  EXPECT_EQ(silent.readAll(5s), "");
  EXPECT_TRUE(silent.closed());
}

// Clients that ask for a large file and stop reading, as many as one address may open: meanwhile
// others are answered and that address's next connection is refused at once ("503") rather than left
// waiting; once a send window passed without their due they lose their connections, and the address
// is served again while they still read nothing.
TEST(Serve, ClientsThatStopReadingCannotHoldTheServer) {
  TempDir dir;
  const std::string big = testing::randomBytes(32 << 20, 3);
  writeFile(dir / "repo/chunks/ab/abcdef", big);
  writeFile(dir / "repo/index.json", "{}\n");
  auto o = serving(dir / "repo");
  o.limits = shortLimits();
  Served served(o);
  ASSERT_TRUE(served.started());
  const int port = served.port();
  std::vector<std::unique_ptr<RawClient>> stalled;
  for (std::size_t i = 0; i < o.limits.perClient; ++i) {
    stalled.push_back(std::make_unique<RawClient>(port, "127.0.0.2"));
    stalled.back()->send("GET /chunks/ab/abcdef HTTP/1.1\r\nHost: x\r\n\r\n");
    std::string begun;  // their answers have begun: the server is sending, not waiting
    EXPECT_TRUE(stalled.back()->readOnce(begun, 10s));
  }
  RawClient fifth(port, "127.0.0.2");
  fifth.send("GET /index.json HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_TRUE(fifth.readAll(5s).starts_with("HTTP/1.1 503 Service Unavailable\r\n"));
  auto answered = get("http://127.0.0.1:" + std::to_string(port) + "/chunks/ab/abcdef");
  EXPECT_TRUE(answered.ok && answered.body == big) << answered.body.substr(0, 200);
  // 503 while they hold their slots; the wait allows fifty windows, so slots held for good fail here.
  std::string answer;
  for (auto until = std::chrono::steady_clock::now() + 20s; std::chrono::steady_clock::now() < until;) {
    RawClient again(port, "127.0.0.2");
    again.send("GET /index.json HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    if ((answer = again.readAll(5s)).starts_with("HTTP/1.1 200 OK\r\n")) break;
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 200 OK\r\n")) << answer;
  for (auto& c : stalled) {
    std::string text = c->readAll(5s);
    EXPECT_TRUE(c->closed());
    EXPECT_LT(text.size(), big.size());
  }
}

// The send window asks for progress, not for a byte now and then. A client that takes a little
// every 50 ms, less than its due per window (which kept a limit per send from ever firing), loses the
// answer; one that reads slowly but above the due gets all of it.
TEST(Serve, ClientsMustTakeTheirDueOfAnAnswerInEachSendWindow) {
  TempDir dir;
  const std::string big = testing::randomBytes(64 << 20, 4);
  writeFile(dir / "repo/big", big);
  auto o = serving(dir / "repo");
  o.limits = shortLimits();
  Served served(o);
  ASSERT_TRUE(served.started());
  struct Reader {
    const char* what;
    std::size_t every50ms;  // the due is sendMin per 400 ms: the slow one takes eight times it
    bool whole;
  };
  for (const Reader& r : {Reader{"trickling", o.limits.sendMin / 16, false}, Reader{"slow", o.limits.sendMin, true}}) {
    RawClient c(served.port());
    c.send("GET /big HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    std::string got;
    // The trickling one for a few windows, then as fast as it can: the rest comes only if it kept
    // the connection. Each keeps its pace by the clock, so that a sleep stretched on a loaded machine
    // is made up at once rather than lowering the rate the server sees.
    const auto start = std::chrono::steady_clock::now();
    const auto until = start + (r.whole ? 60s : 2s);
    while (!c.closed() && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(50ms);
      const auto ticks = static_cast<std::size_t>((std::chrono::steady_clock::now() - start) / 50ms);
      for (const std::size_t want = std::max(got.size(), ticks * r.every50ms); got.size() < want;)
        if (!c.readOnce(got, 10ms, want - got.size())) break;
    }
    got += c.readAll(5s);
    EXPECT_TRUE(c.closed()) << r.what;
    EXPECT_EQ(got.ends_with(big), r.whole) << r.what << ": " << got.size() << " bytes of " << big.size();
  }
}

// Threads come from the starter: a refused one is an error at the start, or one refused connection.
TEST(Serve, RefusedThreadsAreErrorsNotAborts) {
  TempDir dir;
  writeFile(dir / "repo/index.json", "{}\n");
  auto o = serving(dir / "repo");
  auto refuseAll = [](std::function<void()>) -> Result<std::jthread> { return fail("cannot start a thread: no"); };
  o.startThread = refuseAll;
  std::ostringstream out;
  auto none = RepositoryServer::start(o, out);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message, "cannot start a thread: no");

  std::atomic<int> started{0};
  o.startThread = [&](std::function<void()> fn) -> Result<std::jthread> {
    if (++started == 2) return fail("cannot start a thread: not this one");  // the first connection's
    return systemThreadStarter()(std::move(fn));
  };
  Served served(o);
  ASSERT_TRUE(served.started());
  auto refused = get(served.url("/index.json"));
  EXPECT_FALSE(refused.ok);
  EXPECT_NE(refused.body.find("503"), std::string::npos) << refused.body;
  EXPECT_EQ(get(served.url("/index.json")).body, "{}\n");
  const std::string log = served.stopAndLog();
  EXPECT_NE(log.find("127.0.0.1 - - 503 "), std::string::npos) << log;
}

TEST(Serve, OtherAddressesOnlyWhenAskedAndWithAWarning) {
  TempDir dir;
  writeFile(dir / "repo/index.json", "{}");
  auto o = serving(dir / "repo");
  o.host = "192.0.2.1";  // reserved for documentation: nothing is reachable there
  std::ostringstream out;
  auto refused = RepositoryServer::start(o, out);
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().message.find("--host 192.0.2.1 is not a loopback address"), std::string::npos)
      << refused.error().message;
  EXPECT_NE(refused.error().message.find("--allow-remote"), std::string::npos);
  EXPECT_EQ(out.str(), "");

  o.allowRemote = true;
  auto attempted = RepositoryServer::start(o, out);  // no such address here: the bind fails, after the warning
  EXPECT_NE(out.str().find("warning: serving on 192.0.2.1, beyond this machine: plain HTTP without access control"),
            std::string::npos)
      << out.str();
  if (!attempted) {
    EXPECT_TRUE(attempted.error().message.starts_with("cannot listen on 192.0.2.1:0")) << attempted.error().message;
  }

  o.repoDir = dir / "none";
  o.host = "127.0.0.1";
  auto missing = RepositoryServer::start(o, out);
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().message.find("does not exist"), std::string::npos);
}

TEST(Serve, LoopbackHosts) {
  for (const char* h : {"127.0.0.1", "127.1.2.3", "localhost", "LocalHost", "::1", "[::1]"})
    EXPECT_TRUE(isLoopbackHost(h)) << h;
  for (const char* h : {"0.0.0.0", "::", "192.168.1.2", "128.0.0.1", "127.0.0", "127.0.0.1.5", "127.0.0.256",
                        "localhost.example.com", "", "1270.0.0.1"})
    EXPECT_FALSE(isLoopbackHost(h)) << h;
}

}  // namespace
}  // namespace norv::releasetool
