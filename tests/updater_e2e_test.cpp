// The real binary, run as a player runs it: in a game folder, against a loopback server, with the
// console transcript checked byte for byte.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <functional>
#include <map>
#include <random>
#include <set>
#include <thread>
#include <tuple>

#include "process_runner.h"
#include "release_fixture.h"

namespace norv::test {
namespace {

namespace fs = std::filesystem;

struct E2eTest : ::testing::Test {
  TestServer server{NORV_E2E_PORT};
  ReleaseFixture release{server};
  TempDir tmp;
  fs::path game = tmp.path / "game";
  fs::path temp = tmp.path / "temp";
  fs::path exe = tmp.path / "bin" / "norv-updater";
  void SetUp() override {
    fs::create_directories(game);
    fs::create_directories(temp);
    fs::create_directories(exe.parent_path());
    fs::copy_file(NORV_E2E_UPDATER, exe);
  }
  ProcessResult run(const std::string& input = "", const std::vector<std::string>& args = {}) {
    std::vector<std::string> argv{exe.string()};
    argv.insert(argv.end(), args.begin(), args.end());
    return runProcess(argv, game.string(), {{"TMPDIR", temp.string()}}, input);
  }
  std::string header() {
    return "NORV Updater (zero-config / slim + self-update)\nBase : http://127.0.0.1:" + std::to_string(NORV_E2E_PORT) +
           "\nTemp : " + (temp / "norv-updater").string() + "\nThis updater version: 0.0.0\n\n";
  }
};

TEST_F(E2eTest, FreshInstallThenNothingToDo) {
  std::string big(3 << 20, '\0');
  std::mt19937 rng(7);
  for (char& c : big) c = static_cast<char>(rng());
  release.publish(
      release.manifest({{"data/maps/big.pak", big, 1 << 20}, {"readme.txt", "hello", 3}, {"empty.bin", ""}}, "1.0.0"));
  auto r = run();
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out, header() +
                       "Using manifest: manifest-1.0.0.json\nRemote game version: 1.0.0\nPrefetch chunks: 5\n"
                       "Downloaded 3.0 MiB in 5 requests\nupdate: data/maps/big.pak\nupdate: readme.txt\nupdate: "
                       "empty.bin\nUpdate done ✓\n");
  EXPECT_EQ(readFile(game / "data/maps/big.pak"), big);
  EXPECT_EQ(readFile(game / "readme.txt"), "hello");
  EXPECT_TRUE(fs::exists(game / "empty.bin"));
  EXPECT_TRUE(fs::is_directory(temp / "norv-updater" / "cache" / "chunks"));
  EXPECT_EQ(fs::status(temp / "norv-updater").permissions() & fs::perms::all, fs::perms::owner_all);

