// What one run leaves for the next, in-process against a loopback server with the real file system:
// renames that last (the folders that received them are flushed before the success line), what a
// stopped run left behind, the permission bits of files whose release gives no mode, and a
// self-update that would leave the player with a program this system cannot start.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <set>

#include "base/paths.h"
#include "fixture_env.h"
#include "platform/file_lock.h"
#include "platform/process.h"
#include "updater/run.h"
#include "updater/run_lock.h"

namespace norv::updater {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::FileSpec;

struct AcrossRunsTest : ::testing::Test {
  test::FixtureEnv f;
  test::TempDir game;
  test::CwdGuard cwd{game.path};
  Settings settings{f.server.url(), test::kTestPublicKey, "0.0.0"};

  std::string runOnce(int* exitCode = nullptr) {
    f.console.out.clear();
    int code = reportOutcome(f.console, run(f.env, settings));
    if (exitCode) *exitCode = code;
    return f.console.out;
  }
  static void age(const fs::path& p) { fs::last_write_time(p, fs::file_time_type::clock::now() - 2h); }
  static mode_t modeOf(const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
    return st.st_mode & 07777;
  }
};

const std::string kDone = "<dialog>Update done ✓\n";

// Every game file's rename and every new folder is made durable before the run reports success: the
// folders that received them are flushed after the last rename (on a machine that loses power just
// after "Update done", no file comes back old and no name is lost).
TEST_F(AcrossRunsTest, RenamesAreFlushedBeforeSuccessIsReported) {
  std::vector<FileSpec> files = {{"top.pak", std::string(300000, 't'), 65536}, {"data/new/deep/x.pak", "xxxx"}};
  // Two batches of small files: the flush of the second batch is the last before the success.
  for (int i = 0; i < 300; ++i) files.push_back({"data/f" + std::to_string(i) + ".txt", "f" + std::to_string(i)});
  test::writeFile("data/f0.txt", "old");
  f.release.publish(f.release.manifest(files));
  ASSERT_TRUE(runOnce().ends_with(kDone));

  const auto journal = f.fs.journal();
  std::size_t lastRename = 0, lastFlush = 0;
  std::set<std::string> received, flushed;
  for (std::size_t i = 0; i < journal.size(); ++i) {
    const std::string& line = journal[i];
    if (line.starts_with("rename ")) {
      const std::string to = line.substr(line.rfind(' ') + 1);
      if (to.starts_with("/")) continue;  // the work folder's own files
      received.insert(parentPath(to));
      lastRename = i;
    } else if (line.starts_with("syncdirs ")) {
      lastFlush = i;
      std::string rest = line.substr(9);
      for (std::size_t at = 0; at <= rest.size();) {
        std::size_t end = rest.find(' ', at);
        if (end == std::string::npos) end = rest.size();
        flushed.insert(rest.substr(at, end - at));
        at = end + 1;
      }
    }
  }
  EXPECT_GT(lastFlush, lastRename);
  // The folders of the renamed files, and those that hold a folder made by the run.
  std::set<std::string> expected = received;
  expected.insert({".", "data", "data/new"});
  for (const auto& dir : expected) EXPECT_TRUE(flushed.contains(dir)) << dir;
}

// The same for the updater's own executable, which a Linux self-update renames into place at once.
TEST_F(AcrossRunsTest, TheSelfUpdatesRenameIsFlushedBeforeSuccessIsReported) {
  const fs::path exe = f.tmp.path / "bin" / "norv-updater";
  test::writeFile(exe, test::programBytes("old"));
  f.env.selfExecutable = exe.string();
  const std::string build = test::programBytes("new build");
  f.release.publish(f.release.manifest({{"norv-updater", build, 16}}, "2.0.0", "norv-updater", test::sha256Of(build)),
                    "2.0.0");
  ASSERT_TRUE(runOnce().ends_with(kDone));
  EXPECT_EQ(test::readFile(exe), build);
  const auto journal = f.fs.journal();
  auto renamed = std::find_if(journal.begin(), journal.end(),
                              [&](const std::string& l) { return l.ends_with(" " + exe.string()); });
  ASSERT_NE(renamed, journal.end());
  EXPECT_NE(std::find(renamed, journal.end(), "syncdirs " + exe.parent_path().string()), journal.end());
}

// A run stopped by a kill or a power cut leaves temporary files; the next run removes them, keeping
// what a live run or a swap that may still be waiting needs, and every file of the release.
TEST_F(AcrossRunsTest, WhatStoppedRunsLeftGoesWithTheNextRun) {
  const fs::path exe = f.tmp.path / "bin" / "norv-updater";
  test::writeFile(exe, "the running build");
  f.env.selfExecutable = exe.string();
  f.release.publish(
      f.release.manifest({{"a.pak", "aaaa"}, {"data/b.pak", "bbbb"}, {".norv-00000000000000aa.part", "ours"}}));

  // Beside live files, in a folder of the release, in the game folder and beside the executable.
  const std::vector<fs::path> gone = {"data/.norv-0123456789abcdef.part", ".norv-fedcba9876543210.tmp",
                                      exe.parent_path() / ".norv-0000000000000001.new.part",
                                      exe.parent_path() / ".norv-0000000000000002.new"};
  for (const auto& p : gone) test::writeFile(p, "left");
  age(gone.back());
  const fs::path waitingSwap = exe.parent_path() / ".norv-0000000000000003.new";  // young: a swap may wait for it
  test::writeFile(waitingSwap, "new build");
  const std::vector<fs::path> playersOwn = {"data/.norv-notes.part", "data/.norv-0123456789ABCDEF.part"};
  for (const auto& p : playersOwn) test::writeFile(p, "mine");

  // In the staging folder: runs that ended and one that is alive, swaps, older layouts.
  const fs::path staging = f.env.stagingDir;
  auto runFolder = [&](const std::string& id, const std::string& file) {
    test::writeFile(staging / id / file, "staged");
    test::writeFile(staging / (id + ".lock"), "");
  };
  runFolder("00000000000000d1", "0123.part");      // dead
  runFolder("00000000000000a1", "0123.part");      // alive: its lock is held below
  runFolder("00000000000000a2", "self_swap.bat");  // dead, but its swap may still be waiting
  runFolder("00000000000000d2", "self_swap.bat");  // dead an hour ago: its swap is long done
  age(staging / "00000000000000d2" / "self_swap.bat");
  auto alive = platform::FileLock::tryLock((staging / "00000000000000a1.lock").string());
  ASSERT_TRUE(alive && *alive);
  test::writeFile(staging / "00000000000000b1.lock", "");  // a run being born
  test::writeFile(staging / "00000000000000d3.lock", "");  // one that stopped as it ended
  age(staging / "00000000000000d3.lock");
  test::writeFile(staging / "0123456789abcdef0123456789abcdef.part", "older layout");
  test::writeFile(staging / "data" / "b.pak.part", "older layout");
  age(staging / "0123456789abcdef0123456789abcdef.part");
  age(staging / "data");
  test::writeFile(staging / "self_swap.bat", "an older layout's swap, young");
  // Beside cache paths, where updaters before run folders downloaded: an old one goes, a young one
  // (such an updater may be writing it) and the chunks stay.
  const fs::path cache = f.env.chunkCacheDir;
  const std::string h = test::sha256Of("cached");
  const fs::path oldDownload = cache / h.substr(0, 2) / (h + ".part");
  const fs::path youngDownload = cache / "ab" / ("ab" + h.substr(2) + ".part");
  test::writeFile(cache / h.substr(0, 2) / h, "cached");
  test::writeFile(oldDownload, "half a chunk");
  test::writeFile(youngDownload, "being written");
  age(oldDownload);

  std::string out = runOnce();
  ASSERT_TRUE(out.ends_with(kDone)) << out;
  EXPECT_FALSE(fs::exists(oldDownload));
  EXPECT_TRUE(fs::exists(youngDownload));
  EXPECT_EQ(test::readFile(cache / h.substr(0, 2) / h), "cached");

  for (const auto& p : gone) EXPECT_FALSE(fs::exists(p)) << p;
  EXPECT_TRUE(fs::exists(waitingSwap));
  for (const auto& p : playersOwn) EXPECT_TRUE(fs::exists(p)) << p;
  EXPECT_EQ(test::readFile(".norv-00000000000000aa.part"), "ours");
  std::set<std::string> left;
  for (const auto& e : fs::directory_iterator(staging)) left.insert(e.path().filename().string());
  EXPECT_EQ(left, (std::set<std::string>{"00000000000000a1", "00000000000000a1.lock", "00000000000000a2",
                                         "00000000000000a2.lock", "00000000000000b1.lock", "self_swap.bat"}));
}

// A release without modes (one published on Windows) or with a mode that is not one: the replaced
// file keeps the player's permission bits, so a launcher stays executable.
TEST_F(AcrossRunsTest, FilesWithoutAUsableModeKeepThePlayersBits) {
  const mode_t mask = [] {
    mode_t m = ::umask(022);
    ::umask(m);
    return m;
  }();
  struct Case {
    std::string mode;
    mode_t expected;
  };
  const Case cases[] = {{"", 0750},      {"0x1ff", 0750}, {"999", 0750},         {"-1", 0750},
                        {"07555", 0750}, {"abc", 0750},   {"0700", 0700 & ~mask}};
  int version = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE("mode \"" + c.mode + "\"");
    test::writeFile("bin/launch.sh", "old launcher");
    ASSERT_EQ(::chmod("bin/launch.sh", 0750), 0);
    for (const char* name : {"new.txt", "new.sh", "bin/new-game"}) fs::remove(name);
    const std::string v = std::to_string(++version);
    f.release.publish(f.release.manifest({{"bin/launch.sh", "#!/bin/sh\necho " + v + "\n", 4, "", c.mode},
                                          {"new.txt", "new " + v, 4, "", c.mode},
                                          {"new.sh", "#!/bin/sh\necho new " + v + "\n", 1, "", c.mode},
                                          {"bin/new-game",
                                           "\x7f"
                                           "ELF" +
                                               std::string(60, '\2') + v,
                                           3, "", c.mode}},
                                         v),
                      v);
    ASSERT_TRUE(runOnce().ends_with(kDone));
    EXPECT_EQ(modeOf("bin/launch.sh"), c.expected);
    // A file the player did not have gets the release's mode, or what a new file gets: a program or
    // a script (its first bytes in chunks of any size) runnable, anything else not.
    const bool usable = c.mode == "0700";
    EXPECT_EQ(modeOf("new.txt"), usable ? c.expected : 0666 & ~mask);
    EXPECT_EQ(modeOf("new.sh"), usable ? c.expected : 0777 & ~mask);
    EXPECT_EQ(modeOf("bin/new-game"), usable ? c.expected : 0777 & ~mask);
  }
}

