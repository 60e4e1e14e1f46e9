// The record of what was verified: what a run takes as current without reading it, and when it reads
// everything anyway. Whole runs in-process against a loopback server, with the real file system in
// temporary folders; what a run reads is what it opens through the file system it is given.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fcntl.h>

#include <functional>
#include <mutex>
#include <set>
#include <thread>

#include "fixture_env.h"
#include "updater/check.h"
#include "updater/run.h"
#include "updater/run_lock.h"
#include "updater/verified_files.h"

namespace norv::updater {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::FileSpec;
using Paths = std::set<std::string>;

const std::string kDone = "<dialog>Update done ✓\n";
const std::string kNothingToDo = "Already up to date (game data).\n" + kDone;

// Sets a file's modification time (nanoseconds since 1970), leaving its access time.
void setModified(const fs::path& p, std::int64_t ns) {
  const timespec times[2] = {{0, UTIME_OMIT},
                             {static_cast<time_t>(ns / 1'000'000'000), static_cast<long>(ns % 1'000'000'000)}};
  ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, 0), 0) << p;
}
std::int64_t modifiedOf(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
}

struct VerifiedFilesTest : ::testing::Test {
  test::FixtureEnv f;
  test::TempDir game;
  test::CwdGuard cwd{game.path};
  Settings settings{f.server.url(), test::kTestPublicKey, "0.0.0"};
  const std::vector<FileSpec> files = {{"a.pak", std::string(20000, 'a'), 4096},
                                       {"data/b.pak", "bbbbbbbb"},
                                       {"data/deep/c.txt", "cccc"},
                                       {"bin/start.sh", "#!/bin/sh\n", 4, "", "0755"}};
  const Paths all = {"a.pak", "data/b.pak", "data/deep/c.txt", "bin/start.sh"};

  std::mutex mutex;
  Paths opened;  // the game files this run opened for reading
  // Called before a game file is opened, from the hashing threads.
  std::function<void(const std::string&)> onOpen;

  VerifiedFilesTest() {
    f.fs.before = [this](test::Op op, const std::string& p) {
      // The work folder's paths are absolute; a file that is not there is not read.
      if (op != test::Op::open || p.starts_with("/") || !fs::exists(p)) return;
      if (onOpen) onOpen(p);
      std::lock_guard lock(mutex);
      opened.insert(p);
    };
    // A rename in a later tick of the file system's clock than the file's last write, as a write and
    // the flush before its rename take on a disk: otherwise both times may be one reading, and the
    // record does not take the file (the next run reads it, as it must).
    f.fs.beforeRename = [](const std::string&, const std::string& to) {
      if (!to.starts_with("/")) std::this_thread::sleep_for(10ms);
    };
  }

  std::string runOnce(int* exitCode = nullptr) {
    f.console.out.clear();
    {
      std::lock_guard lock(mutex);
      opened.clear();
    }
    int code = reportOutcome(f.console, run(f.env, settings));
    if (exitCode) *exitCode = code;
    const auto at = f.console.out.find("Remote game version: ");
    return at == std::string::npos ? f.console.out : f.console.out.substr(f.console.out.find('\n', at) + 1);
  }
  Paths openedNow() {
    std::lock_guard lock(mutex);
    return opened;
  }
  // Installs the release and checks that the run after it reads nothing.
  void install(const std::string& version = "1.0.0") {
    f.release.publish(f.release.manifest(files, version), version);
    ASSERT_TRUE(runOnce().ends_with(kDone));
    ASSERT_EQ(runOnce(), kNothingToDo);
    ASSERT_EQ(openedNow(), Paths{});
  }
  fs::path recordPath() const {
    for (const auto& e : fs::directory_iterator(fs::path(f.env.workRoot) / "state"))
      if (e.path().extension() == ".verified") return e.path();
    return {};
  }
};

