// The game's files under Wine: installs and updates (nested, non-ASCII and long paths, packs, a cold
// cache), removals, a live file another program holds, a second drive, a linked data folder and
// special files at game paths.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>

#include <future>
#include <regex>
#include <thread>
#include <tuple>

#include "base/crypto.h"
#include "private_mount.h"
#include "wine_fixture.h"

namespace norv::test {
namespace {

using namespace std::chrono_literals;

TEST_F(WineE2eTest, FreshInstallWithNestedAndNonAsciiNamesThenNothingToDo) {
  std::string big(300 << 10, '\0');
  std::mt19937 rng(11);
  for (char& c : big) c = static_cast<char>(rng());
  const std::string nonAscii = "docs/Übersicht ñandú 説明.txt";
  release->publish(release->manifest({{"data/maps/level.pak", big, 128 << 10},
                                      {nonAscii, "grüße ✓", 6},
                                      {"readme.txt", "hello", 8},
                                      {"empty.bin", ""}},
                                     "1.0.0"));
  auto r = run();
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out, header() + "Using manifest: manifest-1.0.0.json\nRemote game version: 1.0.0\nPrefetch chunks: 6\n" +
                       downloadedLine(big.size() + std::string("grüße ✓hello").size(), 6) +
                       "update: data/maps/level.pak\nupdate: " + nonAscii +
                       "\nupdate: readme.txt\nupdate: empty.bin\nUpdate done ✓\n");
  EXPECT_EQ(readFile(game / "data/maps/level.pak"), big);
  EXPECT_EQ(readFile(game / nonAscii), "grüße ✓");
  EXPECT_EQ(readFile(game / "readme.txt"), "hello");
  ASSERT_TRUE(fs::exists(game / "empty.bin"));
  EXPECT_EQ(fs::file_size(game / "empty.bin"), 0u);
  EXPECT_TRUE(fs::is_directory(unixPath(workRoot + "\\cache\\chunks")));