// A release that changes a file's permission bits and nothing else: the player's file gets them,
// without a download; a link at the path is left alone (what it leads to is not the game's).
TEST_F(AcrossRunsTest, APermissionChangeAloneArrives) {
  test::TempDir outside;
  test::writeFile(outside.path / "elsewhere.sh", "#!/bin/sh\n");
  ASSERT_EQ(::chmod((outside.path / "elsewhere.sh").c_str(), 0644), 0);
  fs::create_symlink(outside.path / "elsewhere.sh", "linked.sh");
  auto publish = [&](const std::string& mode, const std::string& version) {
    f.release.publish(
        f.release.manifest(
            {{"start.sh", "#!/bin/sh\necho play\n", 8, "", mode}, {"linked.sh", "#!/bin/sh\n", 8, "", mode}}, version),
        version);
  };
  publish("0644", "1.0.0");
  ASSERT_TRUE(runOnce().ends_with(kDone));
  ASSERT_EQ(modeOf("start.sh") & 0700, 0600u);
  publish("0755", "1.1.0");
  f.server.resetCounters();
  std::string out = runOnce();
  EXPECT_TRUE(
      out.ends_with("Remote game version: 1.1.0\npermissions: start.sh (0755)\nAlready up to date (game "
                    "data).\n" +
                    kDone))
      << out;
  EXPECT_EQ(f.server.totalRequests(), 3);  // the index, the manifest and its signature
  EXPECT_EQ(modeOf("start.sh") & 0700, 0700u);
  EXPECT_EQ(modeOf(outside.path / "elsewhere.sh"), 0644u);
  EXPECT_TRUE(runOnce().ends_with("Remote game version: 1.1.0\nAlready up to date (game data).\n" + kDone));
}

