// Whole runs on players' machines as they are: a temporary folder on another file system than the
// game (a tmpfs /tmp, a game on a second disk, a data folder that is a link to one), executable game
// files, names and paths at the system's limits, many small files, and a system that refuses
// threads. Real files in temporary folders on two file systems (/dev/shm is a tmpfs).
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <set>

#include "fixture_env.h"
#include "install/assemble.h"
#include "updater/run.h"

namespace norv::updater {
namespace {

namespace fs = std::filesystem;
using test::FileSpec;

// A folder on another file system than the system's temporary directory, or nothing.
std::optional<fs::path> otherFileSystem() {
  struct stat tmp {
  }, shm{};
  if (::stat(fs::temp_directory_path().c_str(), &tmp) != 0) return std::nullopt;
  if (::stat("/dev/shm", &shm) != 0 || shm.st_dev == tmp.st_dev || ::access("/dev/shm", W_OK) != 0) {
    return std::nullopt;
  }
  return fs::path("/dev/shm");
}

#define NEED_OTHER_FILE_SYSTEM() \
  if (!otherFileSystem()) GTEST_SKIP() << "no second file system (a tmpfs at /dev/shm) beside the temporary directory"

mode_t processUmask() {
  mode_t m = ::umask(022);
  ::umask(m);
  return m;
}

unsigned modeOf(const fs::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return 0xffff;
  return st.st_mode & 07777;
}

// Every file below dir (linked folders followed), as paths relative to it.
std::set<std::string> filesBelow(const fs::path& dir) {
  std::set<std::string> out;
  for (auto& e : fs::recursive_directory_iterator(dir, fs::directory_options::follow_directory_symlink))
    if (e.is_regular_file()) out.insert(e.path().lexically_relative(dir).string());
  return out;
}

// One player's machine: a server with a release, a game folder and a work root, each on disk (the
// system's temporary directory) or on the other file system.
struct Machine {
  test::FixtureEnv f;
  test::TempDir disk;
  std::optional<test::TempDir> other;
  fs::path game;
  Settings settings{f.server.url(), test::kTestPublicKey, "0.0.0"};