  server->resetCounters();
  r = run();
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(r.out, header() +
                       "Using manifest: manifest-1.0.0.json\nRemote game version: 1.0.0\n"
                       "Already up to date (game data).\nUpdate done ✓\n");
  EXPECT_EQ(server->requestLog(),
            (std::vector<std::string>{"/index.json", "/manifest-1.0.0.json", "/manifest-1.0.0.sig"}));
}

// The record of what was verified under Windows, whose file status is the file index, the volume's
// serial number and the change time: a file put in another's place with its size and time is read
// and mended; bytes that change under an unchanged status (a write into a dirty page of a shared
// mapping, which the system does not stamp) are taken as current, and --verify mends them.
TEST_F(WineE2eTest, TheRecordOfWhatWasVerifiedAndTheFullCheck) {
  const std::string content(8192, 'r');
  release->publish(release->manifest({{"data/rot.pak", content, 4096}, {"data/swap.pak", "ssssssss", 4}}, "1.0.0"));
  ASSERT_EQ(run().exitCode, 0);
  const std::string upToDate = "Already up to date (game data).\nUpdate done ✓\n";
  auto r = run();
  ASSERT_TRUE(r.out.ends_with(upToDate)) << r.out;

  const fs::path swap = game / "data/swap.pak";
  writeFile(game / "data/other", "sXssssss");
  fs::last_write_time(game / "data/other", fs::last_write_time(swap));
  fs::rename(game / "data/other", swap);
  r = run();
  EXPECT_TRUE(r.out.ends_with("update: data/swap.pak\nUpdate done ✓\n")) << r.out;
  EXPECT_EQ(readFile(swap), "ssssssss");

  const fs::path rot = game / "data/rot.pak";
  const int fd = ::open(rot.c_str(), O_RDWR);
  ASSERT_GE(fd, 0);
  auto* bytes = static_cast<char*>(::mmap(nullptr, content.size(), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0));
  ASSERT_NE(bytes, MAP_FAILED);
  auto status = [&] {
    struct stat st {};
    EXPECT_EQ(::fstat(fd, &st), 0);
    return std::tuple(st.st_size, st.st_mtim.tv_sec, st.st_mtim.tv_nsec, st.st_ctim.tv_sec, st.st_ctim.tv_nsec);
  };
  // The page is written out now and then (a sync on the machine, the journal's commit): the write
  // after it is stamped, and the run reads the file. A few tries find a quiet moment.
  bool unseen = false;
  for (int attempt = 0; attempt < 5 && !unseen; ++attempt) {
    bytes[100] = 'r';  // the release's byte: the page is dirty, and the file's times are those of this write
    std::this_thread::sleep_for(std::chrono::milliseconds(20));  // the next run starts a tick later
    r = run();
    ASSERT_TRUE(r.out.ends_with(upToDate)) << r.out;  // read and recorded with its new times
    const auto recorded = status();
    bytes[100] = 'X';
    unseen = status() == recorded;
  }
  if (!unseen) GTEST_SKIP() << "every change was stamped: the page was written out before it";
  r = run();
  EXPECT_TRUE(r.out.ends_with(upToDate)) << r.out;
  EXPECT_EQ(readFile(rot)[100], 'X');
  r = runToEnd(underWine(kUpdater, {"--verify"}), game, tmp->path, "", true);
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_TRUE(r.out.ends_with("update: data/rot.pak\nUpdate done ✓\n")) << r.out;
  EXPECT_EQ(readFile(rot), content);
  ::munmap(bytes, content.size());
  ::close(fd);
}

TEST_F(WineE2eTest, GamePathOfMoreThan300CharactersInstallsAndUpdates) {
  // Loose asset folders nest deep: the staging path adds the work root to the game path's length.
  std::string deep;
  for (int i = 0; i < 8; ++i) deep += std::string(36, static_cast<char>('a' + i)) + "/";
  deep += "level-" + std::string(30, 'x') + ".pak";
  ASSERT_GT(deep.size(), 300u);
  for (const auto& [version, content] : {std::pair{"1.0.0", "first content"}, std::pair{"1.1.0", "second content!!"}}) {
    SCOPED_TRACE(version);
    // One chunk of its own for the short file in each release.
    release->publish(release->manifest({{deep, content}, {"short.txt", version, 64}}, version), version);
    auto r = run();
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_EQ(r.out, header() + "Using manifest: manifest-" + version + ".json\nRemote game version: " + version +
                         "\nPrefetch chunks: " + std::to_string(release->chunkHashes({deep, content}).size() + 1) +
                         "\n" +
                         downloadedLine(std::string(content).size() + std::string(version).size(),
                                        release->chunkHashes({deep, content}).size() + 1) +
                         "update: " + deep + "\nupdate: short.txt\nUpdate done ✓\n");
    EXPECT_EQ(readFile(game / deep), content);
  }
  EXPECT_FALSE(fs::exists(unixPath(workRoot + "\\staging\\" + deep + ".part")));
}

// Files the release dropped go when their content is the one listed, a file the player changed and
// one of the player's own stay; one held by another program (that lets others read it) is waited for
// as a replacement is.
TEST_F(WineE2eTest, DroppedFilesAreRemovedAndAHeldOneIsWaitedFor) {
  writeFile(game / "old-notes.txt", "notes 1.0.0");
  writeFile(game / "data" / "old.pak", "pak 1.0.0");
  writeFile(game / "data" / "mine.txt", "the player's own");
  writeFile(game / "config.ini", "changed by the player");
  release->publish(ReleaseFixture::withRemoved(release->manifest({{"readme.txt", "readme"}}, "1.1.0"),
                                               {{"old-notes.txt", {sha256Of("notes 1.0.0")}},
                                                {"data/old.pak", {sha256Of("pak 1.0.0")}},
                                                {"config.ini", {sha256Of("config 1.0.0")}}}),
                   "1.1.0");
  Background holder(underWine(kHoldFile, {windowsPath(game / "data" / "old.pak"), "60000", "read"}));
  ASSERT_EQ(holder.readLine(), "held");
  const fs::path transcript = tmp->path / "stdout";
  fs::remove(transcript);
  auto running = std::async(std::launch::async, [&] { return run(); });
  for (int i = 0; i < 600 && readFile(transcript).find("remove: data/old.pak\n") == std::string::npos; ++i)
    std::this_thread::sleep_for(50ms);
  // A moment for the first attempts to meet the hold.
  std::this_thread::sleep_for(300ms);
  EXPECT_TRUE(holder.running());
  EXPECT_TRUE(fs::exists(game / "data" / "old.pak"));
  holder.sendLine();
  EXPECT_EQ(holder.readLine(), "released");
  const int holderExit = holder.wait();
  EXPECT_TRUE(holderExit == 0 || holderExit == 128 + SIGKILL) << holderExit;
  auto r = running.get();
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(r.out, header() +
                       "Using manifest: manifest-1.1.0.json\nRemote game version: 1.1.0\nPrefetch chunks: 2\n"
                       "Downloaded 6 B in 2 requests\nupdate: readme.txt\nremove: old-notes.txt\nremove: "
                       "data/old.pak\nUpdate done ✓\n");
  EXPECT_EQ(filesBelow(game), (std::set<std::string>{"config.ini", "data/mine.txt", "readme.txt"}));
}

// On Windows a name is one file whatever its letter case and trailing dots or spaces: a removal of
// such a spelling of a release file, or of the old spelling of a case-only rename, takes nothing,
// and the player keeps the one file, which is the release's.
TEST_F(WineE2eTest, NoSpellingOfAReleaseFileAndNoCaseRenameRemovesIt) {
  release->publish(
      release->manifest({{"docs/README.txt", "read me"}, {"data/main.pak", "main pak"}, {"notes.txt", "notes"}},
                        "1.0.0"),
      "1.0.0");
  ASSERT_EQ(run().exitCode, 0);
  const std::string readme = sha256Of("read me"), pak = sha256Of("main pak"), notes = sha256Of("notes");
  release->publish(
      ReleaseFixture::withRemoved(
          release->manifest({{"docs/readme.txt", "read me"}, {"data/main.pak", "main pak"}, {"notes.txt", "notes"}},
                            "1.1.0"),
          {{"docs/README.txt", {readme}},
           {"DATA/MAIN.PAK", {pak}},
           {"data//main.pak", {pak}},
           {"./notes.txt", {notes}},
           {"notes.txt.", {notes}},
           {"notes.txt ", {notes}}}),
      "1.1.0");
  for (int round = 0; round < 2; ++round) {
    auto r = run();
    EXPECT_EQ(r.exitCode, 0) << r.out;
    EXPECT_EQ(r.out, header() +
                         "Using manifest: manifest-1.1.0.json\nRemote game version: 1.1.0\nAlready up to "
                         "date (game data).\nUpdate done ✓\n");
    EXPECT_EQ(filesBelow(game), (std::set<std::string>{"data/main.pak", "docs/README.txt", "notes.txt"}));
  }
}

TEST_F(WineE2eTest, ColdCacheUpdateFindsTheUnchangedChunksInTheInstalledFiles) {
  // The temporary folder was cleaned between two releases (as Storage Sense does): the old copy of the
  // outdated file is cut the way the release was, and only the changed chunks are downloaded.
  const chunking::ChunkParams params{4 << 10, 16 << 10, 64 << 10};
  const std::string chunking = R"({"method": "norv-cdc-v1", "min": 4096, "avg": 16384, "max": 65536})";
  std::string v1(600 << 10, '\0');
  std::mt19937 rng(23);
  for (char& c : v1) c = static_cast<char>(rng());
  std::string v2 = v1.substr(0, 200000) + "inserted bytes" + v1.substr(200000);
  for (std::size_t i = 0; i < 5000; ++i) v2[450000 + i] = static_cast<char>(rng());
  release->publish(release->manifestCut({{"data/level.pak", v1}, {"readme.txt", "hello"}}, params, chunking, "1.0.0"),
                   "1.0.0");
  ASSERT_EQ(run().exitCode, 0);

  fs::remove_all(unixPath(workRoot + "\\cache"));
  release->publish(release->manifestCut({{"data/level.pak", v2}, {"readme.txt", "hello"}}, params, chunking, "2.0.0"),
                   "2.0.0");
  const auto needed = ReleaseFixture::cutChunks({v2}, params);
  const auto changed = chunksNotIn(needed, ReleaseFixture::cutChunks({v1}, params));
  ASSERT_LT(changed.size(), needed.size() / 2);
  server->resetCounters();
  auto r = run();
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(r.out, header() + "Using manifest: manifest-2.0.0.json\nRemote game version: 2.0.0\n" +
                       foundLocallyLine(chunksNotIn(needed, changed)) +
                       "Prefetch chunks: " + std::to_string(changed.size()) + "\n" + downloadedLine(changed) +
                       "update: data/level.pak\nUpdate done ✓\n");
  std::vector<std::string> chunkRequests;
  for (const auto& path : server->requestLog())
    if (path.starts_with("/chunks/")) chunkRequests.push_back(path.substr(path.rfind('/') + 1));
  std::sort(chunkRequests.begin(), chunkRequests.end());
  std::vector<std::string> expected;
  for (const auto& [name, size] : changed) expected.push_back(name);
  EXPECT_EQ(chunkRequests, expected);
  EXPECT_EQ(readFile(game / "data/level.pak"), v2);
  // Every chunk in the cache hashes to its name.
  for (const auto& e : fs::recursive_directory_iterator(unixPath(workRoot + "\\cache\\chunks")))
    if (e.is_regular_file()) {
      EXPECT_EQ(sha256Of(readFile(e.path())), e.path().filename().string()) << e.path();
    }
}

// Small files from packs: WinHTTP streams each pack to the cutting, a pack that is cut short or runs
// long falls back to its chunks, and the game is byte for byte what its chunks alone would make.
TEST_F(WineE2eTest, FreshInstallFromPacksAndAFallbackForPacksThatFail) {
  std::mt19937_64 rng(23);
  std::vector<FileSpec> files;
  for (int i = 0; i < 60; ++i) {
    std::string content(120, '\0');
    for (char& c : content) c = static_cast<char>(rng());
    files.push_back({"data/ü" + std::to_string(i) + ".lua", content, 40});
  }
  std::string big(3000, '\0');
  for (char& c : big) c = static_cast<char>(rng());
  files.push_back({"big.pak", big, 1000});
  std::vector<ServedPack> packs;
  release->publish(release->addPacks(release->manifest(files), 50, &packs, 64));
  ASSERT_EQ(packs.size(), 4u);  // 180 small chunks
  std::uint64_t packBytes = 0;
  for (const auto& p : packs) packBytes += p.body.size();
  std::string updates;
  for (const auto& f : files) updates += "update: " + f.path + "\n";

  auto r = run();
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(r.out, header() +
                       "Using manifest: manifest-1.0.0.json\nRemote game version: 1.0.0\nPrefetch chunks: 183\n" +
                       downloadedLine(packBytes + big.size(), 4 + 3) + updates + "Update done ✓\n");
  for (const auto& f : files) EXPECT_EQ(readFile(game / f.path), f.content) << f.path;
  std::set<std::string> chunkRequests;
  for (const auto& path : server->requestLog())
    if (path.starts_with("/chunks/")) chunkRequests.insert(path);
  std::set<std::string> expected;
  for (const auto& h : release->chunkHashes(files.back())) expected.insert(ReleaseFixture::chunkPath(h));
  EXPECT_EQ(chunkRequests, expected);

  // Again into an empty folder with no cache: one pack ends in its 11th chunk, one runs long.
  fs::remove_all(unixPath(workRoot));
  fs::remove_all(game);
  fs::create_directories(game);
  server->resetCounters();
  server->set(packs[1].path(), Route{.body = packs[1].body, .cutAfter = 10 * 40 + 7});
  server->setBody(packs[2].path(), packs[2].body + std::string(1000, 'x'));
  r = run();
  EXPECT_EQ(r.exitCode, 0) << r.out;
  const std::size_t alone = 3 + (packs[1].chunks.size() - 10) + packs[2].chunks.size();
  EXPECT_NE(r.out.find("Prefetch chunks: 183\nDownloaded "), std::string::npos) << r.out;
  EXPECT_NE(r.out.find(" in " + std::to_string(4 + alone) + " requests\n"), std::string::npos) << r.out;
  for (const auto& f : files) EXPECT_EQ(readFile(game / f.path), f.content) << f.path;
  chunkRequests.clear();
  for (const auto& path : server->requestLog())
    if (path.starts_with("/chunks/")) chunkRequests.insert(path);
  for (std::size_t i = 10; i < packs[1].chunks.size(); ++i)
    expected.insert(ReleaseFixture::chunkPath(packs[1].chunks[i]));
  for (const auto& h : packs[2].chunks) expected.insert(ReleaseFixture::chunkPath(h));
  EXPECT_EQ(chunkRequests, expected);
  EXPECT_EQ(chunkRequests.size(), alone);
}

TEST_F(WineE2eTest, LiveFileHeldByAnotherProgramIsReplacedOnceReleased) {
  const std::string content = "new content of the live file";
  struct Case {
    const char* name;
    std::string before;
  };
  // A file the run cannot read counts as outdated. So when the held file already holds the release's
  // content, the "update:" line shows that the hold met the run's check, and the replacement (a new
  // file at the path) that the run then waited the hold out.
  const Case cases[] = {
      {"outdated", "old content"},
      {"already current", content},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(unixPath(workRoot));
    fs::path live = game / "data" / "live.pak";
    writeFile(live, c.before);
    struct stat before {};
    ASSERT_EQ(::stat(live.c_str(), &before), 0);
    release->publish(release->manifest({{"data/live.pak", content, 8}}, "1.0.0"));
    // Held from before the run starts until it has checked the file and begun to replace it; the
    // time given is only an upper bound, the line sent ends the hold.
    Background holder(underWine(kHoldFile, {windowsPath(live), "60000"}));
    ASSERT_EQ(holder.readLine(), "held");
    const fs::path transcript = tmp->path / "stdout";
    fs::remove(transcript);
    auto running = std::async(std::launch::async, [&] { return run(); });
    for (int i = 0; i < 600 && readFile(transcript).find("update: data/live.pak\n") == std::string::npos; ++i) {
      std::this_thread::sleep_for(50ms);
    }
    // A moment for the first attempts to remove the file to meet the hold as well.
    std::this_thread::sleep_for(300ms);
    EXPECT_TRUE(holder.running());
    holder.sendLine();
    EXPECT_EQ(holder.readLine(), "released");
    // Ended normally, or, once its Windows side has ended, by the SIGKILL Wine sometimes sends the
    // Unix process of a program on a loaded machine (seen once, on the build machine).
    const int holderExit = holder.wait();
    EXPECT_TRUE(holderExit == 0 || holderExit == 128 + SIGKILL) << holderExit;
    auto r = running.get();
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_EQ(r.out, header() +
                         "Using manifest: manifest-1.0.0.json\nRemote game version: 1.0.0\nPrefetch chunks: 4\n"
                         "Downloaded 28 B in 4 requests\nupdate: data/live.pak\nUpdate done ✓\n");
    EXPECT_EQ(readFile(live), content);
    struct stat after {};
    ASSERT_EQ(::stat(live.c_str(), &after), 0);
    EXPECT_NE(after.st_ino, before.st_ino);
    EXPECT_TRUE(fs::is_empty(unixPath(workRoot + "\\staging")));
    EXPECT_EQ(filesBelow(game), (std::set<std::string>{"data/live.pak"}));
  }
}

TEST_F(WineE2eTest, GameOnDriveDWithTheTemporaryFolderOnC) {
  DriveD d;
  if (!d.usable()) GTEST_SKIP() << "/dev/shm is no other file system than the prefix's";
  game = d.root() / "Games" / "norv";
  fs::create_directories(game / "data");
  writeFile(game / "data" / "old.pak", "old content");
  const std::string longName(255, 'n');
  std::string big(300 << 10, '\0');
  std::mt19937 rng(5);
  for (char& c : big) c = static_cast<char>(rng());
  for (int version = 1; version <= 2; ++version) {
    SCOPED_TRACE(version);
    const std::string v = std::to_string(version);
    release->publish(release->manifest({{"data/old.pak", "release content " + v, 8},
                                        {"data/maps/level.pak", big + v, 128 << 10},
                                        {"docs/" + longName, "a name of 255 characters " + v, 8}},
                                       v + ".0.0"),
                     v + ".0.0");
    auto r = run();
    EXPECT_EQ(r.exitCode, 0) << r.out;
    EXPECT_TRUE(r.out.ends_with("update: data/old.pak\nupdate: data/maps/level.pak\nupdate: docs/" + longName +
                                "\nUpdate done ✓\n"))
        << r.out;
    EXPECT_EQ(readFile(game / "data" / "old.pak"), "release content " + v);
    EXPECT_EQ(readFile(game / "data" / "maps" / "level.pak"), big + v);
    EXPECT_EQ(readFile(game / "docs" / longName), "a name of 255 characters " + v);
    EXPECT_EQ(filesBelow(game), (std::set<std::string>{"data/old.pak", "data/maps/level.pak", "docs/" + longName}));
    EXPECT_TRUE(fs::is_empty(unixPath(workRoot + "\\staging")));
  }
}

// A nearly full drive: a small tmpfs, mounted in a mount namespace of the test's own, is the prefix's
// drive T: and holds the game folder; the temporary folder stays on C:. The install is refused with
// the drive's letter and figures before any chunk is fetched, and goes through once room is made.
TEST_F(WineE2eTest, ANearlyFullDriveIsRefusedBeforeAnyDownload) {
  std::string why;
  const auto& command = privateMountCommand(&why);
  if (command.empty()) GTEST_SKIP() << why;
  // On T: the 8 MiB of files and the margin: 40.1 MiB. The drive holds 64 MiB, 36 of them taken.
  std::mt19937 rng(23);
  std::string a(6 << 20, '\0'), b(2 << 20, '\0');
  for (auto* s : {&a, &b})
    for (char& c : *s) c = static_cast<char>(rng());
  const std::vector<FileSpec> files = {{"data/a.pak", a, 1 << 20}, {"b.pak", b, 1 << 20}};
  release->publish(release->manifest(files, "1.0.0"));
  const fs::path small = tmp->path / "small", out = tmp->path / "out";
  fs::create_directories(small);
  fs::create_directories(out);
  // The drive exists only in the namespace: the prefix's programs must run there, with a wineserver
  // of their own (one of a /tmp of its own), and all be gone when it ends.
  waitForPrefixIdle();
  const std::string body = R"(set -eu
mount -t tmpfs norv-tmp /tmp
mount -t tmpfs -o size=64m norv-small "$SMALL"
link="$WINEPREFIX/dosdevices/t:"
ln -sfn "$SMALL" "$link"
trap 'rm -f "$link"' EXIT
mkdir "$SMALL/game"
head -c 37748736 /dev/zero >"$SMALL/filler"
cd "$SMALL/game"
run() { set +e; "$WINERUN" "$UPDATER" </dev/null >"$OUT/stdout$1" 2>"$OUT/stderr$1"; echo $? >"$OUT/code$1"; set -e; }
run 1
find "$SMALL/game" -type f | sort >"$OUT/files1"
rm "$SMALL/filler"
run 2
cp -a "$SMALL/game" "$OUT/game"
"$WINESERVER" -w || true
)";
  auto argv = command;
  argv.insert(argv.end(), {"/usr/bin/env", "WINE_RUN_PREFIX=" + kPrefix.string(), "WINEPREFIX=" + kPrefix.string(),
                           "SMALL=" + small.string(), "OUT=" + out.string(), "UPDATER=" + kUpdater.string(),
                           "WINERUN=" + kWineRun, "WINESERVER=" + kWineServer, "/bin/bash", "-c", body});
  auto r = runProcess(argv, "", {}, "");
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(readFile(out / "code1"), "1\n");
  const std::string refused = readFile(out / "stdout1");
  const std::string head =
      "Update failed: not enough disk space: needs 40.1 MiB free on T: (game folder T:\\game), has ";
  const auto at = refused.find(head);
  ASSERT_NE(at, std::string::npos) << refused;
  std::smatch has;
  const std::string rest = refused.substr(at + head.size());
  ASSERT_TRUE(std::regex_match(
      rest, has,
      std::regex(
          R"((\d+\.\d) MiB; nothing was downloaded: make room there, then start the updater again\r?\nPress Enter to exit\.\.\.)")))
      << rest;
  EXPECT_GT(std::stod(has[1]), 26.0);
  EXPECT_LE(std::stod(has[1]), 28.0);
  EXPECT_EQ(readFile(out / "files1"), "");
  // No chunk before the second run's index.
  int runs = 0;
  bool early = false;
  for (const auto& p : server->requestLog()) {
    if (p == "/index.json" && ++runs == 2) break;
    early = early || p.starts_with("/chunks/");
  }
  EXPECT_FALSE(early);
  EXPECT_EQ(readFile(out / "code2"), "0\n") << readFile(out / "stdout2");
  for (const auto& f : files) EXPECT_EQ(readFile(out / "game" / f.path), f.content) << f.path;
  EXPECT_FALSE(fs::exists(fs::symlink_status(kPrefix / "dosdevices" / "t:")));
}

