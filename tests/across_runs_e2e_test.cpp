// The real binary, several at a time and one after another, as players' machines run it: a double
// click starts two runs on one game folder, two games update at once with one temporary folder,
// another user of the machine ran the updater first.
#include <gtest/gtest.h>
#include <pwd.h>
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
        files.push_back(
            {"data/f" + std::to_string(i) + ".txt",
             "v" + std::to_string(version) + " of file " + std::to_string(i) + randomText(3000, seed + i + 1), 1024});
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

// Runs started together on one game folder: those that find another at work say so and touch
// nothing; one run replaced the files, and any other that succeeded came after it and found nothing
// to do.
void expectOneUpdatedOthersBusy(const std::vector<ProcessResult>& results) {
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
  EXPECT_EQ(updated, 1);
}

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

    expectOneUpdatedOthersBusy(results);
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

// A second account of this machine, made for a test and removed with the object. Needs root.
class ThrowawayAccount {
 public:
  ThrowawayAccount() {
    std::mt19937 rng(std::random_device{}());
    for (int attempt = 0; attempt < 5 && uid_ == 0; ++attempt) {
      const std::string name = "norvtest" + std::to_string(rng() % 1000000);
      if (::getpwnam(name.c_str()) != nullptr) continue;
      auto made = runProcess(
          {"/usr/sbin/useradd", "--system", "--no-create-home", "--user-group", "--shell", "/usr/sbin/nologin", name},
          "", {}, "");
      if (made.exitCode != 0) {
        std::this_thread::sleep_for(100ms);  // another test may hold the account files for a moment
        continue;
      }
      const passwd* pw = ::getpwnam(name.c_str());
      if (pw == nullptr) continue;
      name_ = name;
      uid_ = pw->pw_uid;
      gid_ = pw->pw_gid;
    }
  }
  ~ThrowawayAccount() {
    if (!name_.empty()) (void)runProcess({"/usr/sbin/userdel", name_}, "", {}, "");
  }
  ThrowawayAccount(const ThrowawayAccount&) = delete;
  ThrowawayAccount& operator=(const ThrowawayAccount&) = delete;

  [[nodiscard]] bool made() const { return uid_ != 0; }
  [[nodiscard]] uid_t uid() const { return uid_; }
  [[nodiscard]] gid_t gid() const { return gid_; }
  // The command line that runs argv as this account, without any group of the caller's.
  [[nodiscard]] std::vector<std::string> as(std::vector<std::string> argv) const {
    std::vector<std::string> out{"/usr/bin/setpriv", "--reuid=" + std::to_string(uid_),
                                 "--regid=" + std::to_string(gid_), "--clear-groups", "--"};
    out.insert(out.end(), argv.begin(), argv.end());
    return out;
  }

 private:
  std::string name_;
  uid_t uid_ = 0;
  gid_t gid_ = 0;
};