// After an install, a run with nothing to do takes every file (and a dropped file the player kept
// and changed) from the record, and so does a check; a file hashed by a run is taken too.
TEST_F(VerifiedFilesTest, NothingToDoAfterAnUpdateReadsNoGameFile) {
  test::writeFile("notes.txt", "the player's own notes");  // a dropped path the player wrote to
  setModified("notes.txt", modifiedOf("notes.txt") - 3'600'000'000'000);
  f.release.publish(
      test::ReleaseFixture::withRemoved(f.release.manifest(files), {{"notes.txt", {test::sha256Of("notes")}}}));
  ASSERT_TRUE(runOnce().ends_with(kDone));
  EXPECT_EQ(openedNow(), Paths{"notes.txt"});
  EXPECT_EQ(runOnce(), kNothingToDo);
  EXPECT_EQ(openedNow(), Paths{});

  CheckReport report;
  settings.check = &report;
  int code = -1;
  EXPECT_EQ(runOnce(&code), "Already up to date.\n" + kDone);
  EXPECT_EQ(code, kExitUpToDate);
  EXPECT_EQ(openedNow(), Paths{});
  settings.check = nullptr;

  // A file another program rewrote with the release's content is hashed once, then trusted.
  test::writeFile("data/b.pak", "bbbbbbbb");
  setModified("data/b.pak", modifiedOf("data/b.pak") - 3'600'000'000'000);
  EXPECT_EQ(runOnce(), kNothingToDo);
  EXPECT_EQ(openedNow(), Paths{"data/b.pak"});
  EXPECT_EQ(runOnce(), kNothingToDo);
  EXPECT_EQ(openedNow(), Paths{});
}

// A file changed behind the record's back in each way the record watches is read, and mended where
// its content or its bits are no longer the release's; the others are still taken from the record.
TEST_F(VerifiedFilesTest, AFileChangedBehindTheRecordsBackIsReadAndMended) {
  struct Case {
    std::string name;
    std::string path;
    std::function<void(VerifiedFilesTest&)> change;
    std::string expected;  // the run's lines
  };
  const std::string update = "update: data/b.pak\n" + kDone;  // from the chunk cache
  const std::vector<Case> cases = {
      {"size, its time put back", "data/b.pak",
       [](VerifiedFilesTest&) {
         const auto t = modifiedOf("data/b.pak");
         test::writeFile("data/b.pak", "bbbbbbbbX");
         setModified("data/b.pak", t);
       },
       update},
      {"bytes of the same size, its time put back", "data/b.pak",
       [](VerifiedFilesTest&) {
         const auto t = modifiedOf("data/b.pak");
         test::writeFile("data/b.pak", "bbbbXbbb");
         setModified("data/b.pak", t);
       },
       update},
      {"another file of the same size and time put in its place", "data/b.pak",
       [](VerifiedFilesTest&) {
         const auto t = modifiedOf("data/b.pak");
         test::writeFile("data/other", "bbbbXbbb");
         setModified("data/other", t);
         fs::rename("data/other", "data/b.pak");
       },
       update},
      {"its permission bits", "bin/start.sh",
       [](VerifiedFilesTest&) { fs::permissions("bin/start.sh", fs::perms(0644)); },
       "permissions: bin/start.sh (0755)\n" + kNothingToDo},
      // Hashed while its time was the game folder's clock at the run's start (the same tick): the
      // record does not take it, as a write in that tick after the hash would leave it as it is.
      {"its time the clock's at the start of a run that hashed it", "data/deep/c.txt",
       [](VerifiedFilesTest& t) {
         fs::permissions("data/deep/c.txt", fs::perms(0600));  // read again by the next run
         t.onOpen = [](const std::string& p) {
           if (p == "data/deep/c.txt") setModified(p, modifiedOf(kGameFolderLockName));
         };
         EXPECT_EQ(t.runOnce(), "permissions: data/deep/c.txt (0644)\n" + kNothingToDo);
         t.onOpen = nullptr;
       },
       kNothingToDo},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    install();
    c.change(*this);
    EXPECT_EQ(runOnce(), c.expected);
    EXPECT_EQ(openedNow(), Paths{c.path});
    for (const auto& spec : files) EXPECT_EQ(test::readFile(spec.path), spec.content) << spec.path;
    EXPECT_EQ(runOnce(), kNothingToDo);
    EXPECT_EQ(openedNow(), Paths{});
    fs::remove_all(game.path / "data");  // the next case installs afresh
  }
}