TEST_F(WineE2eTest, DataFolderLinkedToAnotherFileSystemIsCopiedOnceAndRenamed) {
  // The game lies on C:, like the temporary folder, but its data folder is a link to a tmpfs: the
  // volumes look the same, and MoveFileExW meets "Not same device." at the rename. The verified file
  // is then copied beside the live one and renamed over it.
  struct stat prefix {
  }, shm{};
  if (::stat(kPrefix.c_str(), &prefix) != 0 || ::stat("/dev/shm", &shm) != 0 || prefix.st_dev == shm.st_dev) {
    GTEST_SKIP() << "/dev/shm is no other file system than the prefix's";
  }
  static std::mt19937_64 rng{std::random_device{}()};
  const fs::path onC = kPrefix / "drive_c" / ("norv-wine-e2e-" + std::to_string(rng()));
  const fs::path data = fs::path("/dev/shm") / ("norv-wine-e2e-data-" + std::to_string(rng()));
  struct Cleanup {
    std::vector<fs::path> dirs;
    ~Cleanup() {
      std::error_code ec;
      for (const auto& d : dirs) fs::remove_all(d, ec);
    }
  } cleanup{{onC, data}};
  game = onC / "game";
  fs::create_directories(game);
  fs::create_directories(data);
  fs::create_directory_symlink(data, game / "data");
  writeFile(game / "data" / "a.pak", "old content");
  release->publish(release->manifest({{"data/a.pak", "the release content of a.pak", 8}, {"top.txt", "top", 8}}));
  auto r = run();
  EXPECT_EQ(r.exitCode, 0) << r.out;
  EXPECT_TRUE(r.out.ends_with("update: data/a.pak\nupdate: top.txt\nUpdate done ✓\n")) << r.out;
  EXPECT_EQ(readFile(data / "a.pak"), "the release content of a.pak");
  EXPECT_EQ(readFile(game / "top.txt"), "top");
  EXPECT_EQ(filesBelow(game), (std::set<std::string>{"data/a.pak", "top.txt"}));
  EXPECT_TRUE(fs::is_empty(unixPath(workRoot + "\\staging")));
}