  explicit Machine(bool gameElsewhere = false, bool workElsewhere = false) {
    if (auto o = otherFileSystem()) other.emplace(*o);
    game = (gameElsewhere && other ? other->path : disk.path) / "game";
    fs::create_directories(game);
    fs::path root = (workElsewhere && other ? other->path : disk.path) / "work";
    f.env.workRoot = root.string();
    f.env.chunkCacheDir = (root / "cache" / "chunks").string();
    f.env.stagingDir = (root / "staging").string();
    fs::create_directories(f.env.chunkCacheDir);
    fs::create_directories(f.env.stagingDir);
  }
  // One run from the game folder; the transcript as main would leave it.
  std::string run(int* exitCode = nullptr) {
    test::CwdGuard cwd(game);
    f.console.out.clear();
    int code = reportOutcome(f.console, updater::run(f.env, settings));
    if (exitCode) *exitCode = code;
    return f.console.out;
  }
  [[nodiscard]] std::size_t createdMatching(std::string_view text) const {
    std::size_t n = 0;
    for (const auto& p : f.fs.created()) n += p.find(text) != std::string::npos;
    return n;
  }
};

std::string failed(const std::string& msg) {
  return "Update failed: " + msg + "\nPress Enter to exit...";
}
const std::string kDone = "<dialog>Update done ✓\n";

TEST(LocalSetups, GameAndWorkFolderOnDifferentFileSystems) {
  NEED_OTHER_FILE_SYSTEM();
  enum class Layout { workElsewhere, gameElsewhere, dataFolderLinked };
  struct Case {
    const char* name;
    Layout layout;
    bool foreseen;  // else every path seems to lie on one volume, and the rename meets the truth
  };
  const Case cases[] = {
      {"temporary folder on a tmpfs, game on disk", Layout::workElsewhere, true},
      {"game on a tmpfs, temporary folder on disk", Layout::gameElsewhere, true},
      {"a data folder that is a link to a tmpfs", Layout::dataFolderLinked, true},
      {"temporary folder on a tmpfs, not foreseen", Layout::workElsewhere, false},
      {"linked data folder, not foreseen", Layout::dataFolderLinked, false},
  };
  const std::string big(200 << 10, 'b');
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Machine m(c.layout == Layout::gameElsewhere, c.layout == Layout::workElsewhere);
    m.f.fs.oneVolume = !c.foreseen;
    if (c.layout == Layout::dataFolderLinked) {
      fs::create_directories(m.other->path / "data");
      fs::create_directory_symlink(m.other->path / "data", m.game / "data");
    }
    test::writeFile(m.game / "a.pak", "old a");
    test::writeFile(m.game / "data/b.pak", "old b");
    for (int version = 1; version <= 2; ++version) {
      SCOPED_TRACE(version);
      std::string v = std::to_string(version);
      m.f.release.publish(m.f.release.manifest({{"a.pak", "new a " + v},
                                                {"data/b.pak", "new b, longer " + v},
                                                {"data/sub/c.pak", big + v, 64 << 10},
                                                {"run.sh", "#!/bin/sh\n" + v, 4, "", "0755"}},
                                               v));
      std::string out = m.run();
      EXPECT_TRUE(out.ends_with("update: a.pak\nupdate: data/b.pak\nupdate: data/sub/c.pak\nupdate: run.sh\n" + kDone))
          << out;
      EXPECT_EQ(test::readFile(m.game / "a.pak"), "new a " + v);
      EXPECT_EQ(test::readFile(m.game / "data/b.pak"), "new b, longer " + v);
      EXPECT_EQ(test::readFile(m.game / "data/sub/c.pak"), big + v);
      EXPECT_EQ(modeOf(m.game / "run.sh"), 0755 & ~processUmask());
      // Nothing else in the game folder (its linked data folder included), nothing left in staging.
      EXPECT_EQ(filesBelow(m.game), (std::set<std::string>{"a.pak", "data/b.pak", "data/sub/c.pak", "run.sh"}));
      EXPECT_TRUE(fs::is_empty(m.f.env.stagingDir));
    }
    // Foreseen, each file is built on its destination's volume and no copy is made. Met only at the
    // rename, each file whose folder lies on the other volume is copied once, beside it.
    std::size_t crossing = 2 * (c.layout == Layout::dataFolderLinked ? 2 : 4);
    EXPECT_EQ(m.createdMatching(".tmp"), c.foreseen ? 0u : crossing);
    if (c.layout == Layout::dataFolderLinked) {
      EXPECT_TRUE(fs::is_symlink(m.game / "data"));
    }
  }
}

TEST(LocalSetups, RenameThatFailsAfterTheCrossVolumeCopyKeepsTheOldFile) {
  NEED_OTHER_FILE_SYSTEM();
  Machine m(false, true);
  m.f.fs.oneVolume = true;  // met at the rename
  test::writeFile(m.game / "a.pak", "old a");
  m.f.release.publish(m.f.release.manifest({{"a.pak", "new a"}}));
  // The copy beside the live file is made; its rename over the live file is refused.
  m.f.fs.failNext(test::Op::rename, 1, Error{"rename x a.pak: Access is denied."}, ".tmp a.pak");
  std::string out = m.run();
  EXPECT_TRUE(out.ends_with("update: a.pak\n" + failed("rename x a.pak: Access is denied."))) << out;
  EXPECT_EQ(m.createdMatching(".tmp"), 1u);
  EXPECT_EQ(test::readFile(m.game / "a.pak"), "old a");
  EXPECT_EQ(filesBelow(m.game), (std::set<std::string>{"a.pak"}));
  EXPECT_TRUE(fs::is_empty(m.f.env.stagingDir));
  // The next run puts it in place.
  EXPECT_TRUE(m.run().ends_with("update: a.pak\n" + kDone));
  EXPECT_EQ(test::readFile(m.game / "a.pak"), "new a");
}

TEST(LocalSetups, AnotherVolumeMetAtTheRenameIsRememberedForTheFolder) {
  NEED_OTHER_FILE_SYSTEM();
  Machine m(false, true);
  m.f.fs.oneVolume = true;
  std::vector<FileSpec> files;
  for (int i = 0; i < 600; ++i) files.push_back({"data/f" + std::to_string(i), "content " + std::to_string(i), 64});
  m.f.release.publish(m.f.release.manifest(files));
  ASSERT_TRUE(m.run().ends_with(kDone));
  for (const auto& spec : files) ASSERT_EQ(test::readFile(m.game / spec.path), spec.content);
  // The first batch (256 files) met the other volume at its renames and was copied, and so were the
  // files of the second that were staged while the first was put in place; the third batch was
  // staged only after that, so beside its live files at once. Each file took one temporary name.
  EXPECT_GE(m.createdMatching(".tmp"), 256u);
  EXPECT_LE(m.createdMatching(".tmp"), 512u);
  EXPECT_EQ(m.createdMatching("data/.norv-"), 600u);
  EXPECT_EQ(filesBelow(m.game).size(), 600u);
}

TEST(LocalSetups, SelfUpdateAcrossFileSystemsKeepsOnlyTheReadWriteExecuteBits) {
  NEED_OTHER_FILE_SYSTEM();
  struct Case {
    const char* name;
    bool exeElsewhere, workElsewhere, foreseen;
  };
  const Case cases[] = {
      {"executable on a tmpfs", true, false, true},
      {"temporary folder on a tmpfs", false, true, true},
      {"temporary folder on a tmpfs, not foreseen", false, true, false},
      {"same file system", false, false, true},
  };
  const std::string oldBuild = test::programBytes("old build"),
                    newBuild = test::programBytes("new build, rather longer");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Machine m(false, c.workElsewhere);
    m.f.fs.oneVolume = !c.foreseen;
    fs::path exe = (c.exeElsewhere ? m.other->path : m.disk.path) / "bin" / "norv-updater";
    test::writeFile(exe, oldBuild);
    // setuid, setgid and sticky are never carried over to a downloaded build.
    ASSERT_EQ(::chmod(exe.c_str(), 07755), 0);
    m.f.env.selfExecutable = exe.string();
    m.f.release.publish(
        m.f.release.manifest({{"norv-updater", newBuild, 8}}, "2.0.0", "norv-updater", test::sha256Of(newBuild)),
        "2.0.0");
    std::string out = m.run();
    EXPECT_TRUE(out.ends_with("Self-swap scheduled. Exiting to allow replacement...\n" + kDone)) << out;
    EXPECT_EQ(test::readFile(exe), newBuild);
    EXPECT_EQ(modeOf(exe), 0755u);
    EXPECT_EQ(filesBelow(exe.parent_path()), (std::set<std::string>{"norv-updater"}));
    EXPECT_EQ(m.createdMatching(".tmp"), c.foreseen ? 0u : 1u);
  }
}

