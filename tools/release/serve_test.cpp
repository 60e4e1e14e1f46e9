// The local server as the updater meets it: through the platform's own HTTP client (libcurl here,
// WinHTTP in the Windows build).
#include "tools/release/serve.h"

#include <gtest/gtest.h>

#include <sstream>

#include "platform/http.h"
#include "tools/release/test_support.h"

namespace norv::releasetool {
namespace {

using testing::TempDir;
using testing::writeFile;

struct Fetched {
  bool ok = false;
  std::string body;  // or the error message
};

Fetched get(const std::string& url) {
  auto client = platform::makeHttpClient(std::chrono::seconds(20));
  std::string body;
  auto s = client->get(url, [&](std::span<const std::uint8_t> b) -> Status {
    body.append(reinterpret_cast<const char*>(b.data()), b.size());
    return {};
  });
  return s ? Fetched{true, body} : Fetched{false, s.error().message};
}

TEST(Serve, AnswersFilesOfTheTreeAndNothingElse) {
  TempDir dir;
  writeFile(dir / "repo/index.json", "{\"latest\":\"1\"}\n");
  const std::string big = testing::randomBytes(3'000'000, 5);
  writeFile(dir / "repo/chunks/ab/abcdef", big);
  writeFile(dir / "repo/.norv-release.lock", "123\n");
  writeFile(dir / "secret.txt", "outside the tree");
  ServeOptions o;
  o.repoDir = dir / "repo";
  o.port = 0;
  std::ostringstream out;
  auto server = RepositoryServer::start(o, out);
  ASSERT_TRUE(server) << server.error().message;
  EXPECT_EQ(out.str(), "");  // no warning on loopback
  const std::string base = "http://127.0.0.1:" + std::to_string((*server)->port());

  auto index = get(base + "/index.json");
  ASSERT_TRUE(index.ok) << index.body;
  EXPECT_EQ(index.body, "{\"latest\":\"1\"}\n");
  auto chunk = get(base + "/chunks/ab/abcdef");
  ASSERT_TRUE(chunk.ok) << chunk.body;
  EXPECT_TRUE(chunk.body == big);
  EXPECT_TRUE(get(base + "/chunks//ab/abcdef?x=1").ok);
  for (const char* refused : {"/manifest.json", "/.norv-release.lock", "/chunks/ab", "/", "/%2e%2e/secret.txt",
                              "/chunks/%2E%2E/../secret.txt", "/chunks/ab%5Cabcdef", "/bad%zz", "/chunks/con",
                              "/index.json:stream", "/chunks/ab/abcdef%00"}) {
    auto r = get(base + refused);
    EXPECT_FALSE(r.ok) << refused;
    EXPECT_NE(r.body.find("404 Not Found"), std::string::npos) << refused << ": " << r.body;
  }
  // Stopped: new clients are refused at once rather than left waiting.
  (*server)->stop();
  auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(get(base + "/index.json").ok);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
}

TEST(Serve, OtherAddressesOnlyWhenAskedAndWithAWarning) {
  TempDir dir;
  writeFile(dir / "repo/index.json", "{}");
  ServeOptions o;
  o.repoDir = dir / "repo";
  o.port = 0;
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