// A release whose self entry is another system's build (one repository for Windows and Linux
// players): the updater that runs stays, with an error that says what the new file is.
TEST_F(AcrossRunsTest, SelfUpdateNeverSwapsInAProgramThisSystemCannotRun) {
  const fs::path exe = f.tmp.path / "bin" / "norv-updater";
  const std::string running = test::programBytes("the running build");
  test::writeFile(exe, running);
  f.env.selfExecutable = exe.string();
  std::string pe(512, '\0');
  pe.replace(0, 2, "MZ");
  pe[0x3c] = static_cast<char>(0x80);
  pe.replace(0x80, 4, std::string("PE\0\0", 4));
  pe[0x84] = static_cast<char>(0x64);
  pe[0x85] = static_cast<char>(0x86);
  pe[0x96] = 0x22;  // an executable image
  pe[0x98] = 0x0b;
  pe[0x99] = 0x02;
  std::string arm = test::programBytes("arm build");
  arm[18] = static_cast<char>(183);
  struct Case {
    const char* name;
    std::string build;
    std::string what;
  };
  const Case cases[] = {{"Windows x64", pe, "a Windows x86-64 program (PE)"},
                        {"Linux ARM64", arm, "a Linux ARM64 program (ELF)"},
                        {"a script", "#!/bin/sh\necho hi\n", "a script"},
                        {"text", "just some text", "no program (no header of one)"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    f.release.publish(
        f.release.manifest({{"norv-updater.exe", c.build, 64}}, "2.0.0", "norv-updater.exe", test::sha256Of(c.build)),
        "2.0.0");
    int code = -1;
    std::string out = runOnce(&code);
    EXPECT_EQ(code, 1);
    EXPECT_TRUE(out.ends_with("Update failed: self-update: new updater norv-updater.exe is " + c.what +
                              ", which Linux x86-64 cannot run; the running updater is kept\nPress Enter to exit..."))
        << out;
    EXPECT_EQ(test::readFile(exe), running);
  }
}

// The game folder's lock, which runs of every account meet: a run that finds it held (here by a
// run whose work folder is another, as another account's is) writes nothing anywhere; a run holds it
// until it ends, whether it succeeds or fails, and leaves no file of it behind.
TEST_F(AcrossRunsTest, TheGameFoldersLockIsMetFromAnyWorkFolderAndGoesWithItsRun) {
  f.release.publish(f.release.manifest({{"a.pak", "aaaa"}, {"b.pak", "bbbb"}}));
  fs::remove_all(f.env.workRoot);
  {
    auto other = platform::TransientLock::tryLock((game.path / kGameFolderLockName).string());
    ASSERT_TRUE(other && *other);
    int code = -1;
    const std::string out = runOnce(&code);
    EXPECT_TRUE(out.ends_with("Update failed: another updater (process " +
                              std::to_string(platform::currentProcessId()) +
                              ") is updating this folder; wait for it to finish, then start the updater again\n"
                              "Press Enter to exit..."))
        << out;
    EXPECT_EQ(code, 1);
    EXPECT_FALSE(fs::exists(f.env.stagingDir));
    EXPECT_FALSE(fs::exists("a.pak"));
  }
  // One that fails (a digest the content does not have), then one that succeeds.
  for (const std::string& bSha : {std::string(64, 'f'), std::string()}) {
    f.release.publish(f.release.manifest({{"a.pak", "aaaa"}, {"b.pak", "bbbb", 4, bSha}}));
    const std::string out = runOnce();
    EXPECT_EQ(out.ends_with(kDone), bSha.empty()) << out;
    std::set<std::string> names;
    for (const auto& e : fs::directory_iterator(game.path)) names.insert(e.path().filename().string());
    const std::set<std::string> expected =
        bSha.empty() ? std::set<std::string>{"a.pak", "b.pak"} : std::set<std::string>{"a.pak"};
    EXPECT_EQ(names, expected);
  }
}

}  // namespace
}  // namespace norv::updater