TEST(LocalSetups, NewExecutableBuiltBesideTheRunningOneGoesAwayOnFailure) {
  NEED_OTHER_FILE_SYSTEM();
  Machine m(false, true);
  fs::path exe = m.disk.path / "bin" / "norv-updater";
  test::writeFile(exe, "old build");
  m.f.env.selfExecutable = exe.string();
  const std::string newBuild = "new build";
  // The entry builds, but the record names another digest: the check after the build fails.
  m.f.release.publish(m.f.release.manifest({{"norv-updater", newBuild}}, "2.0.0", "norv-updater", std::string(64, 'a')),
                      "2.0.0");
  std::string out = m.run();
  EXPECT_TRUE(out.ends_with(failed("self-update: self new exe hash mismatch: got " + test::sha256Of(newBuild) +
                                   " want " + std::string(64, 'a'))))
      << out;
  EXPECT_EQ(test::readFile(exe), "old build");
  EXPECT_EQ(filesBelow(exe.parent_path()), (std::set<std::string>{"norv-updater"}));
}

TEST(LocalSetups, ReleaseModesGiveThePermissionBitsOnly) {
  Machine m;
  const mode_t mask = processUmask();
  struct Case {
    std::string path, mode;
    unsigned expected;  // before the umask
  };
  const unsigned plain = 0666;  // what a new file gets without a mode
  const Case cases[] = {
      {"game.sh", "0755", 0755},     {"tool", "755", 0755},    {"secret.cfg", "0600", 0600},
      {"suid", "4755", 0755},        {"sticky", "1777", 0777}, {"none", "", plain},
      {"words", "rwxr-xr-x", plain}, {"eight", "0855", plain}, {"long", "00755", plain},
  };
  std::vector<FileSpec> files;
  for (const auto& c : cases) files.push_back({c.path, "v1 " + c.path, 4, "", c.mode});
  m.f.release.publish(m.f.release.manifest(files));
  ASSERT_TRUE(m.run().ends_with(kDone));
  for (const auto& c : cases) EXPECT_EQ(modeOf(m.game / c.path), c.expected & ~mask) << c.path << " " << c.mode;
  // An update keeps a launcher executable (it used to come back 0644).
  for (auto& f : files) f.content = "v2 " + f.path;
  m.f.release.publish(m.f.release.manifest(files, "2.0.0"), "2.0.0");
  ASSERT_TRUE(m.run().ends_with(kDone));
  EXPECT_EQ(test::readFile(m.game / "game.sh"), "v2 game.sh");
  EXPECT_EQ(modeOf(m.game / "game.sh"), 0755 & ~mask);
}

