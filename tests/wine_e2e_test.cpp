// The Windows updater as a player gets it (the .exe of the Windows build), run under Wine in a game
// folder against a loopback server, with the console transcript checked byte for byte: what only the
// Windows build does (WinHTTP, the wide file API, sharing violations from another process, the
// swap script run by cmd) is shown working here.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <csignal>
#include <map>
#include <sstream>
#include <cstdlib>
#include <functional>
#include <future>
#include <optional>
#include <random>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

#include "platform/http.h"
#include "private_mount.h"
#include "process_runner.h"
#include "release/signature.h"
#include "release_fixture.h"
#include "test_env.h"
#include "base/crypto.h"
#include "tools/release/key_file.h"
#include "tools/release/publish.h"
#include "tools/release/serve.h"
#include "tools/release/verify.h"
#include "updater/run.h"

namespace norv::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const fs::path kWinBuild = NORV_WIN_BUILD_DIR;
const fs::path kUpdater = kWinBuild / "tests" / "norv-updater-e2e.exe";
// The same updater with a studio's own words and no version (tests/CMakeLists.txt).
const fs::path kStudioUpdater = kWinBuild / "tests" / "norv-updater-studio.exe";
const fs::path kHoldFile = kWinBuild / "tests" / "hold_file.exe";
const fs::path kTimeoutStandIn = kWinBuild / "tests" / "timeout_standin.exe";
const fs::path kPrefix = kWinBuild / "wineprefix";
const std::string kWineRun = std::string(NORV_SOURCE_DIR) + "/scripts/wine-run";
const std::string kWineServer = "/usr/lib/wine/wineserver";

// Every Windows program runs in the Windows build's own prefix, wherever the .exe lies (a copy made
// by a test would otherwise get a fresh prefix of its own, which takes long to make).
std::vector<std::string> underWine(const fs::path& exe, std::vector<std::string> args = {}) {
  std::vector<std::string> argv{"/usr/bin/env", "WINE_RUN_PREFIX=" + kPrefix.string(), kWineRun, exe.string()};
  argv.insert(argv.end(), args.begin(), args.end());
  return argv;
}

// The same with variables added to the program's environment (Wine hands them on to Windows programs).
std::vector<std::string> underWine(const fs::path& exe, const std::vector<std::string>& env,
                                   std::vector<std::string> args) {
  auto argv = underWine(exe, std::move(args));
  argv.insert(argv.begin() + 1, env.begin(), env.end());
  return argv;
}

// The prefix's OEM code page as its registry sets it ("437"); empty when it names none.
std::string oemCodePage() {
  const std::string reg = readFile(kPrefix / "system.reg");
  const std::string key = "\n\"OEMCP\"=\"";
  auto at = reg.find(key);
  if (at == std::string::npos) return {};
  at += key.size();
  return reg.substr(at, reg.find('"', at) - at);
}

// A path outside the prefix as Windows programs see it: on drive Z:, the Unix root.
std::string windowsPath(const fs::path& unixPath) {
  std::string s = "Z:" + fs::absolute(unixPath).lexically_normal().string();
  for (char& c : s)
    if (c == '/') c = '\\';
  return s;
}

// A Windows path on one of the prefix's drives as a Unix path; empty for anything else.
fs::path unixPath(const std::string& windows) {
  if (windows.size() < 3 || windows[1] != ':' || windows[2] != '\\') return {};
  std::string drive(1, static_cast<char>(std::tolower(static_cast<unsigned char>(windows[0]))));
  std::string rest = windows.substr(3);
  for (char& c : rest)
    if (c == '\\') c = '/';
  return kPrefix / "dosdevices" / (drive + ":") / rest;
}

// Runs a program to its end; its output goes to files rather than pipes. The first Windows program
// of a Wine session starts the session's own background programs, which inherit its standard
// handles and outlive it by seconds: waiting for a pipe to close would wait for them too.
ProcessResult runToEnd(const std::vector<std::string>& argv, const fs::path& cwd, const fs::path& scratch,
                       const std::string& input, bool closeStdin) {
  const fs::path outPath = scratch / "stdout", errPath = scratch / "stderr";
  int out = open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  int err = open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  int in[2];
  if (out < 0 || err < 0 || pipe2(in, O_CLOEXEC) != 0) {
    ADD_FAILURE() << "cannot set up the standard streams of " << argv.back();
    return {};
  }
  pid_t pid = spawn(argv, {in[0], out, err}, cwd.string());
  close(in[0]);
  close(out);
  close(err);
  // A few bytes: the pipe takes them at once, whether or not the program reads them.
  if (!input.empty()) (void)!write(in[1], input.data(), input.size());
  if (closeStdin) close(in[1]);
  ProcessResult r;
  r.exitCode = waitForExit(pid);
  if (!closeStdin) close(in[1]);
  r.out = readFile(outPath);
  r.err = readFile(errPath);
  return r;
}

// A program left running while the test goes on: its standard output is read line by line, and a
// line can be sent to its standard input. On destruction it is sent a line and waited for.
class Background {
 public:
  explicit Background(const std::vector<std::string>& argv) {
    int in[2], out[2];
    if (pipe2(in, O_CLOEXEC) != 0) return;
    if (pipe2(out, O_CLOEXEC) != 0) {
      close(in[0]);
      close(in[1]);
      return;
    }
    pid_ = spawn(argv, {in[0], out[1], out[1]});
    close(in[0]);
    close(out[1]);
    in_ = in[1];
    out_ = out[0];
  }
  ~Background() {
    if (pid_ > 0 && !waited_) {
      sendLine();
      (void)wait();
    }
    if (in_ >= 0) close(in_);
    if (out_ >= 0) close(out_);
  }
  Background(const Background&) = delete;
  Background& operator=(const Background&) = delete;

  // The next line without its end; what there is at the end of output.
  std::string readLine() {
    std::string line;
    char c;
    while (out_ >= 0 && ::read(out_, &c, 1) == 1 && c != '\n') line += c;
    return line;
  }
  void sendLine() {
    if (in_ >= 0) (void)!::write(in_, "\n", 1);
  }
  [[nodiscard]] bool running() const { return pid_ > 0 && !waited_ && waitpid(pid_, nullptr, WNOHANG) == 0; }
  // For a program that ends on no line (a server); its Windows side is ended with the prefix's.
  void kill() {
    if (pid_ > 0 && !waited_) ::kill(pid_, SIGKILL);
    (void)wait();
  }
  int wait() {
    waited_ = true;
    return waitForExit(pid_);
  }

 private:
  pid_t pid_ = -1;
  int in_ = -1;
  int out_ = -1;
  bool waited_ = false;
};

// Ends once every program of the prefix has ended (the wineserver goes with the last of them).
void waitForPrefixIdle() {
  int devNull = open("/dev/null", O_RDWR | O_CLOEXEC);
  (void)waitForExit(
      spawn({"/usr/bin/env", "WINEPREFIX=" + kPrefix.string(), "/usr/bin/timeout", "60", kWineServer, "-w"},
            {devNull, devNull, devNull}));
  close(devNull);
}

// Every file below dir, as paths relative to it (linked folders followed).
std::set<std::string> filesBelow(const fs::path& dir) {
  std::set<std::string> out;
  for (auto& e : fs::recursive_directory_iterator(dir, fs::directory_options::follow_directory_symlink))
    if (e.is_regular_file()) out.insert(e.path().lexically_relative(dir).string());
  return out;
}

// Where a test's folder goes: beside the prefix rather than in the system's temporary directory. On
// another file system (a tmpfs /tmp) the move of cmd under Wine cannot bring the new executable from
// the prefix's temporary directory to the old one's place.
const fs::path kScratch = kWinBuild / "wine-e2e";

// Why the Windows build's programs cannot be tested as the sources stand, or nothing. A build older
// than the sources would test yesterday's updater (the Linux tests run before the Windows build).
std::string windowsBuildUnusable(
    const std::vector<fs::path>& programs = {kUpdater, kStudioUpdater, kHoldFile, kTimeoutStandIn},
    const std::vector<std::string>& targets = {"norv-updater-e2e", "norv-updater-studio", "hold_file",
                                               "timeout_standin"}) {
  for (const auto& program : programs)
    if (!fs::exists(program)) return "the Windows build lacks " + program.string();
  if (!fs::exists(kWinBuild / "build.ninja")) return {};
  std::vector<std::string> argv{"/usr/bin/env", "ninja", "-C", kWinBuild.string(), "-n"};
  argv.insert(argv.end(), targets.begin(), targets.end());
  auto r = runProcess(argv, "", {}, "");
  if (r.exitCode != 0 || r.out.find("ninja: no work to do.") == std::string::npos) {
    return "the Windows build at " + kWinBuild.string() + " is older than the sources";
  }
  return {};
}

// One Wine end-to-end test at a time across build trees and ctest runs: they share the port baked
// into the updater build and the work root in the prefix. Held from construction to destruction.
class CrossProcessLock {
 public:
  explicit CrossProcessLock(const fs::path& file) : fd_(open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644)) {
    if (fd_ >= 0) (void)flock(fd_, LOCK_EX);
  }
  ~CrossProcessLock() {
    if (fd_ >= 0) close(fd_);
  }
  CrossProcessLock(const CrossProcessLock&) = delete;
  CrossProcessLock& operator=(const CrossProcessLock&) = delete;

 private:
  int fd_;
};

