// How the release retrieval words a failure of both the index and the fallback. A client that fails
// as chosen stands in for the network: the system texts of another platform (ending in a full stop)
// cannot be had here.
#include "release/fetch.h"

#include <gtest/gtest.h>

#include <map>

namespace norv::release {
namespace {

class FailingClient final : public platform::HttpClient {
 public:
  explicit FailingClient(std::map<std::string, Error> errors) : errors_(std::move(errors)) {}
  using HttpClient::get;
  Status get(const std::string& url, const platform::BodySink&, std::uint64_t) override {
    return fail(errors_.at(url.substr(url.rfind('/') + 1)));
  }

 private:
  std::map<std::string, Error> errors_;
};

TEST(FetchVersionedManifest, BothRoadsFailingAreToldOnceWhenTheServerCannotBeReached) {
  const Error refused{"Get \"h/index.json\": A connection with the server could not be established.",
                      ErrorKind::network};
  const Error refusedToo{"Get \"h/manifest.json\": A connection with the server could not be established.",
                         ErrorKind::network};
  const Error invalid{"Get \"h/index.json\": The certificate is invalid."};
  const Error missing{"GET h/manifest.json: 404 Not Found"};
  struct Case {
    const char* name;
    Error index, fallback;
    Error expected;
  };
  const Case cases[] = {
      {"nothing reached: the index's failure alone", refused, refusedToo, refused},
      {"the server answered the fallback: both, and no full stop before the semicolon", refused, missing,
       Error{"get index.json failed: Get \"h/index.json\": A connection with the server could not be established; "
             "fallback manifest.json failed: GET h/manifest.json: 404 Not Found"}},
      {"not the network", invalid, refusedToo,
       Error{"get index.json failed: Get \"h/index.json\": The certificate is invalid; fallback manifest.json failed: "
             "Get \"h/manifest.json\": A connection with the server could not be established."}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FailingClient client({{"index.json", c.index}, {"manifest.json", c.fallback}});
    auto fetched = fetchVersionedManifest(client, "h");
    ASSERT_FALSE(fetched);
    EXPECT_EQ(fetched.error().message, c.expected.message);
    EXPECT_EQ(fetched.error().kind, c.expected.kind);
  }
}

}  // namespace
}  // namespace norv::release