TEST(LocalSetups, StagingNamesNeverBlockAFile) {
  Machine m;
  // A file and a folder whose name is that file's name with ".part", in either order, installed and
  // then updated; names of 251 to 255 bytes; a path a few bytes short of the system's limit.
  const std::string name251(251, 'n'), name255(255, 'm');
  std::string deep;
  while (deep.size() + 201 < 4000) deep += std::string(200, 'd') + "/";
  deep += "leaf.pak";
  for (const auto& order :
       {std::vector<std::string>{"save", "save.part/x"}, std::vector<std::string>{"save.part/x", "save"}}) {
    SCOPED_TRACE(order[0]);
    fs::remove_all(m.game);
    fs::create_directories(m.game);
    for (int version = 1; version <= 2; ++version) {
      std::string v = std::to_string(version);
      std::vector<FileSpec> files;
      for (const auto& p : order) files.push_back({p, p + " " + v});
      files.push_back({name251, "251 " + v});
      files.push_back({"dir/" + name255, "255 " + v});
      files.push_back({deep, "deep " + v});
      m.f.release.publish(m.f.release.manifest(files, v), v);
      std::string out = m.run();
      ASSERT_TRUE(out.ends_with(kDone)) << out;
      for (const auto& spec : files) EXPECT_EQ(test::readFile(m.game / spec.path), spec.content) << spec.path.size();
    }
  }
}

// Counts the threads a run starts, refuses the one with the given number, and knows how many of
// those it started are still running.
struct ThreadLedger {
  std::atomic<int> starts{0};
  std::atomic<int> running{0};
  int refuseAt = 0;  // 1-based; 0: none

  ThreadStarter starter() {
    return [this](std::function<void()> fn) -> Result<std::jthread> {
      if (++starts == refuseAt) return fail("cannot start a thread: Resource temporarily unavailable");
      ++running;
      return systemThreadStarter()([this, fn = std::move(fn)] {
        fn();
        --running;
      });
    };
  }
};

TEST(LocalSetups, RefusedThreadEndsTheRunAsAFailureWithNoWorkerLeft) {
  // Every place that starts a thread: the hashing helpers of the check (two files or more, two cores
  // or more), the six prefetch workers, the assembly's hashing helper (a block of 64 KiB or more);
  // and, in a self-update, its prefetch and assembly.
  const std::string big(300 << 10, 'x');
  struct Case {
    const char* name;
    bool selfUpdate;
    int atLeast;  // starts of a run that is not refused
  };
  const Case cases[] = {{"game data", false, 7}, {"self-update", true, 7}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int total = 0;
    bool inGameData = false;
    for (int refuse = 0; refuse == 0 || refuse <= total; ++refuse) {
      SCOPED_TRACE(refuse);
      Machine m;
      ThreadLedger ledger;
      ledger.refuseAt = refuse;
      m.f.env.startThread = ledger.starter();
      test::writeFile(m.game / "a.pak", "stale");
      std::vector<FileSpec> files = {{"a.pak", "aaaa"}, {"b.pak", big, 128 << 10}, {"c.pak", "cccc"}};
      std::string self;
      if (c.selfUpdate) {
        fs::path exe = m.disk.path / "norv-updater";
        test::writeFile(exe, "old build");
        m.f.env.selfExecutable = exe.string();
        files.push_back({"norv-updater", test::programBytes(big + "new"), 128 << 10});
        self = test::sha256Of(test::programBytes(big + "new"));
      }
      m.f.release.publish(m.f.release.manifest(files, "1.0.0", c.selfUpdate ? "norv-updater" : "", self));
      int code = -1;
      std::string out = m.run(&code);
      EXPECT_EQ(ledger.running.load(), 0);
      if (refuse == 0) {
        total = ledger.starts.load();
        EXPECT_GE(total, c.atLeast);
        EXPECT_TRUE(out.ends_with(kDone)) << out;
        continue;
      }
      // A self-update's threads start before the game data's: its new build is made first.
      const std::string refused = "cannot start a thread: Resource temporarily unavailable";
      const bool inSelfUpdate = out.ends_with(failed("self-update: " + refused));
      EXPECT_TRUE(inSelfUpdate || out.ends_with(failed(refused))) << out;
      if (!c.selfUpdate || refuse == total) {
        EXPECT_FALSE(inSelfUpdate) << out;
      }
      if (c.selfUpdate && refuse == 1) {
        EXPECT_TRUE(inSelfUpdate) << out;
      }
      if (!inSelfUpdate) inGameData = true;
      EXPECT_FALSE(inSelfUpdate && inGameData) << "a self-update thread after the game data's: " << out;
      EXPECT_EQ(code, 1);
      EXPECT_EQ(m.f.console.waits, 1);
      EXPECT_TRUE(fs::is_empty(m.f.env.stagingDir));
    }
  }
}