  server.resetCounters();
  r = run();
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(r.out, header() +
                       "Using manifest: manifest-1.0.0.json\nRemote game version: 1.0.0\n"
                       "Already up to date (game data).\nUpdate done ✓\n");
  EXPECT_EQ(server.totalRequests(), 3);
}

TEST_F(E2eTest, ColdCacheUpdateFindsTheUnchangedChunksInTheInstalledFiles) {
  // The temporary folder was cleaned between two releases: the old copy of the outdated file is the
  // seed, and only the changed chunks travel.
  const chunking::ChunkParams params{16 << 10, 64 << 10, 256 << 10};
  const std::string chunking = R"({"method": "norv-cdc-v1", "min": 16384, "avg": 65536, "max": 262144})";
  std::string v1(3 << 20, '\0');
  std::mt19937 rng(17);
  for (char& c : v1) c = static_cast<char>(rng());
  std::string v2 = v1;
  for (std::size_t at : {300000u, 2000000u})
    for (std::size_t i = 0; i < 40000; ++i) v2[at + i] = static_cast<char>(rng());
  release.publish(release.manifestCut({{"data/a.pak", v1}, {"keep.txt", "kept"}}, params, chunking, "1.0.0"), "1.0.0");
  ASSERT_EQ(run().exitCode, 0);

  fs::remove_all(temp / "norv-updater" / "cache");
  release.publish(release.manifestCut({{"data/a.pak", v2}, {"keep.txt", "kept"}}, params, chunking, "2.0.0"), "2.0.0");
  const auto needed = ReleaseFixture::cutChunks({v2}, params);
  const auto changed = chunksNotIn(needed, ReleaseFixture::cutChunks({v1}, params));
  ASSERT_LT(changed.size(), needed.size() / 2);
  server.resetCounters();
  auto r = run();
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(r.out, header() + "Using manifest: manifest-2.0.0.json\nRemote game version: 2.0.0\n" +
                       foundLocallyLine(chunksNotIn(needed, changed)) +
                       "Prefetch chunks: " + std::to_string(changed.size()) + "\n" + downloadedLine(changed) +
                       "update: data/a.pak\nUpdate done ✓\n");
  std::set<std::string> requested;
  for (const auto& path : server.requestLog())
    if (path.starts_with("/chunks/")) requested.insert(path.substr(path.rfind('/') + 1));
  std::set<std::string> expected;
  for (const auto& [name, size] : changed) expected.insert(name);
  EXPECT_EQ(requested, expected);
  EXPECT_EQ(readFile(game / "data/a.pak"), v2);
}

// -h, --help and --version describe the program and what a run would do, and touch nothing: no request,
// no work folder, no file in the game folder. Any other argument is a launcher's and is ignored.
// Bytes that change under a file's unchanged size, times and identity (what a failing disk does, and
// here a write into a page of a shared mapping that is already dirty, which the system does not
// stamp): a run trusts the record of what it last verified and does not see it; --verify reads every
// file and mends it.
TEST_F(E2eTest, TheFullCheckMendsWhatTheRecordCannotSee) {
  const std::string content(8192, 'r');
  release.publish(release.manifest({{"data/rot.pak", content, 4096}, {"readme.txt", "hello", 3}}, "1.0.0"));
  ASSERT_EQ(run().exitCode, 0);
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
  ProcessResult r;
  bool unseen = false;
  for (int attempt = 0; attempt < 5 && !unseen; ++attempt) {
    bytes[100] = 'r';  // the release's byte: the page is dirty, and the file's times are those of this write
    std::this_thread::sleep_for(std::chrono::milliseconds(20));  // the next run starts a tick later
    r = run();
    ASSERT_EQ(r.exitCode, 0) << r.out;
    ASSERT_EQ(readFile(rot), content);  // read and recorded with its new times
    const auto recorded = status();
    bytes[100] = 'X';
    unseen = status() == recorded;
  }
  if (!unseen) GTEST_SKIP() << "every change was stamped: the page was written out before it";
  r = run();
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_TRUE(r.out.ends_with("Already up to date (game data).\nUpdate done ✓\n")) << r.out;
  EXPECT_EQ(readFile(rot)[100], 'X');
  r = run("", {"--verify"});
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_NE(r.out.find("update: data/rot.pak\n"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("update: readme.txt"), std::string::npos) << r.out;
  EXPECT_EQ(readFile(rot), content);
  ::munmap(bytes, content.size());
  ::close(fd);
}

TEST_F(E2eTest, HelpAndVersionDescribeTheRunAndTouchNothing) {
  writeFile(game / "notes.txt", "the player's notes");
  release.publish(release.manifest({{"readme.txt", "hello"}}, "1.0.0"));
  const std::string help =
      "NORV Updater (zero-config / slim + self-update)\nVersion: 0.0.0\nServer: http://127.0.0.1:" +
      std::to_string(NORV_E2E_PORT) + "\nGame folder: " + fs::canonical(game).string() +
      " (the current folder)\nWork folder: " + (temp / "norv-updater").string() + "\n\n";
  server.resetCounters();
  for (const auto& args : std::vector<std::vector<std::string>>{
           {"--help"}, {"--version"}, {"-h"}, {"-launcher-flag", "--help"}, {"--version", "--help"}}) {
    SCOPED_TRACE(args.front());
    auto r = run("", args);
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_TRUE(r.out.starts_with(help)) << r.out;
    EXPECT_NE(r.out.find("\n-h, --help, --version  "), std::string::npos) << r.out;
    EXPECT_FALSE(r.out.ends_with("Press Enter to exit...")) << r.out;
  }
  EXPECT_EQ(server.totalRequests(), 0);
  EXPECT_FALSE(fs::exists(temp / "norv-updater"));
  EXPECT_EQ(std::distance(fs::directory_iterator(game), fs::directory_iterator()), 1);

  // Arguments it does not know change nothing: a normal run.
  auto r = run("", {"-windowed", "--lang=de", "-help"});
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(r.out, header() +
                       "Using manifest: manifest-1.0.0.json\nRemote game version: 1.0.0\nPrefetch chunks: 2\n"
                       "Downloaded 5 B in 2 requests\nupdate: readme.txt\nUpdate done ✓\n");
}

TEST_F(E2eTest, FailureWaitsForEnterAndExitsWithOne) {
  for (std::string input : {"", "\n", "some words\nmore\n"}) {
    auto r = run(input);
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.out, header() +
                         "Update failed: get index.json failed: GET http://127.0.0.1:" + std::to_string(NORV_E2E_PORT) +
                         "/index.json: 404 Not Found; fallback manifest.json failed: GET http://127.0.0.1:" +
                         std::to_string(NORV_E2E_PORT) + "/manifest.json: 404 Not Found\nPress Enter to exit...");
  }
}

TEST_F(E2eTest, ReplacesItsOwnExecutableAndUpdatesTheGameDataInTheSameRun) {
  // The "new build": the same program with bytes appended, so it still runs and hashes differently.
  std::string current = readFile(exe);
  std::string next = current + std::string("\0new build marker", 17);
  std::string nextSha = sha256Of(next);
  writeFile(game / "keep.txt", "outdated");
  release.publish(release.manifest({{"norv-updater", next, 1 << 20}, {"keep.txt", "release content"}}, "2.0.0",
                                   "norv-updater", nextSha),
                  "2.0.0");
  auto r = run();
  EXPECT_EQ(r.exitCode, 0);
  std::size_t chunks = (next.size() + (1 << 20) - 1) >> 20;
  EXPECT_EQ(r.out, header() +
                       "Using manifest: manifest-2.0.0.json\nRemote game version: 2.0.0\n"
                       "Self-update required: current " +
                       sha256Of(current).substr(0, 12) + " != remote " + nextSha.substr(0, 12) +
                       "\nPrefetch self chunks: " + std::to_string(chunks) + "\n" +
                       downloadedLine(next.size(), chunks) +
                       "Prefetch chunks: 4\nDownloaded 15 B in 4 requests\nupdate: keep.txt\n"
                       "Self-swap scheduled. Exiting to allow replacement...\nUpdate done ✓\n");
  EXPECT_EQ(readFile(exe), next);
  EXPECT_EQ(readFile(game / "keep.txt"), "release content");
  EXPECT_EQ(fs::status(exe).permissions() & fs::perms::owner_exec, fs::perms::owner_exec);

  // The new build runs and finds everything current.
  r = run();
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(r.out, header() +
                       "Using manifest: manifest-2.0.0.json\nRemote game version: 2.0.0\n"
                       "Already up to date (game data).\nUpdate done ✓\n");
}

// A manifest version that would retitle and clear the player's terminal reaches it escaped; the
// product's own lines stay byte for byte.
TEST_F(E2eTest, TextFromOutsideIsPrintedEscaped) {
  release.publish(release.manifest({{"a.txt", "aaaa"}}, "3.0\x1b]0;PWNED\x07\x1b[2J\xc2\x9b"), "3.0");
  auto r = run();
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(r.out, header() +
                       "Using manifest: manifest-3.0.json\nRemote game version: 3.0\\x1b]0;PWNED\\x07\\x1b[2J\\u009b\n"
                       "Prefetch chunks: 1\nDownloaded 4 B in 1 request\nupdate: a.txt\nUpdate done ✓\n");
}

// Makes a Unix socket file at the path (as a program that listens there leaves it).
void makeSocketFile(const fs::path& p) {
  int sock = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::string s = p.string();
  ASSERT_LT(s.size(), sizeof addr.sun_path);
  std::copy(s.begin(), s.end(), addr.sun_path);
  ASSERT_EQ(::bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ::close(sock);
}

// A FIFO, a socket, links to a device and to a FIFO, and a dangling link at game paths: the run
// neither blocks nor reads without end; each is outdated and replaced by the release's file, and
// what a link pointed to is left alone.
TEST_F(E2eTest, SpecialFilesAtGamePathsAreReplaced) {
  const fs::path outside = tmp.path / "outside";
  fs::create_directories(outside);
  ASSERT_EQ(::mkfifo((outside / "fifo").c_str(), 0644), 0);
  fs::create_directories(game / "data");
  ASSERT_EQ(::mkfifo((game / "fifo.pak").c_str(), 0644), 0);
  makeSocketFile(game / "socket.pak");
  fs::create_symlink("/dev/zero", game / "zero.pak");
  fs::create_symlink(outside / "fifo", game / "data" / "fifo-link.pak");
  fs::create_symlink(game / "nowhere", game / "dangling.pak");
  const std::vector<FileSpec> files = {{"fifo.pak", "fifo content"},
                                       {"socket.pak", "socket content"},
                                       {"zero.pak", "zero content"},
                                       {"data/fifo-link.pak", "link content"},
                                       {"dangling.pak", "dangling content"}};
  release.publish(release.manifest(files));
  // A run that hangs is ended, and then fails here, rather than the test hanging.
  const std::vector<std::string> argv{"/usr/bin/timeout", "-s", "KILL", "120", exe.string()};
  auto r = runProcess(argv, game.string(), {{"TMPDIR", temp.string()}}, "");
  EXPECT_EQ(r.exitCode, 0) << r.out;
  std::string updates;
  for (const auto& f : files) updates += "update: " + f.path + "\n";
  EXPECT_TRUE(r.out.ends_with(updates + "Update done ✓\n")) << r.out;
  for (const auto& f : files) {
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(game / f.path))) << f.path;
    EXPECT_EQ(readFile(game / f.path), f.content);
  }
  EXPECT_TRUE(fs::is_fifo(outside / "fifo"));
  r = runProcess(argv, game.string(), {{"TMPDIR", temp.string()}}, "");
  EXPECT_TRUE(r.out.ends_with("Already up to date (game data).\nUpdate done ✓\n")) << r.out;
}