// Special files of the Unix side at game paths (a FIFO, a socket, links to a device and to a FIFO, a
// dangling link), as a game folder shared with Linux shows them under Wine: the run never blocks on
// one nor reads one without end, since only a disk file is read; each is outdated. Wine refuses to
// delete them or rename over them through the Windows file functions, so those runs fail cleanly
// ("rename <staging file> <path>: Access denied.") and leave the file as it was; a dangling link is
// replaced. Windows itself has no such files in a game folder.
TEST_F(WineE2eTest, SpecialFilesAtGamePathsNeverBlockTheRun) {
  const fs::path outside = tmp->path / "outside";
  fs::create_directories(outside);
  ASSERT_EQ(::mkfifo((outside / "fifo").c_str(), 0644), 0);
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> make;
    bool replaced;
  };
  const Case cases[] = {
      {"fifo", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0644), 0); }, false},
      {"socket",
       [](const fs::path& p) {
         int sock = ::socket(AF_UNIX, SOCK_STREAM, 0);
         sockaddr_un addr{};
         addr.sun_family = AF_UNIX;
         const std::string s = p.string();
         ASSERT_LT(s.size(), sizeof addr.sun_path);
         std::copy(s.begin(), s.end(), addr.sun_path);
         ASSERT_EQ(::bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
         ::close(sock);
       },
       false},
      {"link to /dev/zero", [](const fs::path& p) { fs::create_symlink("/dev/zero", p); }, false},
      {"link to a fifo", [&](const fs::path& p) { fs::create_symlink(outside / "fifo", p); }, false},
      {"dangling link", [&](const fs::path& p) { fs::create_symlink(outside / "nowhere", p); }, true},
  };
  release->publish(release->manifest({{"data/special.pak", "release content"}}));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path live = game / "data" / "special.pak";
    fs::create_directories(live.parent_path());
    fs::remove(live);
    c.make(live);
    // A run that hangs is ended, and then fails here, rather than the test hanging.
    std::vector<std::string> argv = underWine(kUpdater);
    argv.insert(argv.begin(), {"/usr/bin/timeout", "-s", "KILL", "180"});
    auto r = runToEnd(argv, game, tmp->path, "", true);
    if (c.replaced) {
      EXPECT_EQ(r.exitCode, 0) << r.out;
      EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(live)));
      EXPECT_EQ(readFile(live), "release content");
    } else {
      EXPECT_EQ(r.exitCode, 1) << r.out;
      EXPECT_NE(r.out.find("\nupdate: data/special.pak\nUpdate failed: "), std::string::npos) << r.out;
      EXPECT_NE(r.out.find("data\\special.pak: "), std::string::npos) << r.out;
      EXPECT_FALSE(fs::is_regular_file(fs::symlink_status(live)));
    }
    fs::remove(live);
  }
  EXPECT_TRUE(fs::is_fifo(outside / "fifo"));
}

}  // namespace
}  // namespace norv::test
