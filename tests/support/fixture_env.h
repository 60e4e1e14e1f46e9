#pragma once
// A test server, a temporary work root and an Env wired to both.
#include <filesystem>
#include <memory>

#include "chunkstore/run_context.h"
#include "release_fixture.h"
#include "test_env.h"
#include "test_server.h"

namespace norv::test {

struct FixtureEnv {
  TestServer server;
  ReleaseFixture release{server};
  TempDir tmp;
  FaultyFs fs{platform::realFileSystem()};
  std::unique_ptr<platform::HttpClient> http;
  RecordingConsole console;
  SleepLog sleeps;
  chunkstore::RunContext env;

  explicit FixtureEnv(std::chrono::milliseconds timeout = platform::kRequestTimeout)
      : http(platform::makeHttpClient(timeout)),
        env{{fs, *http, console, sleeps.fn()},
            server.url(),
            (tmp.path / "work").string(),
            (tmp.path / "work" / "cache" / "chunks").string(),
            (tmp.path / "work" / "staging").string()} {
    std::filesystem::create_directories(env.chunkCacheDir);
    std::filesystem::create_directories(env.stagingDir);
  }
  std::filesystem::path cachePath(const std::string& h) const {
    return std::filesystem::path(env.chunkCacheDir) / h.substr(0, 2) / h;
  }
  // Where a chunk is downloaded before it takes its name in the cache.
  std::filesystem::path downloadPart(const std::string& h) const {
    return std::filesystem::path(env.stagingDir) / ("chunk-" + h + ".part");
  }
};

}  // namespace norv::test