// Every file below a folder, with its content ("name -> target" for a link), to see that nothing
// in it changed.
std::map<std::string, std::string> snapshot(const fs::path& dir) {
  std::map<std::string, std::string> files;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    std::string name = fs::relative(e.path(), dir).string();
    if (e.is_symlink()) {
      files[name] = "-> " + fs::read_symlink(e.path()).string();
    } else if (e.is_regular_file()) {
      files[name] = readFile(e.path());
    }
  }
  return files;
}

// Links and folders planted in a work folder that others could write into, or that an earlier run
// tightened without looking inside: the updater never writes, truncates or renames through them
// (the victim's folder stays exactly as it was) and installs the game file as ever. A work folder
// that is ours alone keeps its chunk cache from run to run.
TEST_F(E2eTest, NothingPlantedInTheWorkFolderLeadsOutsideIt) {
  const fs::path root = temp / "norv-updater";
  const fs::path victim = tmp.path / "victim";
  const FileSpec file{"a.pak", "release content"};
  const std::string chunk = release.chunkHashes(file).front();
  release.publish(release.manifest({file}));
  struct Case {
    const char* name;
    fs::perms rootMode;
    std::function<void()> plant;
  };
  auto link = [](const fs::path& target, const fs::path& at) {
    fs::create_directories(at.parent_path());
    fs::create_symlink(target, at);
  };
  std::vector<Case> cases = {
      {"staging is a link to the victim's folder", fs::perms::all, [&] { link(victim, root / "staging"); }},
      {"the same, in a work folder tightened earlier", fs::perms::owner_all, [&] { link(victim, root / "staging"); }},
      {"a staging file is a link to the victim's file", fs::perms::all,
       [&] { link(victim / "a.pak.part", root / "staging" / "a.pak.part"); }},
      {"the cache is a link", fs::perms::all, [&] { link(victim, root / "cache"); }},
      {"a chunk's folder is a link", fs::perms::all,
       [&] { link(victim, root / "cache" / "chunks" / chunk.substr(0, 2)); }},
      {"a chunk's download file is a link", fs::perms::all,
       [&] { link(victim / "a.pak.part", root / "cache" / "chunks" / chunk.substr(0, 2) / (chunk + ".part")); }},
  };
  if (::geteuid() == 0) {
    // Only the superuser can make a folder of another user here.
    cases.push_back({"staging is a folder of another user holding a link", fs::perms::owner_all, [&] {
                       link(victim / "a.pak.part", root / "staging" / "a.pak.part");
                       ASSERT_EQ(::lchown((root / "staging").c_str(), 65534, 65534), 0);
                     }});
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(root);
    fs::remove_all(victim);
    fs::remove(game / "a.pak");
    fs::create_directories(victim);
    writeFile(victim / "a.pak.part", "the victim's own file");
    writeFile(victim / "other.txt", "left alone");
    fs::create_directories(root);
    c.plant();
    fs::permissions(root, c.rootMode);
    const auto before = snapshot(victim);

    auto r = run();
    EXPECT_EQ(r.exitCode, 0) << r.out;
    EXPECT_EQ(snapshot(victim), before);
    EXPECT_EQ(readFile(game / "a.pak"), file.content);
    EXPECT_EQ(fs::status(root).permissions() & fs::perms::all, fs::perms::owner_all);
    EXPECT_TRUE(fs::is_directory(fs::symlink_status(root / "staging")));
    EXPECT_TRUE(fs::is_directory(fs::symlink_status(root / "cache")));
  }
  // Nothing planted: the cache is kept (a release that names no chunker has no seed in the
  // installed files, so even the bounded cache keeps it), and the file comes back without a chunk
  // request.
  fs::remove(game / "a.pak");
  server.resetCounters();
  auto r = run();
  EXPECT_EQ(r.exitCode, 0) << r.out;
  EXPECT_EQ(readFile(game / "a.pak"), file.content);
  EXPECT_EQ(server.requests(ReleaseFixture::chunkPath(chunk)), 0);
}

