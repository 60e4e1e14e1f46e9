// The real binary, several at a time and one after another, as players' machines run it: a double
// click starts two runs on one game folder, two games update at once with one temporary folder,
// another user of the machine ran the updater first.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <map>
#include <random>
#include <regex>
#include <set>
#include <thread>

#include "process_runner.h"
#include "release_fixture.h"

namespace norv::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string randomText(std::size_t size, unsigned seed) {
  std::string s(size, '\0');
  std::mt19937 rng(seed);
  for (char& c : s) c = static_cast<char>(rng());
  return s;
}

// Two releases of a game: a large pak rebuilt from many chunks, small files, a launcher.
struct Releases {
  std::vector<FileSpec> v1, v2;
  Releases() {
    for (int version = 1; version <= 2; ++version) {
      auto& files = version == 1 ? v1 : v2;
      const unsigned seed = static_cast<unsigned>(version) * 100;
      files.push_back({"world.pak", randomText(6 << 20, seed), 64 << 10});
      for (int i = 0; i < 30; ++i) {
        files.push_back({"data/f" + std::to_string(i) + ".txt", "v" + std::to_string(version) + " of file " +
                                                                   std::to_string(i) + randomText(3000, seed + i + 1),
                         1024});
      }
      files.push_back({"bin/launch.sh", "#!/bin/sh\necho v" + std::to_string(version) + "\n", 16, "", "0750"});
    }
  }
};

struct AcrossRunsTest : ::testing::Test {
  TestServer server{NORV_E2E_PORT};
  ReleaseFixture release{server};
  TempDir tmp;
  fs::path temp = tmp.path / "temp";
  fs::path exe = tmp.path / "bin" / "norv-updater";
  Releases r;

  void SetUp() override {
    fs::create_directories(temp);
    fs::create_directories(exe.parent_path());
    fs::copy_file(NORV_E2E_UPDATER, exe);
  }
  ProcessResult run(const fs::path& game, const fs::path& tempDir) {
    return runProcess({exe.string()}, game.string(), {{"TMPDIR", tempDir.string()}}, "");
  }
  ProcessResult run(const fs::path& game) { return run(game, temp); }

  // Serves a release whose chunks each take a while to answer, so that runs started together
  // overlap for the whole of their downloads.
  void publishSlow(const std::vector<FileSpec>& files, const std::string& version) {
    release.publish(release.manifest(files, version), version);
    for (const auto& f : files) {
      const auto hashes = release.chunkHashes(f);
      for (std::size_t i = 0; i < hashes.size(); ++i) {
        server.set(ReleaseFixture::chunkPath(hashes[i]),
                   Route{.body = f.content.substr(i * f.chunkSize, f.chunkSize), .delay = 3ms});
      }
    }
  }

  static void expectExactly(const fs::path& game, const std::vector<FileSpec>& files) {
    std::set<std::string> expected, present;
    for (const auto& f : files) {
      expected.insert(f.path);
      EXPECT_EQ(readFile(game / f.path), f.content) << f.path;
    }
    for (const auto& e : fs::recursive_directory_iterator(game))
      if (!e.is_directory()) present.insert(fs::relative(e.path(), game).generic_string());
    EXPECT_EQ(present, expected);
  }
};

// Hashes every file of a game folder over and over while runs go on, and remembers every content it
// saw that is neither the old nor the new release's.
class Watcher {
 public:
  Watcher(fs::path game, const std::vector<FileSpec>& before, const std::vector<FileSpec>& after)
      : game_(std::move(game)) {
    for (const auto* files : {&before, &after})
      for (const auto& f : *files) allowed_[f.path].insert(sha256Of(f.content));
    thread_ = std::thread([this] {
      while (!stop_) {
        for (const auto& [path, digests] : allowed_) {
          std::error_code ec;
          if (!fs::exists(game_ / path, ec)) {
            foreign_.push_back(path + ": missing");
            continue;
          }
          std::string content = readFile(game_ / path);
          if (!digests.contains(sha256Of(content)))
            foreign_.push_back(path + ": " + std::to_string(content.size()) + " bytes of neither release");
        }
        ++rounds_;
      }
    });
  }
  ~Watcher() { stopNow(); }
  void stopNow() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  [[nodiscard]] const std::vector<std::string>& foreign() const { return foreign_; }
  [[nodiscard]] int rounds() const { return rounds_; }

 private:
  fs::path game_;
  std::map<std::string, std::set<std::string>> allowed_;
  std::atomic<bool> stop_{false};
  std::atomic<int> rounds_{0};
  std::vector<std::string> foreign_;
  std::thread thread_;
};

const std::regex kBusy(
    "Update failed: another updater \\(process [0-9]+\\) is updating this folder; wait for it to finish, then start "
    "the updater again\nPress Enter to exit\\.\\.\\.$");