TEST(LocalSetups, ManySmallFilesFlushInBatchesAndAMissingChunkIsQueriedOnce) {
  Machine m;
  const int n = 300;  // two batches of at most 256
  std::vector<FileSpec> files;
  for (int i = 0; i < n; ++i) {
    std::string content(1024, static_cast<char>('a' + i % 26));
    std::memcpy(content.data(), &i, sizeof i);
    files.push_back({"d" + std::to_string(i % 3) + "/f" + std::to_string(i) + ".dat", content, 1024});
  }
  m.f.release.publish(m.f.release.manifest(files));
  std::atomic<int> threads{0};
  m.f.env.startThread = [&](std::function<void()> fn) {
    ++threads;
    return systemThreadStarter()(std::move(fn));
  };
  ASSERT_TRUE(m.run().ends_with(kDone));
  for (const auto& spec : files) ASSERT_EQ(test::readFile(m.game / spec.path), spec.content) << spec.path;
  EXPECT_EQ(m.f.fs.calls(test::Op::sync), 2);
  // One status query per missing chunk (collecting them), plus a few per folder; none per file.
  EXPECT_LE(m.f.fs.calls(test::Op::stat), n + 20);
  // The check's helpers, the prefetch workers and the rebuild's workers; no thread per rebuilt file.
  EXPECT_LE(threads.load(), static_cast<int>(coreCount() + 6 + coreCount()));
  EXPECT_TRUE(fs::is_empty(m.f.env.stagingDir));
}

TEST(LocalSetups, FailureInABatchReplacesTheFilesBeforeItOnly) {
  struct Case {
    const char* name;
    int failing;  // index of the file that fails
    bool atRename;
    bool atFlush;
  };
  const Case cases[] = {
      {"digest of a file in the second batch", 280, false, false},
      {"rename of a file in the middle of a batch", 100, true, false},
      {"flush of the second batch", 256, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Machine m;
    std::vector<FileSpec> files;
    for (int i = 0; i < 300; ++i) {
      std::string p = "f" + std::to_string(i) + ".dat";
      test::writeFile(m.game / p, "old");
      files.push_back({p, "new " + std::to_string(i), 64});
    }
    if (!c.atRename && !c.atFlush) files[c.failing].sha256Override = std::string(64, 'f');
    m.f.release.publish(m.f.release.manifest(files));
    if (c.atRename) {
      m.f.fs.failNext(test::Op::rename, 1, Error{"rename: Access is denied."},
                      " f" + std::to_string(c.failing) + ".dat");
    }
    if (c.atFlush) {
      // The second batch begins with the file at 256: its flush fails.
      m.f.fs.failNext(
          test::Op::sync, 1, Error{"sync: Input/output error"},
          fs::path(install::stagingPath(m.f.env, "f" + std::to_string(c.failing) + ".dat")).filename().string());
    }
    std::string out = m.run();
    EXPECT_NE(out.find("Update failed: "), std::string::npos) << out;
    for (int i = 0; i < 300; ++i) {
      std::string p = "f" + std::to_string(i) + ".dat";
      EXPECT_EQ(test::readFile(m.game / p), i < c.failing ? "new " + std::to_string(i) : std::string("old")) << p;
    }
    EXPECT_EQ(filesBelow(m.game).size(), 300u);
    EXPECT_TRUE(fs::is_empty(m.f.env.stagingDir));
  }
}

}  // namespace
}  // namespace norv::updater
