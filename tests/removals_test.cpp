// Files a release dropped leave the player's disk, and only those: whole runs in-process against a
// loopback server, with the real file system in temporary folders.
#include <gtest/gtest.h>

#include "fixture_env.h"
#include "updater/run.h"

namespace norv::updater {
namespace {

namespace fs = std::filesystem;
using test::sha256Of;

struct RemovalTest : ::testing::Test {
  test::FixtureEnv f;
  test::TempDir game;
  test::CwdGuard cwd{game.path};
  Settings settings{f.server.url(), test::kTestPublicKey, ""};

  // Publishes the files with the removed list.
  void publish(const std::vector<test::FileSpec>& files,
               const std::vector<std::pair<std::string, std::vector<std::string>>>& removed,
               const std::string& version = "1.1.0") {
    f.release.publish(test::ReleaseFixture::withRemoved(f.release.manifest(files, version), removed), version);
  }
  // The lines after "Remote game version:", with the outcome as main reports it.
  std::string runOnce() {
    f.console.out.clear();
    (void)reportOutcome(f.console, run(f.env, settings));
    const auto at = f.console.out.find("Remote game version: ");
    return at == std::string::npos ? f.console.out : f.console.out.substr(f.console.out.find('\n', at) + 1);
  }
  static std::set<std::string> filesBelow(const fs::path& dir) {
    std::set<std::string> out;
    for (auto& e : fs::recursive_directory_iterator(dir)) {
      if (!e.is_directory()) out.insert(e.path().lexically_relative(dir).string());
      if (e.is_directory() && fs::is_empty(e.path())) out.insert(e.path().lexically_relative(dir).string() + "/");
    }
    return out;
  }
};

TEST_F(RemovalTest, UnchangedDroppedFilesGoAndWhatThePlayerHasStays) {
  test::writeFile("old-notes.txt", "notes 1.0.0");
  test::writeFile("plugins/old/old.dll", "plugin 1.0.0");  // its folders go with it
  test::writeFile("scripts/old.lua", "script 1.0.0");      // the folder stays: the player's file
  test::writeFile("scripts/mine.lua", "the player's own script");
  test::writeFile("config.ini", "changed by the player");  // another content: kept
  test::writeFile("skipped.dat", "skipped 1.0.0");         // the player skipped 1.1.0
  fs::create_directories("maps/level1");                   // a file in 1.0.0, now a folder
  test::writeFile("maps/level1/a.map", "level");
  publish({{"readme.txt", "readme"}, {"maps/level1/a.map", "level"}},
          {{"old-notes.txt", {sha256Of("notes 1.0.0")}},
           {"plugins/old/old.dll", {sha256Of("plugin 1.0.0")}},
           {"scripts/old.lua", {sha256Of("script 1.0.0")}},
           {"config.ini", {sha256Of("config 1.0.0")}},
           {"skipped.dat", {sha256Of("skipped 1.1.0"), sha256Of("skipped 1.0.0")}},
           {"maps/level1", {sha256Of("level")}},
           {"gone.txt", {sha256Of("gone")}}});
  EXPECT_EQ(runOnce(),
            "Prefetch chunks: 2\nDownloaded 6 B in 2 requests\nupdate: readme.txt\nremove: old-notes.txt\nremove: "
            "plugins/old/old.dll\n"
            "remove: scripts/old.lua\nremove: skipped.dat\n<dialog>Update done ✓\n");
  EXPECT_EQ(filesBelow("."),
            (std::set<std::string>{"config.ini", "maps/level1/a.map", "readme.txt", "scripts/mine.lua"}));
  // The next run has nothing left to remove.
  EXPECT_EQ(runOnce(), "Already up to date (game data).\n<dialog>Update done ✓\n");
}

TEST_F(RemovalTest, OnlyPathsInsideTheGameFolderThatAreNotTheReleasesAreActedOn) {
  test::TempDir outside;
  test::writeFile(outside.path / "victim.txt", "victim");
  test::writeFile(outside.path / "linked/victim.txt", "victim");
  fs::create_directory_symlink(outside.path / "linked", "data");  // a folder linked elsewhere
  fs::create_symlink(outside.path / "victim.txt", "link.txt");    // a link to a file
  test::writeFile("README.txt", "readme");                        // the player's, beside the release's
  test::writeFile("bin/norv-updater", "updater");                 // the self path
  test::writeFile(".norv-settings.dat", "victim");                // the updater's own name
  const std::string victim = sha256Of("victim");
  const std::string escape = (outside.path / "victim.txt").string();
  auto m = f.release.manifest({{"readme.txt", "readme"}, {"bin/norv-updater", "updater"}}, "1.1.0", "bin/norv-updater",
                              sha256Of("updater"));
  f.env.selfExecutable = (game.path / "bin" / "norv-updater").string();
  f.release.publish(
      test::ReleaseFixture::withRemoved(m, {{"../" + outside.path.filename().string() + "/victim.txt", {victim}},
                                            {escape, {victim}},
                                            {"data/victim.txt", {victim}},
                                            {"link.txt", {victim}},
                                            {"readme.txt", {sha256Of("readme")}},
                                            {"BIN/norv-updater", {sha256Of("updater")}},
                                            {".norv-settings.dat", {victim}}}),
      "1.1.0");
  EXPECT_EQ(runOnce(), "Prefetch chunks: 2\nDownloaded 6 B in 2 requests\nupdate: readme.txt\n<dialog>Update done ✓\n");
  EXPECT_EQ(test::readFile(outside.path / "victim.txt"), "victim");
  EXPECT_EQ(test::readFile(outside.path / "linked/victim.txt"), "victim");
  EXPECT_TRUE(fs::is_symlink("link.txt"));
  EXPECT_EQ(test::readFile("README.txt"), "readme");
  EXPECT_EQ(test::readFile("readme.txt"), "readme");
  EXPECT_EQ(test::readFile("bin/norv-updater"), "updater");
  EXPECT_TRUE(fs::exists(".norv-settings.dat"));
}

TEST_F(RemovalTest, AFileHeldOpenIsWaitedForAndAFailureFailsTheRun) {
  test::writeFile("a.txt", "held");
  test::writeFile("b.txt", "next");
  publish({{"readme.txt", "readme"}}, {{"a.txt", {sha256Of("held")}}, {"b.txt", {sha256Of("next")}}});
  // Held for a while, then let go: removed after the pauses a replacement would make.
  f.fs.failNext(test::Op::remove, 3, test::sharingViolation("remove a.txt"), "a.txt");
  EXPECT_EQ(runOnce(),
            "Prefetch chunks: 2\nDownloaded 6 B in 2 requests\nupdate: readme.txt\nremove: a.txt\nremove: "
            "b.txt\n<dialog>Update done ✓\n");
  EXPECT_EQ(f.sleeps.pauses.size(), 3u);
  EXPECT_FALSE(fs::exists("a.txt"));

  // Held for good: the run fails with the system's words, and what follows stays.
  test::writeFile("a.txt", "held");
  test::writeFile("b.txt", "next");
  f.fs.failNext(test::Op::remove, 30, test::sharingViolation("remove a.txt"), "a.txt");
  EXPECT_EQ(runOnce(),
            "Already up to date (game data).\nremove: a.txt\nUpdate failed: remove a.txt: The process "
            "cannot access the file because it is being used by another process.\nPress Enter to exit...");
  EXPECT_TRUE(fs::exists("a.txt"));
  EXPECT_TRUE(fs::exists("b.txt"));
}

// A removal never touches a file of the release, whatever spelling the removed list gives it: the
// forms another system reads as its name, its name in another letter case where the system ignores
// case, or another name for the very file (here a hard link, as a short name or a volume without
// letter case would be).
TEST_F(RemovalTest, NoSpellingOfAReleaseFileRemovesIt) {
  const std::string pak = sha256Of("main pak"), a = sha256Of("a text");
  publish({{"data/main.pak", "main pak"}, {"a.txt", "a text"}}, {});
  ASSERT_TRUE(runOnce().ends_with("<dialog>Update done ✓\n"));
  fs::create_hard_link("data/main.pak", "data/alias.pak");
  publish({{"data/main.pak", "main pak"}, {"a.txt", "a text"}},
          {{"data//main.pak", {pak}},
           {"./a.txt", {a}},
           {"data/./main.pak", {pak}},
           {"data/main.pak/", {pak}},
           {"a.txt.", {a}},
           {"a.txt ", {a}},
           {"data\\main.pak", {pak}},
           {"data/alias.pak", {pak}}},
          "1.2.0");
  for (int round = 0; round < 2; ++round) {
    EXPECT_EQ(runOnce(), "Already up to date (game data).\n<dialog>Update done ✓\n");
    EXPECT_EQ(test::readFile("data/main.pak"), "main pak");
    EXPECT_EQ(test::readFile("a.txt"), "a text");
    EXPECT_TRUE(fs::exists("data/alias.pak"));
  }
}

// A release that renames a file in letter case alone lists the old spelling as dropped: where names
// keep their case (here) the old file goes, and the player has one file, the release's.
TEST_F(RemovalTest, ACaseOnlyRenameLeavesOneFile) {
  publish({{"docs/README.txt", "read me"}}, {});
  ASSERT_TRUE(runOnce().ends_with("<dialog>Update done ✓\n"));
  publish({{"docs/readme.txt", "read me"}}, {{"docs/README.txt", {sha256Of("read me")}}}, "1.2.0");
  EXPECT_EQ(runOnce(), "update: docs/readme.txt\nremove: docs/README.txt\n<dialog>Update done ✓\n");
  EXPECT_EQ(filesBelow("."), (std::set<std::string>{"docs/readme.txt"}));
}

}  // namespace
}  // namespace norv::updater