struct WineE2eTest : ::testing::Test {
  std::optional<CrossProcessLock> lock;
  std::optional<TestServer> server;
  std::optional<ReleaseFixture> release;
  std::optional<TempDir> tmp;
  fs::path game;
  // The work root the updater reports on its "Temp :" line, inside the prefix; learnt once.
  static inline std::string workRoot;

  void SetUp() override {
    if (std::string why = windowsBuildUnusable(); !why.empty()) {
      const char* require = std::getenv("NORV_REQUIRE_WINE");
      if (require && std::string(require) == "1") FAIL() << why;
      GTEST_SKIP() << why << " (scripts/test-windows builds it)";
    }
    lock.emplace(kWinBuild / "wine-e2e.lock");
    server.emplace(NORV_WINE_E2E_PORT);
    release.emplace(*server);
    tmp.emplace(kScratch);
    game = tmp->path / "game";
    fs::create_directories(game);
    if (workRoot.empty()) {
      // Nothing is published yet: the run fails at once, after the Temp line.
      std::string out = run().out;
      auto at = out.find("\nTemp : ");
      ASSERT_NE(at, std::string::npos) << out;
      workRoot = out.substr(at + 8, out.find('\n', at + 1) - at - 8);
    }
    // Chunks cached by an earlier test would change what this one downloads.
    fs::path root = unixPath(workRoot);
    ASSERT_FALSE(root.empty()) << workRoot;
    ASSERT_TRUE(fs::weakly_canonical(root).string().starts_with(fs::canonical(kPrefix).string() + "/")) << root;
    ASSERT_TRUE(workRoot.ends_with("\\norv-updater")) << workRoot;
    fs::remove_all(root);
    // Wine 8 has no timeout.exe, which the swap script calls; Windows' own behaviour stands in for it.
    fs::copy_file(kTimeoutStandIn, kPrefix / "drive_c" / "windows" / "system32" / "timeout.exe",
                  fs::copy_options::overwrite_existing);
  }

  ProcessResult run(const fs::path& exe = kUpdater, const std::string& input = "", bool closeStdin = true) {
    return runToEnd(underWine(exe), game, tmp->path, input, closeStdin);
  }
  std::string header() const {
    return "NORV Updater (zero-config / slim + self-update)\nBase : http://127.0.0.1:" +
           std::to_string(NORV_WINE_E2E_PORT) + "\nTemp : " + workRoot + "\nThis updater version: 0.0.0\n\n";
  }
  // The staging folder a run that scheduled a swap kept for its script (the one folder in staging), as
  // Windows names it.
  std::string swapFolder() const {
    std::vector<std::string> folders;
    for (const auto& e : fs::directory_iterator(unixPath(workRoot + "\\staging")))
      if (e.is_directory()) folders.push_back(e.path().filename().string());
    EXPECT_EQ(folders.size(), 1u);
    return folders.empty() ? std::string() : workRoot + "\\staging\\" + folders.front();
  }
};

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
  EXPECT_EQ(r.out, header() +
                       "Using manifest: manifest-1.0.0.json\nRemote game version: 1.0.0\nPrefetch chunks: 6\n" +
                       downloadedLine(big.size() + std::string("grüße ✓hello").size(), 6) +
                       "update: data/maps/level.pak\nupdate: " +
                       nonAscii + "\nupdate: readme.txt\nupdate: empty.bin\nUpdate done ✓\n");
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

// --help and --version describe the program and what a run would do, and touch nothing: no request,
// no work folder, no file in the game folder.
TEST_F(WineE2eTest, HelpAndVersionDescribeTheRunAndTouchNothing) {
  writeFile(game / "notes.txt", "the player's notes");
  release->publish(release->manifest({{"readme.txt", "hello"}}, "1.0.0"));
  server->resetCounters();
  for (const auto& [exe, version] : {std::pair{kUpdater, "0.0.0"}, std::pair{kStudioUpdater, "none"}}) {
    for (const std::string arg : {"--help", "--version", "-h"}) {
      SCOPED_TRACE(exe.filename().string() + " " + arg);
      auto r = runToEnd(underWine(exe, {"-windowed", arg}), game, tmp->path, "", true);
      EXPECT_EQ(r.exitCode, 0);
      const std::string head = "NORV Updater (zero-config / slim + self-update)\nVersion: " + std::string(version) +
                               "\nServer: http://127.0.0.1:" + std::to_string(NORV_WINE_E2E_PORT) +
                               "\nGame folder: " + windowsPath(game) + " (the current folder)\nWork folder: " +
                               workRoot + "\n\n";
      EXPECT_TRUE(r.out.starts_with(head)) << r.out;
      EXPECT_NE(r.out.find("\nOptions, for launchers (other arguments are ignored):\n"), std::string::npos) << r.out;
      EXPECT_TRUE(r.out.ends_with("\n2 an option whose value it cannot read.\n")) << r.out;
      // The studio's build caps the download by default (NORV_LIMIT_RATE).
      EXPECT_NE(r.out.find(std::string("build's default: ") + (exe == kStudioUpdater ? "64M" : "none") + ")\n"),
                std::string::npos)
          << r.out;
    }
  }
  EXPECT_EQ(server->totalRequests(), 0);
  EXPECT_FALSE(fs::exists(unixPath(workRoot)));
  EXPECT_EQ(filesBelow(game), (std::set<std::string>{"notes.txt"}));
}

// A studio's build settings: the product name of the version information, the success dialog's title
// and text, and no version (the version information reads 0.0.0.0, the banner has no version line).
TEST_F(WineE2eTest, AStudiosOwnWordsAndNoVersion) {
  auto rc = runProcess({"/usr/bin/env", "x86_64-w64-mingw32-windres", "-i", kStudioUpdater.string(), "-O", "rc"},
                       tmp->path.string(), {}, "");
  ASSERT_EQ(rc.exitCode, 0) << rc.err;
  for (const std::string want :
       {"VALUE \"ProductName\", \"Example Game Updater\"",
        "VALUE \"FileDescription\", \"Example Game Updater: keeps the game up to date\"",
        "VALUE \"FileVersion\", \"0.0.0.0\"", "VALUE \"ProductVersion\", \"0.0.0.0\""}) {
    EXPECT_NE(rc.out.find(want), std::string::npos) << want << "\n" << rc.out;
  }
  // windres writes the numeric versions only when they are not 0.0.0.0.
  EXPECT_EQ(rc.out.find(" FILEVERSION "), std::string::npos) << rc.out;

  // Without a display Wine shows no dialog; its relay trace of MessageBoxW (and of nothing else)
  // shows what the program handed to the system.
  auto reg = runToEnd(underWine(kPrefix / "drive_c" / "windows" / "system32" / "reg.exe",
                                {"add", "HKCU\\Software\\Wine\\Debug", "/v", "RelayInclude", "/d",
                                 "user32.MessageBoxW", "/f"}),
                      tmp->path, tmp->path, "", true);
  ASSERT_EQ(reg.exitCode, 0) << reg.out << reg.err;
  release->publish(ReleaseFixture::withField(release->manifest({{"readme.txt", "hello"}}, "1.0.0"), "app_id",
                                            "example-game"));
  auto r = runToEnd(underWine(kStudioUpdater, {"WINE_RUN_DEBUG=+relay"}, {}), game, tmp->path, "", true);
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(r.out, "NORV Updater (zero-config / slim + self-update)\nBase : http://127.0.0.1:" +
                       std::to_string(NORV_WINE_E2E_PORT) + "\nTemp : " + workRoot +
                       "\n\nUsing manifest: manifest-1.0.0.json\nRemote game version: 1.0.0\nPrefetch chunks: 2\n"
                       "Downloaded 5 B in 2 requests\nupdate: readme.txt\nUpdate done ✓\n");
  EXPECT_NE(r.err.find(R"( L"Ready to play! \2713",)"), std::string::npos) << r.err.substr(0, 4000);
  EXPECT_NE(r.err.find(R"( L"Example Game",00000000))"), std::string::npos) << r.err.substr(0, 4000);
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
                       "Downloaded 6 B in 2 requests\nupdate: readme.txt\nremove: old-notes.txt\nremove: data/old.pak\nUpdate done ✓\n");
  EXPECT_EQ(filesBelow(game), (std::set<std::string>{"config.ini", "data/mine.txt", "readme.txt"}));
}