// What makes the next run read every file, and still succeed: a record it cannot believe, or one
// of another release or another build, or one made by a clock later than the folder's is now.
TEST_F(VerifiedFilesTest, ARecordThatCannotBeBelievedMeansEveryFileIsRead) {
  struct Case {
    std::string name;
    std::function<void(VerifiedFilesTest&)> change;
    // A run whose clock stands before its files' times records none of them: the next reads them.
    bool readAgain = false;
  };
  const std::vector<Case> cases = {
      {"another release of the same files",
       [](VerifiedFilesTest& t) { t.f.release.publish(t.f.release.manifest(t.files, "1.0.1"), "1.0.1"); }},
      {"another build of the updater", [](VerifiedFilesTest& t) { t.settings.updaterVersion = "0.0.1"; }},
      {"a damaged byte",
       [](VerifiedFilesTest& t) {
         std::string bytes = test::readFile(t.recordPath());
         bytes[bytes.size() / 2] ^= 1;
         test::writeFile(t.recordPath(), bytes);
       }},
      {"cut short", [](VerifiedFilesTest& t) { fs::resize_file(t.recordPath(), fs::file_size(t.recordPath()) - 1); }},
      {"empty", [](VerifiedFilesTest& t) { fs::resize_file(t.recordPath(), 0); }},
      {"a clock set back",
       [](VerifiedFilesTest& t) {
         // Once this run holds the folder's lock (its first read in the work folder), the lock
         // file's time stands an hour before the record's.
         t.f.fs.before = [&t, was = t.f.fs.before](test::Op op, const std::string& p) {
           if (op == test::Op::open && p.starts_with(t.f.env.workRoot))
             setModified(kGameFolderLockName, modifiedOf(t.recordPath()) - 3'600'000'000'000);
           was(op, p);
         };
       },
       true},
  };
  const auto hook = f.fs.before;
  std::string version = "1.0.0";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    f.fs.before = hook;
    install(version);
    c.change(*this);
    EXPECT_EQ(runOnce(), kNothingToDo);
    EXPECT_EQ(openedNow(), all);
    f.fs.before = hook;
    EXPECT_EQ(runOnce(), kNothingToDo);
    EXPECT_EQ(openedNow(), c.readAgain ? all : Paths{});
    if (c.name.starts_with("another release")) version = "1.0.1";
  }
}

// A run stopped after it began to write leaves no record: the next run reads every file.
TEST_F(VerifiedFilesTest, AnInterruptedRunMakesTheNextOneReadEverything) {
  install();
  test::writeFile("data/b.pak", "damaged!");
  f.fs.failNext(test::Op::rename, 1, Error{"rename: no space left"}, "data/b.pak");
  int code = 0;
  (void)runOnce(&code);
  EXPECT_NE(code, 0);
  EXPECT_TRUE(recordPath().empty());
  EXPECT_TRUE(runOnce().ends_with("update: data/b.pak\n" + kDone));
  EXPECT_EQ(openedNow(), all);
  EXPECT_EQ(runOnce(), kNothingToDo);
  EXPECT_EQ(openedNow(), Paths{});
}

// --verify reads every file whatever the record says, mends what differs, and leaves a record the
// next run uses.
TEST_F(VerifiedFilesTest, TheFullCheckReadsEveryFileAndMends) {
  install();
  test::writeFile("data/deep/c.txt", "CCCC");
  settings.verifyAll = true;
  EXPECT_EQ(runOnce(), "update: data/deep/c.txt\n" + kDone);
  EXPECT_EQ(openedNow(), all);
  EXPECT_EQ(test::readFile("data/deep/c.txt"), "cccc");
  EXPECT_EQ(runOnce(), kNothingToDo);
  EXPECT_EQ(openedNow(), all);
  settings.verifyAll = false;
  EXPECT_EQ(runOnce(), kNothingToDo);
  EXPECT_EQ(openedNow(), Paths{});
}

// The record compares every part of a status it keeps: a status that differs in any one of them is
// not vouched for.
TEST(VerifiedFilesEntryTest, EveryFieldOfTheStatusCounts) {
  const platform::FileStatus seen{
      .size = 100, .modified = 5000, .changed = 6000, .volume = 7, .index = 42, .mode = 0644, .regular = true};
  const VerifiedFiles::Entry entry{100, 5000, 6000, 42, 0644, true};
  EXPECT_TRUE(VerifiedFiles::matches(entry, 7, seen));
  const std::vector<std::pair<std::string, std::function<void(platform::FileStatus&)>>> changes = {
      {"size", [](auto& s) { ++s.size; }},
      {"modified", [](auto& s) { ++s.modified; }},
      {"changed", [](auto& s) { ++s.changed; }},
      {"volume", [](auto& s) { ++s.volume; }},
      {"index", [](auto& s) { ++s.index; }},
      {"mode", [](auto& s) { s.mode = 0755; }},
      {"not a file", [](auto& s) { s.regular = false; }},
  };
  for (const auto& [name, change] : changes) {
    platform::FileStatus now = seen;
    change(now);
    EXPECT_FALSE(VerifiedFiles::matches(entry, 7, now)) << name;
  }
  EXPECT_FALSE(VerifiedFiles::matches({100, 5000, 6000, 42, 0644, false}, 7, seen)) << "no entry";
}

}  // namespace
}  // namespace norv::updater