// Two accounts update one game folder that both may write (on Windows the everyday C:\Games, with a
// temporary folder per account; here a shared folder): their work folders have nothing in common,
// so what keeps them apart must lie in the game folder. One replaces the files, the other says
// another updater is at work, and no live file is ever anything but its old or its new content.
TEST_F(AcrossRunsTest, TwoAccountsOnOneGameFolder) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to make a second account and run the updater as it";
  ThrowawayAccount account;
  ASSERT_TRUE(account.made()) << "useradd could not make a throwaway account";
  // The account's own temporary folder, and a game folder it installed (so both may write in it).
  const fs::path theirTemp = tmp.path / "their-temp", game = tmp.path / "shared-game";
  for (const auto& dir : {theirTemp, game}) {
    fs::create_directories(dir);
    ASSERT_EQ(::chown(dir.c_str(), account.uid(), account.gid()), 0);
  }
  fs::permissions(theirTemp, fs::perms::owner_all);
  auto runAsThem = [&] {
    return runProcess(account.as({exe.string()}), game.string(), {{"TMPDIR", theirTemp.string()}}, "");
  };
  release.publish(release.manifest(r.v1, "1.0.0"), "1.0.0");
  auto installed = runAsThem();
  ASSERT_EQ(installed.exitCode, 0) << installed.out;
  publishSlow(r.v2, "2.0.0");

  // Each account gets a head start once, so that each meets the other's lock (whose file the other
  // made).
  for (bool theyStart : {false, true}) {
    SCOPED_TRACE(theyStart ? "their run starts first" : "this run starts first");
    if (theyStart) {
      // Back to the old release, as that account installed it, for another meeting.
      release.publish(release.manifest(r.v1, "1.0.0"), "1.0.0");
      fs::remove_all(theirTemp / "norv-updater");
      fs::remove_all(temp / "norv-updater");
      auto back = runAsThem();
      ASSERT_EQ(back.exitCode, 0) << back.out;
      expectExactly(game, r.v1);
      publishSlow(r.v2, "2.0.0");
    }
    Watcher watcher(game, r.v1, r.v2);
    std::vector<ProcessResult> results(2);
    std::thread first, second;
    if (theyStart) {
      first = std::thread([&] { results[1] = runAsThem(); });
      std::this_thread::sleep_for(30ms);
      second = std::thread([&] { results[0] = run(game); });
    } else {
      first = std::thread([&] { results[0] = run(game); });
      std::this_thread::sleep_for(30ms);
      second = std::thread([&] { results[1] = runAsThem(); });
    }
    first.join();
    second.join();
    watcher.stopNow();
    expectOneUpdatedOthersBusy(results);
    EXPECT_GT(watcher.rounds(), 0);
    EXPECT_EQ(watcher.foreign(), std::vector<std::string>{});

    // As this account, which may read whatever either account put in place (a launcher of mode 0750
    // is not the other's to read).
    auto again = run(game);
    EXPECT_EQ(again.exitCode, 0) << again.out;
    EXPECT_NE(again.out.find("Already up to date (game data).\n"), std::string::npos) << again.out;
    // Nothing else is left in the game folder, nor in either work folder's staging.
    expectExactly(game, r.v2);
    EXPECT_TRUE(fs::is_empty(temp / "norv-updater" / "staging"));
    EXPECT_TRUE(fs::is_empty(theirTemp / "norv-updater" / "staging"));
  }

  // The lock file of a run of this account that was killed, which the other account may only read:
  // taken over all the same, and gone after the run.
  writeFile(game / ".norv-updater.lock", "4000000000\n");
  fs::permissions(game / ".norv-updater.lock",
                  fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);
  auto afterKill = runAsThem();
  EXPECT_EQ(afterKill.exitCode, 0) << afterKill.out;
  expectExactly(game, r.v2);
}

// An account that may read a game folder but not write it (another account installed it, or it
// lies on read-only media) makes no lock file there, and a run with nothing to do still works; a
// lock file there that this account cannot even open is named.
TEST_F(AcrossRunsTest, GameFolderThatAnAccountMayOnlyRead) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to make a second account and run the updater as it";
  ThrowawayAccount account;
  ASSERT_TRUE(account.made()) << "useradd could not make a throwaway account";
  const fs::path theirTemp = tmp.path / "their-temp", game = tmp.path / "game";
  fs::create_directories(theirTemp);
  ASSERT_EQ(::chown(theirTemp.c_str(), account.uid(), account.gid()), 0);
  fs::create_directories(game);
  release.publish(release.manifest(r.v1, "1.0.0"), "1.0.0");
  ASSERT_EQ(run(game).exitCode, 0);
  // Theirs to read (the launcher's 0750 through the group), not to write.
  for (const auto& e : fs::recursive_directory_iterator(game))
    ASSERT_EQ(::lchown(e.path().c_str(), 0, account.gid()), 0) << e.path();
  ASSERT_EQ(::chown(game.c_str(), 0, account.gid()), 0);
  fs::permissions(game, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
  auto runAsThem = [&] {
    return runProcess(account.as({exe.string()}), game.string(), {{"TMPDIR", theirTemp.string()}}, "");
  };

  auto upToDate = runAsThem();
  EXPECT_EQ(upToDate.exitCode, 0) << upToDate.out;
  EXPECT_NE(upToDate.out.find("Already up to date (game data).\n"), std::string::npos) << upToDate.out;
  expectExactly(game, r.v1);

  const fs::path lockFile = game / ".norv-updater.lock";
  writeFile(lockFile, "");
  fs::permissions(lockFile, fs::perms::owner_read | fs::perms::owner_write);
  auto refused = runAsThem();
  EXPECT_EQ(refused.exitCode, 1) << refused.out;
  EXPECT_NE(
      refused.out.find("Update failed: lock file " + lockFile.string() + " cannot be opened: Permission denied\n"),
      std::string::npos)
      << refused.out;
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
  struct stat st {};
  ASSERT_EQ(::stat(shared.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, other);
  EXPECT_TRUE(fs::is_empty(shared));
}

}  // namespace
}  // namespace norv::test