// On Windows a name is one file whatever its letter case and trailing dots or spaces: a removal of
// such a spelling of a release file, or of the old spelling of a case-only rename, takes nothing,
// and the player keeps the one file, which is the release's.
TEST_F(WineE2eTest, NoSpellingOfAReleaseFileAndNoCaseRenameRemovesIt) {
  release->publish(release->manifest({{"docs/README.txt", "read me"}, {"data/main.pak", "main pak"},
                                      {"notes.txt", "notes"}},
                                     "1.0.0"),
                   "1.0.0");
  ASSERT_EQ(run().exitCode, 0);
  const std::string readme = sha256Of("read me"), pak = sha256Of("main pak"), notes = sha256Of("notes");
  release->publish(ReleaseFixture::withRemoved(release->manifest({{"docs/readme.txt", "read me"},
                                                                  {"data/main.pak", "main pak"},
                                                                  {"notes.txt", "notes"}},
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
    EXPECT_EQ(r.out, header() + "Using manifest: manifest-1.1.0.json\nRemote game version: 1.1.0\nAlready up to "
                                "date (game data).\nUpdate done ✓\n");
    EXPECT_EQ(filesBelow(game), (std::set<std::string>{"data/main.pak", "docs/README.txt", "notes.txt"}));
  }
}

// An older release named by the index is refused until the work folder is gone; a build with an app id
// refuses another game's release.
TEST_F(WineE2eTest, OlderAndForeignReleasesAreRefused) {
  auto publish = [&](const std::string& version, const std::string& when, const std::string& appId) {
    auto m = ReleaseFixture::withField(release->manifest({{"a.txt", "content of " + version}}, version), "created_at",
                                       when);
    release->publish(ReleaseFixture::withField(m, "app_id", appId), version);
  };
  publish("2.0.0", "2026-12-10T00:00:00Z", "example-game");
  auto r = run();
  EXPECT_EQ(r.exitCode, 0) << r.out;
  publish("1.0.0", "2026-12-01T00:00:00Z", "example-game");
  r = run();
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.out, header() +
                       "Using manifest: manifest-1.0.0.json\nRemote game version: 1.0.0\nUpdate failed: manifest 1.0.0 "
                       "(2026-12-01T00:00:00Z) is older than 2.0.0 already installed (2026-12-10T00:00:00Z): an older "
                       "release is never installed over a newer one; try again later, and if this persists, tell the "
                       "game's publisher\nPress Enter to exit...");
  EXPECT_EQ(readFile(game / "a.txt"), "content of 2.0.0");
  fs::remove_all(unixPath(workRoot));
  r = run();
  EXPECT_EQ(r.exitCode, 0) << r.out;
  EXPECT_EQ(readFile(game / "a.txt"), "content of 1.0.0");

  publish("3.0.0", "2026-12-20T00:00:00Z", "norv-game");
  r = run(kStudioUpdater);
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_TRUE(r.out.ends_with("Update failed: manifest app_id \"norv-game\" is not this game's \"example-game\": a "
                              "release of another game, or one published without --app-id example-game, is refused\n"
                              "Press Enter to exit..."))
      << r.out;
  EXPECT_EQ(readFile(game / "a.txt"), "content of 1.0.0");
}

TEST_F(WineE2eTest, FailureWaitsForEnterAndExitsWithOne) {
  const std::string url = "http://127.0.0.1:" + std::to_string(NORV_WINE_E2E_PORT);
  struct Case {
    const char* name;
    std::string input;
    bool closeStdin;
  };
  const Case cases[] = {
      {"end of input", "", true},
      {"one line, input left open", "\n", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = run(kUpdater, c.input, c.closeStdin);
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.out, header() + "Update failed: get index.json failed: GET " + url +
                         "/index.json: 404 Not Found; fallback manifest.json failed: GET " + url +
                         "/manifest.json: 404 Not Found\nPress Enter to exit...");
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
                       foundLocallyLine(chunksNotIn(needed, changed)) + "Prefetch chunks: " +
                       std::to_string(changed.size()) + "\n" + downloadedLine(changed) +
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
  EXPECT_EQ(r.out, header() + "Using manifest: manifest-1.0.0.json\nRemote game version: 1.0.0\nPrefetch chunks: 183\n" +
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
  for (std::size_t i = 10; i < packs[1].chunks.size(); ++i) expected.insert(ReleaseFixture::chunkPath(packs[1].chunks[i]));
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

TEST_F(WineE2eTest, ReplacesItsOwnExecutableThroughTheSwapScriptAndUpdatesTheGameDataInTheSameRun) {
  // The executable on C:, the volume of the temporary folder: the new build is made in the staging
  // folder and the script moves it from there (another volume: see SelfUpdateOfAnExecutableOnDriveD).
  static std::mt19937_64 rng{std::random_device{}()};
  const std::string folder = "norv-wine-e2e-" + std::to_string(rng());
  struct Cleanup {
    fs::path dir;
    ~Cleanup() {
      std::error_code ec;
      fs::remove_all(dir, ec);
    }
  } cleanup{kPrefix / "drive_c" / folder};
  fs::path exe = cleanup.dir / "bin" / "norv-updater-e2e.exe";
  const std::string exeOnC = "C:\\" + folder + "\\bin\\norv-updater-e2e.exe";
  fs::create_directories(exe.parent_path());
  fs::copy_file(kUpdater, exe);
  // The "new build": the same program with bytes appended, which a PE file tolerates, so it still
  // runs and hashes differently.
  const std::string current = readFile(exe);
  const std::string next = current + std::string("\0new build marker", 17);
  const std::string nextSha = sha256Of(next);
  writeFile(game / "keep.txt", "outdated");
  release->publish(release->manifest({{"norv-updater-e2e.exe", next, 1 << 20}, {"keep.txt", "release content"}},
                                     "2.0.0", "norv-updater-e2e.exe", nextSha),
                   "2.0.0");

  // The new build first, then the game data, then the swap: when the run reports success, the game
  // is the release's and only the script's move of the verified build is left.
  auto r = run(exe);
  EXPECT_EQ(r.exitCode, 0);
  const std::size_t chunks = (next.size() + (1 << 20) - 1) >> 20;
  EXPECT_EQ(r.out, header() +
                       "Using manifest: manifest-2.0.0.json\nRemote game version: 2.0.0\n"
                       "Self-update required: current " +
                       sha256Of(current).substr(0, 12) + " != remote " + nextSha.substr(0, 12) +
                       "\nPrefetch self chunks: " + std::to_string(chunks) + "\n" + downloadedLine(next.size(), chunks) +
                       "Prefetch chunks: 4\nDownloaded 15 B in 4 requests\nupdate: keep.txt\n"
                       "Self-swap scheduled. Exiting to allow replacement...\nUpdate done ✓\n");
  EXPECT_EQ(readFile(game / "keep.txt"), "release content");
  EXPECT_EQ(std::distance(fs::directory_iterator(game), fs::directory_iterator()), 1);

  // The detached cmd deletes the old file once the updater has ended and moves the new one in.
  for (int i = 0; i < 200 && readFile(exe) != next; ++i) std::this_thread::sleep_for(100ms);
  ASSERT_EQ(readFile(exe), next);
  waitForPrefixIdle();
  const std::string newExe = swapFolder() + "\\norv-updater-e2e.exe.new";
  EXPECT_FALSE(fs::exists(unixPath(newExe)));
  // Twelve lines, each ending in a line feed alone.
  const std::string lines[] = {"@echo off",
                               "setlocal",
                               "set T=\"" + exeOnC + "\"",
                               "set N=\"" + newExe + "\"",
                               ":loop",
                               "del /F /Q %T% >NUL 2>&1",
                               "if exist %T% (",
                               "  timeout /t 1 >NUL",
                               "  goto loop",
                               ")",
                               "move /Y %N% %T%",
                               "endlocal"};
  std::string script;
  for (const auto& line : lines) script += line + "\n";
  EXPECT_EQ(readFile(unixPath(swapFolder() + "\\self_swap.bat")), script);

  r = run(exe);
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(r.out, header() +
                       "Using manifest: manifest-2.0.0.json\nRemote game version: 2.0.0\n"
                       "Already up to date (game data).\nUpdate done ✓\n");
}

TEST_F(WineE2eTest, AReleaseWhoseSelfEntryIsTheSignedBuildSelfUpdatesToIt) {
  // A studio's order: build, sign (here with a throwaway certificate and the build's own signing
  // step), then publish the signed file, so that the self record carries the signed file's digest.
  const fs::path keys = tmp->path / "keys";
  fs::create_directories(keys);
  const std::string cert = (keys / "cert.pem").string(), key = (keys / "key.pem").string();
  auto made = runProcess(
      {"/usr/bin/env", "openssl", "req", "-x509", "-newkey", "rsa:2048", "-sha256", "-days", "2", "-nodes", "-keyout",
       key, "-out", cert, "-subj", "/CN=NORV Test Studio", "-addext", "extendedKeyUsage=codeSigning"},
      keys.string(), {}, "");
  ASSERT_EQ(made.exitCode, 0) << made.err;
  const fs::path signedExe = tmp->path / "signed" / "norv-updater-e2e.exe";
  fs::create_directories(signedExe.parent_path());
  fs::copy_file(kUpdater, signedExe);
  auto sign = runProcess({"/usr/bin/env", "cmake", "-DFILE=" + signedExe.string(), "-DCERT=" + cert, "-DKEY=" + key,
                          "-DDESCRIPTION=NORV Updater", "-P", std::string(NORV_SOURCE_DIR) + "/cmake/sign_file.cmake"},
                         keys.string(), {}, "");
  ASSERT_EQ(sign.exitCode, 0) << sign.out << sign.err;
  auto verify = runProcess({"/usr/bin/env", "osslsigncode", "verify", "-in", signedExe.string(), "-CAfile", cert},
                           keys.string(), {}, "");
  ASSERT_EQ(verify.exitCode, 0) << verify.out << verify.err;
  EXPECT_NE(verify.out.find("Signature verification: ok"), std::string::npos) << verify.out;

  const fs::path exe = tmp->path / "bin" / "norv-updater-e2e.exe";
  fs::create_directories(exe.parent_path());
  fs::copy_file(kUpdater, exe);
  const std::string current = readFile(exe), next = readFile(signedExe);
  ASSERT_NE(current, next);
  const std::string nextSha = sha256Of(next);
  release->publish(release->manifest({{"norv-updater-e2e.exe", next, 1 << 20}, {"keep.txt", "release content"}},
                                     "2.0.0", "norv-updater-e2e.exe", nextSha),
                   "2.0.0");
  auto r = run(exe);
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(r.out, header() +
                       "Using manifest: manifest-2.0.0.json\nRemote game version: 2.0.0\n"
                       "Self-update required: current " +
                       sha256Of(current).substr(0, 12) + " != remote " + nextSha.substr(0, 12) +
                       "\nPrefetch self chunks: " + std::to_string((next.size() + (1 << 20) - 1) >> 20) + "\n" +
                       downloadedLine(next.size(), (next.size() + (1 << 20) - 1) >> 20) +
                       "Prefetch chunks: 4\nDownloaded 15 B in 4 requests\nupdate: keep.txt\n"
                       "Self-swap scheduled. Exiting to allow replacement...\nUpdate done ✓\n");
  EXPECT_EQ(readFile(game / "keep.txt"), "release content");
  for (int i = 0; i < 200 && readFile(exe) != next; ++i) std::this_thread::sleep_for(100ms);
  ASSERT_EQ(readFile(exe), next);
  waitForPrefixIdle();

  // The signed build runs and finds itself and the game current.
  r = run(exe);
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(r.out, header() +
                       "Using manifest: manifest-2.0.0.json\nRemote game version: 2.0.0\n"
                       "Already up to date (game data).\nUpdate done ✓\n");
}

TEST_F(WineE2eTest, SwapsFromANonAsciiFolderAndWaitsOnceASecondWhileTheExecutableIsHeld) {
  // The interpreter here decodes a batch file in the OEM code page, whatever the console's is: the
  // script's UTF-8 paths must arrive intact all the same.
  const std::string oem = oemCodePage();
  ASSERT_FALSE(oem.empty());
  ASSERT_NE(oem, "65001");
  const fs::path folder = tmp->path / "spiel-jörg-名前";
  game = folder / "game";
  fs::create_directories(game);
  const fs::path exe = folder / "norv-updater-e2e.exe";
  fs::copy_file(kUpdater, exe);
  const std::string current = readFile(exe);
  const std::string next = current + std::string("\0new build marker", 17);
  const std::string nextSha = sha256Of(next);
  release->publish(release->manifest({{"norv-updater-e2e.exe", next, 1 << 20}, {"keep.txt", "release content"}},
                                     "2.0.0", "norv-updater-e2e.exe", nextSha),
                   "2.0.0");

  // Readable (the run hashes it) but not deletable, from before the run until the script has met the
  // hold for a while after the run: its loop must wait a second a turn, in a console of its own.
  Background holder(underWine(kHoldFile, {windowsPath(exe), "60000", "read"}));
  ASSERT_EQ(holder.readLine(), "held");
  const fs::path log = tmp->path / "timeout.log";
  auto r = runToEnd(underWine(exe, {"NORV_TIMEOUT_LOG=" + windowsPath(log)}, {}), game, tmp->path, "", true);
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(r.out, header() +
                       "Using manifest: manifest-2.0.0.json\nRemote game version: 2.0.0\n"
                       "Self-update required: current " +
                       sha256Of(current).substr(0, 12) + " != remote " + nextSha.substr(0, 12) +
                       "\nPrefetch self chunks: " + std::to_string((next.size() + (1 << 20) - 1) >> 20) + "\n" +
                       downloadedLine(next.size(), (next.size() + (1 << 20) - 1) >> 20) +
                       "Prefetch chunks: 4\nDownloaded 15 B in 4 requests\nupdate: keep.txt\n"
                       "Self-swap scheduled. Exiting to allow replacement...\nUpdate done ✓\n");
  auto turns = [&] {
    std::vector<std::string> lines;
    std::istringstream in(readFile(log));
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  };
  for (int i = 0; i < 300 && turns().empty(); ++i) std::this_thread::sleep_for(100ms);
  const std::size_t before = turns().size();
  ASSERT_GT(before, 0u) << "the script never reached its wait";
  std::this_thread::sleep_for(3s);
  const auto seen = turns();
  holder.sendLine();
  EXPECT_EQ(holder.readLine(), "released");
  (void)holder.wait();
  // About one turn a second; a spinning loop turns dozens of times in the same span.
  EXPECT_GE(seen.size() - before, 1u);
  EXPECT_LE(seen.size() - before, 5u);
  // Each turn waited in a console: "no console" is the turn of a script started without one.
  EXPECT_EQ(std::count(seen.begin(), seen.end(), "waited"), static_cast<long>(seen.size())) << seen.back();

  for (int i = 0; i < 200 && readFile(exe) != next; ++i) std::this_thread::sleep_for(100ms);
  ASSERT_EQ(readFile(exe), next);
  waitForPrefixIdle();
  EXPECT_FALSE(fs::exists(unixPath(swapFolder() + "\\norv-updater-e2e.exe.new")));
  // The script names the executable by a spelling of pure ASCII: the folder by its short alias.
  const std::string script = readFile(unixPath(swapFolder() + "\\self_swap.bat"));
  const std::string setT = "set T=\"" + windowsPath(tmp->path) + "\\";
  auto at = script.find(setT);
  ASSERT_NE(at, std::string::npos) << script;
  const std::string t = script.substr(at + 7, script.find('\n', at) - at - 8);
  EXPECT_TRUE(t.ends_with("\\norv-updater-e2e.exe")) << t;
  EXPECT_TRUE(std::all_of(t.begin(), t.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; })) << t;

  r = run(exe);
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(r.out, header() +
                       "Using manifest: manifest-2.0.0.json\nRemote game version: 2.0.0\n"
                       "Already up to date (game data).\nUpdate done ✓\n");
  EXPECT_EQ(readFile(game / "keep.txt"), "release content");
}

// A '%' in the folder's path, which a batch file drops: the script must still delete and move the
// real paths, or the old build stays and every later run schedules the swap again.
TEST_F(WineE2eTest, SwapsFromAFolderWhosePathHoldsAPercentSign) {
  const fs::path folder = tmp->path / "100% Fun %PATH% 50%";
  game = folder / "game";
  fs::create_directories(game);
  const fs::path exe = folder / "norv-updater-e2e.exe";
  fs::copy_file(kUpdater, exe);
  const std::string current = readFile(exe);
  const std::string next = current + std::string("\0new build marker", 17);
  release->publish(release->manifest({{"norv-updater-e2e.exe", next, 1 << 20}, {"keep.txt", "release content"}},
                                     "2.0.0", "norv-updater-e2e.exe", sha256Of(next)),
                   "2.0.0");
  auto r = run(exe);
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_TRUE(r.out.ends_with("Self-swap scheduled. Exiting to allow replacement...\nUpdate done ✓\n")) << r.out;
  for (int i = 0; i < 200 && readFile(exe) != next; ++i) std::this_thread::sleep_for(100ms);
  ASSERT_EQ(readFile(exe), next);
  waitForPrefixIdle();
  EXPECT_EQ(filesBelow(folder), (std::set<std::string>{"norv-updater-e2e.exe", "game/keep.txt"}));
  r = run(exe);
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(r.out, header() +
                       "Using manifest: manifest-2.0.0.json\nRemote game version: 2.0.0\n"
                       "Already up to date (game data).\nUpdate done ✓\n");
}

// Ends every program of the prefix at once, as a power cut or the task manager would: the updater,
// a swap script that waits, a program that holds a file.
void endEveryProgram() {
  int devNull = open("/dev/null", O_RDWR | O_CLOEXEC);
  (void)waitForExit(
      spawn({"/usr/bin/env", "WINEPREFIX=" + kPrefix.string(), kWineServer, "-k"}, {devNull, devNull, devNull}));
  close(devNull);
  waitForPrefixIdle();
}

// A release with a new updater and new game data, the run stopped at each step of the way: while the
// new build downloads, while the game data does (the new build made, not yet in place), and while
// the swap script waits for the executable, which another program holds. After each stop the
// executable is the old build or the new one, whole, every game file is the old one or the
// release's, and a run to the end brings the updater and the game to the release.
TEST_F(WineE2eTest, SelfUpdateAndGameDataSurviveAStopAtEachStepOfTheSwap) {
  const fs::path exe = tmp->path / "bin" / "norv-updater-e2e.exe";
  fs::create_directories(exe.parent_path());
  fs::copy_file(kUpdater, exe);
  const std::string current = readFile(exe);
  const std::string next = current + std::string("\0new build marker", 17);
  std::string big(3 << 20, '\0');
  std::mt19937 rng(31);
  for (char& c : big) c = static_cast<char>(rng());
  writeFile(game / "data/world.pak", "old world");
  const std::vector<FileSpec> files = {
      {"norv-updater-e2e.exe", next, 1 << 20}, {"data/world.pak", big, 1 << 20}, {"readme.txt", "new readme"}};
  release->publish(release->manifest(files, "2.0.0", "norv-updater-e2e.exe", sha256Of(next)), "2.0.0");

  // Each chunk of one file answers only after a while, so that the stop finds the run at it.
  auto answer = [&](const FileSpec& f, std::chrono::milliseconds delay) {
    const auto hashes = release->chunkHashes(f);
    for (std::size_t i = 0; i < hashes.size(); ++i)
      server->set(ReleaseFixture::chunkPath(hashes[i]),
                  Route{.body = f.content.substr(i * f.chunkSize, f.chunkSize), .delay = delay});
  };
  // Runs the updater until a line that starts with 'mark', then stops it; its output.
  auto stopAt = [&](const std::string& mark) {
    const fs::path outPath = tmp->path / "stopped.out";
    int out = open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    int devNull = open("/dev/null", O_RDWR | O_CLOEXEC);
    pid_t pid = spawn(underWine(exe), {devNull, out, devNull}, game.string());
    close(out);
    close(devNull);
    std::string seen;
    for (int i = 0; i < 3000 && seen.find("\n" + mark) == std::string::npos; ++i) {
      std::this_thread::sleep_for(20ms);
      seen = readFile(outPath);
    }
    EXPECT_NE(seen.find("\n" + mark), std::string::npos) << seen;
    endEveryProgram();
    (void)waitForExit(pid);
    return readFile(outPath);
  };
  auto expectWhole = [&](const std::string& when) {
    SCOPED_TRACE(when);
    const std::string now = readFile(exe);
    EXPECT_TRUE(now == current || now == next) << "the executable is neither build";
    for (const auto& name : filesBelow(exe.parent_path()))
      EXPECT_TRUE(name == exe.filename().string() || (name.starts_with(".norv-") && name.ends_with(".new"))) << name;
    for (const auto& name : filesBelow(game)) EXPECT_TRUE(name == "data/world.pak" || name == "readme.txt") << name;
    const std::string world = readFile(game / "data/world.pak");
    EXPECT_TRUE(world == "old world" || world == big);
    EXPECT_TRUE(!fs::exists(game / "readme.txt") || readFile(game / "readme.txt") == "new readme");
  };

  answer(files[0], 3s);
  std::string out = stopAt("Prefetch self chunks: ");
  EXPECT_EQ(out.find("Prefetch chunks: "), std::string::npos) << out;
  expectWhole("stopped while the new build downloads");
  EXPECT_EQ(readFile(exe), current);
  answer(files[0], 0ms);

  answer(files[1], 3s);
  out = stopAt("Prefetch chunks: ");
  EXPECT_NE(out.find("\nSelf-update required: current "), std::string::npos) << out;
  expectWhole("stopped while the game data downloads");
  EXPECT_EQ(readFile(exe), current);
  answer(files[1], 0ms);

  {
    Background holder(underWine(kHoldFile, {windowsPath(exe), "60000", "read"}));
    ASSERT_EQ(holder.readLine(), "held");
    const fs::path log = tmp->path / "timeout.log";
    auto r = runToEnd(underWine(exe, {"NORV_TIMEOUT_LOG=" + windowsPath(log)}, {}), game, tmp->path, "", true);
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_TRUE(r.out.ends_with("update: readme.txt\nSelf-swap scheduled. Exiting to allow replacement...\n"
                                "Update done ✓\n"))
        << r.out;
    // The game is the release's once the run reports success; only the script's move is left.
    EXPECT_EQ(readFile(game / "data/world.pak"), big);
    EXPECT_EQ(readFile(game / "readme.txt"), "new readme");
    for (int i = 0; i < 300 && readFile(log).empty(); ++i) std::this_thread::sleep_for(100ms);
    ASSERT_FALSE(readFile(log).empty()) << "the script never reached its wait";
    endEveryProgram();
  }
  expectWhole("stopped while the swap script waits");
  EXPECT_EQ(readFile(exe), current);

  // The next run makes the swap again (the build's chunks are cached); the game has nothing to do.
  auto r = run(exe);
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_TRUE(r.out.ends_with("Already up to date (game data).\nSelf-swap scheduled. Exiting to allow "
                              "replacement...\nUpdate done ✓\n"))
      << r.out;
  for (int i = 0; i < 200 && readFile(exe) != next; ++i) std::this_thread::sleep_for(100ms);
  ASSERT_EQ(readFile(exe), next);
  waitForPrefixIdle();
  expectWhole("after the run to the end");
  r = run(exe);
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_TRUE(r.out.ends_with("Remote game version: 2.0.0\nAlready up to date (game data).\nUpdate done ✓\n")) << r.out;
}

// A release whose self entry is the Linux build (one repository for both systems' players): the
// Windows updater stays as it is and says what the new file is.
TEST_F(WineE2eTest, SelfEntryOfAnotherSystemIsRefused) {
  const fs::path exe = tmp->path / "norv-updater-e2e.exe";
  fs::copy_file(kUpdater, exe);
  const std::string current = readFile(exe);
  const std::string linuxBuild = programBytes("a Linux build");
  release->publish(release->manifest({{"norv-updater-e2e.exe", linuxBuild, 1 << 20}}, "2.0.0",
                                     "norv-updater-e2e.exe", sha256Of(linuxBuild)),
                   "2.0.0");
  auto r = run(exe);
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_TRUE(r.out.ends_with("Update failed: self-update: new updater norv-updater-e2e.exe is a Linux x86-64 "
                              "program (ELF), which Windows x64 cannot run; the running updater is kept\n"
                              "Press Enter to exit..."))
      << r.out;
  waitForPrefixIdle();
  EXPECT_EQ(readFile(exe), current);
  EXPECT_TRUE(fs::is_empty(unixPath(workRoot + "\\staging")));
}

// Two runs at once on one game folder (a double click; or two accounts, each with a temporary folder
// of its own, on the everyday C:\Games), then two game folders at once with the one temporary folder
// of the prefix: a run that finds another at work on its folder says so and touches nothing; runs on
// different folders share only the chunk cache.
TEST_F(WineE2eTest, RunsAtOnceStayApart) {
  std::string big(2 << 20, '\0');
  std::mt19937 rng(23);
  for (char& c : big) c = static_cast<char>(rng());
  const std::vector<FileSpec> files = {{"world.pak", big, 64 << 10}, {"a.txt", "aaaa"}, {"data/b.txt", "bbbb"}};
  release->publish(release->manifest(files, "1.0.0"));
  // Each chunk answers late, so that the runs overlap for all of their downloads.
  for (const auto& f : files) {
    const auto hashes = release->chunkHashes(f);
    for (std::size_t i = 0; i < hashes.size(); ++i)
      server->set(ReleaseFixture::chunkPath(hashes[i]),
                  Route{.body = f.content.substr(i * f.chunkSize, f.chunkSize), .delay = 150ms});
  }
  auto expectInstalled = [&](const fs::path& dir) {
    for (const auto& f : files) EXPECT_EQ(readFile(dir / f.path), f.content) << dir / f.path;
    EXPECT_EQ(filesBelow(dir).size(), files.size());
  };
  const fs::path other = tmp->path / "other-game";
  fs::create_directories(other);
  const fs::path scratchA = tmp->path / "a", scratchB = tmp->path / "b";
  fs::create_directories(scratchA);
  fs::create_directories(scratchB);
  // Another account's temporary folder. Wine sets TEMP and TMP from its registry whatever the Unix
  // environment says, so cmd sets them for the run, as the system does for each account.
  const fs::path otherTemp = tmp->path / "other-temp";
  const std::string otherWorkRoot = windowsPath(otherTemp) + "\\norv-updater";
  // Each word goes to cmd as it is (Wine would quote one with a space, which cmd takes differently).
  const std::vector<std::string> asOtherAccount = {"/c", "set", "TEMP=" + windowsPath(otherTemp) + "&&set",
                                                   "TMP=" + windowsPath(otherTemp) + "&&" + windowsPath(kUpdater)};
  for (const auto& word : asOtherAccount) ASSERT_EQ(word.find(' '), std::string::npos) << word;
  struct Case {
    const char* what;
    bool sameFolder, otherAccount;
  };
  for (const Case c : {Case{"one game folder", true, false}, Case{"one game folder, two accounts", true, true},
                       Case{"two game folders", false, false}}) {
    SCOPED_TRACE(c.what);
    const bool sameFolder = c.sameFolder;
    fs::remove_all(unixPath(workRoot));
    fs::remove_all(otherTemp);
    fs::create_directories(otherTemp);
    for (const auto& dir : {game, other}) {
      fs::remove_all(dir);
      fs::create_directories(dir);
    }
    auto first = std::async(std::launch::async, [&] { return runToEnd(underWine(kUpdater), game, scratchA, "", true); });
    auto second = std::async(std::launch::async, [&] {
      auto argv = c.otherAccount ? underWine(kPrefix / "drive_c" / "windows" / "system32" / "cmd.exe", asOtherAccount)
                                 : underWine(kUpdater);
      return runToEnd(argv, sameFolder ? game : other, scratchB, "", true);
    });
    const ProcessResult results[] = {first.get(), second.get()};
    int succeeded = 0, updated = 0;
    for (const auto& res : results) {
      if (res.exitCode == 0) {
        EXPECT_TRUE(res.out.ends_with("Update done ✓\n")) << res.out;
        ++succeeded;
        updated += res.out.find("update:") != std::string::npos ? 1 : 0;
        continue;
      }
      EXPECT_TRUE(sameFolder) << res.out;
      EXPECT_NE(res.out.find("Update failed: another updater (process "), std::string::npos) << res.out;
      EXPECT_NE(res.out.find(") is updating this folder; wait for it to finish, then start the updater again\n"),
                std::string::npos)
          << res.out;
      EXPECT_EQ(res.out.find("update:"), std::string::npos) << res.out;
    }
    EXPECT_GE(succeeded, 1);
    // On one folder, one run replaced the files; another that succeeded came after it.
    EXPECT_EQ(updated, sameFolder ? 1 : 2);
    if (c.otherAccount) {
      EXPECT_NE(results[1].out.find("Temp : " + otherWorkRoot + "\n"), std::string::npos) << results[1].out;
    }
    // The lock in the game folder is gone with its run.
    expectInstalled(game);
    if (!sameFolder) expectInstalled(other);
    waitForPrefixIdle();
    EXPECT_TRUE(fs::is_empty(unixPath(workRoot + "\\staging")));
    // The other account's staging, where its run got as far as making one.
    const fs::path otherStaging = otherTemp / "norv-updater" / "staging";
    EXPECT_FALSE(fs::exists(otherStaging) && !fs::is_empty(otherStaging));
  }
}

// A repository as this project's release tool publishes it (chunks and packs compressed, patches
// against the release before, a compact manifest and a patch of it): the Windows updater installs
// and updates from it as the Linux one does, at the same cost on the wire.
TEST_F(WineE2eTest, CompressedObjectsPatchesAndCompactManifestsFromTheReleaseTool) {
  ASSERT_TRUE(releasetool::writePrivateKey((tmp->path / "key.pem").string(),
                                           *ed25519FromSeed(std::vector<std::uint8_t>(32, 0x42)), false));
  const fs::path source = tmp->path / "source", repo = tmp->path / "repo";
  std::string world;
  for (int i = 0; world.size() < 600'000; ++i) world += "entity_" + std::to_string(i % 997) + " = " + std::to_string(i) + "\n";
  std::map<std::string, std::string> files = {{"data/world.txt", world}, {"docs/Übersicht 説明.txt", "grüße ✓\n"}};
  for (int i = 0; i < 30; ++i) files["scripts/s" + std::to_string(i) + ".lua"] = "-- script " + std::to_string(i) + "\n";
  // What the server holds is the repository's files, and what a run fetched costs their sizes.
  std::map<std::string, std::size_t> sizes;
  auto publish = [&](const std::string& version, const std::string& when) {
    fs::remove_all(source);
    for (const auto& [path, content] : files) writeFile(source / path, content);
    releasetool::PublishOptions o;
    o.keyPath = (tmp->path / "key.pem").string();
    o.sourceDir = source.string();
    o.repoDir = repo.string();
    o.version = version;
    o.createdAt = when;
    o.chunking = {16 << 10, 64 << 10, 256 << 10};
    o.packs = {4096, 64 << 10};
    std::ostringstream out;
    auto r = releasetool::publishRelease(o, out);
    ASSERT_TRUE(r) << r.error().message;
    for (const auto& e : fs::recursive_directory_iterator(repo)) {
      if (!e.is_regular_file()) continue;
      const std::string path = "/" + fs::relative(e.path(), repo).generic_string();
      if (path.starts_with("/.")) continue;
      const std::string body = readFile(e.path());
      sizes[path] = body.size();
      server->setBody(path, body);
    }
  };
  auto fetched = [&] {
    std::size_t bytes = 0;
    for (const auto& p : server->requestLog()) bytes += sizes.contains(p) ? sizes[p] : 0;
    return bytes;
  };
  auto expectGame = [&] {
    for (const auto& [path, content] : files) EXPECT_TRUE(readFile(game / path) == content) << path;
  };

  publish("1.0.0", "2030-01-01T00:00:00Z");
  auto r = run();
  ASSERT_EQ(r.exitCode, 0) << r.out;
  expectGame();
  EXPECT_EQ(server->requests("/manifest-1.0.0.zst"), 1);
  EXPECT_EQ(server->requests("/manifest-1.0.0.json"), 0);
  EXPECT_LT(fetched(), world.size() / 2);

  files["data/world.txt"].insert(300'000, "a few new bytes\n");
  files["scripts/s7.lua"] = "-- script 7, changed\n";  // too small to gain from a patch: fetched as it is
  publish("1.1.0", "2030-01-02T00:00:00Z");
  server->resetCounters();
  r = run();
  ASSERT_EQ(r.exitCode, 0) << r.out;
  expectGame();
  auto log = server->requestLog();
  EXPECT_EQ(std::count_if(log.begin(), log.end(), [](const std::string& p) { return p.starts_with("/patches/"); }), 1)
      << ::testing::PrintToString(log);
  EXPECT_EQ(std::count_if(log.begin(), log.end(),
                          [](const std::string& p) { return p.starts_with("/manifest-1.1.0.from-"); }),
            1)
      << ::testing::PrintToString(log);
  EXPECT_LT(fetched(), 6000u) << ::testing::PrintToString(log);

  server->resetCounters();
  r = run();
  EXPECT_TRUE(r.out.ends_with("Already up to date (game data).\nUpdate done ✓\n")) << r.out;
  EXPECT_EQ(server->requestLog(), (std::vector<std::string>{"/index.json"}));
}

// ---- norv-release.exe ------------------------------------------------------------------------------
// The publisher's tool as a studio on Windows runs it: keygen, publish, verify, prune and serve
// under Wine, with what it writes checked by the Linux side (the updater installs it byte for
// byte) and what the Linux tool wrote checked by it.

const fs::path kReleaseTool = kWinBuild / "tools" / "release" / "norv-release.exe";

std::string trimmed(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
  return s;
}

struct ReleaseToolWineTest : ::testing::Test {
  std::optional<CrossProcessLock> lock;
  std::optional<TempDir> tmp;

  void SetUp() override {
    if (std::string why = windowsBuildUnusable({kReleaseTool}, {"norv-release"}); !why.empty()) {
      const char* require = std::getenv("NORV_REQUIRE_WINE");
      if (require && std::string(require) == "1") FAIL() << why;
      GTEST_SKIP() << why << " (scripts/test-windows builds it)";
    }
    lock.emplace(kWinBuild / "wine-e2e.lock");
    tmp.emplace(kScratch);
  }
  ProcessResult tool(const std::vector<std::string>& args) {
    return runToEnd(underWine(kReleaseTool, args), tmp->path, tmp->path, "", true);
  }
  fs::path at(const std::string& rel) const { return tmp->path / rel; }
  std::string win(const std::string& rel) const { return windowsPath(at(rel)); }
};

TEST_F(ReleaseToolWineTest, PublishesWhatTheLinuxUpdaterInstallsAndChecksWhatLinuxPublished) {
  auto keygen = tool({"keygen", "--out", win("key.pem")});
  ASSERT_EQ(keygen.exitCode, 0) << keygen.out << keygen.err;
  const std::string publicKey = trimmed(keygen.out);
  ASSERT_EQ(publicKey.size(), 44u) << keygen.out;

  std::string big(1536 << 10, '\0');
  std::mt19937 rng(5);
  for (char& c : big) c = static_cast<char>(rng());
  const std::map<std::string, std::string> files = {{"data/maps/level.pak", big},
                                                    {"docs/Übersicht 説明.txt", "grüße ✓"},
                                                    {"readme.txt", "hello"},
                                                    {"empty.bin", ""}};
  for (const auto& [path, content] : files) writeFile(at("game/" + path), content);

  const std::vector<std::string> chunking = {"--min-chunk", "16384", "--avg-chunk", "65536", "--max-chunk", "262144"};
  std::vector<std::string> publish = {"publish", "--key",     win("key.pem"), "--source", win("game"),
                                      "--repo",  win("repo"), "--version",    "1.0.0"};
  publish.insert(publish.end(), chunking.begin(), chunking.end());
  auto published = tool(publish);
  ASSERT_EQ(published.exitCode, 0) << published.out << published.err;
  EXPECT_NE(published.out.find("published 1.0.0: 4 files"), std::string::npos) << published.out;
  // The Windows folders became '/' paths, in the manifest the updaters read.
  auto manifest = release::verifyAndParseManifest(readFile(at("repo/manifest-1.0.0.json")),
                                                  readFile(at("repo/manifest-1.0.0.sig")), publicKey);
  ASSERT_TRUE(manifest) << manifest.error().message;
  std::vector<std::string> paths;
  for (const auto& f : manifest->Files) paths.push_back(f.Path);
  EXPECT_EQ(paths, (std::vector<std::string>{"data/maps/level.pak", "docs/Übersicht 説明.txt", "empty.bin",
                                             "readme.txt"}));

  auto verified = tool({"verify", "--repo", win("repo"), "--pubkey", publicKey});
  EXPECT_EQ(verified.exitCode, 0) << verified.out << verified.err;
  EXPECT_NE(verified.out.find("OK: manifest-1.0.0.json, 4 files"), std::string::npos) << verified.out;
  auto again = tool(publish);
  EXPECT_EQ(again.exitCode, 1);
  EXPECT_NE(again.err.find("release 1.0.0 is already published"), std::string::npos) << again.err;

  // The Linux updater installs the Windows-published release byte for byte.
  {
    releasetool::ServeOptions so;
    so.repoDir = at("repo").string();
    so.port = 0;
    std::ostringstream ignored;
    auto server = releasetool::RepositoryServer::start(so, ignored);
    ASSERT_TRUE(server) << server.error().message;
    const std::string base = "http://127.0.0.1:" + std::to_string((*server)->port());
    fs::create_directories(at("install"));
    CwdGuard cwd(at("install"));
    TempDir work;
    auto http = platform::makeHttpClient();
    RecordingConsole console;
    platform::Env env{platform::realFileSystem(),
                      *http,
                      console,
                      [](std::chrono::nanoseconds) {},
                      base,
                      (work.path / "w").string(),
                      (work.path / "w/cache/chunks").string(),
                      (work.path / "w/staging").string()};
    fs::create_directories(env.chunkCacheDir);
    fs::create_directories(env.stagingDir);
    auto result = updater::run(env, {base, publicKey, "0.0.0"});
    ASSERT_TRUE(result) << result.error().message << "\n" << console.out;
  }
  for (const auto& [path, content] : files) EXPECT_TRUE(readFile(at("install/" + path)) == content) << path;

  // A release the Linux tool cut with the same key passes the Windows tool's verify.
  big[1000] ^= 0x55;
  writeFile(at("game/data/maps/level.pak"), big);
  releasetool::PublishOptions next;
  next.keyPath = at("key.pem").string();
  next.sourceDir = at("game").string();
  next.repoDir = at("repo").string();
  next.version = "1.1.0";
  next.chunking = {16384, 65536, 262144};
  std::ostringstream linuxOut;
  ASSERT_TRUE(releasetool::publishRelease(next, linuxOut));
  verified = tool({"verify", "--repo", win("repo"), "--pubkey", publicKey});
  EXPECT_EQ(verified.exitCode, 0) << verified.out << verified.err;
  EXPECT_NE(verified.out.find("OK: manifest-1.1.0.json, 4 files"), std::string::npos) << verified.out;

  // Prune, first as a dry run.
  auto dry = tool({"prune", "--repo", win("repo"), "--keep", "1", "--dry-run"});
  EXPECT_EQ(dry.exitCode, 0) << dry.out << dry.err;
  EXPECT_NE(dry.out.find("would remove manifest-1.0.0.json"), std::string::npos) << dry.out;
  EXPECT_NE(dry.out.find("would remove manifest-1.0.0.zst"), std::string::npos) << dry.out;
  EXPECT_NE(dry.out.find("dry run: would remove 3 documents"), std::string::npos) << dry.out;
  EXPECT_TRUE(fs::exists(at("repo/manifest-1.0.0.json")));
  auto pruned = tool({"prune", "--repo", win("repo"), "--keep", "1"});
  EXPECT_EQ(pruned.exitCode, 0) << pruned.out << pruned.err;
  EXPECT_FALSE(fs::exists(at("repo/manifest-1.0.0.json")));
  EXPECT_FALSE(fs::exists(at("repo/manifest-1.0.0.zst")));
  std::ostringstream check;
  EXPECT_TRUE(releasetool::verifyRepository({at("repo").string(), publicKey, ""}, check).ok()) << check.str();

  // Serve: loopback by default, any other address only when asked.
  auto remote = tool({"serve", "--repo", win("repo"), "--host", "0.0.0.0", "--port", "0"});
  EXPECT_EQ(remote.exitCode, 1);
  EXPECT_NE(remote.err.find("is not a loopback address"), std::string::npos) << remote.err;
  {
    // A port of its own: the server ends first, and the port it leaves in TIME_WAIT must not be
    // the one the updater tests bind next.
    Background serve(underWine(kReleaseTool, {"serve", "--repo", win("repo"), "--port", "0"}));
    std::string line = serve.readLine();
    auto url = line.find("at http://127.0.0.1:");
    ASSERT_NE(url, std::string::npos) << line;
    const std::string base = "http://127.0.0.1:" + std::to_string(std::stoi(line.substr(url + 20)));
    auto http = platform::makeHttpClient(std::chrono::seconds(30));
    std::string body;
    auto got = http->get(base + "/index.json",
                         [&](std::span<const std::uint8_t> b) -> Status {
                           body.append(reinterpret_cast<const char*>(b.data()), b.size());
                           return {};
                         });
    EXPECT_TRUE(got) << (got ? "" : got.error().message);
    EXPECT_EQ(body, readFile(at("repo/index.json")));
    serve.kill();
  }
  int devNull = open("/dev/null", O_RDWR | O_CLOEXEC);
  (void)waitForExit(
      spawn({"/usr/bin/env", "WINEPREFIX=" + kPrefix.string(), kWineServer, "-k"}, {devNull, devNull, devNull}));
  close(devNull);
}

// A drive D: of the prefix that maps to a folder on /dev/shm (a tmpfs): another Linux file system
// than the prefix's C:, as a second disk is to a player whose temporary folder is on C:. Moving a
// file between them fails with "Not same device.". Removed with the object.
class DriveD {
 public:
  DriveD() {
    struct stat prefix {
    }, shm{};
    if (::stat(kPrefix.c_str(), &prefix) != 0 || ::stat("/dev/shm", &shm) != 0 || prefix.st_dev == shm.st_dev) return;
    static std::mt19937_64 rng{std::random_device{}()};
    root_ = fs::path("/dev/shm") / ("norv-wine-e2e-" + std::to_string(rng()));
    fs::create_directories(root_);
    link_ = kPrefix / "dosdevices" / "d:";
    std::error_code ec;
    fs::remove(link_, ec);
    fs::create_directory_symlink(root_, link_);
  }
  ~DriveD() {
    std::error_code ec;
    if (!link_.empty()) fs::remove(link_, ec);
    if (!root_.empty()) fs::remove_all(root_, ec);
  }
  DriveD(const DriveD&) = delete;
  DriveD& operator=(const DriveD&) = delete;

  [[nodiscard]] bool usable() const { return !root_.empty(); }
  [[nodiscard]] const fs::path& root() const { return root_; }

 private:
  fs::path root_, link_;
};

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

TEST_F(WineE2eTest, SelfUpdateOfAnExecutableOnDriveD) {
  DriveD d;
  if (!d.usable()) GTEST_SKIP() << "/dev/shm is no other file system than the prefix's";
  fs::path exe = d.root() / "bin" / "norv-updater-e2e.exe";
  fs::create_directories(exe.parent_path());
  fs::copy_file(kUpdater, exe);
  const std::string current = readFile(exe);
  const std::string next = current + std::string("\0new build marker", 17);
  const std::string nextSha = sha256Of(next);
  release->publish(
      release->manifest({{"norv-updater-e2e.exe", next, 1 << 20}}, "2.0.0", "norv-updater-e2e.exe", nextSha), "2.0.0");
  auto r = run(exe);
  EXPECT_EQ(r.exitCode, 0) << r.out;
  EXPECT_TRUE(r.out.ends_with("Self-swap scheduled. Exiting to allow replacement...\nUpdate done ✓\n")) << r.out;
  // The new build was made beside the running one, on D:, so the script's move is a rename there.
  const std::string script = readFile(unixPath(swapFolder() + "\\self_swap.bat"));
  EXPECT_NE(script.find("set T=\"D:\\bin\\norv-updater-e2e.exe\"\n"), std::string::npos) << script;
  EXPECT_NE(script.find("set N=\"D:\\bin\\.norv-"), std::string::npos) << script;
  for (int i = 0; i < 200 && readFile(exe) != next; ++i) std::this_thread::sleep_for(100ms);
  ASSERT_EQ(readFile(exe), next);
  waitForPrefixIdle();
  EXPECT_EQ(filesBelow(exe.parent_path()), (std::set<std::string>{"norv-updater-e2e.exe"}));
}

// A manifest version that would retitle and clear the player's console reaches it escaped; the
// product's own lines stay byte for byte.
TEST_F(WineE2eTest, TextFromOutsideIsPrintedEscaped) {
  release->publish(release->manifest({{"a.txt", "aaaa"}}, "3.0\x1b]0;PWNED\x07\x1b[2J\xc2\x9b"), "3.0");
  auto r = run();
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(r.out, header() +
                       "Using manifest: manifest-3.0.json\nRemote game version: 3.0\\x1b]0;PWNED\\x07\\x1b[2J\\u009b\n"
                       "Prefetch chunks: 1\nDownloaded 4 B in 1 request\nupdate: a.txt\nUpdate done ✓\n");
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

// A standard output whose reader has gone does not end the run: it goes on, and the exit code tells
// the outcome.
TEST_F(WineE2eTest, StandardOutputWithoutReaderDoesNotEndTheRun) {
  auto runWithoutReader = [&] {
    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0) return -1;
    int devNull = open("/dev/null", O_RDWR | O_CLOEXEC);
    pid_t pid = spawn(underWine(kUpdater), {devNull, out[1], devNull}, game.string());
    close(out[1]);
    close(out[0]);
    close(devNull);
    return waitForExit(pid);
  };
  EXPECT_EQ(runWithoutReader(), 1) << "a failed run";
  std::string big(600 << 10, '\0');
  std::mt19937 rng(13);
  for (char& c : big) c = static_cast<char>(rng());
  release->publish(release->manifest({{"data/big.pak", big, 128 << 10}, {"small.txt", "small"}}));
  EXPECT_EQ(runWithoutReader(), 0) << "a successful run";
  EXPECT_TRUE(readFile(game / "data/big.pak") == big) << "data/big.pak differs";
  EXPECT_EQ(readFile(game / "small.txt"), "small");
}

// Every run starts and ends worker threads (hashing helpers, the prefetch, the rebuild workers, the
// local chunk scan); what a thread leaves for the threads library to clean up at its end crashed the
// .exe now and then ("Unhandled page fault" instead of its last lines). Rounds of an install into an
// empty folder with an empty cache, an update, a self-update and the run after the swap, each run
// ending as it should. NORV_WINE_REPEAT sets the rounds (by hand: a few dozen).
TEST_F(WineE2eTest, RepeatedRunsThatStartAndEndWorkersNeverCrash) {
  int rounds = 2;
  if (const char* text = std::getenv("NORV_WINE_REPEAT"); text && std::atoi(text) > 0) rounds = std::atoi(text);
  const fs::path exe = tmp->path / "bin" / "norv-updater-e2e.exe";
  fs::create_directories(exe.parent_path());
  fs::copy_file(kUpdater, exe);
  std::mt19937 rng(29);
  auto files = [&](const std::string& tag) {
    std::vector<FileSpec> out;
    for (int i = 0; i < 24; ++i) {
      std::string content(48 << 10, '\0');
      for (char& c : content) c = static_cast<char>(rng());
      out.push_back({"data/part" + std::to_string(i) + ".pak", content + tag, 8 << 10});
    }
    return out;
  };
  auto expectClean = [](const ProcessResult& r, const std::string& last, const std::string& what) {
    EXPECT_EQ(r.exitCode, 0) << what << ":\n" << r.out << r.err;
    EXPECT_TRUE(r.out.ends_with(last + "Update done ✓\n")) << what << ":\n" << r.out;
    EXPECT_EQ(r.err.find("page fault"), std::string::npos) << what << ":\n" << r.err;
  };
  for (int round = 0; round < rounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    fs::remove_all(game);
    fs::create_directories(game);
    fs::remove_all(unixPath(workRoot));
    const std::string tag = std::to_string(round);
    const auto first = files(tag + "a"), second = files(tag + "b");
    release->publish(release->manifest(first, tag + ".1"), tag + ".1");
    expectClean(run(exe), "update: " + first.back().path + "\n", "install");
    release->publish(release->manifest(second, tag + ".2"), tag + ".2");
    expectClean(run(exe), "update: " + second.back().path + "\n", "update");

    const std::string current = readFile(exe);
    const std::string next = current + std::string("\0build of round ", 15) + tag;
    auto withSelf = second;
    withSelf.push_back({"norv-updater-e2e.exe", next, 1 << 20});
    release->publish(release->manifest(withSelf, tag + ".3", "norv-updater-e2e.exe", sha256Of(next)), tag + ".3");
    expectClean(run(exe), "Self-swap scheduled. Exiting to allow replacement...\n", "self-update");
    for (int i = 0; i < 200 && readFile(exe) != next; ++i) std::this_thread::sleep_for(100ms);
    ASSERT_TRUE(readFile(exe) == next) << "the swap did not happen";
    waitForPrefixIdle();
    expectClean(run(exe), "Already up to date (game data).\n", "the run after the swap");
  }
}

// Every line of the output as a JSON value; a line that is not JSON fails the test.
std::vector<nlohmann::json> jsonLines(const std::string& out) {
  std::vector<nlohmann::json> records;
  std::size_t at = 0;
  for (std::size_t end; (end = out.find('\n', at)) != std::string::npos; at = end + 1) {
    try {
      records.push_back(nlohmann::json::parse(out.substr(at, end - at)));
    } catch (const nlohmann::json::exception& e) {
      ADD_FAILURE() << "not JSON: " << out.substr(at, end - at) << " (" << e.what() << ")";
    }
  }
  EXPECT_EQ(at, out.size()) << "output ends inside a line: " << out.substr(at);
  return records;
}

// What a launcher gets from the Windows build: the check and the exit codes it branches on, each with
// the JSON result, and a run whose every line a JSON reader takes back.
TEST_F(WineE2eTest, ForALauncherTheCheckExitCodesAsATableAndJsonLines) {
  auto runWith = [&](const std::vector<std::string>& args) {
    return runToEnd(underWine(kUpdater, args), game, tmp->path, "", true);
  };
  const std::string nonAscii = "docs/Übersicht 説明 ✓.txt";
  std::string pak(300 << 10, '\0');
  std::mt19937 rng(37);
  for (char& c : pak) c = static_cast<char>(rng());
  const std::string release1 = release->manifest({{"data/a.pak", pak, 64 << 10},
                                                  {nonAscii, "grüße", 4}},
                                                 "1.0.0");
  struct Case {
    const char* name;
    std::function<void()> before;
    std::vector<std::string> args;
    int code;
    const char* status;
  };
  const Case cases[] = {
      {"no release: a check fails", [] {}, {"--check"}, 1, "failed"},
      {"a value it cannot read", [] {}, {"--limit-rate=fast"}, 2, "usage"},
      {"update available", [&] { release->publish(release1); }, {"--check"}, 10, "update_available"},
      {"the update", [] {}, {"--no-wait"}, 0, "done"},
      {"up to date", [] {}, {"--check"}, 0, "up_to_date"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.before();
    auto args = c.args;
    args.push_back("--progress=json");
    auto j = runWith(args);
    EXPECT_EQ(j.exitCode, c.code);
    const auto records = jsonLines(j.out);
    ASSERT_FALSE(records.empty());
    EXPECT_EQ(records.back()["status"], c.status);
    EXPECT_EQ(records.back()["exit_code"], c.code);
    if (std::string(c.name) == "update available") {
      EXPECT_EQ(records.back()["download_bytes"], (300 << 10) + std::string("grüße").size());
      EXPECT_EQ(records.back()["write_files"], 2);
    }
    if (std::string(c.name) == "the update") {
      std::string transcript;
      bool rebuilt = false;
      for (const auto& rec : records) {
        if (rec["type"] == "line") transcript += rec["text"].get<std::string>() + "\n";
        if (rec["type"] == "progress" && rec["phase"] == "rebuild" && rec["files_done"] == 2) rebuilt = true;
      }
      EXPECT_NE(transcript.find("\nupdate: data/a.pak\nupdate: " + nonAscii + "\n"), std::string::npos) << transcript;
      EXPECT_TRUE(rebuilt) << j.out;
      EXPECT_EQ(readFile(game / nonAscii), "grüße");
    }
    auto r = runWith(c.args);
    EXPECT_EQ(r.exitCode, c.code) << r.out;
    EXPECT_FALSE(r.out.ends_with("Press Enter to exit...")) << r.out;
  }
}

// Nothing listens: one line says what failed, where, and what to do; the system's text follows once,
// without a doubled full stop.
TEST_F(WineE2eTest, AServerThatCannotBeReachedIsToldOnceWithWhatToDo) {
  release.reset();
  server.reset();
  const std::string url = "http://127.0.0.1:" + std::to_string(NORV_WINE_E2E_PORT);
  auto r = run();
  EXPECT_EQ(r.exitCode, 1);
  const std::string head = header() + "Update failed: cannot reach the update server 127.0.0.1:" +
                           std::to_string(NORV_WINE_E2E_PORT) + "; check your connection and try again\nDetails: Get \"" +
                           url + "/index.json\": ";
  ASSERT_TRUE(r.out.starts_with(head)) << r.out;
  const std::string rest = r.out.substr(head.size());
  EXPECT_TRUE(rest.ends_with("\nPress Enter to exit...")) << rest;
  EXPECT_EQ(std::count(rest.begin(), rest.end(), '\n'), 1) << rest;
  EXPECT_EQ(r.out.find("manifest.json"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find(".;"), std::string::npos) << r.out;
}

// Under a cap the WinHTTP download lasts long enough to show plain progress lines in a launcher's log.
TEST_F(WineE2eTest, OnAPipeAPlainProgressLineEveryFewSecondsOfACappedDownload) {
  std::string big(4 << 20, '\0');
  std::mt19937 rng(31);
  for (char& c : big) c = static_cast<char>(rng());
  release->publish(release->manifest({{"data/a.pak", big, 64 << 10}}));
  auto r = runToEnd(underWine(kUpdater, {"--limit-rate=1M"}), game, tmp->path, "", true);
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(r.out.find('\r'), std::string::npos);
  std::string ordinary;
  std::size_t progressLines = 0;
  std::size_t at = 0;
  for (std::size_t end; (end = r.out.find('\n', at)) != std::string::npos; at = end + 1) {
    const std::string line = r.out.substr(at, end - at);
    if (line.starts_with("Downloading: ")) {
      ++progressLines;
      EXPECT_NE(line.find(" of 4.0 MiB ("), std::string::npos) << line;
    } else {
      ordinary += line + "\n";
    }
  }
  EXPECT_GE(progressLines, 1u) << r.out;
  EXPECT_EQ(ordinary, header() + "Using manifest: manifest-1.0.0.json\nRemote game version: 1.0.0\nPrefetch chunks: 64\n" +
                          downloadedLine(big.size(), 64) + "update: data/a.pak\nUpdate done ✓\n");
  EXPECT_TRUE(readFile(game / "data/a.pak") == big);
}

}  // namespace
}  // namespace norv::test