// The updater with its standard output as the case sets it up; standard input at its end. Returns
// the exit code as the shell reports it (128 + the signal for a process killed by one).
enum class Stdout { readerGoneBeforeStart, readerGoneAfterFirstLine, closed };
int runWithStdout(const fs::path& exe, const fs::path& cwd, const fs::path& temp, Stdout how) {
  int out[2];
  if (pipe2(out, O_CLOEXEC) != 0) return -1;
  int devNull = open("/dev/null", O_RDWR | O_CLOEXEC);
  // As a shell starts it: the test process ignores SIGPIPE (its HTTP server does), and an ignored
  // signal would stay ignored across exec.
  pid_t pid = spawn({exe.string()}, {devNull, how == Stdout::closed ? kClosed : out[1], devNull}, cwd.string(),
                    {{"TMPDIR", temp.string()}}, true);
  close(devNull);
  close(out[1]);
  if (how == Stdout::readerGoneAfterFirstLine) {
    char c;
    while (read(out[0], &c, 1) == 1 && c != '\n') {
    }
  }
  close(out[0]);
  return waitForExit(pid);
}

// A closed standard output (a pipe whose reader has gone, or no stream at all) does not end the run:
// it goes on, and the exit code tells the outcome.
TEST_F(E2eTest, ClosedStandardOutputDoesNotEndTheRun) {
  std::string big(2 << 20, '\0');
  std::mt19937 rng(3);
  for (char& c : big) c = static_cast<char>(rng());
  const std::pair<Stdout, const char*> cases[] = {
      {Stdout::readerGoneBeforeStart, "reader gone before the start"},
      {Stdout::readerGoneAfterFirstLine, "reader gone after the first line"},
      {Stdout::closed, "standard output closed"}};
  for (const auto& [how, name] : cases) {
    SCOPED_TRACE(name);
    server.remove("/index.json");
    EXPECT_EQ(runWithStdout(exe, game, temp, how), 1) << "a failed run";
    release.publish(release.manifest({{"data/big.pak", big, 256 << 10}, {"small.txt", "small"}}));
    EXPECT_EQ(runWithStdout(exe, game, temp, how), 0) << "a successful run";
    EXPECT_TRUE(readFile(game / "data/big.pak") == big) << "data/big.pak differs";
    EXPECT_EQ(readFile(game / "small.txt"), "small");
    fs::remove_all(game / "data");
    fs::remove(game / "small.txt");
    fs::remove_all(temp / "norv-updater");
  }
}

}  // namespace
}  // namespace norv::test