// A double click, a launcher that starts the updater twice: the runs that find another at work say
// so and touch nothing; at every moment every live file is its old or its new content.
TEST_F(AcrossRunsTest, SimultaneousRunsOnOneGameFolder) {
  for (int runs : {2, 4}) {
    SCOPED_TRACE(std::to_string(runs) + " runs");
    fs::path game = tmp.path / ("game" + std::to_string(runs));
    fs::create_directories(game);
    release.publish(release.manifest(r.v1, "1.0.0"), "1.0.0");
    ASSERT_EQ(run(game).exitCode, 0);
    publishSlow(r.v2, "2.0.0");

    Watcher watcher(game, r.v1, r.v2);
    std::vector<ProcessResult> results(static_cast<std::size_t>(runs));
    std::vector<std::thread> threads;
    for (int i = 0; i < runs; ++i) threads.emplace_back([&, i] { results[static_cast<std::size_t>(i)] = run(game); });
    for (auto& t : threads) t.join();
    watcher.stopNow();

    int succeeded = 0, updated = 0;
    for (const auto& res : results) {
      if (res.exitCode == 0) {
        EXPECT_TRUE(res.out.ends_with("Update done ✓\n")) << res.out;
        ++succeeded;
        updated += res.out.find("update:") != std::string::npos ? 1 : 0;
      } else {
        EXPECT_EQ(res.exitCode, 1);
        EXPECT_TRUE(std::regex_search(res.out, kBusy)) << res.out;
        EXPECT_EQ(res.out.find("update:"), std::string::npos) << res.out;
      }
    }
    EXPECT_GE(succeeded, 1);
    // One run replaced the files; any other that succeeded came after it and found nothing to do.
    EXPECT_EQ(updated, 1);
    EXPECT_GT(watcher.rounds(), 0);
    EXPECT_EQ(watcher.foreign(), std::vector<std::string>{});

    auto again = run(game);
    EXPECT_EQ(again.exitCode, 0);
    EXPECT_NE(again.out.find("Already up to date (game data).\n"), std::string::npos) << again.out;
    expectExactly(game, r.v2);
    EXPECT_EQ(fs::status(game / "bin/launch.sh").permissions() & fs::perms::owner_exec, fs::perms::owner_exec);
    // Nothing of any run is left in the staging folder.
    EXPECT_TRUE(fs::is_empty(temp / "norv-updater" / "staging"));
  }
}

// Two games update at once with one temporary folder: their runs share the chunk cache, and fetch the
// same chunks at the same time, but no name in the work folder is written by both.
TEST_F(AcrossRunsTest, TwoGameFoldersShareOneTemporaryFolder) {
  publishSlow(r.v2, "2.0.0");
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    fs::remove_all(temp / "norv-updater" / "cache");
    fs::path a = tmp.path / ("a" + std::to_string(round)), b = tmp.path / ("b" + std::to_string(round));
    fs::create_directories(a);
    fs::create_directories(b);
    ProcessResult ra, rb;
    std::thread ta([&] { ra = run(a); });
    std::thread tb([&] { rb = run(b); });
    ta.join();
    tb.join();
    EXPECT_EQ(ra.exitCode, 0) << ra.out;
    EXPECT_EQ(rb.exitCode, 0) << rb.out;
    expectExactly(a, r.v2);
    expectExactly(b, r.v2);
    EXPECT_TRUE(fs::is_empty(temp / "norv-updater" / "staging"));
    for (const auto& e : fs::recursive_directory_iterator(temp / "norv-updater" / "cache")) {
      if (!e.is_regular_file()) continue;
      EXPECT_EQ(sha256Of(readFile(e.path())), e.path().filename().string()) << e.path();
    }
  }
}

// A second user of the machine: the first one's work folder is not theirs, so the updater works in
// one of their own beside it; when someone has taken that name too, in one nobody could foresee.
TEST_F(AcrossRunsTest, AnotherUsersWorkFolderIsLeftAlone) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give folders to another user";
  const uid_t other = 65534;
  release.publish(release.manifest({{"a.txt", "aaaa"}}, "1.0.0"), "1.0.0");
  fs::path game = tmp.path / "game";
  fs::create_directories(game);
  const fs::path shared = temp / "norv-updater";
  fs::create_directories(shared);
  ASSERT_EQ(::chown(shared.c_str(), other, other), 0);
  fs::permissions(shared, fs::perms::owner_all);
  const fs::path own = temp / ("norv-updater-" + std::to_string(::geteuid()));

  auto first = run(game);
  EXPECT_EQ(first.exitCode, 0) << first.out;
  EXPECT_NE(first.out.find("Temp : " + own.string() + "\n"), std::string::npos) << first.out;
  EXPECT_EQ(readFile(game / "a.txt"), "aaaa");

  // The name meant for us belongs to another user as well.
  fs::remove_all(own);
  fs::create_directories(own);
  ASSERT_EQ(::chown(own.c_str(), other, other), 0);
  fs::remove(game / "a.txt");
  // A description asked for now names the folder a run would make, and makes none.
  auto listing = [&] {
    std::set<std::string> names;
    for (const auto& e : fs::directory_iterator(temp)) names.insert(e.path().filename().string());
    return names;
  };
  const auto before = listing();
  auto help = runProcess({exe.string(), "--help"}, game.string(), {{"TMPDIR", temp.string()}}, "");
  EXPECT_EQ(help.exitCode, 0) << help.out;
  EXPECT_NE(help.out.find("Work folder: " + own.string() + "-XXXXXX\n"), std::string::npos) << help.out;
  EXPECT_EQ(listing(), before);
  auto second = run(game);
  EXPECT_EQ(second.exitCode, 0) << second.out;
  std::smatch m;
  const std::string out = second.out;
  ASSERT_TRUE(std::regex_search(out, m, std::regex("Temp : (" + own.string() + "-[A-Za-z0-9]{6})\n"))) << out;
  const fs::path unforeseen = m[1].str();
  EXPECT_EQ(fs::status(unforeseen).permissions() & fs::perms::all, fs::perms::owner_all);
  EXPECT_EQ(readFile(game / "a.txt"), "aaaa");
  // Found again by the next run, which keeps its cache.
  auto third = run(game);
  EXPECT_NE(third.out.find("Temp : " + unforeseen.string() + "\n"), std::string::npos) << third.out;
  // The other user's folders are untouched.
  struct stat st{};
  ASSERT_EQ(::stat(shared.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, other);
  EXPECT_TRUE(fs::is_empty(shared));
}

}  // namespace
}  // namespace norv::test
